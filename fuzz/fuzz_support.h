// What both fuzz targets share beyond tests/support: an independent judgement of a HEX file
// as the program must read it, an in-memory file the program can open by name, and the
// report of a broken invariant.
#ifndef RADPROG_FUZZ_FUZZ_SUPPORT_H
#define RADPROG_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_platform.h"

namespace fuzz {

enum class HexVerdict {
  kSound,        // every record up to a zero-length one is whole and checksums
  kNoData,       // no colon opens a line
  kFileFormat,   // the file ends inside a record or before a zero-length record, or a
                 // record announces more than 197 data bytes
  kBadChecksum,  // a record's checksum byte is wrong
};

struct HexJudgement {
  HexVerdict verdict = HexVerdict::kNoData;
  int records = 0;  // records before the zero-length one (all of them when sound)
  // When sound: each of those records, length to checksum.
  std::vector<std::vector<std::uint8_t>> record_bytes;
  // When sound: the flash image an erased part holds after every record is programmed
  // (data records of type 00 clear bits, at their address modulo 64 KiB).
  std::vector<std::uint8_t> image;
};

// Judges `size` bytes as a HEX file read in text mode: a carriage return before a line feed
// is dropped, the first Ctrl-Z ends the file, the first record opens after a colon that is
// the first character or follows a line feed, and only 0-9 and A-F are digits (every other
// character between them is passed over).
HexJudgement judge_hex(const std::uint8_t* data, std::size_t size);

// A file held in memory (memfd) that the program opens by its /proc/self/fd path.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the contents with `size` bytes.
  void write(const std::uint8_t* data, std::size_t size);
  void write(const std::string& text);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Prints `what` and the console's last lines and aborts, so that libFuzzer reports a crash.
[[noreturn]] void fail(const char* what, const sim::SimPlatform& platform);

}  // namespace fuzz

#endif
