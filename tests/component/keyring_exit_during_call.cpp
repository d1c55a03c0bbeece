// A program whose exit comes while a keyring call waits for the keyring, which the test has stopped.
// Prints what the call reported, lets the keyring go on and gives the library the time to finish the
// call it still holds; fails when the call answers more than once.
#include "settings/Keyring.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const pid_t keyring = std::atoi(argv[2]);
    QTimer::singleShot(500, &app, [] { QCoreApplication::exit(0); });
    Keyring::Result result = Keyring::Result::Failed;
    int answers = 0;
    auto report = [&result, &answers](Keyring::Result given) {
        result = given;
        ++answers;
    };
    if (std::strcmp(argv[1], "write") == 0)
        Keyring::write("demo", "demo1234", nullptr, report);
    else if (std::strcmp(argv[1], "read") == 0)
        Keyring::read("demo", nullptr,
                      [&report](const Keyring::Reading &reading) { report(reading.result); });
    else
        Keyring::remove("demo", nullptr, report);
    app.exec();
    if (answers != 1) {
        std::puts("no answer at the exit");
        return 1;
    }
    const char *names[] = {"Stored", "Absent", "NoService", "Refused", "Failed", "Unfinished"};
    std::printf("%s\n", names[int(result)]);
    std::fflush(stdout);
    ::kill(keyring, SIGCONT);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // What the keyring says after the exit reaches no one.
    return answers == 1 ? 0 : 1;
}
