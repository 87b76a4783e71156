#pragma once
// The Qt side of the framework (internal: only the framework's .cpp files and its tests include
// this). One QApplication, one web-engine profile serving the asset table on our own scheme,
// and one window per configured window, each with its page, its web channel and the script
// interface.

#include <QCloseEvent>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "framework/core.h"

class QApplication;
class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace quenlix::framework::qt {

inline constexpr char kScheme[] = "quenlix";
inline constexpr char kHost[] = "localhost";

class QtCore;
class MainWindow;

// Answers requests for quenlix://localhost/<path> from the asset table.
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(const AppContext& context, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AppContext& context_;
};

// Lets a page reach its own origin (and data:/blob: URLs) and nothing else.
class Interceptor final : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

bool own_origin(const QUrl& url);

class Page final : public QWebEnginePage {
  Q_OBJECT
 public:
  Page(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// The object the page's script interface talks to over the web channel.
class Bridge final : public QObject {
  Q_OBJECT
 public:
  Bridge(QtCore& core, std::string label, QObject* parent);
  Q_INVOKABLE void invoke(int id, const QString& command, const QString& args);
  const std::string& label() const { return label_; }

 Q_SIGNALS:
  void answered(int id, bool ok, const QString& text);
  void emitted(const QString& event, const QString& payload);

 private:
  QtCore& core_;
  std::string label_;
};

// The Window API for one MainWindow; operations run on the UI thread.
class QtWindow final : public Window, public std::enable_shared_from_this<QtWindow> {
 public:
  QtWindow(QtCore& core, std::string label) : core_(core), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;

  QPointer<MainWindow> widget;

 private:
  // Runs `query` on the widget on the UI thread. Its answer comes back in state that the
  // queued task shares, never in this frame: the task may run after the wait gave up.
  template <class T>
  Result<T> ask(std::function<T(MainWindow&)> query);
  Status act(std::function<void(MainWindow&)> op);
  QtCore& core_;
  std::string label_;
};

class MainWindow final : public QWidget {
  Q_OBJECT
 public:
  MainWindow(QtCore& core, const WindowConfig& config, QWebEngineProfile* profile,
             std::shared_ptr<QtWindow> handle);
  ~MainWindow() override;
  Page* page() const { return page_; }
  Bridge* bridge() const { return bridge_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QtCore& core_;
  std::shared_ptr<QtWindow> handle_;
  QWebEngineView* view_;
  Page* page_;
  QWebChannel* channel_;
  Bridge* bridge_;
};

class QtCore final : public Core {
 public:
  QtCore(Builder::Parts parts, AppContext context);
  ~QtCore() override;

  // Creates the QApplication, the profile and the windows.
  Status create(std::weak_ptr<Core> self);

  void send_event(const std::string& event, const std::string& payload_json) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  void exit(int code) override;
  void restart() override;
  void post(std::function<void()> task) override;
  [[noreturn]] int run(RunEventCallback on_run_event) override;

  // Runs `task` on the UI thread and waits for it, at most ui_wait(); inline when already
  // there. The task is queued by value and may still run after the wait gave up, so it must
  // own or share everything it touches, nothing of the caller's frame.
  Status on_ui(std::function<void()> task);
  std::chrono::milliseconds ui_wait() const { return ui_wait_; }
  void set_ui_wait(std::chrono::milliseconds wait) { ui_wait_ = wait; }  // tests shorten it
  bool exiting() const { return exiting_; }
  // A page call, answered in arrival order; a call arriving while one runs waits for it.
  void queue_call(Bridge* bridge, int id, QString command, QString args);
  // A window closed for good.
  void window_closed();
  Page* page(std::string_view label) const;
  AppHandle handle() const { return AppHandle(self_.lock()); }

 private:
  struct Call {
    QPointer<Bridge> bridge;
    int id;
    QString command, args;
  };
  void request_exit(int code);
  // Queues `task` for the event loop; false, and the task is dropped, once the loop has ended.
  bool queue_task(std::function<void()> task);
  void drain_calls();
  [[noreturn]] void finish(int code);

  std::weak_ptr<Core> self_;
  QApplication* app_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  std::vector<QPointer<MainWindow>> widgets_;
  std::vector<std::shared_ptr<QtWindow>> windows_;
  RunEventCallback on_run_event_;
  std::mutex alive_mutex_;
  bool alive_ = false;  // the event loop can take posted tasks
  // How long a call from another thread waits for the UI thread before giving up.
  std::atomic<std::chrono::milliseconds> ui_wait_{std::chrono::seconds(10)};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> restart_{false};
  std::deque<Call> calls_;
  bool dispatching_ = false;
};

// Tests run scripts in a window's page; null when there is no such window.
QWebEnginePage* page_of(const AppHandle& app, std::string_view label);

}  // namespace quenlix::framework::qt
