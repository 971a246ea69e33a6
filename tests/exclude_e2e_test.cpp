// `lumeno-audio record` leaves the sound of its own process family out of
// "them": this test process is the recorder's parent, so what it plays itself
// and what its other children play is the family's; players started detached
// (test::Player) are other applications.
//
// Levels and frequencies are measured in the decoded files; timing against a
// click played into both tracks at once.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/audio_server.h"
#include "tests/media_fixtures.h"
#include "tests/recording.h"

namespace lumeno::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kFrames = 48.0;  // frames per ms in the files
constexpr double kAmplitude = 0.1;
const double kToneRms = kAmplitude / std::sqrt(2.0);

uint64_t secondsNs(double s) { return uint64_t(s * 1e9); }

void sleepUntil(uint64_t ns) {
  uint64_t now = monotonicNs();
  if (ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(ns - now));
}

double dB(double ratio) { return 20 * std::log10(ratio); }

// The samples with 5 ms either side of every click (a sample above 0.3, far
// over the tones) silenced. A click of 1 ms at full scale carries about
// -43 dB of any low frequency over three seconds, and two of them in phase
// reach -37 dB: they would pass for a leak of the family's tone.
std::vector<float> withoutClicks(const std::vector<float>& samples) {
  const size_t reach = size_t(5 * kFrames);
  std::vector<float> out = samples;
  for (size_t i = 0; i < samples.size(); ++i)
    if (std::fabs(samples[i]) > 0.3f)
      std::fill(out.begin() + std::ptrdiff_t(i > reach ? i - reach : 0),
                out.begin() + std::ptrdiff_t(std::min(samples.size(), i + reach + 1)), 0.0f);
  return out;
}

// The family's 440 Hz left out between two times (seconds) of "them",
// which holds even where a server lost audio.
void expectNoFamilyTone(const std::vector<float>& them, double from, double to) {
  EXPECT_LT(dB(toneLevel(withoutClicks(them), 440, from, to) / kToneRms), -40) << "440 Hz left out";
}

// Another application's 1 kHz kept at its level, the family's 440 Hz left
// out, between two times (seconds) of "them".
void expectOnlyTheOthersTone(const std::vector<float>& them, double from, double to) {
  double kept = steadyToneLevel(them, 1000, from, to), left = toneLevel(them, 440, from, to);
  EXPECT_NEAR(dB(kept / kToneRms), 0, 1) << "1 kHz at " << kept;
  EXPECT_LT(dB(left / kToneRms), -40) << "440 Hz at " << left;
}

// A tone this process plays itself (the recorder's parent), on a thread,
// until it is destroyed.
class OwnTone {
 public:
  explicit OwnTone(double hz) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 1};
    int error = 0;
    stream_ = pa_simple_new(nullptr, "exclude test", PA_STREAM_PLAYBACK, kSpeakers.c_str(), "own tone", &format,
                            nullptr, nullptr, &error);
    if (!stream_) return;
    thread_ = std::thread([this, hz] {
      std::vector<float> block(480);
      for (uint64_t n = 0; !stop_;) {
        for (float& s : block) s = float(kAmplitude * std::sin(2 * M_PI * hz * double(n++) / 48000));
        if (pa_simple_write(stream_, block.data(), block.size() * sizeof(float), nullptr) < 0) break;
      }
    });
  }
  ~OwnTone() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_) pa_simple_free(stream_);
  }
  bool playing() const { return stream_ != nullptr; }

 private:
  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A player that is this process's child: a sibling of the recorder.
std::unique_ptr<Child> familyPlayer(double hz, double seconds, const std::string& sink = kSpeakers) {
  auto child = std::make_unique<Child>(std::vector<std::string>{
      LUMENO_TEST_PLAYER, "--sink", sink, "--seconds", std::to_string(seconds), "--tone", std::to_string(hz),
      "--amplitude", std::to_string(kAmplitude)});
  auto first = child->readLine(10s);
  if (!first || *first != "playing") return nullptr;
  return child;
}

