// main() of the window tests: a QApplication on the offscreen platform
// (unless the caller chose another), the Fusion style so pixels do not
// depend on the desktop, and user defaults in a file of the test's own.
#include "test_support.h"

#include "UserDefaults.h"

#include <QApplication>
#include <QStyleFactory>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    tvtest::TempDir home;
    UserDefaults::useFileForTesting(QString::fromStdString((home / "defaults.ini").string()));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
