#include "lib/utils/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "lib/utils/log.h"
#include "lib/utils/text.h"

namespace mqlib::utils {
namespace {

constexpr size_t kMaxPidBytes = 32;

Error PathError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + SysError(err).Text(), err);
}

// A decimal integer with an optional sign and nothing around it.
Error ParsePid(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return Error("parsing " + QuoteForError(s) + ": invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return Error("parsing " + QuoteForError(s) + ": invalid syntax");
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (overflow || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0))
    return Error("parsing " + QuoteForError(s) + ": value out of range");
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

struct LockRequest : flock {
  explicit LockRequest(short type) : flock{} {
    l_type = type;
    l_whence = SEEK_SET;
    l_start = 0;
    l_len = 0;  // the whole file, however long it grows
  }
};

}  // namespace

Error fileLock(int fd) {
  LockRequest lock(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &lock) != 0) return SysError(errno);
  return {};
}

Error fileUnlock(int fd) {
  LockRequest lock(F_UNLCK);
  if (::fcntl(fd, F_SETLK, &lock) != 0) return SysError(errno);
  return {};
}

Error CreatePidAndCheck(const std::string& pidFile) {
  int fd = ::open(pidFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    Error err = PathError("open", pidFile, errno);
    log::Warnf("open file {} failed,error:{}", pidFile, err.Text());
    return err;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (Error err = fileLock(fd)) {
    log::Warnf("lock file {} failed,error:{}", pidFile, err.Text());
    return err;
  }
  // Runs before the file is closed, whatever the outcome.
  struct Unlocker {
    int fd;
    const std::string& path;
    ~Unlocker() {
      if (Error err = fileUnlock(fd))
        log::Errorf("un lock file :{} failed, err:{}", path, err.Text());
    }
  } unlocker{fd, pidFile};

  char buf[kMaxPidBytes];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = PathError("read", pidFile, errno);
      log::Warnf("read file:{} failed, err:{}", pidFile, err.Text());
      return err;
    }
    if (n == 0) break;  // end of file: what was read so far counts
    got += static_cast<size_t>(n);
  }

  if (got > 0) {
    std::string_view text(buf, got);
    int64_t pid = 0;
    if (Error perr = ParsePid(text, pid)) {
      log::Warnf("invalid pid info :{}, err:{}", PrintableForLog(text), perr.Text());
      return Error("invalid pid info of path " + pidFile + "\n please check file and restart");
    }
    // Only 1..max pid_t can name a process. A number outside (a negative one, or one that
    // does not fit) names none, as a probe that ends in "no such process" would say; it is
    // not sent, since kill() would read a negative value as a process group (-1: every
    // process) and cut a larger one down to some unrelated ID. Our own ID left behind by an
    // earlier instance (IDs are reused after a reboot) names no other instance either.
    const bool namesProcess = pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
                              pid != static_cast<int64_t>(::getpid());
    if (namesProcess) {
      if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        log::Errorf("pid :{} from file:{} is existed, stop start myself", pid, pidFile);
        return Error("existed the same process of path " + pidFile);
      }
      if (errno != ESRCH) {
        Error err = SysError(errno);
        log::Errorf("Error checking process: {}", err.Text());
        return err;
      }
    }
  }

  pid_t self = ::getpid();
  // Rewound and emptied first: a shorter ID written over a longer one must leave none of
  // its digits behind, so a failure of either step is a failed write. Something that is no
  // regular file (a FIFO, a device) keeps no digits to leave behind and cannot be rewound.
  Error prepare;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    prepare = PathError("stat", pidFile, errno);
  } else if (!S_ISREG(st.st_mode)) {
  } else if (::lseek(fd, 0, SEEK_SET) != 0) {
    prepare = PathError("seek", pidFile, errno);
  } else if (::ftruncate(fd, 0) != 0) {
    prepare = PathError("truncate", pidFile, errno);
  }
  if (prepare) {
    log::Errorf("write pid:{} to file:{} failed, err:{}", self, pidFile, prepare.Text());
    return prepare;
  }
  std::string digits = std::to_string(self);
  size_t off = 0;
  while (off < digits.size()) {
    ssize_t n = ::write(fd, digits.data() + off, digits.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = PathError("write", pidFile, n < 0 ? errno : EIO);
      log::Errorf("write pid:{} to file:{} failed, err:{}", self, pidFile, err.Text());
      return err;
    }
    off += static_cast<size_t>(n);
  }
  // The ID is in the file whatever the flush says; after a crash that loses it, the file
  // names an ended process anyway.
  (void)::fsync(fd);
  return {};
}

}  // namespace mqlib::utils
