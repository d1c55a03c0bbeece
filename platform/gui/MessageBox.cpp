/*
 * Shows modal message boxes with their text as plain text. While a hook is set, no box appears:
 * the hook gets the kind and text, and its answer is returned. showException drops any error that
 * arrives while its own box is still open.
 */
#include "platform/gui/MessageBox.h"

namespace {

std::function<QMessageBox::StandardButton(QMessageBox::Icon, const QString &)> &hook()
{
    static std::function<QMessageBox::StandardButton(QMessageBox::Icon, const QString &)> fn;
    return fn;
}

bool showingException = false;

} // namespace

void MessageBoxForTesting::setHook(
    std::function<QMessageBox::StandardButton(QMessageBox::Icon, const QString &)> fn)
{
    hook() = std::move(fn);
}

QMessageBox::StandardButton ShowMessageBox(QMessageBox::Icon kind, QMessageBox::StandardButtons buttons,
                                           const QString &text)
{
    if (hook())
        return hook()(kind, text);
    QMessageBox box(kind, QStringLiteral("ZEPA-Monitor"), text, buttons);
    box.setTextFormat(Qt::PlainText);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void showException(const QString &message)
{
    // With a hook, every error goes to it even while a box is open; without one, a nested error is
    // dropped.
    if (showingException || hook()) {
        if (hook())
            hook()(QMessageBox::Critical, message);
        return;
    }
    showingException = true;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("ZEPA-Monitor"), message, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    showingException = false;
}
