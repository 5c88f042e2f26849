// Reads arbitrary bytes as the configuration file, as both records read it: decoding reports
// a record or an error and never throws; the text as logged never shows a secret that a
// decoded record holds, and the record as logged does not depend on its secrets; a proxy
// record that was read can be written back (the daemon stops when it cannot), what is
// written reads back as the same record, and -check_config's write-back agrees.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lib/configure/config.h"
#include "lib/configure/yaml_fields.h"
#include "proxy/configure/check.h"
#include "proxy/configure/config.h"

using fuzzsupport::Check;

namespace {

void CheckHidden(const std::string& shown, const std::string& secret) {
  if (secret.size() >= 4) Check(shown.find(secret) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string shown = mqlib::configure::MaskConfigText(text);

  mqlib::configure::ServerCfg cfg;
  if (mqlib::utils::Error err = mqlib::configure::Decode(text, cfg)) {
    Check(!err.Text().empty());
  } else {
    const auto& c = cfg.CloudServer;
    for (const std::string* secret : {&c.BrokerPassword, &c.LbRequestSalt, &c.LbResponseSalt}) {
      CheckHidden(shown, *secret);
    }
  }

  proxy::configure::ServerCfg own;
  if (mqlib::utils::Error err = proxy::configure::Decode(text, own)) {
    Check(!err.Text().empty());
    return 0;
  }
  const auto& c = own.CloudServer;
  for (const std::string* secret : {&c.BrokerPassword, &c.LbRequestSalt, &c.LbResponseSalt}) {
    CheckHidden(shown, *secret);
  }
  // The record as logged does not depend on the secrets at all.
  proxy::configure::ServerCfg blank = own;
  blank.CloudServer.BrokerPassword.clear();
  blank.CloudServer.LbRequestSalt.clear();
  blank.CloudServer.LbResponseSalt.clear();
  Check(proxy::configure::Describe(own) == proxy::configure::Describe(blank));
  std::string written;
  Check(!proxy::configure::Encode(own, written));
  proxy::configure::ServerCfg back;
  Check(!proxy::configure::Decode(written, back) && back == own);
  // -check_config's write-back in memory agrees: it never refuses what start-up writes.
  Check(proxy::configure::CheckWriteBack(own).empty());
  return 0;
}
