// The check that decides whether the statistics server's bytes are a chart that can be shown.
#include "fuzz/FuzzSupport.h"
#include "notices/gui/Statistic.h"

#include <QImage>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString error;
    const QImage image = readChart(Fuzz::bytes(data, size), &error);
    if (!image.isNull()) {
        // Showing the chart reads every pixel.
        Fuzz::check(image.width() > 0 && image.height() > 0, "an image without pixels");
        volatile QRgb corner = image.pixel(image.width() - 1, image.height() - 1);
        (void)corner;
    }
    return 0;
}
