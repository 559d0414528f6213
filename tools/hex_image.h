// Intel HEX to the 64 KiB flash image that a loader leaves behind when it erases the part
// (every byte 0xFF) and then programs the file's data records. Shared by the hex_image tool
// (the demo's check) and the end-to-end tests; independent of the program's own reader.
#ifndef RADPROG_TOOLS_HEX_IMAGE_H
#define RADPROG_TOOLS_HEX_IMAGE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hex_image {

constexpr std::size_t kImageSize = 65536;
using Image = std::array<std::uint8_t, kImageSize>;

struct Record {
  std::uint16_t address = 0;
  std::uint8_t type = 0;
  std::vector<std::uint8_t> data;
};

// Parses `text`: one record per line that begins with ':' (CR LF or LF line ends; other lines
// are skipped), up to the first record of length zero. Fills `records` with the records
// before it and returns true; returns false with a message in `error` on a malformed line, a
// bad checksum or a missing end record.
inline bool parse(const std::string& text, std::vector<Record>* records, std::string* error) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  records->clear();
  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != ':') continue;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
      int high = digit(line[i]);
      int low = digit(line[i + 1]);
      if (high < 0 || low < 0) break;
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    if (bytes.size() < 5 || bytes.size() != bytes[0] + 5u || line.size() != 1 + 2 * bytes.size()) {
      *error = "line " + std::to_string(line_number) + ": not a HEX record";
      return false;
    }
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    if (sum != 0) {
      *error = "line " + std::to_string(line_number) + ": bad checksum";
      return false;
    }
    if (bytes[0] == 0) return true;
    Record record;
    record.address = static_cast<std::uint16_t>(bytes[1] * 256 + bytes[2]);
    record.type = bytes[3];
    record.data.assign(bytes.begin() + 4, bytes.end() - 1);
    records->push_back(record);
  }
  *error = "no end record";
  return false;
}

// The image after an erase and the programming of `records`: data records (type 00) at their
// 16-bit address, wrapping at 64 KiB; records of other types leave it unchanged.
inline Image image_of(const std::vector<Record>& records) {
  Image image;
  image.fill(0xFF);
  for (const Record& record : records) {
    if (record.type != 0) continue;
    for (std::size_t i = 0; i < record.data.size(); ++i) {
      image[(record.address + i) % kImageSize] = record.data[i];
    }
  }
  return image;
}

}  // namespace hex_image

#endif
