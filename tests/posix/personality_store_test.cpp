// The POSIX store on a real file system: folders made 0700 with their parents, files
// written whole and 0600 through a temporary file that never stays behind, an existing file
// kept or replaced as asked, and failures with their reasons.
#include "platform/posix/personality_store.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/no_follow_open.h"

// The store's fsync and renames, failing when a test asks: this binary's own definitions
// stand in for the C library's, and pass through to the system otherwise.
int failing_fsync_errno = 0;
int failing_rename_errno = 0;
int failing_renameat2_errno = 0;  // renameat2 alone, as a file system without RENAME_NOREPLACE

// Goes to the kernel by number: a call to fsync by name from here would land in this same
// definition and recurse.
extern "C" int fsync(int fd) {
  if (failing_fsync_errno != 0) {
    errno = failing_fsync_errno;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  if (failing_rename_errno != 0) {
    errno = failing_rename_errno;
    return -1;
  }
  return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  if (failing_rename_errno != 0 || failing_renameat2_errno != 0) {
    errno = failing_rename_errno != 0 ? failing_rename_errno : failing_renameat2_errno;
    return -1;
  }
  return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace {

namespace fs = std::filesystem;

class PersonalityStoreTest : public testing::Test {
 protected:
  // Each test gets a fresh folder. mkdtemp writes the chosen name over the X's, so the pattern
  // must be a writable array and not a string literal.
  void SetUp() override {
    char pattern[] = "/tmp/radprog-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // The error_code overload keeps a failed cleanup from throwing out of the fixture.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Follows symbolic links and drops the file type bits. A path that cannot be looked at gives 0,
  // which matches none of the modes the tests expect.
  static unsigned mode_of(const fs::path& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }
  // A file that cannot be opened reads as an empty string, so it differs from the non-empty
  // contents the tests compare with.
  static std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The iterator leaves out "." and ".." but not other names with a leading dot, so a hidden
  // temporary file would show too. The order is unspecified: sort before comparing more than one
  // name.
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::int16_t save(const fs::path& path, const std::string& bytes, bool replace,
                    const char** reason) {
    return posix_detail::save_file(path.c_str(),
                                   reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size(), replace ? 1 : 0, reason);
  }

  fs::path dir_;
};

TEST_F(PersonalityStoreTest, FolderIsMadeWithItsParentsEachPrivate) {
  const fs::path folder = dir_ / "state" / "radprog" / "personalities";
  fs::create_directories(dir_ / "state");
  // Set explicitly, as the umask shapes what create_directories makes. 0755 differs from the 0700
  // of new folders, so tightening an existing parent would show.
  fs::permissions(dir_ / "state", fs::perms(0755));
  const char* reason = "";
  ASSERT_EQ(posix_detail::make_folder(folder.c_str(), &reason), STORE_OK) << reason;
  EXPECT_EQ(mode_of(dir_ / "state"), 0755u) << "a folder that was there is taken as it is";
  EXPECT_EQ(mode_of(dir_ / "state" / "radprog"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // Made again: nothing changes.
  EXPECT_EQ(posix_detail::make_folder((folder.string() + "/").c_str(), &reason), STORE_OK);
}

TEST_F(PersonalityStoreTest, FileInTheWayOfAFolderIsAFailureWithItsReason) {
  // A regular file used as a parent gives ENOTDIR, whose system text the reason must carry.
  std::ofstream(dir_ / "file") << "x";
  const char* reason = "";
  EXPECT_EQ(posix_detail::make_folder((dir_ / "file" / "below").c_str(), &reason), STORE_FAILED);
  EXPECT_NE(std::string(reason).find("Not a directory"), std::string::npos) << reason;
}

TEST_F(PersonalityStoreTest, FileIsWrittenWholePrivateAndWithoutATemporaryLeft) {
  const std::string bytes(6144, '\xA5');
  const char* reason = "";
  ASSERT_EQ(save(dir_ / "p.bin", bytes, false, &reason), STORE_OK) << reason;
  EXPECT_EQ(contents_of(dir_ / "p.bin"), bytes);
  EXPECT_EQ(mode_of(dir_ / "p.bin"), 0600u);
  // The exact list, rather than a search for a known temporary name, catches a leftover whatever
  // it is called.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"p.bin"});
}

TEST_F(PersonalityStoreTest, ExistingFileIsKeptOrReplacedAsAsked) {
  std::ofstream(dir_ / "p.bin") << "old";
  const char* reason = "";
  EXPECT_EQ(save(dir_ / "p.bin", "new", false, &reason), STORE_EXISTS);
  EXPECT_EQ(contents_of(dir_ / "p.bin"), "old");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"p.bin"});
  ASSERT_EQ(save(dir_ / "p.bin", "new", true, &reason), STORE_OK) << reason;
  EXPECT_EQ(contents_of(dir_ / "p.bin"), "new");
  // The old file was made with the umask's mode, so 0600 here comes from the replacement and is
  // not carried over.
  EXPECT_EQ(mode_of(dir_ / "p.bin"), 0600u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"p.bin"});
}

TEST_F(PersonalityStoreTest, MissingFolderIsAFailureWithItsReason) {
  const char* reason = "";
  EXPECT_EQ(save(dir_ / "absent" / "p.bin", "x", true, &reason), STORE_FAILED);
  EXPECT_NE(std::string(reason).find("No such file or directory"), std::string::npos) << reason;
  // The save must not make the missing folder itself; only make_folder does that.
  EXPECT_TRUE(names_in(dir_).empty());
}

// ---- What is refused, and failures on the way ----

// What may already be at the name `save` writes: only a regular file is ever replaced.
struct TargetCase {
  // Also becomes the test's name below, so it may hold only letters, digits and underscores.
  const char* name;
  std::function<bool(const fs::path&)> make;  // false: this machine cannot make it
  std::string kind;                           // empty: may be written
};

class SaveTargetTest : public PersonalityStoreTest,
                       public testing::WithParamInterface<TargetCase> {};

TEST_P(SaveTargetTest, OnlyNothingOrARegularFileIsWrittenAndAnythingElseIsLeftAlone) {
  const TargetCase& c = GetParam();
  const fs::path target = dir_ / "target.bin";
  // The symbolic link case points here: a save that wrote through the link would change "kept".
  std::ofstream(dir_ / "elsewhere") << "kept";
  // Making a device node takes a privilege that ordinary users lack, so that case is skipped for
  // them instead of failing.
  if (!c.make(target)) GTEST_SKIP() << "cannot make " << c.name << " here";
  struct stat before {};
  // lstat looks at the link itself; stat would report on the file it points to, and the inode
  // check below would compare the wrong thing.
  const bool existed = lstat(target.c_str(), &before) == 0;
  const char* reason = "";
  const std::int16_t checked = posix_detail::check_file(target.c_str(), &reason);
  if (c.kind.empty()) {
    EXPECT_EQ(checked, STORE_OK) << reason;
    ASSERT_EQ(save(target, "new", true, &reason), STORE_OK) << reason;
    EXPECT_EQ(contents_of(target), "new");
    return;
  }
  const std::string expected = "cannot write " + target.string() + ": it is " + c.kind +
                               ", and only a regular file or a new name is written";
  EXPECT_EQ(checked, STORE_FAILED);
  EXPECT_EQ(std::string(reason), expected);
  // The save itself refuses too, should the name change after the check.
  reason = "";
  EXPECT_EQ(save(target, "new", true, &reason), STORE_FAILED);
  EXPECT_EQ(std::string(reason), expected);
  struct stat after {};
  // Without an object there before, `before` would still be all zeros and the comparisons below
  // would mean nothing.
  ASSERT_TRUE(existed);
  ASSERT_EQ(lstat(target.c_str(), &after), 0) << "it was removed";
  // A rename over the target would bring the temporary file's inode with it, so the same number
  // shows the object was not swapped.
  EXPECT_EQ(before.st_ino, after.st_ino) << "it was replaced";
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(contents_of(dir_ / "elsewhere"), "kept") << "the link was followed";
  std::vector<std::string> names = names_in(dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"elsewhere", "target.bin"})) << "a temporary left";
}

const TargetCase kTargets[] = {
    {"NewName", [](const fs::path&) { return true; }, ""},
    {"RegularFile", [](const fs::path& p) { return static_cast<bool>(std::ofstream(p) << "old"); },
     ""},
    {"Folder", [](const fs::path& p) { return fs::create_directory(p); }, "a folder"},
    {"SymbolicLink",
     [](const fs::path& p) {
       return symlink((p.parent_path() / "elsewhere").c_str(), p.c_str()) == 0;
     },
     "a symbolic link"},
    {"Fifo", [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; }, "a FIFO"},
    // A copy of /dev/null's node: the one the system relies on is never touched.
    {"DeviceNode",
     [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
     "a device node"},
};

INSTANTIATE_TEST_SUITE_P(Targets, SaveTargetTest, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<TargetCase>& info) {
                           return info.param.name;
                         });

// The reason names the parent folder, not the file, because the folder is what stops the write.
TEST_F(PersonalityStoreTest, CheckNamesAFolderThatTakesNoFiles) {
  const char* reason = "";
  EXPECT_EQ(posix_detail::check_file((dir_ / "absent" / "p.bin").c_str(), &reason), STORE_FAILED);
  EXPECT_EQ(std::string(reason),
            "cannot write in folder " + (dir_ / "absent").string() + ": No such file or directory");
}

TEST_F(PersonalityStoreTest, RelativeNameIsWrittenInTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const char* reason = "";
  const std::int16_t checked = posix_detail::check_file("backup.bin", &reason);
  const std::int16_t saved = save("backup.bin", "bytes", true, &reason);
  // The working folder belongs to the whole process, so it is put back before the ASSERT, which
  // could otherwise return early and leave later tests in a folder that is removed.
  fs::current_path(before);
  EXPECT_EQ(checked, STORE_OK);
  ASSERT_EQ(saved, STORE_OK) << reason;
  EXPECT_EQ(contents_of(dir_ / "backup.bin"), "bytes");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"backup.bin"});
}

