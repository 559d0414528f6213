// radprog's kinds of end, as the result line, the exit code and the run log give them: read
// from how far the flash part got and what the check of the personality found.
#ifndef RADPROG_CONTROL_RADPROG_ENDS_H
#define RADPROG_CONTROL_RADPROG_ENDS_H

#include "run/run_end.h"

// The description radprog's entry hands to run_context_start.
const program_ends* radprog_ends();

#endif
