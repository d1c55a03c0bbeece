#include "traffic/Limits.h"

#include <charconv>

QString FormatMegabytes(qint64 bytes)
{
    const double mb = double(bytes) / Limits::BytesPerMB;
    const int places = mb < 10 ? 2 : (mb < 100 ? 1 : 0);
    // Rounded as printf rounds (the exact binary value, ties to even), without the decimal comma that a
    // German desktop gives printf.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, mb, std::chars_format::fixed, places).ptr;
    return QString::fromLatin1(text, end - text) + QStringLiteral(" MB");
}
