// The preview room as the application installs it: the preset panel that
// the adjustments window embeds comes from its maker and keeps what it is
// given; so does the live preview.
#include "PreviewControllers.h"
#include "ShellFakes.h"
#include "WQPresetsController.h"
#include "WQPreviewController.h"
#include "test_support.h"

TEST(PreviewRoom, ThePresetPanelIsMadeThroughItsMaker) {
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
    EXPECT_EQ(panel->properties().value("tmMethod"), 2);
    EXPECT_EQ(panel->bpr(), 4096);
    EXPECT_EQ(panel->profileData(), "icc");
    EXPECT_TRUE(panel->isBatchPlugin());
    EXPECT_TRUE(panel->needToClose());
    // No thumbnails are rendered, so none is ever in progress.
    EXPECT_EQ(made->thumbRefreshingInProgressNumber(), 0);
    EXPECT_FALSE(made->needsResizeWindowForThumbnails());
    removeFakeControllers();
}
