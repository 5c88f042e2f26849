#pragma once
// A scripted stand-in for the local server's proxy endpoint, in the test process: a real
// WebSocket server (Boost.Beast) on 127.0.0.1 with a port of its own. It records the
// opening handshake and every message it receives, and on command sends messages (whole
// or in fragments), pings, close frames and raw bytes, pauses reading, and ends the TCP
// connection with FIN or RST. All network work runs on the server's own I/O task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/utils/chan.h"
#include "lib/utils/task.h"

namespace testws {

using namespace std::chrono_literals;

struct Handshake {
  int conn = 0;
  std::string target;
  std::string origin;
  std::string protocol;  // Sec-WebSocket-Protocol, empty when none was asked for
  std::string version;   // Sec-WebSocket-Version
  bool accepted = false;
};

struct Message {
  int conn = 0;
  std::string text;
  bool binary = false;
};

struct Ended {
  int conn = 0;
  std::string error;
};

class LocalServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port). With `expectedPath` / origin checks on,
  // a handshake with another path or origin is refused with 403.
  explicit LocalServer(uint16_t port = 0);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  uint16_t Port() const { return port_; }

  // Stops accepting (new dials are refused) / accepts again on the same port.
  void StopListening();
  void Listen();

  // Waits for the next accepted handshake, message, or end of a connection.
  std::optional<Handshake> NextHandshake(std::chrono::milliseconds limit = 10s);
  std::optional<Message> NextMessage(std::chrono::milliseconds limit = 10s);
  std::optional<Ended> NextEnded(std::chrono::milliseconds limit = 10s);
  // Messages received so far and not taken yet.
  size_t PendingMessages() { return messages_.Size(); }
  // Number of pongs received.
  int Pongs() const { return pongs_.load(); }
  bool WaitPongs(int n, std::chrono::milliseconds limit = 10s);

  // Commands to the newest connection (they are carried out in order).
  void Send(const std::string& text);
  void SendBinary(const std::string& data);
  void SendFragments(const std::vector<std::string>& parts);
  void Ping(const std::string& payload = "");
  void CloseFrame();
  // Bytes written on the TCP connection as they are (a broken frame, say).
  void SendRaw(const std::string& bytes);
  // Ends the TCP connection: FIN without a close frame, or RST.
  void Drop();
  void Reset();
  // Stops / resumes reading from the newest connection (its TCP buffers fill up).
  void PauseReading();
  void ResumeReading();

  // One text frame with `payload` as it is (no UTF-8 check), and a frame whose header
  // announces `announced` payload bytes of which only `payload` follows.
  void SendRawText(const std::string& payload);
  void SendCutShort(const std::string& payload, size_t announced);
  // The head of a text frame (FIN set when `fin`) announcing `len` bytes.
  static std::string FrameHead(uint8_t opcode, size_t len, bool fin = true);

  int Connections() const { return connections_.load(); }

  struct Session;

 private:
  // Opens the listening socket on 127.0.0.1:`port` (0: any free port), sets port_ and starts
  // accepting.
  void OpenAcceptor(uint16_t port);
  void DoAccept();
  std::shared_ptr<Session> Newest();

  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // the I/O task only
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> pongs_{0};

  std::mutex mutex_;
  std::shared_ptr<Session> newest_;  // guarded by mutex_

  mqlib::utils::Chan<Handshake> handshakes_{1000};
  mqlib::utils::Chan<Message> messages_{100000};
  mqlib::utils::Chan<Ended> ended_{1000};
  mqlib::utils::Chan<int> pongWake_{1000};

  friend struct Session;
  mqlib::utils::Task ioTask_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

}  // namespace testws
