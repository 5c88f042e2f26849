#pragma once
// A small error value: empty means success, otherwise it carries a fixed English text.

#include <string>
#include <string_view>
#include <utility>

namespace mqlib::utils {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  Error(std::string text, int sys) : failed_(true), text_(std::move(text)), sys_(sys) {}

  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }
  // The errno value behind a system error, 0 otherwise.
  int Sys() const { return sys_; }

  bool operator==(const Error& o) const { return failed_ == o.failed_ && text_ == o.text_; }

 private:
  bool failed_ = false;
  std::string text_;
  int sys_ = 0;
};

// An error from an errno value, with the system's text.
Error SysError(int err);

// `s` double-quoted for an error text that names outside input: a quote and a backslash
// escaped with a backslash, control bytes, DEL and bytes that are not part of valid UTF-8
// as \xNN, the rest (valid UTF-8 too) as it is. The one quoter of the tree's error texts.
std::string QuoteForError(std::string_view s);

}  // namespace mqlib::utils
