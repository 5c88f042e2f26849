#include "proxy/system/utils/fd_limit.h"

#include <gtest/gtest.h>

namespace proxy::utils {
namespace {

TEST(OpenFileLimit, RaisedTowardsTheWantedBoundNeverLowered) {
  struct Case {
    rlim_t soft, hard, want;
  };
  const Case cases[] = {
      {1024, 524288, kOpenFilesWanted},         // systemd's default for services
      {1024, RLIM_INFINITY, kOpenFilesWanted},  // no hard limit
      {1024, 4096, 4096},                       // as far as the hard limit allows
      {1024, 1024, 1024},
      {100000, 524288, 100000},  // set higher by the operator: kept
      {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenFileSoftLimit(c.soft, c.hard), c.want) << c.soft << "/" << c.hard;
  }
}

TEST(OpenFileLimit, RaiseSetsThisProcesssSoftLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  RaiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, OpenFileSoftLimit(before.rlim_cur, before.rlim_max));
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace proxy::utils
