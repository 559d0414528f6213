// Every wait and time-out radprog and radprog-personality make, and those of radprog-check's
// radio check, in clock ticks, with the line events before and after it: the timing a radio
// sees is as much the contract as the console's bytes. A wait of n ticks ends at the n-th
// tick boundary, so the tick numbers of the two events differ by exactly the row's count.
// Scenario tests check each row from the simulated platform's tick stamps
// (tests/scenario/timing_test.cpp); the benchmark sums the rows of a run that goes through
// without a fault.
#ifndef RADPROG_TESTS_SUPPORT_TIMING_TABLE_H
#define RADPROG_TESTS_SUPPORT_TIMING_TABLE_H

namespace test_support {

enum class Wait {
  kAfterOpen,
  kWakeReply,
  kProbeReply,
  kBreak,
  kAfterBreak,
  kNextCycle,
  kProbeSettle,
  kBeforeIdentify,
  kBeforeDownload,
  kQuietLine,
  kBeforeVerification,
  kWatchdog,
  kAccessCodeReply,
  kLoaderSettle,
  kAfterFlashing,
  kBeforeCheck,
  kBeforeRestore,
  kAfterRestore,
  kShutdown,
  kBeforeComparison,  // radprog-personality compare: the comparison right after the identification
  kGiveUp,
};

// The run a row is measured in: radprog's, or one of radprog-personality's commands.
enum class Program {
  kRadprog,
  kPersonalitySave,
  kPersonalityCompare,
  kPersonalityRestore,
  kCheckRadio,  // radprog-check radio read
};

struct TimingRow {
  Wait wait;
  const char* id;      // a short name for test reports
  const char* name;    // the wait or waits between the two events
  const char* before;  // the line event it follows
  const char* after;   // the line event that ends it
  int ticks;           // tick numbers of the two events differ by this
  bool in_sound_run;   // part of radprog's run against a radio that answers at once, no fault
  Program program = Program::kRadprog;
};

inline constexpr TimingRow kTimingTable[] = {
    {Wait::kAfterOpen, "AfterOpen", "pause after the port open", "port open (RTS on)",
     "first \"U\"", 36, true},
    {Wait::kWakeReply, "WakeReply", "wait for \">\" after \"U\"", "\"U\" unanswered",
     "the probe \"GE\"", 36, false},
    {Wait::kProbeReply, "ProbeReply", "wait for an answer to the probe", "probe \"GE\" unanswered",
     "break on", 36, false},
    {Wait::kBreak, "Break", "the break", "break on", "break off", 25, false},
    {Wait::kAfterBreak, "AfterBreak", "pause after the break", "break off", "\"U\"", 54, false},
    {Wait::kNextCycle, "NextCycle", "wait for \">\" (36), then the pause before the next cycle (4)",
     "\"U\" after the break, unanswered", "next cycle's \"U\"", 40, false},
    {Wait::kProbeSettle, "ProbeSettle",
     "settle after the probe's answer (2), then the wait before the identification (2)",
     "the probe's first answer byte", "identification \"GE\"", 4, false},
    {Wait::kBeforeIdentify, "BeforeIdentify", "before the identification", "\">\"", "\"GE\"", 2,
     true},
    {Wait::kBeforeDownload, "BeforeDownload", "before the download", "fifth identification byte",
     "\"GA\"", 1, true},
    {Wait::kQuietLine, "QuietLine",
     "after a transfer a keystroke cut short: the line quiet for two tick boundaries",
     "last byte of the radio's cut-short answer", "next attempt's \"U\"", 3, false},
    {Wait::kBeforeVerification, "BeforeVerification", "before the verifying comparison",
     "last byte of the download", "\"GA\"", 4, true},
    {Wait::kWatchdog, "Watchdog", "watchdog wait (12 x 9)", "Vpp on (DTR off)", "first access code",
     108, true},
    {Wait::kAccessCodeReply, "AccessCodeReply", "wait for the loader's answer to the access code",
     "access code", "next access code (no answer)", 4, false},
    {Wait::kLoaderSettle, "LoaderSettle", "pause after the loader's answer",
     "the loader's LOADER_OK", "zero command", 2, true},
    {Wait::kAfterFlashing, "AfterFlashing", "pause after the flashing", "Vpp off (DTR on)",
     "\"U\" of the check", 90, true},
    {Wait::kBeforeCheck, "BeforeCheck", "before the check's comparison", "\">\" of the check",
     "\"GA\"", 4, true},
    {Wait::kBeforeRestore, "BeforeRestore", "before a restore", "last byte of the failed check",
     "first \"GD\"", 2, false},
    {Wait::kAfterRestore, "AfterRestore",
     "pause after a restore (2), then the wait before its comparison (4)",
     "last byte of the restore", "\"GA\"", 6, false},
    {Wait::kShutdown, "Shutdown", "shutdown wait", "\"G\" of \"G9\"", "port closed", 2, true},

    // radprog-personality: the same pause after the open, then the waits of the steps each
    // command takes.
    {Wait::kAfterOpen, "PersonalityAfterOpen", "pause after the port open", "port open (RTS on)",
     "first \"U\"", 36, false, Program::kPersonalitySave},
    {Wait::kBeforeIdentify, "PersonalityBeforeIdentify", "before the identification", "\">\"",
     "\"GE\"", 2, false, Program::kPersonalitySave},
    {Wait::kBeforeDownload, "PersonalitySaveBeforeDownload", "before the download",
     "fifth identification byte", "\"GA\"", 1, false, Program::kPersonalitySave},
    {Wait::kBeforeVerification, "PersonalitySaveBeforeVerification",
     "before the verifying comparison", "last byte of the download", "\"GA\"", 4, false,
     Program::kPersonalitySave},
    {Wait::kShutdown, "PersonalitySaveShutdown", "shutdown wait", "\"G\" of \"G9\"", "port closed",
     2, false, Program::kPersonalitySave},
    {Wait::kBeforeComparison, "PersonalityCompareBeforeComparison", "before the comparison",
     "fifth identification byte", "\"GA\"", 4, false, Program::kPersonalityCompare},
    {Wait::kShutdown, "PersonalityCompareShutdown", "shutdown wait", "\"G\" of \"G9\"",
     "port closed", 2, false, Program::kPersonalityCompare},
    {Wait::kBeforeRestore, "PersonalityRestoreBeforeRestore", "before the restore",
     "fifth identification byte", "first \"GD\"", 2, false, Program::kPersonalityRestore},
    {Wait::kAfterRestore, "PersonalityRestoreAfterRestore",
     "pause after the restore (2), then the wait before its comparison (4)",
     "last byte of the restore", "\"GA\"", 6, false, Program::kPersonalityRestore},
    {Wait::kShutdown, "PersonalityRestoreShutdown", "shutdown wait", "\"G\" of \"G9\"",
     "port closed", 2, false, Program::kPersonalityRestore},

    // radprog-check radio read: radprog's waits around the wake-up and the two reads.
    {Wait::kAfterOpen, "CheckAfterOpen", "pause after the port open", "port open (RTS on)",
     "first \"U\"", 36, false, Program::kCheckRadio},
    {Wait::kBeforeIdentify, "CheckBeforeIdentify", "before the identification", "\">\"", "\"GE\"",
     2, false, Program::kCheckRadio},
    {Wait::kShutdown, "CheckShutdown", "shutdown wait", "\"G\" of \"G9\"", "port closed", 2, false,
     Program::kCheckRadio},

    // RADPROG_GIVE_UP=2: 2 s in whole ticks, rounded up. Measured on an erase that never ends.
    {Wait::kGiveUp, "GiveUp", "give-up time without progress from the radio (RADPROG_GIVE_UP=2)",
     "the loader's LOADER_OK to the zero command", "RTS on (the shutdown)", 37, false,
     Program::kRadprog},
};

}  // namespace test_support

#endif
