// radprog-station: one HEX file flashed on many slots at once, each slot a port and each run a
// whole radprog of its own. A supervisor on POSIX (processes, pipes, poll, inotify, the
// terminal), so it lives in tools/ and uses the C++ standard library freely; the HEX file is
// checked once by the program's own reader before any slot starts.
//
//   radprog-station [--json] [--radprog PATH] [--rate BPS] [--give-up SECONDS]
//                   [--slots FILE] [--plug NAME]... FILE.hex [NAME=DEVICE]...
//
// A plug slot waits for its radio. A device that is not there yet is waited for, and its
// appearing (an adapter plugged in) starts a run. A device that is there (a fixed cable) or
// a network port is probed: `radprog-check radio`, which wakes and identifies the radio with
// Vpp off throughout and ends through radprog's shutdown, RTS and DTR on; a radio that
// answers the wake-up starts a run. After the run the slot shows the result until the radio
// is taken away: the device gone, or a probe, repeated at a calm interval, that finds no
// radio.
//
// Each run is `radprog FILE.hex -1 [/BPS]` with RADPROG_COM1 the slot's device,
// RADPROG_EXIT_CODES=detailed, RADPROG_GIVE_UP (60 s unless set), standard input /dev/null,
// in a process group of its own: a key at the station's terminal or a kill of the station's
// group never reaches it; the station passes a stop on as SIGTERM (the run's shutdown) and a
// second one as SIGINT (radprog's exit at once, lines on). The station never kills a run.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/startup.h"
#include "loader/hex_file.h"
#include "loader/hex_reader.h"
#include "platform/console.h"
#include "platform/posix/outlet.h"
#include "platform/posix/posix_platform.h"
#include "platform/settings.h"
#include "run/run_context.h"

extern char** environ;

