// Alerts and modal sessions answered by the test, and the application icon
// tile with its badge and progress bar.
#include "test_support.h"

#include "Alerts.h"
#include "AppIconTile.h"
#include "Panels.h"
#include "ShellFakes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <filesystem>

namespace {
struct ResponderReset {
    ~ResponderReset() {
        AlertPresenter::setResponder({});
        ModalRunner::setResponder({});
    }
};
}  // namespace

TEST(Alerts, AResponderAnswersInsteadOfAPerson) {
    ResponderReset reset;
    AlertRequest seen;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        seen = r;
        return AlertAnswer{kAlertSecondButtonReturn, true};
    });
    AlertRequest r;
    r.title = "Multiple files dropped";
    r.message = "Do you want to merge them?";
    r.buttons = QStringList{"Merge", "Open One by One", "Cancel"};
    r.suppressionText = "Do not show this message again";
    const AlertAnswer a = AlertPresenter::run(r);
    EXPECT_EQ(a.button, kAlertSecondButtonReturn);
    EXPECT_TRUE(a.suppressionChecked);
    EXPECT_EQ(seen.buttons.size(), 3);
    EXPECT_EQ(seen.title, "Multiple files dropped");

    // An answer naming a button the alert does not have is taken as the
    // default button.
    AlertPresenter::setResponder([](const AlertRequest&) { return AlertAnswer{1007, false}; });
    EXPECT_EQ(AlertPresenter::runModal(r), kAlertFirstButtonReturn);
    // Without buttons the alert has one "OK".
    AlertPresenter::setResponder([&](const AlertRequest& req) {
        seen = req;
        return AlertAnswer{};
    });
    AlertPresenter::runModal(AlertRequest{"Title", "Text", {}, AlertRequest::Style::Critical, {}});
    EXPECT_EQ(seen.buttons, QStringList{"OK"});
}

TEST(Alerts, ARealMessageBoxClickedThroughQTest) {
    ResponderReset reset;
    AlertRequest r;
    r.title = "Save changes?";
    r.message = "Your changes will be lost otherwise.";
    r.buttons = QStringList{"Save", "Don't Save", "Cancel"};
    r.suppressionText = "Always";
    QString shownText;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shownText = box->text() + "|" + box->informativeText();
        QTest::mouseClick(box->checkBox(), Qt::LeftButton);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == "Cancel") QTest::mouseClick(b, Qt::LeftButton);
    });
    const AlertAnswer a = AlertPresenter::run(r);
    EXPECT_EQ(shownText, "Save changes?|Your changes will be lost otherwise.");
    EXPECT_EQ(a.button, kAlertThirdButtonReturn);
    EXPECT_TRUE(a.suppressionChecked);
}

TEST(Alerts, PlatformAlertsGoThroughThePresenter) {
    ResponderReset reset;
    QStringList seen;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        seen << r.title << r.message << r.buttons;
        return AlertAnswer{};
    });
    AlertPresenter::installForPlatformAlerts();
    Alerts::show("Merge failed", "Not enough memory.", "OK");
    Alerts::setPresenter({});
    EXPECT_EQ(seen, (QStringList{"Merge failed", "Not enough memory.", "OK"}));
}

TEST(ModalRunner, StopModalWithCodeEndsTheSession) {
    ResponderReset reset;
    FakeRemapController remap;
    bool wasModal = false, wasVisible = false;
    QTimer::singleShot(0, [&] {
        wasModal = remap.isRunningModal();
        wasVisible = remap.window()->isVisible();
        remap.stopModalWithCode(1);
    });
    EXPECT_EQ(remap.runModal(), 1);
    EXPECT_TRUE(wasModal);
    EXPECT_TRUE(wasVisible);
    EXPECT_FALSE(remap.isRunningModal());

    // Closing the window ends the session with 0.
    QTimer::singleShot(0, [&] { remap.window()->close(); });
    EXPECT_EQ(remap.runModal(), 0);
}

TEST(ModalRunner, AResponderAnswersWithoutShowing) {
    ResponderReset reset;
    QString nib;
    ModalRunner::setResponder([&](WindowController& c) {
        nib = c.windowNibName();
        return 1;
    });
    FakeHistogramController histogram;
    EXPECT_EQ(histogram.runModal(), 1);
    EXPECT_EQ(nib, "HistogramWindow");
    EXPECT_FALSE(histogram.isVisible());
}

TEST(AppIconTile, BadgeAndProgressBarAreDrawnAndRemoved) {
    AppIconTile tile;
    const QImage plain = tile.image();
    const QRect bar = tile.progressBarRect();
    const QPoint barLeft(bar.left() + 6, bar.center().y());
    const QPoint barRight(bar.right() - 6, bar.center().y());
    const QPoint badge = tile.badgeRect().center() + QPoint(-12, 0);

    tile.setProgress(50);
    QImage img = tile.image();
    EXPECT_EQ(img.pixelColor(barLeft), QColor(40, 120, 230)) << "filled part of the bar";
    EXPECT_EQ(img.pixelColor(barRight), QColor(235, 235, 235)) << "empty part of the bar";
    tile.setProgress(150);
    EXPECT_EQ(tile.image().pixelColor(barRight), QColor(40, 120, 230)) << "above 100 is full";

    tile.setBadgeLabel("3");
    img = tile.image();
    EXPECT_EQ(img.pixelColor(badge), QColor(220, 30, 30));

    tile.setBadgeLabel(QString());
    tile.setProgress(-1);
    EXPECT_EQ(tile.image(), plain);

    tile.setProgress(70);
    tile.setBadgeLabel("12");
    const auto dir = tvtest::build_dir() / "screens";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(tile.image().save(QString::fromStdString((dir / "app_icon_tile.png").string())));
}