// Others who may write in the folder could replace a copy with bytes of their own.
TEST_F(PersonalityStoreTest, FolderOthersCanWriteInIsRefusedWithItsMode) {
  // Write permission for the group alone, for others alone, and for both: either one is enough for
  // a refusal.
  for (unsigned mode : {0770u, 0707u, 0777u}) {
    // to_string prints decimal, so 0770 gives the folder "shared504"; the name only has to differ
    // for each mode.
    const fs::path folder = dir_ / ("shared" + std::to_string(mode));
    ASSERT_TRUE(fs::create_directory(folder));
    // chmod is not subject to the umask, which could have removed the very write bits under test.
    ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    const char* reason = "";
    EXPECT_EQ(posix_detail::make_folder(folder.c_str(), &reason), STORE_FAILED) << mode;
    char expected[64];
    std::snprintf(expected, sizeof expected, "(mode %04o)", mode);
    EXPECT_EQ(std::string(reason), "folder " + folder.string() + " can be written by other users " +
                                       expected + ": chmod go-w it, or choose another");
  }
  const fs::path own = dir_ / "own";
  ASSERT_TRUE(fs::create_directory(own));
  // Others may read and enter but not write, which is accepted: the rule concerns write bits only.
  ASSERT_EQ(chmod(own.c_str(), 0755), 0);
  const char* reason = "";
  EXPECT_EQ(posix_detail::make_folder(own.c_str(), &reason), STORE_OK) << reason;
}

