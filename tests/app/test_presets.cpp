// The preset catalogue: the built-in table and its XMP resources, user
// presets found in a temporary home folder, collections, the favourites
// merge, the category filter titles and the method names.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QVariantMap>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AppPaths.h"
#include "MiscUtilsPresets.h"
#include "test_support.h"
#include "wq_settings.h"
#include "wq_xmp.h"

namespace fs = std::filesystem;

namespace {

// One expected catalogue entry in plain form, which expectEntry compares with the variant map the
// catalogue returns.
struct Row {
    const char* name;
    int method;
    const char* file;  // "" for none
    // The order counts, because the list is compared element by element with the entry's
    // PresetCategory.
    std::vector<QString> categories;
};

// The catalogue as the product describes it.
const std::vector<Row> kTable = {
    {"Detailed", 1, "", {"Compact List", "Zizudir Evoziviz"}},
    {"Balanced", 3, "", {"Compact List", "Realistic", "Devareze Rivudorid"}},
    {"Realistic", 4, "", {"Compact List", "Realistic", "Ravu Radedovo", "Real Estate"}},
    {"Photographic", 2, "", {"Compact List", "Realistic", "Zode Zidezivava"}},
    {"Natural", 10, "", {"Compact List", "Realistic", "Fusion", "Real Estate"}},
    {"Painterly", 1, "Painterly", {"Compact List", "Artistic", "Zizudir Evoziviz"}},
    {"Painterly 2", 1, "Painterly2", {"Artistic", "Zizudir Evoziviz"}},
    {"Painterly 3", 1, "Painterly3", {"Artistic", "Zizudir Evoziviz"}},
    {"Painterly 4", 1, "Painterly4", {"Artistic", "Zizudir Evoziviz"}},
    {"Painterly 5", 10, "Painterly5", {"Artistic", "Fusion"}},
    {"Vibrant", 3, "Vibrant", {"Compact List", "Artistic", "Devareze Rivudorid"}},
    {"Enhanced", 1, "Enhanced", {"Compact List", "Realistic", "Zizudir Evoziviz"}},
    {"Enhanced 2", 3, "Enhanced2", {"Realistic", "Devareze Rivudorid"}},
    {"Realistic 2", 4, "Realistic2", {"Compact List", "Realistic", "Ravu Radedovo"}},
    {"Interior", 15, "", {"Compact List", "Realistic", "Fusion", "Real Estate"}},
    {"Interior 2", 15, "Interior2", {"Realistic", "Fusion", "Real Estate"}},
    {"Interior 3", 3, "Interior3", {"Realistic", "Devareze Rivudorid", "Real Estate"}},
    {"Interior 4", 4, "Interior4", {"Realistic", "Ravu Radedovo", "Real Estate"}},
    {"Deep", 2, "ZidezivavaDeep", {"Compact List", "Realistic", "Zode Zidezivava"}},
    {"Vibrant 2", 4, "Vibrant2", {"Artistic", "Ravu Radedovo"}},
    {"Surreal", 1, "Surreal", {"Compact List", "Artistic", "Zizudir Evoziviz"}},
    {"Surreal 2", 10, "Surreal2", {"Artistic", "Fusion"}},
    {"Grunge", 1, "Grunge", {"Compact List", "Artistic", "Zizudir Evoziviz"}},
    {"Grunge 2", 1, "Grunge2", {"Artistic", "Zizudir Evoziviz"}},
    {"Creative", 1, "Creative", {"Compact List", "Artistic", "Zizudir Evoziviz"}},
    {"Creative 2", 1, "Creative2", {"Artistic", "Zizudir Evoziviz"}},
    {"Creative 3", 1, "Creative3", {"Artistic", "Zizudir Evoziviz"}},
    {"Soft", 3, "Soft", {"Compact List", "Realistic", "Devareze Rivudorid"}},
    {"Soft 2", 1, "Soft2", {"Realistic", "Zizudir Evoziviz"}},
    {"Soft 3", 1, "Soft3", {"Realistic", "Zizudir Evoziviz"}},
    {"Soft 4", 10, "Soft4", {"Realistic", "Fusion"}},
    {"Smooth", 1, "Smooth", {"Compact List", "Realistic", "Zizudir Evoziviz"}},
    {"Smooth 2", 1, "Smooth2", {"Realistic", "Zizudir Evoziviz"}},
    {"Smooth 3", 1, "Smooth3", {"Realistic", "Zizudir Evoziviz", "Real Estate"}},
    {"Monochrome",
     1,
     "DefaultBW",
     {"Compact List", "Black & White", "Realistic", "Zizudir Evoziviz"}},
    {"Monochrome 2", 1, "BW2", {"Black & White", "Artistic", "Zizudir Evoziviz"}},
    {"Monochrome 3", 3, "BW3", {"Black & White", "Artistic", "Devareze Rivudorid"}},
    {"B&W Realistic", 4, "RealisticBW", {"Black & White", "Realistic", "Ravu Radedovo"}},
    {"B&W Photographic", 2, "PhotographicBW", {"Black & White", "Realistic", "Zode Zidezivava"}},
    {"B&W Artistic", 1, "ArtisticBW", {"Black & White", "Artistic", "Zizudir Evoziviz"}},
    {"B&W Natural", 10, "FusionBW", {"Black & White", "Realistic", "Fusion"}},
};

// QStringList takes its elements from the iterator pair, so order and duplicates carry over and an
// empty vector gives an empty list.
QStringList toList(const std::vector<QString>& v) {
    return QStringList(v.begin(), v.end());
}

// Checks one built-in entry against its row. Only EXPECT checks are used, so one wrong field does
// not hide the others, and the trace adds the preset's name to each failure.
void expectEntry(const QVariantMap& e, const Row& r) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(QString(r.name), e.value("PresetName").toString());
    EXPECT_EQ(r.method, e.value("PresetMethod").toInt());
    // An empty file name in the row means the key itself must be absent from the entry. Other code
    // here tells the two kinds apart with contains("PresetFileName"), so a key holding an empty
    // text would not do.
    if (*r.file)
        EXPECT_EQ(QString(r.file), e.value("PresetFileName").toString());
    else
        EXPECT_FALSE(e.contains("PresetFileName"));
    EXPECT_EQ(toList(r.categories), e.value("PresetCategory").toStringList());
    // This key belongs to user presets, where it names the group folder; a built-in entry must not
    // carry it.
    EXPECT_FALSE(e.contains("UserPresetFolder"));
}

