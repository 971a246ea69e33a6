// `lumeno-audio record`, the real executable on the private audio server of
// the test run (PULSE_SERVER), driven as the desktop application drives it.
//
// Timing is measured against what the test controls: one click played into
// both tracks at once (one player writing the same signal into the speakers
// and the microphone), found in both decoded files.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/audio_server.h"
#include "tests/media_fixtures.h"
#include "tests/recording.h"

namespace lumeno::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr double kFrames = 48.0;  // frames per ms in the files

void sleepUntil(uint64_t ns) {
  uint64_t now = monotonicNs();
  if (ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(ns - now));
}

uint64_t secondsNs(double s) { return uint64_t(s * 1e9); }

// The frame of the loudest sample within `reach` ms of a moment (ms).
size_t peakNear(const std::vector<float>& samples, double ms, double reach) {
  auto from = size_t(std::max(0.0, (ms - reach) * kFrames));
  auto to = size_t(std::max(0.0, (ms + reach) * kFrames));
  return peakBetween(samples, from, to);
}

// The longest run of silence (20 ms windows below -60 dB) between two
// moments, as (from, to) in ms.
std::pair<double, double> silentSpan(const std::vector<float>& samples, double fromMs, double toMs) {
  std::pair<double, double> best{0, 0};
  double start = -1;  // where the current quiet run began; -1 outside one
  for (double at = std::max(0.0, fromMs); at + 20 <= toMs; at += 20) {
    bool quiet = rmsBetween(samples, at / 1000, (at + 20) / 1000) < 1e-3;
    if (quiet && start < 0) start = at;
    if ((!quiet || at + 40 > toMs) && start >= 0) {
      double end = quiet ? at + 20 : at;
      if (end - start > best.second - best.first) best = {start, end};
      start = -1;
    }
  }
  return best;
}

double rmsMs(const std::vector<float>& samples, double fromMs, double toMs) {
  return rmsBetween(samples, fromMs / 1000.0, toMs / 1000.0);
}

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through ctest: the audio_server fixture starts the server";
  }
  std::unique_ptr<Recording> record(const std::vector<std::string>& extra = {},
                                    std::map<std::string, std::string> env = {}) {
    env.emplace("LUMENO_AUDIO_TEST", "1");
    return std::make_unique<Recording>(LUMENO_AUDIO_BIN, dir(), extra, env);
  }
  std::string dir() const { return tmp / "rec"; }
  std::vector<float> decoded(const std::string& name) const { return decodeAll(fs::path(dir()) / name); }

  TempDir tmp;
};

// The recorder is running once its first level event is out.
#define ASSERT_RUNNING(rec) ASSERT_TRUE((rec)->waitForType("level", 10s)) << (rec)->log()

// Pcm chunks of one track, in order: (recording ms, samples).
std::vector<std::pair<int64_t, size_t>> chunksOf(const std::vector<ArrivedEvent>& events, const std::string& track) {
  std::vector<std::pair<int64_t, size_t>> out;
  for (const auto& e : events)
    if (e.event.type() == "pcm" && e.event.json["track"] == track)
      out.push_back({e.event.json["ms"].get<int64_t>(), e.event.samples.size()});
  return out;
}

// How often the chunks of a track do not continue each other: each starts
// where the one before ended (within a millisecond of rounding). Overlaps
// count separately.
struct Seams {
  int jumps = 0, overlaps = 0;
};
Seams seamsOf(const std::vector<std::pair<int64_t, size_t>>& chunks) {
  Seams s;
  for (size_t i = 1; i < chunks.size(); ++i) {
    double end = double(chunks[i - 1].first) + double(chunks[i - 1].second) / 16.0;
    double d = double(chunks[i].first) - end;
    if (d < -1.0) ++s.overlaps;
    if (std::fabs(d) > 1.0) ++s.jumps;
  }
  return s;
}

