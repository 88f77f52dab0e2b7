// The preset thumbnail panel: its rules as tables, the import on real
// preset files, and the panel offscreen on the merged Venice bracket.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <set>
#include <cstring>
#include <vector>

#include "Alerts.h"
#include "AppPaths.h"
#include "Keys.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "PresetPanelRules.h"
#include "SmallViews.h"
#include "WQBitmap.h"
#include "UserDefaults.h"
#include "WQPresetsController.h"
#include "preview_fixtures.h"
#include "test_support.h"
#include "window_waits.h"
#include "wq_hdr_process.h"
#include "wq_preview.h"
#include "wq_settings.h"
#include "wq_xmp.h"

using namespace PresetPanel;

namespace {

QString str(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

QString sharedXmp(const char* name) {
    return str(tvtest::shared_testdata() / "xmp" / name);
}

// A preset file of the program's own kind, written with the method's defaults.
QString writePreset(const QString& path, int method) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Sixty floats make up the whole parameter block. The tests below pass the same block on as
    // 240 bytes.
    float p[60] = {};
    def_param(method, p);
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns one. A failed write therefore marks the test as failed but still
    // hands back the path.
    EXPECT_EQ(write_xmp(QFile::encodeName(path).constData(), method, p), 1) << qPrintable(path);
    return path;
}

}  // namespace

TEST(PresetPanelRules, WorkingAndSmallSizes) {
    struct Case {
        int w, h, ww, wh, sw, sh;
    };
    for (const Case& c : std::vector<Case>{{4000, 3000, 250, 188, 192, 144},
                                           {800, 802, 200, 201, 191, 192},
                                           {600, 400, 300, 200, 192, 128},
                                           {300, 200, 300, 200, 192, 128}}) {
        EXPECT_EQ(thumbWorkingSize(c.w, c.h), QSize(c.ww, c.wh)) << c.w << "x" << c.h;
        EXPECT_EQ(smallFusionSize(c.w, c.h), QSize(c.sw, c.sh)) << c.w << "x" << c.h;
    }
}

TEST(PresetPanelRules, ViewOptionsArrowKeysAndFavourites) {
    // The stored number is the count of columns, 1 or 2, plus 100 for large thumbnails. The first
    // argument is the second column and the second one the large size, so swapping them would turn
    // 2 into 101.
    EXPECT_EQ(viewOptions(false, false), 1);
    EXPECT_EQ(viewOptions(true, false), 2);
    EXPECT_EQ(viewOptions(false, true), 101);
    EXPECT_EQ(viewOptions(true, true), 102);
    // Decoding and encoding again must give the same number for each of the four legal values, so
    // the saved setting survives a restart of the panel.
    for (int v : {1, 2, 101, 102}) {
        bool two = false, large = false;
        decodeViewOptions(v, &two, &large);
        EXPECT_EQ(viewOptions(two, large), v);
    }

    // A current index of -1 means nothing is highlighted. Down then gives 1 and up gives 4 of 5,
    // the same answers as from index 0. An empty list answers -1, so the result can be used as an
    // index only when the count is above zero.
    struct Key {
        int current, count;
        bool down;
        int next;
    };
    // No highlight: down the second, up the last; wrapping; a single preset.
    for (const Key& k : std::vector<Key>{{-1, 5, true, 1},
                                         {-1, 5, false, 4},
                                         {4, 5, true, 0},
                                         {0, 5, false, 4},
                                         {2, 5, true, 3},
                                         {0, 1, true, 0},
                                         {0, 1, false, 0},
                                         {-1, 0, true, -1}})
        EXPECT_EQ(nextPresetIndex(k.current, k.count, k.down), k.next)
            << k.current << " of " << k.count << (k.down ? " down" : " up");

    // Written or not.
    EXPECT_EQ(updatedFavorites(QVariant(), "A", 1), QStringList{"A"});
    // No value means the stored list is already right and nothing has to be written. That differs
    // from the empty list in the last check, which is what remains after the only favourite is
    // taken out and which does have to be written.
    EXPECT_EQ(updatedFavorites(QVariant(), "A", 0), std::nullopt);
    EXPECT_EQ(updatedFavorites(QStringList{"A"}, "A", 1), std::nullopt);
    EXPECT_EQ(updatedFavorites(QStringList{"A"}, "B", 0), std::nullopt);
    EXPECT_EQ(updatedFavorites(QStringList{"A"}, "A", 0), QStringList{});
}

TEST(PresetPanelRules, CategoryMenusAndFilter) {
    const QStringList withFusion = builtinCategoryTitles(false);
    EXPECT_EQ(withFusion,
              (QStringList{"All Styles", "Compact List", "", "Artistic", "Realistic", "Real Estate",
                           "Black & White", "", "Zizudir Evoziviz", "Devareze Rivudorid",
                           "Ravu Radedovo", "Zode Zidezivava", "Fusion", "", "Favorites"}));
    const QStringList tmOnly = builtinCategoryTitles(true);
    // Leaving out fusion removes only that title. The separator and "Favorites" must still close
    // the menu, hence the look at the last three entries.
    EXPECT_EQ(tmOnly.mid(tmOnly.size() - 3), (QStringList{"Zode Zidezivava", "", "Favorites"}));

    EXPECT_EQ(customCategoryTitles(std::nullopt),
              (QStringList{"Import Presets...", "", "Favorites"}));
    // Titles come in the order they are first met and once each, so "Trips" appears a single time.
    // The empty name of a preset without a group adds nothing, and "Favorites" inside a category
    // list does not become a group, since the menu already ends with it.
    const QList<QStringList> cats{{""}, {"Trips", "Fusion"}, {"Trips", "Favorites"}, {"Home"}};
    EXPECT_EQ(customCategoryTitles(cats), (QStringList{"All Styles", "Trips", "Fusion", "Home",
                                                       "Import Presets...", "", "Favorites"}));

    struct Case {
        QVariant category;
        QString title;
        bool collections, shown;
    };
    // "All Styles" and "Import Presets..." hide nothing, while any other title has to be matched.
    // An empty list matches no style, yet a null category is shown. An entry marked "All
    // Collections" appears under a style it does not carry, but only while collections are
    // switched on.
    for (const Case& c :
         std::vector<Case>{{QStringList{"Artistic"}, "All Styles", false, true},
                           {QStringList{"Artistic"}, "Import Presets...", false, true},
                           {QStringList{"Artistic"}, "Realistic", false, false},
                           {QStringList{"Artistic", "Favorites"}, "Favorites", false, true},
                           {QStringList{}, "Artistic", false, false},
                           {QVariant(), "Artistic", false, true},
                           {QString("Artistic"), "Artistic", false, true},
                           {QStringList{"All Collections", "X"}, "Artistic", true, true},
                           {QStringList{"All Collections", "X"}, "Artistic", false, false}})
        EXPECT_EQ(entryShown(c.category, c.title, c.collections), c.shown)
            << qPrintable(c.category.toStringList().join(",")) << " under " << qPrintable(c.title);
}