// A preset file of `method` at its defaults, written by the engine.
void writePreset(const fs::path& p, int method) {
    // Creates the whole chain of folders, so callers can name nested groups such as Outer/Inner
    // without preparing them.
    fs::create_directories(p.parent_path());
    // A settings block is 60 floats, the same 240 bytes that presetParamForEntry is expected to
    // return.
    float s[60] = {};
    def_param(method, s);
    // ASSERT leaves only this helper, not the calling test, so after a failed write the caller
    // carries on and its own list checks fail as well.
    ASSERT_EQ(1, write_xmp(p.c_str(), method, s));
}

// Points the user's data folder at a temporary home for one test.
class UserHome {
  public:
    // Members are initialised in declaration order, so home_ exists and the old value is saved
    // before the body overwrites the variable.
    UserHome() : old_(qgetenv("XDG_DATA_HOME")) {
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((home_ / "data").string()));
    }
    // The destructor body runs before the members are destroyed, so the variable stops naming the
    // temporary folder while that folder object still exists. It also runs when an ASSERT ends the
    // test early.
    ~UserHome() { qputenv("XDG_DATA_HOME", old_); }
    // Only builds the path and creates nothing, which lets a test check the case of a missing
    // folder first.
    fs::path presets() const { return home_ / "data" / "Tonvantara" / "Presets"; }

  private:
    tvtest::TempDir home_;
    QByteArray old_;
};

// One line of builtin_presets.txt: a preset file, its method and the settings in which it departs
// from that method's defaults.
struct Spec {
    std::string file;
    int method = 0;
    // Setting slot to value. The slots index a block of 60 floats, so they must lie in 0 to 59; a
    // slot not listed keeps its default.
    std::map<int, float> values;
};

