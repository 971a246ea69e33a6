/*
 * Describes a joined recording as one JSON line on standard output: its longest duration and each
 * track's format, rate, channels, bit rate and length. It refuses a folder that still has numbered
 * parts or part metadata files.
 */
#include "audio/folder/inspect.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>

#include "audio/base/events.h"
#include "audio/folder/folder_media.h"
#include "audio/folder/parts.h"
#include "audio/media/writer.h"

namespace lumeno {

std::optional<StreamDescription> playbackAudioFormat(const Asset& asset) { return asset.formatDescription; }

bool isCompactAudio(const std::filesystem::path& file) {
  Asset asset = assetOf(file);
  if (!asset.hasAudioTrack) return false;
  auto format = playbackAudioFormat(asset);
  if (!format) return false;
  // Compact means HE-AAC with a known estimated data rate of at most 20000, the value reported as
  // bitsPerSecond.
  return format->formatID == formatMPEG4AAC_HE && asset.estimatedDataRate > 0 && asset.estimatedDataRate <= 20000;
}

void inspectAudio(const std::filesystem::path& folder) {
  Json tracks = Json::object();
  double longest = 0;
  for (const char* name : trackNames) {
    auto entries = partsOf(name, folder);
    for (const auto& e : entries)
      if (e.part > 0) fail("inspect: recording still has unjoined parts");
    for (const auto& e : entries) {
      // A base file killed before its first fragment: the source has no audio.
      if (holdsNoAudio(e.file)) continue;
      Asset asset = assetOf(e.file);
      double seconds = asset.durationSeconds;
      // A negative or non-finite duration, or an asset without an audio track, counts as
      // unreadable.
      if (!std::isfinite(seconds) || seconds < 0 || !asset.hasAudioTrack)
        fail("inspect: unreadable " + e.file.filename().string());
      double ms = seconds * 1000;
      longest = std::max(longest, ms);
      // A track with no format description is left out of tracks. A later entry with the same name
      // replaces an earlier one's fields.
      if (auto format = playbackAudioFormat(asset)) {
        tracks[name] = {{"formatID", format->formatID},
                        {"sampleRate", jsonNumber(format->sampleRate)},
                        {"channels", format->channelsPerFrame},
                        {"bitsPerSecond", jsonNumber(asset.estimatedDataRate)},
                        {"durationMs", jsonNumber(ms)}};
      }
    }
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // If the folder cannot be listed, or listing fails partway, the scan just stops.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.starts_with("part.") && n.ends_with(".json")) fail("inspect: recording still has part metadata");
  }
  // The duration is rounded up to whole milliseconds, so 1234.2 becomes 1235. If every file was
  // empty, it stays 0.
  Json output = {{"durationMs", static_cast<int64_t>(std::ceil(longest))}, {"tracks", tracks}};
  // A lost answer must not look like a successful inspection.
  if (!writeAll(serialise(output) + "\n")) fail("inspect: can't write the answer");
}

}  // namespace lumeno
