// What the batch window tests share: a temporary home with its own user
// defaults, alerts and questions recorded instead of shown, copies of the
// shared brackets, and waiting for a run.
#pragma once

#include "Alerts.h"
#include "AppIconTile.h"
#include "BatchController.h"
#include "BatchWidgets.h"
#include "Keys.h"
#include "UserDefaults.h"
#include "test_support.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// A temporary home with its own user defaults, and the alerts recorded
// instead of shown.
class BatchWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qputenv("HOME", QByteArray::fromStdString(home.path().string()));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((home / "data").string()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home / "config").string()));
        UserDefaults::useFileForTesting(q(home / "defaults.ini"));
        Alerts::setPresenter([this](const QString& title, const QString& message, const QString&) {
            alerts << title + "|" + message;
        });
        batchui::setAsker([this](const QString& title, const QString& message, const QStringList&) {
            questions << title + "|" + message;
            return answer;
        });
        AppIconTile::shared().setBadgeLabel(QString());
    }
    void TearDown() override {
        Alerts::setPresenter({});
        batchui::setAsker({});
    }

    // Stores a settings dictionary (and the folders) as an earlier session did.
    void store(const QVariantMap& settings, const QVariantList& folders = {}) {
        UserDefaults& d = UserDefaults::standard();
        d.setObject(DefaultsKey::kBatchBracketedSettings, settings);
        if (!folders.isEmpty()) d.setObject(DefaultsKey::kBatchDefaultFolders, folders);
        d.synchronize();
    }

    // A copy of one folder of ../shared/testdata/brackets.
    fs::path copyBrackets(const std::string& name) {
        const fs::path from = tvtest::shared_testdata() / "brackets" / name;
        const fs::path to = home / "photos" / name;
        fs::create_directories(to);
        for (const auto& e : fs::directory_iterator(from))
            if (e.path().filename() != "SOURCES.md")
                fs::copy_file(e.path(), to / e.path().filename());
        return to;
    }

    static bool waitFor(const std::function<bool()>& done, int ms = 120000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QTest::qWait(20);
        }
        return true;
    }

    // The window pointed at a folder of brackets, `bracketsIndex` chosen
    // (-1: as it comes) and the "Detailed" preset selected.
    static void prepareRun(BatchController& c, const fs::path& folder, int bracketsIndex,
                           bool show = true) {
        if (show) c.showWindow();
        c.chooseSourceFolder(q(folder));
        if (bracketsIndex >= 0) c.cmbBrackets->setCurrentIndex(bracketsIndex);
        c.cmbPreset->setCurrentIndex(c.cmbPreset->findText("Detailed"));
    }

    // The colour scheme "light" or "dark" for the windows made next.
    static void useScheme(const char* scheme) {
        UserDefaults::standard().setObject(
            "ColorScheme", QString(scheme) == "dark" ? "ColorSchemeDark" : "ColorSchemeLight");
    }
    // The Stop buttons a user sees in `window`: how many, and how many of
    // them can be pressed ("shown 1, pressable 1").
    static std::string stopsShown(QWidget* window) {
        int shown = 0, pressable = 0;
        for (QPushButton* b : window->findChildren<QPushButton*>())
            if (b->text() == "Stop" && b->isVisible()) {
                ++shown;
                pressable += b->isEnabled() ? 1 : 0;
            }
        return "shown " + std::to_string(shown) + ", pressable " + std::to_string(pressable);
    }
    // build/screens, made when missing.
    static QString screensDir() {
        const QString dir = q(tvtest::build_dir() / "screens");
        QDir().mkpath(dir);
        return dir;
    }

    tvtest::TempDir home;
    QStringList alerts;
    QStringList questions;
    int answer = 0;  // the button the questions are answered with
};

[[maybe_unused]] QStringList tableColumn(QTableWidget* t, int column) {
    QStringList out;
    for (int r = 0; r < t->rowCount(); ++r) out << t->item(r, column)->text();
    return out;
}

}  // namespace