// Parses lines of words separated by blanks. A line such as "Vibrant 3 4=0.5 7=1" gives file
// Vibrant, method 3 and the values {4: 0.5, 7: 1}. File names therefore cannot contain spaces. If
// the fixture cannot be opened the result is empty, which the caller notices when it looks up the
// first preset file.
std::vector<Spec> readSpecs() {
    std::vector<Spec> out;
    std::ifstream in(tvtest::fixtures() / "builtin_presets.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        Spec s;
        ss >> s.file >> s.method;
        std::string kv;
        while (ss >> kv) {
            const auto eq = kv.find('=');
            // A slot given twice on a line keeps the last value. Text that does not start with a
            // number makes stoi or stof throw.
            s.values[std::stoi(kv.substr(0, eq))] = std::stof(kv.substr(eq + 1));
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace

TEST(PresetCatalogue, BuiltInListIsTheTableInOrder) {
    const QVariantList list = MiscUtilsPresets::factoryPresetsListArr();
    // Must stop the test on a mismatch, because the loop below indexes the list by the table's
    // size.
    ASSERT_EQ(kTable.size(), size_t(list.size()));
    for (size_t i = 0; i < kTable.size(); ++i) expectEntry(list[int(i)].toMap(), kTable[i]);

    // These two entries come from a separate call and are not part of the main list, so code that
    // wants the full catalogue has to join both, as the next test does.
    const QVariantList extra = MiscUtilsPresets::additionalFactoryPresets();
    ASSERT_EQ(2, extra.size());
    expectEntry(
        extra[0].toMap(),
        {"Architecture", 3, "Architecture", {"Realistic", "Devareze Rivudorid", "Real Estate"}});
    expectEntry(
        extra[1].toMap(),
        {"Architecture 2", 1, "Architecture2", {"Realistic", "Zizudir Evoziviz", "Real Estate"}});
}

// Every built-in file is well-formed XML, names the entry's method, reads
// back to the settings it was made from, and is exactly what the engine's
// writer makes of them; the presets without a file take the defaults.
TEST(PresetCatalogue, BuiltInFilesReadBackToTheirSettings) {
    TV_REQUIRE_TOOL("xmllint");
    std::map<std::string, Spec> specs;
    // Keyed by file name, so a second line for the same file would replace the first.
    for (const Spec& s : readSpecs()) specs[s.file] = s;
    QVariantList all =
        MiscUtilsPresets::factoryPresetsListArr() + MiscUtilsPresets::additionalFactoryPresets();
    int withFile = 0;
    for (const QVariant& v : all) {
        const QVariantMap e = v.toMap();
        const int method = e.value("PresetMethod").toInt();
        SCOPED_TRACE(e.value("PresetName").toString().toStdString());
        const QByteArray param = MiscUtilsPresets::presetParamForEntry(e);
        // 60 floats of 4 bytes. A shorter block would make the memcmp and the float pointer below
        // read past its end, hence ASSERT.
        ASSERT_EQ(240, param.size());
        float expected[60] = {};
        def_param(method, expected);
        if (!e.contains("PresetFileName")) {
            // Compared bit for bit: these settings never pass through the text of a file, so no
            // tolerance is needed.
            EXPECT_EQ(0, std::memcmp(expected, param.constData(), 240)) << "defaults";
            continue;
        }
        ++withFile;
        const std::string file = e.value("PresetFileName").toString().toStdString();
        // Has to come before specs[file], which would insert an empty Spec for an unknown name and
        // so change the specs count checked at the end.
        ASSERT_TRUE(specs.count(file)) << file << " has no line in builtin_presets.txt";
        const Spec& spec = specs[file];
        EXPECT_EQ(method, spec.method);
        const fs::path path =
            MiscUtilsPresets::factoryPresetPath(QString::fromStdString(file)).toStdString();
        ASSERT_TRUE(fs::exists(path)) << path;

        // With --noout xmllint prints no document, and a non-zero exit code means the file did not
        // parse.
        const tvtest::ToolResult lint = tvtest::run_tool({"xmllint", "--noout", path.string()});
        EXPECT_EQ(0, lint.exitCode) << lint.err;
        // No settings buffer is passed; the check is on the return value, which must be the method
        // the file names.
        EXPECT_EQ(method, parse_xmp(path.c_str(), -1, nullptr));

        // Lays the listed values over the method's defaults. For a line that lists only slots 4
        // and 7, the other 58 slots are still checked against the defaults.
        for (const auto& [slot, value] : spec.values) expected[slot] = value;
        const float* got = reinterpret_cast<const float*>(param.constData());
        // The text form keeps the precision of each setting's control (a
        // white clip of 0.6 comes back as 0.5999), hence the tolerance.
        for (int k = 0; k < 60; ++k) EXPECT_NEAR(expected[k], got[k], 5e-4) << "slot " << k;

        tvtest::TempDir tmp;
        // Writes from the expected settings rather than from those read back, since the latter
        // carry the rounding of the text form. The result must then match the shipped file byte
        // for byte.
        ASSERT_EQ(1, write_xmp((tmp / "again.xmp").c_str(), method, expected));
        EXPECT_EQ(tvtest::read_file(path), tvtest::read_file(tmp / "again.xmp"));
    }
    // The table has 41 rows, 6 of them without a file, which leaves 35; the two additional presets
    // make 37.
    EXPECT_EQ(37, withFile);
    // Each file found its line above and the file names are distinct, so equal counts mean that no
    // line of the fixture is left without a preset.
    EXPECT_EQ(37u, specs.size());
}

TEST(PresetCatalogue, UserPresetsFromTheHomeFolder) {
    UserHome home;
    const fs::path p = home.presets();
    EXPECT_EQ(QString::fromStdString(p.string()), MiscUtilsPresets::userPresetFolder());
    // A missing folder gives no value at all, while an existing folder without presets gives an
    // empty list, as checked at the end of this test.
    EXPECT_FALSE(MiscUtilsPresets::userPresetsListArr().has_value()) << "no folder yet";

    // The files are created out of order on purpose for the order check below: the list must be
    // sorted whatever the sequence of creation.
    writePreset(p / "b Mine.xmp", 1);
    // The extension in capitals must be recognised too, and method 10 must bring in the Fusion
    // category.
    writePreset(p / "Zeta" / "Fused.XMP", 10);           // group folder, fusion
    writePreset(p / "Q" / "One letter.xmp", 3);          // group of one character
    writePreset(p / "Outer" / "Inner" / "Deep.xmp", 4);  // two levels down
    writePreset(p / "A first.xmp", 2);
    // A group folder without presets must add no entry to the main list; it is listed on its own
    // further down.
    fs::create_directories(p / "Empty");
    tvtest::write_file(p / "broken.xmp", "<x:xmpmeta/>", 12);  // no settings block
    tvtest::write_file(p / "notes.txt", "text", 4);

    const auto list = MiscUtilsPresets::userPresetsListArr();
    ASSERT_TRUE(list.has_value());
    // Seven files were written; broken.xmp and notes.txt must be dropped without making the whole
    // listing fail. ASSERT protects the indexing in the loop.
    ASSERT_EQ(5, list->size());
    struct Want {
        const char* name;
        int method;
        const char* rel;
        QStringList cats;
        const char* folder;
    };
    const QString mine = "My Presets", fusion = "Fusion";
    // Expected order is by path without regard to case: in byte order "b Mine.xmp" would come
    // after "Zeta". Only the innermost folder counts as the group, so Outer appears nowhere for
    // Deep. The one-letter folder Q is still reported as the folder but gives no category, and
    // Fusion stands between "My Presets" and the group.
    const Want want[] = {
        {"A first", 2, "A first.xmp", {mine}, "UserPresetTonvantaraMainFolder"},
        {"b Mine", 1, "b Mine.xmp", {mine}, "UserPresetTonvantaraMainFolder"},
        {"Deep", 4, "Outer/Inner/Deep.xmp", {mine, "Inner"}, "Inner"},
        {"One letter", 3, "Q/One letter.xmp", {mine}, "Q"},
        {"Fused", 10, "Zeta/Fused.XMP", {mine, fusion, "Zeta"}, "Zeta"},
    };
    for (int i = 0; i < 5; ++i) {
        const QVariantMap e = (*list)[i].toMap();
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(QString(want[i].name), e.value("PresetName").toString());
        EXPECT_EQ(want[i].method, e.value("PresetMethod").toInt());
        // For user presets this key holds the full path, whereas built-in entries hold a bare
        // name; presetParamForEntry has to cope with both.
        EXPECT_EQ(QString::fromStdString((p / want[i].rel).string()),
                  e.value("PresetFileName").toString());
        EXPECT_EQ(want[i].cats, e.value("PresetCategory").toStringList());
        EXPECT_EQ(QString(want[i].folder), e.value("UserPresetFolder").toString());
        EXPECT_EQ(240, MiscUtilsPresets::presetParamForEntry(e).size()) << "the file reads back";
    }

    // An explicit folder is listed the same way.
    const auto group =
        MiscUtilsPresets::userPresetsListArr(QString::fromStdString((p / "Zeta").string()));
    ASSERT_TRUE(group.has_value());
    ASSERT_EQ(1, group->size());
    EXPECT_EQ("Fused", group->at(0).toMap().value("PresetName").toString());
    EXPECT_TRUE(MiscUtilsPresets::userPresetsListArr(QString::fromStdString((p / "Empty").string()))
                    ->isEmpty());
}

TEST(PresetCatalogue, CollectionsAreSubFoldersOfAResource) {
    tvtest::TempDir res;
    const fs::path c = res / "Velmora Collections";
    writePreset(c / "Sunsets" / "one.xmp", 1);
    writePreset(c / "Sunsets" / "two.XMP", 3);
    tvtest::write_file(c / "Sunsets" / "readme.txt", "x", 1);
    // The name ends in .xmp, so a filter on the extension alone would wrongly list it as a preset.
    fs::create_directories(c / "Sunsets" / "folder.xmp");  // a folder, not a file
    fs::create_directories(c / "Empty");
    tvtest::write_file(c / "loose.xmp", "x", 1);  // not a collection
    // Must be set before the lookups, which are given only the name of the folder inside the
    // resources.
    AppPaths::setResourcesFolder(QString::fromStdString(res.path().string()));

    auto folders = MiscUtilsPresets::presetCollectionFoldersFor("Velmora Collections");
    ASSERT_TRUE(folders.has_value());
    // Sorted here so that the check does not depend on the order in which the folders are
    // returned.
    folders->sort();
    EXPECT_EQ(QStringList({QString::fromStdString((c / "Empty").string()),
                           QString::fromStdString((c / "Sunsets").string())}),
              *folders);
    auto files = MiscUtilsPresets::presetsForCollectionAtPath(
        QString::fromStdString((c / "Sunsets").string()));
    ASSERT_TRUE(files.has_value());
    files->sort();
    EXPECT_EQ(QStringList({QString::fromStdString((c / "Sunsets" / "one.xmp").string()),
                           QString::fromStdString((c / "Sunsets" / "two.XMP").string())}),
              *files);
    // As with user presets, an empty folder gives an empty list and a missing one gives no value.
    EXPECT_TRUE(
        MiscUtilsPresets::presetsForCollectionAtPath(QString::fromStdString((c / "Empty").string()))
            ->isEmpty());
    EXPECT_FALSE(MiscUtilsPresets::presetCollectionFoldersFor("No Such Collections").has_value());
    EXPECT_FALSE(
        MiscUtilsPresets::presetsForCollectionAtPath(QString::fromStdString((c / "none").string()))
            .has_value());
    // The folder is set by a static call, so without this it would go on naming the temporary
    // folder after the test.
    AppPaths::setResourcesFolder(QString());
}

TEST(PresetCatalogue, FavouritesMerge) {
    auto entry = [](const char* id, QStringList cats) {
        QVariantMap e;
        e.insert("PresetID", id);
        e.insert("PresetCategory", cats);
        return QVariant(e);
    };
    const QString fav = "Favorites";
    // Three starting states against the favourites below: Detailed is a favourite not yet marked,
    // Soft is marked but no longer a favourite, and Grunge is both.
    const QVariantList list = {entry("Detailed", {"Compact List"}),
                               entry("Soft", {"Realistic", fav}),
                               entry("Grunge", {"Artistic", fav})};
    const QVariant favs = QVariantList{"Detailed", "Grunge"};
    auto cats = [](const QVariantList& l, int i) {
        return l[i].toMap().value("PresetCategory").toStringList();
    };

    // Not a list of favourites: the list itself.
    EXPECT_EQ(list, MiscUtilsPresets::updatedPresetListFrom(list, QVariant("Detailed"), true));
    EXPECT_EQ(list, MiscUtilsPresets::updatedPresetListFrom(list, QVariant(), true));
    EXPECT_TRUE(MiscUtilsPresets::updatedPresetListFrom({}, favs, true).isEmpty());

    // Flag set: favourites marked once, the others unmarked.
    QVariantList set = MiscUtilsPresets::updatedPresetListFrom(list, favs, true);
    EXPECT_EQ(QStringList({"Compact List", fav}), cats(set, 0));
    EXPECT_EQ(QStringList({"Realistic"}), cats(set, 1));
    EXPECT_EQ(QStringList({"Artistic", fav}), cats(set, 2));

    // Flag clear: nothing removed, and a favourite that already carries the
    // category gets it a second time.
    QVariantList clear = MiscUtilsPresets::updatedPresetListFrom(list, favs, false);
    // Soft is not among the favourites, yet it keeps its mark, since only the set flag removes
    // one.
    EXPECT_EQ(QStringList({"Realistic", fav}), cats(clear, 1));
    EXPECT_EQ(QStringList({"Artistic", fav, fav}), cats(clear, 2));

    // An entry without an identifier or without categories is unchanged.
    QVariantMap bare;
    // This entry has categories but no identifier to match. The next one has the identifier of a
    // favourite but no category list, and must not be given one.
    bare.insert("PresetCategory", QStringList{"Artistic"});
    QVariantMap noCats;
    noCats.insert("PresetID", "Detailed");
    const QVariantList odd = {bare, noCats};
    EXPECT_EQ(odd, MiscUtilsPresets::updatedPresetListFrom(odd, favs, true));

    // The identifier of a rating view; its star follows the state.
    QObject fave, plain, grooved, thumb;
    fave.setProperty("presetID", "/u/Mine.xmp");
    plain.setProperty("presetID", "Soft");
    grooved.setProperty("presetID", "Grunge 2");
    // A thumbnail view with this frame style makes the grey star the brighter one; it is attached
    // to one entry only, so both greys are covered.
    thumb.setProperty("imageFrameStyle", 3);
    // Builds an entry without PresetID, so the identifier has to come from the view's presetID
    // property. The map holds bare pointers, hence the objects must outlive the lists.
    auto viewEntry = [](QObject* rating, QObject* thumbView) {
        QVariantMap e;
        e.insert("PresetCategory", QStringList{"My Presets"});
        e.insert("PresetRatingView", QVariant::fromValue(rating));
        if (thumbView) e.insert("PresetThumbView", QVariant::fromValue(thumbView));
        return QVariant(e);
    };
    const QVariantList views = {viewEntry(&fave, nullptr), viewEntry(&plain, nullptr),
                                viewEntry(&grooved, &thumb)};
    const QVariantList merged =
        MiscUtilsPresets::updatedPresetListFrom(views, QVariantList{"/u/Mine.xmp"}, true);
    EXPECT_EQ(QStringList({"My Presets", fav}), cats(merged, 0));
    EXPECT_TRUE(fave.property("ratingState").toBool());
    EXPECT_EQ("star-yellow", fave.property("imageName").toString());
    // An unset property also reads as false, so it is the star name on the next line that shows
    // the view was updated.
    EXPECT_FALSE(plain.property("ratingState").toBool());
    EXPECT_EQ("star-grey", plain.property("imageName").toString());
    EXPECT_EQ("star-grey-brighter", grooved.property("imageName").toString());
    // Flag clear and not a favourite: the view is left alone.
    QObject untouched;
    untouched.setProperty("presetID", "Other");
    MiscUtilsPresets::updatedPresetListFrom({viewEntry(&untouched, nullptr)}, QVariantList{"x"},
                                            false);
    // An invalid variant means the property was never set, which is stricter than checking for an
    // empty name.
    EXPECT_FALSE(untouched.property("imageName").isValid());
}

TEST(PresetCatalogue, CategoryFilterTitles) {
    // The fixed part of the menu, expected in full whichever categories the entries use. The empty
    // texts are entries of the list themselves, standing between its sections.
    const QStringList head = {
        "All Styles",    "Compact List",   "", "Artistic",         "Realistic",
        "Real Estate",   "Black & White",  "", "Zizudir Evoziviz", "Devareze Rivudorid",
        "Ravu Radedovo", "Zode Zidezivava"};
    EXPECT_EQ(head + QStringList({"Fusion"}),
              MiscUtilsPresets::categoryMenuTitlesFrom(MiscUtilsPresets::factoryPresetsListArr()));

    // Only known categories and empty texts: no extra section, no Fusion.
    QVariantMap known;
    // The empty category must be skipped, not added to the menu as one more title.
    known.insert("PresetCategory", QStringList{"Artistic", "", "Compact List", "Ravu Radedovo"});
    EXPECT_EQ(head, MiscUtilsPresets::categoryMenuTitlesFrom(QVariantList({known})));

    // User groups and favourites come last, in order of first appearance.
    QVariantMap a, b, c;
    // The first entry contributes "My Presets" and "Trips", while its Fusion goes ahead of the
    // extra section. The second adds only "Favorites", and the third nothing, as "Trips" has been
    // seen.
    a.insert("PresetCategory", QStringList{"My Presets", "Fusion", "Trips"});
    b.insert("PresetCategory", QStringList{"My Presets", "Favorites"});
    c.insert("PresetCategory", QStringList{"Trips"});
    // The null variant at the end converts to an empty map, so it must add no title and do no
    // harm.
    EXPECT_EQ(head + QStringList({"Fusion", "", "My Presets", "Trips", "Favorites"}),
              MiscUtilsPresets::categoryMenuTitlesFrom(QVariantList({a, b, c, QVariant()})));
}

TEST(PresetCatalogue, MethodNamesAndTitles) {
    const std::pair<int, const char*> names[] = {
        {1, "Zizudir Evoziviz"}, {2, "Zode Zidezivava"}, {3, "Devareze Rivudorid"},
        {4, "Ravu Radedovo"},    {10, "Fusion/Natural"}, {11, "Fusion/Intensive"},
        {15, "Fusion/Interior"}};
    // Checked both ways, so a name changed in only one of the two lookups is noticed.
    for (const auto& [m, n] : names) {
        EXPECT_EQ(QString(n), MiscUtilsPresets::customSettingRootNameForMethod(m));
        EXPECT_EQ(m, MiscUtilsPresets::hdrProcessingMethodFromTitle(n));
    }
    // Includes the gaps between the known numbers as well as values outside them; an unknown
    // method gives an empty name.
    for (int m : {0, 5, 12, 13, 14, 16, -1})
        EXPECT_TRUE(MiscUtilsPresets::customSettingRootNameForMethod(m).isEmpty());
    // Zero means no method. The title has to match as a whole: this one shares a word with method
    // 1, and the next shares the "Fusion/" prefix with methods 10, 11 and 15.
    EXPECT_EQ(0, MiscUtilsPresets::hdrProcessingMethodFromTitle("Contrast Evoziviz"));
    EXPECT_EQ(0, MiscUtilsPresets::hdrProcessingMethodFromTitle("Fusion/2 images"));
    EXPECT_EQ(0, MiscUtilsPresets::hdrProcessingMethodFromTitle(""));
}
