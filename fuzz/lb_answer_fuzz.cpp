// Reads arbitrary bytes as the load balancer's answer: never crashes; an answer is trusted
// only with status 0 and the sign that the answer salt gives for its time; no log line
// shows a salt that the answer did not already hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "lib/mq/identity.h"

using fuzzsupport::Check;

namespace {

constexpr std::string_view kRequestSalt = "q7Rt9pL2wXk4";
constexpr std::string_view kResponseSalt = "Zr8mN3vB6cQ1yH5tK0sD";

std::string_view gInput;  // the answer being read (for the log check)
const mqlib::mq::AuthSettings gSettings{"", std::string(kRequestSalt), std::string(kResponseSalt)};

bool Shows(std::string_view line, std::string_view secret) {
  return line.find(secret) != std::string_view::npos &&
         gInput.find(secret) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mqlib::log::SetSink([](mqlib::log::Level, std::string_view line) {
    Check(!Shows(line, kRequestSalt) && !Shows(line, kResponseSalt));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  gInput = body;

  mqlib::mq::ClientInfo info;
  info.UUID = "7d1e5a30-cloud-link-e2e";
  info.ClientName = "school";
  mqlib::mq::ClientAuthRet ret;
  mqlib::utils::Error err = mqlib::mq::checkAuthAnswer(gSettings, body, info, ret);

  mqlib::mq::RespStatus resp;
  mqlib::utils::Error decodeErr = mqlib::mq::DecodeRespStatus(body, resp);
  if (err) {
    const std::string& t = err.Text();
    Check(t == "get auth ret failed" || t == "sign failed" ||
          t.rfind("get client id failed, message:", 0) == 0);
    Check((t == "get auth ret failed") == static_cast<bool>(decodeErr));
    return 0;
  }
  // Trusted: it decodes, says success and carries exactly the expected sign.
  Check(!decodeErr && resp.Status == mqlib::mq::AuthRetSuccess);
  Check(ret.Sign == mqlib::mq::GetAuthResponseSign(gSettings, info, ret.Time));
  Check(ret.ID == resp.Data.ID && ret.Broker == resp.Data.Broker);
  return 0;
}
