/*
 * Runs the recorder as a child process and collects its output on a background reader thread:
 * standard output is parsed into events, each checked against the event schema and stamped with
 * the monotonic time it arrived, and standard error is kept both whole and as timestamped lines.
 * The waiting methods poll that shared state under the mutex every 2 ms until a match, their
 * deadline, or the reader finishing (done_). A pipe (wake_) lets the test ask the reader to close
 * the child's standard output. calibrate relates the program's millisecond stamps to the test's
 * monotonic clock from one "unmute 0" round trip.
 */
#include "tests/recording.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/event_schema.h"

namespace lumeno::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> recordArgv(const std::string& program, const std::string& dir,
                                    const std::vector<std::string>& extra) {
  // The extra arguments follow the directory, so the program sees "record --dir <dir>" first and
  // then each of extra in order.
  std::vector<std::string> argv{program, "record", "--dir", dir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

ProcessOptions withEnv(std::map<std::string, std::string> env, const std::string& lostAudioFile) {
  // emplace leaves a LUMENO_TEST_LOST_AUDIO that the caller already set as it is.
  env.emplace("LUMENO_TEST_LOST_AUDIO", lostAudioFile);
  ProcessOptions options;
  options.setEnv = std::move(env);
  return options;
}

std::string lostAudioFileFor(uint64_t startedNs) {
  // The process id and the start time together keep the file names of two recordings apart, both
  // within one test process and across test processes running at once.
  return (std::filesystem::temp_directory_path() /
          ("lumeno-lost-audio-" + std::to_string(getpid()) + "-" + std::to_string(startedNs)))
      .string();
}

}  // namespace

uint64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 5 ns gives 2000000005.
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

Recording::Recording(const std::string& program, const std::string& dir, const std::vector<std::string>& extra,
                     const std::map<std::string, std::string>& env)
    : startedNs_(monotonicNs()),
      lostAudioFile_(lostAudioFileFor(startedNs_)),
      child_(recordArgv(program, dir, extra), withEnv(env, lostAudioFile_)) {
  // If the pipe cannot be made, both ends are -1: poll then ignores the wake entry, and
  // closeStdout skips the write and only waits.
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, after child_ exists, because the reader uses the child's descriptors.
  reader_ = std::thread([this] { readAll(); });
}

Recording::~Recording() {
  std::error_code ignored;
  std::filesystem::remove(lostAudioFile_, ignored);
  // The kill makes the child's output streams end, so the reader loop finishes and the join below
  // returns.
  child_.kill(SIGKILL);
  if (reader_.joinable()) reader_.join();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void Recording::readAll() {
  int out = child_.stdoutFd(), err = child_.stderrFd();
  std::string bytes, errBytes;
  bool outOpen = out >= 0, errOpen = err >= 0;
  char buf[65536];
  while (outOpen || errOpen) {
    // A descriptor of -1 makes poll skip that entry, so a stream that has ended is no longer
    // watched.
    pollfd p[3] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake byte is handled before any output in the same round; continue polls again with
    // standard output no longer watched.
    if (p[2].revents) {
      // Let go of standard output: the test closes it.
      char c;
      if (read(wake_[0], &c, 1) == 1) {
        child_.closeStdout();
        outOpen = false;
        std::lock_guard lock(mutex_);
        stdoutClosed_ = true;
      }
      continue;
    }
    // One timestamp is shared by every event and log line read in this round.
    uint64_t now = monotonicNs();
    if (outOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) {
        outOpen = false;
      } else {
        bytes.append(buf, size_t(n));
        auto parsed = takeEvents(bytes);
        // Schema checks run before the lock is taken.
        for (const auto& e : parsed) expectFitsEventSchema(e);
        std::lock_guard lock(mutex_);
        for (auto& e : parsed) events_.push_back({std::move(e), now});
      }
    }
    if (errOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(err, buf, sizeof buf);
      if (n <= 0) {
        errOpen = false;
      } else {
        errBytes.append(buf, size_t(n));
        std::lock_guard lock(mutex_);
        log_.append(buf, size_t(n));
        // A log line is recorded only once its newline arrives; a last line without one stays in
        // errBytes, though log_ already holds all of its bytes.
        for (size_t eol; (eol = errBytes.find('\n')) != std::string::npos; errBytes.erase(0, eol + 1))
          logLines_.push_back({errBytes.substr(0, eol), now});
      }
    }
  }
  // Set only once both streams have ended or poll failed; every waiting method stops on it.
  std::lock_guard lock(mutex_);
  done_ = true;
}

bool Recording::command(const std::string& line) { return write(line + "\n"); }

bool Recording::write(const std::string& bytes) { return child_.write(bytes); }

void Recording::closeStdin() { child_.closeStdin(); }

// Wakes the reader with one byte, then checks every 1 ms, up to 5000 times (about 5 s), until the
// reader has closed the stream or finished; a failed write returns at once.
void Recording::closeStdout() {
  char c = 1;
  if (wake_[1] >= 0 && ::write(wake_[1], &c, 1) != 1) return;
  // The reader closes it; wait until it has.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (stdoutClosed_ || done_) return;
    }
    usleep(1000);
  }
}

