#include "lib/utils/error.h"

#include <cstring>

#include "lib/utils/text.h"

namespace mqlib::utils {

Error SysError(int err) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(text, err);
}

std::string QuoteForError(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  AppendPrintable(out, s, true);
  out += '"';
  return out;
}

}  // namespace mqlib::utils
