// What stands at the end of the line when no radio does: a plug on the bench. It can echo
// what the host sends (TX wired to RX), drop some of it (a bad wire), send a break back
// when the host's ends, and loop RTS to CTS and DTR to DSR, each a setting, so that the
// bench checks are tested against good and bad plugs.
#ifndef RADPROG_SIM_BENCH_PLUG_H
#define RADPROG_SIM_BENCH_PLUG_H

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/radio.h"

namespace sim {

struct PlugSettings {
  bool echo = true;         // every byte the host sends comes back
  int drop_every = 0;       // with echo: every n-th byte is lost (0: none)
  bool echo_twice = false;  // with echo: each byte comes back twice (an echo on top of the loop)
  bool echo_breaks = true;
  bool show_breaks = true;       // the host's port counts received breaks
  bool break_zero_byte = false;  // a break that comes back also reads as a zero byte
  // The input lines: shown at all, and which output line drives each (or none).
  bool show_lines = true;
  bool cts_from_rts = true;
  bool dsr_from_dtr = true;
  int fixed_lines = 0;  // input-line bits that are always on (COM_DCD, COM_RI, ...)
  // How late the input lines follow RTS and DTR (0: at once), as a network port shows them
  // only with its server's notice.
  Time lines_lag = 0;
};

class BenchPlug final : public Radio {
 public:
  explicit BenchPlug(PlugSettings settings = PlugSettings{});

  void on_byte(std::uint8_t byte, Time t) override;
  void on_lines(bool rts, bool dtr, Time t) override;
  void on_break(bool on, Time t) override;
  Time next_event() const override;
  void advance(Time t) override;
  bool pop_output(std::uint8_t* byte) override;
  int input_lines() const override;
  int breaks_sent() const override { return settings_.show_breaks ? breaks_sent_ : -1; }

  // Every (rts, dtr) pair the plug saw, in order.
  struct Lines {
    bool rts;
    bool dtr;
    Time time;
  };
  const std::vector<Lines>& line_log() const { return line_log_; }
  int bytes_received() const { return bytes_received_; }

 private:
  PlugSettings settings_;
  std::deque<std::uint8_t> output_;
  bool rts_ = false;
  bool dtr_ = false;
  int bytes_received_ = 0;
  int breaks_sent_ = 0;
  std::vector<Lines> line_log_;
  std::deque<Lines> lagging_;  // changes the input lines show only at their time
};

}  // namespace sim

#endif
