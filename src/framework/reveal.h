#pragma once
// Showing a file selected in the user's file manager.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace quenlix::framework {

class Revealer {
 public:
  virtual ~Revealer() = default;
  // UI thread. Fails when the file does not exist or no file manager could be reached. The
  // desktop one keeps the event loop turning while it waits for the opener.
  virtual Status reveal(const std::filesystem::path& file) = 0;
};

// The freedesktop org.freedesktop.FileManager1 ShowItems call on the session bus; when no file
// manager answers it, the file's folder is opened with xdg-open, whose exit status says whether
// that worked. An opener still running after `opener_wait` (it may be the file manager itself,
// run in front) counts as having opened the folder and is left running.
class DesktopRevealer final : public Revealer {
 public:
  explicit DesktopRevealer(std::chrono::milliseconds opener_wait = std::chrono::seconds(10))
      : opener_wait_(opener_wait) {}
  Status reveal(const std::filesystem::path& file) override;

 private:
  std::chrono::milliseconds opener_wait_;
};

class HeadlessRevealer final : public Revealer {
 public:
  Status reveal(const std::filesystem::path& file) override;
  std::vector<std::filesystem::path> revealed;  // every path given, oldest first
  std::string error;                            // non-empty: reveal fails with it
};

}  // namespace quenlix::framework
