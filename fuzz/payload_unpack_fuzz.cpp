// Reads arbitrary bytes as a payload head: never crashes, reads out of bounds or copies the
// body; an accepted head packs back to a message that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lib/mq/payload.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  mqlib::mq::payload p;
  mqlib::utils::Error err = p.unPack(in);
  if (err) {
    Check(!err.Text().empty());
    return 0;
  }
  Check(p.version == mqlib::mq::v1Version);
  // The body is the tail of the message, not a copy.
  Check(p.data.data() + p.data.size() == in.data() + in.size());
  Check(p.data.data() >= in.data());
  size_t head = in.size() - p.data.size();
  Check(head == 3 || head == 4 || head == 6 || head == 8);

  std::string again = p.pack(p.data);
  mqlib::mq::payload q;
  Check(!q.unPack(again));
  Check(q.isReq == p.isReq && q.seqID == p.seqID && q.data == p.data);
  if (!p.isReq) Check(q.retCode == p.retCode);
  return 0;
}
