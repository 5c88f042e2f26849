#include "proxy/system/utils/fd_limit.h"

#include <cerrno>
#include <cstring>

#include "lib/utils/log.h"

namespace proxy::utils {

namespace log = mqlib::log;

rlim_t OpenFileSoftLimit(rlim_t soft, rlim_t hard) {
  if (soft == RLIM_INFINITY || soft >= kOpenFilesWanted) return soft;
  if (hard == RLIM_INFINITY || hard >= kOpenFilesWanted) return kOpenFilesWanted;
  return hard > soft ? hard : soft;
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warnf("get open file limit failed, err:{}", std::strerror(errno));
    return;
  }
  const rlim_t want = OpenFileSoftLimit(lim.rlim_cur, lim.rlim_max);
  if (want != lim.rlim_cur) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      log::Warnf("set open file limit:{} failed, err:{}", static_cast<unsigned long long>(want),
                 std::strerror(errno));
      return;
    }
  }
  log::Debugf("open file limit:{}", static_cast<unsigned long long>(want));
}

}  // namespace proxy::utils