namespace {

const char* const USAGE =
    "usage: radprog-station [--json] [--radprog PATH] [--rate BPS] [--give-up SECONDS]\n"
    "                       [--slots FILE] [--plug NAME]... FILE.hex [NAME=DEVICE]...\n";

struct Slot {
  std::string name;
  std::string device;
  bool plug = false;
  // The run under way.
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string out_segment;  // console text since the last \r or \n
  bool segment_seen = false;
  std::string err_line;
  // What the station shows.
  std::string phase = "idle";
  std::string revision;
  std::string size;
  int records = 0;
  std::int64_t program_start_ms = 0;  // when "Programming part..." came, for the time left
  std::string result;                 // the last run's word
  int exit_code = -1;
  std::string restore;  // the last run's restore command, "" when none
  std::string copy;
  int programmed = 0;
  int failed = 0;
  int runs = 0;
  // Each ended run that left its radio unprogrammed or unrestored: its word and restore
  // command. A plug slot goes on to the next radio, and the summary still names this one.
  std::vector<std::pair<std::string, std::string>> left;
  bool waiting_for_removal = false;
  bool device_was_absent = false;  // since the last run: its appearing is a radio plugged in
  // The probe under way (radprog-check radio), and when the next one may start.
  pid_t probe_pid = -1;
  int probe_out = -1;
  std::string probe_text;       // its console text, the tail kept
  bool probe_answered = false;  // the radio answered the wake-up
  bool probe_stopped = false;   // it has been asked to end
  std::int64_t probe_started_ms = 0;
  std::int64_t next_probe_ms = 0;
  bool done = false;  // no further run on this slot
};

struct Options {
  bool json = false;
  std::string radprog;
  std::string rate;
  std::string give_up;
  std::string hex;
  // The line trace asked for (RADPROG_TRACE, the environment's or a configuration file's),
  // "" when none: each run writes a file of its own beside it, no probe writes one.
  std::string trace;
};

Options options;
std::vector<Slot> slots;
long record_count = 0;
std::string digest;
bool table = false;  // the live table on a terminal, else one line per event
int stops = 0;       // stop requests so far (q, Ctrl-C, SIGTERM)
int signal_pipe[2] = {-1, -1};
termios saved_terminal;
bool terminal_saved = false;

std::int64_t now_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

[[noreturn]] void usage() {
  std::fputs(USAGE, stderr);
  std::exit(2);
}

void on_signal(int signal_number) {
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  const int saved = errno;
  if (write(signal_pipe[1], &byte, 1) < 0) {
    // Full: enough stops are pending already.
  }
  errno = saved;
}

// ---- Events ----

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A child's text made one printable line for the event stream.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

// Standard output never holds the station: a reader that stops reading must not stop the
// keys, the signals and the runs' pipes. What the reader has not taken waits in a bounded
// buffer that the poll loop empties as room comes; an event (a line, a frame) that does not
// fit is dropped whole and its lines counted (an event is a line), and the count is said
// once on standard error at the end.
// Each write ends at an event's end and is at most PIPE_BUF bytes, which a pipe takes whole
// or not at all: a reader never finds half an event.
constexpr std::size_t OUTPUT_BUFFER_SIZE = 32 * 1024;
posix_detail::Outlet output = {nullptr, 0, STDOUT_FILENO};  // its way of writing alone
std::string pending;                                        // what the reader has not taken yet
bool output_broken = false;
unsigned long lines_dropped = 0;

unsigned long lines_in(const std::string& text) {
  return static_cast<unsigned long>(std::count(text.begin(), text.end(), '\n'));
}

void flush_output() {
  while (!pending.empty() && !output_broken) {
    std::size_t length = std::min<std::size_t>(pending.size(), PIPE_BUF);
    const std::size_t line_end = pending.rfind('\n', length - 1);
    if (line_end != std::string::npos) length = line_end + 1;
    const long written = posix_detail::outlet_write_now(output, pending.data(), length);
    if (written > 0) {
      pending.erase(0, static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      // Nobody can read it any more (EPIPE, EIO, ENOSPC): all that is left goes.
      output_broken = true;
      lines_dropped += lines_in(pending);
      pending.clear();
    }
  }
}

// false when the event was dropped.
bool write_out(const std::string& text) {
  if (!output_broken && pending.size() + text.size() > OUTPUT_BUFFER_SIZE) flush_output();
  if (output_broken || pending.size() + text.size() > OUTPUT_BUFFER_SIZE) {
    lines_dropped += lines_in(text);
    return false;
  }
  pending += text;
  flush_output();
  return true;
}

// The end: what is kept gets a second to leave; events still kept then are dropped too.
void finish_output() {
  const std::int64_t deadline = now_ms() + 1000;
  flush_output();
  while (!pending.empty() && !output_broken && now_ms() < deadline) {
    pollfd room = {output.fd, POLLOUT, 0};
    poll(&room, 1, static_cast<int>(deadline - now_ms()) + 1);
    flush_output();
  }
  lines_dropped += lines_in(pending);
  pending.clear();
  if (lines_dropped > 0) {
    std::fprintf(stderr,
                 "radprog-station: %lu lines of its output could not be delivered and were "
                 "dropped: its reader did not keep up\n",
                 lines_dropped);
  }
}

// One event: `slot NAME KIND VALUE` or its JSON object; nothing on the table's screen.
void event(const Slot& slot, const std::string& kind, const std::string& value,
           const std::string& json_fields) {
  if (table) return;
  if (options.json) {
    write_out("{\"slot\":" + json_string(slot.name) + ",\"event\":" + json_string(kind) +
              json_fields + "}\n");
  } else {
    write_out("slot " + slot.name + " " + kind + (value.empty() ? "" : " " + printable(value)) +
              "\n");
  }
}

void set_phase(Slot& slot, const std::string& phase) {
  if (slot.phase == phase) return;
  slot.phase = phase;
  event(slot, "phase", phase, ",\"phase\":" + json_string(phase));
}

void progress(Slot& slot) {
  const std::string n = std::to_string(slot.records) + "/" + std::to_string(record_count);
  event(slot, "progress", n,
        ",\"done\":" + std::to_string(slot.records) + ",\"total\":" + std::to_string(record_count));
}

// ---- A child's output ----

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// What follows `prefix` in `text`, into *rest; false (and *rest untouched) when `text` does
// not start with it.
bool take_after(const std::string& text, const char* prefix, std::string* rest) {
  if (!starts_with(text, prefix)) return false;
  *rest = text.substr(std::strlen(prefix));
  return true;
}

// The phases, from the console texts that open them.
struct PhaseText {
  const char* text;
  const char* phase;
};
constexpr PhaseText PHASES[] = {
    {"Saving current personality", "backup"},
    {"Waiting out a couple of watchdog intervals", "watchdog"},
    {"Zeroing flash part", "zero"},
    {"Erasing flash part", "erase"},
    {"Programming part", "program"},
    {"Comparing current personality", "check"},
    {"Reprogramming current personality", "restore"},
    {"Closing down port", "closing"},
};

// A console segment (the text between two \r or \n), once it holds enough to tell.
void console_segment(Slot& slot, const std::string& segment, bool complete) {
  for (const PhaseText& known : PHASES) {
    if (starts_with(segment, known.text)) {
      set_phase(slot, known.phase);
      if (std::strcmp(known.phase, "program") == 0) {
        slot.program_start_ms = now_ms();
        progress(slot);
      }
      slot.segment_seen = true;
      return;
    }
  }
  if (!complete) return;
  slot.segment_seen = true;
  if (segment.size() == 5 && segment[0] == '\t' && slot.phase == "program") {
    ++slot.records;
    progress(slot);
  } else if (take_after(segment, "The current flash software revision is ", &slot.revision)) {
    event(slot, "revision", slot.revision, ",\"revision\":" + json_string(slot.revision));
  } else if (take_after(segment, "Personality size is ", &slot.size)) {
    event(slot, "size", slot.size, ",\"size\":" + json_string(slot.size));
  }
}

void console_bytes(Slot& slot, const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      // "\t%04X\r": the tab and the address, ended by the carriage return.
      if (!slot.segment_seen) console_segment(slot, slot.out_segment, true);
      slot.out_segment.clear();
      slot.segment_seen = false;
      continue;
    }
    if (slot.out_segment.size() < 256) slot.out_segment += c;
  }
  if (!slot.segment_seen && !slot.out_segment.empty()) {
    console_segment(slot, slot.out_segment, false);
  }
}

