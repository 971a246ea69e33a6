/*
 * Starts a private audio server through a shell script, loads pactl modules into it and runs
 * player processes whose printed lines report connection and click times. Processes are started by
 * a double fork, so their parent is not the test. They are tracked by pid and stopped with
 * SIGTERM, then SIGKILL, and a zombie counts as gone. A Player must read "playing" before play()
 * hands it out, and nextLine and clickTimes share its buffer of partial output. LoudWindows
 * gathers capture samples into 5 ms windows under a lock, and missedSounds compares two such sets
 * run by run.
 */
#include "tests/audio_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace lumeno::test {

namespace {

using Clock = std::chrono::steady_clock;

// Yields 0 when the file is missing or does not start with a number, which is the "not started"
// value pid() reports.
pid_t readPid(const std::string& file) {
  std::ifstream in(file);
  long pid = 0;
  return (in >> pid) ? pid_t(pid) : 0;
}

// An explicit bufferMs wins; otherwise a signal with clicks gets 20 ms and any other signal gets
// 200 ms.
uint32_t bufferMsOf(const Signal& signal) {
  if (signal.bufferMs) return signal.bufferMs;
  return signal.clicksAtHost.empty() ? 200 : 20;
}

}  // namespace

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The stat line reads "pid (comm) state ...", and comm may itself hold ')' and spaces, so the
  // last ')' is searched for; the state letter sits two characters after it.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool stopProcess(pid_t pid) {
  if (!processAlive(pid)) return true;
  kill(pid, SIGTERM);
  // Up to 200 polls of 10 ms, so SIGTERM gets 2 s before SIGKILL is sent, and SIGKILL gets another
  // 2 s.
  for (int i = 0; i < 200 && processAlive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (processAlive(pid)) kill(pid, SIGKILL);
  for (int i = 0; i < 200 && processAlive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !processAlive(pid);
}

pid_t spawnDetached(const std::vector<std::string>& argv, int* outFd) {
  int pidPipe[2], outPipe[2];
  // Close-on-exec keeps both pipes out of the executed program, apart from the descriptors dup2
  // places on 0 and 1, which do not inherit the flag.
  if (pipe2(pidPipe, O_CLOEXEC) != 0) return 0;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(pidPipe[0]);
    close(pidPipe[1]);
    return 0;
  }
  // execv needs non-const char pointers, so the strings are copied and their data pointers are
  // collected, with the required null at the end.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);

  // The middle child starts a new session and forks the program, reports its pid through pidPipe
  // and exits, so the program's parent becomes the system's rather than the test.
  pid_t middle = fork();
  if (middle == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      dup2(devnull, 0);
      dup2(outFd ? outPipe[1] : devnull, 1);
      // A SIGPIPE disposition set to ignored in the test would survive execv, so it is reset for
      // the program.
      signal(SIGPIPE, SIG_DFL);
      execv(args[0], args.data());
      // Only reached when execv failed; _exit avoids running the parent's exit handlers in the
      // child.
      _exit(127);
    }
    ssize_t n = write(pidPipe[1], &grandchild, sizeof grandchild);
    // Exits with status 1 when the pid could not be written whole, which the parent then reads as
    // a failed start.
    _exit(n == sizeof grandchild ? 0 : 1);
  }
  // The parent drops its write ends, so a read from outPipe sees end of file once the program
  // exits, and a read from pidPipe does not block after the middle child is gone.
  close(pidPipe[1]);
  close(outPipe[1]);
  if (devnull >= 0) close(devnull);
  pid_t pid = 0;
  if (middle > 0) {
    // Reaping the middle child means its write has finished, and it leaves no zombie behind.
    waitpid(middle, nullptr, 0);
    // A short read, or a -1 from a failed inner fork, becomes 0.
    if (read(pidPipe[0], &pid, sizeof pid) != sizeof pid || pid < 0) pid = 0;
  }
  close(pidPipe[0]);
  // The read end is handed out only when a program was started; otherwise it is closed.
  if (outFd && pid > 0)
    *outFd = outPipe[0];
  else
    close(outPipe[0]);
  return pid;
}