TEST(PresetPanelRules, LayoutNumbers) {
    struct Toggle {
        int w, h;
        bool large, two;
        float dim;
        const char* change;
        float delta;
    };
    // Size ±72 (±144 in two columns) for w >= h, ±38 (±110) for w < h;
    // columns ±136 small, ±208 large for w >= h, ±102 and ±174 for w < h.
    for (const Toggle& t :
         std::vector<Toggle>{{600, 400, true, false, 120, "ChangeThumbnailsSize", 72},
                             {600, 400, false, true, 192, "ChangeThumbnailsSize", -144},
                             {400, 400, true, false, 120, "ChangeThumbnailsSize", 72},
                             {400, 600, true, false, 120, "ChangeThumbnailsSize", 38},
                             {400, 600, true, true, 120, "ChangeThumbnailsSize", 110},
                             {400, 600, false, false, 192, "ChangeThumbnailsSize", -38},
                             {600, 400, false, true, 120, "ChangeThumbnailsColumn", 136},
                             {600, 400, true, true, 192, "ChangeThumbnailsColumn", 208},
                             {600, 400, false, false, 120, "ChangeThumbnailsColumn", -136},
                             {400, 600, false, true, 120, "ChangeThumbnailsColumn", 102},
                             {400, 600, true, false, 192, "ChangeThumbnailsColumn", -174},
                             {400, 600, true, true, 192, "Other", 0}}) {
        // The two flags hold the state after the toggle. For a change of size, dim is still the
        // size before it: 600x400 with large set and dim 120 grows by 192 - 120 = 72, and by twice
        // that in two columns. For a change of columns dim is the current size, giving 136 at 120
        // and 208 at 192. An unknown change gives 0.
        Layout l;
        l.w = t.w, l.h = t.h, l.large = t.large, l.twoColumns = t.two, l.dim = t.dim;
        EXPECT_EQ(toggleDelta(l, t.change), t.delta) << t.w << "x" << t.h << " " << t.change;
    }

    // The widened window stays on its screen: it moves left first, then
    // grows no further; narrowing keeps the origin.
    const QRect screen(0, 0, 1280, 800);
    // The second frame ends at 200 + 1050 = 1250, and 72 more would reach 1322, which is 42 past
    // the screen, so x drops from 200 to 158. The third would need 1458 in width, so it ends at
    // the left edge with the full 1280.
    const struct {
        QRect frame;
        int delta;
        QRect expected;
    } frames[] = {
        {{30, 0, 1000, 800}, 72, {30, 0, 1072, 800}},    // room on the right
        {{200, 0, 1050, 800}, 72, {158, 0, 1122, 800}},  // moves left by the excess
        {{30, 0, 1250, 800}, 208, {0, 0, 1280, 800}},    // as wide as the screen
        {{0, 0, 1280, 800}, -72, {0, 0, 1208, 800}},     // narrowing
        {{-50, 0, 1400, 800}, 72, {-50, 0, 1400, 800}},  // already wider: unchanged
    };
    for (const auto& c : frames)
        EXPECT_EQ(widenedFrame(c.frame, c.delta, screen), c.expected)
            << c.frame.x() << "," << c.frame.width() << " " << c.delta;

    Layout wide;
    wide.w = 600, wide.h = 400;
    EXPECT_EQ(thumbSize(wide), QSizeF(120, 80));
    Layout square = wide;
    square.h = 600;
    // A square image does not get a square cell: it is 120 high like an upright one would be, but
    // 144 wide.
    EXPECT_EQ(thumbSize(square), QSizeF(144, 120));
    EXPECT_EQ(spacingFor(600, 600), 14.0f);
    // Square images count as wide for the gap between cells, so only a width below the height
    // gives 12.
    EXPECT_EQ(spacingFor(400, 600), 12.0f);
    // p = 80 + 16 + 14 = 110: 41 built-ins 4510 + 4 + 8; no custom 516; never shrinks.
    EXPECT_EQ(containerHeight(wide, 41, 0, 0), 41 * 110 - 14 + 26 + 8);
    // Two cells would need 2 * 110 - 14 + 26 = 232, which is below the minimum of 516, so the
    // minimum is taken and the same 8 is added. The next check passes 5000 as the last argument,
    // and that larger height wins over the computed one.
    EXPECT_EQ(containerHeight(wide, 2, 0, 0), 516 + 8);
    EXPECT_EQ(containerHeight(wide, 2, 0, 5000), 5000);

    // Row 0 stands at the top (y-up): bottom of cell = H - (yF + rowH).
    const double H = 1000;
    // With H = 1000 a cell is 80 + 16 = 96 high and starts 8 below the top, so its lower edge is
    // at 896. The label and the star sit there, the star one unit higher, and the thumbnail begins
    // 16 above at 912.
    PresetFrames f = presetFrames(wide, 0, H, 40, QSizeF(14, 14));
    EXPECT_EQ(f.label, QRectF(8 + 16, H - 8 - 96, 40 + 16, 16));
    EXPECT_EQ(f.star, QRectF(8, H - 8 - 96 + 1, 14, 14));
    EXPECT_EQ(f.thumb, QRectF(8, H - 8 - 96 + 16, 120, 80));
    // Qt counts y from the top, so the frame is turned over: 1000 - (912 + 80) = 8. Only y
    // changes; x and the size stay as they are.
    EXPECT_EQ(topDown(f.thumb, H), QRectF(8, 8, 120, 80));
    // A long label is cut to the thumbnail width minus the star.
    EXPECT_EQ(presetFrames(wide, 0, H, 100, QSizeF(14, 14)).label.width(), 120 - 16);
    // Two columns: the second cell of an upright image starts xF left of its
    // thumbnail; a wide one's at 3 xF + labelW.
    Layout upright;
    // The gap is set by hand because a bare Layout does not work it out from the image. The
    // upright image needs 12 here, where the wide layout above counts on 14.
    upright.w = 400, upright.h = 600, upright.sp = 12, upright.twoColumns = true;
    f = presetFrames(upright, 1, H, 40, QSizeF(14, 14));
    EXPECT_EQ(f.star.x(), 2 * 8 + 96);
    EXPECT_EQ(f.thumb.x(), 3 * 8 + 96);
    // Index 2 is the left cell of the second row when there are two columns. Its y is smaller than
    // that of index 0 because y grows upwards, and the step is thumbnail, label and gap: 120 + 16
    // + 12 = 148.
    EXPECT_EQ(presetFrames(upright, 2, H, 40, {}).thumb.y(),
              presetFrames(upright, 0, H, 40, {}).thumb.y() - (120 + 16 + 12));
    wide.twoColumns = true;
    EXPECT_EQ(presetFrames(wide, 1, H, 40, {}).thumb.x(), 3 * 8 + 120);
}

// Names p0 to p15 are written out and the remaining 20 - 16 = 4 are only counted. A list of
// exactly sixteen is the limit case: the last name is still there and the counting line is not.
TEST(PresetPanelRules, ImportReportListsSixteenNames) {
    QStringList twenty, sixteen;
    for (int i = 0; i < 20; ++i) twenty << QString("p%1.xmp").arg(i);
    sixteen = twenty.mid(0, 16);
    const QString a = importReport(twenty, {}, {}, 0, false);
    EXPECT_TRUE(a.contains("- p15.xmp\r\n")) << qPrintable(a);
    EXPECT_FALSE(a.contains("p16.xmp"));
    EXPECT_TRUE(a.contains("and 4 more\r\n"));
    const QString b = importReport(sixteen, {}, {}, 0, false);
    EXPECT_TRUE(b.contains("- p15.xmp\r\n"));
    EXPECT_FALSE(b.contains("more"));
    EXPECT_TRUE(importReport({}, {}, {}, 0, false).isEmpty());
    // The wording of the note follows the count in the fourth argument, "one of" for 1 and "2 of"
    // for 2. With no names at all the report is empty, so a caller can tell that there is nothing
    // to show.
    EXPECT_TRUE(importReport({"f.xmp"}, {}, {}, 1, true).contains("Note: one of the presets"));
    EXPECT_TRUE(
        importReport({"f.xmp", "g.xmp"}, {}, {}, 2, true).contains("Note: 2 of the presets"));
}

