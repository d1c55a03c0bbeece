#pragma once

#include "platform/gui/Layer.h"

#include <QIcon>
#include <QWidget>

class QLabel;
class QTimer;

// A balloon in a small window of the program's own, for a desktop where no notification server
// took it (a panel without a notification daemon): title, text and the kind's picture, gone after
// the balloon's time-out. A click on it is the balloon click; its close button only closes it. One
// window per balloon: it deletes itself when it goes, so that nothing of it stays behind.
class BalloonWindow : public QWidget
{
    Q_OBJECT
public:
    explicit BalloonWindow(QWidget *parent = nullptr);

    // kind: 1 information, 2 warning, 3 error; timeout in milliseconds.
    void showBalloon(const QString &title, const QString &text, quint32 kind, int timeout);
    // The picture of a balloon's kind (2 a warning, 3 an error, any other information). Our own: the
    // style's would look the desktop's icon theme up, whose index stays in memory for good (700 KB).
    static QIcon picture(quint32 kind);
    // Gone without a word: another balloon took its place. The window deletes itself.
    void withdraw();

signals:
    void clicked();
    // Closed by the user or at the end of its time, without a click on it.
    void closed();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void dismiss();

    QWidget *m_picture = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_text = nullptr;
    QTimer *m_time = nullptr;
    QIcon m_icon;
    bool m_pressed = false;
};