TEST_F(RecordTest, ARecordingWithTonesAClickAMuteAndAPause) {
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto themTone = Player::play(toneSignal(kSpeakers, 440, 0.1, 10));
  auto meTone = Player::play(toneSignal(kMicSink, 1000, 0.1, 10));
  ASSERT_TRUE(themTone && meTone);
  uint64_t t0 = monotonicNs();
  auto clicker = Player::play(clicksIntoBoth(8.5, {t0 + secondsNs(1.5), t0 + secondsNs(7)}));
  ASSERT_TRUE(clicker);

  sleepUntil(t0 + secondsNs(2.5));
  uint64_t muteNs = monotonicNs();
  rec->command("mute 1");
  sleepUntil(t0 + secondsNs(3.5));
  rec->command("unmute 2");
  sleepUntil(t0 + secondsNs(4.5));
  uint64_t pauseNs = monotonicNs();
  rec->command("pause");
  sleepUntil(t0 + secondsNs(5.5));
  uint64_t resumeNs = monotonicNs();
  rec->command("resume");
  sleepUntil(t0 + secondsNs(8));
  uint64_t stopNs = monotonicNs();
  rec->command("stop");
  auto result = rec->wait();
  ASSERT_EQ(result.status, 0) << rec->log();
  EXPECT_EQ(rec->log(), "") << "a recording without trouble logs nothing";
  auto clickTimes = clicker->clickTimes(2);
  ASSERT_EQ(clickTimes.size(), 2u);
  auto events = rec->events();

  // The acknowledgements name whole milliseconds of recording time.
  auto answers = ofType(events, "mic-muted");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[0]["muted"], true);
  EXPECT_EQ(answers[1]["id"], 2);
  EXPECT_EQ(answers[1]["muted"], false);
  double muteMs = answers[0]["ms"].get<double>(), unmuteMs = answers[1]["ms"].get<double>();
  auto programMs = clockFrom(muteNs, answers[0]);
  EXPECT_TRUE(answers[0]["ms"].is_number_integer() && answers[1]["ms"].is_number_integer());
  EXPECT_NEAR(unmuteMs - muteMs, 1000, 100);

  // About ten levels a second; 0 for "me" while muted and for both while paused.
  std::vector<std::pair<uint64_t, Json>> levels;
  for (const auto& e : events)
    if (e.event.type() == "level") levels.push_back({e.arrivedNs, e.event.json});
  ASSERT_GE(levels.size(), 2u);
  double perSecond = double(levels.size() - 1) / (double(levels.back().first - levels.front().first) / 1e9);
  EXPECT_NEAR(perSecond, 10.0, 1.0);
  size_t mutedLevels = 0, pausedLevels = 0;
  bool muted = false;
  for (const auto& e : events) {
    if (e.event.type() == "mic-muted") muted = e.event.json["muted"];
    if (e.event.type() != "level") continue;
    const Json& l = e.event.json;
    if (muted) {
      ++mutedLevels;
      EXPECT_EQ(l["me"], 0) << l.dump();
    }
    if (e.arrivedNs > pauseNs + secondsNs(0.15) && e.arrivedNs < resumeNs) {
      ++pausedLevels;
      EXPECT_EQ(l["me"], 0) << l.dump();
      EXPECT_EQ(l["them"], 0) << l.dump();
    }
  }
  EXPECT_GE(mutedLevels, 8u);
  EXPECT_GE(pausedLevels, 7u);

  // The pcm chunks of each track continue each other, but where the run was
  // broken on purpose: "me" at the mute, the unmute and the resume; "them" at
  // the resume.
  for (const char* track : {"me", "them"}) {
    auto chunks = chunksOf(events, track);
    ASSERT_GT(chunks.size(), 50u) << track;
    auto seams = seamsOf(chunks);
    EXPECT_EQ(seams.overlaps, 0) << track;
    EXPECT_LE(seams.jumps, std::string(track) == "me" ? 3 : 1) << track;
    EXPECT_GE(chunks.front().first, 0);
  }

  // Both files end on the same frame, and on the clock.
  auto me = decoded("me.m4a"), them = decoded("them.m4a");
  ASSERT_FALSE(me.empty());
  EXPECT_EQ(me.size(), them.size());
  SKIP_UNLESS_JUDGEABLE(rec->lostAudioMs());
  EXPECT_NEAR(double(me.size()) / kFrames, programMs(stopNs), 150);

  // Muted: "me" is silent from the moment the answer names to the unmute's.
  EXPECT_GT(rmsMs(me, muteMs - 400, muteMs - 150), 0.03) << "the tone before the mute";
  EXPECT_LT(rmsMs(me, muteMs + 2, unmuteMs - 2), 1e-3) << "silent while muted";
  EXPECT_GT(rmsMs(me, unmuteMs + 200, unmuteMs + 500), 0.03) << "the tone after the unmute";
  EXPECT_GT(rmsMs(them, muteMs, unmuteMs), 0.03) << "muting leaves \"them\" alone";
  // Paused: a second of silence in "them", whose tone never stopped, where
  // the pause was; "me" is silent there too. (The mute answer's moment may lie
  // a little after the command when "me" runs ahead of the clock, so the
  // pause is found in the file rather than computed from it.)
  double pauseMs = programMs(pauseNs), resumeMs = programMs(resumeNs);
  auto [gapFrom, gapTo] = silentSpan(them, pauseMs - 400, resumeMs + 400);
  EXPECT_NEAR(gapTo - gapFrom, resumeMs - pauseMs, 100) << "the paused span in \"them\"";
  EXPECT_NEAR(gapFrom, pauseMs, 200);
  EXPECT_LT(rmsMs(me, gapFrom + 100, gapTo - 100), 1e-3) << "the paused span in \"me\"";
  EXPECT_GT(rmsMs(them, gapTo + 50, gapTo + 500), 0.03) << "\"them\" after the resume";
  EXPECT_GT(rmsMs(me, gapTo + 150, gapTo + 500), 0.03) << "\"me\" after the resume";

  // The same click lands at the same moment in both files, before and after
  // the pause.
  for (uint64_t click : clickTimes) {
    double at = programMs(click);
    size_t inMe = peakNear(me, at, 400), inThem = peakNear(them, at, 400);
    EXPECT_GT(std::fabs(me[inMe]), 0.3) << "a click in \"me\" near " << at << " ms";
    EXPECT_GT(std::fabs(them[inThem]), 0.3) << "a click in \"them\" near " << at << " ms";
    EXPECT_NEAR(double(inMe) / kFrames, double(inThem) / kFrames, 20.0) << "the click at " << at << " ms";
  }
}