void error_line(Slot& slot, const std::string& line) {
  std::string rest;
  if (take_after(line, "radprog: result: ", &rest)) {
    slot.result = rest.substr(0, rest.find(':'));
  } else if (take_after(line, "radprog: to restore it: ", &slot.restore)) {
    event(slot, "restore", slot.restore, ",\"restore\":" + json_string(slot.restore));
  } else if (take_after(line, "radprog: the personality is saved in ", &slot.copy)) {
    event(slot, "copy", slot.copy, ",\"copy\":" + json_string(slot.copy));
  }
}

void error_bytes(Slot& slot, const char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] == '\n') {
      error_line(slot, slot.err_line);
      slot.err_line.clear();
    } else if (slot.err_line.size() < 8192) {
      slot.err_line += bytes[i];
    }
  }
}

// ---- Runs ----

// Between the end of one probe and the start of the next: long enough that a radio on the
// bench is not kept in its programming mode, short enough that a technician need not wait.
constexpr std::int64_t PROBE_CALM_MS = 5000;
// A probe whose radio answered the wake-up but not the identification waits without end; it
// is asked to end after this long (SIGTERM: its shutdown), and at once this long after that.
constexpr std::int64_t PROBE_LIMIT_MS = 60000;
// What radprog-check prints when the radio answered the wake-up, and after a wake-up cycle
// that found none (a whole cycle: the wake-up, the probe, the break and the wake-up again).
const char AWAKE_TEXT[] = "Radio is in programming mode";
const char NO_RADIO_TEXT[] = "Can not wake up radio";

// `name` beside `next_to` (a path), else beside the station, else from PATH (execvp).
std::string find_program(const std::string& name, const std::string& next_to) {
  if (next_to.find('/') != std::string::npos) {
    const std::string beside = next_to.substr(0, next_to.rfind('/') + 1) + name;
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string beside(self, static_cast<std::size_t>(n));
    beside = beside.substr(0, beside.rfind('/') + 1) + name;
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return name;
}

std::string find_radprog() {
  if (!options.radprog.empty()) return options.radprog;
  return find_program("radprog", "");
}

bool network_port(const Slot& slot) { return slot.device.find("://") != std::string::npos; }

bool device_present(const Slot& slot) {
  struct stat status;
  return network_port(slot) || stat(slot.device.c_str(), &status) == 0;
}

// Starts `arguments` in a process group of its own with `environment`, standard input on
// /dev/null and standard output and error on `out` and `err`; the child's signals as a
// program started by hand has them. Returns its pid, or -1 when no process could be made.
pid_t spawn(std::vector<std::string>& arguments, std::vector<std::string>& environment, int out,
            int err) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(&entry[0]);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(127);
    }
    execvpe(argv[0], argv.data(), envp.data());
    std::fprintf(stderr, "radprog: result: refused: radprog-station could not run %s: %s\n",
                 argv[0], std::strerror(errno));
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

void start_run(Slot& slot, const std::string& radprog) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  std::vector<std::string> arguments = {radprog, options.hex, "-1"};
  if (!options.rate.empty()) arguments.push_back("/" + options.rate);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (starts_with(*entry, "RADPROG_COM1=") || starts_with(*entry, "RADPROG_EXIT_CODES=") ||
        (!options.give_up.empty() && starts_with(*entry, "RADPROG_GIVE_UP="))) {
      continue;
    }
    environment.push_back(*entry);
  }
  environment.push_back("RADPROG_COM1=" + slot.device);
  environment.push_back("RADPROG_EXIT_CODES=detailed");
  // Runs at once and one after another on the same slot would all write, and empty, the
  // one file: each gets FILE.NAME.N, the slot's N-th run.
  std::string trace;
  if (!options.trace.empty()) {
    trace = options.trace + "." + slot.name + "." + std::to_string(slot.runs + 1);
    std::replace(trace.begin() + static_cast<long>(options.trace.size()), trace.end(), '/', '_');
  }
  // "off" also keeps a configuration file's trace, which every run would share, from them.
  environment.push_back("RADPROG_TRACE=" + (trace.empty() ? std::string("off") : trace));
  if (!options.give_up.empty()) {
    environment.push_back("RADPROG_GIVE_UP=" + options.give_up);
  } else if (std::getenv("RADPROG_GIVE_UP") == nullptr) {
    environment.push_back("RADPROG_GIVE_UP=60");
  }
  const pid_t pid = spawn(arguments, environment, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  slot.pid = pid;
  slot.out = out[0];
  slot.err = err[0];
  slot.records = 0;
  slot.result.clear();
  slot.restore.clear();
  slot.copy.clear();
  slot.revision.clear();
  slot.size.clear();
  slot.out_segment.clear();
  slot.segment_seen = false;
  slot.err_line.clear();
  slot.phase = "";
  ++slot.runs;
  event(slot, "start", slot.device, ",\"device\":" + json_string(slot.device));
  if (!trace.empty()) event(slot, "trace", trace, ",\"trace\":" + json_string(trace));
  set_phase(slot, "start");
  // A stop asked before this run began reaches it too.
  if (stops > 0) kill(pid, SIGTERM);
}