// Frames where clicks start (a sample above 0.3, far over the tones), at
// least 100 ms apart.
std::vector<size_t> clickFrames(const std::vector<float>& samples) {
  std::vector<size_t> out;
  for (size_t i = 0; i < samples.size(); ++i)
    if (std::fabs(samples[i]) > 0.3f && (out.empty() || i > out.back() + size_t(100 * kFrames))) out.push_back(i);
  return out;
}

// Another application's 1 kHz in "them" between two times (seconds), judged
// in the 50 ms blocks where the speakers played it at its level: the
// reference's samples `shift` frames later. A player starved by a busy
// machine leaves holes of up to a few hundred ms in its own sound, which
// "them" then rightly holds too.
void expectTheOthersToneWhereItPlayed(const std::vector<float>& them, const std::vector<float>& reference,
                                      int64_t shift, double from, double to) {
  std::vector<double> levels;
  for (double at = from; at + 0.05 <= to + 1e-9; at += 0.05) {
    double there = at + double(shift) / 1000 / kFrames;
    if (there < 0 || std::fabs(dB(toneLevel(reference, 1000, there, there + 0.05) / kToneRms)) > 1) continue;
    levels.push_back(toneLevel(them, 1000, at, at + 0.05));
  }
  EXPECT_LT(dB(toneLevel(them, 440, from, to) / kToneRms), -40) << "440 Hz left out";
  if (levels.size() < 2) {
    // What the speakers did not play cannot be missing from "them".
    std::printf("the other application hardly played between %.3f and %.3f s: its level is not judged\n", from, to);
    return;
  }
  auto mid = levels.begin() + std::ptrdiff_t(levels.size() / 2);
  std::nth_element(levels.begin(), mid, levels.end());
  EXPECT_NEAR(dB(*mid / kToneRms), 0, 1) << "1 kHz at " << *mid << " in " << levels.size() << " blocks";
}

// The server's index of the playback stream a process plays, if it plays one.
std::optional<std::string> playbackStreamOf(pid_t pid) {
  auto listed = pactl({"list", "sink-inputs"});
  std::string index, needle = "application.process.id = \"" + std::to_string(pid) + "\"";
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (line.find(needle) != std::string::npos) return index;
  }
  return std::nullopt;
}

// The server's index of a sink, by name.
std::optional<std::string> sinkIndex(const std::string& name) {
  std::istringstream lines(pactl({"list", "short", "sinks"}).out);
  for (std::string line; std::getline(lines, line);) {
    auto tab = line.find('\t');
    if (tab != std::string::npos && line.compare(tab + 1, name.size() + 1, name + "\t") == 0) return line.substr(0, tab);
  }
  return std::nullopt;
}

// The index of the sink a playback stream plays on, by the stream's index.
std::optional<std::string> sinkOfStream(const std::string& stream) {
  std::istringstream lines(pactl({"list", "short", "sink-inputs"}).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, sink;
    if (fields >> index >> sink && index == stream) return sink;
  }
  return std::nullopt;
}

// Moves a playback stream to a sink; the moment of the move, once the server
// lists the stream there. PipeWire 0.3.65 now and then answers a move as
// done and leaves the stream where it was, with no link of its graph
// changed: the move is then asked again.
std::optional<uint64_t> moveStream(const std::string& stream, const std::string& sink) {
  auto target = sinkIndex(sink);
  if (!target) return std::nullopt;
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint64_t at = monotonicNs();
    if (pactl({"move-sink-input", stream, sink}).status != 0) return std::nullopt;
    for (int i = 0; i < 25; ++i, std::this_thread::sleep_for(20ms))
      if (sinkOfStream(stream) == target) return at;
  }
  return std::nullopt;
}

