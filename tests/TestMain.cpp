#include "app/gui/Application.h"
#include "platform/CaptureHelper.h"

#include <gtest/gtest.h>

// Forms need the application object; tests run offscreen.
int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    Application app(argc, argv);
    // The tests run from their own folders; the capture helper is built beside the program.
    CaptureHelper::setProgramForTesting(QStringLiteral(ZEPA_CAPTURE_HELPER));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
