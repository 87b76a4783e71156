// The yardstick: a bare Qt WebEngine window showing the same page files from the same custom
// scheme (brotli-decompressed on request), with no script interface, no policy, no channel.

#include <brotli/decode.h>

#include <QApplication>
#include <QBuffer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <unistd.h>

#include "bench_common.h"
#include "bundler/bundle.h"

namespace {

class Handler : public QWebEngineUrlSchemeHandler {
 public:
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const auto* asset = quenlix::bundle::asset_table().find(job->requestUrl().path().toStdString());
    if (!asset) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    QByteArray bytes(static_cast<qsizetype>(asset->size), '\0');
    // Room in bytes on entry; the decoder overwrites it with the count it wrote.
    size_t size = asset->size;
    BrotliDecoderDecompress(asset->brotli.size(),
                            reinterpret_cast<const uint8_t*>(asset->brotli.data()), &size,
                            reinterpret_cast<uint8_t*>(bytes.data()));
    // The job is the buffer's parent, so the data outlives this function and is freed with the
    // job.
    auto* buffer = new QBuffer(job);
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(asset->mime.data(), static_cast<qsizetype>(asset->mime.size())), buffer);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Chromium does not run as root with its sandbox on; the variable must be set before the engine
  // starts.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  QWebEngineUrlScheme scheme("quenlix");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::CorsEnabled);
  // Qt accepts custom schemes only before the application object exists, so this stays above it.
  QWebEngineUrlScheme::registerScheme(scheme);
  QApplication app(argc, argv);
  QWebEngineProfile profile(QStringLiteral("bare"));
  Handler handler;
  profile.installUrlSchemeHandler("quenlix", &handler);
  QWebEngineView view;
  auto* page = new QWebEnginePage(&profile, &view);
  view.setPage(page);
  view.resize(460, 640);
  view.show();
  QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool) {
    // Taken before the one-second wait, which therefore delays only the memory reading.
    double ms = bench::startup_ms();
    QTimer::singleShot(1000, [&, ms] {
      bench::report(ms);
      delete page;
      app.exit(0);
    });
  });
  page->load(QUrl(QStringLiteral("quenlix://localhost/index.html")));
  int code = app.exec();
  // _exit flushes no stdio buffers and runs no destructors, so pending output has to be written
  // out here.
  std::fflush(stdout);
  _exit(code);
}
