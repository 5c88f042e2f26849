#include "proxy/system/utils/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <string_view>

#include "lib/utils/error.h"
#include "lib/utils/log.h"
#include "lib/utils/text.h"

namespace proxy::utils {

namespace log = mqlib::log;

std::string OutputForLog(std::string_view out) {
  // A trailing line break ends the last line; it is not a line of its own.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  return mqlib::utils::PrintableForLog(out, kLoggedOutput);
}

namespace {

// Last bytes of standard error kept for the debug line of a failed run.
constexpr size_t kStderrTail = 4096;

std::string argList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  out += ']';
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Owns the spawn attributes and file actions for one start.
struct spawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsInit = false;
  bool attrInit = false;
  ~spawnSetup() {
    if (actionsInit) posix_spawn_file_actions_destroy(&actions);
    if (attrInit) posix_spawnattr_destroy(&attr);
  }
};

// The search path a child gets when the proxy has none.
constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The child's environment: the proxy's own, so that what the operator set for the package
// tools reaches them (http_proxy, https_proxy, no_proxy, APT_CONFIG, ...), changed only where
// it must be: LC_ALL=C (the output is matched against English texts, whatever locale the
// proxy runs under), DEBIAN_FRONTEND=noninteractive (no questions), no NOTIFY_SOCKET (the
// service manager's socket is the proxy's, not the child's), and a search path when the
// proxy has none.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  bool hasPath = false;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const std::string_view name = kv.substr(0, kv.find('='));
    if (name == "LC_ALL" || name == "DEBIAN_FRONTEND" || name == "NOTIFY_SOCKET") continue;
    if (name == "PATH") {
      if (kv.size() <= name.size() + 1) continue;  // empty: the default below
      hasPath = true;
    }
    env.emplace_back(kv);
  }
  if (!hasPath) env.push_back(std::string("PATH=") + kDefaultPath);
  env.emplace_back("LC_ALL=C");
  env.emplace_back("DEBIAN_FRONTEND=noninteractive");
  return env;
}

// Starts the child: 0 and its pid, or the errno value of the failure.
int spawnChild(const std::string& path, const std::vector<std::string>& args, int outW, int errW,
               pid_t& pid) {
  spawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc) return rc;
  s.actionsInit = true;
  if ((rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) ||
      (rc = posix_spawn_file_actions_adddup2(&s.actions, outW, STDOUT_FILENO)) ||
      (rc = posix_spawn_file_actions_adddup2(&s.actions, errW, STDERR_FILENO)) ||
      // Descriptors that libraries opened without close-on-exec do not reach it either.
      (rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1))) {
    return rc;
  }
  if ((rc = posix_spawnattr_init(&s.attr))) return rc;
  s.attrInit = true;
  // The child starts with no blocked signal and the default action for the signals a
  // daemon typically blocks or ignores (the calling thread's mask and ignored signals
  // would otherwise be inherited through exec).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  if ((rc = posix_spawnattr_setsigmask(&s.attr, &none)) ||
      (rc = posix_spawnattr_setsigdefault(&s.attr, &defaults)) ||
      (rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))) {
    return rc;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = childEnvironment();
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return posix_spawnp(&pid, path.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
}

// Reads both pipes to their end. Output is kept up to `maxOutput`, standard error's tail up
// to kStderrTail; everything beyond is read and dropped, so the child never waits for us.
void drain(int outR, int errR, size_t maxOutput, std::string& out, std::string& errTail) {
  char buf[16384];
  struct pollfd fds[2] = {{outR, POLLIN, 0}, {errR, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Errorf("Cmd poll err {}", mqlib::utils::SysError(errno).Text());
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {  // end of file (or a read error: nothing more will come)
        fds[i].fd = -1;
        --open;
        continue;
      }
      const size_t got = static_cast<size_t>(r);
      if (i == 0) {
        if (out.size() < maxOutput) out.append(buf, std::min(got, maxOutput - out.size()));
      } else {
        errTail.append(buf, got);
        if (errTail.size() > kStderrTail) errTail.erase(0, errTail.size() - kStderrTail);
      }
    }
  }
}

}  // namespace

std::pair<std::string, RetCode> ShellExecWithResult(const std::string& path,
                                                    const std::vector<std::string>& args,
                                                    size_t maxOutput) {
  auto fail = [&](const std::string& err) -> std::pair<std::string, RetCode> {
    log::Errorf("Cmd get output err {}, path = {}, args = {}", err, path, argList(args));
    return {std::string(), ReturnError};
  };

  int outP[2] = {-1, -1};
  int errP[2] = {-1, -1};
  if (::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int* fd : {&outP[0], &outP[1], &errP[0], &errP[1]}) closeFd(*fd);
    return fail("pipe: " + mqlib::utils::SysError(e).Text());
  }

  pid_t pid = -1;
  const int rc = spawnChild(path, args, outP[1], errP[1], pid);
  // Our write ends: the child has its own copies (or none), and the reads end when the
  // child (and whatever it left running with them) has closed them.
  closeFd(outP[1]);
  closeFd(errP[1]);
  if (rc != 0) {
    closeFd(outP[0]);
    closeFd(errP[0]);
    if (rc == ENOENT) return fail("exec: \"" + path + "\": executable file not found in $PATH");
    return fail("exec: \"" + path + "\": " + mqlib::utils::SysError(rc).Text());
  }

  std::string out, errTail;
  drain(outP[0], errP[0], maxOutput, out, errTail);
  closeFd(outP[0]);
  closeFd(errP[0]);

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return fail("wait: " + mqlib::utils::SysError(errno).Text());

  std::string err;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {std::move(out), ReturnOk};
    err = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const char* d = sigdescr_np(WTERMSIG(status));
    err = std::string("signal: ") + (d ? d : "signal " + std::to_string(WTERMSIG(status)));
  } else {
    err = "unexpected wait status " + std::to_string(status);
  }
  if (!errTail.empty()) {
    log::Debugf("Cmd stderr of {}: {}", path, OutputForLog(errTail));
  }
  return fail(err);
}

}  // namespace proxy::utils
