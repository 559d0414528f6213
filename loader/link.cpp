// The byte-level link to the radio's loader. The host speaks first; the loader answers
// every command with one byte. A keystroke during any untimed reply wait cancels the run.
#include "loader/link.h"

#include "platform/platform.h"
#include "run/run_context.h"
#include "run/run_record.h"
#include "run/shutdown.h"

std::int16_t link_poll(std::uint8_t* bytes, std::int16_t count) {
  bytes[0] = 0;
  for (std::int16_t i = 0; i < count; ++i) {
    if (com_rx_empty(this_run.port_index)) return 1;
    bytes[i] = static_cast<std::uint8_t>(com_receive(this_run.port_index));
  }
  return 0;
}

void link_send(const std::uint8_t* bytes, std::int16_t count) {
  for (std::int16_t i = 0; i < count; ++i) com_send(this_run.port_index, bytes[i]);
}

void link_exchange(const char* text, std::uint8_t* replies, std::int16_t count) {
  com_clear(this_run.port_index, COM_BOTH_BUFFERS);
  for (const char* c = text; *c != '\0'; ++c)
    com_send(this_run.port_index, static_cast<std::uint8_t>(*c));
  // A reply that does not come in time leaves the low byte of COM_NO_DATA, 0xF8.
  for (std::int16_t i = 0; i < count; ++i) {
    replies[i] =
        static_cast<std::uint8_t>(com_receive_timed(this_run.port_index, LINK_REPLY_TICKS));
  }
}

void cancel_programming() {
  // Only the keystrokes waiting now: a stream of input (`yes | radprog`) always has one more.
  for (std::int16_t waiting = key_waiting(); waiting > 0; --waiting) key_read();
  shut_down_unrestored("Programming cancelled.\n");
}

std::uint8_t await_reply() {
  for (;;) {
    // The keyboard comes first: a keystroke wins over a reply that has already arrived.
    if (key_pressed()) cancel_programming();
    std::uint8_t reply;
    if (link_poll(&reply, 1) == 0) return reply;
  }
}

void expect_ok_reply(const char* step, phase_outcome* outcome) {
  std::uint8_t reply = await_reply();
  if (reply == LOADER_OK) {
    *outcome = PHASE_OK;
    give_up_progress();
    return;
  }
  *outcome = PHASE_FAILED;
  this_run.record.programming_failed = true;
  if (reply == LOADER_FAIL) {
    console_print(step);
    shut_down_unrestored("\nProgramming terminated.\n");
  }
  shut_down_unrestored("Unexpected response from 80C51\nProgramming Terminated.\n");
}
