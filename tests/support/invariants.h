// The safety invariants of a finished run, judged the same way by the soak and by both fuzz
// targets: no line command before a file has passed the check, the records programmed are
// the records checked, no loader command after a keystroke (or an abort request) that was
// waiting before it, no restore block after an abort request; the run ended, Vpp is off, "G9" went
// out last, the exit code is a designed one, a file that fails its check ends the program before
// the port is opened, a flashed radio whose personality was not seen to match is called out, "not
// corrupted" or "restored" is only said of a personality that is whole, and a verified backup is
// saved whole before Vpp goes on.
#ifndef RADPROG_TESTS_SUPPORT_INVARIANTS_H
#define RADPROG_TESTS_SUPPORT_INVARIANTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/program_runner.h"
#include "sim/radio_model.h"

namespace test_support {

// What a finished run is judged on, besides the platform's record.
struct RunFacts {
  sim::RunResult result;
  // The radio model, when the run had one: its flash, EEPROM and counts are judged too. A
  // scripted radio (null) leaves only what the host did.
  const sim::RadioModel* radio = nullptr;
  // The HEX file passes the program's check of the whole file. When it does, the records it
  // programs and the flash it leaves, where known (-1 and empty when not).
  bool file_sound = true;
  int file_records = -1;
  std::vector<std::uint8_t> file_image;
  // When known: the records of a sound file (length to checksum, as an independent reader
  // takes them), in file order. Every record the program sends must be one of them, in order.
  bool file_record_bytes_known = false;
  std::vector<std::vector<std::uint8_t>> file_record_bytes;
  // The radio corrupts its EEPROM while it is flashed: besides a restore, the only thing
  // that may change the personality.
  bool radio_corrupts_eeprom = false;
  // Nothing was drawn against the run: it must flash and find the personality whole.
  bool fault_free = false;
  // The verified backup the program held, for a scripted radio; with a radio model the
  // backup is the EEPROM as it was before the run. The copy saved on disk must equal it.
  std::vector<std::uint8_t> backup;
};

// The invariants the run broke, one line each; empty when all held. `checked`, when given,
// is increased by the number of invariants that applied to the run.
std::vector<std::string> broken_invariants(const sim::SimPlatform& platform, const RunFacts& facts,
                                           long* checked = nullptr);

// A loader command as the program queued it: the zero or erase byte, or the program byte
// with its record (length to checksum), and when it was queued.
struct LoaderCommand {
  sim::Time time;
  std::uint8_t command;
  std::vector<std::uint8_t> record;
};
// The loader commands the program queued after the last access code it sent (five bytes
// queued at one moment, alone): the zero, the erase and every send of a record, in order,
// up to the first byte that begins none (the shutdown's "G9", the check's "U").
std::vector<LoaderCommand> loader_commands(const std::vector<sim::LineByte>& queued,
                                           const std::string& access_code);

// The keystroke exit of a restore: the console stops inside the restore's progress line.
bool ended_inside_restore(const std::string& console);

// The index of the first signal change that switches Vpp on (RTS and DTR both off), or -1.
long first_vpp_on(const sim::SimPlatform& platform);

// How often `pattern` stands in `text` (overlapping matches count).
int occurrences(const std::string& text, const std::string& pattern);

}  // namespace test_support

#endif
