#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/configure/yaml_fields.h"
#include "lib/utils/log.h"
#include "proxy/configure/config.h"

namespace proxy::configure {

namespace log = mqlib::log;
using mqlib::utils::Error;

// The pointer only selects the overload by its type and is never read.
const char* RecordName(const CloudServerCfg*) {
  return "configure.CloudServerCfg";
}
const char* RecordName(const ServerCfg*) {
  return "configure.ServerCfg";
}

template <class V>
void VisitFields(CloudServerCfg& r, V&& v) {
  mqlib::configure::VisitCloudServerKeys(r, v);
}

template <class V>
void VisitFields(ServerCfg& r, V&& v) {
  v("pprof_port", r.PProfPort);
  v("log_level", r.LogLevel);
  v("lang", r.Lang);
  v("cloud_server", r.CloudServer);
}

namespace {

void EmitValue(YAML::Emitter& e, const std::string& v) {
  mqlib::configure::EmitString(e, v);
}
void EmitValue(YAML::Emitter& e, int64_t v) {
  e << static_cast<long long>(v);
}
// Handles records, calling itself for nested ones such as cloud_server. A std::string is a class
// too, but the plain overload above is the better match and takes it. The const_cast is there
// because VisitFields takes a mutable record; the visitor only reads the fields.
template <class T>
requires std::is_class_v<T>
void EmitValue(YAML::Emitter& e, const T& record) {
  e << YAML::BeginMap;
  VisitFields(const_cast<T&>(record), [&](std::string_view key, auto& field, bool = false) {
    e << YAML::Key << std::string(key) << YAML::Value;
    EmitValue(e, field);
  });
  e << YAML::EndMap;
}

// Takes the error number as an argument, so callers can save errno before a cleanup call
// overwrites it. The text has the form "open PATH: reason".
Error SysErr(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + mqlib::utils::SysError(err).Text(), err);
}

Error WriteAll(int fd, const std::string& path, const std::string& content) {
  size_t off = 0;
  while (off < content.size()) {
    // A short write advances `off` and the loop sends the rest; an interrupted call is repeated
    // from the same offset.
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Something that is no regular file (a device) cannot be replaced; it is written in place.
Error WriteInPlace(const std::string& path, const std::string& content) {
  // O_NONBLOCK makes opening a FIFO without a reader fail at once instead of hanging start-up, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return SysErr("open", path, errno);
  Error err = WriteAll(fd, path, content);
  ::close(fd);
  return err;
}

// Permission bits of a file that had to be created: read and write for its owner only.
constexpr mode_t kConfigMode = 0600;
// The bits an existing file keeps when it is written back: its owner's and its group's
// (an admin group may read it), never any for others (it holds the broker password and the
// salts), nor set-user-ID, set-group-ID or sticky.
constexpr mode_t kKeptBits = 0770;

// The process ID separates processes and the counter separates calls within one; the nanoseconds
// make a clash with a file left by an earlier process unlikely.
std::string TempSuffix() {
  static std::atomic<unsigned> counter{0};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return fmt::format("{:x}{:x}{:x}", static_cast<unsigned>(getpid()), counter.fetch_add(1),
                     static_cast<unsigned long>(ts.tv_nsec));
}

}  // namespace

ServerCfg& Global() {
  static ServerCfg global;
  return global;
}

Error Decode(const std::string& text, ServerCfg& cfg) {
  return mqlib::configure::DecodeRecord(text, cfg);
}

Error DecodeByKey(const std::string& text, ServerCfg& cfg,
                  std::vector<mqlib::configure::KeyError>& errors) {
  return mqlib::configure::DecodeRecordByKey(text, cfg, errors);
}

std::string Describe(const ServerCfg& cfg) {
  return mqlib::configure::DescribeRecord(cfg);
}

Error Encode(const ServerCfg& cfg, std::string& out) {
  YAML::Emitter e;
  try {
    EmitValue(e, cfg);
  } catch (const YAML::Exception& ex) {
    return Error(ex.what());
  }
  // The emitter can record an error without throwing, so its state is checked as well.
  if (!e.good()) return Error(e.GetLastError());
  std::string text = e.c_str();
  text += '\n';
  // What is written must read back as the same record.
  ServerCfg back;
  // The defaults are cleared before decoding. Otherwise a key missing from the text, say lang,
  // would read back as its default "zh" and the loss would go unnoticed.
  mqlib::configure::ZeroValue(back);
  if (auto err = Decode(text, back)) return err;
  if (!(back == cfg)) return Error("the encoded record does not read back the same");
  // Assigned only after the check has passed, so `out` is unchanged on failure.
  out = std::move(text);
  return {};
}

Error SaveFile(const std::string& path, const std::string& content) {
  std::string target = path;
  struct stat st {};
  bool exists = false;
  if (::stat(path.c_str(), &st) == 0) {
    exists = true;
    if (!S_ISREG(st.st_mode)) return WriteInPlace(path, content);
    // Replace the file a link points to, not the link.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
    // The file itself must be writable, as it would be for a rewrite in place.
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return SysErr("open", path, errno);
    ::close(fd);
  } else if (errno != ENOENT) {
    return SysErr("stat", path, errno);
  }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  // The replacement keeps the old file's owner, group and permission bits, less every bit
  // for others (the file holds the broker password and the salts); a new file is private.
  mode_t mode = exists ? (st.st_mode & kKeptBits) : kConfigMode;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/." + base + ".tmp" + TempSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kConfigMode);
    if (fd < 0 && errno != EEXIST) return SysErr("open", tmp, errno);
  }
  if (fd < 0) return SysErr("open", tmp, EEXIST);

  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (exists && ::fchown(fd, st.st_uid, st.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
    // Not allowed to give the file away, nor to keep its group: it stays ours, and its
    // group's bits would be our group's, so the group gets none.
    mode &= 0700;
  }
  if (exists && mode != (st.st_mode & 07777)) {
    log::Warnf("config file:{} has mode {:04o}, written back with mode {:04o}", path,
               static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(mode));
  }
  // Exactly these bits, whatever the umask; set before anything is written.
  if (::fchmod(fd, mode) != 0) return fail(SysErr("chmod", tmp, errno));
  if (auto err = WriteAll(fd, tmp, content)) return fail(err);
  if (::fsync(fd) != 0) return fail(SysErr("sync", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysErr("close", tmp, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysErr("rename", tmp, err);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

int Init(const std::string& file) {
  mqlib::configure::LoadRecordFile(file, Global());

  std::string out;
  if (auto err = Encode(Global(), out))
    log::Panicf("yaml marshal to file:{} failed, err:{}", file, err.Text());
  if (auto err = SaveFile(file, out))
    log::Panicf("save config to file:{} failed, err:{}", file, err.Text());
  return 0;
}

}  // namespace proxy::configure
