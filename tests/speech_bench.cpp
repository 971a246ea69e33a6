// Figures of live transcription; prints them, asserts nothing.
// scripts/bench-speech.sh runs both parts.
//
//   speech-bench record SECONDS   a two-track recording with speech playing
//                                 into both tracks, once without --speech and
//                                 once with it: CPU per second of audio and
//                                 peak memory per transcribed track, and the
//                                 latency of interim and final results
//   speech-bench accuracy         word error rate of `speech-file --live`
//                                 and of the live analyser under other
//                                 decoder settings, against batch decoding
//                                 of the same audio, with CPU per audio second
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "audio/recogniser/recogniser.h"
#include "tests/audio_server.h"
#include "tests/media_fixtures.h"
#include "tests/recording.h"
#include "tests/speech_fixtures.h"
#include "tests/usage.h"

namespace lumeno::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Set by main before either part runs; installEnglish, speechFileLive and each Recording start
// this binary.
std::string program;  // lumeno-audio

// Read speech: sentences of the Harvard lists.
const std::vector<std::string> kSentences = {
    "The birch canoe slid on the smooth planks.",
    "Glue the sheet to the dark blue background.",
    "It's easy to tell the depth of a well.",
    "These days a chicken leg is a rare dish.",
    "Rice is often served in round bowls.",
    "The juice of lemons makes fine punch.",
    "The box was thrown beside the parked truck.",
    "The hogs were fed chopped corn and garbage.",
    "Four hours of steady work faced us.",
    "A large size in stockings is hard to sell.",
    "The boy was there when the sun rose.",
    "A rod is used to catch pink salmon.",
    "The source of the huge river is the clear spring.",
    "Kick the ball straight and follow through.",
    "Help the woman get back to her feet.",
    "A pot of tea helps to pass the evening.",
};

// Splits on whitespace and keeps only the tokens that lowerWord leaves non-empty, so reference
// sentences and recognised text are compared in the same normalised form.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w)
    if (auto lw = lowerWord(w); !lw.empty()) words.push_back(lw);
  return words;
}

// Word errors (substitutions, insertions, deletions) of hyp against ref.
size_t wordErrors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  // Word-level edit distance kept in two rolling rows. Example: ref "a b c" against hyp "a c"
  // gives rows [0,1,2], [1,0,1], [2,1,1], [3,2,1], so 1 error (the deletion of "b"). An empty ref
  // skips the loop and returns hyp.size(), all insertions.
  std::vector<size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
    // After the swap the row just filled is in prev, which is why the result is read from prev and
    // not cur.
    std::swap(prev, cur);
  }
  return prev[hyp.size()];
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // User plus system time of every thread in this process, so the analyser's own threads are
  // counted but child processes such as sox or the recorder are not.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 16 kHz mono samples of a file.
std::vector<float> samples16(const std::string& wav) {
  // sox writes raw 32-bit floats to standard output; the byte count is divided by 4, so a trailing
  // partial sample is dropped, and a failed conversion yields no samples.
  auto r = runProcess({"/usr/bin/sox", wav, "-t", "raw", "-r", "16000", "-c", "1", "-e", "float", "-b", "32", "-"});
  std::vector<float> out(r.out.size() / 4);
  std::memcpy(out.data(), r.out.data(), out.size() * 4);
  return out;
}

struct Decoded {
  std::vector<std::string> words;
  double cpuPerAudioSecond = 0;
};

