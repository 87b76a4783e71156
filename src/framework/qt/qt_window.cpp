// The window, its page and the script interface the page gets.

#include <QFile>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "framework/qt/qt_layer.h"

namespace quenlix::framework::qt {

namespace {

// window.__QUENLIX__: invoke(command, args) -> Promise, listen(event, callback) -> Promise of
// an unlisten function. Put in front of the page's own script; the web channel's client is
// wrapped in the same function, so the page gets one global and nothing else.
constexpr char kInterface[] = R"JS(
  var pending = new Map();
  var listeners = new Map();
  var waiting = [];
  var bridge = null;
  var nextId = 1;

  function deliver(name, payloadText) {
    var list = listeners.get(name);
    if (!list || list.length === 0) return;
    var payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    list.slice().forEach(function (l) {
      try { l.callback({ event: name, id: l.id, payload: payload }); }
      catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.answered.connect(function (id, ok, text) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) { call.reject(text); return; }
      var value;
      try { value = JSON.parse(text); }
      catch (e) { call.reject('The answer to "' + call.command + '" could not be read: ' + e.message); return; }
      call.resolve(value);
    });
    bridge.emitted.connect(deliver);
    waiting.splice(0).forEach(function (c) { bridge.invoke(c[0], c[1], c[2]); });
  });

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      if (typeof command !== 'string') { reject('The command name must be a text.'); return; }
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); }
      catch (e) { reject('The arguments of "' + command + '" cannot be sent as JSON: ' + e.message); return; }
      if (typeof text !== 'string') { reject('The arguments of "' + command + '" cannot be sent as JSON.'); return; }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject, command: command });
      if (bridge) bridge.invoke(id, command, text); else waiting.push([id, command, text]);
    });
  }

  function listen(event, callback) {
    if (typeof callback !== 'function') return Promise.reject('listen needs a function to call.');
    return invoke('plugin:event|listen', { event: event }).then(function (id) {
      var list = listeners.get(event) || [];
      list.push({ id: id, callback: callback });
      listeners.set(event, list);
      return function unlisten() {
        var l = listeners.get(event);
        if (l) {
          var i = l.findIndex(function (x) { return x.id === id; });
          if (i >= 0) l.splice(i, 1);
        }
        return invoke('plugin:event|unlisten', { event: event, eventId: id })
            .then(function () {}, function () {});
      };
    });
  }

  Object.defineProperty(window, '__QUENLIX__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
)JS";

QString interface_script() {
  QFile channel_js(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channel;
  if (channel_js.open(QIODevice::ReadOnly)) channel = QString::fromUtf8(channel_js.readAll());
  // A file that did not open leaves the text empty too, so one test covers both cases. qFatal ends
  // the program, since without the client no call from the page could reach the bridge.
  if (channel.isEmpty()) qFatal("the web channel's script is missing from the Qt installation");
  // The early return keeps a second run in the same document from defining the property again,
  // which would throw because it is not configurable.
  return QStringLiteral("(function () {\n'use strict';\nif (window.__QUENLIX__) return;\n") +
         channel + QString::fromUtf8(kInterface) + QStringLiteral("\n})();\n");
}

}  // namespace

Bridge::Bridge(QtCore& core, std::string label, QObject* parent)
    : QObject(parent), core_(core), label_(std::move(label)) {}

// Returns nothing to the page. The answer comes later through the answered signal, and the script
// finds the waiting promise by this id.
void Bridge::invoke(int id, const QString& command, const QString& args) {
  core_.queue_call(this, id, command, args);
}