// A run whose output has ended and whose process has been reaped.
void run_ended(Slot& slot, int status) {
  if (!slot.err_line.empty()) error_line(slot, slot.err_line);
  slot.err_line.clear();
  slot.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (slot.result.empty()) slot.result = "unknown";
  if (slot.result == "programmed" && slot.exit_code == 0) {
    ++slot.programmed;
  } else {
    ++slot.failed;
    slot.left.emplace_back(slot.result, slot.restore);
  }
  slot.pid = -1;
  set_phase(slot, "ended");
  event(slot, "result", slot.result + " exit " + std::to_string(slot.exit_code),
        ",\"result\":" + json_string(slot.result) + ",\"exit\":" + std::to_string(slot.exit_code));
  if (slot.plug && stops == 0) {
    slot.waiting_for_removal = true;
    slot.next_probe_ms = now_ms() + PROBE_CALM_MS;
    set_phase(slot, "remove");
  } else {
    slot.done = true;
  }
}

void drain(Slot& slot, int* fd, bool console) {
  char buffer[4096];
  while (*fd >= 0) {
    const ssize_t n = read(*fd, buffer, sizeof buffer);
    if (n > 0) {
      if (console) {
        console_bytes(slot, buffer, static_cast<std::size_t>(n));
      } else {
        error_bytes(slot, buffer, static_cast<std::size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    close(*fd);
    *fd = -1;
  }
}

// ---- Probes: is a radio on the line? ----

std::string radprog_check;  // the probe's program
bool probe_failure_said = false;

void start_probe(Slot& slot) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> arguments = {radprog_check, "radio", "-1"};
  if (!options.rate.empty()) arguments.push_back("/" + options.rate);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!starts_with(*entry, "RADPROG_COM1=")) environment.push_back(*entry);
  }
  environment.push_back("RADPROG_COM1=" + slot.device);
  environment.push_back("RADPROG_TRACE=off");
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawn(arguments, environment, out[1], quiet);
  if (quiet >= 0) close(quiet);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  slot.probe_pid = pid;
  slot.probe_out = out[0];
  slot.probe_text.clear();
  slot.probe_answered = false;
  slot.probe_stopped = false;
  slot.probe_started_ms = now_ms();
  if (stops > 0) kill(pid, SIGTERM);
}

void stop_probe(Slot& slot, int signal_number) {
  if (slot.probe_pid > 0) kill(slot.probe_pid, signal_number);
  slot.probe_stopped = true;
}

// The probe's console text: a radio that answered, or a whole wake-up cycle without one,
// after which the probe is asked to end (its shutdown: "G9", the port closed, lines on).
void probe_bytes(Slot& slot) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(slot.probe_out, buffer, sizeof buffer);
    if (n > 0) {
      slot.probe_text.append(buffer, static_cast<std::size_t>(n));
      if (slot.probe_text.find(AWAKE_TEXT) != std::string::npos) slot.probe_answered = true;
      if (!slot.probe_answered && !slot.probe_stopped &&
          slot.probe_text.find(NO_RADIO_TEXT) != std::string::npos) {
        stop_probe(slot, SIGTERM);
      }
      if (slot.probe_text.size() > 4096) slot.probe_text.erase(0, slot.probe_text.size() - 256);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    close(slot.probe_out);
    slot.probe_out = -1;
    return;
  }
}

void probe_ended(Slot& slot, int status, const std::string& radprog) {
  slot.probe_pid = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && !probe_failure_said) {
    std::fprintf(stderr, "radprog-station: %s could not be run: no slot can find its radio\n",
                 radprog_check.c_str());
    probe_failure_said = true;
  }
  event(slot, "probe", slot.probe_answered ? "answered" : "silent",
        std::string(",\"answered\":") + (slot.probe_answered ? "true" : "false"));
  slot.next_probe_ms = now_ms() + PROBE_CALM_MS;
  if (stops > 0) {
    slot.done = true;
  } else if (slot.waiting_for_removal) {
    if (!slot.probe_answered) {
      // Taken away: the next radio is waited for.
      slot.waiting_for_removal = false;
      set_phase(slot, "waiting");
    }
  } else if (slot.probe_answered) {
    start_run(slot, radprog);
  }
}

