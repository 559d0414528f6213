// Intel HEX text written for tests.
#include "tests/support/hex_text.h"

#include <cstdio>

namespace test_support {

std::string hex_line(int address, int type, const std::vector<std::uint8_t>& data,
                     int checksum_error) {
  std::vector<std::uint8_t> bytes = {
      static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
      static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(type)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  // The sum covers length, address, type and data. The end record's bytes 00 00 00 01 add up to 1,
  // so its checksum is FF; an error of 1 would make it 00.
  unsigned sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  bytes.push_back(static_cast<std::uint8_t>((-sum + static_cast<unsigned>(checksum_error)) & 0xFF));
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
    // The index runs on across records, so record 1 of a file with 16-byte records starts with 16
    // * 13 + 7 = 215, or 0xD7.
    for (int i = 0; i < length; ++i, ++index) data.push_back((index * 13 + 7) & 0xFF);
    text += hex_line(address + r * length, 0, data) + "\r\n";
  }
  return text + ":00000001FF\r\n";
}

std::vector<std::uint8_t> flash_image_of(const std::string& hex_text) {
  std::vector<std::uint8_t> image(65536, 0xFF);
  std::size_t at = 0;
  while ((at = hex_text.find(':', at)) != std::string::npos) {
    // Reads byte i of the record whose colon is at `at`, two digits each: byte 0 is the length, 1
    // and 2 the address, 3 the type, and the data start at 4.
    auto byte = [&](std::size_t i) {
      return static_cast<std::uint8_t>(std::stoi(hex_text.substr(at + 1 + 2 * i, 2), nullptr, 16));
    };
    int length = byte(0);
    if (length == 0) break;
    int address = byte(1) * 256 + byte(2);
    // Records of other types are passed over without changing the image or the address.
    if (byte(3) == 0) {
      for (int i = 0; i < length; ++i) image[(address + i) % image.size()] &= byte(4 + i);
    }
    // Steps past this colon so that the next search finds the following record.
    at += 1;
  }
  return image;
}

}  // namespace test_support