TEST_F(RecordTest, EveryWayOfEndingClosesBothFiles) {
  struct Case {
    const char* name;
    std::function<void(Recording&)> end;
    int status;
    int signal;
  };
  const Case cases[] = {
      {"stop", [](Recording& r) { r.command("stop"); }, 0, 0},
      {"stop twice", [](Recording& r) { r.write("stop\nstop\n"); }, 0, 0},
      {"end of input", [](Recording& r) { r.closeStdin(); }, 0, 0},
      {"standard output closed", [](Recording& r) { r.closeStdout(); }, 0, 0},
      {"SIGTERM", [](Recording& r) { r.kill(SIGTERM); }, 0, 0},
      {"a stop line with white space and CR LF", [](Recording& r) { r.write(" \t\r\n\xC2\xA0\r\n  stop\t\r\n"); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    auto rec = record();
    ASSERT_RUNNING(rec);
    auto programMs = calibrate(*rec);
    ASSERT_TRUE(programMs);
    std::this_thread::sleep_for(1500ms);
    uint64_t endNs = monotonicNs();
    c.end(*rec);
    auto result = rec->wait(20s);
    EXPECT_EQ(result.status, c.status) << rec->log();
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(rec->log().find("unknown command"), std::string::npos) << rec->log();
    auto me = decoded("me.m4a"), them = decoded("them.m4a");
    EXPECT_EQ(me.size(), them.size());
    if (auto why = test::unjudgeable(rec->lostAudioMs()))
      std::printf("%s: %s\n", c.name, why->c_str());
    else
      EXPECT_NEAR(double(me.size()) / kFrames, (*programMs)(endNs), 100);
  }
}

// Audio heard before the stop that is still on its way to the recorder
// (here the recorder is held up for 400 ms right before it, as on a machine
// that stalls) is waited for: the files reach the stop.
TEST_F(RecordTest, AudioStillOnItsWayAtTheStopIsKept) {
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto programMs = calibrate(*rec);
  ASSERT_TRUE(programMs);
  std::this_thread::sleep_for(1000ms);
  rec->kill(SIGSTOP);
  std::this_thread::sleep_for(400ms);
  uint64_t stopNs = monotonicNs();
  rec->command("stop");
  rec->kill(SIGCONT);
  ASSERT_EQ(rec->wait().status, 0) << rec->log();
  auto me = decoded("me.m4a"), them = decoded("them.m4a");
  EXPECT_EQ(me.size(), them.size());
  SKIP_UNLESS_JUDGEABLE(rec->lostAudioMs());
  EXPECT_NEAR(double(me.size()) / kFrames, (*programMs)(stopNs), 100);
}

TEST_F(RecordTest, AKilledRecorderLeavesFilesUpToTheirLastFragment) {
  auto rec = record();
  ASSERT_RUNNING(rec);
  std::this_thread::sleep_for(6500ms);
  rec->kill(SIGKILL);
  auto result = rec->wait(10s);
  EXPECT_EQ(result.signal, SIGKILL);
  for (const char* name : {"me.m4a", "them.m4a"}) {
    ReaderStatus status;
    auto samples = decodeAll(fs::path(dir()) / name, &status);
    EXPECT_GE(seconds(samples), 5.0) << name;
    EXPECT_EQ(status, ReaderStatus::completed) << name;
  }
}

TEST_F(RecordTest, ALaterPartIsNamedAndPlacedByItsNumberAndStart) {
  struct Case {
    std::vector<std::string> args;
    std::string metadata;
    double startMs;
  };
  const Case cases[] = {
      {{"--part", "2", "--start-ms", "61234.5"}, R"({"startMs":61234.5})", 61234.5},
      {{"--part", "2"}, R"({"startMs":0})", 0},
      // Beyond a week is a mistake: read as no start at all.
      {{"--part", "2", "--start-ms", "1e300"}, R"({"startMs":0})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    fs::remove_all(dir());
    auto rec = record(c.args);
    ASSERT_RUNNING(rec);
    std::this_thread::sleep_for(1000ms);
    rec->command("mute 7");
    std::this_thread::sleep_for(300ms);
    rec->command("stop");
    ASSERT_EQ(rec->wait().status, 0) << rec->log();
    EXPECT_EQ(readFile(fs::path(dir()) / "part.2.json"), c.metadata);
    EXPECT_TRUE(fs::exists(fs::path(dir()) / "me.2.m4a"));
    EXPECT_TRUE(fs::exists(fs::path(dir()) / "them.2.m4a"));
    EXPECT_FALSE(fs::exists(fs::path(dir()) / "me.m4a"));
    // Every time that leaves in an event is recording time.
    auto events = rec->events();
    for (const char* track : {"me", "them"}) {
      auto chunks = chunksOf(events, track);
      ASSERT_FALSE(chunks.empty());
      EXPECT_GE(double(chunks.front().first), c.startMs);
      EXPECT_LT(double(chunks.front().first), c.startMs + 2000);
    }
    auto answer = ofType(events, "mic-muted");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_NEAR(answer[0]["ms"].get<double>(), c.startMs + 1300, 700);
  }
}

TEST_F(RecordTest, APartRecordedTwiceKeepsTheFirstAndJoinFindsBoth) {
  auto first = record();
  ASSERT_RUNNING(first);
  std::this_thread::sleep_for(1000ms);
  first->command("stop");
  ASSERT_EQ(first->wait().status, 0);
  auto before = snapshot(dir());
  ASSERT_EQ(before.size(), 2u);

  auto again = record();
  ASSERT_TRUE(again->waitFor([](const Event& e) { return e.type() == "warn" && e.json["code"] == "part-exists"; }));
  ASSERT_RUNNING(again);
  std::this_thread::sleep_for(1000ms);
  again->command("stop");
  ASSERT_EQ(again->wait().status, 0);
  EXPECT_NE(again->log().find("part 0 is already recorded in " + dir() + ": recording it as part 1\n"),
            std::string::npos)
      << again->log();
  auto after = snapshot(dir());
  for (const auto& [name, content] : before) EXPECT_EQ(after[name], content) << name << " is untouched";
  EXPECT_EQ(after["part.1.json"], R"({"startMs":0})");
  EXPECT_TRUE(after.count("me.1.m4a") && after.count("them.1.m4a"));

  // A later part started twice moves on past every number in use.
  auto third = record({"--part", "1", "--start-ms", "5000"});
  ASSERT_RUNNING(third);
  third->command("stop");
  ASSERT_EQ(third->wait().status, 0);
  EXPECT_EQ(readFile(fs::path(dir()) / "part.1.json"), R"({"startMs":0})") << "the first part 1 keeps its place";
  EXPECT_EQ(readFile(fs::path(dir()) / "part.2.json"), R"({"startMs":5000})");

  auto join = runProcess({LUMENO_AUDIO_BIN, "join", "--dir", dir()});
  EXPECT_EQ(join.status, 0) << join.err;
  EXPECT_FALSE(fs::exists(fs::path(dir()) / "me.1.m4a"));
  EXPECT_FALSE(fs::exists(fs::path(dir()) / "me.2.m4a"));
}

TEST_F(RecordTest, APartThatRecordedNothingLeavesNoMetadataBehindAJoin) {
  auto first = record();
  ASSERT_RUNNING(first);
  // A first part with both tracks: their first audio comes once the
  // streams' timing is known, up to a few hundred ms after the start.
  std::this_thread::sleep_for(500ms);
  first->command("stop");
  ASSERT_EQ(first->wait().status, 0);
  ASSERT_TRUE(fs::exists(fs::path(dir()) / "me.m4a") && fs::exists(fs::path(dir()) / "them.m4a"));
  // Ended before any audio came: neither track leaves a file, only part.1.json.
  auto empty = runProcess({LUMENO_AUDIO_BIN, "record", "--dir", dir(), "--part", "1", "--start-ms", "5000"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  ASSERT_TRUE(fs::exists(fs::path(dir()) / "part.1.json"));
  EXPECT_FALSE(fs::exists(fs::path(dir()) / "me.1.m4a"));
  EXPECT_EQ(runProcess({LUMENO_AUDIO_BIN, "inspect", "--dir", dir()}).err, "inspect: recording still has part metadata\n");
  auto join = runProcess({LUMENO_AUDIO_BIN, "join", "--dir", dir()});
  EXPECT_EQ(join.status, 0) << join.err;
  EXPECT_FALSE(fs::exists(fs::path(dir()) / "part.1.json"));
  auto inspect = runProcess({LUMENO_AUDIO_BIN, "inspect", "--dir", dir()});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(Json::parse(inspect.out)["tracks"].size(), 2u);
}

TEST_F(RecordTest, JoinAndCompactRefuseAFolderThatIsBeingRecorded) {
  auto rec = record();
  ASSERT_RUNNING(rec);
  std::this_thread::sleep_for(500ms);
  auto join = runProcess({LUMENO_AUDIO_BIN, "join", "--dir", dir()});
  EXPECT_EQ(join.status, 1);
  EXPECT_EQ(join.err, "join: " + dir() + " is being recorded\n");
  auto compact = runProcess({LUMENO_AUDIO_BIN, "compact", "--dir", dir(), "--out", tmp / "staging"});
  EXPECT_EQ(compact.status, 1);
  EXPECT_EQ(compact.err, "compact: " + dir() + " is being recorded\n");
  EXPECT_FALSE(fs::exists(tmp / "staging/me.m4a"));
  rec->command("stop");
  ASSERT_EQ(rec->wait().status, 0);
  EXPECT_FALSE(decoded("me.m4a").empty());
  EXPECT_EQ(runProcess({LUMENO_AUDIO_BIN, "join", "--dir", dir()}).status, 0) << "free once the recording ended";
}

// ---------------------------------------------------------------------------
// Devices that change under a recording.

size_t countWarn(const std::vector<ArrivedEvent>& events, const char* code) {
  size_t n = 0;
  for (const auto& e : events) n += isWarn(e.event, code);
  return n;
}

// Sets a default back when the test is done.
struct DefaultGuard {
  std::string kind, name;
  ~DefaultGuard() { pactl({kind, name}); }
};

TEST_F(RecordTest, ThreeDefaultInputChangesInABurstGiveOneRebuild) {
  SecondMic second;
  ASSERT_TRUE(second.loaded());
  DefaultGuard restore{"set-default-source", kMic};
  auto rec = record();
  ASSERT_TRUE(rec->waitForType("mic"));
  ASSERT_RUNNING(rec);
  for (const std::string& source : {std::string("test_mic2"), kMic, std::string("test_mic2")})
    ASSERT_EQ(pactl({"set-default-source", source}).status, 0);
  auto changed = rec->waitFor([](const Event& e) { return isWarn(e, "device-changed"); }, 5s);
  ASSERT_TRUE(changed);
  std::this_thread::sleep_for(1500ms);
  rec->command("stop");
  ASSERT_EQ(rec->wait().status, 0);
  auto events = rec->events();
  EXPECT_EQ(countWarn(events, "device-changed"), 1u);
  auto mics = ofType(events, "mic");
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(mics[1], (Json{{"t", "mic"}, {"uid", nullptr}, {"name", "Second-microphone"}}));
}

TEST_F(RecordTest, TheChosenMicrophoneUnpluggedFallsBackToTheDefault) {
  SecondMic second;
  ASSERT_TRUE(second.loaded());
  auto rec = record({"--mic", "test_mic2"});
  auto first = rec->waitForType("mic");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event.json, (Json{{"t", "mic"}, {"uid", "test_mic2"}, {"name", "Second-microphone"}}));
  ASSERT_RUNNING(rec);
  second.unplug();
  ASSERT_TRUE(rec->waitFor([](const Event& e) { return isWarn(e, "mic-gone"); }, 5s)) << rec->log();
  auto fallback = rec->waitFor([](const Event& e) { return e.type() == "mic" && e.json["uid"].is_null(); }, 5s);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->event.json["name"], "Microphone");
  std::this_thread::sleep_for(500ms);
  rec->command("stop");
  ASSERT_EQ(rec->wait().status, 0);
  EXPECT_NE(rec->log().find("the chosen microphone went away: using the default input\n"), std::string::npos)
      << rec->log();
  EXPECT_GE(countWarn(rec->events(), "device-changed"), 1u);
}

TEST_F(RecordTest, TheDefaultOutputMovingToA44kDeviceMovesThem) {
  Modules other({{"module-null-sink", "sink_name=test_speakers44", "rate=44100", "channels=2",
                  "sink_properties=device.description=Other-speakers"}});
  ASSERT_TRUE(other.loaded());
  DefaultGuard restore{"set-default-sink", kSpeakers};
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto programMs = calibrate(*rec);
  ASSERT_TRUE(programMs);
  std::this_thread::sleep_for(1000ms);
  uint64_t switchNs = monotonicNs();
  ASSERT_EQ(pactl({"set-default-sink", "test_speakers44"}).status, 0);
  ASSERT_TRUE(rec->waitFor([](const Event& e) { return isWarn(e, "device-changed"); }, 5s)) << rec->log();
  auto player = Player::play(toneSignal("test_speakers44", 440, 0.3, 2, 44100));
  ASSERT_TRUE(player);
  player->wait();
  rec->command("stop");
  ASSERT_EQ(rec->wait().status, 0) << rec->log();
  auto them = decoded("them.m4a"), me = decoded("me.m4a");
  EXPECT_EQ(them.size(), me.size());
  SKIP_UNLESS_JUDGEABLE(rec->lostAudioMs());
  double switchMs = (*programMs)(switchNs);
  EXPECT_LT(rmsMs(them, switchMs, switchMs + 300), 1e-3) << "silence for the gap";
  double hz = 0, level = 0;
  for (double at = switchMs + 300; at + 500 < double(them.size()) / kFrames; at += 100)
    if (double r = rmsMs(them, at, at + 500); r > level) {
      level = r;
      hz = toneBetween(them, at / 1000, (at + 500) / 1000);
    }
  EXPECT_NEAR(level, 0.21, 0.05) << "\"them\" goes on from the new device";
  EXPECT_NEAR(hz, 440, 10);
}

TEST_F(RecordTest, AMicrophoneThatIsRefusedIsTriedAgainWithBackOff) {
  auto rec = record({}, {{"LUMENO_TEST_MIC", "denied"}});
  ASSERT_TRUE(rec->waitFor([](const Event& e) { return isWarn(e, "no-mic"); }));
  ASSERT_RUNNING(rec);
  std::this_thread::sleep_for(8000ms);
  rec->command("unmute 9");
  rec->command("stop");
  ASSERT_EQ(rec->wait().status, 0);
  auto answer = ofType(rec->events(), "mic-muted");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["muted"], false) << "not muted in the first place";

  // Rebuilds after 1, 2, 4 s...: "microphone lost" for the first two only.
  std::vector<double> lost;
  std::optional<double> trying;
  for (const auto& [line, ns] : rec->logLines()) {
    if (line == "recording without the microphone for now: trying again") trying = double(ns) / 1e6;
    if (line == "microphone lost") lost.push_back(double(ns) / 1e6);
  }
  ASSERT_TRUE(trying) << rec->log();
  ASSERT_EQ(lost.size(), 2u) << rec->log();
  EXPECT_NEAR(lost[0] - *trying, 1000, 400);
  EXPECT_NEAR(lost[1] - lost[0], 2000, 400);
  EXPECT_NE(rec->log().find("no microphone access"), std::string::npos);
  // "me" got no audio but still ends with "them".
  EXPECT_EQ(decoded("me.m4a").size(), decoded("them.m4a").size());
}

TEST_F(RecordTest, RefusedSystemAudioIsReportedOnceAndNeverRebuilt) {
  struct Case {
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {{{"LUMENO_TEST_AUDIO_CAPTURE", "denied"}}},
      {{{"LUMENO_TEST_AUDIO_CAPTURE", "undetermined"}, {"LUMENO_TEST_AUDIO_CAPTURE_REQUEST", "refuse"}}},
  };
  Modules other({{"module-null-sink", "sink_name=test_speakers2", "sink_properties=device.description=Other"}});
  DefaultGuard restore{"set-default-sink", kSpeakers};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.begin()->second);
    fs::remove_all(dir());
    pactl({"set-default-sink", kSpeakers});
    auto rec = record({}, c.env);
    ASSERT_TRUE(rec->waitFor([](const Event& e) { return isWarn(e, "no-system-audio"); }));
    ASSERT_RUNNING(rec);
    pactl({"set-default-sink", "test_speakers2"});
    std::this_thread::sleep_for(1500ms);
    rec->command("stop");
    ASSERT_EQ(rec->wait().status, 0);
    auto events = rec->events();
    EXPECT_EQ(countWarn(events, "no-system-audio"), 1u);
    EXPECT_EQ(countWarn(events, "device-changed"), 0u);
    for (const auto& e : events)
      if (e.event.type() == "level") {
        ASSERT_EQ(e.event.json["them"], 0);
      }
  }
}