// The live analyser over the audio, 10 ms at a time as system audio comes.
Decoded decodeLive(const std::vector<float>& audio, const std::vector<std::string>& settings) {
  // Taken before the analyser is made, so loading the model is part of the CPU figure.
  double before = processCpuSeconds();
  auto analyzer = makeTunedSpeechAnalyzer("en-US", settings);
  auto queue = std::make_shared<AnalyzerInputQueue>();
  std::string error;
  Decoded out;
  if (!analyzer->start(queue, &error)) {
    std::fprintf(stderr, "speech-bench: %s\n", error.c_str());
    return out;
  }
  auto results = analyzer->results();
  // Drains results while audio is fed, keeping only the words of final results; out.words is
  // touched only by this thread until the join.
  std::thread reader([&] {
    while (auto r = results->next())
      if (r->isFinal)
        for (const auto& w : wordsOf(r->plainText())) out.words.push_back(w);
  });
  // 160 samples is 10 ms at 16 kHz; the last piece may be shorter. Example: 16,050 samples give
  // 100 pieces of 160 and one of 50, each stamped with its sample offset as time.
  for (size_t at = 0; at < audio.size(); at += 160) {
    uint32_t n = uint32_t(std::min<size_t>(160, audio.size() - at));
    auto b = PcmBuffer::make(mono16, n);
    b->setFrameLength(n);
    std::memcpy(b->floatData(0), audio.data() + at, n * 4);
    queue->yield({std::move(*b), MediaTime{int64_t(at), 16000}});
  }
  // Ending the input, then finalising, flushes the last utterance; joining afterwards makes every
  // final word land in out.words before CPU is read.
  queue->finish();
  analyzer->finalizeAndFinishThroughEndOfInput(&error);
  reader.join();
  // Example: 2.4 CPU s over 768,000 samples (48 s of audio) gives 0.05.
  out.cpuPerAudioSecond = (processCpuSeconds() - before) / (double(audio.size()) / 16000);
  return out;
}

// The whole audio as one utterance, as batch decoding does.
Decoded decodeBatch(const std::vector<float>& audio, const std::vector<std::string>& settings) {
  Decoded out;
  std::string error;
  double before = processCpuSeconds();
  auto words = decodeWhole("en-US", audio, settings, &error);
  // On failure the words stay empty, so this setting's batch WER prints as 100 %.
  if (!words) {
    std::fprintf(stderr, "speech-bench: %s\n", error.c_str());
    return out;
  }
  out.cpuPerAudioSecond = (processCpuSeconds() - before) / (double(audio.size()) / 16000);
  out.words = *words;
  return out;
}

// The final words of `speech-file --live`.
std::vector<std::string> speechFileLive(const std::string& wav) {
  // Only final speech events of track "them" are kept, their text split as the reference is.
  auto r = runProcess({program, "speech-file", "en-US", wav, "--live"});
  std::vector<std::string> words;
  for (const auto& e : finalsOf(ofType(eventsOf(r.out), "speech"), "them"))
    for (const auto& w : wordsOf(e["text"])) words.push_back(w);
  return words;
}

int accuracy() {
  TempDir tmp;
  // The model goes into a fresh temporary store; setting XDG_DATA_HOME lets both this process's
  // analyser and the speech-file child find it.
  if (!installEnglish(program, tmp / "data")) return 1;
  setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  struct Voice {
    std::string name;
    std::string file;
    std::vector<std::string> reference;
  };
  std::vector<Voice> voices;
  // Festival's HTS voice, and espeak-ng's klatt voice, which is harder.
  {
    std::vector<Spoken> spoken;
    for (size_t i = 0; i < kSentences.size(); ++i)
      if (auto s = say(kSentences[i], tmp / ("f" + std::to_string(i) + ".wav"))) spoken.push_back(*s);
    std::vector<Placed> placed;
    // First sentence at 0.5 s, each next one 1 s after the previous ends: a 2.3 s sentence at 0.5
    // s puts the next at 3.8 s.
    double at = 0.5;
    Voice v{"festival-hts", tmp / "festival.wav", {}};
    for (const auto& s : spoken) {
      // Points into spoken, which is not changed again, so the pointers stay valid until compose
      // has run.
      placed.push_back({&s, at});
      at += s.seconds + 1.0;
      for (const auto& w : s.words) v.reference.push_back(w.text);
    }
    if (!compose(v.file, placed, 1.0)) return 1;
    voices.push_back(v);
  }
  {
    std::string text;
    for (const auto& s : kSentences) text += s + " ";
    // The klatt reference comes from the text itself, not from spoken word timings; whether
    // espeak-ng succeeded is not checked.
    Voice v{"espeak-klatt", tmp / "klatt.wav", wordsOf(text)};
    runProcess({"/usr/bin/espeak-ng", "-s", "150", "-v", "en-us+klatt", "-w", v.file, text});
    voices.push_back(v);
  }

  // The recogniser's defaults, then one change at a time: a stricter voice
  // detector, a shorter hangover after speech (sooner finals), narrower
  // beams, no second pass, a phone lookahead window (cheaper search).
  const std::vector<std::pair<std::string, std::vector<std::string>>> settings = {
      {"defaults", {}},
      {"-vad_threshold 3.0", {"-vad_threshold", "3.0"}},
      {"-vad_postspeech 30", {"-vad_postspeech", "30"}},
      {"-beam 1e-60 -wbeam 1e-40", {"-beam", "1e-60", "-wbeam", "1e-40"}},
      {"-fwdflat no -bestpath no", {"-fwdflat", "no", "-bestpath", "no"}},
      {"-pl_window 10", {"-pl_window", "10"}},
  };
  for (const auto& v : voices) {
    auto audio = samples16(v.file);
    double seconds = double(audio.size()) / 16000;
    std::printf("== %s: %zu words, %.1f s of read speech\n", v.name.c_str(), v.reference.size(), seconds);
    // Percentage of reference words in error: 3 errors against 120 reference words gives 2.5 %.
    auto wer = [&](const std::vector<std::string>& hyp) {
      return 100.0 * double(wordErrors(v.reference, hyp)) / double(v.reference.size());
    };
    auto live = speechFileLive(v.file);
    std::printf("  %-28s live WER %5.1f %%\n", "speech-file --live", wer(live));
    std::printf("  %-28s %14s %14s %16s %16s\n", "decoder settings", "live WER", "batch WER", "live CPU/audio s",
                "batch CPU/audio s");
    // Each setting is decoded both live and in one piece over the same samples, so their WER and
    // CPU columns compare directly.
    for (const auto& [name, s] : settings) {
      auto l = decodeLive(audio, s);
      auto b = decodeBatch(audio, s);
      std::printf("  %-28s %12.1f %% %12.1f %% %16.3f %16.3f\n", name.c_str(), wer(l.words), wer(b.words),
                  l.cpuPerAudioSecond, b.cpuPerAudioSecond);
    }
  }
  return 0;
}

