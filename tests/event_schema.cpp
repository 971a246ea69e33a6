/*
 * Checks JSON events against the schema file named at build time, using a subset of JSON Schema
 * keywords. check walks schema and value together, applies the keywords in a fixed order and
 * returns the first reason, prefixed by the path of the failing member. checkOneOf reports only
 * the failures of alternatives whose const members the value matches. A schema keyword outside the
 * list fails every check, so nothing goes unchecked. The schema is loaded once, and a load error
 * is reported by every later mismatch.
 */
#include "tests/event_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#ifndef LUMENO_EVENTS_SCHEMA
#error "LUMENO_EVENTS_SCHEMA must name docs/events.schema.json"
#endif

namespace lumeno::test {

namespace {

using Json = nlohmann::json;
using Mismatch = std::optional<std::string>;

// Keywords that describe and never constrain, so they are passed over.
const std::set<std::string> annotations = {"$schema", "$id", "title", "description", "$comment"};
// Both the keywords this validator knows and the order in which check applies them.
const std::vector<std::string> order = {
    "type",     "const",       "enum",      "required", "properties", "additionalProperties", "items",
    "minItems", "uniqueItems", "minLength", "minimum",  "maximum",    "oneOf"};

bool hasType(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  // A float with no fraction counts as an integer, as JSON Schema has it.
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    // For example 3.0 counts as an integer and 3.5 does not.
    return value.is_number_float() && value.get<double>() == std::floor(value.get<double>());
  }
  return false;
}

// The root path is empty, so it is shown as "/".
std::string at(const std::string& path) { return path.empty() ? "/" : path; }

// Why value (at path) does not fit schema.
Mismatch check(const Json& schema, const Json& value, const std::string& path);

// The value's members named with "const" in an alternative all match: the
// alternative is the one meant (its "t").
bool constsMatch(const Json& alternative, const Json& value) {
  // A value that is not an object, or an alternative without properties, counts as meant.
  if (!value.is_object() || !alternative.contains("properties")) return true;
  for (const auto& [key, property] : alternative["properties"].items())
    if (property.is_object() && property.contains("const") && value.contains(key) && value[key] != property["const"])
      return false;
  return true;
}

Mismatch checkOneOf(const Json& alternatives, const Json& value, const std::string& path) {
  std::vector<std::string> meantReasons;
  size_t fitting = 0;
  for (const Json& alternative : alternatives) {
    // Every alternative is checked, because oneOf requires exactly one fit.
    Mismatch why = check(alternative, value, path);
    if (!why)
      ++fitting;
    else if (constsMatch(alternative, value))
      meantReasons.push_back(*why);
  }
  if (fitting == 1) return std::nullopt;
  if (fitting > 1) return at(path) + ": fits " + std::to_string(fitting) + " alternatives of oneOf, not one";
  // When no alternative is meant (for example an unknown "t"), a single general reason is given
  // instead of one reason per alternative.
  if (meantReasons.empty()) return at(path) + ": fits no alternative of oneOf";
  std::string out;
  for (const auto& reason : meantReasons) out += (out.empty() ? "" : "; ") + reason;
  return out;
}

Mismatch check(const Json& schema, const Json& value, const std::string& path) {
  // The boolean schema true allows any value, and false allows none.
  if (schema.is_boolean()) return schema.get<bool>() ? Mismatch() : at(path) + ": no value is allowed here";
  if (!schema.is_object()) return "the schema at " + at(path) + " is neither an object nor a boolean";
  const std::string here = at(path) + ": ";
  for (const auto& [keyword, argument] : schema.items())
    if (!annotations.count(keyword) && std::find(order.begin(), order.end(), keyword) == order.end())
      return "the schema uses \"" + keyword + "\", which this validator does not check";
  // The keywords in a fixed order, so that the reason is the plainest one:
  // a wrong type before a wrong value, a missing member before a wrong one.
  for (const std::string& keyword : order) {
    if (!schema.contains(keyword)) continue;
    const Json& argument = schema[keyword];
    if (keyword == "type") {
      bool any = false;
      // A type may be one name or an array of names; a non-string entry throws, and mismatch
      // catches it.
      for (const Json& type : argument.is_array() ? argument : Json::array({argument}))
        any = any || hasType(value, type.get<std::string>());
      if (!any) return here + value.dump() + " is not of type " + argument.dump();
    } else if (keyword == "const") {
      if (value != argument) return here + value.dump() + " is not " + argument.dump();
    } else if (keyword == "enum") {
      bool any = false;
      for (const Json& allowed : argument) any = any || value == allowed;
      if (!any) return here + value.dump() + " is not one of " + argument.dump();
    } else if (keyword == "required") {
      // As in JSON Schema, object keywords pass over values that are not objects, and items passes
      // over non-arrays.
      if (!value.is_object()) continue;
      for (const Json& name : argument)
        if (!value.contains(name.get<std::string>())) return here + "\"" + name.get<std::string>() + "\" is missing";
    } else if (keyword == "properties") {
      if (!value.is_object()) continue;
      for (const auto& [name, property] : argument.items())
        if (value.contains(name))
          if (auto why = check(property, value[name], path + "/" + name)) return why;
    } else if (keyword == "additionalProperties") {
      if (!value.is_object()) continue;
      // Members not named under properties are the additional ones; an argument of false rejects
      // them, and any other argument is applied as a schema to each.
      const Json& known = schema.contains("properties") ? schema["properties"] : Json::object();
      for (const auto& [name, member] : value.items()) {
        if (known.contains(name)) continue;
        if (argument == false) return here + "\"" + name + "\" is not an allowed member";
        if (auto why = check(argument, member, path + "/" + name)) return why;
      }
    } else if (keyword == "items") {
      if (!value.is_array()) continue;
      for (size_t i = 0; i < value.size(); ++i)
        if (auto why = check(argument, value[i], path + "/" + std::to_string(i))) return why;
    } else if (keyword == "minItems") {
      if (value.is_array() && value.size() < argument.get<size_t>())
        return here + "fewer than " + argument.dump() + " items";
    } else if (keyword == "uniqueItems") {
      if (!value.is_array() || argument != true) continue;
      // Pairwise comparison reports the first value found twice.
      for (size_t i = 0; i < value.size(); ++i)
        for (size_t j = i + 1; j < value.size(); ++j)
          if (value[i] == value[j]) return here + value[i].dump() + " is there twice";
    } else if (keyword == "minLength") {
      // Counted in bytes, not characters: the schema only asks for non-empty text.
      if (value.is_string() && value.get_ref<const std::string&>().size() < argument.get<size_t>())
        return here + "shorter than " + argument.dump();
    } else if (keyword == "minimum") {
      // Both bounds are inclusive: a value equal to the minimum or the maximum passes.
      if (value.is_number() && value.get<double>() < argument.get<double>())
        return here + value.dump() + " is below " + argument.dump();
    } else if (keyword == "maximum") {
      if (value.is_number() && value.get<double>() > argument.get<double>())
        return here + value.dump() + " is above " + argument.dump();
    } else if (keyword == "oneOf") {
      if (auto why = checkOneOf(argument, value, path)) return why;
    }
  }
  return std::nullopt;
}

}  // namespace

