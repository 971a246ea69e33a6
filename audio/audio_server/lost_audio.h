// The audio that the audio servers lost on its way to this process, summed
// over every capture stream since start-up: the frames a record stream or a
// tap handed on as a hole because the server skipped or dropped them. Fed by
// the streams on the servers' threads; read from any thread.
#pragma once

#include <cstdint>

namespace lumeno {

// Counts frames at rate that a stream handed on as a hole.
void countLostAudio(uint64_t frames, uint32_t rate);
// Milliseconds counted so far.
double lostAudioMs();

}  // namespace lumeno