// ---------------------------------------------------------------------------
// The audio server itself goes away: these tests run a server of their own.

class OwnServerTest : public RecordTest {
 protected:
  void SetUp() override {
    const char* shared = std::getenv("PULSE_SERVER");
    saved_ = shared ? shared : "";
    ASSERT_TRUE(server.start());
    setenv("PULSE_SERVER", server.address().c_str(), 1);
  }
  void TearDown() override {
    server.stop();
    if (saved_.empty())
      unsetenv("PULSE_SERVER");
    else
      setenv("PULSE_SERVER", saved_.c_str(), 1);
  }
  // Stops the server for 3 s, long enough for the recorder to give up on
  // it, while the microphone is rebuilt; then waits until both sources were
  // rebuilt once it answers again.
  ::testing::AssertionResult stallWhileTheMicRebuilds(Recording& rec, size_t before) {
    if (::kill(server.pid(), SIGSTOP) != 0) return ::testing::AssertionFailure() << "the server did not stop";
    rec.command("test-mic-rebuild");  // a rebuild has to ask the server
    std::this_thread::sleep_for(3000ms);
    ::kill(server.pid(), SIGCONT);
    if (!rec.waitForCount([](const Event& e) { return isWarn(e, "device-changed"); }, 2, 15s, before))
      return ::testing::AssertionFailure() << "both sources were not rebuilt: " << rec.log();
    return ::testing::AssertionSuccess();
  }

