/*
 * The test and the updater plugin share one FakeComponent: the test writes a script into it, and
 * each FakeUpdater the plugin hands out reads its answers from it. Every updater call first leaves
 * a line in the trace, and check and install then run their hook before they read the script. The
 * mutex covers script and trace, not the hooks, so those have to be in place before another thread
 * uses the component.
 */
#pragma once
// A scripted updater component for tests: what obtaining it, check, download (with its chunks)
// and install give, and a trace of what was asked of it. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/plugins.h"
#include "framework/updater.h"

namespace quenlix::test {

struct Chunk {
  std::size_t length;
  // Passed on with its own chunk; nullopt stands for a download whose size is not announced.
  std::optional<std::uint64_t> content_length;
};

struct UpdaterScript {
  std::optional<std::string> build_error;  // obtaining the updater fails
  // A check that succeeds and finds no release, so a default script means there is nothing newer.
  Result<std::optional<framework::Release>> check = std::optional<framework::Release>{};
  std::vector<Chunk> chunks;
  Result<std::string> download = std::string("signed package");
  Status install;
};

inline framework::Release release(std::string version) {
  framework::Release r;
  r.version = std::move(version);
  r.url = "https://updates.example/quenlix-" + r.version + ".tar.gz";
  r.signature = "c2lnbmF0dXJl";
  return r;
}

class FakeComponent {
 public:
  void set(UpdaterScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Returns a copy, so callers act on it after the mutex is free.
  UpdaterScript script() const {
    std::lock_guard lock(mutex_);
    return script_;
  }
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    trace_.push_back(std::move(entry));
  }
  // "check", "download <version>", "install <version> <bytes>" and what tests add, in order.
  std::vector<std::string> trace() const {
    std::lock_guard lock(mutex_);
    return trace_;
  }

  // Set before the component is used; run inside check() and install().
  std::function<void()> during_check;
  std::function<void()> during_install;

 private:
  mutable std::mutex mutex_;
  UpdaterScript script_;
  std::vector<std::string> trace_;
};

class FakeUpdater final : public framework::Updater {
 public:
  explicit FakeUpdater(std::shared_ptr<FakeComponent> component)
      : component_(std::move(component)) {}

  Result<std::optional<framework::Release>> check() override {
    component_->note("check");
    // Runs without the mutex, so a hook may call note() or set(); a script set here decides this
    // very check.
    if (component_->during_check) component_->during_check();
    return component_->script().check;
  }
  Result<std::string> download(const framework::Release& release,
                               const framework::ChunkCallback& on_chunk,
                               const framework::FinishCallback& on_finish) override {
    component_->note("download " + release.version);
    // One copy serves the whole download: a set() from a chunk callback does not change its
    // remaining chunks or its result.
    const UpdaterScript script = component_->script();
    for (const Chunk& chunk : script.chunks) on_chunk(chunk.length, chunk.content_length);
    on_finish();
    return script.download;
  }
  Status install(const framework::Release& release, const std::string& bytes) override {
    component_->note("install " + release.version + " " + bytes);
    if (component_->during_install) component_->during_install();
    return component_->script().install;
  }

 private:
  std::shared_ptr<FakeComponent> component_;
};

inline std::shared_ptr<framework::UpdaterPlugin> fake_updater_plugin(
    std::shared_ptr<FakeComponent> component) {
  return std::make_shared<framework::UpdaterPlugin>(
      [component](const framework::AppHandle&) -> Result<std::shared_ptr<framework::Updater>> {
        // The script is read each time an updater is asked for, so a set() made after the plugin
        // was built still counts.
        if (auto error = component->script().build_error) return fail(*error);
        return std::shared_ptr<framework::Updater>(std::make_shared<FakeUpdater>(component));
      });
}

}  // namespace quenlix::test
