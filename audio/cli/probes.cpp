// The diagnostic probes writer-probe, speech-clock and decode.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "audio/base/commands.h"
#include "audio/base/events.h"
#include "audio/base/globals.h"
#include "audio/folder/folder_media.h"
#include "audio/media/audio_file.h"
#include "audio/media/converter.h"
#include "audio/speech/speech_clock.h"
#include "audio/track/pcm.h"
#include "audio/track/track.h"

namespace lumeno {

namespace fs = std::filesystem;

// Feeds two short fixtures through real Tracks into new me.m4a and them.m4a files at about
// real-time pace. It reports a writer-fed event, then finishes the files only if standard input
// sends the line "finish".
void writerProbe() {
  const std::string badFixture = "writer-probe requires new output and a short readable fixture";
  // The dispatcher checked that --dir, --me and --them are present before calling, so these
  // dereferences have values.
  fs::path dir = *argValue("--dir");
  // Every status question takes an error code: a name too long or a folder
  // that cannot be searched is a message and status 1, not an exception.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) fail("writer-probe can't create " + dir.string());

  struct Pair {
    std::unique_ptr<AudioFile> file;
    std::shared_ptr<Track> track;
  };
  std::vector<Pair> pairs;
  for (const char* name : {"me", "them"}) {
    fs::path out = dir / (std::string(name) + ".m4a");
    // An output whose status cannot be read is not known to be new.
    auto status = fs::symlink_status(out, ec);
    // Any existing entry fails the probe, a dangling symbolic link included, because
    // symlink_status does not follow links.
    if (fs::exists(status) || (ec && ec != std::errc::no_such_file_or_directory)) fail(badFixture);
    auto file = AudioFile::openForReading(*argValue(std::string("--") + name));
    // Written as !(rate > 0) so that a NaN rate is rejected too. A fixture over 60 seconds is
    // refused: 3,000,000 frames at 48000 Hz is 62.5 s.
    if (!file || !(file->processingFormat().sampleRate > 0) ||
        double(file->length()) / file->processingFormat().sampleRate > 60.0)
      fail(badFixture);
    auto track = Track::onFile(name, out);
    track->stream = false;
    track->openWriter();
    if (!track->writer) fail("writer-probe could not open writer");
    pairs.push_back({std::move(file), std::move(track)});
  }

  std::vector<bool> done(pairs.size(), false);
  // Round-robin over both pairs until each has run out of frames or hit an empty read.
  while (std::find(done.begin(), done.end(), false) != done.end()) {
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = pairs[i];
      int64_t left = p.file->length() - p.file->framePosition();
      if (done[i] || left <= 0) {
        done[i] = true;
        continue;
      }
      double rate = p.file->processingFormat().sampleRate;
      // One tenth of a second per pass: 4800 frames at 48000 Hz, or just the remainder at the
      // tail.
      uint32_t n = uint32_t(std::min<int64_t>(left, int64_t(rate / 10)));
      auto buffer = PcmBuffer::make(p.file->processingFormat(), n);
      int64_t position = p.file->framePosition();
      if (!buffer || !p.file->read(*buffer, n)) fail("writer-probe fixture read failed");
      if (buffer->frameLength() == 0) {
        done[i] = true;  // the container promised more frames than the file holds
        continue;
      }
      // A fixture of several channels is averaged by the track's converters.
      p.track->append(*buffer, double(position) / rate * 1000.0);
      if (!p.track->writer || p.track->writer->status() != WriterStatus::writing) fail("writer-probe writer stopped");
    }
    // Each pass feeds about 100 ms per track, so this sleep keeps the feed near real time.
    usleep(100000);
  }

  // The longest fixture sets the reported input length.
  double inputMs = 0;
  for (const Pair& p : pairs)
    inputMs = std::max(inputMs, double(p.file->length()) / p.file->processingFormat().sampleRate * 1000.0);
  send({{"t", "writer-fed"},
        {"inputMs", inputMs},
        {"fragmentMs", pairs[0].track->writer->movieFragmentInterval() * 1000.0}});
  outQ->sync([] {});  // the event is out before any exit below

  std::string line;
  // End of input or any other line exits without finishing the tracks.
  if (std::getline(std::cin, line) && line == "finish") {
    Group group;
    for (Pair& p : pairs) p.track->finish(group);
    group.wait();
  }
  std::exit(0);
}

// Reads lines of the form "atMs frames" and prints clock.place for each. Runs of spaces separate
// the pieces; a line without exactly two numbers is skipped silently.
void speechClockProbe(double rate) {
  SpeechClock clock{rate, std::nullopt};
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      if (end > at) pieces.push_back(line.substr(at, end - at));
      // Moving one past the space makes repeated spaces yield empty pieces, which the check above
      // drops.
      at = end + 1;
    }
    if (pieces.size() != 2) continue;
    auto atMs = parseNumber(pieces[0]);
    auto frames = parseInteger(pieces[1]);
    if (!atMs || !frames) continue;
    std::cout << clock.place(*atMs, *frames) << "\n" << std::flush;
  }
  std::exit(0);
}

// Decodes a file, converts it with the mono16 converter and writes the raw result to standard
// output, reading at most 48000 frames at a time.
void decodeProbe(const std::string& file) {
  auto audio = AudioFile::openForReading(file);
  std::unique_ptr<Converter> converter;
  if (audio) converter = Converter::make(audio->processingFormat(), mono16);
  if (!audio || !converter) fail("can't read " + file);
  auto buffer = PcmBuffer::make(audio->processingFormat(), 48000);
  for (;;) {
    // No buffer, a failed read or an empty read all end the stream with status 0, after logging
    // any audio replaced by silence.
    if (!buffer || !audio->read(*buffer) || buffer->frameLength() == 0) {
      if (audio->replacedMs() > 0) log("decode: " + replacedBySilence(audio->replacedMs()));
      std::exit(0);
    }
    auto out = convert(*converter, *buffer);
    if (out && out->frameLength() >= 1) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(out->floatData(0));
      // Writes four bytes per frame from the first channel's float data. A failed write means the
      // reader is gone, so the probe stops with status 0.
      if (!writeAll(std::span<const uint8_t>(bytes, size_t(out->frameLength()) * 4))) std::exit(0);
    }
  }
}

}  // namespace lumeno
