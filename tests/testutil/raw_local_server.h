#pragma once
// A local server that misbehaves on purpose, in the test process: plain blocking sockets on
// 127.0.0.1, driven by the test thread. It answers the opening handshake and then does only
// what the test says: sends raw bytes, reads the client's frames, or stays silent with TCP
// open (no close frame is ever answered by itself).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core/detail/sha1.hpp>

#include "lib/utils/base64.h"
#include "lib/utils/text.h"
#include "tests/testutil/loopback.h"

namespace testutil {

class RawLocalServer {
 public:
  RawLocalServer() { fd_ = BindLoopback(port_, 16); }
  ~RawLocalServer() {
    for (int c : conns_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  RawLocalServer(const RawLocalServer&) = delete;
  RawLocalServer& operator=(const RawLocalServer&) = delete;

  uint16_t Port() const { return port_; }

  // The next connection, its opening handshake answered; -1 when none comes in time.
  int Accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!readable(fd_, limit)) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return -1;
    conns_.push_back(c);
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      if (!readable(c, limit)) return -1;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return -1;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string key = header(req, "sec-websocket-key");
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[boost::beast::detail::sha1_context::digest_size];
    boost::beast::detail::sha1_context ctx;
    boost::beast::detail::init(ctx);
    boost::beast::detail::update(ctx, in.data(), in.size());
    boost::beast::detail::finish(ctx, digest);
    std::string accept = mqlib::utils::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    Send(c,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
             accept + "\r\n\r\n");
    return c;
  }

  static bool Send(int c, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
  };

  // One frame from the client, unmasked; none on a time-out or the end of the connection.
  static std::optional<Frame> ReadFrame(int c, std::chrono::milliseconds limit) {
    std::string head;
    if (!readN(c, 2, head, limit)) return std::nullopt;
    Frame f;
    f.opcode = static_cast<uint8_t>(head[0]) & 0x0f;
    uint64_t len = static_cast<uint8_t>(head[1]) & 0x7f;
    std::string ext;
    if (len == 126) {
      if (!readN(c, 2, ext, limit)) return std::nullopt;
      len = (uint64_t(uint8_t(ext[0])) << 8) | uint8_t(ext[1]);
    } else if (len == 127) {
      if (!readN(c, 8, ext, limit)) return std::nullopt;
      len = 0;
      for (char b : ext) len = (len << 8) | uint8_t(b);
    }
    std::string mask;
    if (!readN(c, 4, mask, limit)) return std::nullopt;
    if (!readN(c, static_cast<size_t>(len), f.payload, limit)) return std::nullopt;
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i & 3];
    return f;
  }

  // True when the client ends the connection within `limit` (whatever it sends before is
  // read and discarded).
  static bool WaitClosed(int c, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readable(c, left)) return false;
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  static bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  static bool readN(int c, size_t n, std::string& out, std::chrono::milliseconds limit) {
    out.clear();
    while (out.size() < n) {
      if (!readable(c, limit)) return false;
      char buf[65536];
      size_t want = std::min(sizeof buf, n - out.size());
      ssize_t got = ::recv(c, buf, want, 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  static std::string header(const std::string& req, const std::string& name) {
    size_t pos = 0;
    while ((pos = req.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      size_t colon = req.find(':', pos);
      size_t end = req.find("\r\n", pos);
      if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
      if (mqlib::utils::EqualFold(req.substr(pos, colon - pos), name)) {
        std::string v = req.substr(colon + 1, end - colon - 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        while (!v.empty() && v.back() == ' ') v.pop_back();
        return v;
      }
    }
    return {};
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;
};

}  // namespace testutil
