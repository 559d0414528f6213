// The settings for runs nobody watches, read at start-up by radprog and
// radprog-personality alike: RADPROG_GIVE_UP, RADPROG_EXIT_CODES and RADPROG_RUN_LOG.
#ifndef RADPROG_CONTROL_RUN_SETTINGS_H
#define RADPROG_CONTROL_RUN_SETTINGS_H

// The value of RADPROG_RUN_LOG that keeps no log, and the log's name beside the copies.
constexpr const char RUN_LOG_OFF[] = "off";
constexpr const char RUN_LOG_NAME[] = "runs.jsonl";

// Reads the three settings into give_up_ticks, detailed_exit_codes and run_log_path (the
// default beside the personality folder, which choose_personality_folder has chosen).
// false, with the reason on standard error, when one cannot be used; the program then
// ends before the port is opened.
bool choose_run_settings();

// RADPROG_RUN_LOG alone (the default beside the personality folder when unset); with
// `quiet`, a setting that cannot be used names no log and nothing is said. false, with the
// reason on standard error, when it cannot be used.
bool choose_run_log(bool quiet);

// For a refusal that comes before the settings are read (the usage, a bad port number): the
// run log's file as the settings name it, quietly, so that the refusal gets its line too.
void name_run_log_for_a_refusal();

#endif
