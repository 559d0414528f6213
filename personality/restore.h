// Writing the personality image back into the radio.
#ifndef RADPROG_PERSONALITY_RESTORE_H
#define RADPROG_PERSONALITY_RESTORE_H

// Sends the whole image as "GD" block writes. A keystroke while a block waits for the
// transmit buffer ends the program at once with exit code 1.
void restore_personality();

#endif
