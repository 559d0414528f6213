// Intel HEX text for tests, the soak, the fuzz targets and the benchmark: record lines with
// their checksums, whole files, and the flash image a file of data records leaves.
#ifndef RADPROG_TESTS_SUPPORT_HEX_TEXT_H
#define RADPROG_TESTS_SUPPORT_HEX_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// One record line ":LLAAAATT<data>CC" without a line end. The checksum is the correct one
// plus `checksum_error` (so 1 spoils it).
std::string hex_line(int address, int type, const std::vector<std::uint8_t>& data,
                     int checksum_error = 0);

// A HEX file of records with correct checksums and CR LF line ends: `count` data records
// of `length` bytes from `address` on, then the end record. Data byte i of the file is
// (i * 13 + 7) & 0xFF.
std::string hex_file_text(int count, int length = 16, int address = 0x0100);

// The 64 KiB flash image that an erased part holds after the data records (type 00) of a
// sound HEX text are programmed: each byte ANDed in at its address modulo 64 KiB, as a
// flash part clears bits. Records are read up to the first zero-length one.
std::vector<std::uint8_t> flash_image_of(const std::string& hex_text);

}  // namespace test_support

#endif