TEST_F(PersonalityStoreTest, AnotherUsersFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  const fs::path folder = dir_ / "theirs";
  ASSERT_TRUE(fs::create_directory(folder));
  // With mode 0700 the write-bit rule has nothing to object to, so the owner is the only ground
  // left for refusing.
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  const char* reason = "";
  EXPECT_EQ(posix_detail::make_folder(folder.c_str(), &reason), STORE_FAILED);
  EXPECT_EQ(std::string(reason), "folder " + folder.string() +
                                     " belongs to another user (uid 65534): the copies must be "
                                     "in a folder of your own");
}

// A write, a flush or a rename that fails: the reason, the file there before kept, and no
// temporary file left behind.
struct FailureCase {
  const char* name;
  std::function<void()> break_it;
  // Undoes break_it. Both act on state of the whole process, so a case that left it broken would
  // fail the tests after it.
  std::function<void()> mend_it;
  std::string reason;
};

class SaveFailureTest : public PersonalityStoreTest,
                        public testing::WithParamInterface<FailureCase> {};

TEST_P(SaveFailureTest, KeepsTheOldFileAndLeavesNoTemporary) {
  const FailureCase& c = GetParam();
  const fs::path target = dir_ / "p.bin";
  std::ofstream(target) << "old";
  const char* reason = "";
  c.break_it();
  const std::int16_t saved = save(target, std::string(6144, 'n'), true, &reason);
  // Mended before the first check, so that reading the files and reporting run under normal
  // conditions.
  c.mend_it();
  EXPECT_EQ(saved, STORE_FAILED);
  EXPECT_EQ(std::string(reason), "cannot write " + target.string() + ": " + c.reason);
  EXPECT_EQ(contents_of(target), "old");
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"p.bin"});
}

