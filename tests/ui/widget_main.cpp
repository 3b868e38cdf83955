// The widget tests run under Qt's offscreen platform with one application for the binary.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // listing needs no application
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
