/*
 * Reads the process's descriptor limits, has a function without side effects choose the soft
 * value, and writes it back only when it differs.
 */
#include "proxy/system/utils/fd_limit.h"

#include <cerrno>
#include "lib/utils/error.h"
#include "lib/utils/log.h"

namespace proxy::utils {

namespace log = mqlib::log;

rlim_t OpenFileSoftLimit(rlim_t soft, rlim_t hard) {
  if (soft == RLIM_INFINITY || soft >= kOpenFilesWanted) return soft;
  // Soft 1024 with hard 524288 gives 65536 here; with hard 4096 the last line gives 4096.
  if (hard == RLIM_INFINITY || hard >= kOpenFilesWanted) return kOpenFilesWanted;
  return hard > soft ? hard : soft;
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warnf("get open file limit failed, err:{}", mqlib::utils::SysError(errno).Text());
    return;
  }
  const rlim_t want = OpenFileSoftLimit(lim.rlim_cur, lim.rlim_max);
  if (want != lim.rlim_cur) {
    // Copied because setrlimit sets both limits at once: the hard one must go back unchanged.
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      log::Warnf("set open file limit:{} failed, err:{}", static_cast<unsigned long long>(want),
                 mqlib::utils::SysError(errno).Text());
      return;
    }
  }
  // Also reached when the limit already sufficed and nothing was set.
  log::Debugf("open file limit:{}", static_cast<unsigned long long>(want));
}

}  // namespace proxy::utils