// Plays a file into a sink over and over, from outside the test's process
// family, until stopped.
class Looper {
 public:
  Looper(std::string sink, std::string wav) : sink_(std::move(sink)), wav_(std::move(wav)) {
    // Each pass starts one detached playback, polls every 20 ms until it ends or stop is asked,
    // and stops it; the outer loop then starts it again.
    thread_ = std::thread([this] {
      while (!stop_) {
        pid_t pid = spawnDetached({"/usr/bin/paplay", "-d", sink_, wav_});
        while (pid > 0 && processAlive(pid) && !stop_) std::this_thread::sleep_for(20ms);
        if (pid > 0) stopProcess(pid);
      }
    });
  }
  ~Looper() {
    // Playback therefore stops when the Looper leaves scope, within one 20 ms poll plus however
    // long stopProcess takes.
    stop_ = true;
    thread_.join();
  }

 private:
  std::string sink_, wav_;
  // Atomic because the destructor writes it while the playing thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int record(double seconds) {
  TempDir tmp;
  if (!installEnglish(program, tmp / "data")) return 1;
  auto a = say("Thanks everyone for joining. Let's go through the plan for next week. First the budget, then the "
               "launch date.", tmp / "a.wav");
  auto b = say("Sounds good to me. I can take the budget. The launch date depends on the tests.", tmp / "b.wav");
  if (!a || !b) return 1;
  // Speech with pauses between sentences, as in a conversation.
  std::string them = tmp / "them.wav", me = tmp / "me.wav";
  // "them" has a at 0.3 s and b 0.3 s after a ends; "me" has b at 0.5 s and a 0.5 s after b ends,
  // both at 48 kHz.
  if (!compose(them, {{&*a, 0.3}, {&*b, 0.6 + a->seconds}}, 0.8, 48000) ||
      !compose(me, {{&*b, 0.5}, {&*a, 1.0 + b->seconds}}, 0.6, 48000))
    return 1;
  // Both loops play through both recordings, so the run without --speech hears the same audio and
  // the difference isolates transcription.
  Looper themLoop(kSpeakers, them), meLoop(kMicSink, me);