// Records what a sink's monitor carries (the speakers': a reference), on a
// thread. In stereo, averaged here as the recorder does: the servers' own
// down-mixes differ (PipeWire's keeps the power, 3 dB above the average).
class MonitorRecording {
 public:
  explicit MonitorRecording(const std::string& sink = kSpeakers) {
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), 2 * 480 * sizeof(float)};
    int error = 0;
    stream_ = pa_simple_new(nullptr, "exclude test", PA_STREAM_RECORD, (sink + ".monitor").c_str(), "reference",
                            &format, nullptr, &attr, &error);
    if (!stream_) return;
    thread_ = std::thread([this] {
      std::vector<float> block(2 * 480);
      while (!stop_) {
        if (pa_simple_read(stream_, block.data(), block.size() * sizeof(float), nullptr) < 0) break;
        for (size_t i = 0; i + 1 < block.size(); i += 2) samples_.push_back((block[i] + block[i + 1]) / 2);
        flowing_ = true;
      }
    });
  }
  // Stops and returns everything recorded.
  std::vector<float> finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::move(samples_);
  }
  ~MonitorRecording() {
    finish();
    if (stream_) pa_simple_free(stream_);
  }
  bool recording() const { return stream_ != nullptr; }
  // Waits until data has come; false after the timeout.
  bool waitForData(std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout; !flowing_; std::this_thread::sleep_for(10ms))
      if (!recording() || std::chrono::steady_clock::now() > end) return false;
    return true;
  }

 private:
  pa_simple* stream_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flowing_{false};
  std::thread thread_;
  std::vector<float> samples_;
};

// Another output device, and the default output put back afterwards. An
// idle null sink sleeps in blocks of up to 2 s (PulseAudio): a stream that
// starts on it waits that long for its first data, and the latencies
// reported are off by up to half a second for the second after. Unless it is
// to be left asleep, it is woken, and a low-latency reader on its monitor
// keeps it rendering in short blocks, as the server script does for its
// devices.
class OtherSpeakers : Modules {
 public:
  enum class Wake { yes, no };
  OtherSpeakers(const std::string& name, const std::string& description, Wake wake)
      : Modules({{"module-null-sink", "sink_name=" + name, "rate=48000", "channels=2",
                  "sink_properties=device.description=" + description}}) {
    if (!loaded() || wake == Wake::no) return;
    if (serverKind() == "pulseaudio") {
      pactl({"suspend-sink", name, "1"});
      pactl({"suspend-sink", name, "0"});
    }
    reader_ = std::make_unique<MonitorRecording>(name);
    awake_ = reader_->waitForData(5s);
  }
  ~OtherSpeakers() {
    reader_.reset();
    pactl({"set-default-sink", kSpeakers});
  }
  // Plugged in, and when woken, data flows on its monitor.
  bool ready() const { return loaded() && (awake_ || !reader_); }

 private:
  std::unique_ptr<MonitorRecording> reader_;
  bool awake_ = false;
};

class ExcludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through ctest: the audio_server fixture starts the server";
  }
  std::unique_ptr<Recording> record() {
    return std::make_unique<Recording>(LUMENO_AUDIO_BIN, dir(), std::vector<std::string>{},
                                       std::map<std::string, std::string>{{"LUMENO_AUDIO_TEST", "1"}});
  }
  std::string dir() const { return tmp / "rec"; }
  // Makes sink the default output and waits until the recorder says it followed.
  static bool switchOutputTo(Recording& rec, const std::string& sink) {
    return pactl({"set-default-sink", sink}).status == 0 &&
           rec.waitFor([](const Event& e) { return isWarn(e, "device-changed"); }, 5s);
  }
  std::vector<float> decoded(const std::string& name) const { return decodeAll(fs::path(dir()) / name); }

  TempDir tmp;
};

#define ASSERT_RUNNING(rec) ASSERT_TRUE((rec)->waitForType("level", 10s)) << (rec)->log()

