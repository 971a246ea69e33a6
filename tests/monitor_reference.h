// A plain record stream of a sink's monitor whose loud windows a test or
// bench compares with another capture: the reference for what the device
// played. Its callbacks run on the audio server's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/audio_server/pulse.h"
#include "audio/base/events.h"
#include "tests/audio_server.h"

namespace lumeno::test {

// Records the monitor of `sink` (48 kHz mono, 10 ms fragments) into `loud`;
// null, with *error set, when it did not open. `loud` must outlive it.
inline std::unique_ptr<pulse::RecordStream> recordMonitorInto(LoudWindows& loud, std::string* error,
                                                              const std::string& sink = kSpeakers) {
  pulse::StreamSpec wanted;
  wanted.device = sink + ".monitor";
  wanted.rate = 48000;
  wanted.channels = 1;
  wanted.fragmentFrames = 480;
  wanted.name = "reference monitor";
  int code = 0;
  return pulse::RecordStream::open(
      wanted,
      [&loud](const float* samples, uint32_t frames, std::optional<uint64_t> heard) {
        loud.add(samples, frames, 48000, heard ? std::optional(hostMs(*heard)) : std::nullopt);
      },
      nullptr, &code, error);
}

}  // namespace lumeno::test
