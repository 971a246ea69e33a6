// PlaybackTap against the private PipeWire server of the test run
// (PULSE_SERVER names its pulse server; the tap finds PipeWire beside it).
// Signals come from players outside the test's process family; levels and
// frequencies are measured in the samples, timing against the speakers'
// monitor recorded at the same time.
#include "audio/audio_server/pipewire_tap.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/audio_server/lost_audio.h"
#include "audio/audio_server/pulse.h"
#include "tests/audio_server.h"
#include "tests/media_fixtures.h"

namespace lumeno::pipewire {
namespace {

using namespace std::chrono_literals;
using test::Player;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;  // the speakers' layout

// Interleaved frames as a tap or a record stream delivers them, with the
// heard time of each handed-over block.
struct Taken {
  struct Block {
    size_t first;  // frame index in `samples`
    std::optional<uint64_t> heardNs;
  };
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<Block> blocks;
  int fails = 0;
  std::string reason;

  // A hole (no samples) is silence in its place.
  void add(const float* s, uint32_t frames, std::optional<uint64_t> heard) {
    std::lock_guard g(mutex);
    blocks.push_back({samples.size() / kChannels, heard});
    if (s)
      samples.insert(samples.end(), s, s + size_t(frames) * kChannels);
    else
      samples.resize(samples.size() + size_t(frames) * kChannels, 0.0f);
  }
  void failed(const std::string& why) {
    std::lock_guard g(mutex);
    ++fails;
    reason = why;
  }
  size_t frames() {
    std::lock_guard g(mutex);
    return samples.size() / kChannels;
  }
  // The heard time (ns) of the end of what came, once anything with a time did.
  std::optional<double> heardEnd() {
    std::lock_guard g(mutex);
    for (size_t b = blocks.size(); b-- > 0;)
      if (blocks[b].heardNs) return double(*blocks[b].heardNs) + double(samples.size() / kChannels - blocks[b].first) * 1e9 / kRate;
    return std::nullopt;
  }
  int failCount() {
    std::lock_guard g(mutex);
    return fails;
  }
  // Channel c alone, or all channels averaged (c < 0).
  std::vector<float> channel(int c) {
    std::lock_guard g(mutex);
    std::vector<float> out(samples.size() / kChannels);
    for (size_t f = 0; f < out.size(); ++f) {
      float sum = 0;
      for (uint32_t k = 0; k < kChannels; ++k)
        if (c < 0 || int(k) == c) sum += samples[f * kChannels + k];
      out[f] = c < 0 ? sum / kChannels : sum;
    }
    return out;
  }
  // Heard times (ns) of the first frame of each click: a jump above 0.4.
  std::vector<double> clicks() {
    std::lock_guard g(mutex);
    std::vector<double> out;
    bool inClick = false;
    for (size_t b = 0; b < blocks.size(); ++b) {
      size_t end = b + 1 < blocks.size() ? blocks[b + 1].first : samples.size() / kChannels;
      for (size_t f = blocks[b].first; f < end; ++f) {
        bool high = std::fabs(samples[f * kChannels]) > 0.4f;
        if (high && !inClick && blocks[b].heardNs)
          out.push_back(double(*blocks[b].heardNs) + double(f - blocks[b].first) * 1e9 / kRate);
        inClick = high;
      }
    }
    return out;
  }
};

std::unique_ptr<PlaybackTap> openTap(uint32_t serial, Taken& taken, int* status = nullptr,
                                     std::string* error = nullptr) {
  TapSpec wanted;
  wanted.serial = serial;
  wanted.rate = kRate;
  wanted.channels = kChannels;
  wanted.fragmentFrames = kRate / 200;
  wanted.name = "tap test";
  return PlaybackTap::open(
      wanted, [&taken](const float* s, uint32_t n, std::optional<uint64_t> heard) { taken.add(s, n, heard); },
      [&taken](const std::string& why) { taken.failed(why); }, status, error);
}

// The speakers' monitor, as SystemAudio records it.
std::unique_ptr<pulse::RecordStream> openMonitor(Taken& taken) {
  pulse::StreamSpec wanted;
  wanted.device = test::kSpeakers + ".monitor";
  wanted.rate = kRate;
  wanted.channels = kChannels;
  wanted.fragmentFrames = kRate / 100;
  wanted.name = "tap test monitor";
  int status = 0;
  std::string error;
  return pulse::RecordStream::open(
      wanted, [&taken](const float* s, uint32_t n, std::optional<uint64_t> heard) { taken.add(s, n, heard); },
      [&taken](const std::string& why) { taken.failed(why); }, &status, &error);
}

// The server's index of the player's playback stream (its object.serial).
std::optional<uint32_t> streamOf(const Player& player) {
  for (int i = 0; i < 200; ++i) {
    for (const auto& input : pulse::Connection::shared().sinkInputs().value_or(std::vector<pulse::SinkInput>{}))
      if (input.pid == player.pid()) return input.index;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The median of a measure over the windows of 100 ms of the last second.
template <typename Measure>
double medianOver(const std::vector<float>& samples, Measure measure) {
  double end = double(samples.size()) / kRate;
  std::vector<double> values;
  for (double at = end - 1; at + 0.1 <= end; at += 0.1) values.push_back(measure(samples, at, at + 0.1));
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

class PipewireTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::serverKind() != "pipewire") GTEST_SKIP() << "the tap records on PipeWire only";
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through ctest: the fixture starts the server";
  }
};

TEST_F(PipewireTapTest, AStreamRecordsAloneAtItsLevelWithoutAnotherPlayingAtTheSameTime) {
  auto wanted = Player::play(test::toneSignal(test::kSpeakers, 1000, 0.5, 4));
  auto other = Player::play(test::toneSignal(test::kSpeakers, 440, 0.5, 4));
  ASSERT_TRUE(wanted && other);
  auto serial = streamOf(*wanted);
  ASSERT_TRUE(serial);
  double lostBefore = lostAudioMs();
  Taken tap, monitor;
  auto stream = openMonitor(monitor);
  int status = 0;
  std::string error;
  auto tapped = openTap(*serial, tap, &status, &error);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(tapped) << status << " " << error;
  EXPECT_TRUE(tapped->running());
  ASSERT_TRUE(waitFor([&] { return tap.frames() >= kRate * 3 / 2 && monitor.frames() >= kRate * 3 / 2; }));
  tapped.reset();
  stream.reset();
  EXPECT_EQ(tap.failCount(), 0);
  // The other stream is never in it, whatever the server lost: it would be
  // at 0.35. The cycles a server lost are holes in the wanted tone, whose
  // edges spread a little of it everywhere (0.0013 at 440 Hz measured with
  // 190 ms lost), so the exact bound waits for a recording without losses.
  for (int c = 0; c < int(kChannels); ++c)
    EXPECT_LT(medianOver(tap.channel(c), [](auto& s, double a, double b) { return test::toneLevel(s, 440, a, b); }), 0.01);
  SKIP_UNLESS_JUDGEABLE(lostAudioMs() - lostBefore);
  // The median over windows of 100 ms (whole periods of both tones) of the
  // last second of each, as the players may stall now and then on a busy
  // machine.
  for (int c = 0; c < int(kChannels); ++c) {
    auto alone = tap.channel(c), all = monitor.channel(c);
    SCOPED_TRACE("channel " + std::to_string(c));
    EXPECT_NEAR(medianOver(alone, [](auto& s, double a, double b) { return test::toneBetween(s, a, b); }), 1000, 5);
    EXPECT_NEAR(medianOver(alone, [](auto& s, double a, double b) { return test::rmsBetween(s, a, b); }),
                0.5 / std::sqrt(2.0), 0.01);
    // The same level as the device plays it, and the other tone absent.
    double kept = medianOver(alone, [](auto& s, double a, double b) { return test::toneLevel(s, 1000, a, b); });
    double played = medianOver(all, [](auto& s, double a, double b) { return test::toneLevel(s, 1000, a, b); });
    EXPECT_NEAR(kept, played, 0.01);
    EXPECT_NEAR(medianOver(all, [](auto& s, double a, double b) { return test::toneLevel(s, 440, a, b); }), played, 0.01);
    EXPECT_LT(medianOver(alone, [](auto& s, double a, double b) { return test::toneLevel(s, 440, a, b); }), 0.001);
  }
}

TEST_F(PipewireTapTest, AClickIsHeardAtTheSameMomentAsOnTheMonitor) {
  uint64_t t0 = pulse::serverClockNow();
  std::vector<uint64_t> at;
  for (int i = 0; i < 5; ++i) at.push_back(t0 + uint64_t(1.5e9) + uint64_t(i) * uint64_t(0.4e9));
  auto player = Player::play(test::clickSignal(test::kSpeakers, 4, at));
  ASSERT_TRUE(player);
  auto serial = streamOf(*player);
  ASSERT_TRUE(serial);
  double lostBefore = lostAudioMs();
  Taken tap, monitor;
  auto stream = openMonitor(monitor);
  auto tapped = openTap(*serial, tap);
  ASSERT_TRUE(stream && tapped);
  auto placed = player->clickTimes(at.size());
  ASSERT_EQ(placed.size(), at.size());
  // Until both have heard past the last click.
  auto past = [&](Taken& t) { return t.heardEnd().value_or(0) > double(at.back()) + 0.2e9; };
  ASSERT_TRUE(waitFor([&] { return past(tap) && past(monitor); }))
      << tap.clicks().size() << " clicks through the tap, " << monitor.clicks().size() << " on the monitor";
  tapped.reset();
  stream.reset();

  auto viaTap = tap.clicks(), viaMonitor = monitor.clicks();
  EXPECT_FALSE(viaTap.empty()) << "clicks through the tap";
  // A click in a cycle the graph skipped never reaches either.
  SKIP_UNLESS_JUDGEABLE(lostAudioMs() - lostBefore);
  ASSERT_EQ(viaTap.size(), at.size());
  ASSERT_EQ(viaMonitor.size(), at.size());
  std::vector<double> apart;
  for (size_t i = 0; i < at.size(); ++i) {
    apart.push_back((viaTap[i] - viaMonitor[i]) / 1e6);
    std::printf("click %zu: tap - monitor %+.3f ms, tap - placed %+.3f ms\n", i, apart.back(),
                (viaTap[i] - double(placed[i])) / 1e6);
  }
  // They agree within a few milliseconds, but a busy machine makes the
  // graph skip cycles, which the monitor's median of latency reports follows
  // late: its times wander by up to about 15 ms then. A basis off by a graph
  // cycle at the default quantum (21 ms) shows beyond that.
  std::nth_element(apart.begin(), apart.begin() + apart.size() / 2, apart.end());
  EXPECT_NEAR(apart[apart.size() / 2], 0, 15) << "the median of the differences";
}

TEST_F(PipewireTapTest, TheStreamEndingFailsTheTapOnce) {
  auto player = Player::play(test::toneSignal(test::kSpeakers, 1000, 0.5, 1));
  ASSERT_TRUE(player);
  auto serial = streamOf(*player);
  ASSERT_TRUE(serial);
  Taken tap;
  auto tapped = openTap(*serial, tap);
  ASSERT_TRUE(tapped);
  ASSERT_TRUE(player->wait());
  ASSERT_TRUE(waitFor([&] { return tap.failCount() > 0; }));
  EXPECT_FALSE(tapped->running());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tap.failCount(), 1);
  EXPECT_EQ(tap.reason, "the playback stream ended");
  EXPECT_GT(tap.frames(), 0u);
}

TEST_F(PipewireTapTest, WhatIsNoPlaybackStreamFailsToOpenWithAClearError) {
  auto speakers = pulse::Connection::shared().sink(test::kSpeakers);
  ASSERT_TRUE(speakers);
  struct Case {
    const char* what;
    uint32_t serial;
  } cases[] = {{"a serial nothing has", 999999}, {"the speakers (a device)", speakers->index}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Taken tap;
    int status = 0;
    std::string error;
    EXPECT_FALSE(openTap(c.serial, tap, &status, &error));
    EXPECT_EQ(status, kNoSuchStream);
    EXPECT_EQ(error, "no playback stream with serial " + std::to_string(c.serial));
    EXPECT_EQ(tap.failCount(), 0);
  }
}

// A server of its own whose PipeWire daemon is stopped (SIGSTOP): its socket
// takes connections that nobody answers.
TEST_F(PipewireTapTest, OpeningGivesUpWhenTheServerDoesNotAnswer) {
  test::Folder folder;
  test::AudioServer server((folder / "server").string());
  ASSERT_TRUE(server.start());
  std::string pulseServer = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", server.address().c_str(), 1);
  pid_t daemon = 0;
  std::ifstream(folder / "server" / "pipewire.pid") >> daemon;
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(GraphWatch::open([] {}, nullptr, nullptr));
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  Taken tap;
  int status = 0;
  std::string error;
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(openTap(1, tap, &status, &error));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(GraphWatch::open([] {}, nullptr, nullptr));
  kill(daemon, SIGCONT);
  setenv("PULSE_SERVER", pulseServer.c_str(), 1);
  EXPECT_EQ(status, kTimedOut) << error;
  EXPECT_EQ(error, "the PipeWire server did not answer");
  // Answers from hangs: a bound far wider than kServerWait.
  EXPECT_LT(took, 10 * kServerWait);
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace lumeno::pipewire
