// radprog's main: the program on the POSIX platform.
#include "control/startup.h"
#include "platform/posix/posix_platform.h"

int main(int argc, char* argv[]) {
  posix_program_start("radprog");  // first: a closed descriptor 0-2 must not become the HEX file
  install_posix_platform();
  radprog_main(argc - 1, argv + 1);
}
