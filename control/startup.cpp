// Start-up: the banner, the command line and its checks, the HEX file read and checked,
// the serial port opened with the Vpp supply off, and the run handed to the personality safeguard.
#include "control/startup.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "build_config.h"
#include "control/personality_copy.h"
#include "control/radprog_ends.h"
#include "control/run_settings.h"
#include "control/safeguard.h"
#include "loader/hex_file.h"
#include "loader/hex_reader.h"
#include "loader/link.h"
#include "personality/transfer.h"
#include "personality/wake.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "run/exit_codes.h"
#include "run/run_context.h"
#include "run/run_end.h"
#include "run/run_record.h"

namespace {

// Settings of the port open.
constexpr std::int16_t COM_MODE_INTERRUPTS = 3;  // reception and transmission under interrupt
constexpr std::int16_t RECEIVE_BUFFER_SIZE = 8192;
constexpr std::int16_t TRANSMIT_BUFFER_SIZE = 256;
constexpr std::int16_t PARITY_NONE = 0;
constexpr std::int16_t STOP_BITS = 1;
constexpr std::int16_t DATA_BITS = 8;
constexpr std::int16_t LINE_ON = 1;

const char USAGE[] =
    "usage : radprog file [-X] [/bbbb]\n"
    "where : 'file' is an Intel hex format file.\n"
    "        'X' is the COMM port number to use. (default = 1)\n"
    "        'bbbb' is a 4 digit baud rate. (default = 9600)\n"
    "note  : This program uses rts and dtr to switch the vpp supply\n";

const char* skip_blanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An argument that begins with '/' is a rate when what follows the slash, past blanks and
// one sign, is empty or a digit; any other (an absolute path) is a file name.
bool is_rate_argument(const char* argument) {
  if (argument[0] != '/') return false;
  const char* text = skip_blanks(argument + 1);
  if (*text == '+' || *text == '-') ++text;
  return *text == '\0' || is_digit(*text);
}

// The decimal number after the slash: blanks skipped, one optional sign, digits up to the
// first non-digit (none give 0). Read whole, saturating at the limits of 32 bits.
std::int32_t rate_of(const char* argument) {
  const char* text = skip_blanks(argument + 1);
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t value = 0;
  for (; is_digit(*text); ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX) value = std::int64_t{INT32_MAX} + 1;  // stays beyond every limit
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

void read_arguments(int argc, char* argv[]) {
  for (int i = 0; i < argc; ++i) {
    if (!read_port_or_rate(argv[i])) this_run.hex_file_name = argv[i];
  }
}

bool is_usable_access_code(const char* code) {
  if (std::strlen(code) != 5) return false;
  for (const char* c = code; *c != '\0'; ++c) {
    if (*c < ' ' || *c > '~') return false;
  }
  return true;
}

// The access code from the setting RADPROG_ACCESS_CODE, else the build's. false when the
// setting holds a value the loader could never take. The code itself is never printed.
bool choose_access_code() {
  const char* setting = setting_value("RADPROG_ACCESS_CODE");
  const char* code = setting != nullptr ? setting : RADPROG_BUILD_ACCESS_CODE;
  if (!is_usable_access_code(code)) return false;
  std::memcpy(this_run.access_code, code, sizeof this_run.access_code);
  trace_hide(this_run.access_code, std::strlen(this_run.access_code));
  trace_header_printf("access code: %s", setting != nullptr
                                             ? "from the setting RADPROG_ACCESS_CODE"
                                             : "the build's (RADPROG_ACCESS_CODE is not set)");
  return true;
}

// true when the loader can ever answer at `rate`: the access code and the one-byte reply,
// ten bits a byte on the line, fit the shortest reply window of a wake-up attempt
// (LINK_REPLY_TICKS - 1 tick periods). Each attempt empties the transmit buffer first, so
// at a slower rate the code never reaches the loader whole.
bool loader_can_wake_at(std::int32_t rate) {
  if (rate < COM_MIN_RATE || rate > COM_MAX_RATE) return false;
  std::int64_t bits = (static_cast<std::int64_t>(std::strlen(this_run.access_code)) + 1) * 10;
  std::int64_t window_ticks = LINK_REPLY_TICKS - 1;
  // bits / rate <= window_ticks * NUMERATOR / DENOMINATOR seconds, in whole numbers.
  return bits * CLOCK_TICK_DENOMINATOR <= com_line_rate(rate) * window_ticks * CLOCK_TICK_NUMERATOR;
}

// The lowest rate at which the loader can wake.
std::int32_t lowest_waking_rate() {
  std::int32_t rate = COM_MIN_RATE;
  while (rate < COM_MAX_RATE && !loader_can_wake_at(rate)) ++rate;
  return rate;
}

}  // namespace

// The checked records for the run log: their digest, count and the addresses their data
// covers (data records only; the part has 16-bit addresses).
void record_hex_store() {
  constexpr std::uint8_t DATA_RECORD = 0;
  sha256_state digest;
  sha256_start(digest);
  std::int32_t records = 0;
  for (std::int32_t at = 0; at < this_run.hex_store_length && this_run.hex_store[at] != 0;
       at += this_run.hex_store[at] + 5) {
    const std::uint8_t* record = this_run.hex_store + at;
    sha256_add(digest, record, static_cast<std::size_t>(record[0] + 5));
    ++records;
    if (record[3] != DATA_RECORD) continue;
    std::int32_t first = record[1] * 256 + record[2];
    std::int32_t last = first + record[0] - 1;
    if (this_run.record.hex_address_high < 0 || first < this_run.record.hex_address_low) {
      this_run.record.hex_address_low = first;
    }
    if (last > this_run.record.hex_address_high) this_run.record.hex_address_high = last;
  }
  sha256_finish(digest, this_run.record.hex_sha256);
  this_run.record.hex_records = records;
  this_run.record.hex_checked = true;
}

bool read_port_or_rate(const char* argument) {
  if (argument[0] == '-') {
    // Only the character after the '-' counts, taken as a signed 8-bit value.
    this_run.port_index = static_cast<std::int16_t>(static_cast<signed char>(argument[1]) - '0');
    return true;
  }
  if (is_rate_argument(argument)) {
    this_run.baud_rate = rate_of(argument);
    console_printf("Radio baud rate changed to %i baud.\n", static_cast<int>(this_run.baud_rate));
    return true;
  }
  return false;
}

void load_settings(int failure_code) {
  if (!settings_load()) end_run(failure_code);
  trace_begin();
  for (const char* name : SETTING_NAMES) {
    const char* origin = setting_origin(name);
    if (origin[0] != '\0') trace_header_printf("setting: %s from %s", name, origin);
  }
}

void check_port_number(int failure_code) {
  if (this_run.port_index < 1 || this_run.port_index > COM_PORT_COUNT) {
    console_printf("\nERROR : %d is not a valid COMM port number\n", this_run.port_index);
    name_run_log_for_a_refusal();
    end_run(failure_code);
  }
}

namespace {

// /dev/ttyUSB<n> or /dev/ttyACM<n>: a node the kernel numbers in the order adapters come.
bool is_numbered_usb_node(const char* device) {
  const char* number = nullptr;
  if (std::strncmp(device, "/dev/ttyUSB", 11) == 0 ||
      std::strncmp(device, "/dev/ttyACM", 11) == 0) {
    number = device + 11;
  }
  if (number == nullptr || *number == '\0') return false;
  for (; *number != '\0'; ++number) {
    if (!is_digit(*number)) return false;
  }
  return true;
}

// A setting that names such a node names whichever adapter the kernel numbered so: after a
// replug or a reboot it may be another one, or none. Said once, before the open, with the
// adapter's own name, which follows it.
void suggest_stable_name() {
  char setting[] = "RADPROG_COM1";
  setting[sizeof setting - 2] = static_cast<char>('1' + this_run.port_index);
  const char* device = setting_value(setting);
  if (device == nullptr || !is_numbered_usb_node(device)) return;
  char stable[PERSONALITY_PATH_CAPACITY];
  if (port_stable_name(device, stable, sizeof stable) != 0) return;
  note_printf(
      "%s names whichever adapter the kernel numbers so, and may name another after a replug: "
      "this adapter's own name is %s (radprog-check ports --save COM%d %s puts it in %s)",
      device, stable, this_run.port_index + 1, device, setting);
}

}  // namespace

void open_radio_port(int failure_code, bool loader_must_wake) {
  --this_run.port_index;
  this_run.record.port_numbered = true;
  console_print("The com ports are running out of the serial libraries\n");
  console_printf("Opening port COM%i...\n", this_run.port_index + 1);
  // A rate the port takes but at which the loader could never wake is refused here, before
  // the open: the run would hold Vpp on for a minute of wake-up attempts and give up.
  if (loader_must_wake && this_run.baud_rate >= COM_MIN_RATE &&
      this_run.baud_rate <= COM_MAX_RATE && !loader_can_wake_at(this_run.baud_rate)) {
    note_printf(
        "line speed %ld bit/s is too slow for the radio's loader to answer: the lowest "
        "usable is %ld bit/s",
        static_cast<long>(this_run.baud_rate), static_cast<long>(lowest_waking_rate()));
    console_print("Can not open com port.   Exiting...\n");
    end_run(failure_code);
  }
  suggest_stable_name();
  if (com_open(this_run.port_index, COM_MODE_INTERRUPTS, RECEIVE_BUFFER_SIZE, TRANSMIT_BUFFER_SIZE,
               this_run.baud_rate, PARITY_NONE, STOP_BITS, DATA_BITS, LINE_ON, LINE_ON) < 0) {
    console_print("Can not open com port.   Exiting...\n");
    end_run(failure_code);
  }
  this_run.record.port_opened = true;
}

void radprog_main(int argc, char* argv[]) {
  program_name = "radprog";
  run_context_start(radprog_ends());

  console_print("\nGeneral Purpose 80C52 Flash Programmer Driver v1.3\n");
  console_print("\n");
  console_print("       Press any key to abort flashing !!\n\n");

  read_arguments(argc, argv);

  if (this_run.hex_file_name[0] == '\0') {
    console_print(USAGE);
    name_run_log_for_a_refusal();
    end_run(EXIT_FAILED);
  }
  load_settings(EXIT_FAILED);
  check_port_number(EXIT_FAILED);
  if (!choose_access_code()) {
    note_printf("RADPROG_ACCESS_CODE%s must be exactly five printable ASCII characters",
                setting_where("RADPROG_ACCESS_CODE"));
    end_run(EXIT_FAILED);
  }
  if (!choose_personality_folder()) end_run(EXIT_FAILED);
  if (!choose_run_settings()) end_run(EXIT_FAILED);
  if (!hex_file_open(this_run.hex_file_name)) {
    // The name goes out whole, however long it is.
    console_print("ERROR : Can't open ");
    console_print(this_run.hex_file_name);
    console_print(".\n");
    end_run(EXIT_BAD_FILE);
  }
  // The whole file, read once and checked before the port is opened: a file that fails
  // ends the program here with exit code 2, and the radio is never touched. A FIFO that
  // never delivers blocks here, where the Vpp supply cannot be on.
  check_hex_file();
  record_hex_store();
  // The digest the run log gives too: the checked records, as they go to the loader.
  trace_header_printf("file: %s; records: %ld, SHA-256 %s", this_run.hex_file_name,
                      static_cast<long>(this_run.record.hex_records), this_run.record.hex_sha256);

  open_radio_port(EXIT_FAILED, true);
  run_safeguarded_flashing();
}
