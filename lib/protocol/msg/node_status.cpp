#include "lib/protocol/msg/node_status.h"

#include <tuple>

#include "lib/protocol/msg/json_members.h"

namespace mqlib::msg {

namespace {

using Info = mq::ClientInfo;

constexpr auto kNodeStatus = std::tuple{
    Member{"client_id", &nodeStatus::ClientID},
    Member{"state", &nodeStatus::State},
    Member{"broker", &nodeStatus::BrokerIP},
    Member{"type", Nested<&nodeStatus::Info, &Info::ClientType>},
    Member{"name", Nested<&nodeStatus::Info, &Info::ClientName>},
    Member{"uuid", Nested<&nodeStatus::Info, &Info::UUID>},
    ListMember{"mac_addr", Nested<&nodeStatus::Info, &Info::MacAddr>,
               Nested<&nodeStatus::Info, &Info::MacAddrPresent>},
    ListMember{"ip", Nested<&nodeStatus::Info, &Info::IPAddr>,
               Nested<&nodeStatus::Info, &Info::IPAddrPresent>},
    Member{"protocol", Nested<&nodeStatus::Info, &Info::Protocol>},
    Member{"version", Nested<&nodeStatus::Info, &Info::Version>},
};

}  // namespace

utils::Error nodeStatus::PackMessage(std::string& out) const {
  return PackMembers(*this, kNodeStatus, out);
}

utils::Error nodeStatus::UnPackMessage(std::string_view bytes) {
  return UnPackMembers(bytes, "Status", kNodeStatus, *this);
}

}  // namespace mqlib::msg
