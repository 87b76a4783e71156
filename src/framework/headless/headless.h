#pragma once
// The headless twin of the framework: the same API without any Qt object. It records what it
// is asked (window operations, emitted events, exit and restart) and lets a test play the
// page's calls and the user's close request. Obtain it from App::headless() after
// Builder::build_headless().

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace quenlix::framework {

// A window that records every operation. Thread-safe.
class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(WindowConfig config);
  const std::string& label() const override { return config_.label; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;

  const WindowConfig& config() const { return config_; }
  bool visible() const;
  bool minimized() const;
  bool focused() const;
  // Every operation by name ("show", "hide", "unminimize", "set_focus"), oldest first.
  std::vector<std::string> calls() const;
  // The user minimizes the window (it stays visible, loses the focus).
  void minimize();
  // Non-empty: every operation fails with this text and changes nothing (it is still recorded).
  void fail_with(std::string error);

 private:
  Status record(const char* call);
  WindowConfig config_;
  mutable std::mutex mutex_;
  bool visible_;
  bool minimized_ = false;
  bool focused_ = false;
  std::vector<std::string> calls_;
  std::string error_;
};

class Headless {
 public:
  struct Emitted {
    std::string event;
    std::string payload;  // JSON text as emitted
  };

  virtual ~Headless() = default;
  // Every event emitted so far (from any thread), in emission order.
  virtual std::vector<Emitted> events() const = 0;
  // A page call from the window `label`, answered as the script interface answers it: the
  // result's JSON text, or the rejection text. Runs on the calling thread.
  virtual Result<std::string> invoke(std::string_view label, std::string_view command,
                                     std::string_view args_json) = 0;
  // The user asks to close the window: the window-event hook runs; unless it prevents the
  // close, the window is hidden and gets Destroyed. True when the close went ahead.
  virtual bool request_close(std::string_view label) = 0;
  virtual std::shared_ptr<HeadlessWindow> window(std::string_view label) const = 0;
  // Runs the UI tasks queued so far (run_on_ui_thread) on the calling thread; their count.
  virtual std::size_t run_pending() = 0;
  // The code given to exit() (restart() gives 0), if any.
  virtual std::optional<int> exit_code() const = 0;
  virtual int restarts() const = 0;
  // A plugin's before_ui ended the launch (a second launch handed over).
  virtual bool ended_at_build() const = 0;
};

}  // namespace quenlix::framework
