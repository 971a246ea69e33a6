/*
 * Prepares process state from the arguments, then runs the chosen command.
 */
#include "audio/base/commands.h"
#include "audio/base/start_up.h"

int main(int argc, char** argv) {
  lumeno::startUp(argc, argv);
  lumeno::runCommandLine();
}