  TempDir serverDir;
  AudioServer server{serverDir.path()};

 private:
  std::string saved_;
};

TEST_F(OwnServerTest, BothTracksComeBackAlignedAfterTheServerRestarts) {
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto programMs = calibrate(*rec);
  ASSERT_TRUE(programMs);
  std::this_thread::sleep_for(1000ms);
  uint64_t downNs = monotonicNs();
  ASSERT_TRUE(server.stop());
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server.start());
  // The microphone and system audio each come back by themselves.
  ASSERT_TRUE(rec->waitForCount([](const Event& e) { return isWarn(e, "device-changed"); }, 2, 15s)) << rec->log();
  uint64_t clickNs = monotonicNs() + secondsNs(1);
  auto click = Player::play(clicksIntoBoth(2, {clickNs}));
  ASSERT_TRUE(click);
  auto placed = click->clickTimes(1);
  click->wait();
  uint64_t stopNs = monotonicNs();
  rec->command("stop");
  ASSERT_EQ(rec->wait().status, 0) << rec->log();
  ASSERT_EQ(placed.size(), 1u);

  auto me = decoded("me.m4a"), them = decoded("them.m4a");
  EXPECT_EQ(me.size(), them.size());
  SKIP_UNLESS_JUDGEABLE(rec->lostAudioMs());
  EXPECT_NEAR(double(me.size()) / kFrames, (*programMs)(stopNs), 100);
  double downMs = (*programMs)(downNs);
  EXPECT_LT(rmsMs(them, downMs + 100, downMs + 1400), 1e-3) << "silence while the server was away";
  double at = (*programMs)(placed[0]);
  size_t inMe = peakNear(me, at, 400), inThem = peakNear(them, at, 400);
  EXPECT_GT(std::fabs(me[inMe]), 0.3);
  EXPECT_GT(std::fabs(them[inThem]), 0.3);
  // On PipeWire "me" has come back up to a graph quantum (21.3 ms) late
  // under the address sanitizer; 20 ms holds on PulseAudio.
  EXPECT_NEAR(double(inMe) / kFrames, double(inThem) / kFrames, test::serverKind() == "pipewire" ? 30.0 : 20.0);
}

