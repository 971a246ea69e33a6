// The recogniser with its real model: what every decoder of a process
// shares.
#include "audio/recogniser/recogniser.h"

#include <gtest/gtest.h>
#include <sphinxbase/err.h>
#include <stdlib.h>

#include <filesystem>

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

}  // namespace
}  // namespace lumeno