TEST(PresetPanelRules, BitmapDocumentsWithPaddedRows) {
    // An 8-bit document whose rows carry 8 bytes of padding reduces like the
    // same pixels packed, and renders.
    const int w = 600, h = 400;
    // The padding is filled with 0x55 and not with zero, so a reader that steps by the packed row
    // length picks up visible wrong values and its reduced image no longer equals the packed one.
    QByteArray packed(w * h * 3, '\0'), padded((w * 3 + 8) * h, char(0x55));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x) {
            // The value depends on column, row and channel, so a shift in any direction or a
            // swapped channel changes the result. Byte 4 of row 1 is pixel 1, channel 1: 1 + 2 +
            // 60 = 63.
            const char v = char((x / 3 + 2 * y + (x % 3) * 60) & 0xff);
            packed[y * w * 3 + x] = v;
            padded[y * (w * 3 + 8) + x] = v;
        }
    ThumbSource a, b;
    a.docW = b.docW = w, a.docH = b.docH = h;
    ASSERT_TRUE(prepareThumbSource(a, packed, 8, w * 3, {}, {}, {}));
    ASSERT_TRUE(prepareThumbSource(b, padded, 8, w * 3 + 8, {}, {}, {}));
    EXPECT_EQ(a.base, b.base);
    // A 600x400 document is reduced to its 300x200 working size, and the base keeps three tightly
    // packed bytes a pixel without the padding of the source.
    EXPECT_EQ(a.base.size(), 300 * 200 * 3);
    float p[60] = {};
    def_param(2, p);
    const Thumb t = renderThumb(b, 2, QByteArray(reinterpret_cast<const char*>(p), 240));
    EXPECT_EQ(t.width, 300);
    EXPECT_EQ(t.pixels.size(), 300 * 200 * 3);
    // Too short for its rows, or a row length shorter than a row: refused.
    EXPECT_FALSE(prepareThumbSource(b, padded.left(padded.size() - 9), 8, w * 3 + 8, {}, {}, {}));
    // A row needs 600 * 3 = 1800 bytes, so 1799 is one too few. The shortened buffer above lacks 9
    // bytes, one more than the last row's padding of 8, so the cut reaches into real pixels.
    EXPECT_FALSE(prepareThumbSource(b, padded, 8, w * 3 - 1, {}, {}, {}));
    // Only the depth is wrong here: the same bytes and row length were accepted above with 8 bits.
    EXPECT_FALSE(prepareThumbSource(b, packed, 12, w * 3, {}, {}, {}));
}

// Gives each test an empty preset folder and settings file of its own inside a temporary
// directory, and gathers alerts in a list instead of showing them. The tests write files into that
// folder and one deletes it whole, so they depend on SetUp having moved it there.
class PresetFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The variable has to be set before the preset folder is asked for, since the folder is
        // expected below it. The ASSERT then stops the test if the path lies anywhere else, before
        // a file is written to the user's own presets.
        qputenv("XDG_DATA_HOME", QFile::encodeName(str(tmp_ / "data")));
        UserDefaults::useFileForTesting(str(tmp_ / "defaults.ini"));
        folder_ = WQPresetsController::presetFolder();
        ASSERT_TRUE(folder_.startsWith(str(tmp_.path()))) << qPrintable(folder_);
        // The presenter captures this, so it may not outlive the fixture. TearDown replaces it for
        // that reason, even after a failed test.
        Alerts::setPresenter([this](const QString& t, const QString& m, const QString&) {
            alerts_ << t + ": " + m;
        });
    }
    void TearDown() override { Alerts::setPresenter({}); }
    tvtest::TempDir tmp_;
    QString folder_;
    QStringList alerts_;
};

// The extension is matched without regard to case and subfolders are searched to any depth used
// here. The truncated file is left out of the count without an error, so three of the four files
// remain.
TEST_F(PresetFiles, ListingGroupsAndMethods) {
    writePreset(folder_ + "/Root.xmp", 2);
    writePreset(folder_ + "/Trips/Italy/Deep.XMP", 1);
    writePreset(folder_ + "/Trips/Bright.xmp", 10);
    QFile bad(folder_ + "/Broken.xmp");
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("<x:xmpmeta>truncated");
    bad.close();

    const UserPresets all = listUserPresets(folder_, false);
    EXPECT_EQ(all.count, 3);
    EXPECT_EQ(all.toneMapping,
              (QStringList{folder_ + "/Root.xmp", folder_ + "/Trips/Italy/Deep.XMP"}));
    EXPECT_EQ(all.fusion, QStringList{folder_ + "/Trips/Bright.xmp"});
    // The flag leaves out fusion presets, here the one written with method 10, so two remain. A
    // folder that does not exist lists as empty and not as an error.
    EXPECT_EQ(listUserPresets(folder_, true).count, 2);
    EXPECT_EQ(listUserPresets(folder_ + "/none", false).count, 0);
    EXPECT_EQ(presetGroupFor(folder_ + "/Root.xmp", folder_), "");
    // The group is the folder directly around the file, so a preset under Trips/Italy belongs to
    // "Italy" and not to "Trips". A file in the preset folder itself has an empty group.
    EXPECT_EQ(presetGroupFor(folder_ + "/Trips/Italy/Deep.XMP", folder_), "Italy");
}

// Follows one batch of mixed files through the import, then repeats single files to reach each
// refusal. The steps build on each other: the clashes exist only because the first import left its
// copies in the root, and the clash in "Trips" only because the step before it created that group.
TEST_F(PresetFiles, ImportCopiesRefusesAndReports) {
    if (tvtest::shared_testdata().empty())
        GTEST_SKIP() << "shared test data (../shared/testdata) is absent; skipped";
    const QString src = str(tmp_ / "src");
    const QString soft = writePreset(src + "/Soft.xmp", 2);
    const QString fusion = writePreset(src + "/Blend.xmp", 10);
    const QStringList foreign{sharedXmp("darktable_preset_bloom.xmp"),
                              sharedXmp("exiftool_XMP.xmp"), sharedXmp("rawtherapee_Punchy-1.xmp")};

    // Five files go in, and the two written by this program are copied while the three from other
    // programs are named in the same report. Foreign files are part of a normal result, so the
    // separate error text stays empty.
    ImportResult r =
        importPresetFiles(QStringList{soft, fusion} + foreign, folder_, false, "", true);
    EXPECT_EQ(r.imported, 2);
    EXPECT_TRUE(r.errorAlert.isEmpty());
    EXPECT_TRUE(
        r.report.contains("Successfully imported the following preset files:\r\n- "
                          "Soft.xmp\r\n- Blend.xmp\r\n"))
        << qPrintable(r.report);
    EXPECT_TRUE(r.report.contains("not Tonvantara presets:\r\n- darktable_preset_bloom.xmp"));
    EXPECT_TRUE(r.report.contains("Note: one of the presets"));
    // Copies unchanged and well-formed. The tools start through posix_spawn:
    // QProcess starts its child with a clone that shares this process's
    // memory, and the thread checker's after-fork hook, run by that child,
    // marks this process as the child of a multi-threaded fork; the checker
    // then misses the locks between the main thread and the threads started
    // later, and reports every hand-over between them as a race.
    for (const QString name : {"Soft.xmp", "Blend.xmp"}) {
        const QString copy = folder_ + "/" + name;
        // An exit code of 0 from cmp means the two files are the same byte for byte, so the import
        // may not rewrite or reformat a preset on its way.
        EXPECT_EQ(tvtest::run_tool({"cmp", (src + "/" + name).toStdString(), copy.toStdString()})
                      .exitCode,
                  0)
            << qPrintable(name);
        // The option keeps the parsed document from being printed, so what remains is the exit
        // code and any parse errors, which go into the failure message.
        const tvtest::ToolResult lint =
            tvtest::run_tool({"xmllint", "--noout", copy.toStdString()});
        EXPECT_EQ(lint.exitCode, 0) << qPrintable(name) << lint.err;
    }

    // A clash at the root, none in a fresh group, then a clash in that group.
    r = importPresetFiles({soft}, folder_, false, "", true);
    EXPECT_EQ(r.imported, 0);
    EXPECT_TRUE(r.report.contains("Files not imported as they already exist:\r\n- Soft.xmp"));
    // Blanks and the line break around the name are trimmed before the folder is made. The next
    // import uses the bare name and has to clash, which proves that both names lead to the same
    // folder.
    r = importPresetFiles({soft}, folder_, true, "  Trips \n", true);
    EXPECT_EQ(r.imported, 1);
    EXPECT_TRUE(QFileInfo::exists(folder_ + "/Trips/Soft.xmp"));
    r = importPresetFiles({soft}, folder_, true, "Trips", true);
    EXPECT_EQ(r.imported, 0);
    EXPECT_TRUE(r.report.contains("already exist"));

    // Blanks: the root (where it clashes); a way out of the folder: refused.
    r = importPresetFiles({fusion}, folder_, true, "   ", false);
    EXPECT_TRUE(r.report.contains("already exist"));
    // Three ways to leave the preset folder: climbing at once, climbing after first stepping into
    // a subfolder, and an absolute path. Testing only the start of the name for ".." would miss
    // the second.
    for (const QString& group : {QString("../x"), QString("a/../../x"), str(tmp_ / "abs")}) {
        r = importPresetFiles({soft}, folder_, true, group, true);
        EXPECT_EQ(r.imported, 0) << qPrintable(group);
        EXPECT_EQ(r.errorAlert, "Could not create folder for group " + group.trimmed());
    }
    // A refusal must leave no folder behind either, so the name has to be judged before anything
    // is created on disk.
    EXPECT_FALSE(QFileInfo::exists(str(tmp_ / "data/Tonvantara/x")));
    EXPECT_FALSE(QFileInfo::exists(str(tmp_ / "abs")));
}

