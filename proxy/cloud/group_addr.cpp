/*
 * Tests a reported group server address: empty text or an IP literal passes, anything else is
 * logged in printable form and refused.
 */
#include "proxy/cloud/group_addr.h"

#include "lib/utils/host_addr.h"
#include "lib/utils/log.h"
#include "lib/utils/text.h"

namespace proxy::cloud {

bool acceptGroupServerIP(std::string_view ip) {
  if (ip.empty() || mqlib::utils::IsIPLiteral(ip)) return true;
  mqlib::log::Warnf("refuse group server address:{}, not an ip address",
                    mqlib::utils::PrintableForLog(ip));
  return false;
}

}  // namespace proxy::cloud
