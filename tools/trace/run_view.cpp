// The run read out of its trace: phases from the console's texts and the protocol's names,
// line states from the line changes, and each byte group placed on the wire at the line's
// rate (ten bit times a byte: a start bit, eight data bits and a stop bit).
#include "tools/trace/run_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace radprog_trace {
namespace {

bool starts_with(const std::string& text, const char* start) {
  return text.compare(0, std::strlen(start), start) == 0;
}

// The phase an event begins, given the phase the run is in; "" when it begins none.
std::string phase_begun(const Event& event, const std::string& current) {
  switch (event.kind) {
    case EventKind::kOpen:
      return "open";
    case EventKind::kSent:
      if (event.name == "wake-up" && current == "open") return "wake-up";
      if (event.name == "access code" && current == "watchdog wait") return "loader";
      if (event.name == "back to normal running") return current == "shutdown" ? "" : "shutdown";
      return "";
    case EventKind::kConsole: {
      // Console pieces may start with the line end that ends the line before.
      std::string text = event.text;
      while (!text.empty() && (text[0] == '\n' || text[0] == '\r')) text.erase(0, 1);
      if (starts_with(text, "Saving current personality")) return "backup";
      if (starts_with(text, "Switching power with rts and dtr")) return "watchdog wait";
      if (starts_with(text, "Zeroing flash part")) return "zero";
      if (starts_with(text, "Erasing flash part")) return "erase";
      if (starts_with(text, "Programming part")) return "records";
      if (starts_with(text, "Turning off power with rts and dtr")) return "check";
      if (starts_with(text, "Reprogramming current personality")) return "restore";
      if (starts_with(text, "Comparing current personality") && current != "backup" &&
          current != "check") {
        return "check";
      }
      return "";
    }
    default:
      return "";
  }
}

ReplyKind reply_kind(const std::string& name) {
  if (name == "OK") return ReplyKind::kOk;
  if (name == "RESEND") return ReplyKind::kResend;
  if (name == "FAIL") return ReplyKind::kFail;
  return ReplyKind::kNone;
}

// A span that opens at one event and closes at a later one.
struct OpenSpan {
  bool open = false;
  std::int64_t begin = 0;
  void set(bool on, std::int64_t at, std::vector<Span>& spans) {
    if (on && !open) {
      open = true;
      begin = at;
    } else if (!on && open) {
      open = false;
      spans.push_back({begin, at});
    }
  }
};

}  // namespace

std::int64_t wire_time(long rate, std::size_t bytes) {
  return static_cast<std::int64_t>(bytes) * 10 * 1000000000LL / (rate > 0 ? rate : 9600);
}

std::string seconds_text(std::int64_t nanoseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(nanoseconds) / 1e9);
  return text;
}

std::string milliseconds_text(std::int64_t nanoseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(nanoseconds / 1000000),
                static_cast<long long>(nanoseconds / 1000 % 1000));
  return text;
}

