#include <QClipboard>
#include <QGuiApplication>

#include "framework/clipboard.h"

namespace quenlix::framework {

Status QtClipboard::write_text(const std::string& text) {
  QClipboard* clipboard = qApp ? QGuiApplication::clipboard() : nullptr;
  if (clipboard == nullptr) return fail("The clipboard is not available.");
  const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  clipboard->setText(value, QClipboard::Clipboard);
  // With no display connection Qt drops the text silently; reading back tells.
  if (clipboard->text(QClipboard::Clipboard) != value) {
    return fail("The text could not be put on the clipboard.");
  }
  return success();
}

}  // namespace quenlix::framework
