// A bare Qt tray program: one icon with a tooltip and a menu, nothing else. bench/capture.py measures
// its resident memory beside the program's, in the same desktop and namespace.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QPixmap picture(16, 16);
    picture.fill(Qt::darkGreen);
    QSystemTrayIcon icon{QIcon(picture)};
    QMenu menu;
    menu.addAction(QStringLiteral("Beenden"), &app, &QApplication::quit);
    icon.setContextMenu(&menu);
    icon.setToolTip(QStringLiteral("Tray"));
    icon.show();
    return app.exec();
}
