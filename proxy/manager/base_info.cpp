#include "proxy/manager/base_info.h"

#ifndef ORVIX_BUILD_TIME
#define ORVIX_BUILD_TIME "0"
#endif

namespace proxy::manager {

const char* const Build = ORVIX_BUILD_TIME;

}  // namespace proxy::manager
