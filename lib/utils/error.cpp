#include "lib/utils/error.h"

#include <cstring>

namespace mqlib::utils {

Error SysError(int err) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(text, err);
}

}  // namespace mqlib::utils
