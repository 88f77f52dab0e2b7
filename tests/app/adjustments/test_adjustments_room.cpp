// The adjustments room as the application installs it: its maker makes
// every nib type, a document's tone mapping opens the window with preview,
// which starts its embedded preview and preset panel in order, and the
// batch settings panel shows and closes.
#include "AdjustmentsControllers.h"
#include "DocumentCommands.h"
#include "MyDocument.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "test_support.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>

namespace {

// Lays the adjustments makers over the fake controllers, so a test gets the real
// SettingsAdjustments window while its embedded preview and preset panel stay fakes that record
// the calls made to them.
class AdjustmentsRoom : public ::testing::Test {
  protected:
    void SetUp() override {
        // Settings go to a file in this test's own directory: the colour scheme one test stores
        // reaches neither the user's defaults nor the next test.
        UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
        installFakeControllers();
        installAdjustmentsControllers(ShellControllers::shared());
    }
    void TearDown() override {
        // A window closed with deleteLater waits for this event, which processEvents outside an
        // event loop does not deliver; it is sent while the controllers are still installed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
    tvtest::TempDir tmp;
};

}  // namespace

TEST_F(AdjustmentsRoom, TheMakerMakesEveryNibType) {
    ShellControllers& m = ShellControllers::shared();
    const std::pair<int, const char*> cases[] = {
        {0, "SettingsAdjustments"}, {1, "PreviewAndAdjust"}, {2, "BatchSettingsAdjustment"}};
    for (auto [type, nib] : cases) {
        auto made = m.settingsAdjustments(type);
        // The cast gives null both for a missing controller and for another class, and the
        // assertion ends the test before made is dereferenced below.
        ASSERT_NE(qobject_cast<SettingsAdjustments*>(made.get()), nullptr) << type;
        EXPECT_EQ(made->windowNibName(), nib);
        EXPECT_EQ(made->nibType(), type);
        // Only the window with preview embeds the two panels.
        EXPECT_EQ(made->wqPreviewController() != nullptr, type == 1) << type;
        EXPECT_EQ(made->wqPresetsController() != nullptr, type == 1) << type;
    }
}

TEST_F(AdjustmentsRoom, ToneMappingOpensTheWindowAndStartsItsPanels) {
    MyDocument doc;
    // Three samples per pixel at 400 pixels a row is where the expected row stride of 1200 comes
    // from: it counts samples, since in bytes 32-bit samples would make it 4800.
    doc.setW(400), doc.setH(300), doc.setSpp(3), doc.setBps(32), doc.setImagesCount(1);
    doc.setProfileData("icc");
    ASSERT_TRUE(DocumentCommands::procToneMapping(doc));
    ASSERT_EQ(doc.windowControllers().size(), 1u);
    auto* a = qobject_cast<SettingsAdjustments*>(doc.windowControllers().front());
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->isVisible());
    EXPECT_EQ(a->window()->windowTitle(), "Adjust & Preview - Untitled");
    auto* preview = dynamic_cast<FakeWQPreviewController*>(a->wqPreviewController());
    auto* presets = dynamic_cast<FakeWQPresetsController*>(a->wqPresetsController());
    ASSERT_TRUE(preview && presets);
    // Set up, sized, then rendered and, once on screen, fitted.
    QCoreApplication::processEvents();
    // Three entries are the least that hold the set-up first, a rendering between and the fitting
    // last; checking the count first also keeps calls[0] and last() off an empty list.
    ASSERT_GE(preview->calls.size(), 3);
    EXPECT_EQ(preview->calls[0], "initialiseAndSetPreviewSize");
    EXPECT_TRUE(preview->calls.contains("updateTMPreview"));
    EXPECT_EQ(preview->calls.last(), "fitToWindow");
    EXPECT_EQ(preview->profile, "icc");
    const QVariantMap& p = preview->properties;
    EXPECT_EQ(p.value("wOrig").toInt(), 400);
    EXPECT_EQ(p.value("hOrig").toInt(), 300);
    EXPECT_EQ(p.value("rowStrideOrig").toInt(), 1200);
    EXPECT_EQ(p.value("docType").toInt(), 0);
    EXPECT_EQ(p.value("CurrentMethod").toInt(), 1);
    EXPECT_GT(p.value("basePreviewW").toInt(), 0);
    EXPECT_EQ(qvariant_cast<QObject*>(p.value("docuForImage")), &doc);
    EXPECT_NE(qvariant_cast<QObject*>(p.value("wqPreviewView")), nullptr);
    EXPECT_EQ(presets->count("initialiseAndLoadPresetThumbnails"), 1);
    EXPECT_EQ(presets->profile, "icc");
    // One photograph: the four tone-mapping methods.
    EXPECT_EQ(a->methodMenu()->count(), 4);
    a->close();
}

TEST_F(AdjustmentsRoom, TheSettingsPanelShowsInBothSchemesAndCloses) {
    const QString screens = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(screens);
    for (const char* scheme : {"ColorSchemeDark", "ColorSchemeLight"}) {
        // Stored before the window is made, and a new window is made for each scheme, so none has
        // to change its colours while open.
        UserDefaults::standard().setObject("ColorScheme", scheme);
        auto made = ShellControllers::shared().settingsAdjustments(2);
        made->setCurrentCustomSettingsDico({{"PresetMethod", 1}, {"PresetParam", QVariant()}});
        made->showWindow();
        ASSERT_TRUE(made->isVisible());
        QCoreApplication::processEvents();
        EXPECT_EQ(made->window()->windowTitle(), "Adjustments");
        const QImage shot = made->window()->grab().toImage();
        // mid(11) cuts off the 11 letters of ColorScheme, so ColorSchemeDark is saved as
        // adjustments_batch_panel_dark.png.
        EXPECT_TRUE(shot.save(screens + "/adjustments_batch_panel_" +
                              QString(scheme).mid(11).toLower() + ".png"));
        // The dark scheme darkens the window, the light one does not.
        const QColor back = shot.pixelColor(2, shot.height() / 2);
        // Lightness runs from 0 to 255, so 128 splits it in the middle; the pixel is taken two in
        // from the left edge at half height.
        if (QString(scheme) == "ColorSchemeDark") {
            EXPECT_LT(back.lightness(), 128);
        } else {
            EXPECT_GT(back.lightness(), 128);
        }
        made->close();
        EXPECT_FALSE(made->isVisible());
    }
}
