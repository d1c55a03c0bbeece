#include "platform/gui/BalloonWindow.h"

#include "platform/gui/Pictures.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace {

constexpr int PictureSize = 32;
constexpr int Margin = 12;

// The kind's picture, drawn rather than put in a label, so the window reads as title and text.
class Picture : public QWidget
{
public:
    explicit Picture(const QIcon *icon, QWidget *parent) : QWidget(parent), m_icon(icon)
    {
        setFixedSize(PictureSize, PictureSize);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        m_icon->paint(&painter, rect());
    }

private:
    const QIcon *m_icon;
};

bool onWayland()
{
    return QGuiApplication::platformName() == QLatin1String("wayland");
}

} // namespace

BalloonWindow::BalloonWindow(QWidget *parent)
    // X11: a window without decoration that stays above the others, as a balloon does. Wayland
    // places windows itself and has no such kind: a plain window there, closable from its title bar.
    : QWidget(parent, onWayland() ? Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                                  : Qt::ToolTip | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("BalloonWindow"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setBackgroundRole(QPalette::ToolTipBase);
    setForegroundRole(QPalette::ToolTipText);
    setAutoFillBackground(true);
    setCursor(Qt::PointingHandCursor);

    m_picture = new Picture(&m_icon, this);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    // A fixed width lets the layout take the wrapped text's own height.
    m_text->setFixedWidth(280);
    for (QLabel *label : {m_title, m_text})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto *close = new QPushButton(QStringLiteral("×"), this);
    close->setObjectName(QStringLiteral("btnClose"));
    close->setToolTip(QStringLiteral("Schließen"));
    close->setAccessibleName(QStringLiteral("Schließen"));
    close->setFlat(true);
    close->setFixedSize(20, 20);
    close->setFocusPolicy(Qt::NoFocus);
    connect(close, &QPushButton::clicked, this, [this] {
        dismiss();
        emit closed();
    });

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(m_title);
    texts->addWidget(m_text);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(Margin, Margin, 6, Margin);
    row->setSpacing(Margin);
    row->addWidget(m_picture, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    row->addWidget(close, 0, Qt::AlignTop);

    m_time = new QTimer(this);
    m_time->setSingleShot(true);
    connect(m_time, &QTimer::timeout, this, [this] {
        dismiss();
        emit closed();
    });
}

QIcon BalloonWindow::picture(quint32 kind)
{
    return Pictures::icon(kind == 3 ? "balloon-error" : kind == 2 ? "balloon-warning" : "balloon-info");
}

void BalloonWindow::showBalloon(const QString &title, const QString &text, quint32 kind, int timeout)
{
    m_icon = picture(kind);
    const QString caption = title.isEmpty() ? QStringLiteral("ZEPA-Monitor") : title;
    setWindowTitle(caption);
    m_title->setText(caption);
    m_title->setVisible(true);
    m_text->setText(text);
    m_text->setVisible(!text.isEmpty());
    adjustSize();
    // Where the tray usually is: the bottom right corner of the screen.
    if (const QScreen *screen = QGuiApplication::primaryScreen(); screen && !onWayland()) {
        const QRect area = screen->availableGeometry();
        move(area.right() - width() - Margin, area.bottom() - height() - Margin);
    }
    show();
    raise();
    update();
    m_time->start(timeout);
}

void BalloonWindow::dismiss()
{
    m_time->stop();
    hide();
    deleteLater();
}

void BalloonWindow::withdraw()
{
    blockSignals(true);
    dismiss();
}

void BalloonWindow::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
}

void BalloonWindow::mouseReleaseEvent(QMouseEvent *event)
{
    // On the release, not the press: a window that goes while the button is down leaves the
    // button pressed for the next window under the pointer.
    if (event->button() != Qt::LeftButton || !std::exchange(m_pressed, false) || !isVisible())
        return;
    dismiss();
    emit clicked();
}

void BalloonWindow::closeEvent(QCloseEvent *event)
{
    // The compositor's close button: the balloon goes, the program stays.
    event->ignore();
    if (!isVisible())
        return;
    dismiss();
    emit closed();
}

void BalloonWindow::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}
