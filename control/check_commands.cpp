// radprog-check's three parts. Each opens the port as radprog does (RTS and DTR on, Vpp
// off), checks one thing, says plainly what it found, and ends through shut_down_with_code.
#include "control/check_commands.h"

#include <cstdint>
#include <cstring>

#include "control/ports_command.h"
#include "control/startup.h"
#include "personality/transfer.h"
#include "personality/wake.h"
#include "platform/platform.h"
#include "platform/port_list.h"
#include "run/run_context.h"
#include "run/run_end.h"
#include "run/run_record.h"
#include "run/shutdown.h"

namespace {

const char USAGE[] =
    "usage : radprog-check lines|loopback|radio [read] [-X] [/bbbb]\n"
    "        radprog-check ports [--save COMn DEVICE]\n"
    "where : lines    steps rts and dtr through their four states; a meter on\n"
    "                 the vpp supply tells whether vpp follows them.\n"
    "        loopback sends a pattern and a break, with tx wired to rx.\n"
    "        radio    wakes and identifies the radio, vpp off; with 'read' it\n"
    "                 also reads the personality twice and compares the reads.\n"
    "        ports    lists the serial ports and what stands in the way of each;\n"
    "                 it opens none. --save writes DEVICE's stable name into\n"
    "                 the user's configuration file as COMn's device.\n"
    "        'X' is the COMM port number to use. (default = 1)\n"
    "        'bbbb' is a 4 digit baud rate. (default = 9600)\n"
    "exit  : 0 passed, 1 failed, 2 could not run\n";

const char NOT_SOUND[] = "Flashing must not be tried until this is mended.\n";

// Which part of radprog-check this run is (not the EEPROM check of a flashing run,
// this_run.record.eeprom_check).
enum check_part { NO_PART, LINES_CHECK, LOOPBACK_CHECK, RADIO_CHECK };

check_part part = NO_PART;
bool read_personality_twice = false;

// Time for the cable's switch (a relay, a transistor, an LED) and the input lines to follow
// a change of RTS or DTR before the inputs are read.
constexpr std::int16_t LINES_SETTLE_TICKS = 2;
// A network port shows the input lines as of its server's last notice, which can come
// later than that: where a plug has followed RTS and DTR so far, lines that do not follow
// yet are read again each tick, up to this many ticks (about a second).
constexpr std::int16_t LINES_NOTICE_TICKS = 18;

// The loopback's pattern: every byte value once, in an order that changes many bits from
// one byte to the next.
constexpr int PATTERN_SIZE = 256;
// The echo's time-out: this many ticks with nothing back, plus three bytes' time on the line.
constexpr std::int64_t ECHO_QUIET_TICKS = 19;
// After the pattern, bytes that still come back are extra (a line that echoes twice).
constexpr std::int16_t EXTRA_BYTES_TICKS = 2;
// The break sent back to the port, and the time it has to come back.
constexpr std::int16_t LOOPBACK_BREAK_TICKS = 3;
constexpr std::int16_t BREAK_RETURN_TICKS = 3;

// radprog-check's kinds of end, by the exit code its caller gives.
enum check_end { END_PASSED, END_NOT_PASSED, END_NOT_RUN, END_KINDS };

constexpr end_kind_row END_KIND_ROWS[END_KINDS] = {
    {"passed", CALLERS_CODE},
    {"failed", CALLERS_CODE},  // the check found a fault
    {"not-run", CALLERS_CODE},
};

int kind_of_end(int code) {
  return code == CHECK_PASSED ? END_PASSED : code == CHECK_FAILED ? END_NOT_PASSED : END_NOT_RUN;
}

void describe_end(int kind, char (&text)[CONSOLE_LINE_SIZE]) {
  switch (kind) {
    case END_PASSED:
      end_text_printf(text, "the %s check passed", this_run.record.command);
      return;
    case END_NOT_PASSED:
      end_text_printf(text, "the %s check failed: mend what it found before flashing",
                      this_run.record.command);
      return;
    case END_NOT_RUN:
      end_text_printf(text, "the check did not run to its end");
      return;
  }
}

// No run log is kept; were one kept, it would give what radprog's gives.
constexpr program_ends ENDS = {
    "radprog-check",
    END_KIND_ROWS,
    END_KINDS,
    kind_of_end,
    describe_end,
    false,          // logs_command
    true,           // logs_flashing
    CHECK_NOT_RUN,  // cut_short_code
};

std::uint8_t pattern_byte(int index) { return static_cast<std::uint8_t>(index * 167 + 0x55); }

check_part part_named(const char* word) {
  if (std::strcmp(word, "lines") == 0) return LINES_CHECK;
  if (std::strcmp(word, "loopback") == 0) return LOOPBACK_CHECK;
  if (std::strcmp(word, "radio") == 0) return RADIO_CHECK;
  return NO_PART;
}

[[noreturn]] void usage() {
  console_print(USAGE);
  end_run(CHECK_NOT_RUN);
}

// A keystroke or an abort request ended the check before its end.
[[noreturn]] void stopped() {
  console_print("\nThe check was stopped.\n");
  shut_down_with_code(CHECK_NOT_RUN);
}

// The part's word first, `read` after `radio`; port and rate arguments anywhere.
void read_arguments(int argc, char* argv[]) {
  for (int i = 0; i < argc; ++i) {
    if (read_port_or_rate(argv[i])) continue;
    if (part == NO_PART) {
      part = part_named(argv[i]);
      if (part == NO_PART) usage();
    } else if (part == RADIO_CHECK && !read_personality_twice &&
               std::strcmp(argv[i], "read") == 0) {
      read_personality_twice = true;
    } else {
      usage();
    }
  }
  if (part == NO_PART) usage();
}

// The line rate the port runs at, as the open sets it.
std::int32_t line_rate() { return com_line_rate(this_run.baud_rate); }

std::int64_t ticks_to_ms(std::int64_t ticks) {
  return ticks * CLOCK_TICK_NUMERATOR * 1000 / CLOCK_TICK_DENOMINATOR;
}

const char* ticks_word(std::int64_t ticks) { return ticks == 1 ? "tick" : "ticks"; }

// The time `bytes` bytes take on the line, ten bits each.
std::int64_t line_ms(int bytes) { return std::int64_t{bytes} * 10 * 1000 / line_rate(); }

// ---- lines --------------------------------------------------------------------------

// The four states, one line changed at a time, RTS before DTR as radprog switches them,
// ending on both on (Vpp off). radprog's cable puts Vpp on only with both lines off.
struct line_state {
  std::int16_t rts;
  std::int16_t dtr;
  bool vpp_on;  // what Vpp must read
};
constexpr int LINE_STATES = 4;
constexpr line_state LINE_STEPS[LINE_STATES] = {
    {0, 1, false}, {0, 0, true}, {1, 0, false}, {1, 1, false}};
// The positions of the two states radprog uses, and of the two in between.
constexpr int BOTH_OFF = 1;
constexpr int BOTH_ON = 3;
constexpr int ONLY_RTS_OFF = 0;
constexpr int ONLY_DTR_OFF = 2;

enum answer_kind { ANSWER_YES, ANSWER_NO, ANSWER_SKIP, ANSWER_NONE };

const char* on_off(bool on) { return on ? "on" : "off"; }
const char* vpp_text(bool on) { return on ? "ON" : "OFF"; }

// Waits for y, n or s (no meter); any other key is passed over. ANSWER_NONE for an abort
// request, Ctrl-C, q, Escape, or a keyboard that can give no more.
answer_kind read_answer() {
  for (;;) {
    std::int16_t key = key_read();
    if (key == 'y' || key == 'Y') return ANSWER_YES;
    if (key == 'n' || key == 'N') return ANSWER_NO;
    if (key == 's' || key == 'S') return ANSWER_SKIP;
    if (key == KEY_ABORT_REQUEST || key == 0 || key == 'q' || key == 'Q' || key == 0x1B) {
      return ANSWER_NONE;
    }
  }
}

void print_input_lines(std::int16_t lines) {
  if (lines == COM_NOT_SEEN) {
    console_print("  input lines: this port does not show them\n");
    return;
  }
  console_printf("  input lines: CTS %s, DSR %s, DCD %s, RI %s\n", on_off(lines & COM_CTS),
                 on_off(lines & COM_DSR), on_off(lines & COM_DCD), on_off(lines & COM_RI));
}

// What the cable does, from Vpp as read in each state (true: on). Prints the verdict; true
// when the cable switches Vpp as radprog expects.
bool judge_vpp(const bool (&vpp)[LINE_STATES]) {
  bool sound = true;
  for (int i = 0; i < LINE_STATES; ++i) sound = sound && vpp[i] == LINE_STEPS[i].vpp_on;
  if (sound) {
    console_print("Verdict: the cable switches Vpp as radprog expects.\n");
    return true;
  }
  const bool both_off = vpp[BOTH_OFF];
  const bool both_on = vpp[BOTH_ON];
  const bool rts_off = vpp[ONLY_RTS_OFF];
  const bool dtr_off = vpp[ONLY_DTR_OFF];
  if (both_off == both_on && rts_off == both_on && dtr_off == both_on) {
    console_printf("Verdict: Vpp is stuck %s: neither RTS nor DTR switches it.\n",
                   vpp_text(both_on));
  } else if (both_on && !both_off) {
    console_print(
        "Verdict: the cable is inverted: Vpp is ON with both lines on, where radprog "
        "expects it OFF.\n");
  } else if (both_off && !both_on && rts_off == both_on && dtr_off == both_off) {
    // Vpp follows DTR alone.
    console_print("Verdict: RTS does not switch Vpp, DTR alone does: the RTS line is dead.\n");
  } else if (both_off && !both_on && dtr_off == both_on && rts_off == both_off) {
    console_print("Verdict: DTR does not switch Vpp, RTS alone does: the DTR line is dead.\n");
  } else if (both_off && !both_on) {
    console_print(
        "Verdict: Vpp comes ON with either line off; radprog expects it ON only with "
        "both lines off.\n");
  } else if (both_on) {
    console_print("Verdict: Vpp is ON with both lines on: radprog could never switch it off.\n");
  } else {
    console_print(
        "Verdict: Vpp stays OFF with both lines off: radprog could never switch it "
        "on.\n");
  }
  return false;
}

// True when `inputs` show CTS as `rts` and DSR as `dtr`, as a loop plug makes them.
bool plug_follows(std::int16_t inputs, std::int16_t rts, std::int16_t dtr) {
  return inputs != COM_NOT_SEEN && ((inputs & COM_CTS) != 0) == (rts != 0) &&
         ((inputs & COM_DSR) != 0) == (dtr != 0);
}

// The input lines once RTS is `rts` and DTR `dtr` and the settling ticks have passed; with
// `plug_so_far`, given up to LINES_NOTICE_TICKS more ticks to follow.
std::int16_t input_lines_after(std::int16_t rts, std::int16_t dtr, bool plug_so_far) {
  std::int16_t inputs = com_input_lines(this_run.port_index);
  for (int tick = 0; plug_so_far && inputs != COM_NOT_SEEN && !plug_follows(inputs, rts, dtr) &&
                     tick < LINES_NOTICE_TICKS;
       ++tick) {
    wait_ticks(1);
    inputs = com_input_lines(this_run.port_index);
  }
  return inputs;
}

// The system's ports, read when a verdict needs to know the driver of the port under check.
port_list system_ports;

// The driver the system shows bound to the port under check (found by its node or one of
// the node's stable names), "" when it shows none.
const char* port_driver() {
  const char* device = com_device(this_run.port_index);
  if (port_list_read(&system_ports) != 0) return "";
  for (int i = 0; i < system_ports.port_count; ++i) {
    const port_entry& port = system_ports.ports[i];
    if (std::strcmp(port.device, device) == 0 || std::strcmp(port.by_id, device) == 0 ||
        std::strcmp(port.by_path, device) == 0 || std::strcmp(port.link, device) == 0) {
      return port.driver;
    }
  }
  return "";
}

// What the input lines did over the four states, when they show and changed at all: a plug
// that loops RTS to CTS and DTR to DSR makes each follow its line. -1 when there is nothing
// to judge, else 1 when both follow, 0 when not (after saying which does not).
int judge_plug(const std::int16_t (&inputs)[LINE_STATES]) {
  bool changed = false;
  for (int i = 0; i < LINE_STATES; ++i) {
    if (inputs[i] == COM_NOT_SEEN) return -1;
    changed = changed || inputs[i] != inputs[0];
  }
  if (!changed) {
    console_print("The input lines did not change.\n");
    return -1;
  }
  bool cts_follows = true;
  bool dsr_follows = true;
  for (int i = 0; i < LINE_STATES; ++i) {
    cts_follows = cts_follows && ((inputs[i] & COM_CTS) != 0) == (LINE_STEPS[i].rts != 0);
    dsr_follows = dsr_follows && ((inputs[i] & COM_DSR) != 0) == (LINE_STEPS[i].dtr != 0);
  }
  if (cts_follows && dsr_follows) {
    console_print("Plug: CTS follows RTS and DSR follows DTR: both lines reach the plug.\n");
    return 1;
  }
  // The CDC-ACM driver reports CTS as on whatever the device says: there a CTS that never
  // goes off is the driver's, not the plug's.
  bool cts_always_on = true;
  for (int i = 0; i < LINE_STATES; ++i) cts_always_on = cts_always_on && (inputs[i] & COM_CTS);
  if (dsr_follows && cts_always_on && std::strcmp(port_driver(), "cdc_acm") == 0) {
    console_print(
        "Plug: DSR follows DTR; CTS cannot be read on this port: its driver, cdc_acm, shows CTS "
        "on whatever the line does, so RTS is not checked.\n");
    return -1;
  }
  if (!cts_follows) console_print("Plug: CTS does not follow RTS.\n");
  if (!dsr_follows) console_print("Plug: DSR does not follow DTR.\n");
  return 0;
}

[[noreturn]] void lines_check() {
  console_print(
      "Watch the Vpp supply with a meter or an LED; answer y or n for each state\n"
      "(s: no meter, a loopback plug only; q: stop).\n\n");
  wait_ticks(LINES_SETTLE_TICKS);
  // Both lines are on since the open: a plug shows CTS and DSR on.
  bool plug_so_far = plug_follows(input_lines_after(1, 1, true), 1, 1);
  bool vpp[LINE_STATES];
  std::int16_t inputs[LINE_STATES];
  int answered = 0;
  for (int i = 0; i < LINE_STATES; ++i) {
    const line_state& state = LINE_STEPS[i];
    // One line changes in each step, RTS before DTR.
    com_set_rts(this_run.port_index, state.rts);
    com_set_dtr(this_run.port_index, state.dtr);
    wait_ticks(LINES_SETTLE_TICKS);
    inputs[i] = input_lines_after(state.rts, state.dtr, plug_so_far);
    plug_so_far = plug_so_far && plug_follows(inputs[i], state.rts, state.dtr);
    console_printf("Step %d of %d: RTS %s, DTR %s\n", i + 1, LINE_STATES, on_off(state.rts),
                   on_off(state.dtr));
    print_input_lines(inputs[i]);
    console_printf("  RTS %s, DTR %s: Vpp must be %s. Is it? (y/n/s) ", on_off(state.rts),
                   on_off(state.dtr), vpp_text(state.vpp_on));
    answer_kind answer = read_answer();
    if (answer == ANSWER_NONE) stopped();
    console_print(answer == ANSWER_YES ? "y\n" : answer == ANSWER_NO ? "n\n" : "s\n");
    if (answer != ANSWER_SKIP) ++answered;
    vpp[i] = answer == ANSWER_YES ? state.vpp_on : !state.vpp_on;
  }
  console_print("\n");

  int vpp_judged = -1;
  if (answered == LINE_STATES) {
    console_printf("Vpp read: RTS off DTR on %s, both off %s, RTS on DTR off %s, both on %s\n",
                   vpp_text(vpp[ONLY_RTS_OFF]), vpp_text(vpp[BOTH_OFF]),
                   vpp_text(vpp[ONLY_DTR_OFF]), vpp_text(vpp[BOTH_ON]));
    vpp_judged = judge_vpp(vpp) ? 1 : 0;
  } else {
    console_print("Vpp was not read in every state: the cable's switch is not judged.\n");
  }
  int plug_judged = judge_plug(inputs);
  if (vpp_judged == 0 || plug_judged == 0) {
    console_print(NOT_SOUND);
    shut_down_with_code(CHECK_FAILED);
  }
  if (vpp_judged < 0 && plug_judged < 0) {
    console_print("Nothing could be checked.\n");
    shut_down_with_code(CHECK_NOT_RUN);
  }
  console_print("Lines check passed.\n");
  shut_down_with_code(CHECK_PASSED);
}

// ---- loopback -----------------------------------------------------------------------

// A keystroke or an abort request ends the loopback check unfinished.
void stop_on_keystroke() {
  if (!key_pressed()) return;
  key_read();
  stopped();
}

// Sends the pattern and takes what comes back until it is whole or the line stays quiet.
// Returns how many bytes came back; *wrong_at is the first that differs from the pattern
// (-1: none) and *wrong_byte its value; *first_tick and *last_tick are the ticks (from the
// first send) at which the first and the last came back.
int echo_pattern(std::int64_t* first_tick, std::int64_t* last_tick, int* wrong_at,
                 std::uint8_t* wrong_byte) {
  const std::int64_t quiet_ticks =
      ECHO_QUIET_TICKS +
      3 * ((10 * CLOCK_TICK_DENOMINATOR) / (CLOCK_TICK_NUMERATOR * line_rate())) + 1;
  com_clear(this_run.port_index, COM_BOTH_BUFFERS);
  int sent = 0;
  int back = 0;
  *wrong_at = -1;
  const std::int64_t start = clock_tick_count();
  std::int64_t last_progress = start;
  while (back < PATTERN_SIZE) {
    while (sent < PATTERN_SIZE && com_send(this_run.port_index, pattern_byte(sent)) == 0) ++sent;
    stop_on_keystroke();
    if (com_rx_empty(this_run.port_index) == 0) {
      std::int16_t byte = com_receive(this_run.port_index);
      if (byte < 0) continue;
      const std::int64_t now = clock_tick_count();
      if (back == 0) *first_tick = now - start;
      *last_tick = now - start;
      last_progress = now;
      if (*wrong_at < 0 && byte != pattern_byte(back)) {
        *wrong_at = back;
        *wrong_byte = static_cast<std::uint8_t>(byte);
      }
      ++back;
      continue;
    }
    if (clock_tick_count() - last_progress >= quiet_ticks) break;
  }
  return back;
}

[[noreturn]] void loopback_check() {
  console_print("TX must be wired to RX.  Press any key to abort.\n");
  wait_ticks(LINES_SETTLE_TICKS);
  std::int64_t first_tick = 0;
  std::int64_t last_tick = 0;
  int wrong_at = -1;
  std::uint8_t wrong_byte = 0;
  int back = echo_pattern(&first_tick, &last_tick, &wrong_at, &wrong_byte);
  bool sound = true;
  if (back == 0) {
    console_printf("Nothing came back of %d bytes sent at %ld bit/s.\n", PATTERN_SIZE,
                   static_cast<long>(line_rate()));
    sound = false;
  } else if (back < PATTERN_SIZE || wrong_at >= 0) {
    console_printf("The pattern did not come back whole: %d of %d bytes came back", back,
                   PATTERN_SIZE);
    if (wrong_at >= 0) {
      console_printf(", the first wrong one is byte %d (sent %02X, back %02X)", wrong_at + 1,
                     pattern_byte(wrong_at), wrong_byte);
    }
    console_print(".\n");
    sound = false;
  } else {
    wait_ticks(EXTRA_BYTES_TICKS);
    int extra = 0;
    while (com_receive(this_run.port_index) >= 0) ++extra;
    if (extra > 0) {
      console_printf("The pattern came back, and %d bytes more than were sent.\n", extra);
      sound = false;
    } else {
      console_printf("The pattern came back whole: %d bytes at %ld bit/s.\n", PATTERN_SIZE,
                     static_cast<long>(line_rate()));
    }
  }
  if (back > 0) {
    console_printf(
        "Round trip: the first byte back within %ld %s, the last within %ld %s "
        "(%ld ms; the bytes alone take %ld ms on the line).\n",
        static_cast<long>(first_tick + 1), ticks_word(first_tick + 1),
        static_cast<long>(last_tick + 1), ticks_word(last_tick + 1),
        static_cast<long>(ticks_to_ms(last_tick + 1)), static_cast<long>(line_ms(PATTERN_SIZE)));
  }

  // A received break is counted by the driver and reads as a zero byte; with the line quiet
  // after the pattern, a zero byte now is the break even where the driver counts none.
  com_clear(this_run.port_index, COM_RECEIVE_BUFFER);
  const std::int16_t breaks_before = com_breaks_received(this_run.port_index);
  com_break(this_run.port_index, LOOPBACK_BREAK_TICKS);
  wait_ticks(BREAK_RETURN_TICKS);
  const std::int16_t breaks_after = com_breaks_received(this_run.port_index);
  bool zero_byte = false;
  for (std::int16_t byte = com_receive(this_run.port_index); byte >= 0;
       byte = com_receive(this_run.port_index)) {
    zero_byte = zero_byte || byte == 0;
  }
  const bool counted = breaks_before != COM_NOT_SEEN && breaks_after != COM_NOT_SEEN;
  if (counted && breaks_after != breaks_before) {
    console_print("A break was sent and came back.\n");
  } else if (zero_byte) {
    console_print("A break was sent and came back (as a zero byte).\n");
  } else if (!counted) {
    console_print("A break was sent; this port cannot show whether it came back.\n");
  } else {
    console_print("A break was sent and did not come back.\n");
    sound = false;
  }
  if (!sound) {
    console_print(NOT_SOUND);
    shut_down_with_code(CHECK_FAILED);
  }
  console_print("Loopback check passed.\n");
  shut_down_with_code(CHECK_PASSED);
}

// ---- radio --------------------------------------------------------------------------

// The radio gave no full answer: the check failed, unless a signal stopped it.
[[noreturn]] void radio_not_answering(const char* message) {
  console_print(message);
  if (key_abort_requested()) shut_down_with_code(CHECK_NOT_RUN);
  console_print("Check the loopback first: a dead wire and a radio that is off look alike.\n");
  shut_down_with_code(CHECK_FAILED);
}

[[noreturn]] void radio_check() {
  console_print("Vpp stays off: RTS and DTR stay on.  Press any key to abort.\n");
  wait_ticks(PAUSE_AFTER_OPEN_TICKS);
  if (!wake_radio()) radio_not_answering("\nCould not wake up radio\n");
  identify_result identified = identify_radio();
  if (identified == IDENTIFY_ABANDONED) radio_not_answering("Could not identify radio\n");
  console_printf("Radio: revision %04X, size code %02X, personality %d bytes\n",
                 this_run.radio_revision, this_run.personality_buffer[ID_SIZE_CODE],
                 this_run.personality_size);
  if (identified == SIZE_NOT_RECOGNISED) {
    console_print("radprog knows no personality of this size code: it could keep no backup.\n");
    console_print(NOT_SOUND);
    shut_down_with_code(CHECK_FAILED);
  }
  if (read_personality_twice) {
    if (save_personality(1) != 1) {
      if (this_run.transfer_cut_short) stopped();
      radio_not_answering("Could not read the personality\n");
    }
    if (compare_personality(1) != 1) {
      if (this_run.transfer_cut_short) stopped();
      console_print("The two reads of the personality differ.\n");
      console_print(NOT_SOUND);
      shut_down_with_code(CHECK_FAILED);
    }
    console_printf("The two reads of the personality agree (%d bytes).\n",
                   this_run.personality_size);
  }
  console_print("Radio check passed.\n");
  shut_down_with_code(CHECK_PASSED);
}

}  // namespace

void radprog_check_main(int argc, char* argv[]) {
  program_name = "radprog-check";
  // A check flashes nothing: it reads no run settings and keeps no run log.
  run_context_start(&ENDS);
  part = NO_PART;
  read_personality_twice = false;

  console_print("\nGeneral Purpose 80C52 Bench Check v1.3\n\n");

  if (argc > 0 && std::strcmp(argv[0], "ports") == 0) {
    this_run.record.command = "ports";
    load_settings(CHECK_NOT_RUN);
    ports_check(argc - 1, argv + 1);
  }
  read_arguments(argc, argv);
  this_run.record.command = part == LINES_CHECK      ? "lines"
                            : part == LOOPBACK_CHECK ? "loopback"
                                                     : "radio";
  load_settings(CHECK_NOT_RUN);
  check_port_number(CHECK_NOT_RUN);
  open_radio_port(CHECK_NOT_RUN, false);

  if (part == LINES_CHECK) lines_check();
  if (part == LOOPBACK_CHECK) loopback_check();
  radio_check();
}
