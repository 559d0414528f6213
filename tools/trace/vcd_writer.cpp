// The run as a VCD file for a logic analyser's viewer: six one-bit signals, the serial data at
// bit level so that a UART decoder shows the bytes again.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/trace/writers.h"

namespace radprog_trace {
namespace {

struct Change {
  std::int64_t time;  // in the file's time unit
  int order;          // keeps changes at one time in the order they were made
  char signal;        // the VCD identifier
  char value;         // '0', '1' or 'x'
};

constexpr char kRts = '!';
constexpr char kDtr = '"';
constexpr char kVpp = '#';
constexpr char kBreak = '$';
constexpr char kTxd = '%';
constexpr char kRxd = '&';

class Changes {
 public:
  explicit Changes(std::int64_t unit) : unit_(unit) {}
  void add(std::int64_t nanoseconds, char signal, char value) {
    changes_.push_back({(nanoseconds + unit_ / 2) / unit_, order_++, signal, value});
  }
  // One byte's frame from `begin`: start bit, data bits, stop bit.
  void frame(std::int64_t begin, long rate, char signal, std::uint8_t byte, bool hidden) {
    const auto bit_at = [&](int bit) {
      return begin + static_cast<std::int64_t>(bit) * 1000000000LL / rate;
    };
    add(bit_at(0), signal, '0');
    for (int bit = 0; bit < 8; ++bit) {
      add(bit_at(bit + 1), signal, hidden ? 'x' : ((byte >> bit) & 1) != 0 ? '1' : '0');
    }
    add(bit_at(9), signal, '1');
  }
  // The file: `header`, the changes in time order, and a last time stamp at `end` (in
  // nanoseconds) with no change, so that a viewer or a decoder sees the line past the last
  // stop bit.
  std::string text(std::string header, std::int64_t end) {
    std::stable_sort(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) {
      return a.time != b.time ? a.time < b.time : a.order < b.order;
    });
    // Only the last value at each time counts, and only a value that differs is written.
    std::string out = std::move(header);
    char last[128] = {};
    std::int64_t written_time = -1;
    for (std::size_t i = 0; i < changes_.size(); ++i) {
      const Change& c = changes_[i];
      bool superseded = false;
      for (std::size_t j = i + 1; j < changes_.size() && changes_[j].time == c.time; ++j) {
        if (changes_[j].signal == c.signal) superseded = true;
      }
      if (superseded || last[static_cast<int>(c.signal)] == c.value) continue;
      if (c.time != written_time) {
        out += '#' + std::to_string(c.time) + '\n';
        written_time = c.time;
      }
      out += c.value;
      out += c.signal;
      out += '\n';
      last[static_cast<int>(c.signal)] = c.value;
    }
    const std::int64_t end_time = (end + unit_ / 2) / unit_;
    if (end_time > written_time) out += '#' + std::to_string(end_time) + '\n';
    return out;
  }

 private:
  std::int64_t unit_;
  int order_ = 0;
  std::vector<Change> changes_;
};

}  // namespace

std::string vcd_text(const Trace& trace, const RunView& view) {
  // A unit that gives every bit at least twenty steps, so that a decoder samples it cleanly.
  const std::int64_t bit = view.bit_time > 0 ? view.bit_time : 104166;
  std::int64_t unit = 1000;
  while (unit > 1 && bit / unit < 20) unit /= 10;
  const long rate = view.rate > 0 ? view.rate : 9600;

  std::string header;
  header += "$comment radprog-trace: " + trace.command_line + " $end\n";
  header += "$comment started " + trace.started + "; line at " + std::to_string(rate) +
            " bit/s, 8N1 $end\n";
  header += unit == 1000 ? "$timescale 1 us $end\n"
                         : "$timescale " + std::to_string(unit) + " ns $end\n";
  header += "$scope module radprog $end\n";
  header += "$var wire 1 ! RTS $end\n$var wire 1 \" DTR $end\n$var wire 1 # VPP $end\n";
  header += "$var wire 1 $ BREAK $end\n$var wire 1 % TXD $end\n$var wire 1 & RXD $end\n";
  header += "$upscope $end\n$enddefinitions $end\n";

  Changes changes(unit);
  changes.add(0, kRts, 'x');
  changes.add(0, kDtr, 'x');
  changes.add(0, kVpp, 'x');
  changes.add(0, kBreak, '0');
  changes.add(0, kTxd, '1');
  changes.add(0, kRxd, '1');
  for (const Event& event : trace.events) {
    if (event.kind == EventKind::kLine) {
      changes.add(event.nanoseconds, kRts, event.rts ? '1' : '0');
      changes.add(event.nanoseconds, kDtr, event.dtr ? '1' : '0');
      const bool defined = event.rts == event.dtr;
      changes.add(event.nanoseconds, kVpp, !defined ? 'x' : event.rts ? '0' : '1');
    } else if (event.kind == EventKind::kBreak) {
      changes.add(event.nanoseconds, kBreak, event.level ? '1' : '0');
      changes.add(event.nanoseconds, kTxd, event.level ? '0' : '1');
    }
  }
  for (const auto* bursts : {&view.sent, &view.received}) {
    const char signal = bursts == &view.sent ? kTxd : kRxd;
    for (const Burst& burst : *bursts) {
      const Event& event = *burst.event;
      for (std::size_t i = 0; i < event.bytes.size(); ++i) {
        changes.frame(burst.wire.begin + wire_time(rate, i),
                      rate, signal, event.bytes[i], event.hidden[i]);
      }
    }
  }
  // The file ends twenty bit times after the last event, or after the last stop bit where
  // bytes came faster than the rate and their frames run later than the trace's events.
  std::int64_t last = view.end;
  for (const auto* bursts : {&view.sent, &view.received}) {
    for (const Burst& burst : *bursts) last = std::max(last, burst.wire.end);
  }
  return changes.text(header, last + 20 * bit);
}

}  // namespace radprog_trace
