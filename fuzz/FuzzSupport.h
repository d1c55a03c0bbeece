#pragma once

// Shared by the fuzz targets: the input as bytes, a checked expectation, and a private set of the
// per-user directories so that no target touches the real store or runtime directory.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace Fuzz {

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// An expectation that does not hold is a finding like a crash: libFuzzer keeps the input.
inline void check(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "fuzz expectation failed: %s\n", what);
        std::abort();
    }
}

// Two parts of one input; the first byte says where the cut lies, so that mutations move it.
inline std::pair<QByteArray, QByteArray> split(const QByteArray &input)
{
    if (input.isEmpty())
        return {};
    const QByteArray rest = input.mid(1);
    const qsizetype cut = qsizetype(static_cast<unsigned char>(input[0])) * rest.size() / 255;
    return {rest.left(cut), rest.mid(cut)};
}

inline QString &privateDirectory()
{
    static QString dir;
    return dir;
}

// A fresh directory in memory (tmpfs when there is one) as XDG_CONFIG_HOME and XDG_RUNTIME_DIR, removed
// at exit, and an application object for the readers that use Qt's event loop or plug-ins.
inline void setUp()
{
    // fuzz/run.sh names a directory it removes itself, also after a crash left this one behind.
    const char *base = std::getenv("ZEPA_FUZZ_TMP");
    if (!base || !*base)
        base = QDir(QStringLiteral("/dev/shm")).exists() ? "/dev/shm" : "/tmp";
    QByteArray pattern = QByteArray(base) + "/zepa-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    privateDirectory() = QString::fromLocal8Bit(pattern);
    setenv("XDG_CONFIG_HOME", pattern.constData(), 1);
    setenv("XDG_RUNTIME_DIR", pattern.constData(), 1);
    std::atexit([] { QDir(privateDirectory()).removeRecursively(); });
    static int argc = 1;
    static char name[] = "zepa-fuzz";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

} // namespace Fuzz
