#pragma once
// What the cable-link loop tells the window side: the "state" event for the page and the tray
// tooltip made from the same snapshot.

#include "framework/app.h"
#include "linker/link_loop.h"

namespace quenlix {

class WindowLinkEvents final : public LinkEvents {
 public:
  explicit WindowLinkEvents(framework::AppHandle app) : app_(std::move(app)) {}
  void emit_state(const std::string& snapshot_json) override;
  void snapshot_changed(const Snapshot& snapshot) override;

 private:
  framework::AppHandle app_;
};

}  // namespace quenlix
