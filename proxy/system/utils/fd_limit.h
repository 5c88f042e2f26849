#pragma once
// The open-file limit. Every relay waiting for the local server and every tunnel session
// holds a socket, so a busy daemon needs more descriptors than the usual soft limit of
// 1024. Nothing in the process uses select() (the MQTT library and libcurl poll, Asio uses
// epoll), so descriptors above 1023 are safe, and the soft limit is raised at start-up, up
// to the hard limit (systemd gives its services 524288) and at most kOpenFilesWanted, a
// bound that keeps programs started from here (the package manager) cheap where they walk
// every possible descriptor.

#include <sys/resource.h>

namespace proxy::utils {

inline constexpr rlim_t kOpenFilesWanted = 65536;

// The soft limit to set for the given current limits: never lower than now.
rlim_t OpenFileSoftLimit(rlim_t soft, rlim_t hard);

// Raises this process's soft RLIMIT_NOFILE as OpenFileSoftLimit says; logs the outcome at
// debug level ("open file limit:%d") or, when it cannot be set, a warning.
void RaiseOpenFileLimit();

}  // namespace proxy::utils
