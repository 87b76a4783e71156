// The tray icon on Qt. Qt picks the StatusNotifierItem protocol when a host is registered on
// the session bus and the XEmbed tray otherwise. On XEmbed, Qt reports a left click as
// Trigger already on the press; an application event filter on Qt's tray window sees both the
// press and the release, so handlers get both and can act on the release.
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <mutex>

#include "framework/tray.h"

namespace quenlix::framework {
namespace {

// Lives on the UI thread; owns the Qt objects of one tray icon.
class TrayHost : public QObject {
 public:
  explicit TrayHost(TrayIconOptions options) : options_(std::move(options)) {}

  Status build() {
    QIcon qicon;
    if (options_.icon) {
      QPixmap pixmap;
      if (!pixmap.loadFromData(reinterpret_cast<const uchar*>(options_.icon->data()),
                               static_cast<uint>(options_.icon->size()))) {
        return fail("The tray icon's image could not be read.");
      }
      qicon = QIcon(pixmap);
    } else {
      // Qt refuses to show a tray icon without an image; a transparent one keeps the place.
      QPixmap pixmap(32, 32);
      pixmap.fill(Qt::transparent);
      qicon = QIcon(pixmap);
    }
    menu_ = new QMenu();
    for (const MenuItem& item : options_.menu.items) {
      QAction* action = menu_->addAction(QString::fromStdString(item.text));
      action->setEnabled(item.enabled);
      if (!item.accelerator.empty()) {
        action->setShortcut(QKeySequence(QString::fromStdString(item.accelerator)));
      }
      const std::string id = item.id;
      connect(action, &QAction::triggered, this, [this, id] {
        if (options_.on_menu_event) options_.on_menu_event(id);
      });
    }
    icon_ = new QSystemTrayIcon(qicon, this);
    icon_->setToolTip(QString::fromStdString(options_.tooltip));
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, &TrayHost::activated);
    qApp->installEventFilter(this);
    icon_->show();
    return success();
  }

  ~TrayHost() override {
    qApp->removeEventFilter(this);
    delete menu_;
  }

  void apply_tooltip(const QString& text) { icon_->setToolTip(text); }

 private:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick && type != QEvent::Enter && type != QEvent::Leave) {
      return false;
    }
    if (!watched->isWidgetType() || !watched->inherits("QSystemTrayIconSys")) return false;
    swallow_activated_ = false;
    TrayIconEvent out;
    out.id = options_.id;
    const QPoint pos = QCursor::pos();
    out.x = pos.x();
    out.y = pos.y();
    if (type == QEvent::Enter || type == QEvent::Leave) {
      out.kind = type == QEvent::Enter ? TrayIconEvent::Kind::Enter : TrayIconEvent::Kind::Leave;
      report(out);
      return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);
    switch (mouse->button()) {
      case Qt::LeftButton:
        out.button = MouseButton::Left;
        break;
      case Qt::RightButton:
        out.button = MouseButton::Right;
        break;
      case Qt::MiddleButton:
        out.button = MouseButton::Middle;
        break;
      default:
        return false;
    }
    if (type == QEvent::MouseButtonDblClick) {
      out.kind = TrayIconEvent::Kind::DoubleClick;
      // Qt's own handler reports a left double click as well.
      swallow_activated_ = out.button == MouseButton::Left;
    } else {
      out.kind = TrayIconEvent::Kind::Click;
      out.button_state =
          type == QEvent::MouseButtonPress ? MouseButtonState::Down : MouseButtonState::Up;
      // Qt's own handler reports every press once more through activated().
      swallow_activated_ = type == QEvent::MouseButtonPress;
    }
    report(out);
    if (type == QEvent::MouseButtonRelease && out.button == MouseButton::Left &&
        options_.menu_on_left_click) {
      menu_->popup(pos);
    }
    return false;
  }

  // Reached directly on StatusNotifierItem hosts, which send whole clicks; on XEmbed the
  // filter above has reported the event already.
  void activated(QSystemTrayIcon::ActivationReason reason) {
    if (std::exchange(swallow_activated_, false)) return;
    TrayIconEvent out;
    out.id = options_.id;
    const QPoint pos = QCursor::pos();
    out.x = pos.x();
    out.y = pos.y();
    switch (reason) {
      case QSystemTrayIcon::Trigger:
        out.button = MouseButton::Left;
        break;
      case QSystemTrayIcon::MiddleClick:
        out.button = MouseButton::Middle;
        break;
      case QSystemTrayIcon::Context:
        out.button = MouseButton::Right;
        break;
      case QSystemTrayIcon::DoubleClick:
        out.kind = TrayIconEvent::Kind::DoubleClick;
        report(out);
        return;
      default:
        return;
    }
    out.button_state = MouseButtonState::Down;
    report(out);
    out.button_state = MouseButtonState::Up;
    report(out);
    if (reason == QSystemTrayIcon::Trigger && options_.menu_on_left_click) menu_->popup(pos);
  }

  void report(const TrayIconEvent& event) {
    if (options_.on_tray_event) options_.on_tray_event(event);
  }

  TrayIconOptions options_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;  // a top-level widget: deleted by hand
  bool swallow_activated_ = false;
};

class QtTrayIcon final : public TrayIcon {
 public:
  QtTrayIcon(std::string id, std::string tooltip, TrayHost* host)
      : id_(std::move(id)), tooltip_(std::make_shared<Tooltip>()), host_(host) {
    tooltip_->text = std::move(tooltip);
  }
  // May run on any thread (the last holder of the icon); the Qt objects go on the UI thread.
  ~QtTrayIcon() override { host_->deleteLater(); }

  const std::string& id() const override { return id_; }

  void set_tooltip(const std::string& text) override {
    {
      std::lock_guard lock(tooltip_->mutex);
      tooltip_->text = text;
      // One queued update at a time carries the newest text.
      if (std::exchange(tooltip_->queued, true)) return;
    }
    QPointer<TrayHost> host = host_;
    QMetaObject::invokeMethod(
        host_,
        [host, tooltip = tooltip_] {
          QString text;
          {
            std::lock_guard lock(tooltip->mutex);
            tooltip->queued = false;
            text = QString::fromStdString(tooltip->text);
          }
          if (host) host->apply_tooltip(text);
        },
        Qt::QueuedConnection);
  }

  std::string tooltip() const override {
    std::lock_guard lock(tooltip_->mutex);
    return tooltip_->text;
  }

 private:
  struct Tooltip {
    std::mutex mutex;
    std::string text;
    bool queued = false;
  };
  std::string id_;
  std::shared_ptr<Tooltip> tooltip_;  // shared with updates still queued
  TrayHost* host_;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> make_qt_tray_icon(TrayIconOptions options) {
  if (qApp == nullptr) return fail("The tray icon needs the application's UI to be running.");
  const std::string id = options.id;
  const std::string tooltip = options.tooltip;
  auto* host = new TrayHost(std::move(options));
  if (Status built = host->build(); !built) {
    delete host;
    return fail(built.error());
  }
  return std::shared_ptr<TrayIcon>(std::make_shared<QtTrayIcon>(id, tooltip, host));
}

}  // namespace quenlix::framework
