/*
 * Declares the countdown dialog, whose widgets and timer have the dialog as their Qt parent.
 * Remaining counts the seconds left, from 20 down to 0, and ShutdownMode holds the value passed on
 * to Power::request.
 */
#pragma once

#include "platform/gui/Layer.h"

#include <QDialog>

class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

// The 20-second countdown before the limit action restarts or powers off the computer.
class TFrmShutdown : public QDialog
{
    Q_OBJECT
public:
    TFrmShutdown();

    QGridLayout *GridPanel1 = nullptr;
    QLabel *labText = nullptr;
    QProgressBar *barTime = nullptr;
    QPushButton *btnAbort = nullptr;
    QTimer *tDelay = nullptr;

    qint32 Remaining = 0;
    quint32 ShutdownMode = 0;

    void StartCountdown(quint32 mode);
    void tDelayTimer();
    void btnAbortClick();
    void stopTimers();

protected:
    void closeEvent(QCloseEvent *event) override;
    void reject() override;
};
