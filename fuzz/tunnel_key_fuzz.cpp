// Builds tunnel keys from arbitrary conversations: never crashes, and the key gives back the
// sequence number and the response topic it was made of, so no two conversations share one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "proxy/cloud/mq_ws_client.h"

using fuzzsupport::Check;

namespace {

// (sequence number, response topic) read back from a key.
bool Split(const std::string& key, uint16_t& seq, std::string& topic) {
  if (key.size() < 6 || key[5] != ':') return false;
  uint32_t n = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
    n = n * 10 + static_cast<uint32_t>(key[i] - '0');
  }
  if (n > 0xffff) return false;
  seq = static_cast<uint16_t>(n);
  topic = key.substr(6);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLogs();
  return 0;
}

// Two conversations: bytes 0-1 and 2-3 are their numbers; the rest, split at its first
// NUL byte, their response topics.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  size_t cut = rest.find('\0');
  mqlib::mq::PeerInfo a{std::string(rest.substr(0, cut)),
                        static_cast<uint16_t>(data[0] << 8 | data[1])};
  mqlib::mq::PeerInfo b{
      cut == std::string_view::npos ? a.responseTopic : std::string(rest.substr(cut + 1)),
      static_cast<uint16_t>(data[2] << 8 | data[3])};
  std::string ka = proxy::cloud::tunnelKey(a);
  std::string kb = proxy::cloud::tunnelKey(b);

  uint16_t seq = 0;
  std::string topic;
  Check(Split(ka, seq, topic) && seq == a.seqID && topic == a.responseTopic);
  Check((ka == kb) == (a.seqID == b.seqID && a.responseTopic == b.responseTopic));
  return 0;
}
