#pragma once
// Optional integers: a value with a validity flag.

#include <cstdint>

namespace mqlib::utils {

struct Int {
  int32_t Value = 0;
  bool Valid = false;
};

struct U32 {
  uint32_t Value = 0;
  bool Valid = false;
};

inline Int SomeInt(int32_t v) {
  return Int{v, true};
}
inline U32 SomeU32(uint32_t v) {
  return U32{v, true};
}

}  // namespace mqlib::utils
