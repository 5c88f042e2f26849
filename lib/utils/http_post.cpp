#include "lib/utils/http_post.h"

#include <future>
#include <memory>
#include <utility>

#include "lib/utils/http_pool.h"
#include "lib/utils/log.h"
#include "lib/utils/mask.h"
#include "lib/utils/text.h"

namespace mqlib::utils {

void HttpPostAsync(HttpPool& pool, const std::string& url, std::string_view post,
                   HttpPostDone done) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  // No "Expect: 100-continue" round trip for larger bodies (the pool adds none).
  req.headers = {{"Content-Type", "application/json"}};
  req.body.assign(post.data(), post.size());
  req.timeout = kHttpTotalTimeout;
  req.maxBody = kHttpMaxBody;
  req.environmentProxy = true;
  req.httpsOnly = true;
  req.anyOriginRedirects = true;
  req.acceptGzip = true;
  req.connectTimeout = kHttpConnectTimeout;
  req.handshakeTimeout = kHttpHandshakeTimeout;
  req.verifyLoopbackTLS = true;
  req.noWait = true;
  pool.Do(std::move(req), [url, done = std::move(done)](HttpResult r) {
    if (r.outcome == HttpResult::Ok) {
      done(ReturnOk, std::move(r.body));
      return;
    }
    if (r.outcome == HttpResult::ReadFailed) {
      // The answer had begun: its body could not be read.
      log::Debugf("get post response data failed, url:{}, error:{}",
                  PrintableForLog(MaskUrlQuery(url)), PrintableForLog(r.err));
    } else {
      log::Debugf("http post url:{} failed, error:{}", PrintableForLog(MaskUrlQuery(url)),
                  PrintableForLog(r.err));
    }
    done(ReturnError, {});
  });
}

RetCode HttpPost(const std::string& url, std::string_view post, std::string& body) {
  auto result = std::make_shared<std::promise<std::pair<RetCode, std::string>>>();
  auto future = result->get_future();
  HttpPostAsync(SharedHttpPool(), url, post, [result](RetCode rc, std::string b) {
    result->set_value({rc, std::move(b)});
  });
  auto [rc, b] = future.get();
  body = std::move(b);
  return rc;
}

}  // namespace mqlib::utils
