#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/lock.h"
#include "core/fsutil/read.h"
#include "core/fsutil/stamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tempdir.h"

using testing_support::read_file;
using testing_support::FileSizeLimit;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The names in a folder, sorted.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(AtomicWrite, NewFileHasExactlyTheModeWhateverTheUmask) {
  TempDir dir;
  for (mode_t umask_value : {mode_t{077}, mode_t{022}, mode_t{0}}) {
    for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0755}}) {
      auto file = dir / "state.json";
      write_file(file, "old");
      chmod(file.c_str(), 0666);
      mode_t old_umask = umask(umask_value);
      auto result = fsutil::atomic_write(file, "new content", mode);
      umask(old_umask);
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(read_file(file), "new content");
      EXPECT_EQ(mode_of(file), mode) << std::oct << "umask " << umask_value << " mode " << mode;
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"state.json"});
    }
  }
}

TEST(AtomicWrite, BareFileNameUsesTheWorkingFolder) {
  TempDir dir;
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto result = fsutil::atomic_write("accounts.json", "{}\n", 0600);
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(read_file(dir / "accounts.json"), "{}\n");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"accounts.json"});
}

TEST(AtomicWrite, SymbolicLinkIsReplacedAndItsTargetKept) {
  TempDir dir;
  write_file(dir / "real", "pointed to");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  ASSERT_TRUE(fsutil::atomic_write(dir / "link", "replaced", 0600));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "link"), "replaced");
  EXPECT_EQ(read_file(dir / "real"), "pointed to");
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // A missing folder: the operating system's error, nothing created.
  auto missing = fsutil::atomic_write(dir / "absent" / "x.json", "data", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(listing(dir.path()).empty());

  // The rename fails: the target is a folder that is not empty.
  write_file(dir / "busy" / "inside", "x");
  auto rename_failed = fsutil::atomic_write(dir / "busy", "data", 0600);
  ASSERT_FALSE(rename_failed);
  EXPECT_EQ(read_file(dir / "busy" / "inside"), "x");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"busy"});

  // The write fails half way (as on a full disk): the old content stays whole.
  write_file(dir / "state.json", "old content");
  std::string big(1 << 20, 'n');
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  std::expected<void, std::error_code> short_write;
  {
    FileSizeLimit limit(4096);
    short_write = fsutil::atomic_write(dir / "state.json", big, 0600);
  }
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(short_write);
  EXPECT_EQ(short_write.error(), std::errc::file_too_large);
  EXPECT_EQ(read_file(dir / "state.json"), "old content");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"busy", "state.json"}));
}

TEST(AtomicExchange, GivesBackWhatItReplaced) {
  TempDir dir;
  // No file yet: written, nothing replaced.
  auto first = fsutil::atomic_exchange(dir / "auth.json", "one", 0600, 1024);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::nullopt);
  // Another writer replaced the file since: its content comes back, and no temporary file stays.
  write_file(dir / "auth.json", "theirs");
  auto second = fsutil::atomic_exchange(dir / "auth.json", "two", 0600, 1024);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "theirs");
  EXPECT_EQ(read_file(dir / "auth.json"), "two");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"auth.json"});
  struct stat st {};
  ASSERT_EQ(::stat((dir / "auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder in the way is not traded for the file: the write fails and leaves it.
  write_file(dir / "busy" / "inside", "x");
  EXPECT_FALSE(fsutil::atomic_exchange(dir / "busy", "data", 0600, 1024));
  EXPECT_EQ(read_file(dir / "busy" / "inside"), "x");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"auth.json", "busy"}));
}

TEST(AtomicWrite, CrashBeforeTheRenameKeepsTheOldContent) {
  TempDir dir;
  auto file = dir / "accounts.json";
  write_file(file, "old content");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The writer is killed by the file-size signal in the middle of writing its temporary file.
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    (void)fsutil::atomic_write(file, std::string(1 << 20, 'n'), 0600);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(file), "old content");

  // The crashed writer's partial temporary file does not disturb the next write, which removes it.
  EXPECT_EQ(listing(dir.path()).size(), 2u);
  ASSERT_TRUE(fsutil::atomic_write(file, "new content", 0600));
  EXPECT_EQ(read_file(file), "new content");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"accounts.json"});
}