TEST_F(ExcludeTest, TheFamilysToneIsLeftOutAndAnotherApplicationsIsKeptAtItsLevel) {
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto programMs = calibrate(*rec);
  ASSERT_TRUE(programMs);
  uint64_t t0 = monotonicNs();
  OwnTone own(440);
  auto sibling = familyPlayer(440, 4);
  auto other = Player::play(toneSignal(kSpeakers, 1000, kAmplitude, 4));
  ASSERT_TRUE(own.playing() && sibling && other);
  sleepUntil(t0 + secondsNs(4));
  rec->command("stop");
  auto result = rec->wait();
  ASSERT_EQ(result.status, 0) << rec->log();
  EXPECT_EQ(rec->log(), "");

  auto them = decoded("them.m4a");
  double from = ((*programMs)(t0) + 500) / 1000, to = from + 3;
  ASSERT_GT(seconds(them), to);
  expectNoFamilyTone(them, from, to);
  SKIP_UNLESS_JUDGEABLE(rec->lostAudioMs());
  expectOnlyTheOthersTone(them, from, to);
}

// The family starts playing half-way; another application's stream starts
// and stops three times, with a click into both tracks in each.
TEST_F(ExcludeTest, StreamsThatComeAndGoAreInAtTheirMomentsAndAFamilyLateComerIsNot) {
  MonitorRecording reference;
  ASSERT_TRUE(reference.recording());
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto programMs = calibrate(*rec);
  ASSERT_TRUE(programMs);
  uint64_t t0 = monotonicNs();
  std::unique_ptr<Child> sibling;
  std::vector<uint64_t> clicks;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // of the other application's streams
  for (int i = 0; i < 3; ++i) {
    sleepUntil(t0 + secondsNs(0.2 + 1.6 * i));
    uint64_t start = monotonicNs();
    Signal s = clicksIntoBoth(1.2, {start + secondsNs(0.7)});
    s.toneHz = 1000;
    s.amplitude = kAmplitude;
    auto player = Player::play(s);
    ASSERT_TRUE(player);
    if (i == 1) {
      sibling = familyPlayer(440, 3);
      ASSERT_TRUE(sibling);
    }
    auto placed = player->clickTimes(1);
    ASSERT_EQ(placed.size(), 1u);
    clicks.push_back(placed[0]);
    ASSERT_TRUE(player->wait());
    spans.push_back({start, monotonicNs()});
  }
  sleepUntil(t0 + secondsNs(5.2));
  rec->command("stop");
  auto result = rec->wait();
  ASSERT_EQ(result.status, 0) << rec->log();
  EXPECT_EQ(rec->log(), "");

  auto me = decoded("me.m4a"), them = decoded("them.m4a");
  auto played = reference.finish();
  expectNoFamilyTone(them, ((*programMs)(spans[1].first) + 300) / 1000, ((*programMs)(spans[2].second)) / 1000);
  SKIP_UNLESS_JUDGEABLE(rec->lostAudioMs());
  std::vector<size_t> inThem;
  for (uint64_t click : clicks) {
    double at = (*programMs)(click);
    size_t a = peakBetween(me, size_t((at - 400) * kFrames), size_t((at + 400) * kFrames));
    size_t b = peakBetween(them, size_t((at - 400) * kFrames), size_t((at + 400) * kFrames));
    EXPECT_GT(std::fabs(me[a]), 0.3) << "a click in \"me\" near " << at << " ms";
    EXPECT_GT(std::fabs(them[b]), 0.3) << "a click in \"them\" near " << at << " ms";
    EXPECT_NEAR(double(a) / kFrames, double(b) / kFrames, 20.0) << "the click at " << at << " ms";
    inThem.push_back(b);
  }
  auto onSpeakers = clickFrames(played);
  ASSERT_EQ(onSpeakers.size(), clicks.size()) << "the speakers played every click";
  for (size_t i = 0; i < spans.size(); ++i) {
    // Before the click, once the player surely plays: the tone alone.
    double to = ((*programMs)(clicks[i]) - 50) / 1000, from = to - 0.35;
    SCOPED_TRACE("stream " + std::to_string(i));
    expectTheOthersToneWhereItPlayed(them, played, int64_t(onSpeakers[i]) - int64_t(inThem[i]), from, to);
    if (i + 1 < spans.size()) {
      double quietFrom = ((*programMs)(spans[i].second) + 100) / 1000;
      double quietTo = ((*programMs)(spans[i + 1].first) - 50) / 1000;
      EXPECT_LT(rmsBetween(them, quietFrom, quietTo), 1e-3) << "silence between the streams, family or not";
    }
  }
}

