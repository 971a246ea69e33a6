/*
 * Sums lost audio as nanoseconds in one relaxed atomic counter that any thread may add to or read.
 */
#include "audio/audio_server/lost_audio.h"

#include <atomic>

namespace lumeno {

namespace {

std::atomic<uint64_t> lostNs{0};

}  // namespace

void countLostAudio(uint64_t frames, uint32_t rate) {
  if (rate == 0) return;
  // 480 frames at 48000 add 10,000,000 ns; each call's division rounds down.
  lostNs.fetch_add(frames * 1'000'000'000ull / rate, std::memory_order_relaxed);
}

double lostAudioMs() { return double(lostNs.load(std::memory_order_relaxed)) / 1e6; }

}  // namespace lumeno
