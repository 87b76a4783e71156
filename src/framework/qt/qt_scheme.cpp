// Serving the page: the asset table on quenlix://localhost/, the policy put into every HTML
// page, and no other origin reachable from the page.

#include <brotli/decode.h>

#include <QBuffer>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>

#include "framework/csp.h"
#include "framework/qt/qt_layer.h"

namespace quenlix::framework::qt {

namespace {

// The buffer gets the table's size before decoding; size goes in as its capacity and comes back as
// the bytes written. An entry listed as 500 bytes that unpacks to 480 is refused, like one that
// does not fit.
Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(asset.brotli.size(),
                              reinterpret_cast<const uint8_t*>(asset.brotli.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.size) {
    return fail("the stored page file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace

bool own_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

SchemeHandler::SchemeHandler(const AppContext& context, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), context_(context) {}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (!own_origin(url) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  std::string path = url.path(QUrl::FullyDecoded).toStdString();
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = context_.assets.find(path);
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto bytes = decompress(*asset);
  if (!bytes) {
    qWarning("%s", bytes.error().c_str());
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  if (asset->mime == "text/html") {
    // A copy, because the table's hashes serve every page: this page's inline hashes must not end
    // up in another page's policy.
    std::vector<std::string> hashes = context_.assets.script_hashes;
    auto inline_hashes = context_.assets.inline_script_hashes.find(path);
    if (inline_hashes != context_.assets.inline_script_hashes.end()) {
      hashes.insert(hashes.end(), inline_hashes->second.begin(), inline_hashes->second.end());
    }
    *bytes = with_policy_meta(*bytes, page_policy(context_.csp, hashes));
  }
  // The job reads the buffer after this function has returned, so the buffer holds its own copy of
  // the bytes and belongs to the job, which deletes it.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray(asset->mime.data(), static_cast<qsizetype>(asset->mime.size())), buffer);
}

void Interceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  const QString scheme = url.scheme();
  if (own_origin(url) || scheme == QLatin1String("data")) return;
  if (scheme == QLatin1String("blob") && own_origin(QUrl(url.path()))) return;
  info.block(true);
}

Page::Page(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

// Stricter than the interceptor: data and blob addresses may be loaded by the page but not
// navigated to.
bool Page::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return own_origin(url);
}

}  // namespace quenlix::framework::qt
