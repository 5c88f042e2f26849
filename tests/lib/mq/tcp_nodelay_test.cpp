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
  EXPECT_FALSE(noDelay(cli));
  EXPECT_GE(setTCPNoDelayToPort(port), 1);
  EXPECT_TRUE(noDelay(cli));
  EXPECT_FALSE(noDelay(srv));  // its peer port is the client's, not the listening one
  close(srv);
  close(cli);
  close(lst);
}

}  // namespace
}  // namespace mqlib::mq
