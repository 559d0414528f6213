// radiosim's options as a table: see radiosim_options.h.
#include "tools/radiosim_options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "build_config.h"

namespace radiosim {
namespace {

// These byte counts are what --size selects and what settle compares an EEPROM file's length with.
// The usage text and settle's size message also spell out 6144 or 7968 as plain text, so a change
// here must be carried there by hand.
constexpr std::size_t kSize6k = 6144;
constexpr std::size_t kSize8k = 7968;
// The size code follows the personality size unless --size-code is given: settle pairs 0x20 with
// 7968 bytes and 0x18 with everything else, including no size at all.
constexpr std::uint8_t kSizeCode6k = 0x18;
constexpr std::uint8_t kSizeCode8k = 0x20;

// --help prints this as it stands. It is not generated from kOptions, so a new or changed row
// there needs its lines here as well. Most of the defaults it quotes are whatever the Options
// object holds when parse_options is called; the code below supplies only the access code and the
// size code.
const char kUsage[] =
    "usage: radiosim [options]\n"
    "\n"
    "Runs a simulated radio on a new pseudo-terminal and prints the terminal's path as the\n"
    "first line of standard output. Point radprog at it:\n"
    "  RADPROG_COM1=<path> radprog firmware.hex\n"
    "radiosim serves one session: it ends when the program that opened the line closes it,\n"
    "or on SIGINT, SIGTERM or SIGHUP (exit status 0 either way); then it writes the files\n"
    "asked for (of the radio on the line last). SIGUSR1 takes the radio off the line: what\n"
    "is sent is lost and nothing answers, as on a cable with no radio on it. SIGUSR2 puts a\n"
    "new radio on it, made afresh from the options.\n"
    "\n"
    "A pseudo-terminal carries no modem lines and no break. The radio therefore takes the\n"
    "access code itself as the sign that the programming voltage is on and the loader is up,\n"
    "and a \"U\" after programming as the sign that the running firmware is back.\n"
    "\n"
    "Radio:\n"
    "  --size 6k|8k          personality size (default 6k; taken from --eeprom when given)\n"
    "  --revision HHHH       firmware revision reported by \"GE\" (default 129A)\n"
    "  --size-code HH        size code reported by \"GE\" (e.g. a wrong one)\n"
    "  --eeprom FILE         EEPROM contents (6144 or 7968 bytes); default a generated pattern\n"
    "  --access-code CODE    the loader's five-character access code (default: environment\n"
    "                        RADPROG_ACCESS_CODE, else the build's)\n"
    "Results, written when the session ends:\n"
    "  --eeprom-out FILE     the EEPROM contents\n"
    "  --flash-out FILE      the 64 KiB flash image\n"
    "  --log FILE            one line per event the radio saw or did; the last line counts\n"
    "                        the bytes each way\n"
    "  --log-times           each log line starts with its CLOCK_MONOTONIC time in seconds\n"
    "Line:\n"
    "  --rfc2217 PORT        serve the radio as an RFC 2217 server on 127.0.0.1:PORT (0: a\n"
    "                        free port) instead of a pseudo-terminal; the first line is then\n"
    "                        the setting for radprog, rfc2217://127.0.0.1:PORT. The modem\n"
    "                        lines and breaks reach the radio, so Vpp follows RTS and DTR\n"
    "  --loop-lines          (with --rfc2217) a bench plug on the server's port loops RTS to\n"
    "                        CTS and DTR to DSR; the client that asks for modem-state\n"
    "                        notices is told of every change\n"
    "  --connections N       serve up to N connections one after the other (on a\n"
    "                        pseudo-terminal: programs that open the line and close it),\n"
    "                        the same radio on the same line (the modem lines as the last\n"
    "                        one left them); radiosim ends when the N-th one closes\n"
    "  --line-events SOCKET  take the line's RTS, DTR, breaks and rate changes from\n"
    "                        datagrams on the Unix socket SOCKET (\"<CLOCK_MONOTONIC ns>\n"
    "                        lines <rts> <dtr>\", \"<ns> break\", \"<ns> rate <bit/s>\"), as a\n"
    "                        line logger preloaded into an emulator sends them; Vpp then\n"
    "                        follows RTS and DTR. The radio counts as plugged in from the\n"
    "                        first setting with both on (the port's open); what the lines\n"
    "                        did before is only logged\n"
    "  --paced               replies leave at the rate radprog set on the line (default)\n"
    "  --unpaced             replies leave as fast as the pseudo-terminal takes them\n"
    "  --paced-input         what the program sends reaches the radio at the line's rate too,\n"
    "                        one byte time a byte (a pseudo-terminal delivers it at once)\n"
    "  --fifo N              paced replies reach the program in bursts of up to N bytes, as\n"
    "                        from a UART's FIFO: a burst once N have crossed the line, or\n"
    "                        when the radio has no more to say (default 1: byte by byte)\n"
    "Faults:\n"
    "  --silent              the running firmware never answers\n"
    "  --wake-after-break    the firmware answers only after a break; a pseudo-terminal never\n"
    "                        carries one, so on radiosim this radio never wakes\n"
    "  --answers-probe       already in programming mode: \"U\" gets no \">\", \"GE\" is answered\n"
    "  --extra-id N          N more bytes after the 5-byte identification\n"
    "  --ga-stop N           the first \"GA\" sends only N bytes\n"
    "  --corrupt N           N EEPROM bytes change when the first record is programmed\n"
    "  --fail-restores K     the next K restores write nothing\n"
    "  --watchdog SECONDS    watchdog period (default 2)\n"
    "  --loader-silent       the loader never answers the access code\n"
    "  --wrong-access N[:HH] the first N access codes are answered with byte HH (default 00)\n"
    "  --zero-reply HH       reply to the zero command (default 01)\n"
    "  --erase-reply HH      reply to the erase command (default 01)\n"
    "  --slow-erase SECONDS  time the erase takes (default 1)\n"
    "  --resend I:K          record I is answered with a resend request K times, then judged\n"
    "                        again; records count from 0 as the loader takes them, so a\n"
    "                        record asked again keeps its number (resends are not counted)\n"
    "  --fail-record I       record I, counted the same way, is answered with a failure\n"
    "  --wake-reply HH       the firmware answers \"U\" with byte HH instead of \">\" (it still\n"
    "                        enters programming mode, so radprog's probe finds it)\n"
    "  --no-wake-after-flash after the flashing the firmware never answers again\n"
    "  --restart SECONDS     after the flashing the firmware ignores the line this long while\n"
    "                        it restarts (default 3); only where the modem lines reach the\n"
    "                        radio (--rfc2217): on a pseudo-terminal the \"U\" itself says\n"
    "                        that the firmware is back\n"
    "  --differing-reads N   the first N \"GA\" answers each carry one byte changed\n"
    "  --version             the release of radprog this radiosim belongs to\n"
    "  --help                this text\n";

// Takes the whole text or nothing: *value is written only on success, so a caller's earlier value
// survives bad input. Both limits are inclusive.
bool parse_long(const char* text, long min, long max, long* value) {
  char* end = nullptr;
  // strtol reports overflow only through errno and does not clear it on success, so an old error
  // would otherwise make a good number fail.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Each test catches a different input: errno a number too large for long, end == text a text
  // with no digits, *end trailing characters as in "12x", and the last two a number out of range.
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

// Exactly `digits` hexadecimal digits.
bool parse_hex(const char* text, std::size_t digits, unsigned long* value) {
  // The length is tested first, so "1" and "001" are both refused where two digits are wanted. It
  // also means that text without a leading digit needs no test of its own: strtoul then leaves end
  // at the first character, which is not the terminator.
  if (std::strlen(text) != digits) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 16);
  // strtoul accepts a sign, so "-1" would have the right length for two digits and come back as a
  // huge wrapped value.
  if (*end != '\0' || text[0] == '+' || text[0] == '-') return false;
  *value = v;
  return true;
}

// Seconds may have a fraction and are turned into the simulator's time units, rounded to the
// nearest so that a decimal with no exact double is not cut one unit short.
bool parse_seconds(const char* text, sim::Time* value) {
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  // Written as !(seconds >= 0) because strtod also reads "nan", and every ordering comparison with
  // NaN is false; seconds < 0 would let it through. The limit of one hour turns away infinity too
  // and keeps the product small enough for llround.
  if (end == text || *end != '\0' || !(seconds >= 0) || seconds > 3600) return false;
  *value = static_cast<sim::Time>(std::llround(seconds * sim::kUnitsPerSecond));
  return true;
}

// "A:B" with both parts decimal.
bool parse_pair(const char* text, long* first, long* second) {
  // Splits at the first colon, so "3:2" gives 3 and 2. In "3:2:1" the second part is "2:1", which
  // parse_long refuses at its colon, and "3:" fails on the empty second part. *first may already
  // be written when the second part fails, so callers should pass temporaries.
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  // parse_long wants its text to end right after the number, hence a copy of the part before the
  // colon.
  std::string head(text, colon);
  return parse_long(head.c_str(), 0, 1000000, first) && parse_long(colon + 1, 0, 1000000, second);
}

// Checked in settle rather than when the option is taken, so a code from the environment or the
// build has to pass the same test.
bool valid_access_code(const std::string& code) {
  if (code.size() != 5) return false;
  for (char c : code) {
    // Space counts as printable. Bytes above 0x7F are refused whether char is signed or not: they
    // are either negative, and so below 0x20, or greater than 0x7E.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Stream-buffer iterators hand over the raw bytes; formatted extraction would skip those that
  // look like white space. assign replaces whatever the vector held.
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// What the options fill in, and what they leave to be settled once all are read.
struct Parse {
  Options* options;
  // Refers to options->settings, so the rows write the radio's settings straight into the caller's
  // Options and nothing has to be copied back.
  sim::RadioSettings& s;
  std::size_t size = 0;  // 0: not given
  // Needed because the code's value cannot tell a choice from a default: with --size 8k
  // --size-code 18 the 0x18 was asked for and must not be replaced by 0x20.
  bool size_code_given = false;
};

// What taking one option came to.
enum class Taken { kOk, kBadValue, kHelp, kVersion };

// Lets a row whose target has the parser's own type pass the parser's result on directly.
Taken ok_if(bool valid) { return valid ? Taken::kOk : Taken::kBadValue; }

// Takes a value that must be `digits` hexadecimal digits into a byte (or two).
Taken take_hex(const char* value, std::size_t digits, std::uint8_t* byte) {
  // The cast keeps the low eight bits. The rows all ask for two digits, so the largest value is FF
  // and nothing is lost.
  unsigned long h = 0;
  if (!parse_hex(value, digits, &h)) return Taken::kBadValue;
  *byte = static_cast<std::uint8_t>(h);
  return Taken::kOk;
}

// Takes a decimal value in min..max into an int.
Taken take_int(const char* value, long min, long max, int* target) {
  // The parsers work in long, so the range passed in must also fit an int for the cast to keep the
  // value; the largest limit used below is 1000000.
  long n = 0;
  if (!parse_long(value, min, max, &n)) return Taken::kBadValue;
  *target = static_cast<int>(n);
  return Taken::kOk;
}

// One row is all the parser needs to know about an option. take is a plain function pointer, which
// a lambda converts to only while it captures nothing; whatever it changes has to be reached
// through p. takes_value must agree with take: with false, getopt_long leaves optarg null, so such
// a row must not look at its value.
struct OptionRow {
  const char* name;
  bool takes_value;
  Taken (*take)(const char* value, Parse* p);
};

// In the order getopt_long is given them.
const OptionRow kOptions[] = {
    {"size", true,
     [](const char* v, Parse* p) {
       // Only noted here. settle compares it with the EEPROM file, so --size and --eeprom may come
       // in either order.
       if (std::strcmp(v, "6k") == 0) {
         p->size = kSize6k;
       } else if (std::strcmp(v, "8k") == 0) {
         p->size = kSize8k;
       } else {
         return Taken::kBadValue;
       }
       return Taken::kOk;
     }},
    {"revision", true,
     [](const char* v, Parse* p) {
       unsigned long h = 0;
       if (!parse_hex(v, 4, &h)) return Taken::kBadValue;
       // Four digits make two bytes: "129A" becomes 0x12 and 0x9A.
       p->s.revision_high = static_cast<std::uint8_t>(h >> 8);
       p->s.revision_low = static_cast<std::uint8_t>(h & 0xFF);
       return Taken::kOk;
     }},
    {"size-code", true,
     [](const char* v, Parse* p) {
       p->size_code_given = true;
       return take_hex(v, 2, &p->s.size_code);
     }},
    {"eeprom", true,
     [](const char* v, Parse* p) {
       // Keeps the path only; settle opens the file once the wanted size is known.
       p->options->eeprom_in = v;
       return Taken::kOk;
     }},
    {"eeprom-out", true,
     [](const char* v, Parse* p) {
       p->options->eeprom_out = v;
       return Taken::kOk;
     }},
    {"flash-out", true,
     [](const char* v, Parse* p) {
       p->options->flash_out = v;
       return Taken::kOk;
     }},
    {"log", true,
     [](const char* v, Parse* p) {
       p->options->log = v;
       return Taken::kOk;
     }},
    {"log-times", false,
     [](const char*, Parse* p) {
       p->options->log_times = true;
       return Taken::kOk;
     }},
    {"access-code", true,
     [](const char* v, Parse* p) {
       // Replaces the default that parse_options put here before reading the options.
       p->s.access_code = v;
       return Taken::kOk;
     }},
    {"paced", false,
     [](const char*, Parse* p) {
       // --paced and --unpaced set the same flag, so the later one on the command line wins.
       p->options->paced = true;
       return Taken::kOk;
     }},
    {"unpaced", false,
     [](const char*, Parse* p) {
       p->options->paced = false;
       return Taken::kOk;
     }},
    {"paced-input", false,
     [](const char*, Parse* p) {
       p->options->paced_input = true;
       return Taken::kOk;
     }},
    {"fifo", true,
     [](const char* v, Parse* p) { return ok_if(parse_long(v, 1, 4096, &p->options->fifo)); }},
    {"silent", false,
     [](const char*, Parse* p) {
       // --silent, --wake-after-break and --answers-probe share this one setting. They do not
       // combine: the last one given holds.
       p->s.wake = sim::WakeBehaviour::kNever;
       return Taken::kOk;
     }},
    {"wake-after-break", false,
     [](const char*, Parse* p) {
       p->s.wake = sim::WakeBehaviour::kAfterBreak;
       return Taken::kOk;
     }},
    {"answers-probe", false,
     [](const char*, Parse* p) {
       p->s.wake = sim::WakeBehaviour::kAnswersProbe;
       return Taken::kOk;
     }},
    {"corrupt", true,
     [](const char* v, Parse* p) {
       return take_int(v, 0, 8192, &p->s.corrupt_bytes_during_flash);
     }},
    {"resend", true,
     [](const char* v, Parse* p) {
       // Parsed into locals so that the settings change only when both parts are good. "3:2" has
       // record 3 asked for again twice.
       long n = 0;
       long m = 0;
       if (!parse_pair(v, &n, &m)) return Taken::kBadValue;
       p->s.resend_record = static_cast<int>(n);
       p->s.resend_count = static_cast<int>(m);
       return Taken::kOk;
     }},
    {"fail-record", true,
     [](const char* v, Parse* p) { return take_int(v, 0, 1000000, &p->s.fail_record); }},
    {"fail-restores", true,
     [](const char* v, Parse* p) { return take_int(v, 0, 1000000, &p->s.failed_restores); }},
    {"slow-erase", true,
     [](const char* v, Parse* p) { return ok_if(parse_seconds(v, &p->s.erase_time)); }},
    {"zero-reply", true, [](const char* v, Parse* p) { return take_hex(v, 2, &p->s.zero_reply); }},
    {"erase-reply", true,
     [](const char* v, Parse* p) { return take_hex(v, 2, &p->s.erase_reply); }},
    {"loader-silent", false,
     [](const char*, Parse* p) {
       p->s.loader_never_wakes = true;
       return Taken::kOk;
     }},
    {"wrong-access", true,
     [](const char* v, Parse* p) {
       const std::string text = v;
       // Without a colon find gives npos, and substr(0, npos) is then the whole text. So "3" sets
       // the count alone and leaves the reply byte as it was, while "3:7F" sets both.
       const std::size_t colon = text.find(':');
       long n = 0;
       if (!parse_long(text.substr(0, colon).c_str(), 0, 1000000, &n)) return Taken::kBadValue;
       if (colon != std::string::npos &&
           take_hex(text.c_str() + colon + 1, 2, &p->s.wrong_access_byte) != Taken::kOk) {
         return Taken::kBadValue;
       }
       p->s.wrong_access_replies = static_cast<int>(n);
       return Taken::kOk;
     }},
    {"ga-stop", true,
     [](const char* v, Parse* p) { return take_int(v, 0, 8192, &p->s.ga_stop_after); }},
    {"extra-id", true,
     [](const char* v, Parse* p) { return take_int(v, 0, 8192, &p->s.extra_id_bytes); }},
    {"watchdog", true,
     [](const char* v, Parse* p) { return ok_if(parse_seconds(v, &p->s.watchdog_period)); }},
    {"wake-reply", true, [](const char* v, Parse* p) { return take_hex(v, 2, &p->s.wake_reply); }},
    {"no-wake-after-flash", false,
     [](const char*, Parse* p) {
       p->s.wakes_after_flashing = false;
       return Taken::kOk;
     }},
    {"restart", true,
     [](const char* v, Parse* p) { return ok_if(parse_seconds(v, &p->s.firmware_restart_time)); }},
    {"differing-reads", true,
     [](const char* v, Parse* p) { return take_int(v, 0, 1000000, &p->s.differing_reads); }},
    {"version", false, [](const char*, Parse*) { return Taken::kVersion; }},
    {"rfc2217", true,
     [](const char* v, Parse* p) {
       // Port 0 is a valid value, asking for a free port, so settle reads a negative port as "no
       // --rfc2217". The lower limit keeps a user from entering one.
       return ok_if(parse_long(v, 0, 65535, &p->options->rfc2217_port));
     }},
    {"connections", true,
     [](const char* v, Parse* p) {
       return ok_if(parse_long(v, 1, 100000, &p->options->connections));
     }},
    {"line-events", true,
     [](const char* v, Parse* p) {
       p->options->line_events = v;
       return Taken::kOk;
     }},
    {"loop-lines", false,
     [](const char*, Parse* p) {
       p->options->loop_lines = true;
       return Taken::kOk;
     }},
    {"help", false, [](const char*, Parse*) { return Taken::kHelp; }},
};
// Taken from the table itself, so adding a row needs no count to be changed.
constexpr std::size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// What the options leave to be settled together: the EEPROM read and its size, the size
// code, the access code. -1 to go on, else 2 after saying what is wrong.
int settle(Parse* p) {
  // Runs after the last option because these checks join several of them. It stops at the first
  // problem, so only one message is printed.
  Options* options = p->options;
  sim::RadioSettings& s = p->s;
  std::size_t size = p->size;
  if (options->loop_lines && options->rfc2217_port < 0) {
    std::cerr << "radiosim: --loop-lines needs --rfc2217 (a pseudo-terminal has no input "
                 "lines)\n";
    return 2;
  }
  if (!valid_access_code(s.access_code)) {
    std::cerr << "radiosim: the access code must be exactly five printable ASCII characters\n";
    return 2;
  }
  if (!options->eeprom_in.empty()) {
    if (!read_file(options->eeprom_in, &s.eeprom)) {
      std::cerr << "radiosim: cannot read " << options->eeprom_in << "\n";
      return 2;
    }
    // Without --size, a file of either valid length decides the size. With --size the file has to
    // match it: a 6144-byte file is refused under --size 8k.
    if (size == 0 && (s.eeprom.size() == kSize6k || s.eeprom.size() == kSize8k)) {
      size = s.eeprom.size();
    }
    // A length that is neither size leaves size at 0 above, so a file of 7000 bytes without --size
    // ends up here too.
    if (s.eeprom.size() != size) {
      // With no size chosen the message names both lengths, "6144 or 7968"; otherwise only the one
      // that was asked for.
      std::cerr << "radiosim: " << options->eeprom_in << " holds " << s.eeprom.size()
                << " bytes; an EEPROM holds " << (size == 0 ? kSize6k : size)
                << (size == 0 ? " or 7968" : "") << "\n";
      return 2;
    }
  }
  // Comes after the file is read, so a 7968-byte file gets 0x20 even when --size was not given.
  if (!p->size_code_given) {
    s.size_code = size == kSize8k ? kSizeCode8k : kSizeCode6k;
  } else if (s.eeprom.empty() && size == kSize8k && s.size_code != kSizeCode8k) {
    // The model sizes a generated EEPROM by the size code; an 8k radio that reports another
    // code still holds 7968 bytes.
    s.eeprom.resize(kSize8k);
    // The cast wraps at 256: bytes 0, 1 and 37 become 3, 10 and 6 (37 * 7 + 3 = 262). As 7 is odd,
    // each run of 256 bytes holds every value once, which makes shifted or missing data easy to
    // notice.
    for (std::size_t i = 0; i < kSize8k; ++i) s.eeprom[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  // No modem lines and no break on a pseudo-terminal; an RFC 2217 connection carries both.
  s.vpp_from_access_code = options->rfc2217_port < 0 && options->line_events.empty();
  return -1;
}

}  // namespace

// Returns -1 when the caller should go on, else the exit status: 0 after --help or --version, 2
// after an error message. Options are stored as they are read, so on any result but -1 *options
// may be only partly filled. getopt_long keeps its position in the global optind, which is not
// reset here; the function expects to be called once per process.
int parse_options(int argc, char* argv[], Options* options) {
  // getopt_long's table, built from the rows: an option's result is kFirstRow plus its
  // row's index, clear of the characters getopt_long gives for an error.
  constexpr int kFirstRow = 256;
  // The extra element stays all zero: getopt_long has no count and stops at such an entry.
  option long_options[kOptionCount + 1] = {};
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    // With the null flag pointer getopt_long returns the last field instead of storing it, so row
    // 0 comes back as 256, row 1 as 257 and so on.
    long_options[i] = {kOptions[i].name, kOptions[i].takes_value ? required_argument : no_argument,
                       nullptr, kFirstRow + static_cast<int>(i)};
  }
  Parse parse{options, options->settings};
  // Set before the loop so that --access-code overrides it. The environment variable in turn goes
  // before the build's code, and counts as soon as it is set, even to an unusable code, which
  // settle then reports.
  const char* env_code = std::getenv("RADPROG_ACCESS_CODE");
  parse.s.access_code = env_code != nullptr ? env_code : RADPROG_BUILD_ACCESS_CODE;

  // Silences getopt_long's own messages; the loop prints one in radiosim's form instead.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
    // An error comes back as '?', which is 63 and so below kFirstRow. The subtraction then wraps
    // to a huge index, but the test below leaves before it is used.
    const std::size_t index = static_cast<std::size_t>(c - kFirstRow);
    if (c < kFirstRow || index >= kOptionCount) {
      std::cerr << "radiosim: unknown option or missing value: '" << argv[optind - 1]
                << "'\n(radiosim --help lists the options)\n";
      return 2;
    }
    const OptionRow& row = kOptions[index];
    // Options take effect in command-line order, so a repeated one overwrites the earlier value.
    switch (row.take(optarg, &parse)) {
      case Taken::kOk:
        break;
      case Taken::kBadValue:
        // optarg is not null here: the rows that take no value never return kBadValue.
        std::cerr << "radiosim: bad value for --" << row.name << ": '" << optarg << "'\n";
        return 2;
      // Acts as soon as it is reached: later options are not read and settle does not run, but a
      // bad option before it has already ended the call with 2.
      case Taken::kHelp:
        std::cout << kUsage;
        return 0;
      case Taken::kVersion:
        std::cout << "radiosim " << RADPROG_VERSION << "\n";
        return 0;
    }
  }
  // radiosim takes no plain arguments. glibc's getopt_long moves them behind the options as it
  // goes, so a stray word between two options is found here as well.
  if (optind < argc) {
    std::cerr << "radiosim: unexpected argument '" << argv[optind] << "'\n";
    return 2;
  }
  return settle(&parse);
}

}  // namespace radiosim
