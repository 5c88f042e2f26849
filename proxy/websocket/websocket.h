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

// Capacity of the outbound queue: messages queued and not handed to the socket yet.
constexpr size_t kMsgChanCapacity = 40;
// Bytes the outbound queue holds at most, and the share of them (and of its messages) that
// the requests of one peer may take, so that one peer cannot crowd the other out.
constexpr size_t kMsgChanMaxBytes = 64u << 20;
constexpr size_t kMsgChanPeerMaxBytes = 32u << 20;
constexpr size_t kMsgChanPeerCapacity = 32;

// The largest message read from the local server: a forward whose body is as large as a
// broker publish to the daemon may carry (16 MiB, lib/mq/client.h kMaxInboundPacket),
// base64-encoded, with room for the record around it. A longer message is read, dropped
// with a warning, and the link stays up.
constexpr size_t kMaxLocalMessage = ((16u << 20) + 2) / 3 * 4 + 64 * 1024;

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
  // closing handshake once a close frame has been sent or received: when it has not
  // finished by then, the socket is closed and the link reconnects.
  std::chrono::milliseconds handshakeTimeout{10000};
  // A write outstanding this long with no write completed: the link is reported down
  // (/ready, orvix_local_link_up, the watchdog) until a write completes.
  std::chrono::milliseconds writeStall{10000};
};

}  // namespace proxy::websocket