namespace {

// A window with the controls the controller expects, a document, and the controller itself, wired
// together as the program would do it. The constructor only connects them; a test calls
// initialiseAndLoadPresetThumbnails itself, so that it can still change settings first. Two
// observers record what the controller posts: finished passes in loaded, and requested presets in
// selected.
struct Panel {
    QWidget window;
    QPushButton *builtin, *custom, *zoom, *two;
    QComboBox* category;
    QScrollArea* scroll;
    QWidget* box;
    QLabel *noPreset, *noFavorite;
    QCheckBox* group;
    QLineEdit* groupName;
    MyDocument doc;
    std::unique_ptr<WQPresetsController> presets;
    std::vector<quint64> tokens;
    int loaded = 0;
    QStringList selected;

    // `adjust` changes the document before the panel reads it.
    explicit Panel(const previewtest::Doc& d, const std::function<void(MyDocument&)>& adjust = {}) {
        window.resize(330, 640);
        builtin = new QPushButton("Built-in", &window);
        custom = new QPushButton("Custom", &window);
        for (QPushButton* b : {builtin, custom}) b->setCheckable(true);
        builtin->setGeometry(10, 8, 150, 26);
        custom->setGeometry(165, 8, 150, 26);
        category = new QComboBox(&window);
        category->setGeometry(10, 40, 305, 26);
        zoom = new QPushButton(&window);
        two = new QPushButton(&window);
        zoom->setCheckable(true), two->setCheckable(true);
        zoom->hide(), two->hide();
        scroll = new QScrollArea(&window);
        scroll->setGeometry(0, 72, 330, 568);
        box = new QWidget;
        box->resize(312, 100);
        // The scroll area takes ownership of the box, which is why it is created without a parent.
        scroll->setWidget(box);
        noPreset = new QLabel(box);
        noFavorite = new QLabel(box);
        for (QLabel* l : {noPreset, noFavorite}) l->setWordWrap(true), l->hide();
        group = new QCheckBox(&window);
        groupName = new QLineEdit(&window);
        group->hide(), groupName->hide();
        doc.setW(d.w), doc.setH(d.h), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
        doc.setImageDataHDR(d.rgbe);
        doc.setLowResSourceImages(d.photos);
        // This runs after the standard RGB settings, so it can override them, and before the
        // controller is given the document, so the controller never works from the values that
        // were replaced.
        if (adjust) adjust(doc);
        auto& nc = NotificationCenter::defaultCenter();
        tokens.push_back(
            nc.addObserver("PresetThumbsLoaded", [this](const Notification&) { ++loaded; }));
        tokens.push_back(nc.addObserver(QString(NotificationName::kPresetThumbSelected),
                                        [this](const Notification& n) {
                                            selected << n.userInfo.value("presetLabel").toString();
                                        }));
        presets = std::make_unique<WQPresetsController>();
        // Turning each pointer into a QObject* first gives all object entries the same variant
        // type. Without it a QPushButton* and a QComboBox* would be stored as two different types.
        auto obj = [](QObject* o) { return QVariant::fromValue(o); };
        presets->setPresetsControllerObjectsAndProperties({{"docuForImage", obj(&doc)},
                                                           {"adjustAndPreviewWindow", obj(&window)},
                                                           {"btnPresetsBuiltin", obj(builtin)},
                                                           {"btnPresetsCustom", obj(custom)},
                                                           {"btnZoomThumbs", obj(zoom)},
                                                           {"btnTwoColumns", obj(two)},
                                                           {"cmbPresetCategory", obj(category)},
                                                           {"boxPresetMain", obj(box)},
                                                           {"scrollPreset", obj(scroll)},
                                                           {"txtNoPreset", obj(noPreset)},
                                                           {"txtNoFavorite", obj(noFavorite)},
                                                           {"chkImportGroup", obj(group)},
                                                           {"txtImportGroup", obj(groupName)},
                                                           {"isTmOnly", false},
                                                           {"imagesCount", d.count},
                                                           {"nbProc", 3}});
        window.show();
    }
    ~Panel() {
        // The controller goes first, while the widgets and the document it was given pointers to
        // still exist. The observers follow because they capture this and write to the members
        // that are about to be destroyed.
        presets.reset();
        for (quint64 t : tokens) NotificationCenter::defaultCenter().removeObserver(t);
    }
    // The count runs from the construction of the panel and is not reset, so a test waits for 1,
    // then 2, then 3. Waiting keeps the event loop running, and the answer is false after two
    // minutes without enough passes.
    bool waitLoaded(int n) {
        return QTest::qWaitFor([&] { return loaded >= n; }, 120000);
    }
    // Stands in for the part of the program that answers a selection. An arrow key only makes the
    // controller post the name it wants, and the highlight moves when this notification comes
    // back. An empty name clears it.
    void select(const QString& name) {
        NotificationCenter::defaultCenter().post("PresetItemSelected", nullptr,
                                                 {{"presetLabel", name}});
    }
    // Saved under build/screens/presets/<name>_<scheme>.png in both schemes.
    void shoot(const QString& name) {
        const auto dir = tvtest::build_dir() / "screens" / "presets";
        std::filesystem::create_directories(dir);
        for (bool dark : {false, true}) {
            MiscUtils schemes;
            schemes.setForceColorSchemeToDark(dark);
            schemes.setColorSchemeForWindows({&window});
            // Lets the change of colours reach the widgets before the window is drawn into the
            // picture.
            QCoreApplication::processEvents();
            window.grab().save(str(dir / (name + (dark ? "_dark" : "_light")).toStdString()) +
                               ".png");
        }
    }
};

// The thumbnail the engine makes for the settings at the working size.
QImage directThumb(const previewtest::Doc& d, int method, const QByteArray& param) {
    // Repeats the panel's work by calling the engine directly: the document is reduced to the
    // working size at four bytes a pixel, then rendered with the preset's settings. Either failure
    // returns a null image, which cannot equal a rendered thumbnail, so the comparison fails too.
    const QSize ws = thumbWorkingSize(d.w, d.h);
    const int w = ws.width(), h = ws.height();
    QByteArray base(qint64(w) * h * 4, '\0');
    if (extract_basepreview(32, d.w, d.h, 3, d.w * 3, w, h, 0, d.rgbe.constData(), nullptr,
                            base.data()) <= 0)
        return {};
    // The engine takes a writable pointer, so it gets a copy and the entry's own settings stay as
    // they were. The block must hold at least 240 bytes.
    std::vector<float> s(60);
    std::memcpy(s.data(), param.constData(), 240);
    std::vector<float> stats(10);
    // Methods 1 and 3 need scratch memory and the others get a null pointer. Dividing by 4 and
    // multiplying again cuts the size of method 1 to whole groups of four bytes: a 3x3 image gives
    // 54, then 52.
    std::vector<uint8_t> work(method == 1   ? size_t(6) * w * h / 4 * 4
                              : method == 3 ? size_t(pyram_len2(w, h)) * 4
                                            : 0);
    QImage out(w, h, QImage::Format_RGB888);
    // Method 3 gets room for four bytes a pixel, but the result is read back as three packed bytes
    // a pixel, so the rest of the buffer is ignored.
    std::vector<uint8_t> bytes(size_t(w) * h * (method == 3 ? 4 : 3));
    if (hdr_process(3, d.count, w, h, 3, w * 3, 32, 8, method, reinterpret_cast<TmParam*>(s.data()),
                    nullptr, stats.data(), 0, 0, 0, 0, work.empty() ? nullptr : work.data(),
                    nullptr, nullptr, base.data(), bytes.data()) <= 0)
        return {};
    // QImage starts each row on a multiple of four bytes while the engine's rows are packed. At a
    // width of 201 a row has 603 bytes of pixels but takes 604 in the image, so one copy of the
    // whole block would slant the picture.
    for (int y = 0; y < h; ++y)
        std::memcpy(out.scanLine(y), bytes.data() + size_t(y) * w * 3, size_t(w) * 3);
    return out;
}

class PresetPanelWindow : public PresetFiles {
  protected:
    // Skipping inside SetUp keeps the test body from running, so the merged bracket is never asked
    // for without its photographs. The base set-up has to be called by hand because this one
    // replaces it.
    void SetUp() override {
        if (tvtest::shared_testdata().empty())
            GTEST_SKIP() << "shared test data (../shared/testdata) is absent; skipped";
        PresetFiles::SetUp();
    }
};

}  // namespace

