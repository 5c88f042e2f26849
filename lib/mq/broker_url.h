#pragma once
// Broker URLs as the configuration and the load balancer name them, taken apart for Paho C.
//
// Why it exists: Paho accepts only its own schemes (tcp, ssl, ws, wss) and keeps a path on a
// plain socket as part of the host, while brokers are named with the schemes of other MQTT
// clients too (tcps, mqtts, mqtt+ssl ...) and sometimes with user information or a path.
// Every creator of a broker connection, and every check whether a broker is reached with
// TLS, reads the URL here, so that they all agree.
//
// What it may touch: nothing but its arguments (pure functions, any thread).

#include <string>
#include <string_view>

#include "lib/utils/error.h"

namespace mqlib::mq {

// A broker URL taken apart for Paho: the scheme mapped to one Paho accepts.
struct brokerURL {
  std::string uri;       // what Paho is given ("ssl://host:1884")
  bool tls = false;      // the transport needs TLS settings
  utils::Error invalid;  // set when the URL cannot be used: every attempt fails with it
};
// tcps, ssl, tls, mqtts, mqtt+ssl -> TLS over TCP; tcp, mqtt -> TCP; ws, wss -> WebSocket.
// The scheme is matched without regard to case.
brokerURL parseBrokerURL(std::string_view url);

// The TCP port a Paho URI connects to ("ssl://h:1884" -> 1884; default ports by scheme).
int brokerPort(std::string_view pahoURI);

}  // namespace mqlib::mq
