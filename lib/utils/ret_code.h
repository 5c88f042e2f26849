#pragma once
// Result codes of the messaging library's own operations (0 is success). The values from
// 0 to -3 agree with the proxy's codes.

#include <cstdint>

namespace mqlib::utils {

enum RetCode : int32_t {
  ReturnOk = 0,
  ReturnError = -1,
  ReturnParamsInvalid = -2,
  ReturnExecSqlFailed = -3,
};

}  // namespace mqlib::utils
