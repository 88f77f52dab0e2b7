// main() of the window tests: a QApplication on the offscreen platform
// (unless the caller chose another), the Fusion style so pixels do not
// depend on the desktop, and user defaults in a file of the test's own.
//
// A test program that a test starts as a child of its own ends with
// std::quick_exit once it has its answer (no unwinding, no teardown under a
// memory limit); the defaults' folder goes then too.
#include "test_support.h"

#include "UserDefaults.h"

#include <QApplication>
#include <QStyleFactory>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string homeFolder;

void removeHomeFolder() {
    std::error_code ec;
    if (!homeFolder.empty()) std::filesystem::remove_all(homeFolder, ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    tvtest::TempDir home;
    homeFolder = home.path().string();
    std::at_quick_exit(removeHomeFolder);
    UserDefaults::useFileForTesting(QString::fromStdString((home / "defaults.ini").string()));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
