// The real web view under X: the page served from the asset table with the policy, the script
// interface (invoke, listen, events from a worker thread), and what the policy refuses. The
// page (tests/framework/qt/page/app.js) runs its checks and leaves a JSON report; this program
// compares it with what the framework should have done. Exit code 0 when all holds.

#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/digest.h"
#include "bundler/bundle.h"
#include "framework/app.h"
#include "framework/csp.h"
#include "framework/qt/qt_layer.h"

namespace fw = quenlix::framework;
using nlohmann::json;

namespace {

// Drives one page through its checks from main's Ready callback. A call that spins its own event
// loop is tried first on a private bridge; then a poll timer waits for the page, starts its
// script, collects the JSON report and passes it to check_result, and a refused navigation is
// tried last. The commands the page calls live in the invoke handler, which also counts
// overlapping commands. A failed check adds to failures and lets the run go on, so one run can
// report several faults; the sum decides between exit codes 0 and 1.
int failures = 0;

// The default nullptr becomes a JSON null, which leaves out the "got" part. A value that was
// itself null therefore prints without it too.
void check(bool ok, const std::string& what, const json& got = nullptr) {
  if (!ok) {
    ++failures;
    std::cerr << "FAIL: " << what << (got.is_null() ? "" : " (got " + got.dump() + ")") << "\n";
  }
}

// Binary mode keeps CR LF as it is in the file, which the byte comparisons need. A file that
// cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The report must hold every key read here: r is const, so operator[] cannot add a missing one,
// and reading it would be undefined.
void check_result(const json& r) {
  // Looks for a part of the text, so the rest of the wording may change without failing the test.
  auto rejected_with = [&](const char* key, const std::string& part) {
    const json& v = r[key];
    check(v.is_object() && v["ok"] == false && v["v"].is_string() &&
              v["v"].get<std::string>().find(part) != std::string::npos,
          std::string(key) + " rejects with a text holding \"" + part + "\"", v);
  };
  check(r["echo"] == json{{"ok", true}, {"v", {{"phone", 3}, {"list", {1, "a"}}}}},
        "invoke resolves with the parsed result", r["echo"]);
  check(r["noArgs"] == json{{"ok", true}, {"v", json::object()}}, "no arguments are {}",
        r["noArgs"]);
  check(r["rejected"] == json{{"ok", false}, {"v", "it broke"}},
        "a command's error rejects with its text unchanged", r["rejected"]);
  rejected_with("unknown", "Unknown command \"no_such_command\"");
  rejected_with("clipboardRead", "not allowed");
  rejected_with("bigint", "cannot be sent as JSON");
  rejected_with("notObject", "must be a JSON object");
  rejected_with("notOffered", "does not offer");
  check(r["version"] == json{{"ok", true}, {"v", "0.1.1"}}, "app version", r["version"]);

  // Each payload is the number as JSON text, so the page gets 0 to 199 as numbers. Whole-array
  // equality catches a lost, swapped or extra tick alike.
  json expected_ticks = json::array();
  for (int i = 0; i < 200; ++i) expected_ticks.push_back(i);
  check(r["ticks"] == expected_ticks,
        "events from a worker thread reach listen in order, none after unlisten", r["ticks"]);
  check(r["serial"] == json{1, 2, 3, 4, 5}, "concurrent calls each answered", r["serial"]);

  check(r["appRan"] == true, "app.js runs under the policy");
  check(r["inlineRan"] == false, "an inline script added by the page is refused");
  check(r["attributeRan"] == false, "an inline event handler is refused");
  check(r["remoteRan"] == false, "a script from another origin is refused");
  bool saw_inline = false, saw_remote = false;
  for (const auto& v : r["violations"]) {
    std::string s = v.get<std::string>();
    // rfind at position 0 is a prefix test, so script-src-elem and script-src-attr count as well.
    if (s.rfind("script-src", 0) == 0 && s.find("inline") != std::string::npos) saw_inline = true;
    if (s.find("127.0.0.1:9/remote.js") != std::string::npos) saw_remote = true;
  }
  check(saw_inline && saw_remote, "the policy reports both refusals", r["violations"]);
  check(r["dataImageWidth"] == 1, "an image from a data URL shows", r["dataImageWidth"]);
  // Either outcome will do: an answer with status 404 or a request that fails outright.
  check(r["missing"] == 404 || r["missing"] == "failed", "a path outside the table is not served",
        r["missing"]);
  check(r["globals"] == json::array(), "the web channel adds no global of its own", r["globals"]);
  check(r["firstHeadChild"].get<std::string>().rfind(
            "<meta http-equiv=\"Content-Security-Policy\"", 0) == 0,
        "the policy is the first element of head", r["firstHeadChild"]);

  // Served bytes: the stored bytes decompressed; HTML with the policy in front.
  const std::filesystem::path dir = QUENLIX_TEST_PAGE_DIR;
  const std::string app_js = read_file(dir / "app.js");
  // Without CR LF in the file, the LF form and the raw bytes would be the same and the hash check
  // below would prove nothing.
  check(app_js.find("\r\n") != std::string::npos, "the test's app.js has CR LF line ends");
  const auto& table = quenlix::bundle::asset_table();
  std::string lf;
  // Drops a CR only when an LF follows: "a\r\nb\rc" becomes "a\nb\rc".
  for (std::size_t i = 0; i < app_js.size(); ++i) {
    if (!(app_js[i] == '\r' && i + 1 < app_js.size() && app_js[i + 1] == '\n')) lf += app_js[i];
  }
  check(table.script_hashes == std::vector<std::string>{"'sha256-" + quenlix::base64_sha256(lf) + "'"},
        "the script hash is taken over the LF form");
  // A second context, because main moved its own into the builder.
  auto ctx = quenlix::bundle::build_context(table);
  // Built with the framework's own functions, so the comparison below tests what is served, not
  // the wording of the policy.
  const std::string html = fw::with_policy_meta(read_file(dir / "index.html"),
                                                fw::page_policy(ctx->csp, table.script_hashes));
  check(r["files"]["/app.js"] == quenlix::base64(app_js), "app.js is served byte for byte (CR LF)");
  check(r["files"]["/style.css"] == quenlix::base64(read_file(dir / "style.css")),
        "style.css is served byte for byte");
  check(r["files"]["/index.html"] == quenlix::base64(html),
        "index.html is served with the policy and otherwise unchanged");
}

}  // namespace

