#pragma once
// Fixed parameters of the link to the local server's proxy endpoint.

#include <chrono>
#include <cstdint>

namespace proxy::websocket {

// The local server's WebSocket port for the proxy (loopback only).
constexpr uint16_t ProxyWebsocketPort = 18086;
// Host, path and origin of the endpoint: ws://127.0.0.1:<port>/wss with the origin
// http://127.0.0.1:<port>/wss.
constexpr const char* kProxyWebsocketHost = "127.0.0.1";
constexpr const char* kProxyWebsocketPath = "/wss";

// Capacity of the outbound queue.
constexpr size_t kMsgChanCapacity = 40;

// Where and how often the client talks to the local server. The product uses the defaults;
// tests shorten the intervals and point the client at a port of their own.
struct clientOptions {
  uint16_t port = ProxyWebsocketPort;
  // Between two failed connection attempts.
  std::chrono::milliseconds dialRetryWait{1000};
  // The longest wait for the next frame before the read gives up and is started again.
  std::chrono::milliseconds readWait{10000};
  // After the connection was found closed, before dialling again.
  std::chrono::milliseconds reconnectDelay{1000};
  // Between two requests for the local server's information.
  std::chrono::milliseconds serverInfoInterval{10000};
  // Bound on one connection attempt (TCP connect, then the opening handshake) and on the
  // closing handshake after a close frame from the server.
  std::chrono::milliseconds handshakeTimeout{10000};
};

}  // namespace proxy::websocket
