// Broker URLs taken apart for Paho: every scheme a broker may be named with, what is dropped
// from the rest, and the port a Paho URI connects to.

#include "lib/mq/broker_url.h"

#include <gtest/gtest.h>

#include <utility>

namespace mqlib::mq {
namespace {

// Table-driven checks: each row gives a broker URL, the Paho URI it must become and whether the
// link uses TLS, while a second table checks the port read back from a URI.
struct urlCase {
  const char* in;
  const char* uri;  // empty: invalid
  bool tls;
};

TEST(BrokerURL, SchemesAreMappedToWhatPahoAccepts) {
  const urlCase cases[] = {
      {"tcps://broker.example:1884", "ssl://broker.example:1884", true},
      {"TCPS://broker.example:1884", "ssl://broker.example:1884", true},
      {"ssl://h:1", "ssl://h:1", true},
      {"tls://h:1", "ssl://h:1", true},
      {"mqtts://h:1", "ssl://h:1", true},
      {"mqtt+ssl://h:1", "ssl://h:1", true},
      {"tcp://h:1883", "tcp://h:1883", false},
      {"mqtt://h:1883", "tcp://h:1883", false},
      {"ws://h:80/mqtt", "ws://h:80/mqtt", false},
      {"wss://h:443/mqtt", "wss://h:443/mqtt", true},
      {"tcps://10.1.2.3:1884/", "ssl://10.1.2.3:1884", true},
      {"tcp://user:pw@h:1/path?q=1", "tcp://h:1", false},
      {"http://h:80", "", false},
      {"h:1884", "", false},
      {"tcps://", "", false},
      {"tcps://:1884", "", false},
      {"tcps://user@", "", false},
      {"tcps://user@:1884", "", false},
      {"wss:///mqtt", "", false},
      {"", "", false},
  };
  for (const auto& tc : cases) {
    brokerURL u = parseBrokerURL(tc.in);
    // An invalid row ends here, so its tls value is never compared.
    if (tc.uri[0] == '\0') {
      EXPECT_TRUE(u.invalid) << tc.in;
      continue;
    }
    EXPECT_FALSE(u.invalid) << tc.in << ": " << u.invalid.Text();
    EXPECT_EQ(u.uri, tc.uri) << tc.in;
    EXPECT_EQ(u.tls, tc.tls) << tc.in;
  }
}

TEST(BrokerURL, PortOfAPahoURI) {
  const std::pair<const char*, int> cases[] = {
      {"ssl://h:1884", 1884},     {"tcp://h", 1883},          {"ssl://h", 8883},
      {"mqtts://h", 8883},        {"ws://h:8080/mqtt", 8080}, {"wss://h/mqtt", 443},
      {"ssl://[::1]:1884", 1884}, {"ssl://[::1]", 8883},      {"tcp://h:x", 0},
  };
  for (const auto& [uri, port] : cases) EXPECT_EQ(brokerPort(uri), port) << uri;
}

}  // namespace
}  // namespace mqlib::mq
