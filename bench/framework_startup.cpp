// The framework with the application's own page and configuration: reports once the page has
// loaded (its script has run), then ends.

#include <QTimer>
#include <QWebEnginePage>

#include "bench_common.h"
#include "bundler/bundle.h"
#include "framework/app.h"
#include "framework/qt/qt_layer.h"

int main() {
  namespace fw = quenlix::framework;
  auto ctx = quenlix::bundle::build_context(quenlix::bundle::asset_table());
  if (!ctx) return 1;
  fw::Builder builder;
  builder.setup([](fw::AppHandle& app) {
    if (auto w = app.window("main")) (void)w->show();
    return quenlix::success();
  });
  auto app = builder.build(std::move(*ctx));
  if (!app) return 1;
  app->run([](fw::AppHandle& h, const fw::RunEvent& e) {
    if (e.kind != fw::RunEvent::Kind::Ready) return;
    QWebEnginePage* page = fw::qt::page_of(h, "main");
    auto report = [h](bool) {
      double ms = bench::startup_ms();
      // Let the helper processes settle before their memory is counted.
      QTimer::singleShot(1000, [h, ms] {
        bench::report(ms);
        h.exit(0);
      });
    };
    if (page->isLoading() || page->url().isEmpty()) {
      QObject::connect(page, &QWebEnginePage::loadFinished, report);
    } else {
      report(true);
    }
  });
}
