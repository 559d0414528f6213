// Writing the personality image back into the radio.
#ifndef RADPROG_PERSONALITY_RESTORE_H
#define RADPROG_PERSONALITY_RESTORE_H

#include <cstdint>

// Sends the whole image as "GD" block writes. 1 once every block has left the transmit
// buffer (the last one too, before a comparison clears the buffers); 0 when a
// keystroke (taken) came while a block waited for the transmit buffer: the blocks sent
// stay sent, the rest are not, and the caller ends the program at once. -1 when an abort
// request was pending before a block: the blocks sent stay sent, the last one whole.
std::int16_t restore_personality();

#endif
