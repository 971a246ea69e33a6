// The recogniser with its real model: what every decoder of a process
// shares.
#include "audio/recogniser/recogniser.h"

#include <gtest/gtest.h>
#include <sphinxbase/err.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "tests/speech_fixtures.h"

namespace lumeno {
namespace {

// The recogniser's log is one stream per process, written by every decoder
// from its own thread at each utterance end. A decoder that opened a stream
// of its own when it started closed the one the others were writing to:
// decoders start at every unmute and every restart, so a long meeting would
// sooner or later write into a closed stream.
TEST(Recogniser, ADecoderThatStartsLeavesTheLogStreamOfTheOthersAlone) {
  if (!recogniserAvailable()) GTEST_SKIP() << "built without a recogniser";
  char dir[] = "/tmp/lumeno-recogniser-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("XDG_DATA_HOME", dir, 1);
  std::string error;
  ASSERT_TRUE(installSpeechModel("en-US", &error)) << error;

  auto first = makeSpeechAnalyzer("en-US");
  auto firstInput = std::make_shared<AnalyzerInputQueue>();
  ASSERT_TRUE(first->start(firstInput, &error)) << error;
  FILE* stream = err_get_logfp();
  auto second = makeSpeechAnalyzer("en-US");
  auto secondInput = std::make_shared<AnalyzerInputQueue>();
  ASSERT_TRUE(second->start(secondInput, &error)) << error;
  EXPECT_EQ(err_get_logfp(), stream) << "the second decoder replaced the stream the first writes to";

  // Nobody reads the results here.
  first->results()->cancel();
  second->results()->cancel();
  for (auto* input : {firstInput.get(), secondInput.get()}) input->finish();
  EXPECT_TRUE(first->finalizeAndFinishThroughEndOfInput(&error)) << error;
  EXPECT_TRUE(second->finalizeAndFinishThroughEndOfInput(&error)) << error;
  std::filesystem::remove_all(dir);
}

// Installs en-US into a model store in tmp and makes it this process's
// store; false with *error when it cannot.
bool installModel(const test::TempDir& tmp, std::string* error) {
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  return installSpeechModel("en-US", error);
}

// 16 kHz mono float samples of a WAV file, cut where its sound ends; empty
// when sox cannot convert it.
std::vector<float> samplesOf(const std::string& wav) {
  std::string raw = wav + ".f32";
  auto r = test::runProcess({"/usr/bin/sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t",
                             "raw", raw});
  if (r.status != 0) return {};
  std::ifstream file(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  while (!samples.empty() && std::fabs(samples.back()) < 0.01f) samples.pop_back();
  return samples;
}

// Queues samples for the analyser in 100 ms buffers, as a capture gives
// them, from the timeline's start.
void feed(SpeechAnalyzer& analyzer, AnalyzerInputQueue& input, const std::vector<float>& samples) {
  for (size_t done = 0; done < samples.size(); done += 1600) {
    auto n = uint32_t(std::min<size_t>(1600, samples.size() - done));
    auto buffer = PcmBuffer::make(*analyzer.bestAvailableAudioFormat(), n);
    buffer->setFrameLength(n);
    std::memcpy(buffer->floatData(0), samples.data() + done, n * sizeof(float));
    input.yield({std::move(*buffer), {int64_t(done), 16000}});
  }
}

// A sentence whose audio stops in the middle of speech (a pause, a muted or
// restarting microphone) gets its final result while the input stays open:
// it does not wait for audio to come back, which may be never.
TEST(Recogniser, SpeechCutOffIsFinalWithoutWaitingForMoreAudio) {
  if (!recogniserAvailable()) GTEST_SKIP() << "built without a recogniser";
  test::TempDir tmp;
  std::string error;
  ASSERT_TRUE(installModel(tmp, &error)) << error;
  // 16 kHz float samples of a spoken sentence, cut where its sound ends.
  auto spoken = test::say("Please send the budget report by Friday.", tmp / "said.wav");
  ASSERT_TRUE(spoken) << "Festival did not speak";
  auto samples = samplesOf(spoken->wav);
  ASSERT_GT(samples.size(), 16000u);

  auto analyzer = makeSpeechAnalyzer("en-US");
  auto input = std::make_shared<AnalyzerInputQueue>();
  ASSERT_TRUE(analyzer->start(input, &error)) << error;
  feed(*analyzer, *input, samples);
  // Nothing more comes, and the input stays open: the words up to where the
  // audio stops come as final results all the same.
  double cutAt = double(samples.size()) / 16000, finalTo = 0;
  std::atomic<bool> done{false};
  std::thread give([&] {  // waits 10 s at most
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    analyzer->results()->cancel();
  });
  while (auto result = analyzer->results()->next()) {
    if (result->isFinal) finalTo = std::max(finalTo, result->range.endSeconds());
    if (finalTo > cutAt - 0.5) break;
  }
  done = true;
  EXPECT_GT(finalTo, cutAt - 0.5) << "the last words before " << cutAt << " s are not final while the input stays open";
  input->finish();
  give.join();
  analyzer->finalizeAndFinishThroughEndOfInput(&error);
}

// Speech that never pauses long enough for the voice detector to leave it
// (sentences close together, or talk over music) is cut into utterances of
// at most 10 s of speech: finals come at least that often, and their words
// keep their places on the timeline across the cuts.
TEST(Recogniser, SpeechThatNeverPausesIsCutIntoFinalsOnTheTimeline) {
  if (!recogniserAvailable()) GTEST_SKIP() << "built without a recogniser";
  test::TempDir tmp;
  std::string error;
  ASSERT_TRUE(installModel(tmp, &error)) << error;
  struct Sentence {
    std::optional<test::Spoken> spoken;
    std::vector<float> samples;  // from the sound's start
    double soundAt = 0;          // seconds into the file where the sound starts
  };
  std::vector<Sentence> sentences;
  for (const char* text : {"Please send the budget report by Friday.", "The quick brown fox jumped over the lazy dog.",
                           "We will meet again next week to review the numbers."}) {
    Sentence s;
    s.spoken = test::say(text, tmp / ("said" + std::to_string(sentences.size()) + ".wav"));
    ASSERT_TRUE(s.spoken) << "Festival did not speak";
    s.samples = samplesOf(s.spoken->wav);
    auto sound = std::find_if(s.samples.begin(), s.samples.end(), [](float x) { return std::fabs(x) >= 0.01f; });
    s.soundAt = double(sound - s.samples.begin()) / 16000;
    s.samples.erase(s.samples.begin(), sound);
    ASSERT_GT(s.samples.size(), 16000u);
    sentences.push_back(std::move(s));
  }

  struct Case {
    const char* what;
    double pause;  // seconds between sentences
    float music;   // level of notes under the speech
  };
  const Case cases[] = {
      {"sentences with pauses under half a second", 0.3, 0.0f},
      {"sentences over music", 1.0, 0.05f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> samples;
    std::vector<std::pair<std::string, double>> spoken;  // each word and where it starts, in seconds
    for (size_t i = 0; samples.size() < 42 * 16000; ++i) {
      const auto& s = sentences[i % sentences.size()];
      double at = double(samples.size()) / 16000;
      for (const auto& w : s.spoken->words) spoken.push_back({w.text, at + w.startMs / 1000 - s.soundAt});
      samples.insert(samples.end(), s.samples.begin(), s.samples.end());
      samples.resize(samples.size() + size_t(c.pause * 16000), 0.0f);
    }
    // A note of its own every quarter of a second, as music has.
    const double notes[] = {262, 330, 392, 523, 440, 349};
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] += c.music * float(std::sin(2 * M_PI * notes[i / 4000 % 6] * double(i) / 16000));
    double length = double(samples.size()) / 16000;

    auto analyzer = makeSpeechAnalyzer("en-US");
    auto input = std::make_shared<AnalyzerInputQueue>();
    ASSERT_TRUE(analyzer->start(input, &error)) << error;
    feed(*analyzer, *input, samples);
    input->finish();
    std::vector<SpeechResult> finals;
    while (auto result = analyzer->results()->next())
      if (result->isFinal) finals.push_back(std::move(*result));
    EXPECT_TRUE(analyzer->finalizeAndFinishThroughEndOfInput(&error)) << error;

    ASSERT_FALSE(finals.empty());
    double finalTo = 0, wordTo = 0;
    for (const auto& f : finals) {
      // An utterance holds 10 s of speech at most, and the moment kept
      // before its speech began.
      EXPECT_LE(f.range.endSeconds() - finalTo, 11.0) << "no final between " << finalTo << " s and "
                                                      << f.range.endSeconds() << " s";
      finalTo = f.range.endSeconds();
      std::vector<double> offsets;  // of words heard near where the same word was said
      for (const auto& run : f.runs) {
        if (!run.timeRange) continue;
        double from = run.timeRange->start.seconds();
        // Analysis frames overlap, so a word may end a frame into the next.
        EXPECT_GE(from, wordTo - 0.03) << run.text << " before the word ahead of it";
        EXPECT_LE(run.timeRange->endSeconds(), length + 0.01) << run.text << " after the end of input";
        wordTo = run.timeRange->endSeconds();
        // The same word spoken nearest: where the recogniser heard it.
        double nearest = 1e9;
        for (const auto& [text, at] : spoken)
          if (text == run.text && std::fabs(at - from) < std::fabs(nearest - from)) nearest = at;
        if (std::fabs(nearest - from) < 0.5) offsets.push_back(from - nearest);
      }
      // Each utterance in its place: most of its words heard where they were
      // said, give or take what a word's edge is (a misheard word may happen
      // to be near the same word said elsewhere).
      ASSERT_GE(offsets.size(), 3u) << f.plainText();
      std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
      double median = offsets[offsets.size() / 2];
      EXPECT_NEAR(median, 0, 0.05) << "words from " << f.range.start.seconds() << " s";
    }
  }
}

// The live cepstral mean (the channel as the recogniser has learnt it) as
// the recogniser's log reports each change: the mean before it and after.
struct MeanUpdate {
  std::vector<double> from, to;
};
std::vector<MeanUpdate> meanUpdates(const std::string& log) {
  std::vector<MeanUpdate> updates;
  std::istringstream lines(log);
  std::string line;
  auto values = [](const std::string& l) {
    std::vector<double> v;
    std::istringstream in(l.substr(l.find('<') + 1));
    double x;
    while (in >> x) v.push_back(x);
    return v;
  };
  while (std::getline(lines, line)) {
    if (line.find("Update from <") != std::string::npos) updates.push_back({values(line), {}});
    if (line.find("Update to   <") != std::string::npos && !updates.empty()) updates.back().to = values(line);
  }
  return updates;
}

// A sound without words (a cough, keys, a knock) between two sentences
// leaves the second sentence the cepstral mean learnt from the first: what
// the noise did to it is undone, and what the speech taught about the
// channel is kept.
TEST(Recogniser, NoiseWithoutWordsKeepsTheMeanLearntFromSpeech) {
  if (!recogniserAvailable()) GTEST_SKIP() << "built without a recogniser";
  test::TempDir tmp;
  std::string error;
  ASSERT_TRUE(installModel(tmp, &error)) << error;
  auto first = test::say("Please send the budget report by Friday.", tmp / "first.wav");
  auto second = test::say("The quick brown fox jumped over the lazy dog.", tmp / "second.wav");
  ASSERT_TRUE(first && second) << "Festival did not speak";
  auto firstSamples = samplesOf(first->wav), secondSamples = samplesOf(second->wav);
  // A burst of hiss, faded in and out over 10 ms.
  std::vector<float> burst(6400);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> hiss(-0.3f, 0.3f);
  for (size_t i = 0; i < burst.size(); ++i)
    burst[i] = hiss(random) * float(std::min({i, burst.size() - 1 - i, size_t(160)})) / 160.0f;
  const std::vector<float> pause(16000, 0.0f);  // long enough for the voice detector to leave speech

  // The second sentence's final and the live mean's updates, with or
  // without the noise before it.
  struct Run {
    std::vector<SpeechResult> finals;
    std::vector<MeanUpdate> updates;
  };
  auto run = [&](const std::vector<float>& samples) {
    Run r;
    auto analyzer = makeSpeechAnalyzer("en-US");
    auto input = std::make_shared<AnalyzerInputQueue>();
    if (!analyzer->start(input, &error)) return r;
    // The decoder turned the log off as it started; it goes to a file here
    // until the decoding is done.
    std::string logPath = tmp / "recogniser.log";
    FILE* logFile = std::fopen(logPath.c_str(), "w");
    if (!logFile) return r;
    err_set_logfp(logFile);
    feed(*analyzer, *input, samples);
    input->finish();
    while (auto result = analyzer->results()->next())
      if (result->isFinal) r.finals.push_back(std::move(*result));
    EXPECT_TRUE(analyzer->finalizeAndFinishThroughEndOfInput(&error)) << error;
    err_set_logfp(nullptr);
    std::fclose(logFile);
    std::ifstream file(logPath);
    r.updates = meanUpdates(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
    return r;
  };
  // Words of the second sentence heard in a result.
  auto rightWords = [&](const SpeechResult& result) {
    std::string said = " " + second->text() + " ";
    size_t right = 0;
    for (const auto& run : result.runs)
      if (run.timeRange) right += said.find(" " + run.text + " ") != std::string::npos;
    return right;
  };

  struct Case {
    const char* what;
    double lowCut;  // y[n] = x[n] - lowCut x[n-1]
    float gain;
  };
  const Case cases[] = {{"a plain microphone", 0.0, 1.0f}, {"a thin, quiet microphone", 0.95, 0.3f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto channel = [&](std::vector<float> samples) {
      float before = 0;
      for (float& x : samples) {
        float y = c.gain * float(x - c.lowCut * before);
        before = x;
        x = y;
      }
      return samples;
    };
    std::vector<float> quiet = firstSamples;
    quiet.insert(quiet.end(), pause.begin(), pause.end());
    std::vector<float> noisy = quiet;
    noisy.insert(noisy.end(), burst.begin(), burst.end());
    noisy.insert(noisy.end(), pause.begin(), pause.end());
    for (auto* samples : {&quiet, &noisy}) {
      samples->insert(samples->end(), secondSamples.begin(), secondSamples.end());
      samples->insert(samples->end(), pause.begin(), pause.end());
    }
    Run withoutNoise = run(channel(quiet)), withNoise = run(channel(noisy));

    // One final for each sentence, none for the noise.
    for (const Run* r : {&withoutNoise, &withNoise}) {
      std::string heard;
      for (const auto& f : r->finals) heard += "\"" + f.plainText() + "\" ";
      ASSERT_EQ(r->finals.size(), 2u) << heard;
    }
    // The first sentence's end updates the model's mean to the one learnt
    // from it; the noise's end updates it, and it is then set back. The
    // update after that starts from the mean the second sentence began with.
    ASSERT_GE(withNoise.updates.size(), 4u);
    const auto& model = withNoise.updates[0].from;
    const auto& learnt = withNoise.updates[0].to;
    const auto& used = withNoise.updates[3].from;
    ASSERT_EQ(learnt.size(), model.size());
    ASSERT_EQ(used.size(), model.size());
    double learntFromModel = 0, usedFromLearnt = 0;
    for (size_t i = 0; i < model.size(); ++i) {
      learntFromModel = std::max(learntFromModel, std::fabs(learnt[i] - model[i]));
      usedFromLearnt = std::max(usedFromLearnt, std::fabs(used[i] - learnt[i]));
    }
    EXPECT_GT(learntFromModel, 1.0) << "the first sentence taught nothing";
    EXPECT_LT(usedFromLearnt, 0.01) << "the second sentence began with a mean " << usedFromLearnt
                                    << " away from the one learnt from the first (the model's is "
                                    << learntFromModel << " away)";
    // And it is heard as well as without the noise, but for one word at
    // most: the hiss also leaves its mark on the front end's estimate of
    // the background, which can cost the sentence's first word.
    EXPECT_GE(rightWords(withNoise.finals[1]) + 1, rightWords(withoutNoise.finals[1]))
        << withNoise.finals[1].plainText() << " against " << withoutNoise.finals[1].plainText();
  }
}

}  // namespace
}  // namespace lumeno
