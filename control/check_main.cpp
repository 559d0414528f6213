// radprog-check's main: the program on the POSIX platform.
#include "control/check_commands.h"
#include "platform/posix/posix_platform.h"

int main(int argc, char* argv[]) {
  posix_program_start("radprog-check");  // first, as for radprog
  install_posix_platform();
  radprog_check_main(argc - 1, argv + 1);
}
