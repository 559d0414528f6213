// What the end-to-end runs on network ports share: radiosim's start in a scratch folder,
// radprog's end, radiosim's log read as the radio saw the run, and the sample file's image.
// Each test binary gives the paths (RADIOSIM_PATH, RADPROG_SAMPLE_HEX).
#ifndef RADPROG_TESTS_RFC2217_NETWORK_E2E_H
#define RADPROG_TESTS_RFC2217_NETWORK_E2E_H

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/processes.h"
#include "tools/hex_image.h"

namespace network_e2e {

// radiosim unpaced, logging with times into `dir`/radio.log and writing its flash out to
// `dir`/flash.bin at its end; the caller adds the line's own arguments.
inline std::vector<std::string> radiosim_argv(const std::filesystem::path& dir) {
  return {RADIOSIM_PATH,
          "--unpaced",
          "--log-times",
          "--log",
          (dir / "radio.log").string(),
          "--flash-out",
          (dir / "flash.bin").string()};
}

// Reads radprog's output from `fd` into `console` until radprog closes it or `limit`
// passes; radprog's exit code, or -1.
inline int finish_radprog(test_support::Child* radprog, int fd, std::string* console,
                          test_support::Clock::duration limit) {
  test_support::read_until(fd, console, limit, [](const std::string&) { return false; });
  const int status = radprog->wait(std::chrono::seconds(5));
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls the file at `path` until it contains `what`; false when `limit` passes.
inline bool wait_for_text(const std::filesystem::path& path, const std::string& what,
                          test_support::Clock::duration limit) {
  const auto deadline = test_support::Clock::now() + limit;
  while (test_support::read_text(path).find(what) == std::string::npos) {
    if (test_support::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The events of radiosim's log `log` from the erase on that are one of `kinds`, in their
// order, without their times: "rfc2217: RTS on; vpp off; ".
inline std::string after_the_erase(const std::string& log, const std::vector<std::string>& kinds) {
  std::istringstream in(log);
  std::string kept;
  bool erased = false;
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    const std::string text = space == std::string::npos ? line : line.substr(space + 1);
    erased = erased || text == "loader: erase";
    for (const std::string& kind : kinds) {
      if (erased && text == kind) kept += text + "; ";
    }
  }
  return kept;
}

// The flash the sample file gives a radio.
inline void read_sample_image(std::vector<std::uint8_t>* image) {
  std::string error;
  std::vector<hex_image::Record> records;
  ASSERT_TRUE(hex_image::parse(test_support::read_text(RADPROG_SAMPLE_HEX), &records, &error))
      << error;
  const hex_image::Image flash = hex_image::image_of(records);
  image->assign(flash.begin(), flash.end());
}

}  // namespace network_e2e

#endif
