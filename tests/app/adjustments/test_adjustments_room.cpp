// The adjustments room as the application installs it: its maker makes the
// batch settings panel, and not yet the window with preview, so a
// document's tone mapping still finds no window; the panel shows, takes
// what it is given and closes.
#include "AdjustmentsControllers.h"
#include "DocumentCommands.h"
#include "MyDocument.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>

namespace {

class AdjustmentsRoom : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakeControllers();
        installAdjustmentsControllers(ShellControllers::shared());
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
};

}  // namespace

TEST_F(AdjustmentsRoom, OnlyTheBatchSettingsPanelIsMade) {
    ShellControllers& m = ShellControllers::shared();
    EXPECT_EQ(m.settingsAdjustments(1), nullptr);
    MyDocument doc;
    doc.addWindowController(ShellControllers::make(m.wqWindowController).release());
    EXPECT_FALSE(DocumentCommands::procToneMapping(doc));
    EXPECT_EQ(doc.windowControllers().size(), 1u);

    auto panel = m.settingsAdjustments(2);
    ASSERT_NE(qobject_cast<SettingsAdjustments*>(panel.get()), nullptr);
    EXPECT_EQ(panel->windowNibName(), "SettingsAdjustments");
    EXPECT_EQ(panel->nibType(), 2);
    EXPECT_EQ(panel->wqPreviewController(), nullptr);
    EXPECT_EQ(panel->wqPresetsController(), nullptr);
}

TEST_F(AdjustmentsRoom, TheSettingsPanelShowsAndCloses) {
    auto made = ShellControllers::shared().settingsAdjustments(2);
    auto* panel = qobject_cast<SettingsAdjustments*>(made.get());
    ASSERT_NE(panel, nullptr);
    made->setBpr(1200);
    made->setIsLargeFileProc(1);
    made->setColorSyncProfileData("icc");
    made->setNeedToClose(true);
    made->mouseDown({3, 4});
    made->handleBrushToolActionsNotif({{"requestedAction", "StartBrushSession"}});
    EXPECT_EQ(panel->bpr(), 1200);
    EXPECT_EQ(panel->isLargeFileProc(), 1);
    EXPECT_EQ(panel->profileData(), "icc");
    EXPECT_TRUE(panel->needToClose());
    EXPECT_FALSE(made->needsSaveAndReimport());
    EXPECT_EQ(made->isThumbRefreshingInProgress(), 0);

    made->showWindow();
    ASSERT_TRUE(made->isVisible());
    EXPECT_EQ(made->window()->windowTitle(), "Adjustments");
    const QString screens = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(screens);
    EXPECT_TRUE(made->window()->grab().save(screens + "/adjustments_settings_panel.png"));
    made->close();
    EXPECT_FALSE(made->isVisible());
}