TEST_F(OwnServerTest, AStalledServerNeverHoldsUpLevelsOrStop) {
  auto rec = record();
  ASSERT_RUNNING(rec);
  auto programMs = calibrate(*rec);
  ASSERT_TRUE(programMs);
  std::this_thread::sleep_for(500ms);
  // The server stops answering but keeps its socket: every question to it
  // would wait for the client library's own 30 s time-out.
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server.pid()};
  uint64_t stallNs = monotonicNs();
  rec->command("test-mic-rebuild");  // a rebuild has to ask the server
  std::this_thread::sleep_for(4000ms);
  uint64_t stopNs = monotonicNs();
  rec->command("stop");
  auto result = rec->wait(20s);
  EXPECT_EQ(result.status, 0) << rec->log();
  EXPECT_LT(monotonicNs() - stopNs, secondsNs(5)) << "stop is not held up by the stalled server";

  EXPECT_LT(longestGap(rec->events(), "level", stallNs), 2000) << "levels went on while the server stalled";
  // What was heard before the stall is there; the files end where the audio
  // stopped coming.
  auto me = decoded("me.m4a"), them = decoded("them.m4a");
  EXPECT_EQ(me.size(), them.size());
  EXPECT_NEAR(double(me.size()) / kFrames, (*programMs)(stallNs), 300);
}

