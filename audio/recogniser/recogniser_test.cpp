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

}  // namespace
}  // namespace lumeno
