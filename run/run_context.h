// The run context: every run-wide value of the program in one struct, `this_run`. Each
// program entry starts it with one call (every value to its default, the program's
// description of its ends given), then fills its own part; the end spends its part in one
// call. A reader finds any run-wide value by grepping "this_run.".
#ifndef RADPROG_RUN_RUN_CONTEXT_H
#define RADPROG_RUN_RUN_CONTEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "run/run_record.h"

struct program_ends;  // run/run_end.h

// Room for a folder's path and a file's path in it.
constexpr std::size_t PERSONALITY_PATH_CAPACITY = 1024;
// Room for the personality image (personality/image.h has the two sizes a radio has).
constexpr std::int16_t PERSONALITY_CAPACITY = 8192;
// Room for the HEX store (loader/hex_reader.h has its layout): any file for the 64 KiB part,
// even one of one-byte records: 65536 records of 6 bytes, and the zero byte.
constexpr std::int32_t HEX_STORE_SIZE = 65536 * 6 + 1;

struct run_context {
  // ---- The command line and the settings, read at start-up.
  // While the arguments are read, the COM port number as typed (valid 1-4); after the checks,
  // the platform's port number 0-3, the first argument of every serial operation.
  std::int16_t port_index;
  // Line speed in bit/s: the port opens at it, and the waits for a quiet line scale with it.
  std::int32_t baud_rate;
  // The HEX file's name as typed (empty until an argument gives one).
  const char* hex_file_name;
  // The loader's access code, zero-terminated: the build's value or the setting's.
  char access_code[6];
  // The folder radprog's copies of the personality go to; empty when saving is off or no
  // folder could be named.
  char personality_folder[PERSONALITY_PATH_CAPACITY];

  // ---- The HEX file (loader/).
  // The open HEX file, or null.
  std::FILE* hex_file;
  // Every record of the checked file (loader/hex_reader.h), and the bytes of it in use, its
  // zero byte included; 0 until a file has passed the check.
  std::uint8_t hex_store[HEX_STORE_SIZE];
  std::int32_t hex_store_length;

  // ---- The radio and its personality (personality/).
  // Byte i is offset i of the radio's personality; positions 1-5 double as the store of the
  // identification reply.
  std::uint8_t personality_buffer[PERSONALITY_CAPACITY];
  // 0, 6144 or 7968: set only by identify_radio.
  std::int16_t personality_size;
  // The firmware revision of the last identification (reply bytes 4 and 5).
  std::uint16_t radio_revision;
  // True after a keystroke cut a transfer short (await_byte gave BYTE_ABANDONED): the radio
  // may still be sending its answer, which the next exchange must not read as its reply.
  bool radio_may_be_sending;
  // True from the moment a restore queues a block until it sees the transmit buffer empty:
  // the shutdown lets such a block leave whole instead of dropping what is queued.
  bool restore_block_queued;
  // The progress mark's count within the current transfer, 0-511.
  std::int16_t spinner_count;
  // 1 when the last download or comparison was ended by a keystroke (or an abort request)
  // before its last byte came, else 0.
  std::int16_t transfer_cut_short;
  // What the last comparison found: how many bytes differed, and the offset of the first
  // (-1 when none did).
  std::int16_t compare_difference_count;
  std::int16_t compare_first_difference;
  // 1 when the image in personality_buffer is a verified backup: downloaded, and matched by
  // a comparison with the radio before the flashing (back_up_personality). It says nothing
  // of a file: the copy on disk is personality_copy_path.
  std::int16_t personality_saved;
  // The path of this run's copy of the personality on disk (copy_personality_to_disk); empty
  // until one is there.
  char personality_copy_path[PERSONALITY_PATH_CAPACITY];

  // ---- The end's part: the run's record and the settings only the end and the give-up
  // read. The end spends it (run_context_spend).
  run_record record;
  // The give-up time of RADPROG_GIVE_UP in ticks (0: wait as long as the run's own waits
  // do) and in seconds as set.
  std::int64_t give_up_ticks;
  long give_up_seconds;
  // Set by RADPROG_EXIT_CODES=detailed: every end after the port opened gets the code of its
  // kind, where the program's ends give one, instead of the code its caller gives.
  bool detailed_exit_codes;
  // The run log's file ("" when none is kept), and the folder to make before the first line
  // ("" when the file's folder is the user's to make).
  char run_log_path[PERSONALITY_PATH_CAPACITY];
  char run_log_folder[PERSONALITY_PATH_CAPACITY];
};

extern run_context this_run;

// Starts a run of the program whose ends `ends` describes (it must outlive the run): every
// value to its default (port 1, 9600 bit/s, no file, nothing read, nothing set, the record
// empty), the record's start time now.
void run_context_start(const program_ends* ends);
// The end spends its part (the record and the end's settings) back to their defaults: an
// end that follows in the same process (a test that runs one step of the program after a
// whole run) reads no name the run left behind, and keeps no log. The rest stays for
// whoever looks at the run after its end.
void run_context_spend();

#endif
