/*
 * Binds a loopback socket and runs one accept loop, which hands each connection to a thread that
 * parses requests out of a byte buffer, appends them to a shared list, asks the script for an
 * action and writes the reply. One mutex covers the script, the records, the open sockets and the
 * stop flag; one condition variable wakes tests waiting for a request count and handlers held in a
 * delay or hang. Stopping shuts the sockets down first, so blocked calls return, and then joins
 * the threads.
 */
#pragma once
// A recording HTTP/1.1 server on a free port of 127.0.0.1 for tests: it records every
// request (connection number, method, target, headers in order, body) and answers each as
// a script says: a status, headers and a body after a delay, or no answer at all (close,
// reset, hang until the server stops, or headers followed by a body cut short).
// Connections are kept alive; one thread per connection.

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/testutil/loopback.h"

namespace testutil {

struct HttpRecord {
  int conn = 0;  // 1, 2, ... in the order connections were accepted
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (any case); "" when none.
  std::string Header(const std::string& name) const {
    // Comparing sizes first keeps the three-iterator std::equal inside `name`. A header sent with
    // an empty value also gives "", so HasHeader is the way to tell it from a missing one.
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return {};
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return true;
    }
    return false;
  }
};

// What the server does with one request. A default object answers 200 with an empty body; `delay`
// holds back every kind, while status, headers and body matter only for Answer and CutBody.
struct HttpAction {
  enum Kind { Answer, Close, Reset, Hang, CutBody };
  Kind kind = Answer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};

  static HttpAction Reply(int status, std::string body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    HttpAction a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    a.delay = delay;
    return a;
  }
  static HttpAction Of(Kind kind, std::string body = {}) {
    HttpAction a;
    a.kind = kind;
    a.body = std::move(body);
    return a;
  }
};

class HttpServer {
 public:
  using Script = std::function<HttpAction(const HttpRecord&)>;

  explicit HttpServer(Script script = nullptr) : script_(std::move(script)) {
    fd_ = BindLoopback(port_, 512);
    if (fd_ >= 0) accept_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpServer() { Stop(); }

  uint16_t Port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetScript(Script s) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(s);
  }
  std::vector<HttpRecord> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size();
  }
  int Connections() { return conns_.load(); }
  // Connections that have ended (closed by the client, or by the server's script).
  int Closed() { return closed_.load(); }
  // Waits until `n` requests have been recorded; false after `bound`.
  bool WaitCount(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    // `n` counts from the server's start, so requests already recorded satisfy the wait at once.
    // Recording comes before the reply, so true does not mean the request was answered.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return records_.size() >= n; });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      // Shutdown rather than close: it wakes a handler blocked in recv, while the descriptor still
      // belongs to that handler, which closes it itself.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      cv_.notify_all();
    }
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    // The accept thread goes first, because it appends to threads_; after this join the list no
    // longer changes and can be walked without the lock.
    if (accept_.joinable()) accept_.join();
    for (auto& t : threads_) t.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) {
        ::close(c);
        return;
      }
      open_.push_back(c);
      int n = ++conns_;
      threads_.emplace_back([this, c, n] { serve(c, n); });
    }
  }

  void forget(int c) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.remove(c);
  }

  static bool sendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int c, int connNo) {
    std::string buf;
    char tmp[16384];
    for (;;) {
      size_t end;
      // Bytes past the blank line stay in `buf`, so a body or a next request that came in the same
      // recv is not lost.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return close(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      HttpRecord r;
      r.conn = connNo;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters
      // and the target is substr(4, 2), "/a".
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      r.method = first.substr(0, sp1);
      r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      size_t length = 0;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = line.find(':');
        std::string k = line.substr(0, colon), v;
        if (colon != std::string::npos) {
          v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        }
        r.headers.emplace_back(k, v);
        if (k.size() == 14 && ::strncasecmp(k.c_str(), "content-length", 14) == 0)
          length = std::stoul(v);
      }
      while (buf.size() < length) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return close(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      const bool head_ = r.method == "HEAD";
      HttpAction a;
      bool stop = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The script runs from a copy and without the lock, so it may call Count or SetScript
        // itself. Two connections can therefore run it at the same time.
        Script s = script_;
        records_.push_back(r);
        cv_.notify_all();
        lock.unlock();
        if (s) a = s(r);
        lock.lock();
        // Stop cuts a delay short and is the only thing that ends a Hang; both then leave through
        // the `stop` check below without an answer.
        if (a.delay.count() > 0) cv_.wait_for(lock, a.delay, [&] { return stopped_; });
        if (a.kind == HttpAction::Hang) cv_.wait(lock, [&] { return stopped_; });
        stop = stopped_;
      }
      if (stop) return close(c);
      if (a.kind == HttpAction::Close) return close(c);
      if (a.kind == HttpAction::Reset) {
        // Linger on with a zero timeout makes close send RST instead of FIN.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return close(c);
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      // CutBody promises 100 bytes more than it sends: a 5-byte body is announced as 105, and the
      // close that follows leaves the client short.
      size_t announced = a.body.size() + (a.kind == HttpAction::CutBody ? 100 : 0);
      out += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
      if (!head_) out += a.body;
      if (!sendAll(c, out) || a.kind == HttpAction::CutBody) return close(c);
    }
  }

  void close(int c) {
    ++closed_;
    // Taken off the list before the descriptor is closed: the system may reuse the number at once,
    // and Stop could then shut down an unrelated socket.
    forget(c);
    ::close(c);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  std::vector<HttpRecord> records_;
  std::list<int> open_;
  std::atomic<int> conns_{0};
  std::atomic<int> closed_{0};
  bool stopped_ = false;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::thread accept_;
  std::vector<std::thread> threads_;
};

}  // namespace testutil
