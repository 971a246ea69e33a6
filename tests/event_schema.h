// The check of lumeno-audio's events against docs/events.schema.json, the
// schema the protocol reference (docs/protocol.md) promises the desktop
// application. The tests that read events (Recording, and those that parse a
// program's output with eventsOf) hand every event to expectFitsEventSchema(),
// so an event that drifts from the schema fails the test that saw it.
//
// EventSchema is a small JSON Schema validator for the keywords that schema
// uses, and no more:
//   type (a name or an array of names: object, array, string, integer,
//   number, boolean, null), const, enum, required, properties,
//   additionalProperties (false or a schema), items (one schema), minItems,
//   uniqueItems, minLength, minimum, maximum, oneOf;
//   the annotations $schema, $id, title, description and $comment are ignored.
// Any other keyword makes every check fail, naming it, so the schema cannot
// say more than is checked. A failed oneOf reports the alternatives whose
// "const" properties the value matches (its "t"), or says that none does.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/event_stream.h"

namespace lumeno::test {

class EventSchema {
 public:
  explicit EventSchema(nlohmann::json schema) : schema_(std::move(schema)) {}
  // The schema in file; one that cannot be read or parsed rejects everything,
  // saying so.
  static EventSchema load(const std::filesystem::path& file);

  // Why value does not fit, with the place in it ("/words/0/startMs: ...");
  // none when it fits.
  std::optional<std::string> mismatch(const nlohmann::json& value) const;

 private:
  nlohmann::json schema_;
  std::optional<std::string> loadError_;
};

// docs/events.schema.json of this source tree, loaded once.
const EventSchema& eventSchema();

// A test failure naming the event and the reason when the event does not fit
// eventSchema(). Callable from any thread while a test runs.
void expectFitsEventSchema(const Event& event);
// eventsOf(bytes), each event checked by expectFitsEventSchema().
std::vector<Event> checkedEventsOf(std::string bytes);

}  // namespace lumeno::test