AudioServer::AudioServer(std::string dir) : dir_(std::move(dir)) {}

AudioServer::~AudioServer() { stop(); }

std::string serverKind() {
  const char* kind = std::getenv("LUMENO_TEST_AUDIO_SERVER");
  return kind && *kind ? kind : "pulseaudio";
}

std::optional<std::string> unjudgeable(std::optional<double> lostMs) {
  // A few ms go in the rounding of holes to whole frames and cycles.
  constexpr double kJudgeableMs = 10;
  // No reason is given when the loss is unknown, is 10 ms or less, or the server is not PipeWire;
  // for example 37.6 ms gives "lost 37 ms", truncated by the int64_t cast.
  if (!lostMs || *lostMs <= kJudgeableMs || serverKind() != "pipewire") return std::nullopt;
  return "the PipeWire server lost " + std::to_string(int64_t(*lostMs)) +
         " ms of audio on the way to the capture (graph cycles missed on a machine that stalls): "
         "timing and levels not judged";
}

bool AudioServer::start() {
  // Stopped by the script's watcher should this process die before stop().
  ProcessOptions options;
  options.setEnv["LUMENO_AUDIO_SERVER_OWNER"] = std::to_string(getpid());
  // The script's status 0 is taken as the server being up and ready.
  return runProcess({"/bin/bash", LUMENO_AUDIO_SERVER_SCRIPT, "start", dir_, serverKind()}, options).status == 0;
}

bool AudioServer::stop() {
  // The pid is taken before the script runs, and the process is stopped by that pid as well. The
  // result therefore says whether that process is gone; with no recorded pid, the server counts as
  // stopped.
  pid_t server = pid();
  runProcess({"/bin/bash", LUMENO_AUDIO_SERVER_SCRIPT, "stop", dir_});
  return server == 0 || stopProcess(server);
}

std::string AudioServer::address() const { return "unix:" + dir_ + "/native"; }

int withOwnAudioServer(const std::string& who, const std::function<int()>& run) {
  // The server is declared after the folder, so its destructor stops it before the folder is
  // removed, once run() has returned.
  TempDir dir;
  AudioServer server(dir.path());
  if (!server.start()) {
    std::fprintf(stderr, "%s: the audio server did not start\n", who.c_str());
    return 1;
  }
  setenv("PULSE_SERVER", server.address().c_str(), 1);
  return run();
}

pid_t AudioServer::pid() const { return readPid(dir_ + "/server.pid"); }

bool setGraphRate(uint32_t hz) {
  const char* address = std::getenv("PULSE_SERVER");
  std::string dir = address ? address : "";
  // Needs the "unix:" prefix (5 characters) and room for "/native" (7 characters), so the string
  // must be at least 12 characters; for example "unix:/tmp/a/native" becomes "/tmp/a".
  if (dir.rfind("unix:", 0) != 0 || dir.size() < 12) return false;
  dir = dir.substr(5, dir.size() - 5 - std::string("/native").size());
  return runProcess({"/bin/bash", LUMENO_AUDIO_SERVER_SCRIPT, "graph-rate", dir, std::to_string(hz)}).status == 0;
}

ProcessResult pactl(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"/usr/bin/pactl"};
  argv.insert(argv.end(), words.begin(), words.end());
  ProcessOptions options;
  // A 10 s limit, so a server that hangs cannot hold up a test indefinitely.
  options.timeout = std::chrono::milliseconds(10000);
  return runProcess(argv, options);
}

Signal toneSignal(const std::string& sink, double hz, double amplitude, double seconds, uint32_t rate) {
  Signal s;
  s.sink = sink;
  s.rate = rate;
  s.seconds = seconds;
  s.toneHz = hz;
  s.amplitude = amplitude;
  return s;
}

Signal clickSignal(const std::string& sink, double seconds, std::vector<uint64_t> clicksAtHost) {
  Signal s;
  s.sink = sink;
  s.seconds = seconds;
  s.clicksAtHost = std::move(clicksAtHost);
  return s;
}

