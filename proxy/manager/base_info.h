#pragma once
// Values fixed when the program is built.

namespace proxy::manager {

// The program version, announced to the peers.
inline constexpr const char* version = "1.3.6";
// The build time: decimal Unix seconds, stamped by the build.
extern const char* const Build;

}  // namespace proxy::manager