// A plug slot between runs: its device looked for, a probe started when one is due.
void look_for_radio(Slot& slot, const std::string& radprog) {
  if (!device_present(slot)) {
    slot.device_was_absent = true;
    if (slot.waiting_for_removal) {
      slot.waiting_for_removal = false;
      set_phase(slot, "waiting");
    }
    return;
  }
  if (stops > 0) return;
  if (slot.device_was_absent && !slot.waiting_for_removal) {
    // The device has come: an adapter plugged in with its radio.
    slot.device_was_absent = false;
    start_run(slot, radprog);
    return;
  }
  slot.device_was_absent = false;
  if (now_ms() >= slot.next_probe_ms) start_probe(slot);
}

// A probe that has gone on too long is asked to end, and then to end at once.
void bound_probe(Slot& slot) {
  if (slot.probe_pid <= 0) return;
  const std::int64_t running = now_ms() - slot.probe_started_ms;
  if (running >= 2 * PROBE_LIMIT_MS) {
    if (kill(slot.probe_pid, SIGINT) == 0) slot.probe_started_ms = now_ms() - PROBE_LIMIT_MS;
  } else if (running >= PROBE_LIMIT_MS && !slot.probe_stopped) {
    stop_probe(slot, SIGTERM);
  }
}

// ---- The screen ----

int drawn_rows = 0;
int drawn_columns = 0;
int drawn_lines = 0;

std::string bar(int done, long total, int width) {
  const int full = total > 0 ? static_cast<int>(done * static_cast<long>(width) / total) : 0;
  return "[" + std::string(static_cast<std::size_t>(full), '#') +
         std::string(static_cast<std::size_t>(width - full), '.') + "]";
}

// A row cut to one column less than the terminal's width: a longer row would wrap, and the
// next frame's move up by its count of rows would then fall short. UTF-8 sequences are kept
// whole. `columns` 0 (width unknown) cuts nothing.
std::string cut_to(const std::string& row, int columns) {
  if (columns <= 0) return row;
  int shown = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(row[i]) & 0xC0) == 0x80;
    if (!continuation && ++shown > columns - 1) return row.substr(0, i);
  }
  return row;
}

void draw() {
  int columns = 0;
  int lines = 0;
  winsize size;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
    columns = size.ws_col;
    lines = size.ws_row;
  }
  std::string frame;
  if (drawn_rows > 0 && (columns != drawn_columns || lines != drawn_lines)) {
    // Resized: the terminal may have rewrapped or scrolled the last frame, so its place is
    // no longer known. Start again at the top of a cleared screen.
    frame += "\033[H\033[2J";
  } else if (drawn_rows > 0) {
    frame += "\033[" + std::to_string(drawn_rows) + "A";
  }
  frame += "\r";
  char row[512];
  std::snprintf(row, sizeof row, "%-10s %-8s %-4s %-9s %-26s %-12s %s", "slot", "radio", "size",
                "phase", "records", "last", "ok/failed");
  const std::string header = row;
  std::vector<std::string> slot_rows;
  int total_programmed = 0;
  int total_failed = 0;
  for (const Slot& slot : slots) {
    std::string records = std::to_string(slot.records) + "/" + std::to_string(record_count) + " " +
                          bar(slot.records, record_count, 10);
    // The time left while the records go out: the pace so far, over the records to come.
    if (slot.phase == "program" && slot.records > 0) {
      const std::int64_t spent = now_ms() - slot.program_start_ms;
      const std::int64_t left = spent * (record_count - slot.records) / slot.records / 1000;
      records += " " + std::to_string(left) + "s";
    }
    const std::string last = slot.exit_code < 0 ? "-" : slot.result;
    const std::string counts = std::to_string(slot.programmed) + "/" + std::to_string(slot.failed);
    std::snprintf(row, sizeof row, "%-10.10s %-8.8s %-4.4s %-9.9s %-26.26s %-12.12s %s",
                  slot.name.c_str(), slot.revision.empty() ? "-" : slot.revision.c_str(),
                  slot.size.empty() ? "-" : slot.size.c_str(), slot.phase.c_str(), records.c_str(),
                  last.c_str(), counts.c_str());
    slot_rows.push_back(row);
    total_programmed += slot.programmed;
    total_failed += slot.failed;
  }
  std::snprintf(row, sizeof row, "  sha256 %.16s  records %ld  programmed %d  failed %d  %s",
                digest.c_str(), record_count, total_programmed, total_failed,
                stops > 0 ? "stopping (Ctrl-C again: at once)" : "q: stop");
  // A file name too long for the width gives way first, its head cut, so that the totals
  // and the keys stay in view.
  std::string file = options.hex;
  const int room_for_file = columns - 1 - 5 - static_cast<int>(std::strlen(row));
  if (columns > 0 && static_cast<int>(file.size()) > room_for_file) {
    std::size_t from = file.size() - static_cast<std::size_t>(std::max(0, room_for_file - 3));
    while (from < file.size() && (static_cast<unsigned char>(file[from]) & 0xC0) == 0x80) ++from;
    file = "..." + file.substr(from);
  }
  const std::string station_line = "file " + file + row;

  // The frame and the line below it, where the cursor waits, fit the terminal's height, so
  // that nothing scrolls. On a terminal too short, the station's line stays and the last
  // slots give way to a count of them.
  std::vector<std::string> rows = {header};
  rows.insert(rows.end(), slot_rows.begin(), slot_rows.end());
  const std::size_t room = static_cast<std::size_t>(std::max(1, lines - 1));
  if (lines > 0 && rows.size() + 1 > room) {
    const std::size_t kept = room >= 3 ? room - 3 : 0;
    const std::size_t hidden = slot_rows.size() - kept;
    const std::string more = std::to_string(hidden) + (hidden == 1 ? " slot" : " slots") +
                             " not shown: the terminal has too few lines";
    rows.resize(room >= 3 ? 1 + kept : 0);
    if (room >= 2) rows.push_back(more);
  }
  rows.push_back(station_line);
  for (const std::string& text : rows) frame += cut_to(text, columns) + "\033[K\n";
  // A frame that was dropped moved no cursor: the next one starts where this one would have.
  if (write_out(frame)) {
    drawn_rows = static_cast<int>(rows.size());
    drawn_columns = columns;
    drawn_lines = lines;
  }
}