TEST(AtomicWrite, StaleTemporaryFilesOfGoneProcessesAreRemoved) {
  TempDir dir;
  // A process id that is certainly gone: a child already reaped.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // One that has ended and is not yet reaped: a zombie, whose pid still answers kill(pid, 0).
  pid_t unreaped = fork();
  ASSERT_GE(unreaped, 0);
  if (unreaped == 0) _exit(0);
  siginfo_t exited{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(unreaped), &exited, WEXITED | WNOWAIT), 0);
  const std::string dead = std::to_string(gone), alive = std::to_string(getpid()), zombie = std::to_string(unreaped);
  struct Case {
    std::string name;
    bool stays;
  };
  const std::vector<Case> cases = {
      {".auth.json." + dead + ".77.tmp", false},     // a login left by a killed write
      {".other.json." + dead + ".1.tmp", false},     // any file of this folder
      {".auth.json." + zombie + ".3.tmp", false},    // its writer killed, not yet reaped
      {".auth.json." + alive + ".99999.tmp", true},  // a live process may be writing it
      {".auth.json.x" + dead + ".1.tmp", true},      // not this naming
      {"auth.json." + dead + ".1.tmp", true},        // no leading dot
      {".auth.json." + dead + ".tmp", true},         // no thread id
      {"notes.tmp", true},
  };
  for (const auto& c : cases) write_file(dir / c.name, "{}");
  ASSERT_TRUE(fsutil::atomic_write(dir / "auth.json", "{}", 0600));
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), c.stays) << c.name;
  EXPECT_EQ(waitpid(unreaped, nullptr, 0), unreaped);
}

TEST(AtomicWrite, LeftoverOfThisThreadIsRemovedFirst) {
  TempDir dir;
  auto file = dir / "devices.json";
  auto leftover = fsutil::temp_path(file);
  write_file(leftover, "partial");
  chmod(leftover.c_str(), 0400);
  ASSERT_TRUE(fsutil::atomic_write(file, "whole", 0600));
  EXPECT_EQ(read_file(file), "whole");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"devices.json"});
}

TEST(AtomicWrite, TemporaryNames) {
  std::string ids = "." + std::to_string(getpid()) + "." + std::to_string(gettid()) + ".tmp";
  struct Case {
    std::string target, want;
  };
  for (const auto& c : std::vector<Case>{
           {"/data/accounts.json", "/data/.accounts.json" + ids},
           {"accounts.json", "./.accounts.json" + ids},
           {"/data/sub/..", "/data/sub/.file" + ids},
           {"/", "/.file" + ids},
           {"/data/bad\xff", "/data/.file" + ids},
           {"/data/caf\xc3\xa9", "/data/.caf\xc3\xa9" + ids},
       })
    EXPECT_EQ(fsutil::temp_path(c.target).native(), c.want) << c.target;

  // Two live threads never share a temporary file.
  std::filesystem::path other;
  std::thread([&] { other = fsutil::temp_path("/data/x"); }).join();
  EXPECT_NE(other, fsutil::temp_path("/data/x"));
}

TEST(PrivateDirs, NewFoldersAreExactly0700AndOnlyTheTargetIsMadePrivate) {
  for (mode_t umask_value : {mode_t{022}, mode_t{0277}}) {
    TempDir dir;
    const mode_t old_umask = ::umask(umask_value);
    const bool made = static_cast<bool>(fsutil::create_private_dirs(dir / "x/y/z"));
    std::filesystem::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    const bool inside = static_cast<bool>(fsutil::create_private_dirs(dir / "open/in"));
    const mode_t open_after_create = mode_of(dir / "open");
    const bool owned = static_cast<bool>(fsutil::make_private_dir(dir / "open"));
    ::umask(old_umask);

    ASSERT_TRUE(made && inside && owned) << umask_value;
    for (const char* folder : {"x", "x/y", "x/y/z", "open/in"}) EXPECT_EQ(mode_of(dir / folder), 0700u) << folder;
    EXPECT_EQ(open_after_create, 0755u) << "an existing parent keeps its mode";
    EXPECT_EQ(mode_of(dir / "open"), 0700u);
  }
  TempDir dir;
  write_file(dir / "file", "x");
  const mode_t file_mode = mode_of(dir / "file");
  EXPECT_EQ(fsutil::create_private_dirs(dir / "file/inner").error(), std::errc::not_a_directory);
  EXPECT_EQ(fsutil::make_private_dir(dir / "file").error(), std::errc::not_a_directory);
  EXPECT_EQ(mode_of(dir / "file"), file_mode) << "a file in the way is left as it is";
}