MainWindow::MainWindow(QtCore& core, const WindowConfig& config, QWebEngineProfile* profile,
                       std::shared_ptr<QtWindow> handle)
    : core_(core), handle_(std::move(handle)) {
  setWindowTitle(QString::fromStdString(config.title));
  resize(config.width, config.height);
  // One side may be set alone: 400 and 0 limit the width and leave the height free.
  if (config.min_width > 0 || config.min_height > 0) {
    setMinimumSize(config.min_width, config.min_height);
  }
  // setFixedSize sets both the minimum and the maximum, so it has to come after the minimum above,
  // which it replaces.
  if (!config.resizable) setFixedSize(config.width, config.height);

  // Each object is the parent of the next: window, view, page, channel, bridge. Deleting the view
  // therefore takes the whole chain with it, which the destructor relies on.
  view_ = new QWebEngineView(this);
  page_ = new Page(profile, view_);
  channel_ = new QWebChannel(page_);
  bridge_ = new Bridge(core, config.label, channel_);
  // The script looks the object up under this name, as channel.objects.bridge; the two must change
  // together.
  channel_->registerObject(QStringLiteral("bridge"), bridge_);
  // The transport object the script needs exists only in the world named here, so this has to be
  // the same world the script is given below.
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);

  QWebEngineScript script;
  script.setName(QStringLiteral("quenlix-interface"));
  script.setSourceCode(interface_script());
  // Runs before the page's own scripts, so they find window.__QUENLIX__ from their first line. The
  // script is also inserted before load(), or the first document would miss it.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page_->scripts().insert(script);

  view_->setPage(page_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  QUrl url;
  url.setScheme(QLatin1String(kScheme));
  url.setHost(QLatin1String(kHost));
  // "index.html" becomes "/index.html"; an empty setting becomes "/", which the scheme handler
  // answers with the same page. A question mark would count as part of the path, not start a
  // query.
  url.setPath(QStringLiteral("/") + QString::fromStdString(config.url));
  page_->load(url);
}

MainWindow::~MainWindow() {
  // The page must go before the profile it belongs to; the view owns it.
  delete view_;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // A quit closes every window: let it through whatever the hook would say.
  if (core_.exiting()) {
    event->accept();
    return;
  }
  WindowEvent request(WindowEvent::Kind::CloseRequested);
  // The event goes by reference because the handler's verdict is read back from it on the next
  // line.
  core_.window_event(*handle_, request);
  if (request.close_prevented()) {
    event->ignore();
    return;
  }
  event->accept();
  // Reported only once the close is certain, and before the core counts the window as closed, so a
  // handler that prevents closing never leads to a Destroyed event.
  WindowEvent destroyed(WindowEvent::Kind::Destroyed);
  core_.window_event(*handle_, destroyed);
  core_.window_closed();
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Qt sends many kinds of change through here. By the time of ActivationChange, isActiveWindow()
  // already gives the new state.
  if (event->type() == QEvent::ActivationChange) {
    WindowEvent e(isActiveWindow() ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
    core_.window_event(*handle_, e);
  }
}

// Runs the query through on_ui and brings its result back to the caller. The answer is shared with
// the function handed over, so it lives as long as either side needs it, and self keeps this
// handle alive likewise. T needs a default value for the case where no window is left to ask.
template <class T>
Result<T> QtWindow::ask(std::function<T(MainWindow&)> query) {
  struct Answer {
    bool gone = false;
    T value{};
  };
  auto answer = std::make_shared<Answer>();
  Status s = core_.on_ui([self = shared_from_this(), answer, query = std::move(query)] {
    // Tested inside the function, not before handing it over, because the window may close in
    // between.
    if (self->widget) {
      answer->value = query(*self->widget);
    } else {
      answer->gone = true;
    }
  });
  // Checked first: if on_ui failed, the query may not have run, and gone and value would still
  // hold their defaults.
  if (!s) return fail(s.error());
  if (answer->gone) return fail("the window \"" + label_ + "\" is closed");
  return answer->value;
}

// For operations without a result: the true only fills ask's value, and what counts is whether the
// call got through to a window.
Status QtWindow::act(std::function<void(MainWindow&)> op) {
  auto done = ask<bool>([op = std::move(op)](MainWindow& w) {
    op(w);
    return true;
  });
  if (!done) return fail(done.error());
  return success();
}

Status QtWindow::show() {
  return act([](MainWindow& w) { w.show(); });
}
Status QtWindow::hide() {
  return act([](MainWindow& w) { w.hide(); });
}
Status QtWindow::unminimize() {
  return act([](MainWindow& w) {
    // Clears the minimized bit alone, so a window that was maximized before it was minimized comes
    // back maximized.
    if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
  });
}
Status QtWindow::set_focus() {
  return act([](MainWindow& w) {
    // raise() changes the stacking and activateWindow() asks for the keyboard focus. Neither shows
    // a hidden window, so show() has to come first.
    w.raise();
    w.activateWindow();
  });
}
Result<bool> QtWindow::is_visible() {
  // Qt counts a minimized window as visible, so true here does not mean the user can see it;
  // is_minimized() tells the two apart.
  return ask<bool>([](MainWindow& w) { return w.isVisible(); });
}
Result<bool> QtWindow::is_minimized() {
  return ask<bool>([](MainWindow& w) { return w.isMinimized(); });
}

}  // namespace quenlix::framework::qt
