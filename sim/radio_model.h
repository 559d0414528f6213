// The radio model: an 80C52-based radio as radprog meets it. Its running firmware answers
// the service commands ("U", "GE", "GA", "GD", "G9", the break) over a personality kept
// in an EEPROM; with the Vpp supply on (RTS and DTR both off) for longer than a watchdog
// period it resets into its loader, which answers the access code and then zeroes, erases
// and programs a 64 KiB flash image record by record; Vpp off resets the loader into the
// running firmware (a firmware that is still running stays as it is). A reset drops what
// the radio had not yet sent and its unfinished work. Every behaviour a test needs, faults
// included, is a setting.
#ifndef RADPROG_SIM_RADIO_MODEL_H
#define RADPROG_SIM_RADIO_MODEL_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/radio.h"

namespace sim {

// The model writes the radio's side of every exchange again on purpose (the command and
// reply bytes, the EEPROM sizes, the watchdog period): an independent reading of the radio,
// so that a wrong constant in the program fails a test instead of agreeing with itself.
// Loader command and reply bytes.
constexpr std::uint8_t kLoaderProgram = 0x00;
constexpr std::uint8_t kLoaderErase = 0x01;
constexpr std::uint8_t kLoaderZero = 0x02;
constexpr std::uint8_t kLoaderFail = 0x00;
constexpr std::uint8_t kLoaderOk = 0x01;
constexpr std::uint8_t kLoaderResend = 0x02;

constexpr std::size_t kFlashSize = 65536;

// How the running firmware reacts to the wake-up.
enum class WakeBehaviour {
  kAnswersU,      // "U" -> ">"
  kAfterBreak,    // silent until a break has been seen, then "U" -> ">"
  kAnswersProbe,  // in programming mode from every reset on: "U" gets no answer, "GE" does
  kNever,         // silent to everything
};

struct RadioSettings {
  // Running firmware and its EEPROM.
  WakeBehaviour wake = WakeBehaviour::kAnswersU;
  std::uint8_t id_byte1 = 0x00;  // identification bytes 1 and 2 (not interpreted)
  std::uint8_t id_byte2 = 0x00;
  std::uint8_t size_code = 0x18;  // 0x18: 6144-byte EEPROM, 0x20: 7968; others as given
  std::uint8_t revision_high = 0x12;
  std::uint8_t revision_low = 0x9A;
  // EEPROM contents; when empty, a generated pattern of the size the size code gives
  // (6144 for any code but 0x20).
  std::vector<std::uint8_t> eeprom;
  Time block_write_time = 5 * kUnitsPerSecond / 1000;  // one "GD" block into the EEPROM
  int extra_id_bytes = 0;                              // bytes sent after the 5-byte identification
  // The first "GE" is answered with these bytes instead (empty: as every other): a radio
  // that answers the wake-up's probe with something else than its identification.
  std::vector<std::uint8_t> first_id_reply;
  int ga_stop_after = -1;         // the first "GA" sends only this many bytes (-1: all)
  std::uint8_t wake_reply = '>';  // the answer to "U"; another byte still enters programming mode
  int differing_reads = 0;  // the first k "GA" answers each carry one byte changed (a new one each)
  // After the flashing (the loader reset into the firmware by Vpp off) the firmware takes
  // this long to restart and ignores the line meanwhile; a radio that never wakes after the
  // flashing ignores it from then on.
  Time firmware_restart_time = 3 * kUnitsPerSecond;
  bool wakes_after_flashing = true;

  // Faults around the flashing.
  int corrupt_bytes_during_flash = 0;  // EEPROM bytes changed when the first record is programmed
  int failed_restores = 0;  // the next k restores (series of "GD" from address 0) write nothing

  // Loader.
  std::string access_code;  // the five characters the loader expects
  Time watchdog_period = 2 * kUnitsPerSecond;
  bool loader_never_wakes = false;               // the access code is never answered
  int wrong_access_replies = 0;                  // answer the access code this many times with...
  std::uint8_t wrong_access_byte = kLoaderFail;  // ...this byte before LOADER_OK
  std::vector<std::uint8_t> after_access_ok;     // bytes the loader sends after its LOADER_OK
  Time zero_time = kUnitsPerSecond / 2;
  Time erase_time = kUnitsPerSecond;
  Time program_time = 0;                // per record
  std::uint8_t zero_reply = kLoaderOk;  // FAIL or any other byte for the fault
  std::uint8_t erase_reply = kLoaderOk;
  // Record numbers count accepted records from 0, so a record asked again keeps its number.
  // A wrong record checksum is always answered with LOADER_RESEND.
  int resend_record = -1;                 // this record is answered with LOADER_RESEND...
  int resend_count = 0;                   // ...this many times before it is judged again
  int fail_record = -1;                   // this record is answered with LOADER_FAIL...
  std::uint8_t fail_reply = kLoaderFail;  // ...or with this byte instead (an odd reply)

  // On a pseudo-terminal there are no modem lines: the access code itself says that the
  // loader is up, and a "U" after programming that the running firmware is back.
  bool vpp_from_access_code = false;
};

enum class RadioMode { kFirmware, kProgramming, kLoaderLocked, kLoader };

class RadioModel : public Radio {
 public:
  explicit RadioModel(RadioSettings settings);
  ~RadioModel() override;
  RadioModel(const RadioModel&) = delete;
  RadioModel& operator=(const RadioModel&) = delete;

  // Radio
  void on_byte(std::uint8_t byte, Time t) override;
  void on_lines(bool rts, bool dtr, Time t) override;
  void on_break(bool on, Time t) override;
  Time next_event() const override;
  void advance(Time t) override;
  bool pop_output(std::uint8_t* byte) override;

  // What a test looks at.
  RadioMode mode() const;
  bool vpp_on() const;
  // The flash image: 0xFF at first; zero clears it, erase sets it to 0xFF, and programming a
  // data record clears bits (the image byte AND the record's byte), as a flash part does.
  const std::array<std::uint8_t, kFlashSize>& flash() const;
  const std::vector<std::uint8_t>& eeprom() const;
  const std::vector<std::uint8_t>& original_eeprom() const;  // as at construction
  int zero_commands() const;
  int erase_commands() const;
  int records_programmed() const;  // records answered with LOADER_OK
  int record_sends() const;        // every record send received, resends included
  int restores_started() const;
  int blocks_written() const;     // "GD" blocks written (those of a failing restore are not)
  int shutdown_commands() const;  // "G9" seen in the running firmware
  int breaks_seen() const;

  // One line per event the radio saw or did ("firmware: U -> >", "vpp on", "loader: erase",
  // "loader: record 3 at 0120 ok", ...). The access code's characters never appear.
  void set_log(std::function<void(const std::string&)> log);

 private:
  struct Impl;
  // The model's state lives in the implementation file.
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#endif
