// orvix-cloudctl: the cloud's side of one school's proxy, from the command line (cli.h for
// the options, commands.h for what each command does).

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/mq/sequence.h"
#include "lib/utils/log.h"
#include "tools/cloudctl/cli.h"
#include "tools/cloudctl/commands.h"

namespace {

// Numbers of the sequence pool: short ones for single requests, long ones (answer queues
// of 30) for tunnel sessions.
constexpr uint16_t kShortNumbers = 64;
constexpr uint16_t kLongNumbers = 4;

}  // namespace

int main(int argc, char** argv) {
  using namespace cloudctl;
  std::vector<std::string> args(argv + 1, argv + argc);
  Getenv env = [](const char* name) -> const char* { return std::getenv(name); };
  ParseResult parsed = Parse(args, env);
  if (parsed.exit >= 0) {
    std::FILE* to = parsed.exit == ExitOK ? stdout : stderr;
    fmt::print(to, "{}{}", parsed.exit == ExitOK ? "" : "orvix-cloudctl: ", parsed.message);
    if (!parsed.message.empty() && parsed.message.back() != '\n') std::fputc('\n', to);
    return parsed.exit;
  }
  const Options& opts = parsed.opts;
  std::string password;
  if (utils::Error err = ReadPassword(opts, env, password)) {
    fmt::print(stderr, "orvix-cloudctl: {}\n", err.Text());
    return ExitInput;
  }

  // Signals are taken by one thread of their own (blocked everywhere else, so that the
  // messaging library's threads never see them).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static utils::Chan<int> signals(1);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!SignalsWanted().load()) {
        static const char msg[] = "orvix-cloudctl: interrupted\n";
        ssize_t n = ::write(2, msg, sizeof msg - 1);
        (void)n;
        std::_Exit(ExitInterrupted);
      }
      signals.TryPut(sig);
    }
  }).detach();

  mqlib::log::SetLevel(opts.verbose ? mqlib::log::Level::Debug : mqlib::log::Level::Error);
  mqlib::mq::Init(kShortNumbers, kLongNumbers);
  int rc = Run(opts, password, signals);
  std::fflush(stdout);
  // The stdin reader of a tunnel may still wait in read(): end without running destructors
  // of objects it could use.
  std::_Exit(rc);
}