void restore_terminal() {
  if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  terminal_saved = false;
}

// ---- Stopping ----

void stop_all() {
  ++stops;
  // First stop: each run's shutdown (SIGTERM). Second: radprog's exit at once, which a
  // different signal asks for however soon it follows.
  const int signal_number = stops == 1 ? SIGTERM : SIGINT;
  if (!table && stops <= 2) {
    write_out(options.json ? "{\"event\":\"stop\",\"stop\":" + std::to_string(stops) + "}\n"
                           : "station stop " + std::to_string(stops) + "\n");
  }
  for (Slot& slot : slots) {
    if (slot.pid > 0) kill(slot.pid, signal_number);
    if (slot.probe_pid > 0) stop_probe(slot, signal_number);
    if (slot.pid < 0 && slot.probe_pid < 0) slot.done = true;
  }
}

// ---- The configuration of the slots ----

// A slot's name is one word of printable characters: it is a field of every event line.
bool name_is_word(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == '=') return false;
  }
  return true;
}

// "" when the slot was added, else why not.
std::string add_slot(const std::string& name, const std::string& device, bool plug) {
  if (!name_is_word(name)) return "a slot's name is a word of printable characters";
  if (device.empty()) return "slot " + name + " names no device";
  for (const Slot& slot : slots) {
    if (slot.name == name) return "slot " + name + " named twice";
  }
  Slot slot;
  slot.name = name;
  slot.device = device;
  slot.plug = plug;
  slots.push_back(slot);
  return "";
}

// Lines `NAME DEVICE [plug]`, blank lines and `#` comments.
bool read_slots_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "radprog-station: %s: cannot be read\n", path.c_str());
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    std::istringstream words(line);
    std::string name, device, plug, more;
    words >> name;
    if (name.empty() || name[0] == '#') continue;
    words >> device >> plug >> more;
    std::string fault;
    if (device.empty() || !more.empty() || (!plug.empty() && plug != "plug")) {
      fault = "NAME DEVICE [plug] expected";
    } else {
      fault = add_slot(name, device, !plug.empty());
    }
    if (!fault.empty()) {
      std::fprintf(stderr, "radprog-station: %s line %d: %s\n", path.c_str(), number,
                   fault.c_str());
      return false;
    }
  }
  return true;
}

// What the slots name, looked at before any of them starts (a look, never an open: an open
// and close of a serial port moves its lines). Two slots on one device would run two
// radprogs at one radio; a fixed slot's device must be there and be a character device (a
// serial port); a plug slot's device may be absent, but what is there must be one too.
// The first fault is said in one line; false then.
bool check_devices() {
  std::vector<struct stat> found(slots.size());
  std::vector<bool> present(slots.size(), false);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Slot& slot = slots[i];
    if (network_port(slot)) continue;
    if (stat(slot.device.c_str(), &found[i]) != 0) {
      if (errno == ENOENT && slot.plug) continue;
      std::fprintf(stderr, "radprog-station: slot %s: %s: %s%s\n", slot.name.c_str(),
                   slot.device.c_str(), std::strerror(errno),
                   errno == ENOENT ? " (a plug slot waits for its device: --plug NAME)" : "");
      return false;
    }
    if (!S_ISCHR(found[i].st_mode)) {
      std::fprintf(stderr, "radprog-station: slot %s: %s is not a serial device\n",
                   slot.name.c_str(), slot.device.c_str());
      return false;
    }
    present[i] = true;
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const bool same = slots[i].device == slots[j].device ||
                        (present[i] && present[j] && found[i].st_rdev == found[j].st_rdev);
      if (!same) continue;
      std::fprintf(stderr, "radprog-station: slots %s (%s) and %s (%s) are one device\n",
                   slots[j].name.c_str(), slots[j].device.c_str(), slots[i].name.c_str(),
                   slots[i].device.c_str());
      return false;
    }
  }
  return true;
}