TEST_F(ExcludeTest, WithNoFamilyPlayingThemIsWhatTheSpeakersMonitorCarries) {
  MonitorRecording reference;
  ASSERT_TRUE(reference.recording());
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto programMs = calibrate(*rec);
  ASSERT_TRUE(programMs);
  uint64_t t0 = monotonicNs();
  // The tone from a player of its own that writes ahead as media players
  // do: the clicks' player writes only 20 ms ahead, to keep them exact, and
  // on a busy machine it under-runs now and then, leaving holes in its own
  // sound.
  auto tone = Player::play(toneSignal(kSpeakers, 1000, kAmplitude, 3));
  auto player = Player::play(clicksIntoBoth(3, {t0 + secondsNs(1.5), t0 + secondsNs(2.5)}));
  ASSERT_TRUE(tone && player);
  auto placed = player->clickTimes(2);
  ASSERT_EQ(placed.size(), 2u);
  ASSERT_TRUE(player->wait());
  ASSERT_TRUE(tone->wait());
  rec->command("stop");
  auto result = rec->wait();
  ASSERT_EQ(result.status, 0) << rec->log();
  auto monitor = reference.finish();

  auto me = decoded("me.m4a"), them = decoded("them.m4a");
  SKIP_UNLESS_JUDGEABLE(rec->lostAudioMs());
  double from = ((*programMs)(t0) + 300) / 1000;
  double inThem = steadyToneLevel(them, 1000, from, from + 1), inMonitor = 0;
  // The reference's loudest second of tone.
  for (double at = 0; at + 1 <= seconds(monitor); at += 0.25) inMonitor = std::max(inMonitor, steadyToneLevel(monitor, 1000, at, at + 1));
  ASSERT_GT(inMonitor, 0.5 * kToneRms) << "the reference heard the tone";
  EXPECT_NEAR(dB(inThem / inMonitor), 0, 1) << inThem << " against " << inMonitor;
  for (uint64_t click : placed) {
    double at = (*programMs)(click);
    size_t a = peakBetween(me, size_t((at - 400) * kFrames), size_t((at + 400) * kFrames));
    size_t b = peakBetween(them, size_t((at - 400) * kFrames), size_t((at + 400) * kFrames));
    EXPECT_GT(std::fabs(them[b]), 0.3) << "a click in \"them\" near " << at << " ms";
    EXPECT_NEAR(double(a) / kFrames, double(b) / kFrames, 20.0) << "the click at " << at << " ms";
  }
}

