// A program whose exit comes while a keyring call waits for the keyring, which the test has stopped.
// Prints what the call reported, lets the keyring go on and gives the library the time to finish the
// call it still holds.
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
    if (std::strcmp(argv[1], "write") == 0)
        result = Keyring::write("demo", "demo1234");
    else if (std::strcmp(argv[1], "read") == 0)
        result = Keyring::read("demo").result;
    else
        result = Keyring::remove("demo");
    const char *names[] = {"Stored", "Absent", "NoService", "Refused", "Failed", "Unfinished"};
    std::printf("%s\n", names[int(result)]);
    std::fflush(stdout);
    ::kill(keyring, SIGCONT);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return 0;
}