void read_arguments(int argc, char* argv[]) {
  std::vector<std::string> plugs;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (argument == "--json") {
      options.json = true;
    } else if (argument == "--radprog") {
      options.radprog = value();
    } else if (argument == "--rate") {
      options.rate = value();
    } else if (argument == "--give-up") {
      options.give_up = value();
    } else if (argument == "--slots") {
      if (!read_slots_file(value())) std::exit(2);
    } else if (argument == "--plug") {
      plugs.push_back(value());
    } else if (argument == "--help") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else if (argument == "--") {
      ++i;
      break;
    } else if (argument.size() > 1 && argument[0] == '-') {
      usage();
    } else {
      break;
    }
  }
  if (i >= argc) usage();
  options.hex = argv[i++];
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    const std::size_t equals = argument.find('=');
    const std::string fault =
        equals == std::string::npos
            ? "NAME=DEVICE expected"
            : add_slot(argument.substr(0, equals), argument.substr(equals + 1), false);
    if (!fault.empty()) {
      std::fprintf(stderr, "radprog-station: %s: %s\n", argument.c_str(), fault.c_str());
      std::exit(2);
    }
  }
  for (const std::string& name : plugs) {
    bool found = false;
    for (Slot& slot : slots) {
      if (slot.name != name) continue;
      found = true;
      slot.plug = true;
    }
    if (!found) {
      std::fprintf(stderr, "radprog-station: --plug %s: no such slot\n", name.c_str());
      std::exit(2);
    }
  }
  if (slots.empty()) usage();
  if (!check_devices()) std::exit(2);
}

// The file, read and checked once by radprog's own reader; a file that fails ends the
// station here with the reader's message and exit code 2, before any slot starts.
void check_file() {
  run_context_start(nullptr);
  this_run.hex_file_name = options.hex.c_str();
  if (!hex_file_open(this_run.hex_file_name)) {
    std::fprintf(stderr, "radprog-station: ERROR : Can't open %s.\n", options.hex.c_str());
    std::exit(2);
  }
  check_hex_file();
  record_hex_store();
  record_count = this_run.record.hex_records;
  digest = this_run.record.hex_sha256;
}

