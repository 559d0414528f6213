// The Intel HEX record reader: finds the first record, then delivers records as raw bytes
// until the zero-length record that ends the data.
#ifndef RADPROG_LOADER_HEX_READER_H
#define RADPROG_LOADER_HEX_READER_H

#include <cstdint>

// One record as read, without its colon:
//   0 length N | 1 address high | 2 address low | 3 type | 4..N+3 data | N+4 checksum
constexpr int HEX_RECORD_SIZE = 202;
constexpr int HEX_RECORD_MAX_DATA = HEX_RECORD_SIZE - 5;  // 197
typedef std::uint8_t hex_record[HEX_RECORD_SIZE];

// Returns once the colon that opens the first record (a colon at the start of a line)
// has been read; otherwise "ERROR : No data in %s" and the run ends.
void skip_to_first_record();
// The value 0-15 of the next digit (0-9, A-F); other characters are passed over. The end
// of the file ends the run with "ERROR : File format.".
std::int16_t read_hex_digit();
// The next two digits as a byte, high half first.
std::int16_t read_hex_byte();
// Fills `record` with the next record and returns true, or returns false at a
// zero-length record. A length above HEX_RECORD_MAX_DATA ends the run as a format error.
bool read_hex_record(hex_record record);
// The checksum byte N+4 of a sound record holds.
std::uint8_t record_checksum(const hex_record record);

#endif
