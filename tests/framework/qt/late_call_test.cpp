// A window call from a worker thread that gives up waiting for a busy UI thread leaves its task
// queued. When the UI thread gets to it after all, the task must touch nothing of the call that
// has long returned: run under AddressSanitizer with stack-use-after-return detection, a task
// that wrote its answer (or read its operation) through that call's frame is reported.
// Once the application has begun ending, a call's task is never run: the call must fail rather
// than answer with a value nobody computed.

#include <QTimer>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bundler/bundle.h"
#include "framework/app.h"
#include "framework/qt/qt_layer.h"
#include "gui_check.h"

namespace fw = quenlix::framework;
using quenlix::test::check;
using quenlix::test::failures;

const std::string kNoAnswer = "the window did not answer (the application is busy or ending)";

int main() {
  auto ctx = quenlix::bundle::build_context(quenlix::bundle::asset_table());
  if (!ctx) return 3;
  fw::Builder builder;
  auto app = builder.build(std::move(*ctx));
  if (!app) return 3;

  app->run([](fw::AppHandle& h, const fw::RunEvent& e) {
    if (e.kind == fw::RunEvent::Kind::Exit) {
      // The event loop has ended and takes no more tasks: a worker's call fails at once with the
      // usual text, rather than waiting out the whole wait for a task that can never run.
      auto* core = dynamic_cast<fw::qt::QtCore*>(&h.core());
      auto window = h.window("main");
      std::string visible = "no window";
      auto took = std::chrono::steady_clock::duration::zero();
      if (core && window) {
        core->set_ui_wait(std::chrono::seconds(10));
        std::thread([window, &visible, &took] {
          const auto start = std::chrono::steady_clock::now();
          auto r = window->is_visible();
          took = std::chrono::steady_clock::now() - start;
          visible = r ? (*r ? "ok, true" : "ok, false") : r.error();
        }).join();
      }
      check(visible == kNoAnswer, "a call while the application ends fails: " + visible);
      check(took < std::chrono::seconds(5),
            "a call while the application ends fails without waiting: " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                " ms");
      std::cout << (failures == 0 ? "late tasks ran harmlessly" : "late tasks failed")
                << std::endl;
      return;
    }
    if (e.kind != fw::RunEvent::Kind::Ready) return;
    auto* core = dynamic_cast<fw::qt::QtCore*>(&h.core());
    auto window = h.window("main");
    check(core && window, "the Qt core and the window \"main\"");
    if (!core || !window) {
      h.exit(1);
      return;
    }

    core->set_ui_wait(std::chrono::milliseconds(200));
    const std::vector<std::pair<const char*, std::function<std::string(fw::Window&)>>> calls = {
        {"is_visible", [](fw::Window& w) { auto r = w.is_visible(); return r ? "ok" : r.error(); }},
        {"is_minimized",
         [](fw::Window& w) { auto r = w.is_minimized(); return r ? "ok" : r.error(); }},
        {"show", [](fw::Window& w) { auto r = w.show(); return r ? "ok" : r.error(); }},
        {"set_focus", [](fw::Window& w) { auto r = w.set_focus(); return r ? "ok" : r.error(); }},
    };
    // The UI thread is held here until each worker's call has given up and its thread ended.
    for (const auto& [name, call] : calls) {
      std::string answer =
          std::async(std::launch::async, [window, call = call] { return call(*window); }).get();
      check(answer == kNoAnswer, std::string(name) + " gives up while the UI thread is busy: " +
                                     answer);
    }
    core->set_ui_wait(std::chrono::seconds(10));

    // Back in the event loop the late tasks run first; a call after them is answered.
    QTimer::singleShot(0, [h, window] {
      std::thread([h, window] {
        auto visible = window->is_visible();
        h.run_on_ui_thread([h, ok = visible.ok() && *visible] {
          check(ok, "a later call from a worker is answered (the late show ran)");
          h.exit(failures == 0 ? 0 : 1);
        });
      }).detach();
    });
  });
}
