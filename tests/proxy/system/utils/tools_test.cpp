#include "proxy/system/utils/tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/log.h"
#include "tests/testutil/log_capture.h"

namespace {

namespace log = mqlib::log;
using proxy::utils::ReturnError;
using proxy::utils::ReturnOk;
using proxy::utils::ShellExecWithResult;

using testutil::LogCapture;

// No child of this process is left unreaped.
void ExpectNoChildren() {
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ShellExec, ArgumentsReachTheProgramUninterpretedAndOutputIsReturned) {
  LogCapture logs(log::Level::Debug);
  auto [out, rc] = ShellExecWithResult("printf", {"%s|%s|%s", "a  b", "$HOME;`id`", "*"});
  EXPECT_EQ(rc, ReturnOk);
  EXPECT_EQ(out, "a  b|$HOME;`id`|*");
  EXPECT_TRUE(logs.Messages(log::Level::Error).empty());
  ExpectNoChildren();
}

// The child gets the proxy's environment, so that the package manager finds the proxy and
// the configuration the operator set for it; only the locale, the front end and the service
// manager's socket are changed.
TEST(ShellExec, ChildGetsTheProxysEnvironmentWithTheCLocaleNoninteractiveAndNoNotifySocket) {
  LogCapture logs(log::Level::Debug);
  const std::vector<std::pair<const char*, const char*>> set = {
      {"http_proxy", "http://proxy.school:3128"},
      {"https_proxy", "http://proxy.school:3128"},
      {"no_proxy", "localhost,127.0.0.1"},
      {"APT_CONFIG", "/etc/apt/school.conf"},
      {"LANG", "de_DE.UTF-8"},
      {"LC_ALL", "de_DE.UTF-8"},
      {"DEBIAN_FRONTEND", "dialog"},
      {"NOTIFY_SOCKET", "/run/systemd/notify"},
  };
  for (const auto& [name, value] : set) ::setenv(name, value, 1);
  auto [out, rc] = ShellExecWithResult("env", {});
  for (const auto& [name, value] : set) ::unsetenv(name);
  EXPECT_EQ(rc, ReturnOk);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  auto has = [&](const std::string& l) { return std::count(lines.begin(), lines.end(), l); };
  for (const char* kept :
       {"http_proxy=http://proxy.school:3128", "https_proxy=http://proxy.school:3128",
        "no_proxy=localhost,127.0.0.1", "APT_CONFIG=/etc/apt/school.conf", "LANG=de_DE.UTF-8"}) {
    EXPECT_EQ(has(kept), 1) << kept;
  }
  EXPECT_EQ(has("LC_ALL=C"), 1);
  EXPECT_EQ(has("DEBIAN_FRONTEND=noninteractive"), 1);
  EXPECT_EQ(has(std::string("PATH=") + ::getenv("PATH")), 1);
  for (const auto& l : lines) {
    EXPECT_NE(l.rfind("NOTIFY_SOCKET=", 0), 0u) << l;
    EXPECT_NE(l, "LC_ALL=de_DE.UTF-8");
    EXPECT_NE(l, "DEBIAN_FRONTEND=dialog");
  }
  ExpectNoChildren();
}

TEST(ShellExec, ChildWithoutSearchPathGetsTheSystemOne) {
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", "", 1);
  // No search path to find env by: the absolute program.
  auto [out, rc] = ShellExecWithResult("/usr/bin/env", {});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(rc, ReturnOk);
  EXPECT_NE(out.find("\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"),
            std::string::npos)
      << out;
}

// A program's output in a log line is one line: escaped, and cut to a bound.
TEST(ShellExec, OutputForLogIsOneBoundedLine) {
  EXPECT_EQ(proxy::utils::OutputForLog("Hit:1 a\nGet:2 b\r\nE: x\x1b[0m\n"),
            "Hit:1 a\\x0aGet:2 b\\x0d\\x0aE: x\\x1b[0m");
  const std::string many(100000, 'y');
  const std::string shown = proxy::utils::OutputForLog(many);
  EXPECT_LT(shown.size(), proxy::utils::kLoggedOutput + 64);
  EXPECT_NE(shown.find("(95904 more bytes)"), std::string::npos) << shown.substr(4000);
}

TEST(ShellExec, StandardInputIsEmpty) {
  // cat ends at once on /dev/null; it would wait forever on an inherited terminal or pipe.
  auto [out, rc] = ShellExecWithResult("cat", {});
  EXPECT_EQ(rc, ReturnOk);
  EXPECT_EQ(out, "");
  auto [link, rc2] = ShellExecWithResult("readlink", {"/proc/self/fd/0"});
  EXPECT_EQ(rc2, ReturnOk);
  EXPECT_EQ(link, "/dev/null\n");
}

TEST(ShellExec, OutputBeyondThePipeBufferIsReadToTheEnd) {
  // 3 MiB on standard output and 1 MiB on standard error: a runner that reads one pipe
  // after the other, or waits before reading, would hang here.
  const std::string script =
      "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 3145728 /dev/zero | tr '\\0' o";
  auto [out, rc] = ShellExecWithResult("sh", {"-c", script}, 4u << 20);
  EXPECT_EQ(rc, ReturnOk);
  ASSERT_EQ(out.size(), 3u << 20);
  EXPECT_EQ(out.find_first_not_of('o'), std::string::npos);  // standard error is not in it
  ExpectNoChildren();
}

TEST(ShellExec, OutputIsKeptUpToTheBoundAndTheRestIsDrained) {
  auto [out, rc] = ShellExecWithResult("sh", {"-c", "head -c 8388608 /dev/zero; echo end"});
  EXPECT_EQ(rc, ReturnOk);  // the child was never blocked: it got to its end
  EXPECT_EQ(out.size(), proxy::utils::kShellMaxOutput);
}

TEST(ShellExec, FailuresAreLoggedWithProgramAndArgumentsAndGiveNoOutput) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"sh",
       {"-c", "echo partial; exit 3"},
       "Cmd get output err exit status 3, path = sh, args = [-c echo partial; exit 3]"},
      {"false", {}, "Cmd get output err exit status 1, path = false, args = []"},
      {"sh",
       {"-c", "echo x; kill -KILL $$"},
       "Cmd get output err signal: Killed, path = sh, args = [-c echo x; kill -KILL $$]"},
      {"sh",
       {"-c", "kill -TERM $$"},
       "Cmd get output err signal: Terminated, path = sh, args = [-c kill -TERM $$]"},
      {"orvix-no-such-program",
       {"update"},
       "Cmd get output err exec: \"orvix-no-such-program\": executable file not found in $PATH"
       ", path = orvix-no-such-program, args = [update]"},
      {"/dev/null",
       {},
       "Cmd get output err exec: \"/dev/null\": Permission denied, path = /dev/null, "
       "args = []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture logs(log::Level::Debug);
    auto [out, rc] = ShellExecWithResult(c.path, c.args);
    EXPECT_EQ(rc, ReturnError);
    EXPECT_EQ(out, "");
    EXPECT_EQ(logs.Messages(log::Level::Error), std::vector<std::string>{c.line});
  }
  ExpectNoChildren();
}

TEST(ShellExec, StandardErrorOfAFailedRunIsLoggedAtDebugLevel) {
  LogCapture logs(log::Level::Debug);
  auto [out, rc] = ShellExecWithResult("sh", {"-c", "echo 'E: could not lock' >&2; exit 100"});
  EXPECT_EQ(rc, ReturnError);
  EXPECT_EQ(logs.Messages(log::Level::Debug),
            std::vector<std::string>{"Cmd stderr of sh: E: could not lock"});
}

TEST(ShellExec, ChildrenGetOnlyTheStandardDescriptors) {
  // One descriptor opened the way a library might, without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // Each child lists its descriptors; others are being created by the other threads at the
  // same moment.
  const std::string script = "ls /proc/$$/fd";
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        auto [out, rc] = ShellExecWithResult("sh", {"-c", script});
        if (rc != ReturnOk) out = "failed";
        outs[i] += out;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : outs) {
    std::istringstream in(out);
    std::string fd;
    while (in >> fd) {
      ASSERT_NE(fd, "failed");
      EXPECT_LE(std::stoi(fd), 2) << "descriptor " << fd << " reached a child";
    }
  }
  ::close(leaky);
  ExpectNoChildren();
}

}  // namespace