// Walks one panel through rendering, keys, filter, favourites and the two display toggles. The
// order matters: each part puts the category back to the first entry, since the later parts index
// the full list, and the last part compares the layout with the one recorded before the toggles.
TEST_F(PresetPanelWindow, BuiltinThumbnailsSelectionKeysAndStars) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    Panel p(d);
    p.presets->initialiseAndLoadPresetThumbnails();
    ASSERT_TRUE(p.waitLoaded(1));
    QCoreApplication::processEvents();
    EXPECT_EQ(p.presets->thumbRefreshingInProgressNumber(), 0);

    const auto& list = p.presets->entries(0);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(p.category->itemText(p.category->count() - 1), "Favorites");
    // The filtered list holds indexes into the entries and not the entries themselves. With
    // nothing filtered out both have the same length.
    EXPECT_EQ(int(p.presets->filteredPresetList().size()), int(list.size()));
    // Every preset rendered: tone mapping equal to the engine's own render
    // at the working size, fusion at its size; a contact sheet of them all.
    const QSize ws = thumbWorkingSize(d.w, d.h), ss = smallFusionSize(d.w, d.h);
    // Six cells in a row with 4 pixels between them. Adding 5 before the division rounds the rows
    // up, so 7 presets take two rows.
    QImage sheet(6 * (ws.width() + 4), int((list.size() + 5) / 6) * (ws.height() + 4),
                 QImage::Format_RGB888);
    sheet.fill(Qt::black);
    int compared = 0, k = 0;
    for (const auto& e : list) {
        ASSERT_TRUE(e.thumb && e.rendered && !e.image.isNull()) << qPrintable(e.name);
        QPainter(&sheet).drawImage((k % 6) * (ws.width() + 4), (k / 6) * (ws.height() + 4),
                                   e.image);
        ++k;
        if (e.method >= 10) {
            // Methods 11 to 14 render at the small size and the other fusion methods at the
            // working size. Fusion cells are compared by size alone, because directThumb works
            // from the merged image and not from the photographs that fusion needs.
            const bool small = e.method >= 11 && e.method <= 14;
            EXPECT_EQ(e.image.size(), small ? ss : ws) << qPrintable(e.name);
            continue;
        }
        EXPECT_EQ(e.image, directThumb(d, e.method, e.param)) << qPrintable(e.name);
        ++compared;
    }
    sheet.save(str(tvtest::build_dir() / "screens" / "presets" / "builtin_contact_sheet.png"));
    // The loop passes without comparing anything if the list holds only fusion presets, so a
    // minimum number of compared images is required.
    EXPECT_GT(compared, 5);

    // Arrow keys: nothing highlighted, down asks for the second preset.
    p.presets->receivedArrowKeyDown(1);
    ASSERT_EQ(p.selected.size(), 1);
    EXPECT_EQ(p.selected.last(), list[size_t(p.presets->filteredPresetList()[1])].name);
    // The key press above asked for the second preset without moving the highlight. This answer
    // puts it on index 2, and the next key up is counted from there and asks for index 1.
    p.select(list[2].name);
    EXPECT_TRUE(list[2].thumb->isSelectedPreset());
    EXPECT_FALSE(list[1].thumb->isSelectedPreset());
    p.presets->receivedArrowKeyDown(-1);
    EXPECT_EQ(p.selected.last(), list[1].name);
    p.select("");
    for (const auto& e : list) EXPECT_FALSE(e.thumb->isSelectedPreset());

    // "Favorites" without any: the note of the built-in tab; another
    // category hides it.
    p.category->setCurrentIndex(p.category->findText("Favorites"));
    // The box is set by code here, so the handler for a change of category is called by hand after
    // it, as it is after each such change below.
    p.presets->changePresetCategory();
    EXPECT_TRUE(p.noFavorite->isVisibleTo(&p.window));
    EXPECT_TRUE(p.noFavorite->text().startsWith("You do not have any favorite built-in presets"));
    EXPECT_TRUE(p.presets->filteredPresetList().empty());
    p.category->setCurrentIndex(p.category->findText("Realistic"));
    p.presets->changePresetCategory();
    EXPECT_FALSE(p.noFavorite->isVisibleTo(&p.window));
    EXPECT_FALSE(p.presets->filteredPresetList().empty());
    p.category->setCurrentIndex(0);
    p.presets->changePresetCategory();

    // A favourite through its star: stored, and listed under "Favorites".
    QTest::mouseClick(list[3].star, Qt::LeftButton);
    EXPECT_EQ(UserDefaults::standard().objectForKey("PresetFavoriteList").toStringList(),
              QStringList{list[3].name});
    p.category->setCurrentIndex(p.category->findText("Favorites"));
    p.presets->changePresetCategory();
    ASSERT_EQ(p.presets->filteredPresetList().size(), size_t(1));
    // The one filtered entry is 3, the place in the full list, and not 0, its place among the
    // favourites.
    EXPECT_EQ(p.presets->filteredPresetList()[0], 3);
    EXPECT_EQ(UserDefaults::standard().stringForKey("ThumbListCategory"), "Favorites");
    p.category->setCurrentIndex(0);
    p.presets->changePresetCategory();

    // Star hover brightens a grey star only.
    p.select(list[0].name);
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(list[1].thumb, &enter);
    p.shoot("builtin_one_column_small");
    EXPECT_EQ(UserDefaults::standard().integerForKey("ThumbListViewOptions"), 1);

    // The toggles widen the window by the cell change (an upright image:
    // +38 for large cells, +174 for a second large column) and back.
    ASSERT_LT(d.w, d.h);
    // Width and first cell are kept so that the way back can be compared exactly. An error of one
    // pixel in either direction would otherwise add up with every use of the toggles.
    const int width = p.window.width();
    const QRect firstThumb = list[0].thumb->geometry();
    p.zoom->setChecked(true);
    // The call names only what kind of change it is, in the same words for on and off, so the
    // button has to carry the new state before the call.
    p.presets->adjustThumbnailDisplay("ChangeThumbnailsSize", false);
    EXPECT_EQ(p.window.width(), width + 38);
    EXPECT_EQ(p.presets->dimThumb(), 192.0f);
    p.two->setChecked(true);
    p.presets->adjustThumbnailDisplay("ChangeThumbnailsColumn", false);
    EXPECT_EQ(p.window.width(), width + 38 + 174);
    // 102 is 100 for large plus 2 columns, so both toggles have been saved by now.
    EXPECT_EQ(UserDefaults::standard().integerForKey("ThumbListViewOptions"), 102);
    // Display order: left cell, right cell, next row.
    const auto& shown = p.presets->filteredPresetList();
    // Positions are looked up through the filtered list, because the layout follows what is shown
    // and not the order of all entries.
    const QRect a = list[size_t(shown[0])].thumb->geometry(),
                b = list[size_t(shown[1])].thumb->geometry(),
                c = list[size_t(shown[2])].thumb->geometry();
    EXPECT_EQ(a.y(), b.y());
    EXPECT_LT(a.x(), b.x());
    EXPECT_EQ(c.x(), a.x());
    EXPECT_GT(c.y(), a.y() + a.height());
    EXPECT_LE(b.right(), p.box->width());
    p.shoot("builtin_two_columns_large");
    // The highlight frame of the selected thumbnail (list[0]) follows its
    // cell: drawn along the edges of the large cell, then of the small one.
    const auto frameOnEdges = [](WQPresetThumbView* v) {
        const QImage img = v->grab().toImage();
        const QRgb frame = WQPresetThumbView::getColorForSelectedThumbnail().rgb();
        const int w = img.width(), h = img.height();
        // The middle of each edge is sampled. A frame left at the size of the small cell would
        // miss the right and lower edges of the large one, and a frame that is too big would be
        // cut off there. Each channel may differ by 2 from the frame colour.
        for (const QPoint& at :
             {QPoint(w - 1, h / 2), QPoint(w / 2, h - 1), QPoint(0, h / 2), QPoint(w / 2, 0)}) {
            const QRgb c = img.pixel(at);
            if (std::abs(qRed(c) - qRed(frame)) > 2 || std::abs(qGreen(c) - qGreen(frame)) > 2 ||
                std::abs(qBlue(c) - qBlue(frame)) > 2)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(list[0].thumb->isSelectedPreset());
    // Without a cell that has really grown, the check of the frame on the large cell would prove
    // nothing beyond the check on the small one.
    EXPECT_GT(list[0].thumb->width(), firstThumb.width());
    EXPECT_TRUE(frameOnEdges(list[0].thumb)) << "large cell " << list[0].thumb->width();
    // Undone in reverse order, so the second column is taken away while the cells are still large:
    // 212 - 174 - 38 leaves the window at its first width.
    p.two->setChecked(false);
    p.presets->adjustThumbnailDisplay("ChangeThumbnailsColumn", false);
    p.zoom->setChecked(false);
    p.presets->adjustThumbnailDisplay("ChangeThumbnailsSize", false);
    EXPECT_EQ(p.window.width(), width);
    EXPECT_EQ(list[0].thumb->geometry(), firstThumb);
    EXPECT_TRUE(frameOnEdges(list[0].thumb)) << "small cell " << list[0].thumb->width();
}

// Follows the custom tab from two saved presets through an import and the loss of all files to
// closing the window. Each stage that starts a rendering pass is waited for with the next higher
// number, so the stages cannot be reordered without renumbering the waits.
TEST_F(PresetPanelWindow, CustomTabListsImportsAndClosesAfterPasses) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    writePreset(folder_ + "/Mine.xmp", 2);
    writePreset(folder_ + "/Trips/Italy/Deep.xmp", 1);
    // Has to be stored before the panel is initialised, since that is when the saved tab is read.
    // The value 1 opens the custom tab.
    UserDefaults::standard().setObject("PresetType", 1);
    Panel p(d);
    p.presets->initialiseAndLoadPresetThumbnails();
    ASSERT_TRUE(p.waitLoaded(1));
    EXPECT_EQ(p.presets->entries(1).size(), size_t(2));
    QStringList titles;
    for (int i = 0; i < p.category->count(); ++i) titles << p.category->itemText(i);
    // The preset in the root adds no title of its own. "Trips" is missing because no preset lies
    // directly in it; only "Italy", the folder around the file, counts as a group.
    EXPECT_EQ(titles, (QStringList{"All Styles", "Italy", "Import Presets...", "", "Favorites"}));

    // Import through the menu: a broken file is refused with a message, a
    // good one joins the tab and is rendered.
    const QString src = str(tmp_ / "src");
    const QString good = writePreset(src + "/Late.xmp", 4);
    QFile bad(src + "/Broken.xmp");
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("<?xml version=\"1.0\"?><x:xmpmeta");
    bad.close();
    // Replaces the file dialog, which would wait for a user. Choosing the import entry in the menu
    // then runs the whole import with these two files.
    p.presets->setImportFileChooser([&] { return QStringList{good, src + "/Broken.xmp"}; });
    p.category->setCurrentIndex(p.category->findText("Import Presets..."));
    p.presets->changePresetCategory();
    // The good and the broken file are reported together in one message, so a second alert would
    // be an error as well.
    ASSERT_EQ(alerts_.size(), 1);
    EXPECT_TRUE(alerts_[0].startsWith("Import Result: Successfully imported"));
    EXPECT_TRUE(alerts_[0].contains("not Tonvantara presets:\r\n- Broken.xmp"));
    ASSERT_TRUE(p.waitLoaded(2));
    EXPECT_EQ(p.presets->entries(1).size(), size_t(3));
    for (const auto& e : p.presets->entries(1)) EXPECT_TRUE(e.rendered) << qPrintable(e.name);
    p.shoot("custom_one_column_small");

    // Every custom preset deleted: the list goes and the note shows.
    QDir(folder_).removeRecursively();
    // The files were removed behind the controller's back, so it has to be told to read the folder
    // again.
    p.presets->refreshPresetList();
    EXPECT_TRUE(p.noPreset->isVisibleTo(&p.window));
    EXPECT_TRUE(p.presets->entries(1).empty());
    // A pass over an empty list still reports that it has finished, and the counting of passes
    // here relies on that.
    ASSERT_TRUE(p.waitLoaded(3));
    titles.clear();
    for (int i = 0; i < p.category->count(); ++i) titles << p.category->itemText(i);
    EXPECT_EQ(titles, (QStringList{"Import Presets...", "", "Favorites"}));

    // Closing during both passes: the window closes only after they end.
    p.presets->changePresetType("ShowBuiltin");
    // Nothing is awaited after the change of tab, so rendering is still under way. If it had ended
    // already, the close request would meet an idle panel and the test would not show that closing
    // waits.
    EXPECT_GT(p.presets->thumbRefreshingInProgressNumber(), 0);
    // This only records the wish to close. The window must still be handled by the event loop
    // until the running work reaches zero, which the wait below allows.
    p.presets->setNeedToClose(true);
    EXPECT_TRUE(tvtest::waitWindow([&] { return !p.window.isVisible(); }));
    EXPECT_EQ(p.presets->thumbRefreshingInProgressNumber(), 0);
}

