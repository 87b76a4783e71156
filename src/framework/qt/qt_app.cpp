// The Qt application: start-up environment, the event loop, exit and restart.

#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "framework/plugins.h"
#include "framework/qt/qt_layer.h"

namespace quenlix::framework {

namespace qt {

namespace {

bool remote_debugging_switch(const std::string& arg) {
  return arg.rfind("--remote-debugging", 0) == 0;
}

// This process's arguments as the system has them (Builder::build takes none), minus any
// switch that would open the page to remote debugging behind the environment's back.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (args.empty()) args.push_back("quenlix");
  return args;
}

// Remote debugging only when a test asks for it through the environment, and then only on
// the loopback address, whatever host was given.
void set_up_environment() {
  if (const char* value = std::getenv("QTWEBENGINE_REMOTE_DEBUGGING"); value && *value) {
    std::string v = value;
    std::string port = v.substr(v.rfind(':') == std::string::npos ? 0 : v.rfind(':') + 1);
    setenv("QTWEBENGINE_REMOTE_DEBUGGING", ("127.0.0.1:" + port).c_str(), 1);
  }
  if (const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) {
    std::istringstream in(flags);
    std::string token, kept;
    while (in >> token) {
      if (remote_debugging_switch(token)) continue;
      kept += (kept.empty() ? "" : " ") + token;
    }
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", kept.c_str(), 1);
  }
  // The engine's sandbox cannot start as root; for everyone else it stays on.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

void register_scheme() {
  static bool done = false;
  if (done) return;
  done = true;
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void on_qt_message(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  if (type == QtFatalMsg) {
    // No core dump and no half-torn-down engine: a plain failure status.
    std::fflush(stderr);
    _exit(1);
  }
}

// Kept for the whole process: QApplication holds on to argc and argv.
std::vector<std::string> g_args;
std::vector<char*> g_argv;
int g_argc = 0;

}  // namespace

QtCore::QtCore(Builder::Parts parts, AppContext context)
    : Core(std::move(parts), std::move(context)) {}

QtCore::~QtCore() = default;

Status QtCore::create(std::weak_ptr<Core> self) {
  self_ = std::move(self);
  qInstallMessageHandler(on_qt_message);
  set_up_environment();
  register_scheme();

  for (const auto& a : process_arguments()) {
    if (!remote_debugging_switch(a)) g_args.push_back(a);
  }
  for (auto& a : g_args) g_argv.push_back(a.data());
  g_argv.push_back(nullptr);
  g_argc = static_cast<int>(g_args.size());

  QApplication::setApplicationName(QString::fromStdString(context().identifier));
  QApplication::setApplicationDisplayName(QString::fromStdString(context().product_name));
  QApplication::setApplicationVersion(QString::fromStdString(context().version));
  app_ = new QApplication(g_argc, g_argv.data());
  QApplication::setQuitOnLastWindowClosed(false);
  if (context().icon_png) {
    QPixmap pixmap;
    if (pixmap.loadFromData(reinterpret_cast<const uchar*>(context().icon_png->data()),
                            static_cast<uint>(context().icon_png->size()))) {
      QApplication::setWindowIcon(QIcon(pixmap));
    }
  }

  // Named, so the page's storage persists between runs.
  profile_ = new QWebEngineProfile(QStringLiteral("main"), app_);
  profile_->installUrlSchemeHandler(kScheme, new SchemeHandler(context(), profile_));
  profile_->setUrlRequestInterceptor(new Interceptor(profile_));

  for (const auto& config : context().windows) {
    auto handle = std::make_shared<QtWindow>(*this, config.label);
    auto* widget = new MainWindow(*this, config, profile_, handle);
    handle->widget = widget;
    widgets_.push_back(widget);
    windows_.push_back(handle);
    if (config.visible) widget->show();
  }
  {
    std::lock_guard lock(alive_mutex_);
    alive_ = true;
  }
  return success();
}

void QtCore::post(std::function<void()> task) { queue_task(std::move(task)); }

bool QtCore::queue_task(std::function<void()> task) {
  std::lock_guard lock(alive_mutex_);
  if (!alive_) return false;
  QMetaObject::invokeMethod(app_, std::move(task), Qt::QueuedConnection);
  return true;
}

Status QtCore::on_ui(std::function<void()> task) {
  if (app_ && QThread::currentThread() == app_->thread()) {
    task();
    return success();
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  const bool queued = queue_task([task = std::move(task), done] {
    task();
    done->set_value();
  });
  // Once the event loop has ended nothing will run the task: no point waiting for it.
  if (!queued || future.wait_for(ui_wait()) != std::future_status::ready) {
    return fail("the window did not answer (the application is busy or ending)");
  }
  return success();
}

void QtCore::send_event(const std::string& event, const std::string& payload_json) {
  post([this, e = QString::fromStdString(event), p = QString::fromStdString(payload_json)] {
    for (const auto& w : widgets_) {
      if (w) Q_EMIT w->bridge()->emitted(e, p);
    }
  });
}

std::shared_ptr<Window> QtCore::window(std::string_view label) {
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

Page* QtCore::page(std::string_view label) const {
  for (const auto& w : widgets_) {
    if (w && w->bridge()->label() == label) return w->page();
  }
  return nullptr;
}

void QtCore::exit(int code) {
  post([this, code] { request_exit(code); });
}

void QtCore::restart() {
  restart_ = true;
  exit(0);
}

void QtCore::request_exit(int code) {
  if (exiting_.exchange(true)) return;
  AppHandle app = handle();
  if (on_run_event_) on_run_event_(app, RunEvent{RunEvent::Kind::ExitRequested, code});
  QCoreApplication::exit(code);
}

void QtCore::window_closed() {
  for (const auto& w : widgets_) {
    if (w && w->isVisible()) return;
  }
  exit(0);
}

void QtCore::queue_call(Bridge* bridge, int id, QString command, QString args) {
  calls_.push_back(Call{bridge, id, std::move(command), std::move(args)});
  if (!dispatching_) drain_calls();
}

void QtCore::drain_calls() {
  // A command body that spins an event loop of its own cannot start the next call early.
  dispatching_ = true;
  while (!calls_.empty()) {
    Call call = std::move(calls_.front());
    calls_.pop_front();
    if (!call.bridge) continue;
    AppHandle app = handle();
    Result<std::string> answer = Core::invoke(app, call.bridge->label(), call.command.toStdString(),
                                              call.args.toStdString());
    if (!call.bridge) continue;
    Q_EMIT call.bridge->answered(call.id, answer.ok(),
                               QString::fromStdString(answer.ok() ? answer.value() : answer.error()));
  }
  dispatching_ = false;
}

int QtCore::run(RunEventCallback on_run_event) {
  on_run_event_ = std::move(on_run_event);
  QTimer::singleShot(0, app_, [this] {
    AppHandle app = handle();
    Status started = start(app);
    if (!started) {
      std::fprintf(stderr, "error while starting %s: %s\n", context().product_name.c_str(),
                   started.error().c_str());
      request_exit(1);
      return;
    }
    if (on_run_event_) on_run_event_(app, RunEvent{RunEvent::Kind::Ready, 0});
  });
  int code = app_->exec();
  finish(code);
}

void QtCore::finish(int code) {
  {
    std::lock_guard lock(alive_mutex_);
    alive_ = false;
  }
  exiting_ = true;
  AppHandle app = handle();
  if (on_run_event_) on_run_event_(app, RunEvent{RunEvent::Kind::Exit, code});
  // Pages before their profile, the profile before the application.
  for (auto& w : widgets_) delete w.data();
  widgets_.clear();
  delete profile_;
  profile_ = nullptr;
  std::fflush(stdout);
  std::fflush(stderr);
  if (restart_) {
    // The next copy must find no running copy: give up the single-instance lock and socket
    // first rather than rely on the exec closing them.
    for (const auto& plugin : plugins()) {
      if (auto* single = dynamic_cast<SingleInstancePlugin*>(plugin.get())) single->release();
    }
    // The same program with the same arguments.
    execv("/proc/self/exe", g_argv.data());
    std::fprintf(stderr, "could not restart: %s\n", std::strerror(errno));
  }
  // Worker threads are still running and are never joined: leave without running static
  // destructors under them.
  _exit(code);
}

QWebEnginePage* page_of(const AppHandle& app, std::string_view label) {
  auto* core = dynamic_cast<QtCore*>(&app.core());
  return core ? core->page(label) : nullptr;
}

}  // namespace qt

Result<std::shared_ptr<Core>> make_qt_core(Builder::Parts parts, AppContext context) {
  for (const auto& p : parts.plugins) {
    Result<bool> go_on = p->before_ui(context);
    if (!go_on) return fail(p->name() + ": " + go_on.error());
    if (!*go_on) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::exit(0);
    }
  }
  auto core = std::make_shared<qt::QtCore>(std::move(parts), std::move(context));
  Status created = core->create(core);
  if (!created) return fail(created.error());
  return std::shared_ptr<Core>(core);
}

}  // namespace quenlix::framework

// The web engine deletes some of its own objects through a base of another size (inside the
// engine's library, not in our code); under AddressSanitizer that one check is switched off
// so that sanitized builds of the application and its tests can run the real web view.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