// Another application's stream that moves to another device leaves "them"
// and is back when it moves back, as the device's monitor would have it.
TEST_F(ExcludeTest, AStreamMovedToAnotherDeviceIsOutUntilItMovesBack) {
  OtherSpeakers second("test_speakers2", "Second-speakers", OtherSpeakers::Wake::yes);
  ASSERT_TRUE(second.ready());
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto programMs = calibrate(*rec);
  ASSERT_TRUE(programMs);
  auto other = Player::play(toneSignal(kSpeakers, 1000, kAmplitude, 7));
  ASSERT_TRUE(other);
  std::optional<std::string> stream;
  for (int i = 0; i < 100 && !stream; ++i, std::this_thread::sleep_for(20ms)) stream = playbackStreamOf(other->pid());
  ASSERT_TRUE(stream);
  uint64_t t0 = monotonicNs();
  sleepUntil(t0 + secondsNs(1.5));
  auto away = moveStream(*stream, "test_speakers2");
  ASSERT_TRUE(away) << "the server did not move the stream";
  sleepUntil(*away + secondsNs(1.5));
  auto back = moveStream(*stream, kSpeakers);
  ASSERT_TRUE(back) << "the server did not move the stream back";
  sleepUntil(*back + secondsNs(1.3));
  rec->command("stop");
  auto result = rec->wait();
  ASSERT_EQ(result.status, 0) << rec->log();
  EXPECT_EQ(rec->log(), "");

  auto them = decoded("them.m4a");
  auto at = [&](uint64_t ns, double plusMs) { return ((*programMs)(ns) + plusMs) / 1000; };
  SKIP_UNLESS_JUDGEABLE(rec->lostAudioMs());
  EXPECT_NEAR(dB(steadyToneLevel(them, 1000, at(t0, 200), at(*away, -100)) / kToneRms), 0, 1) << "before the move";
  EXPECT_LT(rmsBetween(them, at(*away, 200), at(*back, -100)), 1e-3) << "while on the other device";
  EXPECT_NEAR(dB(steadyToneLevel(them, 1000, at(*back, 300), at(*back, 1100)) / kToneRms), 0, 1) << "after it came back";
}

// After the default output switches, "them" follows it, and the family's
// sound on the new device stays out while another application's is in.
TEST_F(ExcludeTest, OnANewDefaultOutputTheFamilyIsStillLeftOut) {
  OtherSpeakers second("test_speakers2", "Second-speakers", OtherSpeakers::Wake::yes);
  ASSERT_TRUE(second.ready());
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto programMs = calibrate(*rec);
  ASSERT_TRUE(programMs);
  ASSERT_TRUE(switchOutputTo(*rec, "test_speakers2")) << rec->log();
  uint64_t t0 = monotonicNs();
  auto sibling = familyPlayer(440, 3, "test_speakers2");
  auto other = Player::play(toneSignal("test_speakers2", 1000, kAmplitude, 3));
  ASSERT_TRUE(sibling && other);
  sleepUntil(t0 + secondsNs(3));
  rec->command("stop");
  auto result = rec->wait();
  ASSERT_EQ(result.status, 0) << rec->log();
  EXPECT_EQ(rec->log(), "");

  auto them = decoded("them.m4a");
  double from = ((*programMs)(t0) + 500) / 1000, to = from + 2;
  ASSERT_GT(seconds(them), to);
  expectNoFamilyTone(them, from, to);
  SKIP_UNLESS_JUDGEABLE(rec->lostAudioMs());
  expectOnlyTheOthersTone(them, from, to);
}

