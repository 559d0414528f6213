// radprog-trace: a line trace written by radprog, radprog-personality or radprog-check as a
// picture (svg), as a logic analyser's file (vcd) or as a summary.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "build_config.h"
#include "tools/trace/run_view.h"
#include "tools/trace/trace_reader.h"
#include "tools/trace/writers.h"

namespace {

constexpr char kUsage[] =
    "usage: radprog-trace svg TRACE [-o FILE]\n"
    "       radprog-trace vcd TRACE [-o FILE]\n"
    "       radprog-trace summary TRACE [-o FILE]\n"
    "A trace is the file RADPROG_TRACE names. svg draws the run as one picture, vcd writes\n"
    "RTS, DTR, VPP, BREAK, TXD and RXD at bit level for a logic analyser's viewer, summary\n"
    "tells the run in about twenty lines. Without -o the result goes to standard output.\n";

// A trace is text of a few MiB at most; this bounds what a wrong file can make us read.
constexpr long kMaxTraceBytes = 512L * 1024 * 1024;

// Returns the exit status 1, so main can report and leave in one statement. Wrong usage exits with
// 2 instead.
int fail(const std::string& text) {
  std::fprintf(stderr, "radprog-trace: %s\n", text.c_str());
  return 1;
}

// Appends to text without clearing it, so the caller passes an empty string. On false, error is
// set and text may hold part of the file.
bool read_file(const char* path, std::string& text, std::string& error) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
    // Tested after each append, so text can pass the limit by at most one 64 KiB buffer before
    // reading stops. A file of exactly 512 MiB is still accepted.
    if (static_cast<long>(text.size()) > kMaxTraceBytes) {
      std::fclose(file);
      error = std::string(path) + ": larger than any trace (512 MiB)";
      return false;
    }
  }
  // fread returns 0 both at the end of the file and on an error. Only ferror tells them apart, and
  // it must be asked before fclose ends the stream.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = std::string(path) + ": read error";
    return false;
  }
  return true;
}

bool write_file(const char* path, const std::string& text, std::string& error) {
  // A null path selects standard output, so the failure branch below is reached only with a real
  // path to name.
  std::FILE* file = path == nullptr ? stdout : std::fopen(path, "wb");
  if (file == nullptr) {
    error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered bytes may reach the disk only here, so a full disk can show up this late. The call
  // stands left of "&& ok" so that the file is closed even after a short fwrite. Standard output
  // is flushed but stays open.
  ok = (path == nullptr ? std::fflush(file) : std::fclose(file)) == 0 && ok;
  if (!ok) {
    error = std::string(path == nullptr ? "standard output" : path) + ": write error";
    // A truncated result is not left behind to be taken for a whole one.
    if (path != nullptr) std::remove(path);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("radprog-trace %s\n", RADPROG_VERSION);
    return 0;
  }
  const char* output = nullptr;
  // The option is accepted only after the trace: "svg -o out.svg run" also gives argc 5, but
  // argv[3] is then "out.svg", so it ends in the usage text.
  if (argc == 5 && std::strcmp(argv[3], "-o") == 0) {
    output = argv[4];
  } else if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string what = argv[1];
  // Checking the command before any file is read also lets the selection below treat whatever is
  // neither svg nor vcd as summary.
  if (what != "svg" && what != "vcd" && what != "summary") {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string text, error;
  if (!read_file(argv[2], text, error)) return fail(error);
  radprog_trace::Trace trace;
  if (!radprog_trace::read_trace(text, RADPROG_VERSION, trace, error)) {
    return fail(std::string(argv[2]) + ": " + error);
  }
  const radprog_trace::RunView view = radprog_trace::view_run(trace);
  const std::string result = what == "svg"   ? radprog_trace::svg_text(trace, view)
                             : what == "vcd" ? radprog_trace::vcd_text(trace, view)
                                             : radprog_trace::summary_text(trace, view);
  // The output is opened only once the whole result is in memory, so a trace that fails to read or
  // parse leaves an existing output file untouched.
  if (!write_file(output, result, error)) return fail(error);
  return 0;
}
