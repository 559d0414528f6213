// radprog's copy of the verified personality on disk: written before the Vpp supply goes
// on, so that a run that never reaches a matching comparison (killed, a power cut, failed
// restores) leaves the image where radprog-personality can write it back.
#ifndef RADPROG_CONTROL_PERSONALITY_COPY_H
#define RADPROG_CONTROL_PERSONALITY_COPY_H

#include "run/run_context.h"

// The value of RADPROG_PERSONALITY_DIR that turns saving off.
constexpr const char PERSONALITY_SAVING_OFF[] = "off";

// Chooses the folder (this_run.personality_folder) at start-up: RADPROG_PERSONALITY_DIR, else
// $XDG_STATE_HOME/radprog/personalities, else ~/.local/state/radprog/personalities, and
// makes it at once. false, with its reason on standard error, when no folder can be used
// (none named, not made, another user's or writable by others); the program then ends
// before the port is opened.
bool choose_personality_folder();

// The same folder's path, named by the same settings but neither made nor checked, and
// nothing said: for radprog-personality, which keeps no copies but writes its run log
// beside them. false (the folder empty) when the settings name none.
bool name_personality_folder();

// Writes the verified image in memory (this_run.personality_buffer, once
// this_run.personality_saved) to a file in the folder, REVISION-SIZE-TIME.bin, keeps its path
// in this_run.personality_copy_path and says where on standard error. false, with the
// reason said there too, when it could not be written (a full disk, every name of the second
// taken): the run must not go on to switch Vpp on. true, doing nothing, when saving is off.
bool copy_personality_to_disk();

#endif
