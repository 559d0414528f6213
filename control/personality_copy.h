// radprog's copy of the verified personality on disk: written before the Vpp supply goes
// on, so that a run that never reaches a matching comparison (killed, a power cut, failed
// restores) leaves the image where radprog-personality can write it back.
#ifndef RADPROG_CONTROL_PERSONALITY_COPY_H
#define RADPROG_CONTROL_PERSONALITY_COPY_H

#include <cstddef>
#include <cstdint>

// Room for a folder's path and a file's path in it.
constexpr std::size_t PERSONALITY_PATH_CAPACITY = 1024;

// The folder the copies go to; empty when saving is off or no folder could be named.
extern char personality_folder[PERSONALITY_PATH_CAPACITY];
// The path of this run's copy; empty until one is on disk.
extern char personality_copy_path[PERSONALITY_PATH_CAPACITY];

// The value of RADPROG_PERSONALITY_DIR that turns saving off.
constexpr const char PERSONALITY_SAVING_OFF[] = "off";

// Chooses the folder at start-up: RADPROG_PERSONALITY_DIR, else
// $XDG_STATE_HOME/radprog/personalities, else ~/.local/state/radprog/personalities. The
// setting's folder is made at once. false, with its reason on standard error, when the
// setting cannot be used; the program then ends before the port is opened.
bool choose_personality_folder();

// Writes the verified image (personality_size bytes of personality_buffer) into the folder
// as REVISION-SIZE-TIME.bin and says where on standard error; a failure is said there too,
// and the run goes on. Does nothing when saving is off.
void keep_personality_copy();

// At an end that leaves the personality unrestored: the command that writes the copy back
// (with this run's port and rate), on standard error. Nothing when no copy was made.
void note_restore_command();

// Writes `text` quoted for a POSIX shell into `out` (single quotes, each ' as '\''). false
// when it does not fit.
bool quote_for_shell(const char* text, char* out, std::size_t capacity);

#endif
