// The scenario tests' rig.
#include "tests/scenario/rig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "build_config.h"
#include "control/hex_file.h"
#include "control/run_state.h"

namespace scenario {

std::string hex_line(int address, int type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> bytes = {
      static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
      static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(type)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  bytes.push_back(static_cast<std::uint8_t>(-sum & 0xFF));
  std::string line = ":";
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    line += digits;
  }
  return line;
}

std::string hex_file_text(int count, int length, int address) {
  std::string text;
  int index = 0;
  for (int r = 0; r < count; ++r) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < length; ++i, ++index) data.push_back((index * 13 + 7) & 0xFF);
    text += hex_line(address + r * length, 0, data) + "\r\n";
  }
  return text + ":00000001FF\r\n";
}

std::vector<std::uint8_t> flash_image_of(const std::string& hex_text) {
  std::vector<std::uint8_t> image(sim::kFlashSize, 0xFF);
  std::size_t at = 0;
  while ((at = hex_text.find(':', at)) != std::string::npos) {
    auto byte = [&](std::size_t i) {
      return static_cast<std::uint8_t>(std::stoi(hex_text.substr(at + 1 + 2 * i, 2), nullptr, 16));
    };
    int length = byte(0);
    int address = byte(1) * 256 + byte(2);
    if (length == 0) break;
    if (byte(3) == 0) {
      for (int i = 0; i < length; ++i) image[(address + i) % sim::kFlashSize] = byte(4 + i);
    }
    at += 1;
  }
  return image;
}

std::string test_path(const std::string& name) {
  return testing::TempDir() + "radprog-scenario-" + std::to_string(getpid()) + "/" + name;
}

std::string write_file(const std::string& name, const std::string& contents) {
  std::string path = test_path(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

std::string spinner_output(int bytes) {
  std::string out;
  for (int i = 0; i < bytes / 512; ++i) out += "\b*\b ";
  if (bytes % 512 > 256) out += "\b*";
  return out;
}

sim::RadioSettings sound_radio() {
  sim::RadioSettings settings;
  settings.access_code = RADPROG_BUILD_ACCESS_CODE;
  return settings;
}

Rig::Rig(sim::RadioSettings settings)
    : radio_(std::make_unique<sim::RadioModel>(std::move(settings))),
      platform_(std::make_unique<sim::SimPlatform>(*radio_)) {}

sim::RunResult Rig::run(const std::vector<std::string>& args) {
  sim::RunResult result = sim::run_program(*platform_, args);
  exit_code_ = result.exit_code;
  return result;
}

sim::RunResult Rig::run_with_file(const std::string& hex_text) {
  return run({write_file("firmware.hex", hex_text)});
}

bool Rig::run_step(const std::function<void()>& step, std::int32_t rate) {
  platform_install(platform_.get());
  port_index = 0;
  if (platform_->com_open(0, 3, 8192, 256, rate, 0, 1, 8, 1, 1) != 0) {
    ADD_FAILURE() << "the simulated port did not open";
    return false;
  }
  try {
    step();
    return true;
  } catch (const sim::ProgramExit& exit) {
    exit_code_ = exit.code;
    hex_file_close();
    return false;
  }
}

std::string Rig::sent_bytes() const {
  std::string bytes;
  for (const sim::LineByte& b : platform_->sent()) bytes += static_cast<char>(b.byte);
  return bytes;
}

int Rig::count_sent(const std::string& pattern) const { return occurrences(sent_bytes(), pattern); }

int occurrences(const std::string& text, const std::string& pattern) {
  int count = 0;
  for (std::size_t at = text.find(pattern); at != std::string::npos;
       at = text.find(pattern, at + 1)) {
    ++count;
  }
  return count;
}

sim::Time time_of_first_send(const sim::RadioSettings& settings, const std::string& hex_text,
                             const std::string& pattern) {
  Rig rig(settings);
  rig.run_with_file(hex_text);
  std::size_t at = rig.sent_bytes().find(pattern);
  EXPECT_NE(at, std::string::npos) << "the reference run never sent it";
  return at == std::string::npos ? 0 : rig.platform().sent()[at].time;
}

std::string after(const std::string& console, const std::string& from) {
  std::size_t at = console.find(from);
  return at == std::string::npos ? std::string() : console.substr(at);
}

}  // namespace scenario