// Global because the Write case's two lambdas capture nothing: the first stores the limit here and
// the second restores it.
rlimit saved_file_limit;

const FailureCase kFailures[] = {
    {"Write",
     [] {
       // Past the file size limit a write fails (EFBIG), as it does on a full disk (ENOSPC).
       signal(SIGXFSZ, SIG_IGN);
       getrlimit(RLIMIT_FSIZE, &saved_file_limit);
       // A copy with only the soft limit lowered: the hard limit stays, so an unprivileged process
       // can raise the soft one again.
       rlimit small = saved_file_limit;
       // Below the 6144 bytes the test saves: the file can grow to 1000 bytes, and a write
       // starting there fails. SIGXFSZ is ignored first because its default action would end the
       // test process before the write could return EFBIG.
       small.rlim_cur = 1000;
       setrlimit(RLIMIT_FSIZE, &small);
     },
     [] {
       setrlimit(RLIMIT_FSIZE, &saved_file_limit);
       signal(SIGXFSZ, SIG_DFL);
     },
     "File too large"},
    {"Fsync", [] { failing_fsync_errno = EIO; }, [] { failing_fsync_errno = 0; },
     "Input/output error"},
    {"Rename", [] { failing_rename_errno = ENOSPC; }, [] { failing_rename_errno = 0; },
     "No space left on device"},
};

INSTANTIATE_TEST_SUITE_P(Failures, SaveFailureTest, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return info.param.name;
                         });

// Without RENAME_NOREPLACE (EINVAL from renameat2) a hard link stands in: a new name is
// written, an existing one kept, and the temporary name goes either way.
TEST_F(PersonalityStoreTest, WithoutRenameNoReplaceAHardLinkKeepsAnExistingFile) {
  failing_renameat2_errno = EINVAL;
  const char* reason = "";
  const std::int16_t fresh = save(dir_ / "new.bin", "new", false, &reason);
  std::ofstream(dir_ / "old.bin") << "old";
  const std::int16_t existing = save(dir_ / "old.bin", "new", false, &reason);
  failing_renameat2_errno = 0;
  EXPECT_EQ(fresh, STORE_OK) << reason;
  EXPECT_EQ(contents_of(dir_ / "new.bin"), "new");
  EXPECT_EQ(existing, STORE_EXISTS);
  EXPECT_EQ(contents_of(dir_ / "old.bin"), "old");
  std::vector<std::string> names = names_in(dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.bin", "old.bin"})) << "a temporary left";
}

// ---- The run log's appends ----

class AppendTest : public PersonalityStoreTest {
 protected:
  std::int16_t append(const fs::path& path, const std::string& line, const char** reason) {
    return posix_detail::append_line(path.c_str(), line.data(), line.size(), reason);
  }
};

TEST_F(AppendTest, LinesFollowEachOtherInANewPrivateFile) {
  const char* reason = "";
  ASSERT_EQ(append(dir_ / "runs.jsonl", "{\"a\":1}\n", &reason), STORE_OK) << reason;
  ASSERT_EQ(append(dir_ / "runs.jsonl", "{\"a\":2}\n", &reason), STORE_OK) << reason;
  EXPECT_EQ(contents_of(dir_ / "runs.jsonl"), "{\"a\":1}\n{\"a\":2}\n");
  EXPECT_EQ(mode_of(dir_ / "runs.jsonl"), 0600u);
}

// What may be at the log's path, and what on the way to it: only a regular file of the
// user's own, or a new name in a folder reached without a link, is ever opened.
struct AppendTargetCase {
  const char* name;
  // Makes what the case needs below `dir` and returns the path to append to; empty when
  // this machine cannot make it.
  std::function<fs::path(const fs::path& dir)> make;
  std::string why;  // after "cannot write PATH: ", with DIR for the scratch folder; empty: written
};

void PrintTo(const AppendTargetCase& c, std::ostream* out) { *out << c.name; }

class AppendTargetTest : public AppendTest, public testing::WithParamInterface<AppendTargetCase> {};

// The names below `dir`, with their kinds and contents, to see that nothing changed.
std::string snapshot(const fs::path& dir) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    struct stat status {};
    lstat(entry.path().c_str(), &status);
    std::string text = entry.path().string() + " " + std::to_string(status.st_mode) + " " +
                       std::to_string(status.st_size);
    if (S_ISREG(status.st_mode)) {
      std::ifstream in(entry.path(), std::ios::binary);
      text += " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
    entries.push_back(text);
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const std::string& entry : entries) all += entry + "\n";
  return all;
}

