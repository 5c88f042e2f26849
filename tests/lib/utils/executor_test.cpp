#include "lib/utils/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "testutil/log_capture.h"
#include "testutil/wait.h"

namespace mqlib::utils {
namespace {

// A job that throws (a third-party exception nobody caught) is logged, and the worker goes
// on: the jobs behind it still run, in order, and the process lives.
TEST(SerialExecutor, AJobThatThrowsIsLoggedAndTheNextJobsRun) {
  testutil::LogCapture logs(log::Level::Info);
  std::atomic<int> ran{0};
  {
    SerialExecutor ex("exec-test", 8);
    ASSERT_TRUE(ex.TryPost([] { throw std::runtime_error("bad {\"token\":\"s3cret\"}\n"); }));
    ASSERT_TRUE(ex.TryPost([] { throw 42; }));
    ASSERT_TRUE(ex.TryPost([&] { ran = ran * 10 + 1; }));
    ASSERT_TRUE(ex.TryPost([&] { ran = ran * 10 + 2; }));
    ASSERT_TRUE(testutil::WaitUntil([&] { return ran.load() == 12; }));
  }
  EXPECT_EQ(logs.Messages(log::Level::Error),
            (std::vector<std::string>{
                "job on exec-test threw, err:bad {\"token\":\"***\"}\\x0a",
                "job on exec-test threw, err:unknown exception",
            }));
}

}  // namespace
}  // namespace mqlib::utils
