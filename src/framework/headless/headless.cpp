/*
 * Runs an application without a display, so that a test can drive it and read back what it did.
 * The core holds one recording window per configured window, plus the emitted events, queued tasks
 * and exit code, all under one mutex; each window guards its own state with another. Tasks arrive
 * through post() and run either in the run() loop or when a test calls run_pending().
 * make_headless_core() must set weak_self before the core is used, because the app handles are
 * built from it.
 */
#include "framework/headless/headless.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>

#include "framework/core.h"

namespace quenlix::framework {

HeadlessWindow::HeadlessWindow(WindowConfig config)
    : config_(std::move(config)), visible_(config_.visible) {}

// The caller must already hold mutex_. The call is stored before the error check, so a failing
// operation still shows up in calls() while the caller leaves its state alone.
Status HeadlessWindow::record(const char* call) {
  calls_.emplace_back(call);
  if (!error_.empty()) return fail(error_);
  return success();
}

Status HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  Status s = record("show");
  if (s) visible_ = true;
  return s;
}
Status HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  Status s = record("hide");
  if (s) {
    visible_ = false;
    focused_ = false;
  }
  return s;
}
Status HeadlessWindow::unminimize() {
  std::lock_guard lock(mutex_);
  Status s = record("unminimize");
  if (s) minimized_ = false;
  return s;
}
Status HeadlessWindow::set_focus() {
  std::lock_guard lock(mutex_);
  Status s = record("set_focus");
  // Focusing a hidden or minimized window succeeds but leaves it unfocused: after hide(),
  // set_focus() returns success and focused() is false.
  if (s) focused_ = visible_ && !minimized_;
  return s;
}
Result<bool> HeadlessWindow::is_visible() {
  std::lock_guard lock(mutex_);
  // Queries fail with the same text as operations but are not added to calls_.
  if (!error_.empty()) return fail(error_);
  return visible_;
}
Result<bool> HeadlessWindow::is_minimized() {
  std::lock_guard lock(mutex_);
  if (!error_.empty()) return fail(error_);
  return minimized_;
}
bool HeadlessWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool HeadlessWindow::minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}
bool HeadlessWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}
std::vector<std::string> HeadlessWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
void HeadlessWindow::minimize() {
  std::lock_guard lock(mutex_);
  minimized_ = true;
  focused_ = false;
}
void HeadlessWindow::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

namespace {

class HeadlessCore final : public Core, public Headless {
 public:
  HeadlessCore(Builder::Parts parts, AppContext context) : Core(std::move(parts), std::move(context)) {
    // The parameter of the same name has been moved from by now, so the list is read from the base
    // class. With a repeated label the later window replaces the earlier one.
    for (const auto& w : this->context().windows) {
      windows_[w.label] = std::make_shared<HeadlessWindow>(w);
    }
  }

  void set_ended_at_build() { ended_at_build_ = true; }

  // Core
  void send_event(const std::string& event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload_json});
  }
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    // The first code wins: exit(3) followed by exit(5) ends with 3.
    if (!exit_code_) exit_code_ = code;
    wake_.notify_all();
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    ++restarts_;
    // Counts as an exit with code 0 unless a code is already set; after exit(3), restart() raises
    // the count and the code stays 3.
    if (!exit_code_) exit_code_ = 0;
    wake_.notify_all();
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake_.notify_all();
  }
  // A failed start returns 1 without sending any run event and leaves exit_code() empty.
  int run(RunEventCallback on_run_event) override {
    AppHandle app(self());
    auto send = [&](RunEvent::Kind kind, int code) {
      if (on_run_event) on_run_event(app, RunEvent{kind, code});
    };
    Status started = start(app);
    if (!started) {
      std::cerr << "error while starting " << context().product_name << ": " << started.error()
                << "\n";
      return 1;
    }
    send(RunEvent::Kind::Ready, 0);
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !tasks_.empty() || exit_code_; });
      // Queued tasks go before the exit: with two tasks waiting when exit(3) is called, both run,
      // and so does anything they post, before the loop ends with 3.
      if (tasks_.empty()) break;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Tasks run unlocked because they may call post(), exit() or send_event(), which take this
      // non-recursive mutex.
      lock.unlock();
      task();
    }
    // The wait ends with no tasks only when a code is set, and nothing clears it, so the
    // dereference holds.
    int code = *exit_code();
    send(RunEvent::Kind::ExitRequested, code);
    send(RunEvent::Kind::Exit, code);
    return code;
  }
  Headless* headless() override { return this; }

  // Headless
  std::vector<Emitted> events() const override {
    std::lock_guard lock(mutex_);
    return events_;
  }
  Result<std::string> invoke(std::string_view label, std::string_view command,
                             std::string_view args_json) override {
    AppHandle app(self());
    return Core::invoke(app, label, command, args_json);
  }
  bool request_close(std::string_view label) override {
    // In this non-const method the call picks the Core overload, which returns the base type. The
    // cast holds because windows_ stores nothing but HeadlessWindow.
    auto w = std::static_pointer_cast<HeadlessWindow>(window(label));
    if (!w) return false;
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    window_event(*w, event);
    if (event.close_prevented()) return false;
    {
      std::lock_guard lock(mutex_);
      // From here window(label) gives null and a second request returns false; w keeps the object
      // alive for the Destroyed event.
      windows_.erase(std::string(label));
    }
    WindowEvent destroyed(WindowEvent::Kind::Destroyed);
    window_event(*w, destroyed);
    return true;
  }
  std::shared_ptr<HeadlessWindow> window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::size_t run_pending() override {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      // Taking the whole queue first frees the mutex for the tasks, and whatever they post waits
      // for the next call and is not counted.
      batch.swap(tasks_);
    }
    for (auto& t : batch) t();
    return batch.size();
  }
  std::optional<int> exit_code() const override {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  int restarts() const override {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  bool ended_at_build() const override { return ended_at_build_; }

  // Weak, since a shared pointer to itself would keep the core alive forever.
  std::weak_ptr<Core> weak_self;

 private:
  std::shared_ptr<Core> self() const { return weak_self.lock(); }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::vector<Emitted> events_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  bool ended_at_build_ = false;
};

}  // namespace

Result<std::shared_ptr<Core>> make_headless_core(Builder::Parts parts, AppContext context) {
  // Copied because parts is moved into the core on the next line.
  std::vector<std::shared_ptr<Plugin>> plugins = parts.plugins;
  auto core = std::make_shared<HeadlessCore>(std::move(parts), std::move(context));
  core->weak_self = core;
  for (const auto& p : plugins) {
    Result<bool> go_on = p->before_ui(core->context());
    if (!go_on) return fail("plugin " + p->name() + ": " + go_on.error());
    if (!*go_on) {
      // The real build ends the process here; the twin records it and builds no further.
      core->set_ended_at_build();
      // Later plugins are not asked, and the caller still gets a core, whose ended_at_build() is
      // true.
      break;
    }
  }
  return std::shared_ptr<Core>(core);
}

}  // namespace quenlix::framework
