// The preview room as the application installs it: the preset panel that
// the adjustments window embeds comes from its maker, and without views or a
// document its calls do nothing; so does the live preview.
#include "PreviewControllers.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQPresetsController.h"
#include "WQPreviewController.h"
#include "test_support.h"

TEST(PreviewRoom, ThePresetPanelIsMadeThroughItsMaker) {
    tvtest::TempDir tmp;
    UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
    installFakeControllers();
    ShellControllers& m = ShellControllers::shared();
    installPreviewControllers(m);

    auto preview = ShellControllers::make(m.wqPreviewController);
    EXPECT_NE(dynamic_cast<WQPreviewController*>(preview.get()), nullptr);

    auto made = ShellControllers::make(m.wqPresetsController);
    auto* panel = dynamic_cast<WQPresetsController*>(made.get());
    ASSERT_NE(panel, nullptr);
    made->setPresetsControllerObjectsAndProperties({{"tmMethod", 2}});
    made->setBpr(4096);
    made->setColorSyncProfileData("icc");
    made->setIsBatchPlugin(true);
    made->setNeedToClose(true);
    made->initialiseAndLoadPresetThumbnails();
    made->changePresetType("ShowCustom");
    made->adjustThumbnailDisplay("ChangeThumbnailsSize", true);
    made->receivedArrowKeyDown(1);
    // No tab is shown, so no thumbnail is rendered and none is in progress.
    EXPECT_EQ(panel->visibleTab(), -1);
    EXPECT_TRUE(panel->filteredPresetList().empty());
    EXPECT_EQ(made->thumbRefreshingInProgressNumber(), 0);
    EXPECT_FALSE(made->needsResizeWindowForThumbnails());
    removeFakeControllers();
}
