// The flashing sequence: Vpp on, the watchdog wait, the loader's wake-up with the access
// code, the flash part programmed, Vpp off.
#ifndef RADPROG_CONTROL_FLASHING_SEQUENCE_H
#define RADPROG_CONTROL_FLASHING_SEQUENCE_H

// Returns only with the part programmed and the Vpp supply off; every failure ends the run
// through shut_down.
void run_flashing_sequence();

#endif