Signal clicksIntoBoth(double seconds, std::vector<uint64_t> clicksAtHost) {
  Signal s = clickSignal(kSpeakers, seconds, std::move(clicksAtHost));
  s.alsoSinks = {kMicSink};
  return s;
}

Modules::Modules(const std::vector<std::vector<std::string>>& modules) {
  for (const auto& words : modules) {
    std::vector<std::string> load{"load-module"};
    load.insert(load.end(), words.begin(), words.end());
    auto r = pactl(load);
    // A failing module clears ok_, but the rest are still loaded, and those that did load are
    // still unloaded later.
    if (r.status != 0) {
      ok_ = false;
      continue;
    }
    // pactl prints the new module's index on its first line; unload-module takes that index.
    indexes_.push_back(r.out.substr(0, r.out.find('\n')));
  }
}

void Modules::unplug() {
  // Last first: in SecondMic the remap source goes before the null sink whose monitor it records.
  for (auto it = indexes_.rbegin(); it != indexes_.rend(); ++it) pactl({"unload-module", *it});
  indexes_.clear();
}

SecondMic::SecondMic()
    : Modules({{"module-null-sink", "sink_name=test_mic2_in", "rate=44100", "channels=2"},
               {"module-remap-source", "source_name=test_mic2", "master=test_mic2_in.monitor",
                "source_properties=device.description=Second-microphone"}}) {
  // PipeWire makes the source a moment after the module is loaded.
  for (int i = 0; i < 250 && loaded(); ++i) {
    // The tab after the name matches the whole name column, so "test_mic2_in.monitor" does not
    // count; the loop polls for at most 250 × 20 ms = 5 s, and not at all if a module failed.
    if (pactl({"list", "short", "sources"}).out.find("test_mic2\t") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<Player> Player::play(const Signal& signal) {
  std::vector<std::string> argv{LUMENO_TEST_PLAYER,
                                "--sink", signal.sink,
                                "--rate", std::to_string(signal.rate),
                                "--channels", std::to_string(signal.channels),
                                "--seconds", std::to_string(signal.seconds),
                                "--tone", std::to_string(signal.toneHz),
                                "--amplitude", std::to_string(signal.amplitude),
                                "--buffer-ms", std::to_string(bufferMsOf(signal))};
  for (const auto& sink : signal.alsoSinks) {
    argv.push_back("--sink");
    argv.push_back(sink);
  }
  for (uint64_t at : signal.clicksAtHost) {
    argv.push_back("--click-at");
    argv.push_back(std::to_string(at));
  }
  int out = -1;
  pid_t pid = spawnDetached(argv, &out);
  if (pid <= 0) return std::nullopt;
  // From here on, an early return destroys player, which stops the process and closes the pipe.
  Player player(pid, out);
  // The first line says the stream is connected.
  auto first = player.nextLine(Clock::now() + std::chrono::seconds(10));
  if (!first || *first != "playing") return std::nullopt;
  return player;
}

// Lines already buffered are returned even past the deadline. The pipe is polled in 100 ms slices,
// so the deadline is checked at least that often. A read of 0 (the player exited) ends the output.
std::optional<std::string> Player::nextLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto eol = pending_.find('\n');
    if (eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    if (out_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, size_t(n));
  }
}

// The moved-from object keeps pid 0 and fd -1, so its destructor neither stops the process nor
// closes the pipe.
Player::Player(Player&& other) noexcept : pid_(other.pid_), out_(other.out_), pending_(std::move(other.pending_)) {
  other.pid_ = 0;
  other.out_ = -1;
}

Player::~Player() {
  stop();
  if (out_ >= 0) close(out_);
}

std::vector<uint64_t> Player::clickTimes(size_t count, std::chrono::milliseconds timeout) {
  std::vector<uint64_t> times;
  auto deadline = Clock::now() + timeout;
  // Once count clicks are in, only what has already arrived is taken.
  while (auto line = nextLine(times.size() >= count ? Clock::time_point::min() : deadline)) {
    // Lines other than "click <ns>" are skipped; the number starts after the 6-character prefix.
    if (line->rfind("click ", 0) == 0) times.push_back(std::strtoull(line->c_str() + 6, nullptr, 10));
  }
  return times;
}

bool Player::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Polls every 10 ms; a stopped or moved-from player (pid 0) counts as ended at once.
  while (processAlive(pid_)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Player::stop() {
  if (pid_ > 0) stopProcess(pid_);
  pid_ = 0;
}

void writeRawTone(const std::string& file, double hz, double amplitude, double seconds) {
  // 48000 × seconds samples, truncated; for example 0.5 s gives 24000 floats, or 96000 bytes
  // written in host byte order.
  std::vector<float> tone(size_t(48000 * seconds));
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / 48000));
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(tone.data()), std::streamsize(tone.size() * sizeof(float)));
}