void Recording::kill(int signal) { child_.kill(signal); }

std::optional<ArrivedEvent> Recording::waitFor(const std::function<bool(const Event&)>& match,
                                               std::chrono::milliseconds timeout, size_t skip) {
  auto deadline = Clock::now() + timeout;
  size_t seen = skip;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // seen starts at skip, so events before it are never matched; the first match is returned as
      // a copy.
      for (; seen < events_.size(); ++seen)
        if (match(events_[seen].event)) return events_[seen];
      // Events that arrived before the reader finished are checked first, so they are still found
      // after the child has exited.
      if (done_) return std::nullopt;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    usleep(2000);
  }
}

bool Recording::waitForCount(const std::function<bool(const Event&)>& match, size_t count,
                             std::chrono::milliseconds timeout, size_t skip) {
  size_t found = 0;
  // found persists across polls and seen never revisits an event, so with count 3 this returns
  // true on the third matching event after skip.
  return waitFor([&](const Event& e) { return match(e) && ++found == count; }, timeout, skip).has_value();
}

std::optional<ArrivedEvent> Recording::waitForType(const std::string& type, std::chrono::milliseconds timeout) {
  return waitFor([&](const Event& e) { return e.type() == type; }, timeout);
}

bool Recording::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (log_.find(text) != std::string::npos) return true;
      if (done_) return false;
    }
    if (Clock::now() >= deadline) return false;
    usleep(2000);
  }
}

std::vector<ArrivedEvent> Recording::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

size_t Recording::eventCount() {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::string Recording::log() {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::pair<std::string, uint64_t>> Recording::logLines() {
  std::lock_guard lock(mutex_);
  return logLines_;
}

// Past the deadline the child is killed; child_.wait then gets whatever time is left of the
// deadline, but at least 1000 ms.
ProcessResult Recording::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (done_) break;
    }
    if (Clock::now() >= deadline) {
      child_.kill(SIGKILL);
      break;
    }
    usleep(2000);
  }
  if (reader_.joinable()) reader_.join();
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return child_.wait(std::max(remaining, std::chrono::milliseconds(1000)));
}

std::vector<nlohmann::json> ofType(const std::vector<ArrivedEvent>& events, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events)
    if (e.event.type() == type) out.push_back(e.event.json);
  return out;
}

double longestGap(const std::vector<ArrivedEvent>& events, const std::string& type, uint64_t afterNs,
                  uint64_t beforeNs) {
  double longest = 0;
  uint64_t last = 0;
  for (const auto& e : events) {
    if (e.event.type() != type) continue;
    // Measures between consecutive events of the type, counting a gap only when the later one
    // arrived after afterNs and the earlier one before beforeNs; arrivals at 10 ms and 35 ms give
    // 25. The result is 0 with fewer than two such events.
    if (last && e.arrivedNs > afterNs && last < beforeNs) longest = std::max(longest, double(e.arrivedNs - last) / 1e6);
    last = e.arrivedNs;
  }
  return longest;
}

ProgramClock clockFrom(uint64_t sentNs, const nlohmann::json& answer, double startOffsetMs) {
  // Offset is the send time in test milliseconds minus the program's answer time: sent at 5000 ms
  // with "ms" 1200 and no start offset gives 3800. The delay before the program stamps its answer
  // is included in it.
  return {double(sentNs) / 1e6 - (answer["ms"].get<double>() - startOffsetMs)};
}

std::optional<ProgramClock> calibrate(Recording& rec) {
  // Counting from here makes only an answer to this command match, identified by id 0.
  size_t skip = rec.eventCount();
  uint64_t sent = monotonicNs();
  rec.command("unmute 0");
  auto answer = rec.waitFor([](const Event& e) { return e.type() == "mic-muted" && e.json["id"] == 0; },
                            std::chrono::seconds(10), skip);
  if (!answer) return std::nullopt;
  return clockFrom(sent, answer->event.json);
}

std::optional<double> Recording::lostAudioMs() const {
  std::ifstream in(lostAudioFile_);
  double ms = 0;
  // Empty when the file is missing or does not begin with a number.
  if (!(in >> ms)) return std::nullopt;
  return ms;
}

}  // namespace lumeno::test