TEST_P(AppendTargetTest, OnlyAFileOfTheUsersOwnIsWrittenAndNothingIsOpenedBeforeItIsSeen) {
  const AppendTargetCase& c = GetParam();
  const fs::path path = c.make(dir_);
  if (path.empty()) GTEST_SKIP() << "cannot make " << c.name << " here";
  const std::string before = snapshot(dir_);
  // Every name below the scratch folder is watched: a refused one must not even be opened.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // (Listed first: the listing opens the folders.)
  std::vector<fs::path> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_symlink()) names.push_back(entry.path());
  }
  for (const fs::path& name : names) inotify_add_watch(watch, name.c_str(), IN_OPEN | IN_MODIFY);
  const char* reason = "";
  const std::int16_t appended = append(path, "{}\n", &reason);
  char events[4096];
  const bool opened = read(watch, events, sizeof events) > 0;
  close(watch);
  if (c.why.empty()) {
    EXPECT_EQ(appended, STORE_OK) << reason;
    EXPECT_EQ(contents_of(path).substr(contents_of(path).size() - 3), "{}\n");
    return;
  }
  std::string why = c.why;
  for (std::size_t at; (at = why.find("DIR")) != std::string::npos;) why.replace(at, 3, dir_);
  EXPECT_EQ(appended, STORE_FAILED);
  EXPECT_EQ(std::string(reason), "cannot write " + path.string() + ": " + why);
  EXPECT_EQ(snapshot(dir_), before) << "something was written or made";
  EXPECT_FALSE(opened) << "something was opened";
}

fs::path made(bool ok, const fs::path& path) { return ok ? path : fs::path(); }

