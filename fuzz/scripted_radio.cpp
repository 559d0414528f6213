// The run fuzzer's scripted radio.
#include "fuzz/scripted_radio.h"

namespace fuzz {

// Each byte moves the deadline on, so a burst ends only after a gap of two byte times at the
// current rate.
void ScriptedRadio::on_byte(std::uint8_t, sim::Time t) { quiet_at_ = t + 2 * byte_time_; }
void ScriptedRadio::on_lines(bool, bool, sim::Time) {}
void ScriptedRadio::on_break(bool, sim::Time) {}
void ScriptedRadio::on_rate(std::int32_t rate) { byte_time_ = sim::byte_time(rate); }

sim::Time ScriptedRadio::next_event() const {
  sim::Time next = quiet_at_;
  if (!replies_.empty() && replies_.begin()->first < next) next = replies_.begin()->first;
  return next;
}

void ScriptedRadio::advance(sim::Time t) {
  for (;;) {
    sim::Time next = next_event();
    if (next > t) return;
    // On a tie the burst goes first. Its deadline is cleared before answering, or this loop would
    // find the same event forever; a reply with no delay goes out on a later pass.
    if (next == quiet_at_) {
      quiet_at_ = sim::kNever;
      answer_burst(next);
    } else {
      auto first = replies_.begin();
      output_.insert(output_.end(), first->second.begin(), first->second.end());
      replies_.erase(first);
    }
  }
}

bool ScriptedRadio::pop_output(std::uint8_t* byte) {
  if (taken_ == output_.size()) return false;
  *byte = output_[taken_++];
  return true;
}

void ScriptedRadio::answer_burst(sim::Time t) {
  if (input_.empty()) return;
  std::uint8_t op = input_.next();
  // Op 0x29 gives 5 * 5 / 4 = 6.25 ticks and case 1; the longest delay is 31 * 31 / 4 = 240.25
  // ticks.
  sim::Time delay = (op >> 3) * (op >> 3) * sim::kTick / 4;
  std::vector<std::uint8_t> reply;
  switch (op & 7) {
    case 0:
      break;
    case 1:
      reply.push_back(input_.next());
      break;
    case 2:
      for (int n = input_.next() % 16 + 1; n > 0; --n) reply.push_back(input_.next());
      break;
    case 3:
      reply.push_back(0x01);
      break;
    case 4:
      reply.push_back('>');
      break;
    case 5: {
      std::uint8_t b = input_.next();
      std::uint8_t code = b < 0x80 ? 0x18 : b < 0xC0 ? 0x20 : b;
      reply = {0x00, 0x00, code, 0x12, 0x9A};
      break;
    }
    case 6: {
      std::uint8_t b = input_.next();
      // 0x83 gives 3 * 64 = 192 bytes, and 0x80 gives none, so no reply is queued.
      int size = (b & 0x80) ? (b & 0x7F) * 64 : (b & 1) ? 7968 : 6144;
      for (int i = 0; i < size; ++i) reply.push_back(static_cast<std::uint8_t>(i * 7 + 3));
      // Only the two full sizes get here, which keeps index 1000 in range.
      if (!(b & 0x80) && (b & 2)) reply[1000] ^= 0x5A;
      break;
    }
    case 7:
      reply.push_back(0x02);
      break;
  }
  // A short delay can let this reply overtake an earlier burst's.
  if (!reply.empty()) replies_.emplace(t + delay, std::move(reply));
}

}  // namespace fuzz
