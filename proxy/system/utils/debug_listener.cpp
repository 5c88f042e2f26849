// The only translation unit of the proxy that includes Boost.Beast's HTTP server side: keep
// it that way, it is slow to compile.
#include "proxy/system/utils/debug_listener.h"

// GCC's ThreadSanitizer builds warn about the fences inside Asio's own code (-Wtsan); the
// notice is not about this file.
#if defined(__GNUC__) && !defined(__clang__) && defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "lib/utils/io.h"
#include "lib/utils/log.h"
#include "lib/utils/task.h"

namespace proxy::utils {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxSessions = 16;
// A request's head is small and sent at once: a connection that has not sent it in this
// time is idle, or trickles it to hold its place.
constexpr auto kHeadTimeout = std::chrono::seconds(2);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

const char* StateName(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'Z':
      return "zombie";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

// Only requests addressed to the loopback address itself are answered.
bool LoopbackHost(std::string_view host) {
  if (host.empty()) return true;  // HTTP/1.0 without Host: no browser sends that
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    size_t end = name.find(']');
    if (end == std::string_view::npos) return false;
    name = name.substr(0, end + 1);
  } else if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

// One connection, on the listener's strand: its head read (2 s), its answer, its close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const DebugListener::Impl> owner,
          const BuildInfo& info, const std::vector<ExtraPage>& pages)
      : stream_(std::move(socket)), owner_(std::move(owner)), info_(info), pages_(pages) {
    parser_.header_limit(8 * 1024);
  }

  void Start() {
    stream_.expires_after(kHeadTimeout);
    http::async_read(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }
  // Still waiting for its request's head (and so may be closed for a newer connection).
  bool Idle() const { return !answering_ && !closed_; }
  bool Closed() const { return closed_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec || closed_) return Close();
    answering_ = true;
    const auto& req = parser_.get();
    http::status status = http::status::ok;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      status = http::status::method_not_allowed;
      body = "method not allowed\n";
    } else if (!LoopbackHost(std::string_view(req[http::field::host].data(),
                                              req[http::field::host].size()))) {
      status = http::status::forbidden;
      body = "forbidden\n";
    } else if (const ExtraPage* page = find(target)) {
      PageResult r;
      try {
        r = page->Make();
      } catch (const std::exception& e) {
        r = {500, "text/plain; charset=utf-8", std::string("error: ") + e.what() + "\n"};
      }
      status = static_cast<http::status>(r.Status);
      if (!r.ContentType.empty()) type = std::move(r.ContentType);
      body = std::move(r.Body);
    } else if (target == "/" || target == "/debug" || target == "/debug/" ||
               target == "/debug/pprof" || target == "/debug/pprof/") {
      type = "text/html; charset=utf-8";
      body = IndexPage(pages_);
    } else if (target == "/debug/threads") {
      body = ThreadsPage();
    } else if (target == "/debug/memory") {
      body = MemoryPage();
    } else if (target == "/debug/version") {
      body = VersionPage(info_);
    } else {
      status = http::status::not_found;
      body = "404 page not found\n";
    }
    res_.version(11);
    res_.result(status);
    res_.set(http::field::content_type, type);
    res_.set(http::field::cache_control, "no-store");
    res_.keep_alive(false);
    if (req.method() == http::verb::head) {
      res_.content_length(body.size());
    } else {
      res_.body() = std::move(body);
      res_.prepare_payload();
    }
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, res_,
                      [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
  }

  const ExtraPage* find(std::string_view target) const {
    for (const auto& p : pages_) {
      if (p.Path == target) return &p;
    }
    return nullptr;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{8 * 1024};
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> res_;
  std::shared_ptr<const DebugListener::Impl> owner_;  // keeps info_ and pages_
  const BuildInfo& info_;
  const std::vector<ExtraPage>& pages_;
  bool answering_ = false;
  bool closed_ = false;
};

}  // namespace

std::string IndexPage(const std::vector<ExtraPage>& pages) {
  std::string out =
      "<html><head><title>orvix-proxy diagnostics</title></head><body>\n"
      "<h1>orvix-proxy diagnostics</h1>\n<ul>\n";
  for (const auto& p : pages) {
    out += fmt::format("<li><a href=\"{0}\">{0}</a>: {1}</li>\n", p.Path, p.Description);
  }
  out +=
      "<li><a href=\"/debug/threads\">threads</a>: the process's threads, names and "
      "states</li>\n"
      "<li><a href=\"/debug/memory\">memory</a>: resident size and heap</li>\n"
      "<li><a href=\"/debug/version\">version</a>: version and build time</li>\n"
      "</ul>\n</body></html>\n";
  return out;
}

std::string ThreadsPage() {
  std::vector<mqlib::utils::ThreadEntry> threads = mqlib::utils::ProcessThreads();
  std::string out =
      fmt::format("threads: {}\n\n{:<8} {:<16} {}\n", threads.size(), "tid", "name", "state");
  for (const auto& t : threads) {
    out += fmt::format("{:<8} {:<16} {} ({})\n", t.tid, t.name, t.state, StateName(t.state));
  }
  return out;
}

std::string MemoryPage() {
  std::string out = "process (/proc/self/status):\n";
  std::istringstream status(mqlib::utils::ReadSmallFile("/proc/self/status"));
  static constexpr std::string_view kKeys[] = {
      "VmPeak:",  "VmSize:", "VmHWM:", "VmRSS:",  "RssAnon:",
      "RssFile:", "VmData:", "VmStk:", "Threads:"};
  for (std::string line; std::getline(status, line);) {
    for (auto key : kKeys) {
      if (line.rfind(key, 0) == 0) out += "  " + line + "\n";
    }
  }
  struct mallinfo2 mi = ::mallinfo2();
  out += "\nheap (malloc):\n";
  out += fmt::format("  arena:     {} bytes from sbrk\n", mi.arena);
  out += fmt::format("  hblkhd:    {} bytes in mmapped blocks ({} blocks)\n", mi.hblkhd, mi.hblks);
  out += fmt::format("  uordblks:  {} bytes in use\n", mi.uordblks);
  out += fmt::format("  fordblks:  {} bytes free ({} chunks)\n", mi.fordblks, mi.ordblks);
  out += fmt::format("  keepcost:  {} bytes releasable at the top\n", mi.keepcost);
  return out;
}