RunView view_run(const Trace& trace) {
  RunView view;
  view.begin = trace.events.front().nanoseconds;
  view.end = trace.events.back().nanoseconds;
  OpenSpan vpp_on, vpp_undefined, rts_off, dtr_off, breaking;
  std::string phase;
  std::int64_t tx_free = 0;  // when the line out is free again
  std::int64_t rx_free = 0;
  std::string console_line;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t awaiting = kNone;  // the record whose reply comes next
  for (const Event& event : trace.events) {
    const std::int64_t t = event.nanoseconds;
    const std::string begun = phase_begun(event, phase);
    if (!begun.empty() && begun != phase) {
      if (!view.phases.empty()) view.phases.back().span.end = t;
      view.phases.push_back({begun, {t, t}});
      phase = begun;
    }
    switch (event.kind) {
      case EventKind::kOpen:
        // The line runs at 115200 / (115200 / rate), as a divisor gives it.
        view.rate = 115200 / (115200 / std::max(1L, std::min(event.rate, 115200L)));
        view.bit_time = 1000000000LL / view.rate;
        break;
      case EventKind::kClose:
        view.closed = true;
        break;
      case EventKind::kLine:
        vpp_on.set(!event.rts && !event.dtr, t, view.vpp_on);
        vpp_undefined.set(event.rts != event.dtr, t, view.vpp_undefined);
        rts_off.set(!event.rts, t, view.rts_off);
        dtr_off.set(!event.dtr, t, view.dtr_off);
        break;
      case EventKind::kBreak:
        breaking.set(event.level, t, view.breaks);
        break;
      case EventKind::kSent: {
        const std::int64_t length = wire_time(view.rate, event.bytes.size());
        const std::int64_t begin = std::max(t, tx_free);
        tx_free = begin + length;
        if (!view.sent.empty()) {
          Span& before = view.sent.back().shown;
          before.end = std::min(before.end, t);
        }
        view.sent.push_back({&event, {begin, tx_free}, {t, t + length}});
        unsigned address = 0;
        int data_bytes = 0;
        if (std::sscanf(event.name.c_str(), "program command: record at %4X, %d data bytes",
                        &address, &data_bytes) == 2) {
          RecordSend send;
          send.sent = &event;
          send.address = address;
          send.data_bytes = data_bytes;
          if (!view.records.empty()) {
            const RecordSend& last = view.records.back();
            send.resent = last.address == address && last.kind != ReplyKind::kOk;
          }
          view.records.push_back(send);
          awaiting = view.records.size() - 1;
        } else if (!event.name.empty()) {
          awaiting = kNone;
        }
        break;
      }
      case EventKind::kReceived: {
        // Bytes read at t arrived before it, back to back at the line's rate.
        const std::int64_t length = wire_time(view.rate, event.bytes.size());
        const std::int64_t begin = std::max(t - length, rx_free);
        rx_free = begin + length;
        const std::int64_t shown_begin =
            std::max(t - length, view.received.empty() ? 0 : view.received.back().shown.end);
        view.received.push_back({&event, {begin, rx_free}, {shown_begin, t}});
        if (awaiting != kNone && !event.name.empty()) {
          RecordSend& send = view.records[awaiting];
          send.reply = &event;
          send.kind = reply_kind(event.name);
          send.reply_after = t - send.sent->nanoseconds;
          awaiting = kNone;
        }
        break;
      }
      case EventKind::kConsole:
        view.consoles.push_back(&event);
        for (char c : event.text) {
          if (c == '\n') {
            if (!console_line.empty() && !starts_with(console_line, "Closing down port")) {
              view.last_console_line = console_line;
            }
            console_line.clear();
          } else if (c == '\r') {
            console_line.clear();
          } else if (c != '\b') {
            console_line += c;
          }
        }
        break;
      case EventKind::kKey:
        view.keys.push_back(&event);
        break;
      case EventKind::kAbort:
        if (view.abort == nullptr) view.abort = &event;
        break;
      case EventKind::kError:
        view.errors.push_back(&event);
        break;
    }
  }
  // A group shown as sent ends, at the latest, where the radio's next bytes arrive.
  std::size_t reply = 0;
  for (Burst& burst : view.sent) {
    const std::int64_t t = burst.event->nanoseconds;
    while (reply < view.received.size() && view.received[reply].event->nanoseconds <= t) ++reply;
    if (reply < view.received.size()) {
      burst.shown.end = std::min(burst.shown.end, view.received[reply].event->nanoseconds);
    }
    burst.shown.end = std::min(burst.shown.end, view.end);
  }
  const std::int64_t end = view.end;
  vpp_on.set(false, end, view.vpp_on);
  vpp_undefined.set(false, end, view.vpp_undefined);
  rts_off.set(false, end, view.rts_off);
  dtr_off.set(false, end, view.dtr_off);
  breaking.set(false, end, view.breaks);
  if (!view.phases.empty()) view.phases.back().span.end = end;
  return view;
}

}  // namespace radprog_trace
