// The bench plug: an echo, a lossy echo, a break echo and a modem-line loop, as set.
#include "sim/bench_plug.h"

#include "platform/platform.h"

namespace sim {

BenchPlug::BenchPlug(PlugSettings settings) : settings_(settings) {}

void BenchPlug::on_byte(std::uint8_t byte, Time) {
  ++bytes_received_;
  if (!settings_.echo) return;
  if (settings_.drop_every > 0 && bytes_received_ % settings_.drop_every == 0) return;
  output_.push_back(byte);
  if (settings_.echo_twice) output_.push_back(byte);
}

void BenchPlug::on_lines(bool rts, bool dtr, Time t) {
  line_log_.push_back(Lines{rts, dtr, t});
  if (settings_.lines_lag > 0) {
    // The lag is the same for each change, so changes that arrive in time order also fall due in
    // that order, and the front is the next one.
    lagging_.push_back(Lines{rts, dtr, t + settings_.lines_lag});
    return;
  }
  rts_ = rts;
  dtr_ = dtr;
}

Time BenchPlug::next_event() const { return lagging_.empty() ? kNever : lagging_.front().time; }

void BenchPlug::advance(Time t) {
  // A change due exactly at `t` is applied too; otherwise next_event would go on naming a time
  // already reached.
  while (!lagging_.empty() && lagging_.front().time <= t) {
    rts_ = lagging_.front().rts;
    dtr_ = lagging_.front().dtr;
    lagging_.pop_front();
  }
}

void BenchPlug::on_break(bool on, Time) {
  // A break counts when it ends, not when it starts.
  if (on || !settings_.echo_breaks) return;
  ++breaks_sent_;
  if (settings_.break_zero_byte) output_.push_back(0x00);
}

bool BenchPlug::pop_output(std::uint8_t* byte) {
  if (output_.empty()) return false;
  *byte = output_.front();
  output_.pop_front();
  return true;
}

int BenchPlug::input_lines() const {
  // -1 means the lines are not shown, unlike 0, which means they are all off.
  if (!settings_.show_lines) return -1;
  int lines = settings_.fixed_lines;
  if (settings_.cts_from_rts && rts_) lines |= COM_CTS;
  if (settings_.dsr_from_dtr && dtr_) lines |= COM_DSR;
  return lines;
}

}  // namespace sim