std::string VersionPage(const BuildInfo& info) {
  std::string shown = info.BuildTime;
  char* end = nullptr;
  long long secs = std::strtoll(info.BuildTime.c_str(), &end, 10);
  if (!info.BuildTime.empty() && end && *end == '\0') shown = mqlib::log::FormatLocalTime(secs);
  return fmt::format("version: {}\nbuild time: {} ({})\n", info.Version, shown, info.BuildTime);
}

struct DebugListener::Impl : std::enable_shared_from_this<DebugListener::Impl> {
  explicit Impl(asio::io_context& ioc) : ioc(ioc), strand(asio::make_strand(ioc)) {}

  asio::io_context& ioc;
  asio::strand<asio::io_context::executor_type> strand;
  BuildInfo info;
  std::vector<ExtraPage> pages;

  std::mutex mutex;
  std::condition_variable cv;
  enum class State { Idle, Listening, Failed, Stopped } state = State::Idle;  // guarded by mutex
  uint16_t port = 0;                                                          // guarded by mutex

  // On the strand:
  tcp::acceptor acceptor{strand};
  asio::steady_timer retry{strand};
  std::vector<std::weak_ptr<Session>> sessions;  // oldest first
  bool stopping = false;

  void SetState(State s, uint16_t p) {
    std::lock_guard<std::mutex> lock(mutex);
    state = s;
    port = p;
    cv.notify_all();
  }

  // Before anything runs on the strand: nothing else touches the acceptor yet.
  bool Listen(int64_t want_port) {
    if (want_port < 0 || want_port > 65535) return false;
    try {
      tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(want_port));
      acceptor.open(ep.protocol());
      acceptor.set_option(asio::socket_base::reuse_address(true));
      acceptor.bind(ep);
      acceptor.listen();
      SetState(State::Listening, acceptor.local_endpoint().port());
      return true;
    } catch (const boost::system::system_error&) {
      beast::error_code ec;
      acceptor.close(ec);
      return false;
    }
  }

  void Accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        // Short of resources for a moment: try again a little later.
        retry.expires_after(kAcceptRetry);
        retry.async_wait([self = shared_from_this()](beast::error_code wec) {
          if (!wec && !self->stopping) self->Accept();
        });
      } else {
        // The listener is gone.
        beast::error_code ignored;
        acceptor.close(ignored);
        mqlib::log::Warnf("init pprof failed");
      }
      return;
    }
    if (MakeRoom()) {
      auto session = std::make_shared<Session>(std::move(socket), shared_from_this(), info, pages);
      sessions.push_back(session);
      session->Start();
    }  // else: every place answers a request; the new connection closes here
    Accept();
  }

  // Room for one more session: the ended ones forgotten, and at the bound the oldest one
  // still waiting for its head closed. False when every session is answering.
  bool MakeRoom() {
    std::erase_if(sessions, [](const std::weak_ptr<Session>& w) {
      auto s = w.lock();
      return !s || s->Closed();
    });
    if (sessions.size() < kMaxSessions) return true;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      auto s = it->lock();
      if (s && s->Idle()) {
        s->Close();
        sessions.erase(it);
        return true;
      }
    }
    return false;
  }

  void StopHere() {
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    retry.cancel();
    for (auto& w : sessions) {
      if (auto s = w.lock()) s->Close();
    }
    sessions.clear();
  }
};

DebugListener::DebugListener() : DebugListener(mqlib::utils::IO()) {}

DebugListener::DebugListener(asio::io_context& ioc) : impl_(std::make_shared<Impl>(ioc)) {}

DebugListener::~DebugListener() {
  Stop();
}

void DebugListener::Start(int64_t port, BuildInfo info, std::vector<ExtraPage> pages) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->state != Impl::State::Idle) return;
  }
  impl_->info = std::move(info);
  impl_->pages = std::move(pages);
  if (!impl_->Listen(port)) {
    mqlib::log::Warnf("init pprof failed");
    impl_->SetState(Impl::State::Failed, 0);
    return;
  }
  asio::post(impl_->strand, [impl = impl_] {
    if (!impl->stopping) impl->Accept();
  });
}

uint16_t DebugListener::WaitListening(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->cv.wait_for(lock, wait, [&] { return impl_->state != Impl::State::Idle; });
  return impl_->state == Impl::State::Listening ? impl_->port : 0;
}

void DebugListener::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->state != Impl::State::Listening) return;
  }
  if (impl_->strand.running_in_this_thread() || impl_->ioc.stopped()) {
    impl_->StopHere();
  } else {
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    asio::post(impl_->strand, [impl = impl_, done] {
      impl->StopHere();
      std::lock_guard<std::mutex> lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mu);
    // Bounded rounds: a context that stops meanwhile runs the close no more.
    while (!done->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done->done; })) {
      if (impl_->ioc.stopped()) break;
    }
  }
  impl_->SetState(Impl::State::Stopped, 0);
}

void StartDebugListener(int64_t port, BuildInfo info, std::vector<ExtraPage> pages) {
  // Lives as long as the process; never destroyed, so no exit path waits for it.
  static DebugListener* listener = new DebugListener();
  listener->Start(port, std::move(info), std::move(pages));
}

}  // namespace proxy::utils
