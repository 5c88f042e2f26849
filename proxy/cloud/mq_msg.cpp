#include "proxy/cloud/mq_msg.h"

namespace proxy::cloud {

// One line per handled request ID: {msg::ID..., handler}. Requests not listed here go to
// the local server as they are.
const schoolMsgMap gSchoolMsgMap = {};

}  // namespace proxy::cloud
