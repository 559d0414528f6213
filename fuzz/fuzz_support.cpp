// The fuzz targets' shared support. The HEX judgement works on the whole text at once (the
// text-mode view first, then the digit stream), unlike the program's character-at-a-time
// reader, so that the two are not the same code twice.
#include "fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

constexpr int kMaxDataBytes = 197;

// The characters the program reads: cut at the first Ctrl-Z, CR LF become LF.
std::string text_mode_view(const std::uint8_t* data, std::size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  std::size_t ctrl_z = raw.find('\x1a');
  if (ctrl_z != std::string::npos) raw.resize(ctrl_z);
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  return text;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HexJudgement judge_hex(const std::uint8_t* data, std::size_t size) {
  HexJudgement judgement;
  std::string text = text_mode_view(data, size);

  std::size_t start;
  if (!text.empty() && text[0] == ':') {
    start = 1;
  } else {
    std::size_t at = text.find("\n:");
    if (at == std::string::npos) return judgement;  // kNoData
    start = at + 2;
  }

  std::vector<std::uint8_t> bytes;  // every whole digit pair after the first colon
  int high = -1;
  for (std::size_t i = start; i < text.size(); ++i) {
    int value = digit_value(text[i]);
    if (value < 0) continue;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + value));
      high = -1;
    }
  }

  std::vector<std::uint8_t> image(65536, 0xFF);
  std::size_t at = 0;
  for (;;) {
    if (at >= bytes.size()) {
      judgement.verdict = HexVerdict::kFileFormat;
      return judgement;
    }
    int length = bytes[at];
    if (length == 0) break;
    if (length > kMaxDataBytes || at + 5 + length > bytes.size()) {
      judgement.verdict = HexVerdict::kFileFormat;
      return judgement;
    }
    unsigned sum = 0;
    for (int i = 0; i < length + 5; ++i) sum += bytes[at + i];
    if ((sum & 0xFF) != 0) {
      judgement.verdict = HexVerdict::kBadChecksum;
      return judgement;
    }
    unsigned address = bytes[at + 1] * 256u + bytes[at + 2];
    if (bytes[at + 3] == 0x00) {
      for (int i = 0; i < length; ++i) image[(address + i) & 0xFFFF] &= bytes[at + 4 + i];
    }
    ++judgement.records;
    judgement.record_bytes.emplace_back(
        bytes.begin() + static_cast<std::ptrdiff_t>(at),
        bytes.begin() + static_cast<std::ptrdiff_t>(at) + 5 + length);
    at += 5 + length;
  }
  judgement.verdict = HexVerdict::kSound;
  judgement.image = std::move(image);
  return judgement;
}

MemoryFile::MemoryFile() {
  fd_ = memfd_create("radprog-fuzz-hex", 0);
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() { close(fd_); }

void MemoryFile::write(const std::uint8_t* data, std::size_t size) {
  if (ftruncate(fd_, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void MemoryFile::write(const std::string& text) {
  write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void fail(const char* what, const sim::SimPlatform& platform) {
  const std::string& console = platform.console();
  std::string tail;
  // Carriage returns and backspaces shown as \r and \b, so that a log keeps every line.
  for (std::size_t i = console.size() > 600 ? console.size() - 600 : 0; i < console.size(); ++i) {
    char c = console[i];
    tail += c == '\r' ? std::string("\\r") : c == '\b' ? std::string("\\b") : std::string(1, c);
  }
  std::fprintf(stderr, "\nINVARIANT BROKEN: %s\nat virtual time %.3f s; console tail:\n%s\n", what,
               static_cast<double>(platform.now()) / sim::kUnitsPerSecond, tail.c_str());
  std::abort();
}

}  // namespace fuzz
