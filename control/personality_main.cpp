// radprog-personality's main: the program on the POSIX platform.
#include "control/personality_commands.h"
#include "platform/posix/posix_platform.h"

int main(int argc, char* argv[]) {
  posix_program_start("radprog-personality");  // first, as for radprog
  install_posix_platform();
  radprog_personality_main(argc - 1, argv + 1);
}
