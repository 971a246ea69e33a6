// A build without an on-device recogniser: no analyser ever starts, and the
// speech commands give their fallback answers.
#include "audio/recogniser/recogniser.h"

namespace lumeno {

namespace {

// An analyser that never runs: start() always fails with its message, so no input is read and its
// result stream never gets a result.
class NoAnalyzer : public SpeechAnalyzer {
 public:
  std::optional<AudioFormat> bestAvailableAudioFormat() override { return std::nullopt; }
  // The same stream for the analyser's whole life, as the interface asks, made along with the
  // analyser.
  std::shared_ptr<ResultStream> results() override { return results_; }
  bool start(std::shared_ptr<AnalyzerInputQueue>, std::string* error) override {
    *error = "this build has no speech recogniser";
    return false;
  }
  // Nothing was ever started, so there is nothing to finish and no error to give: always true.
  bool finalizeAndFinishThroughEndOfInput(std::string*) override { return true; }

 private:
  std::shared_ptr<ResultStream> results_ = std::make_shared<ResultStream>();
};

}  // namespace

bool recogniserAvailable() { return false; }

// The locale is ignored; start() fails whatever models the store holds.
std::unique_ptr<SpeechAnalyzer> makeSpeechAnalyzer(const std::string&) { return std::make_unique<NoAnalyzer>(); }

std::unique_ptr<SpeechAnalyzer> makeTunedSpeechAnalyzer(const std::string&, const std::vector<std::string>&) {
  return std::make_unique<NoAnalyzer>();
}

// Never decodes: always none, with the same message as start().
std::optional<std::vector<std::string>> decodeWhole(const std::string&, const std::vector<float>&,
                                                   const std::vector<std::string>&, std::string* error) {
  *error = "this build has no speech recogniser";
  return std::nullopt;
}

}  // namespace lumeno
