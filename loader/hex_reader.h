// The Intel HEX record reader: finds the first record, then reads records as raw bytes
// until the zero-length record that ends the data. check_hex_file runs it once over the
// whole file, right after the open, and keeps every record in a fixed store; programming
// sends the stored records, so the file is never read twice.
#ifndef RADPROG_LOADER_HEX_READER_H
#define RADPROG_LOADER_HEX_READER_H

#include <cstdint>

#include "run/run_context.h"

// One record as read, without its colon:
//   0 length N | 1 address high | 2 address low | 3 type | 4..N+3 data | N+4 checksum
constexpr int HEX_RECORD_SIZE = 202;
constexpr int HEX_RECORD_MAX_DATA = HEX_RECORD_SIZE - 5;  // 197
typedef std::uint8_t hex_record[HEX_RECORD_SIZE];

// The store, this_run.hex_store (HEX_STORE_SIZE bytes): every record of the checked file
// back to back as read (N+5 bytes each, laid out as a hex_record), in file order, then one
// zero byte where the zero-length record stood; this_run.hex_store_length bytes of it in use.

// Reads the open this_run.hex_file once, whole, up to its zero-length record, checks every record's
// checksum and keeps the records in the store; then closes the file. A file that fails
// prints its error and ends the program with exit code 2 before the port is opened: a file
// that reads with an error counts as one that cannot be opened, a text that runs past
// HEX_FILE_TEXT_LIMIT or records beyond the store's room get one line of their own.
void check_hex_file();

// Returns once the colon that opens the first record (a colon at the start of a line)
// has been read; otherwise "ERROR : No data in %s" and the program ends.
void skip_to_first_record();
// The value 0-15 of the next digit (0-9, A-F); other characters are passed over. The end
// of the file ends the program with "ERROR : File format.".
std::int16_t read_hex_digit();
// The next two digits as a byte, high half first.
std::int16_t read_hex_byte();
// Fills `record` with the next record and returns true, or returns false at a
// zero-length record. A length above HEX_RECORD_MAX_DATA ends the program as a format error.
bool read_hex_record(hex_record record);
// The checksum byte N+4 of a sound record holds.
std::uint8_t record_checksum(const std::uint8_t* record);

#endif
