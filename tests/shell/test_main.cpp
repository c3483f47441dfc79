// Runs the shell's cases inside one QApplication on Qt's offscreen platform.
#include <gmock/gmock.h>

#include <QApplication>

int main(int argc, char** argv) {
    // Always offscreen, test discovery included: no case may depend on a desktop.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
