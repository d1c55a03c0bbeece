// Renders the program's SVG pictures at build time, at the sizes it shows them, into compressed
// premultiplied ARGB arrays: at run time the program needs neither Qt's SVG module nor an image
// plugin, which would stay in its memory for good after the first picture.
//
//   zepa_pack_pictures OUT.cpp NAME=FILE.svg:SIZE,SIZE,... ...
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QStringList>
#include <QSvgRenderer>

#include <cstdio>

namespace {

QByteArray render(QSvgRenderer &renderer, int size)
{
    // As Qt's SVG icon engine draws a size: premultiplied, on a transparent square.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return qCompress(QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes()), 9);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT.cpp NAME=FILE.svg:SIZE,SIZE,... ...\n", argv[0]);
        return 2;
    }
    QByteArray code = "// Made by zepa_pack_pictures from the SVG pictures at build time.\n"
                      "#include \"platform/gui/Pictures.h\"\n\nnamespace Pictures {\nnamespace {\n\n";
    QByteArray table;
    int count = 0;
    for (int i = 2; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        const QString name = argument.section(QLatin1Char('='), 0, 0);
        const QString rest = argument.section(QLatin1Char('='), 1);
        const QString file = rest.section(QLatin1Char(':'), 0, -2);
        QSvgRenderer renderer(file);
        if (name.isEmpty() || !renderer.isValid()) {
            std::fprintf(stderr, "zepa_pack_pictures: cannot read %s\n", argv[i]);
            return 1;
        }
        for (const QString &text : rest.section(QLatin1Char(':'), -1).split(QLatin1Char(','))) {
            const int size = text.toInt();
            if (size <= 0 || size > 512) {
                std::fprintf(stderr, "zepa_pack_pictures: bad size in %s\n", argv[i]);
                return 1;
            }
            const QByteArray packed = render(renderer, size);
            code += "const unsigned char picture" + QByteArray::number(count) + "[] = {";
            for (qsizetype b = 0; b < packed.size(); ++b)
                code += (b % 20 ? "," : (b ? ",\n" : "\n")) + QByteArray::number(uchar(packed[b]));
            code += "};\n";
            table += "    {\"" + name.toUtf8() + "\", " + QByteArray::number(size) + ", picture" +
                     QByteArray::number(count) + ", sizeof picture" + QByteArray::number(count) + "},\n";
            ++count;
        }
    }
    code += "\n} // namespace\n\nconst Packed AllPacked[] = {\n" + table +
            "};\nconst int PackedCount = " + QByteArray::number(count) + ";\n\n} // namespace Pictures\n";
    QSaveFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly) || out.write(code) != code.size() || !out.commit()) {
        std::fprintf(stderr, "zepa_pack_pictures: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
