// radprog-personality's commands. `save` is radprog's backup phase followed by a write of
// the verified image to FILE; `compare` and `restore` check FILE before the port is
// opened, identify the radio, and only then put FILE's image into the buffer (the
// identification writes positions 1-5 of it) for radprog's comparison or restore loop.
#include "control/personality_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/personality_copy.h"
#include "control/run_settings.h"
#include "control/safeguard.h"
#include "control/startup.h"
#include "personality/transfer.h"
#include "personality/wake.h"
#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_end.h"
#include "run/run_record.h"
#include "run/shutdown.h"

namespace {

const char USAGE[] =
    "usage : radprog-personality save|compare|restore file [-X] [/bbbb]\n"
    "where : save    reads the radio's personality, twice, into 'file'.\n"
    "        compare tells whether the radio holds the personality in 'file'.\n"
    "        restore writes the personality in 'file' into the radio.\n"
    "        'X' is the COMM port number to use. (default = 1)\n"
    "        'bbbb' is a 4 digit baud rate. (default = 9600)\n"
    "exit  : 0 done (compare: the same), 1 compare: different, 2 not done\n"
    "note  : rts and dtr stay on, so the vpp supply stays off\n";

enum command_kind { NO_COMMAND, SAVE_COMMAND, COMPARE_COMMAND, RESTORE_COMMAND };

command_kind command = NO_COMMAND;
const char* personality_file_name = "";

// FILE's image, read whole before the port is opened.
std::uint8_t file_image[PERSONALITY_CAPACITY];
std::size_t file_image_size = 0;

// Results of load_personality_file.
constexpr int FILE_LOADED = 1;
constexpr int FILE_UNREADABLE = 0;
constexpr int FILE_WRONG_SIZE = -1;

// radprog-personality's kinds of end, by the exit code its caller gives.
enum personality_end { END_REFUSED, END_DONE, END_DIFFERENT, END_NOT_DONE, END_KINDS };

constexpr end_kind_row END_KIND_ROWS[END_KINDS] = {
    {"refused", CALLERS_CODE},    // before the port opened: usage, a setting, the file, the port
    {"done", CALLERS_CODE},       // saved; the same; restored
    {"different", CALLERS_CODE},  // compare: the radio holds something else
    {"not-done", CALLERS_CODE},
};

int kind_of_end(int code) {
  if (!this_run.record.port_opened && code != PERSONALITY_DONE) return END_REFUSED;
  return code == PERSONALITY_DONE      ? END_DONE
         : code == PERSONALITY_DIFFERS ? END_DIFFERENT
                                       : END_NOT_DONE;
}

void describe_end(int kind, char (&text)[CONSOLE_LINE_SIZE]) {
  const run_record& record = this_run.record;
  const char* file = record.personality_file;
  switch (kind) {
    case END_REFUSED:
      end_text_printf(text, "the radio was not touched");
      return;
    case END_DONE:
      if (std::strcmp(record.command, "save") == 0) {
        end_text_printf(text, "the radio's personality is saved in %s", file);
      } else if (std::strcmp(record.command, "compare") == 0) {
        end_text_printf(text, "the radio holds the personality in %s", file);
      } else {
        end_text_printf(text, "the personality in %s is restored into the radio", file);
      }
      return;
    case END_DIFFERENT:
      end_text_printf(text, "the radio does not hold the personality in %s", file);
      return;
    case END_NOT_DONE:
      end_text_printf(text, "%s was not done%s", record.command,
                      std::strcmp(record.command, "restore") == 0 && record.restores > 0
                          ? ": the personality may be partly written; restore it again"
                          : "");
      return;
  }
}

// The run log's line gives the command and its file, no HEX file and no flashing.
constexpr program_ends ENDS = {
    "radprog-personality",
    END_KIND_ROWS,
    END_KINDS,
    kind_of_end,
    describe_end,
    true,                // logs_command
    false,               // logs_flashing
    PERSONALITY_FAILED,  // cut_short_code
};

command_kind command_named(const char* word) {
  if (std::strcmp(word, "save") == 0) return SAVE_COMMAND;
  if (std::strcmp(word, "compare") == 0) return COMPARE_COMMAND;
  if (std::strcmp(word, "restore") == 0) return RESTORE_COMMAND;
  return NO_COMMAND;
}

[[noreturn]] void usage() {
  console_print(USAGE);
  name_run_log_for_a_refusal();
  end_run(PERSONALITY_FAILED);
}

// The command word first, then FILE; port and rate arguments anywhere.
void read_arguments(int argc, char* argv[]) {
  for (int i = 0; i < argc; ++i) {
    if (read_port_or_rate(argv[i])) continue;
    if (command == NO_COMMAND) {
      command = command_named(argv[i]);
      if (command == NO_COMMAND) usage();
    } else if (personality_file_name[0] == '\0') {
      personality_file_name = argv[i];
    } else {
      usage();
    }
  }
  if (command == NO_COMMAND || personality_file_name[0] == '\0') usage();
}

void print_file_name() { console_print(personality_file_name); }

// Reads FILE whole into file_image; *reason says why it could not be read.
int load_personality_file(const char** reason) {
  errno = 0;
  std::FILE* file = std::fopen(personality_file_name, "rb");
  if (file == nullptr) {
    *reason = std::strerror(errno);
    return FILE_UNREADABLE;
  }
  file_image_size = std::fread(file_image, 1, sizeof file_image, file);
  int error = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (error != 0) {
    *reason = std::strerror(error);
    return FILE_UNREADABLE;
  }
  return file_image_size == static_cast<std::size_t>(PERSONALITY_SIZE_6K) ||
                 file_image_size == static_cast<std::size_t>(PERSONALITY_SIZE_8K)
             ? FILE_LOADED
             : FILE_WRONG_SIZE;
}

// FILE readable and of a personality's size, or the program ends before the port opens.
void check_personality_file() {
  const char* reason = "";
  int loaded = load_personality_file(&reason);
  if (loaded == FILE_UNREADABLE) {
    console_print("ERROR : Can't open ");
    print_file_name();
    console_print(".\n");
    note_printf("%s: %s", personality_file_name, reason);
    end_run(PERSONALITY_FAILED);
  }
  if (loaded == FILE_WRONG_SIZE) {
    console_print("ERROR : ");
    print_file_name();
    if (file_image_size == sizeof file_image) {
      console_printf(" holds more than %d bytes", PERSONALITY_SIZE_8K);
    } else {
      console_printf(" holds %d bytes", static_cast<int>(file_image_size));
    }
    console_printf("; a personality has %d or %d.\n", PERSONALITY_SIZE_6K, PERSONALITY_SIZE_8K);
    end_run(PERSONALITY_FAILED);
  }
}

void say_cannot_write(const char* reason) {
  console_print("ERROR : Can't write ");
  print_file_name();
  console_print(".\n");
  note_printf("%s", reason);
}

// FILE a name save may write (nothing there, or a regular file, in a folder that takes
// files), or the program ends before the port opens: a device node, a FIFO, a symbolic
// link or a folder is never replaced.
void check_save_target() {
  const char* reason = "";
  if (store_check(personality_file_name, &reason) == STORE_OK) return;
  say_cannot_write(reason);
  end_run(PERSONALITY_FAILED);
}

const char* size_name(std::size_t size) {
  return size == static_cast<std::size_t>(PERSONALITY_SIZE_8K) ? "8k" : "6k";
}

// Wakes and identifies the radio and puts FILE's image into the buffer, or ends the run
// (with `mismatch_code` when the radio's personality has another size than FILE's).
void wake_and_load_file(int mismatch_code) {
  if (!wake_radio()) {
    console_print("\nCould not wake up radio\n");
    shut_down_with_code(PERSONALITY_FAILED);
  }
  identify_result identified = identify_radio();
  if (identified == IDENTIFY_ABANDONED) console_print("Could not identify radio\n");
  if (identified != IDENTIFIED) shut_down_with_code(PERSONALITY_FAILED);
  if (static_cast<std::size_t>(this_run.personality_size) != file_image_size) {
    console_print("ERROR : ");
    print_file_name();
    console_printf(" holds a %s personality, the radio has a %s one.\n", size_name(file_image_size),
                   size_name(static_cast<std::size_t>(this_run.personality_size)));
    shut_down_with_code(mismatch_code);
  }
  std::memcpy(this_run.personality_buffer, file_image, file_image_size);
}

[[noreturn]] void save_command() {
  back_up_personality();
  if (!this_run.personality_saved) shut_down_with_code(PERSONALITY_FAILED);
  const char* reason = "";
  if (store_save(personality_file_name, this_run.personality_buffer,
                 static_cast<std::size_t>(this_run.personality_size), 1, &reason) != STORE_OK) {
    say_cannot_write(reason);
    shut_down_with_code(PERSONALITY_FAILED);
  }
  console_print("The personality is saved in ");
  print_file_name();
  console_print("\n");
  shut_down_with_code(PERSONALITY_DONE);
}

[[noreturn]] void compare_command() {
  wake_and_load_file(PERSONALITY_DIFFERS);
  if (compare_personality(1) == 1) {
    console_print("The eeprom holds the personality in ");
    print_file_name();
    console_print("\n");
    shut_down_with_code(PERSONALITY_DONE);
  }
  // A comparison a key or a signal cut short says nothing about FILE.
  if (this_run.transfer_cut_short) {
    console_print("\nThe comparison with ");
    print_file_name();
    console_print(" was cut short: not done\n");
    shut_down_with_code(PERSONALITY_FAILED);
  }
  console_print("The eeprom does not hold the personality in ");
  print_file_name();
  console_print("\n");
  note_printf("%d of %d bytes differ, the first at offset %d (0x%04X)",
              static_cast<int>(this_run.compare_difference_count),
              static_cast<int>(this_run.personality_size),
              static_cast<int>(this_run.compare_first_difference),
              static_cast<unsigned>(this_run.compare_first_difference));
  shut_down_with_code(PERSONALITY_DIFFERS);
}

[[noreturn]] void restore_command() {
  wake_and_load_file(PERSONALITY_FAILED);
  if (restore_until_verified() == PERSONALITY_RESTORED) shut_down_with_code(PERSONALITY_DONE);
  shut_down_with_code(PERSONALITY_FAILED);
}

}  // namespace

void radprog_personality_main(int argc, char* argv[]) {
  program_name = "radprog-personality";
  run_context_start(&ENDS);
  command = NO_COMMAND;
  personality_file_name = "";
  file_image_size = 0;

  console_print("\nGeneral Purpose 80C52 Personality Keeper v1.3\n");
  console_print("\n");
  console_print("       Press any key to abort !!\n\n");

  read_arguments(argc, argv);
  this_run.record.command = command == SAVE_COMMAND      ? "save"
                            : command == COMPARE_COMMAND ? "compare"
                                                         : "restore";
  this_run.record.personality_file = personality_file_name;
  load_settings(PERSONALITY_FAILED);
  check_port_number(PERSONALITY_FAILED);
  name_personality_folder();
  if (!choose_run_settings()) end_run(PERSONALITY_FAILED);
  if (command == SAVE_COMMAND) {
    check_save_target();
  } else {
    check_personality_file();
  }
  trace_header_printf("personality file: %s", personality_file_name);
  open_radio_port(PERSONALITY_FAILED, false);

  wait_ticks(PAUSE_AFTER_OPEN_TICKS);
  if (command == SAVE_COMMAND) save_command();
  if (command == COMPARE_COMMAND) compare_command();
  restore_command();
}