// Adds a collection folder to the resources, shows it, filters it, hides it and finally asks for
// it after it is gone. The built-in count taken at the start is the reference for each step, and
// the status in the settings has to follow what is really shown.
TEST_F(PresetPanelWindow, CollectionsJoinAndLeaveTheBuiltinTab) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    // Resources of our own: the built-in presets plus one collection.
    const QString original = AppPaths::resourcesFolder();
    const QString res = str(tmp_ / "resources");
    QDir().mkpath(res);
    // A link is enough for the built-in presets, and the collections are written beside it, so the
    // program's own resource folder is not touched.
    ASSERT_TRUE(QFile::link(original + "/presets", res + "/presets"));
    writePreset(res + "/Velmora Collections/Harbour/Dawn.xmp", 2);
    writePreset(res + "/Velmora Collections/Harbour/Dusk.xmp", 4);
    // Must come before the panel, whose first listing already reads this folder.
    AppPaths::setResourcesFolder(res);

    Panel p(d);
    p.presets->initialiseAndLoadPresetThumbnails();
    ASSERT_TRUE(p.waitLoaded(1));
    const size_t builtins = p.presets->entries(0).size();
    // The cache key identifies the contents of a QImage and is shared by its copies. It stays the
    // same if the finished image is kept and changes if a new one is rendered.
    const qint64 firstKey = p.presets->entries(0)[0].image.cacheKey();
    EXPECT_EQ(p.presets->collectionMenuTitle(), "Show Collections");

    p.presets->showHideCollection(true);
    ASSERT_TRUE(p.waitLoaded(2));
    QCoreApplication::processEvents();
    const auto& list = p.presets->entries(0);
    // Collection presets are added behind the built-ins, so every index from builtins on is one of
    // theirs and the indexes before it keep their meaning. The two files were written with methods
    // 2 and 4, which is why their style titles differ.
    ASSERT_EQ(list.size(), builtins + 2);
    EXPECT_EQ(list[0].image.cacheKey(), firstKey);  // not rendered again
    // Listing order: find each by name.
    for (size_t i = builtins; i < list.size(); ++i)
        EXPECT_EQ(list[i].category,
                  (QStringList{"All Collections", "Harbour",
                               list[i].name == "Dawn" ? "Zode Zidezivava" : "Ravu Radedovo"}))
            << qPrintable(list[i].name);
    for (size_t i = builtins; i < list.size(); ++i) EXPECT_TRUE(list[i].rendered);
    EXPECT_EQ(UserDefaults::standard().stringForKey("PresetCollectionStatus"), "Shown");
    EXPECT_EQ(p.presets->collectionMenuTitle(), "Hide Collections");

    // With two collection presets, every one of them shows under any style.
    p.category->setCurrentIndex(p.category->findText("Artistic"));
    p.presets->changePresetCategory();
    int artistic = 0, collections = 0;
    for (int i : p.presets->filteredPresetList()) {
        const QStringList& c = list[size_t(i)].category;
        artistic += c.contains("Artistic") ? 1 : 0;
        collections += c.contains("All Collections") ? 1 : 0;
    }
    EXPECT_GT(artistic, 0);
    EXPECT_EQ(collections, 2);
    // The sum only matches if each shown preset is in exactly one of the two groups. One that
    // carried neither mark, or both, would break it.
    EXPECT_EQ(int(p.presets->filteredPresetList().size()), artistic + collections);

    p.presets->showHideCollection(false);
    EXPECT_EQ(p.presets->entries(0).size(), builtins);
    EXPECT_EQ(UserDefaults::standard().stringForKey("PresetCollectionStatus"), "Hidden");
    p.waitLoaded(3);

    // Without a collection folder nothing changes and nothing is written.
    QDir(res + "/Velmora Collections").removeRecursively();
    p.presets->showHideCollection(true);
    EXPECT_EQ(p.presets->entries(0).size(), builtins);
    // The request to show was made, but the status stays "Hidden", so a later start does not look
    // for collections that are not there.
    EXPECT_EQ(UserDefaults::standard().stringForKey("PresetCollectionStatus"), "Hidden");
    AppPaths::setResourcesFolder(QString());
}