// Where PipeWire itself cannot be reached (here its socket is not there yet)
// no stream can be recorded alone, and "them" is the speakers' monitor, the
// family's sound included. The parent hears of it, and once PipeWire can be
// reached the capture finds it by itself and leaves the family out again.
TEST_F(ExcludeTest, WhilePipeWireCannotBeReachedTheFamilyIsInAndThatIsSaidUntilItIsLeftOutAgain) {
  if (serverKind() != "pipewire") GTEST_SKIP() << "streams are recorded through PipeWire itself only on PipeWire";
  TempDir remote;
  fs::path socket = remote / "pipewire-0";
  Recording rec(LUMENO_AUDIO_BIN, dir(), {}, {{"LUMENO_AUDIO_TEST", "1"}, {"PIPEWIRE_REMOTE", socket.string()}});
  ASSERT_TRUE(rec.waitFor([](const Event& e) { return isWarn(e, "own-sound-in"); }, 10s)) << rec.log();
  auto programMs = calibrate(rec);
  ASSERT_TRUE(programMs);
  uint64_t t0 = monotonicNs();
  auto sibling = familyPlayer(440, 8);
  ASSERT_TRUE(sibling);
  sleepUntil(t0 + secondsNs(1.5));
  auto pulse = fs::canonical(std::string(std::getenv("PULSE_SERVER")).substr(5));
  fs::create_symlink(pulse.parent_path() / "pipewire-0", socket);
  ASSERT_TRUE(rec.waitFor([](const Event& e) { return isWarn(e, "device-changed"); }, 10s)) << rec.log();
  // The family's stream is found and left out at the next look.
  std::this_thread::sleep_for(1s);
  uint64_t t1 = monotonicNs();
  sleepUntil(t1 + secondsNs(2));
  rec.command("stop");
  auto result = rec.wait();
  ASSERT_EQ(result.status, 0) << rec.log();
  EXPECT_NE(rec.log().find("PipeWire cannot be reached, so our own sound is in"), std::string::npos) << rec.log();
  EXPECT_NE(rec.log().find("PipeWire reached again"), std::string::npos) << rec.log();

  auto them = decoded("them.m4a");
  double before = ((*programMs)(t0) + 300) / 1000, after = ((*programMs)(t1)) / 1000;
  ASSERT_GT(seconds(them), after + 1.5);
  expectNoFamilyTone(them, after, after + 1.5);
  // Where the tone lies in "them" is a matter of timing, which a recording
  // that lost audio on the way does not keep.
  SKIP_UNLESS_JUDGEABLE(rec.lostAudioMs());
  EXPECT_GT(dB(toneLevel(them, 440, before, before + 1) / kToneRms), -20) << "the family's tone is in meanwhile";
}

// A device waking from a stall (an idle null sink on PulseAudio sleeps in
// blocks of up to 2 s) reports latencies that are off by up to half a second
// and settle over a second. Another application's sound on it is whole in
// "them" from the moment the device plays again: the mix neither drops nor
// spaces out a stream while its times settle, but for the one move to them.
TEST_F(ExcludeTest, OnADeviceWakingFromAStallAnotherApplicationsSoundIsWholeOnceItPlays) {
  OtherSpeakers sleepy("test_speakers3", "Sleepy-speakers", OtherSpeakers::Wake::no);
  ASSERT_TRUE(sleepy.ready());
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto programMs = calibrate(*rec);
  ASSERT_TRUE(programMs);
  ASSERT_TRUE(switchOutputTo(*rec, "test_speakers3")) << rec->log();
  uint64_t t0 = monotonicNs();
  // It plays 3 s from when the device takes its sound, 2 s later at most,
  // with a media player's buffer: a 20 ms one under-runs on the waking
  // device, and its sound is then missing on the device itself.
  auto tone = toneSignal("test_speakers3", 1000, kAmplitude, 3);
  tone.bufferMs = 200;
  auto other = Player::play(tone);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->wait(10s));
  rec->command("stop");
  auto result = rec->wait();
  ASSERT_EQ(result.status, 0) << rec->log();
  EXPECT_EQ(rec->log(), "");

  auto them = decoded("them.m4a");
  SKIP_UNLESS_JUDGEABLE(rec->lostAudioMs());
  constexpr double kBlock = 0.05;
  auto playing = [&](double at) { return toneLevel(them, 1000, at, at + kBlock) > kToneRms / std::sqrt(2.0); };
  double from = (*programMs)(t0) / 1000, heard = from;
  while (heard < from + 3 && !playing(heard)) heard += kBlock;
  ASSERT_LT(heard, from + 3) << "the tone never came";
  ASSERT_GT(seconds(them), heard + 2.6);
  std::vector<double> missing;
  for (double at = heard; at < heard + 2.5; at += kBlock)
    if (!playing(at)) missing.push_back(at - heard);
  // One move to its times, once they hold: up to 0.2 s.
  EXPECT_LE(missing.size(), 4u) << "the tone came at " << heard - from << " s; missing blocks: "
                                << ::testing::PrintToString(missing);
}

}  // namespace
}  // namespace lumeno::test
