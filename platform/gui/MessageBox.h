#pragma once

#include "platform/gui/Layer.h"

#include <QMessageBox>
#include <QString>

#include <functional>

// The modal message dialog; the text is shown as it is, whatever it contains.
QMessageBox::StandardButton ShowMessageBox(QMessageBox::Icon kind, QMessageBox::StandardButtons buttons,
                                           const QString &text);

// The default error display; one box at a time, so a repeating error never piles up boxes.
void showException(const QString &message);

namespace MessageBoxForTesting {
// While set, message boxes are not shown: the hook gets the text and gives the answer.
void setHook(std::function<QMessageBox::StandardButton(QMessageBox::Icon, const QString &)> hook);
} // namespace MessageBoxForTesting
