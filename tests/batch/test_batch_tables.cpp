// The batch engine's tables without images: the contrast curve, grouping of
// photographs into bracketed sets, and the naming of results.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BracketedRun.h"
#include "BatchCore.h"
#include "BatchInternal.h"
#include "Manip.h"
#include "SinglePhotoRun.h"
#include "UserDefaults.h"
#include "test_support.h"

using namespace tvbatch;

namespace {

void touch(const std::filesystem::path& p) {
    // The stream is a temporary, so the one-byte file is closed by the end of the statement and
    // can be listed at once. A failed open goes unreported, so the parent folder must exist first.
    std::ofstream(p) << "x";
}

QString q(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

// Keeps the order of the paths, so comparing with an expected list checks the sorting as well as
// the selection.
QStringList names(const QStringList& paths) {
    QStringList out;
    for (const QString& p : paths) out << QFileInfo(p).fileName();
    return out;
}

class BatchTables : public ::testing::Test {
  protected:
    void SetUp() override {
        // "TifAsRaw" NO keeps the empty .tif stand-ins from being probed as raw.
        UserDefaults::useFileForTesting(q(dir_ / "defaults.ini"));
        // Set after the switch to the temporary defaults file, so that the value lands there.
        UserDefaults::standard().setObject("TifAsRaw", "NO");
    }
    // googletest builds a new fixture object for each test, so files made by one test are not seen
    // by the next.
    tvtest::TempDir dir_;
};

}  // namespace

TEST(ContrastCurve, ZeroFractionsGiveTheDiagonal) {
    const auto lut = getContrastCurveLUT(0, 0, 0, 0);
    ASSERT_EQ(lut.size(), 65537u);
    // An entry may fall one short of its index, which leaves room for a fraction cut off on the
    // way to an integer. The extra entry 65536 has no 16-bit value of its own and repeats 65535.
    for (int i = 0; i < 65536; ++i) ASSERT_TRUE(lut[i] == i || lut[i] == i - 1) << i;
    EXPECT_EQ(lut[65536], 65535);
}

TEST(ContrastCurve, PresetsKeepEndsAndMiddleAndDarkenTheQuarter) {
    const float presets[][4] = {{0.15f, 0, 0, 0.1f},
                                {0.25f, 0, 0, 0.15f},
                                {0.5f, 0, 0, 0.25f},
                                {0.75f, 0.25f, 0.25f, 0.5f},
                                {1.0f, 0.5f, 0.5f, 0.75f}};
    for (const auto& p : presets) {
        const auto lut = getContrastCurveLUT(p[0], p[1], p[2], p[3]);
        EXPECT_EQ(lut[0], 0);
        EXPECT_EQ(lut[65535], 65535);
        EXPECT_EQ(lut[65536], 65535);
        EXPECT_NEAR(lut[32767], 32767, 2);
        // The quarter point must drop by more than 500, to below 15884, so a curve that is nearly
        // the diagonal fails even though its ends and middle are right.
        EXPECT_LT(lut[16384], 16384 - 500);
        // Starts at 1 because each entry is compared with the one before it, and runs to 65536 to
        // take in the extra entry. Equal neighbours are allowed.
        for (int i = 1; i < 65537; ++i) ASSERT_GE(lut[i], lut[i - 1]) << "monotone at " << i;
    }
}

TEST(ContrastCurve, HermiteRejectsMismatchedArraysAndHitsItsPoints) {
    // Points are stored as x, y pairs, so four floats are two points. Three values in the other
    // array do not match them, and the result is 0 instead of an interpolation.
    EXPECT_EQ(hermiteInterpolate(0.5f, {0, 0, 1, 1}, {1, 1, 1}), 0.0f);
    const std::vector<float> pts = {0, 0, 0.3f, 0.1f, 1, 1};
    const std::vector<float> m = {0.5f, 1, 1.2f};
    // 0.3 is the x of the second pair, so the curve must return that pair's y, 0.1, whatever the
    // slopes are.
    EXPECT_FLOAT_EQ(hermiteInterpolate(0.3f, pts, m), 0.1f);
    EXPECT_FLOAT_EQ(hermiteInterpolate(1.0f, pts, m), 1.0f);
}

TEST(Finishing, PresetTitlesGiveTablesAndSharpening) {
    FinishingData d;
    EXPECT_FALSE(populateFinishingTouchData("None", "None", d));
    EXPECT_TRUE(d.contrastCurveLUT.empty());
    // Sharpening alone still fills the table, here with the diagonal, so code that reads it needs
    // no separate case for a missing curve.
    ASSERT_TRUE(populateFinishingTouchData("None", "Mild Sharpening", d));
    ASSERT_EQ(d.contrastCurveLUT.size(), 65536u);  // the finishing reads 65536 entries
    EXPECT_EQ(d.contrastCurveLUT[1234], 1234);
    EXPECT_EQ(d.sharpenData, (std::vector<float>{1.5f, 1.0f, 5.0f}));
    // The same object is filled a second time. The size staying at 65536 shows that the old table
    // is replaced and not added to.
    ASSERT_TRUE(populateFinishingTouchData("Medium Contrast", "Strong Sharpening", d));
    EXPECT_EQ(d.contrastCurveLUT.size(), 65536u);
    const auto medium = getContrastCurveLUT(0.5f, 0, 0, 0.25f);
    // The curve function returns 65537 entries and the finishing table holds 65536, so the
    // expected table leaves out the last one.
    EXPECT_EQ(d.contrastCurveLUT, std::vector<uint16_t>(medium.begin(), medium.end() - 1));
    EXPECT_EQ(d.sharpenData, (std::vector<float>{2.5f, 3.0f, 2.0f}));
}

TEST_F(BatchTables, FolderListingIsNumericAndRegularFilesOnly) {
    std::filesystem::create_directories(dir_ / "list" / "sub");
    for (const char* n : {"IMG_10.jpg", "IMG_2.jpg", "IMG_1.jpg", ".DS_Store"})
        touch(dir_ / "list" / n);
    BatchOptions o;
    SetLists l;
    getAndSetPathListFromFolder(q(dir_ / "list"), o, l);
    // By number 2 comes before 10, where plain text order would put IMG_10 before IMG_2. The
    // subfolder and the dot file are both left out.
    EXPECT_EQ(names(l.pathList), (QStringList{"IMG_1.jpg", "IMG_2.jpg", "IMG_10.jpg"}));
}

TEST_F(BatchTables, StandardSetsAndFilter) {
    struct Case {
        int bracketsIndex, filter;
        std::vector<int> sets;
        // Length of the filtered list, which can exceed the sum of the sets: in the first case
        // seven photographs are listed but the two sets use six.
        int listed;
    };
    std::filesystem::create_directories(dir_ / "list");
    for (int i = 1; i <= 7; ++i) touch(dir_ / "list" / ("a" + std::to_string(i) + ".jpg"));
    touch(dir_ / "list" / "b1.cr2");
    // The upper-case extension must count as raw too, or the "RAW" case below would list one file
    // instead of two.
    touch(dir_ / "list" / "b2.CR2");
    const Case cases[] = {
        {2, 2, {3, 3}, 7},  // "3" on seven JPEGs: two sets, the seventh left out
        {0, 2, {7}, 7},     // "All": one set of seven
        {1, 4, {2}, 2},     // "RAW" keeps only the raw files
        {0, 1, {}, 0},      // "TIFF": nothing
    };
    for (const Case& c : cases) {
        BatchOptions o;
        o.bracketsIndex = c.bracketsIndex;
        o.filter = c.filter;
        SetLists l;
        getAndSetPathListFromFolder(q(dir_ / "list"), o, l);
        // Works on the path list filled by the call before it, so the two calls must stay in this
        // order.
        filterFileList(o, l);
        EXPECT_EQ(l.bracketList, c.sets) << c.bracketsIndex << " " << c.filter;
        EXPECT_EQ(l.filteredPathList.size(), c.listed);
    }
}

TEST_F(BatchTables, InterleavedSubfoldersAndPartialSelection) {
    std::filesystem::create_directories(dir_ / "src" / "A");
    std::filesystem::create_directories(dir_ / "src" / "B");
    for (const char* n : {"a1.jpg", "a2.jpg", "a3.jpg"}) touch(dir_ / "src" / "A" / n);
    for (const char* n : {"b1.jpg", "b2.jpg"}) touch(dir_ / "src" / "B" / n);
    BatchOptions o;
    o.processSubfolders = true;
    o.subfolderProcess = 1;
    SetLists l;
    int idx = 0;
    getAndSetPathListFromFolder(q(dir_ / "src"), o, l, &idx);
    // The folders are read in turn, one photograph from each per round. B has nothing for the
    // third round, so a3 is dropped instead of forming an incomplete set.
    EXPECT_EQ(names(l.pathList), (QStringList{"a1.jpg", "b1.jpg", "a2.jpg", "b2.jpg"}));
    EXPECT_EQ(idx, 1);  // "2": one photograph of each subfolder a set

    // Partial selection: 5 frames, rows 0, 2, 4 of 12 photographs.
    std::filesystem::create_directories(dir_ / "p");
    for (int i = 1; i <= 12; ++i) touch(dir_ / "p" / ("f" + std::to_string(i) + ".jpg"));
    BatchOptions p;
    p.advancedBrackets = true;
    p.advancedPartialSelect = true;
    p.framesNumberIndex = 1;
    p.selectedFrames = {0, 2, 4};
    SetLists pl;
    getAndSetPathListFromFolder(q(dir_ / "p"), p, pl);
    filterFileList(p, pl);
    // Twelve photographs make two whole groups of five, f1 to f5 and f6 to f10, while f11 and f12
    // are left over. Rows 0, 2 and 4 of each group give three frames per set. Unlike the standard
    // sets above, the filtered list then holds just the chosen frames.
    EXPECT_EQ(pl.bracketList, (std::vector<int>{3, 3}));
    EXPECT_EQ(names(pl.filteredPathList),
              (QStringList{"f1.jpg", "f3.jpg", "f5.jpg", "f6.jpg", "f8.jpg", "f10.jpg"}));
}

TEST_F(BatchTables, AutomaticDetectionTables) {
    // Synthetic shots: exposure value and capture second of each name.
    struct Shot {
        std::string name;
        float ev;
        double t;
    };
    auto run = [&](const std::vector<Shot>& shots, int from, int to, bool even) {
        std::map<QString, ShotInfo> table;
        SetLists l;
        for (const Shot& s : shots) {
            const QString p = q(dir_ / s.name);
            l.pathList << p;
            // The third value is counted back from the 1000 passed as the current time below: a
            // shot at second 3 gets 997, so later shots have smaller values.
            table[p] = ShotInfo{true, s.ev, 1000 - s.t};
        }
        BatchOptions o;
        o.autoFrom = from;
        o.autoTo = to;
        o.autoEven = even;
        o.autoTimeDiff = 2.0;
        updateFileListAutoDetect(
            o, l, [&](const QString& p, int, time_t) { return table[p]; }, 1000);
        return l.bracketList;
    };
    std::vector<Shot> nine;
    const float evs[3] = {-2, 0, 2};
    for (int i = 0; i < 9; ++i)
        nine.push_back({"s" + std::to_string(i) + ".jpg", evs[i % 3], double(i)});
    auto tenthLate = nine;
    tenthLate.push_back({"s9.jpg", 0, 69});
    // The EV pattern -2, 0, 2 starts again after three shots, which closes a set although the
    // shots are one second apart. The tenth comes 61 seconds after the ninth, far over the limit
    // of 2, and alone is below the minimum of 3.
    EXPECT_EQ(run(tenthLate, 3, 5, false), (std::vector<int>{3, 3, 3}));
    auto tenthPlus4 = nine;
    tenthPlus4.push_back({"s9.jpg", 4, 9});
    // At +4 EV and one second later the tenth shot joins the third set and makes it four. Four
    // lies within 3 to 5, but even sizes are not allowed here, so the whole set is dropped and not
    // trimmed to three.
    EXPECT_EQ(run(tenthPlus4, 3, 5, false), (std::vector<int>{3, 3}));
    const std::vector<Shot> four = {{"q0.jpg", -2, 0},
                                    {"q1.jpg", -1, 1},
                                    {"q2.jpg", 0, 2},
                                    {"q3.jpg", 1, 3},
                                    {"q4.jpg", 0, 60}};
    EXPECT_EQ(run(four, 3, 5, false), (std::vector<int>{}));
    EXPECT_EQ(run(four, 3, 5, true), (std::vector<int>{4}));
    // A difference of 0.15 EV counts as the same exposure, while one of 0.2 is already a new one.
    EXPECT_TRUE(evAlreadyTaken({-2, 0.1f}, 0.25f));
    EXPECT_FALSE(evAlreadyTaken({-2, 0}, 0.2f));
}

TEST(BatchSets, CameraSequenceFindsTheOneCompleteBracket) {
    const auto dir = tvtest::shared_testdata() / "brackets" / "sony_rx100m6_sequence";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "shared test data absent: " << dir;
    BatchOptions o;
    o.advancedBrackets = true;
    // With partial selection off, the advanced mode finds the sets itself, within the limits set
    // below.
    o.advancedPartialSelect = false;
    o.autoFrom = 3;
    o.autoTo = 9;
    o.autoTimeDiff = 2.0;
    SetLists l;
    getAndSetPathListFromFolder(q(dir), o, l);
    filterFileList(o, l);
    ASSERT_EQ(l.bracketList, (std::vector<int>{5}));
    EXPECT_EQ(names(l.filteredPathList),
              (QStringList{"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG", "DSC08199.JPG",
                           "DSC08200.JPG"}));
}

TEST(BatchNaming, LabelsAndFileNames) {
    RenderingEntry preset{4, "Natural 1", "Preset", {}};
    EXPECT_EQ(BracketedRun::renderingLabel(preset, 1), "");
    // With more than one rendering the label is needed to tell the results apart. A preset loses
    // its space, while the user preset below gets an underscore for it; the slash goes, as it
    // would split the file name into folders.
    EXPECT_EQ(BracketedRun::renderingLabel(preset, 2), "Natural1");
    RenderingEntry path{1, "Grunge/Dark Art", "User Preset", {}};
    EXPECT_EQ(BracketedRun::renderingLabel(path, 3), "GrungeDark_Art");
    RenderingEntry custom{1, "Zizudir Evoziviz Custom Settings 2", "Custom Settings", {}};
    // Custom settings are labelled even for a single rendering: the last word of the method and
    // the number of the settings. For the fusion method below, the part after the slash is taken.
    EXPECT_EQ(BracketedRun::renderingLabel(custom, 1), "Evoziviz2");
    RenderingEntry fusion{10, "Fusion/Natural Custom Settings 1", "Custom Settings", {}};
    EXPECT_EQ(BracketedRun::renderingLabel(fusion, 2), "Natural1");

    struct Case {
        int option;
        const char* hdr;
        const char* result;
    };
    // For option 1 the name is "Set", the padding "0" with set number 13, the count 3, the source
    // text and the suffix; the result has its label before the count. Option 4 leaves the label
    // out of the result.
    const Case cases[] = {{1, "Set0133from_IMG_1_s.hdr", "Set013Lbl3from_IMG_1_s.tif"},
                          {2, "013_s.hdr", "013Lbl_s.tif"},
                          {3, "IMG_1_2_3_s.hdr", "IMG_1_2_3Lbl_s.tif"},
                          {4, "013_s.hdr", "013_s.tif"},
                          {5, "IMG_1_2_3_s.hdr", "IMG_1_2_3Lbl_s.tif"}};
    for (const Case& c : cases) {
        EXPECT_EQ(BracketedRun::hdrFileName(c.option, "0", 13, "_s", ".hdr", "IMG_1_2_3", 3,
                                            "from_IMG_1"),
                  c.hdr);
        EXPECT_EQ(BracketedRun::resultFileName(c.option, "0", 13, "Lbl", "_s", ".tif", "IMG_1_2_3",
                                               3, "from_IMG_1"),
                  c.result);
    }
    // The padding is put in front as given, so "0" and 1 make "01", and the empty label adds
    // nothing.
    EXPECT_EQ(BracketedRun::resultFileName(2, "0", 1, "", "_x", ".tif", "", 3, ""), "01_x.tif");
}

// A result is written under a hidden name and takes its final name only
// when whole: nothing appears under a final name before publish(), a name
// that appeared meanwhile is never replaced (the next free one is taken),
// and a result never published leaves nothing behind.
TEST(BatchNaming, ResultsTakeTheirNameOnlyWhenWhole) {
    tvtest::TempDir dir;
    namespace fs = std::filesystem;
    const auto at = [&](const char* name) { return QString::fromStdString((dir / name).string()); };
    const auto visible = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string()[0] != '.') names.push_back(e.path().filename());
        // A directory iterator gives entries in no set order, so they are sorted before being
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    {
        // Both may ask for the same name, since the name is settled at publish() and not here.
        PendingResult first(at("r.jpg")), second(at("r.jpg"));
        ASSERT_TRUE(first.ok() && second.ok());
        // In a hidden folder of the results folder, with the extension kept
        // for the tools that go by it.
        for (const PendingResult* p : {&first, &second}) {
            EXPECT_EQ(QFileInfo(p->hiddenPath()).suffix(), "jpg");
            const QFileInfo folder(p->folderPath());
            EXPECT_TRUE(folder.fileName().startsWith('.')) << folder.fileName().toStdString();
            EXPECT_TRUE(folder.isDir());
            EXPECT_EQ(folder.absolutePath(), QFileInfo(at("r.jpg")).absolutePath());
        }
        EXPECT_TRUE(visible().empty());
        tvtest::write_file(fs::path(second.hiddenPath().toStdString()), "second", 6);
        tvtest::write_file(fs::path(first.hiddenPath().toStdString()), "first", 5);
        // The second one finishes first and takes the plain name; the other
        // run's file that appeared meanwhile stays as it is.
        EXPECT_EQ(second.publish(), at("r.jpg"));
        EXPECT_EQ(first.publish(), at("r_1.jpg"));
        // The two contents differ in length, so the sizes show which result got which name.
        EXPECT_EQ(tvtest::read_file(dir / "r.jpg").size(), 6u);
        EXPECT_EQ(tvtest::read_file(dir / "r_1.jpg").size(), 5u);
        // Goes out of scope unpublished at the end of this block; the checks after it expect
        // neither a numbered file nor a hidden folder from it.
        PendingResult dropped(at("r.jpg"));
        ASSERT_TRUE(dropped.ok());
    }
    EXPECT_EQ(visible(), (std::vector<std::string>{"r.jpg", "r_1.jpg"}));
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    // Numbered names only, from the first number given.
    PendingResult hdr(at("h.hdr"), 1);
    EXPECT_EQ(hdr.publish(), at("h_1.hdr"));
    // A name that is a dangling link is not free: nothing is written through it.
    fs::create_symlink(dir / "elsewhere", dir / "l.jpg");
    // A check that follows links would report l.jpg as absent, because its target does not exist.
    PendingResult linked(at("l.jpg"));
    EXPECT_EQ(linked.publish(), at("l_1.jpg"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    // A folder where nothing can be made says why.
    PendingResult nowhere(at("missing/r.jpg"));
    EXPECT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error(), ENOENT);
}

// Custom settings name the seven methods with a settings block by their
// current names; older names, the methods without settings and near misses
// read as no method.
TEST(BatchNaming, CustomSettingsMethodNames) {
    const std::map<int, QString> named = {{1, "Zizudir Evoziviz"},   {2, "Zode Zidezivava"},
                                          {3, "Devareze Rivudorid"}, {4, "Ravu Radedovo"},
                                          {10, "Fusion/Natural"},    {11, "Fusion/Intensive"},
                                          {15, "Fusion/Interior"}};
    // Runs one past both ends of the method numbers in the table, so the gaps and the values
    // outside must give an empty name too.
    for (int m = -1; m <= 16; ++m) {
        const auto it = named.find(m);
        const QString want = it == named.end() ? QString() : it->second;
        EXPECT_EQ(customSettingsRootName(m), want) << m;
        if (!want.isEmpty()) {
            EXPECT_EQ(customSettingsMethod(want), m) << m;
            EXPECT_EQ(SinglePhotoRun::hdrProcessingMethodFromTitle(want), m) << m;
        }
    }
    for (const char* other : {"Contrast Evoziviz", "Smooth Adaptation", "Fusion/Adjust",
                              "Fusion/Realistic", "Fusion/Auto", "Fusion/2 images", "Average",
                              "zode zidezivava", "Zode Zidezivava ", "", "Preset"})
        EXPECT_EQ(customSettingsMethod(other), 0) << other;
}

TEST(BatchMerge, DeghostingThresholdAndBasePhoto) {
    // The threshold falls unevenly: one step from 24 to 25 takes off 2, the 25 steps to 50 take
    // off 30, and the 20 steps to 70 take off 10.
    EXPECT_EQ(BracketedRun::ghostThreshold(24), 102);
    EXPECT_EQ(BracketedRun::ghostThreshold(25), 100);
    EXPECT_EQ(BracketedRun::ghostThreshold(50), 70);
    EXPECT_EQ(BracketedRun::ghostThreshold(70), 60);
    // Turns EV into linear exposure, the form basePhotoIndex takes: -2 becomes 0.25, 0 becomes 1
    // and 2 becomes 4.
    auto f = [](std::vector<float> ev) {
        std::vector<float> out;
        for (float e : ev) out.push_back(std::pow(2.0f, e));
        return out;
    };
    // Given out of order: index 1 is the +1 EV photograph.
    EXPECT_EQ(BracketedRun::basePhotoIndex(f({-2, 1, 0, -1, 2}), 1), 1);
    // No photograph is at +2 EV, so the nearest is taken: 1.4 is 0.6 away and 2.7 is 0.7 away. A
    // wish beyond the range, as in the next two lines, ends at the darkest or the brightest
    // photograph.
    EXPECT_EQ(BracketedRun::basePhotoIndex(f({-2, -0.6f, 0, 1.4f, 2.7f}), 2), 3);
    EXPECT_EQ(BracketedRun::basePhotoIndex(f({-2, -1, 0, 1, 2}), -5), 0);
    EXPECT_EQ(BracketedRun::basePhotoIndex(f({-2, -1, 0, 1, 2}), 5), 4);
    EXPECT_EQ(BracketedRun::basePhotoIndex(f({-1, 0, 1}), 0), 1);
    // Distance is measured in EV: -2 and 0 are both 1 away from -1. Measured in linear exposure,
    // 0.25 would be nearer to 0.5 than 1 is, and index 0 would win.
    EXPECT_EQ(BracketedRun::basePhotoIndex(f({-2, 0, 1}), -1), 1);  // equal distance: brighter
}

// A front end without finishing menus (batchrunner) has its finishing data
// applied whenever it is set; the window's menus at "None" leave the result
// untouched.
TEST(Finishing, DataAppliedWithoutMenusOnlyWhenAsked) {
    tvtest::TempDir dir;
    std::vector<uint8_t> ramp(16 * 8 * 3);
    // The three channels of a pixel share one value, and the 128 pixels run from 40 to 167, which
    // keeps clear of the ends that the curve leaves unchanged.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(40 + (i / 3) % 128);
    for (const bool whenSet : {false, true}) {
        BracketedRun c;
        c.iMax = 16;
        c.jMax = 8;
        c.spp = 3;
        c.options.saveAs = 1;
        c.options.nbProc = 1;
        c.options.finishingWhenSet = whenSet;
        c.finishing.contrastCurveLUT = getContrastCurveLUT(0.5f, 0, 0, 0.25f);
        c.finishing.sharpenData = {0.0f, 1.0f, 0.0f};
        // A fresh copy for each round, because saving applies the finishing to the buffer it is
        // given.
        std::vector<uint8_t> image = ramp;
        QString written;
        const QString path = q(dir.path() / (whenSet ? "on.tif" : "off.tif"));
        ASSERT_GT(c.saveResultImage(path, 0, 2, QByteArray(240, '\0'), 72, 1, 0, nullptr, nullptr,
                                    nullptr, 0, nullptr, 8, image, &written),
                  0);
        EXPECT_EQ(written, path);
        if (whenSet)
            EXPECT_NE(image, ramp);  // the contrast curve darkened the shadows
        else
            EXPECT_EQ(image, ramp);
    }
}

// The batch's built-in profiles of the three output colour spaces are the
// whole files, at the length their headers declare.
TEST(BatchProfiles, BuiltInProfilesAreTheWholeFiles) {
    for (int cs = 0; cs <= 2; ++cs) {
        SCOPED_TRACE(cs);
        QFile f(Manip::profilePath(cs));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "built-in profile " << cs << " missing";
        const QByteArray file = f.readAll();
        const QByteArray p = builtInProfile(cs);
        EXPECT_EQ(p, file);
        EXPECT_EQ(builtInProfileLength(cs), file.size());
        // Stops the test here if there are fewer than four bytes, as the next lines read that
        // many.
        ASSERT_GE(p.size(), 4);
        const auto* b = reinterpret_cast<const uint8_t*>(p.constData());
        // An ICC profile starts with its own size as a big-endian 32-bit number: bytes 0, 0, 2, 48
        // would mean 2 * 256 + 48 = 560.
        EXPECT_EQ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3], p.size());
    }
    // Numbers just outside 0 to 2 give an empty profile or length 0.
    EXPECT_TRUE(builtInProfile(3).isEmpty());
    EXPECT_EQ(builtInProfileLength(-1), 0);
}
