// A radio for the run fuzzer: it answers each burst of host bytes as the next instruction
// of the fuzzer's input says (which bytes, after what delay) and is silent once the input
// is used up. It never interprets what the host sends.
#ifndef RADPROG_FUZZ_SCRIPTED_RADIO_H
#define RADPROG_FUZZ_SCRIPTED_RADIO_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/radio.h"

namespace fuzz {

// The fuzzer's input read front to back; bytes past its end read as 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  bool empty() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A burst ends when the line has been quiet for two byte times. Its instruction, one op
// byte and what the op takes: delay (op >> 3)^2 / 4 ticks after the burst, then by op & 7:
//   0 nothing   1 one byte b        2 n = b % 16 + 1 bytes follow   3 0x01 (LOADER_OK)
//   4 '>'       5 identification 00 00 code 12 9A, code from b: < 0x80 0x18, < 0xC0 0x20,
//                 else b itself
//   6 a personality image from b: b & 0x80 ? (b & 0x7F) * 64 bytes : b & 1 ? 7968 : 6144;
//                 byte i is i * 7 + 3, with byte 1000 changed when !(b & 0x80) && (b & 2)
//   7 0x02 (LOADER_RESEND)
class ScriptedRadio final : public sim::Radio {
 public:
  explicit ScriptedRadio(Input& input) : input_(input) {}

  void on_byte(std::uint8_t byte, sim::Time t) override;
  void on_lines(bool rts, bool dtr, sim::Time t) override;
  void on_break(bool on, sim::Time t) override;
  void on_rate(std::int32_t rate) override;
  sim::Time next_event() const override;
  void advance(sim::Time t) override;
  bool pop_output(std::uint8_t* byte) override;

 private:
  void answer_burst(sim::Time t);

  Input& input_;
  sim::Time byte_time_ = sim::byte_time(9600);
  sim::Time quiet_at_ = sim::kNever;
  std::multimap<sim::Time, std::vector<std::uint8_t>> replies_;  // equal times keep order
  std::vector<std::uint8_t> output_;
  std::size_t taken_ = 0;  // bytes of output_ already on the line
};

}  // namespace fuzz

#endif