// A grey document (one sample a pixel: a grey photograph, and grey
// photographs for the fusion presets): every cell of both tabs, whatever its
// method, gets a grey thumbnail of the working or the small size. The
// tone-mapping ones are the engine's own render of the grey image; those of
// the methods that render colour only ("Zizudir Evoziviz", "Ravu Radedovo",
// "Fusion/Interior") are the blue channel of their render of the grey value
// in three equal channels.
TEST_F(PresetPanelWindow, GreyDocumentsGetGreyThumbnailsOnBothTabs) {
    const previewtest::Doc d = previewtest::mergeVenice(2);
    ASSERT_FALSE(d.rgbe.isEmpty());
    int lw = 0, lh = 0;
    levelForTargetDim(1024, d.w, d.h, &lw, &lh);
    // The photographs serve at once as the reduced copies and, the first of them, as the document.
    // That only works if the chosen level is the full size, so the test stops here otherwise.
    ASSERT_EQ(QSize(lw, lh), QSize(d.w, d.h)) << "the grey document is its photographs' size";
    // Luma of the photographs; the document is the middle exposure.
    const qint64 n = qint64(d.w) * d.h;
    QByteArray grey(n * 3, '\0');
    // The three photographs lie one after another, so a single run over 3 * n pixels turns all of
    // them to grey: three bytes are read and one is written for each.
    for (qint64 i = 0; i < 3 * n; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(d.photos.constData()) + 3 * i;
        // The weights add up to 54 + 183 + 19 = 256, so the shift by 8 brings white back to
        // exactly 255 and the result always fits in a byte.
        grey[i] = char((54 * p[0] + 183 * p[1] + 19 * p[2]) >> 8);
    }
    std::shared_ptr<WQBitmap> bitmap =
        WQBitmap::make(d.w, d.h, 1, 8, false, "NSCalibratedWhiteColorSpace");
    ASSERT_TRUE(bitmap);
    // Copied row by row because a bitmap row may be longer than its pixels. Only the first d.h
    // rows of the grey data are read, which is the first photograph.
    for (int y = 0; y < d.h; ++y)
        std::memcpy(bitmap->row(y), grey.constData() + qint64(y) * d.w, size_t(d.w));
    writePreset(folder_ + "/Grey/Mine.xmp", 2);
    writePreset(folder_ + "/Grey/Blend.xmp", 10);
    writePreset(folder_ + "/Grey/Gradient.xmp", 1);
    writePreset(folder_ + "/Grey/Engine.xmp", 4);
    // The five custom presets give that tab one of each method the checks below ask for: 1, 4 and
    // 15 for the colour-only rule, 2 for a plain grey render and 10 for fusion.
    writePreset(folder_ + "/Grey/Rooms.xmp", 15);
    Panel p(d, [&](MyDocument& doc) {
        doc.setImageDataHDR(QByteArray());
        doc.setImageDataLDR(bitmap);
        doc.setSpp(1), doc.setBps(8), doc.setIsHdrType(0);
        doc.setLowResSourceImages(grey);
    });
    p.presets->initialiseAndLoadPresetThumbnails();
    ASSERT_TRUE(p.waitLoaded(1));
    p.shoot("grey_builtin");
    p.presets->changePresetType("ShowCustom");
    ASSERT_TRUE(p.waitLoaded(2));
    QCoreApplication::processEvents();
    p.shoot("grey_custom");
    // The fusion cells ("Fusion/Interior" among them) at the end of the list.
    for (const auto& e : p.presets->entries(1))
        if (e.method == 15 && e.label) p.scroll->ensureWidgetVisible(e.label, 0, 40);
    p.shoot("grey_custom_end");

    const QSize ws = thumbWorkingSize(d.w, d.h), ss = smallFusionSize(d.w, d.h);
    // The expected images start from the same bitmap and photographs but do not pass through the
    // panel. The dynamic range is copied from the document afterwards, as preparing the source is
    // not given it.
    ThumbSource direct;
    direct.docW = d.w, direct.docH = d.h, direct.spp = 1, direct.photoCount = 3, direct.nbProc = 3;
    ASSERT_TRUE(prepareThumbSource(direct,
                                   QByteArray(reinterpret_cast<const char*>(bitmap->pixels.data()),
                                              qint64(bitmap->pixels.size())),
                                   8, bitmap->rowBytes, grey, {}, {}));
    direct.dynamicRange = p.doc.estimatedDynamicRange();
    // The same inputs in three equal channels.
    const auto tripled = [](const QByteArray& v) {
        // Each sample is written three times in a row, so 7, 9 becomes 7, 7, 7, 9, 9, 9.
        QByteArray t(v.size() * 3, '\0');
        for (qint64 i = 0; i < v.size(); ++i) t[3 * i] = t[3 * i + 1] = t[3 * i + 2] = v[i];
        return t;
    };
    // Starting from a copy keeps the size, the photograph count and the dynamic range equal, so
    // the number of channels is the only difference between the two sources.
    ThumbSource colour = direct;
    colour.spp = 3;
    colour.base = tripled(direct.base);
    colour.photosWork = tripled(direct.photosWork);
    colour.photosSmall = tripled(direct.photosSmall);
    std::set<int> methods;
    for (int tab : {0, 1}) {
        const auto& list = p.presets->entries(tab);
        ASSERT_FALSE(list.empty()) << tab;
        int fusion = 0;
        std::set<int> colourOnly;
        for (const auto& e : list) {
            SCOPED_TRACE(qPrintable(e.name));
            ASSERT_TRUE(e.rendered) << e.method;
            EXPECT_EQ(e.image.format(), QImage::Format_Grayscale8);
            EXPECT_EQ(e.image.size(), e.method >= 11 && e.method <= 14 ? ss : ws);
            fusion += e.method >= 10;
            methods.insert(e.method);
            if (e.method == 1 || e.method == 4 || e.method == 15) {
                colourOnly.insert(e.method);
                const Thumb t = renderThumb(colour, e.method, e.param);
                ASSERT_EQ(t.spp, 3);
                // Built through scanLine because the rows of the image may be padded. The blue
                // sample of pixel x in row y is at (y * width + x) * 3 + 2, so pixel 1 of row 0 is
                // read from byte 5.
                QImage want(t.width, t.height, QImage::Format_Grayscale8);
                for (int y = 0; y < t.height; ++y)
                    for (int x = 0; x < t.width; ++x)
                        want.scanLine(y)[x] =
                            uchar(t.pixels[(qint64(y) * t.width + x) * 3 + 2]);  // blue
                EXPECT_EQ(e.image, want);
            } else if (e.method < 10) {
                const Thumb t = renderThumb(direct, e.method, e.param);
                ASSERT_EQ(t.spp, 1);
                // This image only borrows the bytes of t, which therefore has to stay alive until
                // the comparison is done. The row length is given explicitly because the rendered
                // rows are packed, not padded to four bytes.
                const QImage want(reinterpret_cast<const uchar*>(t.pixels.constData()), t.width,
                                  t.height, t.width, QImage::Format_Grayscale8);
                EXPECT_EQ(e.image, want);
            }
        }
        // These counts keep the loop from passing on a tab that lacks the methods in question.
        // Fusion methods other than 15 are checked for format and size only.
        EXPECT_GT(fusion, 0) << tab;
        EXPECT_EQ(colourOnly, (std::set<int>{1, 4, 15})) << tab;
    }
    for (int m : {1, 2, 3, 4, 10, 15}) EXPECT_TRUE(methods.count(m)) << m;
}

