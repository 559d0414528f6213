// The platform over termios, the terminal on standard input and CLOCK_MONOTONIC. This
// header stays free of POSIX headers so that main can include it.
#ifndef RADPROG_PLATFORM_POSIX_POSIX_PLATFORM_H
#define RADPROG_PLATFORM_POSIX_POSIX_PLATFORM_H

#include "platform/platform.h"

// Makes the POSIX platform the installed one.
void install_posix_platform();

// Readies the process before anything else runs: the program's name for its lines on
// standard error, closed standard descriptors get /dev/null, and standard output and error
// are set up never to hold the run.
void posix_program_start(const char* name);

#endif