  std::map<bool, Usage> usage;
  std::vector<double> interim, final;
  for (bool speech : {false, true}) {
    std::vector<std::string> extra;
    if (speech) extra = {"--speech", "en-US"};
    Recording rec(program, tmp / (speech ? "with" : "without"), extra, {{"XDG_DATA_HOME", tmp / "data"}});
    // Only the --speech run waits for the model to be ready; both then wait for audio levels and
    // fix the program clock before measuring.
    if (speech && !rec.waitForType("speech-ready", 60s)) return 1;
    if (!rec.waitForType("level")) return 1;
    auto clock = calibrate(rec);
    if (!clock) return 1;
    // Usage is sampled around the sleep alone, so startup and model loading stay out of the CPU
    // figure; peak memory is taken from the later sample.
    Usage start = usageOf(rec.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Usage end = usageOf(rec.pid());
    usage[speech] = {end.cpuSeconds - start.cpuSeconds, end.peakMB};
    rec.command("stop");
    // Waiting for the exit makes the event list complete before latencies are read.
    if (rec.wait(120s).status != 0) return 1;
    if (!speech) continue;
    // Latency: from the end of a word to the first interim result that
    // holds it, and from the end of speech to its final result.
    auto events = rec.events();
    // Final latency is the arrival in program time minus the result's endMs. For each final word,
    // the first speech event of the same track (in arrival order) holding the same text starting
    // within 60 ms gives its interim latency: a word ending at 5,200 ms first held by an event
    // arriving at 5,900 ms counts 700 ms.
    for (const auto& e : events) {
      if (e.event.type() != "speech" || e.event.json["final"] != true) continue;
      double arrived = (*clock)(e.arrivedNs);
      final.push_back(arrived - e.event.json["endMs"].get<double>());
      for (const auto& w : e.event.json["words"]) {
        for (const auto& i : events) {
          if (i.event.type() != "speech" || i.event.json["track"] != e.event.json["track"]) continue;
          bool holds = false;
          for (const auto& iw : i.event.json["words"])
            holds = holds || (iw["text"] == w["text"] &&
                              std::fabs(iw["startMs"].get<double>() - w["startMs"].get<double>()) < 60);
          if (!holds) continue;
          interim.push_back((*clock)(i.arrivedNs) - w["endMs"].get<double>());
          break;
        }
      }
    }
  }
  // Extra CPU per audio second, halved for the two tracks: 60 s with 3.0 CPU s without and 12.0
  // with gives 9 / 60 / 2 = 0.075.
  double perTrack = (usage[true].cpuSeconds - usage[false].cpuSeconds) / seconds / 2;
  std::printf("record %.0f s, speech into both tracks:\n", seconds);
  std::printf("  CPU without --speech      %6.3f of a core\n", usage[false].cpuSeconds / seconds);
  std::printf("  CPU with --speech         %6.3f of a core   (goal: the two tracks keep up on one core)\n",
              usage[true].cpuSeconds / seconds);
  std::printf("  transcription per track   %6.3f CPU s per audio s   (goal: at most 0.25)\n", perTrack);
  std::printf("  peak memory               %6.1f MB without, %6.1f MB with: %.1f MB per track   (goal: at most 120)\n",
              usage[false].peakMB, usage[true].peakMB, (usage[true].peakMB - usage[false].peakMB) / 2);
  std::printf("  interim latency after a word ends   median %5.0f ms, 90th %5.0f ms over %zu words   (goal: at most 1000)\n",
              median(interim), percentile(interim, 0.9), interim.size());
  std::printf("  final latency after speech stops    median %5.0f ms, 90th %5.0f ms over %zu results   (goal: at most 1500)\n",
              median(final), percentile(final, 0.9), final.size());
  return 0;
}

}  // namespace
}  // namespace lumeno::test

int main(int argc, char** argv) {
  using namespace lumeno::test;
  std::string what = argc >= 2 ? argv[1] : "";
  // Set before dispatch because both parts start this binary.
  program = LUMENO_AUDIO_BIN;
  if (what == "accuracy") return accuracy();
  // The record part needs its seconds argument and runs inside its own audio server; anything else
  // prints usage and exits with 2.
  if (what == "record" && argc >= 3)
    return withOwnAudioServer("speech-bench", [&] { return record(std::atof(argv[2])); });
  std::fprintf(stderr, "usage: speech-bench record SECONDS | accuracy\n");
  return 2;
}
