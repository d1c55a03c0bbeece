#pragma once

#include "platform/gui/Layer.h"

#include <QByteArray>
#include <QWidget>

#include <functional>

class NoticeCheck;
class QPlainTextEdit;
class QPushButton;

// The window of the computing centre's notice, as the notice check fetched it last.
class TFrmRZText : public QWidget
{
    Q_OBJECT
public:
    explicit TFrmRZText(NoticeCheck *check);

    QPlainTextEdit *eText = nullptr;
    QPushButton *btnReload = nullptr;
    QPushButton *btnClose = nullptr;
    QPushButton *btnSave = nullptr;

    void FetchNotice(std::function<void()> done = {});
    void btnReloadClick();
    void btnSaveClick();
    void btnCloseClick();

    // Shows the window with the notice fetched last.
    void showNotice();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormShow();
    // Disabled while the exchange pumps events, so this window cannot start a second fetch.
    void holdDuringFetch(bool running);

    NoticeCheck *m_check;
};
