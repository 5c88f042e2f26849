#pragma once
// Result codes of the proxy's own operations (0 is success).

#include <cstdint>

namespace proxy::utils {

enum RetCode : int32_t {
  ReturnOk = 0,
  ReturnError = -1,
  ReturnParamsInvalid = -2,
  ReturnExecSqlFailed = -3,
  ReturnNoSqlRows = -4,
  ReturnJsonMarshalFail = -5,
  ReturnJsonUnMarshalFail = -6,
  ReturnPublishMsgFail = -7,
  ReturnGetTokenFail = -8,
  ReturnWSClosed = -9,
};

}  // namespace proxy::utils