// The folders whose changes may bring or take a plug slot's device.
void watch_plug_folders(int inotify_fd) {
  for (const Slot& slot : slots) {
    if (!slot.plug) continue;
    const std::string folder = slot.device.substr(0, slot.device.rfind('/') + 1);
    inotify_add_watch(inotify_fd, folder.empty() ? "." : folder.c_str(),
                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
  }
}

void summary() {
  int programmed = 0;
  int failed = 0;
  for (const Slot& slot : slots) {
    programmed += slot.programmed;
    failed += slot.failed;
  }
  if (options.json) {
    write_out("{\"event\":\"summary\",\"programmed\":" + std::to_string(programmed) +
              ",\"failed\":" + std::to_string(failed) + "}\n");
  } else {
    write_out("summary programmed " + std::to_string(programmed) + " failed " +
              std::to_string(failed) + "\n");
  }
  for (const Slot& slot : slots) {
    std::vector<std::pair<std::string, std::string>> left = slot.left;
    if (slot.runs == 0) left.emplace_back("not-started", "");
    if (slot.pid > 0) left.emplace_back(slot.result, slot.restore);
    for (const auto& [word, restore] : left) {
      if (options.json) {
        write_out("{\"slot\":" + json_string(slot.name) + ",\"event\":\"left\",\"result\":" +
                  json_string(word) + ",\"device\":" + json_string(slot.device) +
                  (restore.empty() ? "" : ",\"restore\":" + json_string(restore)) + "}\n");
      } else {
        write_out("left " + slot.name + " " + word + " " + printable(slot.device) +
                  (restore.empty() ? "" : " restore: " + printable(restore)) + "\n");
      }
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  read_arguments(argc, argv);
  program_name = "radprog-station";
  // The station traces no line of its own, and a probe every few seconds would empty a
  // trace each time: the trace asked for is the runs' alone, each given its own file.
  const char* trace = std::getenv("RADPROG_TRACE");
  if (trace != nullptr) options.trace = trace;
  unsetenv("RADPROG_TRACE");
  install_posix_platform();
  // A configuration file's trace, when the environment gives none. A file that cannot be
  // read is said here and again by each run, which refuses it.
  if (trace == nullptr && settings_load()) {
    const char* file_trace = setting_value("RADPROG_TRACE");
    if (file_trace != nullptr) options.trace = file_trace;
  }
  if (options.trace == "off") options.trace.clear();
  // The reader's message is a console text: it goes to standard error, so that standard
  // output carries the events alone (with --json, every line an object).
  const int events = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (events >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  check_file();
  if (events >= 0) {
    dup2(events, STDOUT_FILENO);
    close(events);
  }

  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  sigaction(SIGWINCH, &action, nullptr);  // the table is drawn again at the new size
  signal(SIGPIPE, SIG_IGN);

  table = !options.json && isatty(STDOUT_FILENO);
  posix_detail::outlet_prepare(output);
  const bool keys = isatty(STDIN_FILENO);
  if (keys && tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
    terminal_saved = true;
    termios raw = saved_terminal;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // ISIG kept: Ctrl-C is SIGINT
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  if (!table) {
    if (options.json) {
      write_out("{\"event\":\"file\",\"file\":" + json_string(options.hex) + ",\"records\":" +
                std::to_string(record_count) + ",\"sha256\":" + json_string(digest) + "}\n");
    } else {
      write_out("file " + printable(options.hex) + " records " + std::to_string(record_count) +
                " sha256 " + digest + "\n");
    }
  }

  const int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd >= 0) watch_plug_folders(inotify_fd);
  const std::string radprog = find_radprog();
  radprog_check = find_program("radprog-check", radprog);
  for (Slot& slot : slots) {
    if (slot.plug) {
      // Looked at before "waiting" is said, so that a device that comes after it is a
      // radio plugged in (its run starts at once), never one found there and probed.
      slot.device_was_absent = !device_present(slot);
      set_phase(slot, "waiting");
    } else {
      start_run(slot, radprog);
    }
  }

  bool dirty = true;
  std::int64_t last_draw = 0;
  for (;;) {
    // Plug slots: a device that came or a radio that answered starts a run; a device gone
    // or a radio that no longer answers makes the slot wait for the next.
    for (Slot& slot : slots) {
      bound_probe(slot);
      if (!slot.plug || slot.done || slot.pid > 0 || slot.probe_pid > 0) continue;
      const std::string phase = slot.phase;
      look_for_radio(slot, radprog);
      dirty = dirty || slot.phase != phase;
    }
    bool any_left = false;
    for (const Slot& slot : slots) any_left = any_left || !slot.done;
    if (!any_left) break;

    std::vector<pollfd> fds;
    fds.push_back({signal_pipe[0], POLLIN, 0});
    fds.push_back({keys ? STDIN_FILENO : -1, POLLIN, 0});
    fds.push_back({inotify_fd, POLLIN, 0});
    fds.push_back(
        {pending.empty() || output_broken ? -1 : static_cast<int>(output.fd), POLLOUT, 0});
    for (const Slot& slot : slots) {
      fds.push_back({slot.out, POLLIN, 0});
      fds.push_back({slot.err, POLLIN, 0});
      fds.push_back({slot.probe_out, POLLIN, 0});
    }
    int timeout = 1000;  // a plug slot's device is also looked for once a second
    if (table && dirty)
      timeout = static_cast<int>(std::max<std::int64_t>(0, last_draw + 200 - now_ms()));
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;

    if (fds[0].revents != 0) {
      unsigned char byte;
      while (read(signal_pipe[0], &byte, 1) == 1) {
        if (byte != SIGWINCH) stop_all();
      }
      dirty = true;
    }
    if (fds[1].revents != 0) {
      char key;
      if (read(STDIN_FILENO, &key, 1) == 1) {
        if ((key == 'q' || key == 'Q') && stops == 0) stop_all();
      }
      dirty = true;
    }
    if (fds[2].revents != 0) {
      char buffer[4096];
      while (read(inotify_fd, buffer, sizeof buffer) > 0) {
      }
    }
    if (fds[3].revents != 0) flush_output();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& slot = slots[i];
      if (fds[4 + 3 * i].revents != 0) {
        drain(slot, &slot.out, true);
        dirty = true;
      }
      if (fds[5 + 3 * i].revents != 0) {
        drain(slot, &slot.err, false);
        dirty = true;
      }
      // Both pipes closed: the run has ended.
      if (slot.pid > 0 && slot.out < 0 && slot.err < 0) {
        int status = 0;
        if (waitpid(slot.pid, &status, 0) == slot.pid) run_ended(slot, status);
      }
      // Or radprog has ended while its guardian still holds standard error: after a lost
      // device the guardian tries the device's name for up to a minute. radprog's output is
      // all in the pipes by now; what the guardian writes later is not waited for.
      if (slot.pid > 0) {
        int status = 0;
        if (waitpid(slot.pid, &status, WNOHANG) == slot.pid) {
          drain(slot, &slot.out, true);
          drain(slot, &slot.err, false);
          for (int* fd : {&slot.out, &slot.err}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
          }
          run_ended(slot, status);
          dirty = true;
        }
      }
      if (fds[6 + 3 * i].revents != 0) probe_bytes(slot);
      if (slot.probe_pid > 0 && slot.probe_out < 0) {
        int status = 0;
        if (waitpid(slot.probe_pid, &status, 0) == slot.probe_pid) {
          probe_ended(slot, status, radprog);
          dirty = true;
        }
      }
    }
    if (table && dirty && now_ms() - last_draw >= 200) {
      draw();
      last_draw = now_ms();
      dirty = false;
    }
  }
  if (table) draw();
  restore_terminal();
  summary();
  finish_output();
  for (const Slot& slot : slots) {
    if (slot.runs == 0 || slot.pid > 0 || !slot.left.empty()) return 1;
  }
  return 0;
}
