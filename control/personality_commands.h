// radprog-personality: a radio's personality saved to a file, compared with one, or
// written back from one, with the Vpp supply off throughout. The wake-up, identification,
// transfers and restore are radprog's own.
#ifndef RADPROG_CONTROL_PERSONALITY_COMMANDS_H
#define RADPROG_CONTROL_PERSONALITY_COMMANDS_H

// radprog-personality's exit codes.
constexpr int PERSONALITY_DONE = 0;     // saved; equal; restored
constexpr int PERSONALITY_DIFFERS = 1;  // compare: not equal
constexpr int PERSONALITY_FAILED = 2;   // usage, a refused file, the port, the radio, a keystroke
                                        // or a signal (a comparison cut short included)

// The program entry: `save|compare|restore FILE [-X] [/bbbb]` (the words after the
// program's name). Never returns: before the port is open it ends at once, after it
// through the shutdown.
[[noreturn]] void radprog_personality_main(int argc, char* argv[]);

#endif