// The panel's opening state from the saved settings and the window's kind.
TEST_F(PresetPanelWindow, SetUpFollowsTheSavedSettings) {
    const previewtest::Doc d = previewtest::mergeVenice(4);
    ASSERT_FALSE(d.rgbe.isEmpty());
    writePreset(folder_ + "/Mine.xmp", 2);
    struct Case {
        const char* name;
        QVariantMap defaults;
        bool tmOnly, batch;
        bool customTab;
        QString category;
        bool large, two;
    };
    // Each case sets only what it is about. The real estate default wins over the saved tab and
    // category, but not when fusion is left out, and then the saved tab counts. An old title is
    // translated and an unknown one falls back to "All Styles", as 150 falls back to one small
    // column. A batch host always gets two columns but keeps the saved size.
    const std::vector<Case> cases = {
        {"nothing saved", {}, false, false, false, "All Styles", false, false},
        {"real estate over custom",
         {{"DefaultFilter", "RealEstate"}, {"PresetType", 1}, {"ThumbListCategory", "Artistic"}},
         false,
         false,
         false,
         "Real Estate",
         false,
         false},
        {"real estate without fusion",
         {{"DefaultFilter", "RealEstate"}, {"PresetType", 1}},
         true,
         false,
         true,
         "Import Presets...",
         false,
         false},
        {"former title",
         {{"ThumbListCategory", "Short List"}},
         false,
         false,
         false,
         "Compact List",
         false,
         false},
        {"unknown title",
         {{"ThumbListCategory", "Nowhere"}},
         false,
         false,
         false,
         "All Styles",
         false,
         false},
        {"two columns",
         {{"ThumbListViewOptions", 2}},
         false,
         false,
         false,
         "All Styles",
         false,
         true},
        {"large", {{"ThumbListViewOptions", 101}}, false, false, false, "All Styles", true, false},
        {"not a view option",
         {{"ThumbListViewOptions", 150}},
         false,
         false,
         false,
         "All Styles",
         false,
         false},
        {"batch host", {}, false, true, false, "All Styles", false, true},
        {"batch host, large",
         {{"ThumbListViewOptions", 101}},
         false,
         true,
         false,
         "All Styles",
         true,
         true},
    };
    // The whole text is compared in every case, including those in which the built-in tab is open
    // and the note is not needed.
    const QString note =
        "You do not have saved custom presets yet.\n\nTo create a custom preset from your current "
        "settings, click on the Preset drop-down list (located on the Adjustments panel on the "
        "left, just above the 'Apply' button at bottom). Then, select 'Save Preset\u2026' and save "
        "in the default location.\n\nTo import third-party presets, select 'Import Presets\u2026' "
        "from the drop-down list above the thumbnails.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& defaults = UserDefaults::standard();
        // The settings outlive each panel, so a key left from the case before would decide the
        // next one.
        for (const char* key :
             {"DefaultFilter", "PresetType", "ThumbListCategory", "ThumbListViewOptions"})
            defaults.removeObject(key);
        for (auto it = c.defaults.begin(); it != c.defaults.end(); ++it)
            defaults.setObject(it.key(), it.value());
        Panel p(d);
        // A second call with a single key changes only that property; the objects handed over by
        // the constructor stay in place. Like the batch flag below, it has to come before the
        // panel is initialised.
        p.presets->setPresetsControllerObjectsAndProperties({{"isTmOnly", c.tmOnly}});
        p.presets->setIsBatchPlugin(c.batch);
        p.presets->initialiseAndLoadPresetThumbnails();
        EXPECT_EQ(p.custom->isChecked(), c.customTab);
        EXPECT_EQ(p.builtin->isChecked(), !c.customTab);
        EXPECT_EQ(p.category->currentText(), c.category);
        EXPECT_EQ(p.presets->largeThumbs(), c.large);
        EXPECT_EQ(p.presets->twoColumns(), c.two);
        EXPECT_EQ(p.noPreset->text(), note);
        EXPECT_EQ(p.scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        // The other cases are read as soon as set-up returns, with no wait for thumbnails. This
        // one needs them finished for its picture.
        if (QString(c.name) == "batch host, large") {
            ASSERT_TRUE(p.waitLoaded(1));
            p.shoot("setup_batch_host_large");
        }
    }

    // A tab switch gives the scroll view a scroller across exactly when the
    // thumbnails' box is wider than it.
    Panel p(d);
    p.presets->initialiseAndLoadPresetThumbnails();
    p.presets->changePresetType("ShowCustom");
    EXPECT_EQ(p.scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // The bar is decided at a change of tab and not when the width changes, so each width is set
    // first and the tab switched after it. A view 40 narrower than the box turns the bar on, and
    // one 20 wider turns it off again.
    p.scroll->setFixedWidth(p.box->width() - 40);
    p.presets->changePresetType("ShowBuiltin");
    EXPECT_EQ(p.scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    p.scroll->setFixedWidth(p.box->width() + 20);
    p.presets->changePresetType("ShowCustom");
    EXPECT_EQ(p.scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}
