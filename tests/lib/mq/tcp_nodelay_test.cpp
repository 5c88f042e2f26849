// The descriptor sweep that sets TCP_NODELAY, on real loopback sockets.

#include "lib/mq/tcp_nodelay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testutil/loopback.h"

namespace mqlib::mq {
namespace {

TEST(NoDelay, SetOnSocketsConnectedToThePort) {
  uint16_t port = 0;
  int lst = testutil::BindLoopback(port, 1);
  ASSERT_GE(lst, 0);
  int cli = testutil::ConnectLoopback(port);
  ASSERT_GE(cli, 0);
  int srv = accept(lst, nullptr, nullptr);
  ASSERT_GE(srv, 0);
  auto noDelay = [](int fd) {
    int v = 0;
    socklen_t l = sizeof(v);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &l);
    return v != 0;
  };
  auto sendBuffer = [](int fd) {
    int v = 0;
    socklen_t l = sizeof(v);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &l);
    return v;
  };
  // A fresh connection over a real line starts with a small send buffer (loopback's starts
  // large): set it so.
  int small = 16384;
  ASSERT_EQ(setsockopt(cli, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  int before = sendBuffer(cli);
  int srvBefore = sendBuffer(srv);
  EXPECT_FALSE(noDelay(cli));
  EXPECT_GE(setTCPNoDelayToPort(port), 1);
  EXPECT_TRUE(noDelay(cli));
  // Raised on a short round trip (loopback's) where net.core.wmem_max lets it (the kernel
  // caps it there), never lowered. A long round trip keeps it: the shaped line of
  // bench/uplink_bench.py shows that path.
  EXPECT_GE(sendBuffer(cli), before);
  EXPECT_GT(sendBuffer(cli), 2 * 212992 - 1) << "below the Debian default cap";
  EXPECT_FALSE(noDelay(srv));  // its peer port is the client's, not the listening one
  EXPECT_EQ(sendBuffer(srv), srvBefore);
  close(srv);
  close(cli);
  close(lst);
}

}  // namespace
}  // namespace mqlib::mq