TEST(FileStamp, ChangesWhenTheFileIsRewrittenOrItsMetadataChanges) {
  TempDir dir;
  auto file = dir / "quota-cache.json";
  EXPECT_EQ(fsutil::stamp(file), std::nullopt);
  ASSERT_TRUE(fsutil::atomic_write(file, "aaaa", 0600));
  auto first = fsutil::stamp(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(fsutil::stamp(file), first);
  EXPECT_EQ(first->size, 4u);

  // Same size, same second: a new inode still makes a new stamp.
  ASSERT_TRUE(fsutil::atomic_write(file, "bbbb", 0600));
  auto second = fsutil::stamp(file);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  // A change of mode alone moves the change time.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  chmod(file.c_str(), 0644);
  EXPECT_NE(fsutil::stamp(file), second);
}

TEST(StampCache, ParsesAgainOnlyWhenTheStampChanges) {
  TempDir dir;
  fsutil::StampCache<std::string> cache;
  int parses = 0;
  auto get = [&](const std::filesystem::path& p) {
    return cache.get(
        p, [&](const std::filesystem::path& f) { ++parses; return read_file(f); },
        [] { return std::string("<missing>"); });
  };
  auto a = dir / "a.json", b = dir / "b.json";
  EXPECT_EQ(get(a), "<missing>");
  EXPECT_EQ(parses, 0);

  ASSERT_TRUE(fsutil::atomic_write(a, "one", 0600));
  ASSERT_TRUE(fsutil::atomic_write(b, "bee", 0600));
  EXPECT_EQ(get(a), "one");
  EXPECT_EQ(get(b), "bee");
  EXPECT_EQ(get(dir.path().native() + "//a.json"), "one");  // same components, spelled apart
  EXPECT_EQ(get(a), "one");
  EXPECT_EQ(parses, 2);

  ASSERT_TRUE(fsutil::atomic_write(a, "two", 0600));
  EXPECT_EQ(get(a), "two");
  EXPECT_EQ(get(b), "bee");
  EXPECT_EQ(parses, 3);

  // A file that disappears is reported missing and its entry is left alone.
  auto last = fsutil::stamp(a);
  ASSERT_TRUE(last);
  std::filesystem::remove(a);
  EXPECT_EQ(get(a), "<missing>");
  EXPECT_EQ(cache.lookup(a, *last), "two");
  EXPECT_EQ(parses, 3);
}

TEST(StampCache, SlotKeepsOneFile) {
  TempDir dir;
  fsutil::StampSlot<std::string> slot;
  int parses = 0;
  auto get = [&](const std::filesystem::path& p) {
    return slot.get(
        p, [&](const std::filesystem::path& f) { ++parses; return read_file(f); },
        [] { return std::string(); });
  };
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  EXPECT_EQ(get(dir / "a"), "A");
  EXPECT_EQ(get(dir / "a"), "A");
  EXPECT_EQ(get(dir / "b"), "B");
  EXPECT_EQ(get(dir / "a"), "A");
  EXPECT_EQ(parses, 3);

  // A value built from two files, either of which may be missing.
  using Pair = std::pair<std::optional<fsutil::FileStamp>, std::optional<fsutil::FileStamp>>;
  fsutil::StampSlot<int, Pair> two;
  Pair key{fsutil::stamp(dir / "a"), fsutil::stamp(dir / "none")};
  two.store(dir.path(), key, 7);
  EXPECT_EQ(two.lookup(dir.path(), key), 7);
  write_file(dir / "none", "now here");
  EXPECT_EQ(two.lookup(dir.path(), Pair{fsutil::stamp(dir / "a"), fsutil::stamp(dir / "none")}),
            std::nullopt);
}

TEST(FileLock, ExcludesOtherHoldersUntilReleased) {
  TempDir dir;
  auto file = dir / "accounts.lock";
  auto held = fsutil::FileLock::try_lock(file);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(mode_of(file), 0600);

  // Another descriptor, as another thread or process would have, finds it busy at once.
  auto second = fsutil::FileLock::try_lock(file);
  ASSERT_FALSE(second);
  EXPECT_TRUE(fsutil::FileLock::busy(second.error()));

  auto waited = fsutil::FileLock::lock(file, 0600, {.step = std::chrono::milliseconds(10),
                                                    .limit = std::chrono::milliseconds(100)});
  ASSERT_FALSE(waited);
  EXPECT_TRUE(fsutil::FileLock::busy(waited.error()));

  held->unlock();
  EXPECT_TRUE(fsutil::FileLock::try_lock(file));
}

TEST(FileLock, WaiterGetsTheLockWhenTheHolderLetsGoInTime) {
  TempDir dir;
  auto file = dir / "quota-cache.lock";
  write_file(file, "kept");  // the lock file is never truncated
  auto held = fsutil::FileLock::try_lock(file);
  ASSERT_TRUE(held);
  std::jthread holder([lock = std::move(*held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lock.unlock();
  });
  auto waited = fsutil::FileLock::lock(file);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(read_file(file), "kept");
}

TEST(FileLock, GivesUpAfterThreeSecondsWithTheWouldBlockError) {
  TempDir dir;
  auto file = dir / "accounts.lock";
  auto held = fsutil::FileLock::try_lock(file);
  ASSERT_TRUE(held);
  auto start = std::chrono::steady_clock::now();
  auto waited = fsutil::FileLock::lock(file);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waited);
  EXPECT_TRUE(fsutil::FileLock::busy(waited.error()));
  EXPECT_EQ(waited.error().message(), "Resource temporarily unavailable");
  EXPECT_GE(elapsed, std::chrono::seconds(3));
}

TEST(FileLock, OpenFailureIsNotBusy) {
  TempDir dir;
  auto result = fsutil::FileLock::lock(dir / "absent" / "devices.lock", 0600);
  ASSERT_FALSE(result);
  EXPECT_FALSE(fsutil::FileLock::busy(result.error()));
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
}

// A Unix socket file at `path`, bound by a socket that stays open while the value lives.
class SocketFile {
 public:
  explicit SocketFile(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }

 private:
  fsutil::Fd fd_;
};

// State and credential files: a FIFO or a device in their place is refused at once, never read
// until it ends; a file over its kind's limit is refused too.
TEST(ReadRegular, OnlyRegularFilesWithinTheirLimit) {
  TempDir dir;
  write_file(dir / "small.json", "{}");
  write_file(dir / "exact.json", std::string(64, 'x'));
  write_file(dir / "big.json", std::string(100, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  SocketFile socket(dir / "socket.json");
  std::filesystem::create_directory(dir / "folder.json");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
  std::filesystem::create_symlink(dir / "small.json", dir / "link.json");
  struct Case {
    std::string name;
    std::string outcome;  // the bytes, or the error's text
    bool refusal = false;
  };
  for (const auto& c : std::vector<Case>{
           {"small.json", "{}"},
           {"link.json", "{}"},
           {"exact.json", std::string(64, 'x')},
           {"big.json", "larger than the limit for its kind", true},
           {"fifo.json", "not a regular file", true},
           {"socket.json", "not a regular file", true},
           {"zero.json", "not a regular file", true},
           {"folder.json", "Is a directory"},
           {"missing.json", "No such file or directory"},
       }) {
    auto read = fsutil::read_regular(dir / c.name, 64);
    EXPECT_EQ(read ? *read : read.error().message(), c.outcome) << c.name;
    if (!read) {
      EXPECT_EQ(fsutil::refused(read.error()), c.refusal) << c.name;
      EXPECT_EQ(fsutil::error_text(dir / c.name, read.error()),
                c.refusal ? (dir / c.name).string() + ": " + c.outcome : c.outcome);
    }
  }
  EXPECT_EQ(fsutil::describe(dir / "fifo.json", fsutil::make_error_code(fsutil::Refusal::not_regular)),
            (dir / "fifo.json").string() + ": not a regular file");

  // In a folder of the system's own a link is not followed.
  auto linked = fsutil::read_regular(dir / "link.json", 64, fsutil::Links::refuse);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(fsutil::read_regular(dir / "small.json", 64, fsutil::Links::refuse), "{}");
}

// The buffer a scan reuses from file to file: the content, then the zero padding, whatever the
// buffer held before; a longer file than before grows it.
TEST(ReadRegular, IntoAReusedBufferWithPadding) {
  TempDir dir;
  write_file(dir / "long", std::string(200000, 'a'));
  write_file(dir / "short", "bc");
  write_file(dir / "empty", "");
  std::string buffer;
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"long", std::string(200000, 'a')}, {"short", "bc"}, {"empty", ""}, {"long", std::string(200000, 'a')}}) {
    auto size = fsutil::read_regular_into(dir / name, 1 << 20, buffer, 8);
    ASSERT_TRUE(size) << name;
    EXPECT_EQ(buffer.substr(0, *size), content) << name;
    EXPECT_EQ(buffer.substr(*size, 8), std::string(8, '\0')) << name;
  }
  auto over = fsutil::read_regular_into(dir / "long", 199999, buffer, 8);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), fsutil::Refusal::too_large);
}

// Lock files are opened for writing: a FIFO in their place would wait for a reader, for ever.
TEST(FileLock, AnythingButARegularFileIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "read.lock").c_str(), 0600), 0);
  // A FIFO that has a reader opens at once; it is still no lock file.
  fsutil::Fd reader(::open((dir / "read.lock").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  SocketFile socket(dir / "socket.lock");
  std::filesystem::create_symlink("/dev/null", dir / "null.lock");
  std::filesystem::create_directory(dir / "folder.lock");
  struct Case {
    std::string name;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"fifo.lock", "not a regular file"},
                                         {"read.lock", "not a regular file"},
                                         {"socket.lock", "not a regular file"},
                                         {"null.lock", "not a regular file"},
                                         {"folder.lock", "Is a directory"}}) {
    auto opened = fsutil::FileLock::open(dir / c.name);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), c.error) << c.name;
    auto locked = fsutil::FileLock::lock(dir / c.name);
    ASSERT_FALSE(locked) << c.name;
    EXPECT_FALSE(fsutil::FileLock::busy(locked.error())) << c.name;
  }
  EXPECT_TRUE(fsutil::FileLock::try_lock(dir / "regular.lock"));
}
