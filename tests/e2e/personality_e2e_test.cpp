// The personality's copy on disk and the companion: the restore command radprog notes
// after failed restores, a copy complete and private after a SIGKILL, a copy that cannot
// be saved, and radprog-personality's save, compare and refusals.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using test_support::Child;
using test_support::Clock;
using test_support::Pipe;
using test_support::read_bytes;
using test_support::read_text;
using test_support::read_until;
using test_support::write_bytes;

TEST_F(EndToEnd, TenFailedRestoresThenTheNotedCommandRestoresTheSavedCopy) {
  const std::string eeprom = distinct_eeprom();
  const std::vector<std::uint8_t> before(eeprom.begin(), eeprom.end());
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  ASSERT_NO_FATAL_FAILURE(start_radiosim(
      {"--eeprom", (dir_ / "eeprom-in.bin").string(), "--corrupt", "10", "--fail-restores", "10"}));
  // Ten restores of 384 blocks, each block taking the radio 5 ms, come on top of a run.
  EXPECT_EQ(run_radprog(RADPROG_SAMPLE_HEX, {}, seconds(100)), 0);
  const std::string failed = "The eeprom write has failed.\nThe eeprom is still corrupted\n";
  EXPECT_EQ(count_lines_with(console_, "The eeprom is still corrupted"), 10);
  EXPECT_NE(console_.find(failed + kClosing), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  const std::vector<std::uint8_t> corrupted = read_bytes(dir_ / "eeprom.bin");
  ASSERT_EQ(corrupted.size(), kPersonality6k);
  EXPECT_FALSE(corrupted == before) << "the radio was meant to stay corrupted";

  // Standard error names the copy and the command that writes it back.
  const std::vector<fs::path> files = copy_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(read_bytes(files[0]) == before) << "the copy is the personality before the flashing";
  const std::string errors = read_text(dir_ / "radprog.err");
  const std::string prefix = "radprog: to restore it: ";
  const std::size_t at = errors.find(prefix);
  ASSERT_NE(at, std::string::npos) << errors;
  const std::string command =
      errors.substr(at + prefix.size(), errors.find('\n', at) - at - prefix.size());
  // It names the device the setting gave, so that it works pasted into any shell.
  const std::string device = "RADPROG_COM1='" + slave_path_ + "' ";
  EXPECT_EQ(command, device + "radprog-personality restore '" + files[0].string() + "' -1 /9600");

  // The same radio, its corrupted EEPROM in a second session: the command as printed, but
  // for the device, which a new session of the simulated radio gets anew.
  ASSERT_NO_FATAL_FAILURE(
      start_radiosim({"--eeprom", (dir_ / "eeprom.bin").string(), "--eeprom-out",
                      (dir_ / "eeprom-restored.bin").string()}));
  ASSERT_EQ(command.rfind(device, 0), 0u);
  const std::string pasted = "RADPROG_COM1='" + slave_path_ + "' " + command.substr(device.size());
  std::string restore_console;
  EXPECT_EQ(run_shell_command(pasted, &restore_console), 0) << read_text(dir_ / "companion.err");
  EXPECT_NE(restore_console.find("The eeprom has been restored\n"), std::string::npos)
      << restore_console;
  EXPECT_TRUE(ends_with(restore_console, kClosing));
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_TRUE(read_bytes(dir_ / "eeprom-restored.bin") == before)
      << "the EEPROM differs from the personality before the flashing";

  // A third session compares the radio with the copy.
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--eeprom", (dir_ / "eeprom-restored.bin").string()}));
  std::string compare_console;
  EXPECT_EQ(run_shell_command("radprog-personality compare '" + files[0].string() + "'",
                              &compare_console),
            0)
      << compare_console;
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

TEST_F(EndToEnd, SigkillRightAfterVppWentOnLeavesACompletePrivateCopy) {
  const std::string eeprom = distinct_eeprom();
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--eeprom", (dir_ / "eeprom-in.bin").string()}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd);
  close(null_fd);
  const std::string vpp_on = "Switching power with rts and dtr\n";
  ASSERT_TRUE(read_until(output_.read_end(), &console_, seconds(40), [&](const std::string& t) {
    return t.find(vpp_on) != std::string::npos;
  }));
  ASSERT_NE(console_.find(vpp_on), std::string::npos) << console_;
  ASSERT_EQ(kill(radprog_.pid(), SIGKILL), 0);
  const int status = radprog_.wait(seconds(5));
  ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const std::vector<fs::path> files = copy_files();
  ASSERT_EQ(files.size(), 1u) << "one copy and no temporary file";
  EXPECT_EQ(files[0].filename().string().substr(0, 8), "129A-6k-");
  EXPECT_EQ(files[0].extension(), ".bin");
  EXPECT_EQ(read_text(files[0]), eeprom);
  struct stat file_status {};
  ASSERT_EQ(stat(files[0].c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 07777, 0600u);
  struct stat folder_status {};
  ASSERT_EQ(stat(copies().c_str(), &folder_status), 0);
  EXPECT_EQ(folder_status.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(copies().parent_path().c_str(), &folder_status), 0);
  EXPECT_EQ(folder_status.st_mode & 07777, 0700u) << "parents made on the way are private too";
}

TEST_F(EndToEnd, CompanionSavesAndComparesWithTheLinesOn) {
  const std::string eeprom = distinct_eeprom();
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  const fs::path saved = dir_ / "saved personality.bin";
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--eeprom", (dir_ / "eeprom-in.bin").string()}));
  std::string console;
  EXPECT_EQ(run_shell_command("radprog-personality save '" + saved.string() + "'", &console), 0)
      << console;
  EXPECT_NE(console.find("Current personality information has been saved\n"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(read_text(saved), eeprom);
  struct stat file_status {};
  ASSERT_EQ(stat(saved.c_str(), &file_status), 0);
  EXPECT_EQ(file_status.st_mode & 07777, 0600u);
  // A pseudo-terminal has no modem lines: the radio sees no sign of Vpp.
  EXPECT_EQ(count_lines_with(log_, "vpp on"), 0);
  EXPECT_EQ(count_lines_with(log_, "firmware: G9"), 1);

  std::string other = eeprom;
  other[3000] = static_cast<char>(other[3000] ^ 0x01);
  write_bytes(dir_ / "other.bin", other);
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--eeprom", (dir_ / "eeprom-in.bin").string()}));
  console.clear();
  EXPECT_EQ(
      run_shell_command("radprog-personality compare " + (dir_ / "other.bin").string(), &console),
      1)
      << console;
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

// A verified personality that cannot be kept on disk (here the file size limit stops its
// write, as a full disk would) ends the run before Vpp goes on, the radio as it was.
TEST_F(EndToEnd, CopyThatCannotBeSavedEndsTheRunBeforeVppGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start_radiosim({}));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_radprog(RADPROG_SAMPLE_HEX, null_fd, {}, line_log_environment(),
                "ulimit -f 8");  // blocks of 512 bytes: less than a personality
  close(null_fd);
  EXPECT_EQ(finish_radprog(), 1);
  const std::string saved = "Current personality information has been saved\n";
  EXPECT_EQ(console_, up_to_loader().substr(0, up_to_loader().find(saved) + saved.size()) +
                          "Programming cancelled.\n" + kClosing);
  const std::string errors = test_support::notes_before_result(read_text(dir_ / "radprog.err"));
  EXPECT_EQ(errors.rfind("radprog: the personality was not saved on disk: cannot write ", 0), 0u)
      << errors;
  EXPECT_TRUE(ends_with(errors,
                        ": File too large\nradprog: nothing was flashed: make room on the disk, or "
                        "set RADPROG_PERSONALITY_DIR to another folder, or to \"off\" to flash "
                        "without a copy\n"))
      << errors;
  EXPECT_TRUE(copy_files().empty()) << "a temporary file was left";
  const LineRequests lines = line_requests(dir_ / "lines.log", slave_path_);
  EXPECT_FALSE(lines.vpp_switched_on) << lines.all;
  EXPECT_TRUE(lines.ended_with_both_on) << lines.all;
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(count_lines_with(log_, "loader:"), 0) << log_;
}

// A FILE without a folder is the working folder's, as a user types it in a shell.
TEST_F(EndToEnd, CompanionSavesToARelativeName) {
  const std::string eeprom = distinct_eeprom();
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  ASSERT_NO_FATAL_FAILURE(start_radiosim({"--eeprom", (dir_ / "eeprom-in.bin").string()}));
  std::string console;
  EXPECT_EQ(run_shell_command("cd '" + dir_.string() + "' && radprog-personality save backup.bin",
                              &console),
            0)
      << console;
  EXPECT_NE(console.find("The personality is saved in backup.bin\n"), std::string::npos) << console;
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
  EXPECT_EQ(read_text(dir_ / "backup.bin"), eeprom);
}

// What save must never replace is refused before the port opens (no radio is there to
// answer), the thing left as it was.
struct SaveRefusal {
  const char* name;
  const char* make;  // a shell command that makes $T
  const char* kind;
  bool needs_root;
};

class CompanionSaveRefusal : public EndToEnd, public ::testing::WithParamInterface<SaveRefusal> {};

TEST_P(CompanionSaveRefusal, LeavesItAloneBeforeThePortOpens) {
  const SaveRefusal& row = GetParam();
  if (row.needs_root && geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const fs::path target = dir_ / "target";
  write_bytes(dir_ / "elsewhere", "kept");
  std::string console;
  const std::string quoted = "'" + target.string() + "'";
  const std::string make = std::string("T=") + quoted + "; " + row.make;
  ASSERT_EQ(
      run_shell_command(make + " && stat -c %i:%F " + quoted + " >'" + (dir_ / "before").string() +
                            "' && radprog-personality save " + quoted + " -1",
                        &console),
      2);
  EXPECT_EQ(console,
            test_support::kPersonalityBanner + "ERROR : Can't write " + target.string() + ".\n");
  EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "companion.err")),
            "radprog-personality: cannot write " + target.string() + ": it is " + row.kind +
                ", and only a regular file or a new name is written\n");
  std::string after;
  ASSERT_EQ(run_shell_command("stat -c %i:%F " + quoted, &after), 0);
  EXPECT_EQ(after, read_text(dir_ / "before")) << "it was replaced";
  EXPECT_EQ(read_text(dir_ / "elsewhere"), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CompanionSaveRefusal,
    ::testing::Values(
        SaveRefusal{"symbolic_link", "ln -s elsewhere \"$T\"", "a symbolic link", false},
        SaveRefusal{"fifo", "mkfifo -m 600 \"$T\"", "a FIFO", false},
        SaveRefusal{"folder", "mkdir \"$T\"", "a folder", false},
        SaveRefusal{"copy_of_dev_null", "mknod -m 666 \"$T\" c 1 3", "a device node", true}),
    [](const ::testing::TestParamInfo<SaveRefusal>& info) { return std::string(info.param.name); });

// A signal while the radio's personality comes in: the command is not done, says so in its
// own line, and names itself on standard error.
TEST_F(EndToEnd, CompanionCompareCutShortByASignalIsNotDone) {
  const std::string eeprom = distinct_eeprom();
  write_bytes(dir_ / "eeprom-in.bin", eeprom);
  write_bytes(dir_ / "same.bin", eeprom);
  // Paced: the 6144 bytes take more than six seconds to come.
  ASSERT_NO_FATAL_FAILURE(
      start_radiosim({"--paced", "--eeprom", (dir_ / "eeprom-in.bin").string()}));
  Pipe out;
  Child companion;
  const std::string same = (dir_ / "same.bin").string();
  companion.start({RADPROG_PERSONALITY_PATH, "compare", same}, -1, out.write_end(),
                  (dir_ / "companion.err").string(), {"RADPROG_COM1=" + slave_path_});
  out.close_write();
  std::string console;
  ASSERT_TRUE(read_until(out.read_end(), &console, seconds(30), [](const std::string& text) {
    return text.find("Comparing current personality   ") != std::string::npos;
  })) << console;
  kill(companion.pid(), SIGTERM);
  read_until(out.read_end(), &console, seconds(30), [](const std::string&) { return false; });
  const int status = companion.wait(seconds(10));
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_TRUE(
      ends_with(console, "\nThe comparison with " + same + " was cut short: not done\n" + kClosing))
      << console;
  EXPECT_EQ(console.find("does not hold"), std::string::npos);
  EXPECT_EQ(test_support::notes_before_result(read_text(dir_ / "companion.err")),
            "radprog-personality: SIGTERM from process " + std::to_string(getpid()) +
                ": ending the run\n");
  ASSERT_NO_FATAL_FAILURE(expect_radiosim_ends());
}

}  // namespace
}  // namespace e2e
