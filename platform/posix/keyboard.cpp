// Standard input as the keyboard: the terminal's input modes, the keystroke queue, the
// parsing of escape sequences and UTF-8 characters into single keystrokes, and the
// terminal's foreground.
#include "platform/posix/keyboard.h"

#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/console.h"
#include "platform/posix/line_trace_writer.h"
#include "platform/posix/signals.h"

namespace posix_detail {
namespace {

constexpr int QUEUE_SIZE = 64;
constexpr int READ_CHUNK = 32;  // a read leaves room for every keystroke it can hold
constexpr unsigned char ESC = 0x1B;

std::int16_t queue[QUEUE_SIZE];
int queue_head = 0;
int queue_count = 0;
bool input_ended = false;
int input_is_terminal = -1;  // -1: not looked at yet

termios saved_terminal;
termios raw_terminal;
bool terminal_saved = false;  // saved_terminal holds the settings found at the first take
bool terminal_taken = false;  // the terminal is in raw_terminal's modes by our doing
bool background = false;      // not in the terminal's foreground: no keyboard
int continuation_left = 0;    // bytes of a UTF-8 character still to come in the next read

bool stdin_is_terminal() {
  if (input_is_terminal < 0) input_is_terminal = isatty(STDIN_FILENO) ? 1 : 0;
  return input_is_terminal == 1;
}

void push(std::int16_t keystroke) {
  queue[(queue_head + queue_count) % QUEUE_SIZE] = keystroke;
  ++queue_count;
}

// The scan code a PC keyboard gives for the key behind a CSI or SS3 sequence whose final
// byte is `final` and whose first parameter is `number`; 0 when unknown.
std::int16_t scan_code(unsigned char final, int number) {
  // Up, down, right, left, home, end, F1-F4.
  static const char letters[] = "ABCDHFPQRS";
  static const std::int16_t letter_codes[] = {0x48, 0x50, 0x4D, 0x4B, 0x47,
                                              0x4F, 0x3B, 0x3C, 0x3D, 0x3E};
  // ESC [ n ~: home, insert, delete, end, page up, page down.
  static const std::int16_t numbered_codes[] = {0, 0x47, 0x52, 0x53, 0x4F, 0x49, 0x51};
  if (final == '~') return number >= 1 && number <= 6 ? numbered_codes[number] : 0;
  const char* letter = final != 0 ? std::strchr(letters, final) : nullptr;
  return letter != nullptr ? letter_codes[letter - letters] : 0;
}

// Length of the escape sequence at bytes[0] (an ESC) among `count` bytes that arrived
// together, and its keystroke: ESC [ parameters final (0x40-0x7E), or ESC O x. An ESC with
// nothing of a sequence after it is a keystroke of its own.
int escape_sequence(const unsigned char* bytes, int count, std::int16_t* keystroke) {
  *keystroke = ESC;
  if (count >= 3 && bytes[1] == 'O') {
    std::int16_t code = scan_code(bytes[2], 0);
    if (code != 0) *keystroke = static_cast<std::int16_t>(code * 256);
    return 3;
  }
  if (count < 2 || bytes[1] != '[') return 1;
  int number = 0;
  int length = 2;
  while (length < count && bytes[length] >= 0x20 && bytes[length] < 0x40) {
    if (bytes[length] >= '0' && bytes[length] <= '9' && number < 1000)
      number = number * 10 + (bytes[length] - '0');
    ++length;
  }
  if (length < count && bytes[length] >= 0x40 && bytes[length] <= 0x7E) {
    std::int16_t code = scan_code(bytes[length], number);
    if (code != 0) *keystroke = static_cast<std::int16_t>(code * 256);
    ++length;
  }
  return length;
}

// The bytes that follow a UTF-8 lead byte `lead` (0 when it leads no character).
int continuation_count(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// True when the process group is not the terminal's foreground one; a terminal without
// job control (not the controlling one) has no background.
bool in_background() {
  pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground > 0 && foreground != getpgrp();
}

bool set_terminal(const termios& settings) {
  int result;
  do {
    result = tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void read_input() {
  unsigned char bytes[READ_CHUNK];
  ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
  if (count < 0) {
    if (errno != EINTR && errno != EAGAIN) input_ended = true;
    return;
  }
  // A terminal in non-canonical mode answers 0 when it has nothing; anything else has ended.
  if (count == 0) {
    if (!stdin_is_terminal()) input_ended = true;
    return;
  }
  bool terminal = stdin_is_terminal();
  int at = 0;
  // The rest of a character whose first bytes came in the last read.
  for (; terminal && continuation_left > 0 && at < count && is_continuation(bytes[at]); ++at) {
    --continuation_left;
  }
  continuation_left = 0;
  while (at < count) {
    int following = terminal ? continuation_count(bytes[at]) : 0;
    if (following > 0) {
      // One character, one keystroke: its lead byte.
      std::int16_t keystroke = bytes[at++];
      for (; following > 0 && at < count && is_continuation(bytes[at]); --following) ++at;
      if (at == count) continuation_left = following;
      push(keystroke);
    } else if (terminal && bytes[at] == ESC) {
      std::int16_t keystroke;
      at += escape_sequence(bytes + at, static_cast<int>(count) - at, &keystroke);
      push(keystroke);
    } else {
      push(bytes[at++]);
    }
  }
}

}  // namespace

void keyboard_take_terminal() {
  if (terminal_taken || !stdin_is_terminal()) return;
  if (in_background()) {
    // Its settings belong to the foreground job, and a read would stop radprog.
    if (!background) note_format("not in the terminal's foreground: running without a keyboard");
    background = true;
    return;
  }
  if (background) note_format("in the terminal's foreground again: the keyboard is on");
  background = false;
  if (!terminal_saved) {
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    terminal_saved = true;
    raw_terminal = saved_terminal;
    raw_terminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    raw_terminal.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR);
    raw_terminal.c_cc[VMIN] = 0;
    raw_terminal.c_cc[VTIME] = 0;
  }
  // Tracked first: a stop or a second signal during the change still puts it back.
  track_terminal(&saved_terminal);
  if (!set_terminal(raw_terminal)) {
    track_terminal(nullptr);
    return;
  }
  terminal_taken = true;
}

void keyboard_after_continue() {
  if (!stdin_is_terminal()) return;
  // The stop put the terminal back (or the shell took it): whatever it is now, it is not
  // ours until taken again, and only in the foreground.
  terminal_taken = false;
  track_terminal(nullptr);
  keyboard_take_terminal();
}

void keyboard_restore_terminal() {
  if (!terminal_taken) return;
  track_terminal(nullptr);
  terminal_taken = false;
  // Moved out of the foreground meanwhile: the settings are the foreground job's now.
  if (!in_background()) set_terminal(saved_terminal);
}

int keyboard_poll_fd() {
  if (background || input_ended || queue_count > QUEUE_SIZE - READ_CHUNK) return -1;
  return STDIN_FILENO;
}

void keyboard_service(short revents) {
  if (revents & POLLIN) {
    read_input();
    // A hung-up terminal keeps answering 0 with POLLHUP: it has ended.
    if ((revents & POLLHUP) && stdin_is_terminal()) input_ended = true;
  } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
    if (revents & POLLNVAL) {
      input_ended = true;
    } else {
      read_input();  // a pipe's writer gone: whatever is left, then its end
      if (stdin_is_terminal()) input_ended = true;
    }
  }
}

bool keyboard_key_waiting() { return queue_count > 0 || abort_requested(); }

int keyboard_count() { return queue_count; }

std::int16_t keyboard_take() {
  if (queue_count == 0) return -1;
  std::int16_t keystroke = queue[queue_head];
  queue_head = (queue_head + 1) % QUEUE_SIZE;
  --queue_count;
  trace_key(keystroke);
  return keystroke;
}

bool keyboard_exhausted() { return input_ended && queue_count == 0; }

}  // namespace posix_detail
