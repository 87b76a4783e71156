#include "framework/clipboard.h"
#include "framework/reveal.h"
#include "framework/tray.h"

namespace quenlix::framework {

HeadlessTrayIcon::HeadlessTrayIcon(TrayIconOptions options) : options_(std::move(options)) {
  // The history starts with the initial text, so tooltip() can call back() even before the first
  // set_tooltip().
  tooltips_.push_back(options_.tooltip);
}

void HeadlessTrayIcon::set_tooltip(const std::string& text) {
  std::lock_guard lock(mutex_);
  tooltips_.push_back(text);
}

std::string HeadlessTrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltips_.back();
}

std::vector<std::string> HeadlessTrayIcon::tooltips() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}

void HeadlessTrayIcon::choose(const std::string& item_id) {
  if (options_.on_menu_event) options_.on_menu_event(item_id);
}

void HeadlessTrayIcon::send(const TrayIconEvent& event) {
  if (options_.on_tray_event) options_.on_tray_event(event);
}

// Sends Down and then Up for every button, and returns whether the click opens the menu: Right
// does, Left only with menu_on_left_click.
bool HeadlessTrayIcon::click(MouseButton button) {
  TrayIconEvent event;
  event.id = options_.id;
  event.button = button;
  event.button_state = MouseButtonState::Down;
  send(event);
  event.button_state = MouseButtonState::Up;
  send(event);
  return button == MouseButton::Right ||
         (button == MouseButton::Left && options_.menu_on_left_click);
}

Status HeadlessClipboard::write_text(const std::string& text) {
  // A non-empty error fails the write and, unlike the window's record, leaves no trace in texts.
  if (!error.empty()) return fail(error);
  texts.push_back(text);
  return success();
}

Status HeadlessRevealer::reveal(const std::filesystem::path& file) {
  if (!error.empty()) return fail(error);
  revealed.push_back(file);
  return success();
}

}  // namespace quenlix::framework
