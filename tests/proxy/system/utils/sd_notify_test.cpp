#include "proxy/system/utils/sd_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lib/utils/chan.h"
#include "lib/utils/task.h"

namespace proxy::utils {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;

// Stands in for systemd: a datagram socket named by NOTIFY_SOCKET (abstract namespace),
// reading what the process sends.
class FakeSupervisor {
 public:
  FakeSupervisor() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    std::string name = fmt::format("orvix-notify-test-{}", getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), addr.sun_path + 1);  // sun_path[0] = 0: abstract
    socklen_t len = offsetof(sockaddr_un, sun_path) + 1 + name.size();
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  }
  ~FakeSupervisor() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // The next notification, or none when nothing arrives within `bound`.
  std::optional<std::string> Next(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// An Asio loop on a task of its own, like the daemon's I/O thread.
struct Loop {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  mqlib::utils::Task task{"test-loop", [this] { ioc.run(); }};
  ~Loop() {
    work.reset();
    ioc.stop();
  }
  LivenessProbe Probe() {
    return [this](std::function<void()> ack) { net::post(ioc, std::move(ack)); };
  }
};

TEST(SdNotify, ReadyReachesTheSupervisorAndNothingHappensWithoutOne) {
  {
    FakeSupervisor sd;
    EXPECT_TRUE(SdNotify("STATUS=test"));
    NotifyReady();
    EXPECT_EQ(sd.Next(5s), "STATUS=test");
    EXPECT_EQ(sd.Next(5s), "READY=1");
  }
  // No NOTIFY_SOCKET: a quiet no-op.
  EXPECT_FALSE(SdNotify("READY=1"));
}

// The watchdog's feed runs on the I/O context: a supervisor that does not read (its queue
// full) drops a notification instead of stopping the sender, and it arrives once there is
// room again.
TEST(SdNotify, NoWaitSendDropsWhenTheSupervisorsQueueIsFull) {
  EXPECT_FALSE(SdNotifyNoWait("WATCHDOG=1"));  // no supervisor
  FakeSupervisor sd;
  EXPECT_TRUE(SdNotifyNoWait("WATCHDOG=1"));
  EXPECT_EQ(sd.Next(5s), "WATCHDOG=1");
  int sent = 0;
  while (SdNotifyNoWait("WATCHDOG=1")) {
    ASSERT_LT(++sent, 1'000'000) << "the queue never filled";
  }
  EXPECT_GT(sent, 0);
  ASSERT_EQ(sd.Next(5s), "WATCHDOG=1");
  EXPECT_TRUE(SdNotifyNoWait("WATCHDOG=1"));
}

TEST(SdNotify, WatchdogRoundIsHalfTheIntervalForThisProcessOnly) {
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // "": unset
    std::optional<std::chrono::microseconds> want;
  };
  std::string self = std::to_string(getpid());
  const Case cases[] = {
      {nullptr, "", std::nullopt}, {"90000000", "", 45s},
      {"90000000", self, 45s},     {"90000000", "1", std::nullopt},  // meant for another process
      {"abc", "", std::nullopt},   {"0", "", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.usec) {
      setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      unsetenv("WATCHDOG_USEC");
    }
    if (!c.pid.empty()) {
      setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    } else {
      unsetenv("WATCHDOG_PID");
    }
    EXPECT_EQ(WatchdogRoundFromEnv(), c.want) << (c.usec ? c.usec : "unset") << " pid " << c.pid;
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  Loop rounds;
  EXPECT_EQ(StartWatchdog(rounds.ioc.get_executor(), {}), nullptr);
}

// The feed runs while every loop answers, stops once one loop is stuck, and comes back
// when it runs again.
TEST(SdNotify, WatchdogIsFedOnlyWhileEveryLoopTurns) {
  constexpr auto kRound = 40ms;
  constexpr auto kBound = 5s;
  FakeSupervisor sd;
  Loop a, b, rounds;
  Watchdog wd(rounds.ioc.get_executor(), kRound, {a.Probe(), b.Probe()},
              [] { SdNotify("WATCHDOG=1"); });
  for (int i = 0; i < 3; i++) EXPECT_EQ(sd.Next(kBound), "WATCHDOG=1");

  // Loop b gets stuck in a handler.
  mqlib::utils::Chan<int> entered(1), release(1);
  net::post(b.ioc, [&] {
    entered.Put(1);
    release.Get();
  });
  ASSERT_TRUE(entered.Get());
  // At most the round already answered before b got stuck feeds once more; after that
  // nothing for many rounds.
  int late = 0;
  while (sd.Next(3 * kRound)) {
    ASSERT_LE(++late, 2);
  }
  EXPECT_EQ(sd.Next(10 * kRound), std::nullopt);

  release.Put(1);
  EXPECT_EQ(sd.Next(kBound), "WATCHDOG=1");
}

// A probe that never answers (a loop that checks its own last turn and finds it old) keeps
// the feed off, and is not asked again while its question is open.
TEST(SdNotify, ProbeThatDoesNotAnswerStopsTheFeed) {
  std::atomic<int> feeds{0}, silentAsked{0};
  mqlib::utils::Chan<int> rounds(100);
  Loop loop;
  {
    Watchdog wd(loop.ioc.get_executor(), 10ms,
                {[&](std::function<void()> ack) {
                   rounds.TryPut(1);
                   ack();
                 },
                 [&](std::function<void()>) { silentAsked++; }},
                [&] { feeds++; });
    for (int i = 0; i < 6; i++) ASSERT_TRUE(rounds.GetFor(5s));
  }
  EXPECT_EQ(feeds, 0);
  EXPECT_EQ(silentAsked, 1);
}

}  // namespace
}  // namespace proxy::utils