// A server that cannot be asked says nothing of whether the chosen
// microphone is still there: the choice is kept through the stall, and the
// microphone comes back on it.
TEST_F(OwnServerTest, TheChosenMicrophoneIsKeptWhileTheServerCannotBeAsked) {
  SecondMic second;
  ASSERT_TRUE(second.loaded());
  auto rec = record({"--mic", "test_mic2"});
  ASSERT_RUNNING(rec);
  std::this_thread::sleep_for(500ms);
  size_t before = rec->eventCount();
  ASSERT_TRUE(stallWhileTheMicRebuilds(*rec, before));
  std::this_thread::sleep_for(500ms);
  rec->command("stop");
  ASSERT_EQ(rec->wait().status, 0) << rec->log();
  auto events = rec->events();
  std::optional<Json> lastMic;
  for (size_t i = before; i < events.size(); ++i) {
    EXPECT_FALSE(isWarn(events[i].event, "mic-gone")) << rec->log();
    if (events[i].event.type() == "mic") lastMic = events[i].event.json;
  }
  ASSERT_TRUE(lastMic) << rec->log();
  EXPECT_EQ((*lastMic)["uid"], "test_mic2") << lastMic->dump();
}

TEST_F(OwnServerTest, BothSourcesComeBackWhenAStalledServerAnswersAgain) {
  auto rec = record();
  ASSERT_RUNNING(rec);
  std::this_thread::sleep_for(500ms);
  size_t before = rec->eventCount();
  // Given up on while it stalled, the server is asked again until both
  // sources run.
  ASSERT_TRUE(stallWhileTheMicRebuilds(*rec, before));
  size_t resumed = rec->eventCount();
  std::this_thread::sleep_for(1000ms);
  rec->command("stop");
  ASSERT_EQ(rec->wait().status, 0) << rec->log();
  size_t chunks = 0;
  auto events = rec->events();
  for (size_t i = resumed; i < events.size(); ++i) chunks += events[i].event.type() == "pcm";
  EXPECT_GE(chunks, 12u) << "both tracks stream again";
}

}  // namespace
}  // namespace lumeno::test
