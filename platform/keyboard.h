// The keyboard, and the abort request that comes in through it.
//
// A keystroke is one byte, or one whole escape sequence, from whoever sits at the program.
// The abort request: a signal, a serial device that vanished or a give-up deadline asks
// the run to end through its own path. The program sees it as one more keystroke, standing
// behind the keystrokes already waiting: key_pressed answers 1 and key_read gives
// KEY_ABORT_REQUEST. Once key_read has taken it, it waits again after the next platform
// operation of any other kind, so every later wait of the run ends at once, while a loop
// that only takes keystrokes still ends. Every wait (wait_ticks, com_receive_timed,
// com_break) ends as soon as an abort request is raised that the program has not yet been
// told of, so that no long wait (the watchdog wait, the pause after the flashing, a
// wake-up's reply wait or break) holds a run that was asked to end. The program is told
// when key_pressed, key_waiting, key_read or key_abort_requested looks at the request once
// it is raised; from then on the run is ending on its own path, and its waits (the
// shutdown's, a restore block's) last their full length again, so that its last bytes
// still leave.
//
// The free functions below carry this rule out for every platform. The Platform methods
// carry the same names and arguments but deal in real keystrokes only, and in whether the
// request is raised: the rule is the free functions' business.
#ifndef RADPROG_PLATFORM_KEYBOARD_H
#define RADPROG_PLATFORM_KEYBOARD_H

#include <cstdint>

constexpr std::int16_t KEY_ABORT_REQUEST = 0x03;  // what Ctrl-C gives

// What each platform gives for the keyboard and the abort request.
class PlatformKeyboard {
 public:
  // 1 when a real keystroke waits. Never waits.
  virtual std::int16_t key_pressed() = 0;
  // How many real keystrokes wait now. Never waits.
  virtual std::int16_t key_waiting() = 0;
  // Takes the next real keystroke, waiting for one when none waits. Returns -1 without
  // taking anything when an abort request is raised while it waits, or when no keystroke
  // can come any more.
  virtual std::int16_t key_read() = 0;
  // 1 once an abort request has been raised, else 0; it stays raised. Never waits.
  virtual std::int16_t key_abort_requested() = 0;
  virtual void key_abort_at(std::int64_t tick, const char* cause) = 0;
  virtual const char* key_abort_cause() = 0;

 protected:
  ~PlatformKeyboard() = default;
};

// 1 when a keystroke or an abort request waits (not taken), else 0. Never waits.
std::int16_t key_pressed();
// How many keystrokes wait now, a waiting abort request counted as one. Never waits. A
// loop that takes waiting keystrokes takes this many, so a stream of input cannot hold it.
std::int16_t key_waiting();
// Takes the next keystroke: its character code (or scan code times 256), or
// KEY_ABORT_REQUEST for the abort request once the real keystrokes are taken.
std::int16_t key_read();
// 1 once an abort request has been raised (a signal, a lost device), else 0. It stays
// raised for the rest of the run. Never waits.
std::int16_t key_abort_requested();
// Raises the abort request at tick boundary `tick` (clock_tick_count counts them), unless one is
// raised before: a deadline for the radio's next sign of progress. A later call moves it;
// a negative `tick` takes it back. Once it falls due it is an abort request like a signal's,
// and every wait the run is in ends as a signal's would; standard error then gets
// "radprog: CAUSE: ending the run". `cause` must stay valid until the program ends. Never
// waits; while no deadline is set nothing changes.
void key_abort_at(std::int64_t tick, const char* cause);
// The abort request's cause in a few words ("SIGTERM from process 812", "serial device
// /dev/ttyUSB0 lost (Input/output error)", a deadline's cause), "" while none is raised.
// The text belongs to the platform. Never waits.
const char* key_abort_cause();

#endif