EventSchema EventSchema::load(const std::filesystem::path& file) {
  std::ifstream in(file);
  // Parsing with exceptions off yields a discarded value on bad JSON, which is turned into null.
  Json schema = Json::parse(in, nullptr, false);
  EventSchema loaded(schema.is_discarded() ? Json() : std::move(schema));
  // A file that holds a bare null also counts as unreadable.
  if (loaded.schema_.is_null()) loaded.loadError_ = "can't read the schema " + file.string();
  return loaded;
}

std::optional<std::string> EventSchema::mismatch(const nlohmann::json& value) const {
  if (loadError_) return loadError_;
  try {
    // Reading a keyword's argument with the wrong kind throws a library exception, which is caught
    // below.
    return check(schema_, value, "");
  } catch (const Json::exception& e) {
    // A keyword's argument of the wrong kind.
    return std::string("the schema is malformed: ") + e.what();
  }
}

const EventSchema& eventSchema() {
  // A function-local static: the file is read once, on first use, and shared by every test.
  static const EventSchema schema = EventSchema::load(LUMENO_EVENTS_SCHEMA);
  return schema;
}

void expectFitsEventSchema(const Event& event) {
  // ADD_FAILURE is non-fatal, so the test goes on checking the remaining events.
  if (auto why = eventSchema().mismatch(event.json))
    ADD_FAILURE() << "event " << event.json.dump() << " does not fit " << LUMENO_EVENTS_SCHEMA << ": " << *why;
}

std::vector<Event> checkedEventsOf(std::string bytes) {
  std::vector<Event> events = eventsOf(std::move(bytes));
  // The events are returned whether or not they fit, so the test can still assert on them.
  for (const Event& event : events) expectFitsEventSchema(event);
  return events;
}

}  // namespace lumeno::test
