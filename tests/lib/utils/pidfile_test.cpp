#include "lib/utils/pidfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "lib/utils/log.h"
#include "lib/utils/text.h"
#include "tests/testutil/files.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/wait.h"

namespace mqlib::utils {
namespace {

using testutil::LogCapture;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

std::string Self() {
  return std::to_string(::getpid());
}

// A process ID that belonged to a process that has ended.
pid_t EndedPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The check on a pid file that holds `content`, alone in a fresh folder: its result and
// what it logged meanwhile.
struct CheckedFile {
  explicit CheckedFile(const std::string& content) {
    WriteFile(path, content);
    err = CreatePidAndCheck(path);
  }
  TempDir dir{0777};  // writable for the unprivileged user too
  std::string path = dir.File("p.pid");
  LogCapture cap{log::Level::Info};
  Error err;
};

// Another instance: a child process that (after `before`, once `go_fd` reads end of file if
// given) runs the check, reports "OK" or "ERR:<text>" and its log lines, then stays alive
// until released.
class Instance {
 public:
  Instance(const std::string& path, int go_fd = -1, std::function<void()> before = {}) {
    int result[2], release[2];
    if (::pipe(result) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(result[0]);
      ::close(release[1]);
      if (before) before();
      if (go_fd >= 0) {
        char c;
        while (::read(go_fd, &c, 1) > 0) {
        }
      }
      LogCapture cap(log::Level::Info);
      Error err = CreatePidAndCheck(path);
      std::string logs;
      for (const auto& l : cap.Written()) logs += l + "\n";
      std::string report = (err ? "ERR:" + err.Text() : std::string("OK")) + "\n--\n" + logs;
      (void)!::write(result[1], report.data(), report.size());
      ::close(result[1]);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(result[1]);
    ::close(release[0]);
    result_fd_ = result[0];
    release_fd_ = release[1];
  }
  ~Instance() { Release(); }

  pid_t Pid() const { return pid_; }
  const std::string& Report() {
    if (!have_report_) {
      report_ = testutil::ReadToEnd(result_fd_);
      have_report_ = true;
    }
    return report_;
  }
  bool Passed() { return Report().rfind("OK\n", 0) == 0; }
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_fd_);
    ::close(result_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int result_fd_ = -1, release_fd_ = -1;
  bool have_report_ = false;
  std::string report_;
};

TEST(PidFile, CreatesTheFileWithOurId) {
  TempDir dir(0777);  // writable for the unprivileged user too
  std::string path = dir.File("p.pid");
  mode_t old = ::umask(022);
  Error err = CreatePidAndCheck(path);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(path), Self());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(PidFile, TakesOverWhenNoOtherInstanceIsNamed) {
  const std::string ended = std::to_string(EndedPid());
  const std::string cases[] = {
      "",
      "0",
      "+0",
      "-0",
      ended,
      "+" + ended,
      Self(),      // our own ID, left by an earlier instance that had it
      "99999999",  // no such process, and longer than our ID: no digit of it stays
      // Only the first 32 bytes count.
      "00000000000000000000000000000000junk",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    CheckedFile check(content);
    EXPECT_FALSE(check.err) << check.err.Text();
    EXPECT_EQ(ReadFile(check.path), Self());
    EXPECT_TRUE(check.cap.Lines().empty());
  }
}

TEST(PidFile, RefusesALiveInstance) {
  TempDir dir(0777);  // writable for the unprivileged user too
  std::string path = dir.File("p.pid");
  Instance other(dir.File("other.pid"));
  ASSERT_TRUE(other.Passed()) << other.Report();
  const std::string pid = std::to_string(other.Pid());
  const std::string cases[] = {pid, "+" + pid, "1"};  // also any unrelated live process
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    WriteFile(path, content);
    LogCapture cap(log::Level::Info);
    Error err = CreatePidAndCheck(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "existed the same process of path " + path);
    std::string shown = content[0] == '+' ? content.substr(1) : content;
    EXPECT_EQ(cap.Written(), std::vector<std::string>{"error pid :" + shown + " from file:" + path +
                                                      " is existed, stop start myself"});
    EXPECT_EQ(ReadFile(path), content);
  }
}

TEST(PidFile, RefusesContentThatIsNoProcessId) {
  const std::pair<std::string, std::string> cases[] = {
      {"123\n", "parsing \"123\\x0a\": invalid syntax"},
      {" 123", "parsing \" 123\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"+", "parsing \"+\": invalid syntax"},
      {"12 34", "parsing \"12 34\": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},
      {std::string("1\0", 2), "parsing \"1\\x00\": invalid syntax"},
      {"99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
      // 33 bytes: the first 32 are read, and they are not a number.
      {"1234567890123456789012345678901x3",
       "parsing \"1234567890123456789012345678901x\": invalid syntax"},
  };
  for (const auto& [content, why] : cases) {
    SCOPED_TRACE(content);
    CheckedFile check(content);
    ASSERT_TRUE(check.err);
    EXPECT_EQ(check.err.Text(),
              "invalid pid info of path " + check.path + "\n please check file and restart");
    std::string read = content.substr(0, 32);
    EXPECT_EQ(check.cap.Written(),
              std::vector<std::string>{"warning invalid pid info :" + PrintableForLog(read) +
                                       ", err:" + why});
    EXPECT_EQ(ReadFile(check.path), content);
  }
}

// A number that no process can have (negative, or beyond the largest process ID) names no
// earlier instance: the file is taken over, and no probe is sent (kill() would read -1 as
// every process and a negative number as a process group).
TEST(PidFile, TakesOverNumbersThatNameNoProcess) {
  for (const std::string content : {"-5", "-1", "-0", "+0", "-2147483648", "-9223372036854775808",
                                    "2147483648", "9223372036854775807"}) {
    SCOPED_TRACE(content);
    CheckedFile check(content);
    EXPECT_FALSE(check.err) << check.err.Text();
    EXPECT_EQ(ReadFile(check.path), Self());
    EXPECT_TRUE(check.cap.Written().empty());
  }
}

// Emptying the file before the new ID is written must succeed, or digits of a longer old ID
// would stay behind: a file that cannot be shrunk (here a sealed memory file) is a failed
// write, and its content stays as it was.
TEST(PidFile, ReportsAFileThatCannotBeEmptied) {
  int fd = ::memfd_create("pid", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  const std::string old = "-" + Self() + "0";  // names no process, longer than our ID
  ASSERT_EQ(::write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  LogCapture cap{log::Level::Info};
  Error err = CreatePidAndCheck(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "truncate " + path + ": Operation not permitted");
  EXPECT_EQ(cap.Written(), std::vector<std::string>{"error write pid:" + Self() + " to file:" +
                                                    path + " failed, err:" + err.Text()});
  EXPECT_EQ(ReadFile(path), old);
  ::close(fd);
}

TEST(PidFile, ReportsAFileThatCannotBeOpened) {
  TempDir dir(0777);  // writable for the unprivileged user too
  const std::pair<std::string, std::string> cases[] = {
      {dir.File(""), "Is a directory"},
      {dir.File("missing/p.pid"), "No such file or directory"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    LogCapture cap(log::Level::Info);
    Error err = CreatePidAndCheck(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "open " + path + ": " + why);
    EXPECT_EQ(cap.Written(), std::vector<std::string>{"warning open file " + path +
                                                      " failed,error:open " + path + ": " + why});
  }
}

TEST(PidFile, RefusesWhileAnotherProcessHoldsTheLock) {
  TempDir dir(0777);  // writable for the unprivileged user too
  std::string path = dir.File("p.pid");
  WriteFile(path, "");
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(fileLock(fd));
  {
    Instance other(path);
    EXPECT_EQ(other.Report(), "ERR:Resource temporarily unavailable\n--\nwarning lock file " +
                                  path + " failed,error:Resource temporarily unavailable\n");
  }
  EXPECT_EQ(ReadFile(path), "");
  ASSERT_FALSE(fileUnlock(fd));
  {
    Instance other(path);
    EXPECT_TRUE(other.Passed()) << other.Report();
    EXPECT_EQ(ReadFile(path), std::to_string(other.Pid()));
  }
  ::close(fd);
  EXPECT_EQ(fileLock(-1).Text(), "Bad file descriptor");
  EXPECT_EQ(fileUnlock(-1).Text(), "Bad file descriptor");
}

// Two instances inside the locked step at the same moment. The pid file is a FIFO here, so
// the first instance stays inside its locked read until the test feeds it.
TEST(PidFile, SecondInstanceFailsOnTheLockWhileTheFirstChecks) {
  TempDir dir(0777);  // writable for the unprivileged user too
  std::string path = dir.File("p.pid");
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  Instance first(path);
  // Wait (bounded) until the first instance holds the lock.
  int probe = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(probe, 0);
  bool locked = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !locked && std::chrono::steady_clock::now() < end;) {
    struct flock q {};
    q.l_type = F_WRLCK;
    q.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(probe, F_GETLK, &q), 0);
    locked = q.l_type != F_UNLCK && q.l_pid == first.Pid();
    if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(locked);

  Instance second(path);
  EXPECT_EQ(second.Report(), "ERR:Resource temporarily unavailable\n--\nwarning lock file " + path +
                                 " failed,error:Resource temporarily unavailable\n");
  // Let the first one read "no previous instance" (32 bytes of zeros) and go on.
  std::string zeros(32, '0');
  ASSERT_EQ(::write(probe, zeros.data(), zeros.size()), 32);
  EXPECT_EQ(first.Report(), "OK\n--\n");
  ::close(probe);
}

// Instances started together, many times: exactly one passes each time; the others are
// refused, at the lock or (when they come a moment later) by the live ID.
TEST(PidFile, RacingInstancesLetExactlyOnePass) {
  int lock_refusals = 0;
  for (int round = 0; round < 20; ++round) {
    TempDir dir(0777);  // writable for the unprivileged user too
    std::string path = dir.File("p.pid");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    auto drop_writer = [w = go[1]] { ::close(w); };  // or the children never see the start
    Instance a(path, go[0], drop_writer), b(path, go[0], drop_writer), c(path, go[0], drop_writer);
    ::close(go[0]);
    ::close(go[1]);  // all three start now
    Instance* all[] = {&a, &b, &c};
    int passed = 0;
    pid_t winner = 0;
    for (Instance* i : all) {
      if (i->Passed()) {
        ++passed;
        winner = i->Pid();
      }
    }
    ASSERT_EQ(passed, 1) << a.Report() << b.Report() << c.Report();
    for (Instance* i : all) {
      if (i->Pid() == winner) continue;
      const std::string& r = i->Report();
      bool at_lock = r.find("warning lock file " + path + " failed,error:") != std::string::npos;
      bool live = r == "ERR:existed the same process of path " + path +
                           "\n--\nerror pid :" + std::to_string(winner) + " from file:" + path +
                           " is existed, stop start myself\n";
      EXPECT_TRUE(at_lock || live) << r;
      lock_refusals += at_lock ? 1 : 0;
    }
    EXPECT_EQ(ReadFile(path), std::to_string(winner));
  }
  RecordProperty("lock_refusals", lock_refusals);
}

TEST(PidFile, ReportsAProbeThatIsNotAllowed) {
  TempDir dir(0777);  // writable for the unprivileged user too
  std::string path = dir.File("p.pid");
  WriteFile(path, "1");  // a process of another user
  ::chmod(path.c_str(), 0666);
  Instance other(path, -1, [] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
  });
  EXPECT_EQ(
      other.Report(),
      "ERR:Operation not permitted\n--\nerror Error checking process: Operation not permitted\n");
  EXPECT_EQ(ReadFile(path), "1");
}

TEST(PidFile, ReportsAFailedWrite) {
  TempDir dir(0777);  // writable for the unprivileged user too
  std::string path = dir.File("p.pid");
  WriteFile(path, "");
  Instance other(path, -1, [] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
  });
  const std::string pid = std::to_string(other.Pid());
  EXPECT_EQ(other.Report(), "ERR:write " + path + ": File too large\n--\nerror write pid:" + pid +
                                " to file:" + path + " failed, err:write " + path +
                                ": File too large\n");
}

}  // namespace
}  // namespace mqlib::utils
