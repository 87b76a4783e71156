#pragma once
// The system clipboard, write side only.

#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace quenlix::framework {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts the text on the clipboard. UI thread.
  virtual Status write_text(const std::string& text) = 0;
};

// The Qt application's clipboard (X11 or Wayland selection owned by this process).
class QtClipboard final : public Clipboard {
 public:
  Status write_text(const std::string& text) override;
};

class HeadlessClipboard final : public Clipboard {
 public:
  Status write_text(const std::string& text) override;
  std::vector<std::string> texts;  // every text written, oldest first
  std::string error;               // non-empty: write_text fails with it and records nothing
};

}  // namespace quenlix::framework