bool playRawWithPaplay(const std::string& sink, const std::string& file) {
  pid_t pid = spawnDetached(
      {"/usr/bin/paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=1", "-d", sink, file});
  if (pid <= 0) return false;
  // Waits at most 500 × 20 ms = 10 s, and returns true even if paplay is still running then.
  for (int wait = 0; wait < 500 && processAlive(pid); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
}

void LoudWindows::add(const float* samples, uint32_t frames, double rate, std::optional<double> heardMs) {
  if (!samples || !heardMs) return;
  // A window is 5 ms of frames: 48000 Hz gives 240 frames.
  auto window = size_t(rate / 200);
  std::lock_guard guard(lock_);
  // A device rendering for a short-buffered player hands its monitor pieces
  // of well under a window: they are gathered while they follow on.
  double pendingEnd = pendingFromMs_ + double(pending_.size()) * 1000.0 / rate;
  // A new piece joins the pending samples only when it starts within 2 ms of where they end;
  // otherwise the pending samples are dropped and timing restarts at this piece.
  if (pending_.empty() || std::fabs(*heardMs - pendingEnd) > 2) {
    pending_.clear();
    pendingFromMs_ = *heardMs;
  }
  pending_.insert(pending_.end(), samples, samples + frames);
  size_t at = 0;
  for (; at + window <= pending_.size(); at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i) sum += double(pending_[i]) * pending_[i];
    // A window is marked by its start time over 5 ms, rounded: a window starting at 1005 ms is
    // 201.
    if (std::sqrt(sum / double(window)) > 0.1) loud_.insert(std::llround((pendingFromMs_ + double(at) * 1000.0 / rate) / 5));
  }
  // The leftover of less than a window waits for the next piece, with its start time moved forward
  // to match.
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(at));
  pendingFromMs_ += double(at) * 1000.0 / rate;
}

std::set<int64_t> LoudWindows::windows() const {
  std::lock_guard guard(lock_);
  // Returns a copy, so the caller can use it while captures keep adding.
  return loud_;
}

std::vector<MissedSound> missedSounds(const LoudWindows& played, const LoudWindows& heard) {
  auto out = played.windows(), in = heard.windows();
  std::vector<std::pair<int64_t, int64_t>> runs;  // first and last window
  for (int64_t w : out) {
    // A gap of more than 20 windows (100 ms) starts a new run.
    if (runs.empty() || w - runs.back().second > 20) runs.push_back({w, w});
    else runs.back().second = w;
  }
  std::vector<MissedSound> missed;
  for (auto [first, last] : runs) {
    int64_t loud = 0, found = 0;
    std::optional<int64_t> firstFound;
    for (int64_t w = first; w <= last; ++w) {
      if (!out.count(w)) continue;
      ++loud;
      // A neighbouring window counts too: for a run of 100 to 109 heard from 103 on, 102 is found
      // through 103, giving ms 10 and frontMs 10.
      bool there = in.count(w) || in.count(w - 1) || in.count(w + 1);
      found += there;
      if (there && !firstFound) firstFound = w;
    }
    // With nothing heard, frontMs covers the whole span of the run.
    missed.push_back({5.0 * double(loud - found), 5.0 * double(firstFound ? *firstFound - first : last - first + 1)});
  }
  return missed;
}

}  // namespace lumeno::test
