// The run-wide values set at start-up and read by every subsystem.
#ifndef RADPROG_RUN_RUN_STATE_H
#define RADPROG_RUN_RUN_STATE_H

#include <cstdint>

// While the arguments are read, the COM port number as typed (valid 1-4); after the checks,
// the platform's port number 0-3, the first argument of every serial operation.
extern std::int16_t port_index;
// Line speed in bit/s: the port opens at it, and the waits for a quiet line scale with it.
extern std::int32_t baud_rate;
// The HEX file's name as typed (empty until an argument gives one).
extern const char* hex_file_name;
// The loader's access code, zero-terminated: the build's value or the setting's.
extern char access_code[6];

#endif
