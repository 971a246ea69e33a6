/*
 * Reads locale identifiers such as "EN_us" into a Locale with a BCP 47 form, a language and a
 * region, and picks the candidate that best fits a requested identifier. speechLocale reads the
 * request with fromIdentifier and tries candidates in bcp47 order: an exact match ignoring case,
 * then the same language and region, then the same language alone.
 */
#include "audio/speech/speech_locale.h"

#include <algorithm>
#include <cctype>

#include "audio/recogniser/speech_models.h"

namespace lumeno {

namespace {

// True only for a non-empty string whose every character passes test.
bool allOf(const std::string& s, int (*test)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [test](char c) { return test(uint8_t(c)) != 0; });
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

}  // namespace

Locale Locale::fromIdentifier(const std::string& identifier) {
  Locale locale;
  std::vector<std::string> pieces;
  size_t at = 0;
  // The <= turns an empty identifier, or a doubled or trailing separator, into empty pieces, which
  // are skipped below.
  while (at <= identifier.size()) {
    size_t end = identifier.find_first_of("-_", at);
    if (end == std::string::npos) end = identifier.size();
    pieces.push_back(identifier.substr(at, end - at));
    at = end + 1;
  }
  size_t i = 0;
  // Only a first piece of two or three letters is a language; without one, every piece is just
  // lowercased.
  if (!pieces.empty() && pieces[0].size() >= 2 && pieces[0].size() <= 3 && allOf(pieces[0], std::isalpha)) {
    locale.languageCode = lower(pieces[0]);
    locale.bcp47 = *locale.languageCode;
    i = 1;
  }
  bool regionSeen = false;
  for (; i < pieces.size(); ++i) {
    std::string p = pieces[i];
    if (p.empty()) continue;
    if (locale.languageCode) {
      // The first piece that localePieceForm marks becomes the region: "zh_hant_tw" gives region
      // "TW" and bcp47 "zh-Hant-TW".
      bool region = !regionSeen;
      p = localePieceForm(p, regionSeen);
      if (region && regionSeen) locale.region = p;
    } else {
      p = lower(p);
    }
    locale.bcp47 += (locale.bcp47.empty() ? "" : "-") + p;
  }
  return locale;
}

std::optional<Locale> speechLocale(const std::string& identifier, const std::vector<Locale>& candidates) {
  Locale wanted = Locale::fromIdentifier(identifier);
  std::vector<Locale> sorted = candidates;
  // Each tier returns its smallest bcp47, so "en-NZ" among en-US and en-GB gets en-GB.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Locale& a, const Locale& b) { return a.bcp47 < b.bcp47; });
  for (const Locale& c : sorted)
    if (lower(c.bcp47) == lower(wanted.bcp47)) return c;
  // Without a language, only an exact match counts.
  if (!wanted.languageCode) return std::nullopt;
  if (wanted.region) {
    for (const Locale& c : sorted)
      if (c.languageCode == wanted.languageCode && c.region == wanted.region) return c;
  }
  for (const Locale& c : sorted)
    if (c.languageCode == wanted.languageCode) return c;
  return std::nullopt;
}

}  // namespace lumeno