const AppendTargetCase kAppendTargets[] = {
    {"NewName", [](const fs::path& d) { return d / "runs.jsonl"; }, ""},
    {"OwnFile",
     [](const fs::path& d) {
       std::ofstream(d / "runs.jsonl") << "{}\n";
       return d / "runs.jsonl";
     },
     ""},
    {"SymbolicLinkToAFile",
     [](const fs::path& d) {
       std::ofstream(d / "elsewhere") << "kept";
       return made(symlink((d / "elsewhere").c_str(), (d / "runs.jsonl").c_str()) == 0,
                   d / "runs.jsonl");
     },
     "it is a symbolic link, and only a regular file or a new name is written"},
    {"DanglingSymbolicLink",
     [](const fs::path& d) {
       return made(symlink((d / "absent").c_str(), (d / "runs.jsonl").c_str()) == 0,
                   d / "runs.jsonl");
     },
     "it is a symbolic link, and only a regular file or a new name is written"},
    {"SymbolicLinkOnTheWay",
     [](const fs::path& d) {
       fs::create_directory(d / "real");
       return made(symlink((d / "real").c_str(), (d / "link").c_str()) == 0,
                   d / "link" / "runs.jsonl");
     },
     "DIR/link is a symbolic link, and no link on the way is followed"},
    {"FileOnTheWay",
     [](const fs::path& d) {
       std::ofstream(d / "file") << "x";
       return d / "file" / "runs.jsonl";
     },
     "DIR/file is not a folder"},
    {"MissingFolder", [](const fs::path& d) { return d / "absent" / "runs.jsonl"; },
     "DIR/absent: No such file or directory"},
    {"Folder",
     [](const fs::path& d) {
       fs::create_directory(d / "runs.jsonl");
       return d / "runs.jsonl";
     },
     "it is a folder, and only a regular file or a new name is written"},
    // A FIFO nobody reads would hold the open, or the write, for ever.
    {"FifoWithoutReader",
     [](const fs::path& d) {
       return made(mkfifo((d / "runs.jsonl").c_str(), 0600) == 0, d / "runs.jsonl");
     },
     "it is a FIFO, and only a regular file or a new name is written"},
    // A copy of /dev/null's node: the one the system relies on is never touched.
    {"DeviceNode",
     [](const fs::path& d) {
       return made(mknod((d / "runs.jsonl").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0,
                   d / "runs.jsonl");
     },
     "it is a device node, and only a regular file or a new name is written"},
    {"AnotherUsersFile",
     [](const fs::path& d) {
       std::ofstream(d / "runs.jsonl") << "theirs\n";
       return made(geteuid() == 0 && chown((d / "runs.jsonl").c_str(), 65534, 65534) == 0,
                   d / "runs.jsonl");
     },
     "it belongs to another user (uid 65534)"},
};

INSTANTIATE_TEST_SUITE_P(Targets, AppendTargetTest, testing::ValuesIn(kAppendTargets),
                         [](const testing::TestParamInfo<AppendTargetCase>& info) {
                           return info.param.name;
                         });

// Another process holding the lock (a second description's flock is one) is not waited
// out: the append gives up, says why, and leaves the file as it was.
TEST_F(AppendTest, ALockHeldElsewhereIsNotWaitedForWithoutBound) {
  const fs::path path = dir_ / "runs.jsonl";
  std::ofstream(path) << "{}\n";
  const int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const char* reason = "";
  const std::int16_t appended = append(path, "{\"late\":1}\n", &reason);
  close(holder);
  EXPECT_EQ(appended, STORE_FAILED);
  EXPECT_EQ(std::string(reason),
            "cannot write " + path.string() + ": another process has held its lock for 2 s");
  EXPECT_EQ(contents_of(path), "{}\n");
  ASSERT_EQ(append(path, "{\"late\":1}\n", &reason), STORE_OK) << reason;
  EXPECT_EQ(contents_of(path), "{}\n{\"late\":1}\n");
}

// A write that fails leaves nothing of its line; a flush that fails is said as one.
TEST_F(AppendTest, AFailedWriteLeavesNothingOfTheLineAndAFailedFlushIsSaid) {
  const fs::path path = dir_ / "runs.jsonl";
  const std::string earlier(900, 'e');
  std::ofstream(path) << earlier;
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  rlimit small = limit;
  small.rlim_cur = 1000;
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  const char* reason = "";
  const std::int16_t written = append(path, std::string(300, 'x') + "\n", &reason);
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(written, STORE_FAILED);
  EXPECT_EQ(std::string(reason), "cannot write " + path.string() + ": File too large");
  EXPECT_EQ(contents_of(path), earlier) << "part of the line stayed";

  failing_fsync_errno = EIO;
  const std::int16_t flushed = append(path, "{}\n", &reason);
  failing_fsync_errno = 0;
  EXPECT_EQ(flushed, STORE_FAILED);
  EXPECT_EQ(std::string(reason), "cannot flush " + path.string() + ": Input/output error");
}

// The helper for other callers: a FIFO they accept still never holds the open, and the
// descriptor never takes the place of standard input, output or error.
const char* accept_fifo(const struct stat& status) {
  return S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode) ? nullptr : "refused";
}

TEST_F(AppendTest, AnAcceptedFifoWithoutReaderFailsAtOnceAndNoStandardDescriptorIsTaken) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  bool created = true;
  const char* why = "";
  EXPECT_EQ(posix_detail::open_no_follow((dir_ / "fifo").c_str(), O_WRONLY, 0600, accept_fifo,
                                         &created, &why),
            -1);
  EXPECT_EQ(std::string(why), "no process reads the FIFO");
  EXPECT_FALSE(created);

  const int saved_input = fcntl(0, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved_input, 0);
  close(0);
  const int fd = posix_detail::open_no_follow((dir_ / "new").c_str(), O_WRONLY, 0600, accept_fifo,
                                              &created, &why);
  dup2(saved_input, 0);
  close(saved_input);
  EXPECT_GE(fd, 3) << why;
  EXPECT_TRUE(created);
  if (fd >= 0) close(fd);
}

}  // namespace
