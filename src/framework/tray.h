#pragma once
// The tray icon: an id, a tooltip, an icon, a menu, and handlers for menu choices and for
// mouse events over the icon. The Qt implementation works with an XEmbed tray and with a
// StatusNotifierItem host; without any tray host it exists all the same and shows nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quenlix::framework {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // empty: none
};

struct Menu {
  std::vector<MenuItem> items;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Leave };
  Kind kind = Kind::Click;
  std::string id;  // the tray icon's id
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;  // Click only: press or release
  int x = 0, y = 0;                                      // screen position of the pointer
};

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  // Encoded image bytes (PNG, say); none: the icon is fully transparent (a tray still shows a
  // place for it, and the menu and clicks work).
  std::optional<std::string> icon;
  Menu menu;
  // Whether a left click opens the menu as well; a right click always does.
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_tray_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Safe from any thread; the icon shows the newest text.
  virtual void set_tooltip(const std::string& text) = 0;
  // The newest text given (from any thread).
  virtual std::string tooltip() const = 0;
};

// The real tray icon. UI thread only, once the Qt application exists; the handlers run on the
// UI thread. Fails when the icon bytes cannot be decoded.
Result<std::shared_ptr<TrayIcon>> make_qt_tray_icon(TrayIconOptions options);

// Records what it is given and lets a test play the user's clicks and menu choices.
class HeadlessTrayIcon final : public TrayIcon {
 public:
  explicit HeadlessTrayIcon(TrayIconOptions options);
  const std::string& id() const override { return options_.id; }
  void set_tooltip(const std::string& text) override;
  std::string tooltip() const override;
  // Every text set, the first (from the options) included, oldest first.
  std::vector<std::string> tooltips() const;

  const TrayIconOptions& options() const { return options_; }
  const Menu& menu() const { return options_.menu; }
  const std::optional<std::string>& icon() const { return options_.icon; }
  // What the user's actions lead to, as the real icon reports them.
  void choose(const std::string& item_id);
  // A click: the press, then the release. True when the menu would open.
  bool click(MouseButton button);
  void send(const TrayIconEvent& event);

 private:
  TrayIconOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::string> tooltips_;
};

}  // namespace quenlix::framework
