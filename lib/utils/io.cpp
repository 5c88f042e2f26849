#include "lib/utils/io.h"

#include <exception>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>

#include "lib/utils/log.h"
#include "lib/utils/reaper.h"
#include "lib/utils/task.h"

namespace mqlib::utils {

namespace net = boost::asio;

namespace {

// The context and its thread. The context is shared with the thread: when the process
// ends, a handler may let go of the last reference on this very thread; the thread is then
// left to end on its own (a task never joins itself), and the context must outlive the
// run() it is still inside.
class ioThread {
 public:
  ioThread()
      : ctx_(std::make_shared<net::io_context>(1)),
        work_(net::make_work_guard(*ctx_)),
        task_("io", [ctx = ctx_] {
          ReleaseScope release;
          for (;;) {
            try {
              ctx->run();
              return;
            } catch (const std::exception& e) {
              log::Errorf("io handler err:{}", e.what());
            } catch (...) {
              log::Errorf("io handler err:unknown exception");
            }
          }
        }) {}
  ~ioThread() {
    work_.reset();
    ctx_->stop();
    task_.Join();
    // The context itself stays: a session that holds it may outlive this (a global service
    // ends later in the process's end), and the handlers still queued in it hold sessions.
    // It is kept reachable, not destroyed, for the rest of the process's end.
    static auto* kept = new std::shared_ptr<net::io_context>();
    *kept = std::move(ctx_);
  }
  ioThread(const ioThread&) = delete;
  ioThread& operator=(const ioThread&) = delete;

  const std::shared_ptr<net::io_context>& ctx() const { return ctx_; }

 private:
  std::shared_ptr<net::io_context> ctx_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  Task task_;
};

std::shared_ptr<ioThread> shared() {
  static std::mutex mu;
  static std::shared_ptr<ioThread> io;  // released at the end of the process
  std::lock_guard<std::mutex> lock(mu);
  if (!io) io = std::make_shared<ioThread>();
  return io;
}

}  // namespace

net::io_context& IO() {
  return *shared()->ctx();
}

std::shared_ptr<net::io_context> IOShared() {
  return shared()->ctx();
}

}  // namespace mqlib::utils
