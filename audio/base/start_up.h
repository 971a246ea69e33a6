// Start-up of lumeno-audio: the first thing main() does. The test entry, the
// benches and the fuzz seeds program start the same way.
#pragma once

namespace lumeno {

// Runs the start-up steps on the main thread, before any other thread exists:
// SIGPIPE ignored, standard error unbuffered, the two queues, the arguments,
// the clock, the test flag.
void startUp(int argc, char** argv);

}  // namespace lumeno
