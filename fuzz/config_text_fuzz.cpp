// Reads arbitrary bytes as the configuration file: decoding reports a record or an error and
// never throws; the text as logged never shows a secret that the decoded record holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lib/configure/config.h"
#include "lib/configure/yaml_fields.h"

using fuzzsupport::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  mqlib::configure::ServerCfg cfg;
  mqlib::utils::Error err = mqlib::configure::Decode(text, cfg);
  std::string shown = mqlib::configure::MaskConfigText(text);
  if (err) {
    Check(!err.Text().empty());
    return 0;
  }
  const auto& c = cfg.CloudServer;
  for (const std::string* secret : {&c.BrokerPassword, &c.LbRequestSalt, &c.LbResponseSalt}) {
    if (secret->size() >= 4) Check(shown.find(*secret) == std::string::npos);
  }
  return 0;
}
