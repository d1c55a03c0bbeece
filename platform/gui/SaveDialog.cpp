/*
 * Asks for a save path with a dialog that asks before overwriting, unless a test has set the next
 * answer, which is then returned once without showing anything.
 */
#include "platform/gui/SaveDialog.h"

#include <QFileDialog>
#include <optional>

namespace {

std::optional<QString> &nextAnswer()
{
    // At most one answer waits, shared by every call.
    static std::optional<QString> answer;
    return answer;
}

} // namespace

void SaveDialogForTesting::setNextAnswer(const QString &path)
{
    nextAnswer() = path;
}

QString askSaveFileName(QWidget *parent, const QString &filter, const QString &defaultSuffix)
{
    if (nextAnswer()) {
        const QString answer = *nextAnswer();
        // Cleared so that only the next call is answered; a set empty path still returns here, as
        // a cancel.
        nextAnswer().reset();
        return answer;
    }
    QFileDialog dialog(parent, QStringLiteral("Speichern unter"), QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(defaultSuffix);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    dialog.setOption(QFileDialog::ReadOnly, false);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}
