// A program killed in the middle of moving the password into the keyring: after the keyring confirmed
// it, before the store gave up its scrambled copy.
#include "settings/SavedCredentials.h"

#include <QCoreApplication>
#include <csignal>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SavedCredentials::migrate(
        nullptr, [] { QCoreApplication::exit(1); }, [] { std::raise(SIGKILL); });
    // Ends only when there was nothing to move.
    return app.exec();
}