int main() {
  auto ctx = quenlix::bundle::build_context(quenlix::bundle::asset_table());
  if (!ctx) return 3;

  // A command raises in_command on entry and lowers it on leaving; one that finds it above zero on
  // entry counts as an overlap.
  std::atomic<int> in_command{0};
  std::atomic<int> overlaps{0};
  // The bridge through which "spin" sends a second call while it spins.
  fw::qt::Bridge* spin_bridge = nullptr;
  fw::Builder builder;
  builder.invoke_handler([&](std::string_view name, const json& args,
                             fw::AppHandle& app) -> std::optional<quenlix::Result<std::string>> {
    if (name == "echo") return args.dump();
    if (name == "fail") return quenlix::fail("it broke");
    if (name == "slow") {
      // The post-increment yields the earlier value: 0 for a command running alone, 1 for one that
      // enters during another. The sleep gives a second call time to arrive.
      if (in_command++ != 0) ++overlaps;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --in_command;
      return args["i"].dump();
    }
    if (name == "spin") {
      // A command that spins an event loop of its own, as one waiting on a helper program does;
      // with "then" it sends another call meanwhile, which must wait for this one.
      if (in_command++ != 0) ++overlaps;
      auto* core = dynamic_cast<fw::qt::QtCore*>(&app.core());
      if (args.contains("then") && core && spin_bridge) {
        // The timer cannot fire before loop.exec below, so the second call arrives while this one
        // is still inside. Bridge and id are copied now, since spin_bridge is reset and args
        // belongs to this call.
        QTimer::singleShot(0, [core, bridge = spin_bridge, id = args["then"].get<int>()] {
          core->queue_call(bridge, id, "spin", "{}");
        });
      }
      QEventLoop loop;
      QTimer::singleShot(100, &loop, &QEventLoop::quit);
      loop.exec();
      --in_command;
      return std::string("null");
    }
    if (name == "start_ticks") {
      int count = args.value("count", 0);
      // The thread is detached and outlives this call, so it takes its own copy of the handle
      // instead of the reference.
      std::thread([app, count] {
        for (int i = 0; i < count; ++i) (void)app.emit("tick", std::to_string(i));
        (void)app.emit("ticks-done", "null");
      }).detach();
      return std::string("null");
    }
    if (name == "emit_tick") {
      (void)app.emit("tick", args["value"].dump());
      return std::string("null");
    }
    // No value means that no command has this name, which is different from a command that fails.
    return std::nullopt;
  });

  auto app = builder.build(std::move(*ctx));
  if (!app) {
    std::cerr << "build failed: " << app.error() << "\n";
    return 3;
  }
  fw::AppHandle handle = app->handle();
  app->run([&](fw::AppHandle& h, const fw::RunEvent& e) {
    if (e.kind == fw::RunEvent::Kind::Exit) {
      std::cerr << (failures ? "page test failed\n" : "page test passed\n");
      return;
    }
    if (e.kind != fw::RunEvent::Kind::Ready) return;
    QWebEnginePage* page = fw::qt::page_of(h, "main");
    if (auto* core = dynamic_cast<fw::qt::QtCore*>(&h.core())) {
      auto* bridge = new fw::qt::Bridge(*core, "main", page);
      std::vector<int> answered;
      QObject::connect(bridge, &fw::qt::Bridge::answered,
                       [&answered](int id, bool, const QString&) { answered.push_back(id); });
      spin_bridge = bridge;
      // Call 1 posts call 2 and spins for 100 ms. If call 2 ran at once it would finish inside
      // call 1, giving {2, 1} and one overlap. The check below relies on both being answered when
      // queue_call returns.
      core->queue_call(bridge, 1, "spin", R"({"then":2})");
      // Cleared so that a later "spin" cannot reach the bridge deleted below.
      spin_bridge = nullptr;
      check(answered == std::vector<int>{1, 2} && overlaps == 0,
            "a call arriving while a command spins its own event loop waits for it",
            json(answered));
      delete bridge;
    }
    // Bounded: the whole run ends within 120 s whatever happens.
    QTimer::singleShot(120000, [h] {
      std::cerr << "FAIL: the page did not report in time\n";
      h.exit(2);
    });
    auto* poll = new QTimer(page);
    // 0 waits for the page, 1 waits for its report, 2 is done. It is shared because the lambdas
    // copy what they capture, and a copied int would not show them each other's changes.
    auto stage = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [=, &overlaps] {
      if (*stage == 0) {
        // The answer comes later, and further polls may have asked by then; testing the stage
        // again makes runChecks start once.
        page->runJavaScript("window.testReady === true", [=](const QVariant& v) {
          if (v.toBool() && *stage == 0) {
            *stage = 1;
            page->runJavaScript("runChecks()");
          }
        });
      } else if (*stage == 1) {
        page->runJavaScript("window.testResult || ''", [=, &overlaps](const QVariant& v) {
          const std::string text = v.toString().toStdString();
          if (text.empty() || *stage != 1) return;
          *stage = 2;
          // With exceptions off, text that is not JSON gives a discarded value, which the next
          // check reports.
          json r = json::parse(text, nullptr, false);
          check(!r.is_discarded() && !r.contains("error"), "the page's checks ran", text);
          if (!r.is_discarded() && !r.contains("error")) check_result(r);
          check(overlaps == 0, "commands run one at a time");
          // Navigation away from our own origin is refused: the page stays.
          page->runJavaScript("location.href = 'http://127.0.0.1:9/elsewhere.html';");
          // Gives the navigation time to happen before the address is looked at.
          QTimer::singleShot(1500, [=] {
            check(fw::qt::own_origin(page->url()), "navigation to another origin is refused");
            page->runJavaScript("window.appRan === true", [=](const QVariant& still) {
              check(still.toBool(), "the page was not replaced");
              h.exit(failures ? 1 : 0);
            });
          });
        });
      }
    });
    poll->start(100);
  });
}
