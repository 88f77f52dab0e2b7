// batchrunner's command line: the options' effects on the batch settings
// (parser in process) and the program's exit statuses and standard-error
// texts for the start-up cases (the program run without a shell).
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <fstream>

#include "BatchCommandLine.h"
#include "test_support.h"

namespace {

using batchtool::parseCommandLine;

// Googletest builds a new fixture object for each TEST_F, so SetUp runs again before each test and
// a file that one test adds to dir is not among the inputs of the next.
class CommandLineTest : public ::testing::Test {
  protected:
    // The photographs hold the single byte "x", which no image reader would accept; parsing them
    // still gives status 0, so these tests need files that exist, not files that decode. The
    // folder starts empty and is filled by PhotographListRules.
    void SetUp() override {
        for (const char* n : {"a.tif", "b.tif", "c.jpg"}) std::ofstream(dir / n) << "x";
        std::filesystem::create_directories(dir / "folder");
    }
    // Joins the name to the temporary folder without looking at the disk, so tests use it just as
    // well for names that must not exist, such as nope.tif.
    QString p(const char* name) const { return QString::fromStdString((dir / name).string()); }
    tvtest::TempDir dir;
};

// Fetches one nested group of the settings. An absent group gives an empty map, and an absent key
// in it reads as 0, so an expected 0 holds for "stored as 0" and for "not stored" alike; where
// that difference matters the tests ask contains() instead.
QVariantMap sub(const batchtool::CommandLine& c, const char* key) {
    return c.settings.value(QString::fromLatin1(key)).toMap();
}

TEST_F(CommandLineTest, DefaultsWithPhotographsAndPreset) {
    const auto c =
        parseCommandLine({"-i2", p("a.tif"), p("b.tif"), "-x", "p.xmp", "-o", "/o/r.tif"});
    // A refused command line ends the test here, with the parser's own message, instead of giving
    // a run of misleading failures on settings that were not filled in.
    ASSERT_EQ(c.status, 0) << c.err.toStdString();
    EXPECT_EQ(c.photos, QStringList({p("a.tif"), p("b.tif")}));
    const QVariantMap a = sub(c, "AlignmentSettings");
    EXPECT_EQ(a.value("NeedAlignment").toInt(), 0);
    EXPECT_EQ(a.value("Crop").toInt(), 1);
    EXPECT_EQ(a.value("WithPerspectiveCorrection").toInt(), 1);
    EXPECT_EQ(a.value("MaxAlignmentShift").toInt(), 10);
    EXPECT_EQ(c.settings.value("OutputBitDepth").toInt(), 8);
    EXPECT_EQ(sub(c, "FinishingSettings").value("NeedFinishing").toInt(), 0);
    EXPECT_FLOAT_EQ(sub(c, "FinishingSettings").value("SharpenR").toFloat(), 1.0f);
    // This value is there although no -g was given: the group is filled in by default, and -g is
    // checked by way of NeedRemoveGhost in a later test.
    EXPECT_EQ(sub(c, "GhostingSettings").value("SetInLightroomPlugin").toString(), "Yes");
    EXPECT_EQ(c.settings.value("PresetPath").toString(), "p.xmp");
    EXPECT_EQ(c.settings.value("OutputPath").toString(), "/o/r.tif");
    // Options not given must leave these keys out altogether. value() could not show that, since
    // an absent key and a stored empty text both read as an empty string.
    EXPECT_FALSE(c.settings.contains("HdrOutputFileType"));
    EXPECT_FALSE(c.settings.contains("OutputFileType"));
    EXPECT_FALSE(c.settings.contains("OutputFileNameSuffix"));
}

TEST_F(CommandLineTest, AlignmentForms) {
    // One row: the options, then the four alignment values they must lead to. NeedAlignment has no
    // column because each row must turn it on.
    struct Case {
        QStringList opts;
        int type, crop, perspective, shift;
    };
    // The digit picks the type and perspective: 1 gives type 0, 2 gives type 1, and 3 gives type 1
    // with perspective correction off. A trailing n turns cropping off. -am alone also switches
    // alignment on and leaves type 0. In the last row -a2n sets type 1 and crop 0, then -a1 puts
    // the type back to 0 while crop stays 0.
    const Case cases[] = {
        {{"-a1"}, 0, 1, 1, 10},
        {{"-a2"}, 1, 1, 1, 10},
        {{"-a2n", "-am", "20"}, 1, 0, 1, 20},
        {{"-am", "20"}, 0, 1, 1, 20},
        {{"-a3n"}, 1, 0, 0, 10},
        {{"-a3"}, 1, 1, 0, 10},
        {{"-a2n", "-a1"}, 0, 0, 1, 10},  // crop off is never undone
    };
    for (const Case& k : cases) {
        // The options under test come first, because the photographs of -iN may only be followed
        // by a further option; the preset is there so that the status can be 0.
        const auto c = parseCommandLine(k.opts + QStringList{"-i1", p("a.tif"), "-x", "p.xmp"});
        ASSERT_EQ(c.status, 0) << k.opts.join(' ').toStdString();
        const QVariantMap a = sub(c, "AlignmentSettings");
        EXPECT_EQ(a.value("NeedAlignment").toInt(), 1) << k.opts.join(' ').toStdString();
        EXPECT_EQ(a.value("AlignmentType").toInt(), k.type) << k.opts.join(' ').toStdString();
        EXPECT_EQ(a.value("Crop").toInt(), k.crop) << k.opts.join(' ').toStdString();
        EXPECT_EQ(a.value("WithPerspectiveCorrection").toInt(), k.perspective);
        EXPECT_EQ(a.value("MaxAlignmentShift").toInt(), k.shift);
    }
}

TEST_F(CommandLineTest, NoiseGhostsFinishingAndNames) {
    // The value after an option is taken even when it starts with a dash, as -50 after -cs shows.
    // The preset is named p.XMP here and p.xmp elsewhere, so the extension counts in either case
    // of letters.
    const auto c = parseCommandLine({"-no2", "-ns",   "_hdr", "-g",  "-ch",      "25", "-cs",
                                     "-50",  "-sr",   "0.5",  "-bi", "16",       "-s", "JPG",
                                     "-h",   "tif16", "-p",   "-i1", p("c.jpg"), "-x", "p.XMP"});
    ASSERT_EQ(c.status, 0) << c.err.toStdString();
    const QVariantMap n = sub(c, "NoiseSettings");
    EXPECT_EQ(n.value("NeedNoiseReduction").toInt(), 1);
    EXPECT_EQ(n.value("NoiseReductionWho").toInt(), 2);
    EXPECT_EQ(n.value("NoiseReductionStrength").toInt(), 0);
    EXPECT_EQ(c.settings.value("OutputFileNameSuffix").toString(), "_hdr");
    EXPECT_EQ(sub(c, "GhostingSettings").value("NeedRemoveGhost").toInt(), 1);
    const QVariantMap f = sub(c, "FinishingSettings");
    EXPECT_EQ(f.value("NeedFinishing").toInt(), 1);
    EXPECT_EQ(f.value("ContrastH").toInt(), 25);
    EXPECT_EQ(f.value("ContrastS").toInt(), -50);
    EXPECT_FLOAT_EQ(f.value("SharpenR").toFloat(), 0.5f);
    EXPECT_EQ(c.settings.value("OutputBitDepth").toInt(), 16);
    EXPECT_EQ(c.settings.value("OutputFileType").toString(), "JPG");  // stored as typed
    EXPECT_EQ(c.settings.value("HdrOutputFileType").toString(), "tif16");

    // Noise reduction is switched on by each of these forms; only the digit decides who. A missing
    // digit, 9 and x all fall back to 0, while 1 is kept here and 2 is kept in the command line
    // above.
    for (const char* opt : {"-no", "-no1", "-no9", "-nox"}) {
        const auto d = parseCommandLine({opt, "-i1", p("a.tif"), "-x", "p.xmp"});
        ASSERT_EQ(d.status, 0);
        const int who = QString(opt) == "-no1" ? 1 : 0;
        EXPECT_EQ(sub(d, "NoiseSettings").value("NeedNoiseReduction").toInt(), 1) << opt;
        EXPECT_EQ(sub(d, "NoiseSettings").value("NoiseReductionWho").toInt(), who) << opt;
    }
}

// Each numeric option takes the ends of its range and refuses one step
// beyond, and a value that is not a number, before anything is read.
TEST_F(CommandLineTest, NumericRangesIncludeTheirEnds) {
    // The values are texts, not numbers, because they are passed on as command-line arguments and
    // compared after conversion.
    struct Case {
        const char* opt;
        const char* key;  // in FinishingSettings, or MaxAlignmentShift
        const char *lo, *hi, *below, *above;
    };
    // The whole-number options step by one beyond each end, so 0 and 101 enclose 1 to 100. -sr
    // takes fractions, hence -0.1 and 10.5. For -cd and -cs the upper end is 0, so the first
    // refused value above it is 1.
    const Case cases[] = {
        {"-am", "MaxAlignmentShift", "1", "100", "0", "101"},
        {"-ch", "ContrastH", "0", "100", "-1", "101"},
        {"-cl", "ContrastL", "0", "100", "-1", "101"},
        {"-cd", "ContrastD", "-100", "0", "-101", "1"},
        {"-cs", "ContrastS", "-100", "0", "-101", "1"},
        {"-sa", "SharpenA", "0", "300", "-1", "301"},
        {"-st", "SharpenT", "0", "255", "-1", "256"},
        {"-sr", "SharpenR", "0", "10", "-0.1", "10.5"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.opt);
        for (const char* v : {k.lo, k.hi}) {
            const auto c = parseCommandLine({k.opt, v, "-i1", p("a.tif"), "-x", "p.xmp"});
            ASSERT_EQ(c.status, 0) << v << " " << c.err.toStdString();
            // -am is the one row whose value is stored with the alignment settings; the others
            // belong to finishing.
            const QVariantMap m =
                QString(k.opt) == "-am" ? sub(c, "AlignmentSettings") : sub(c, "FinishingSettings");
            // Comparing as double lets one check serve both the whole-number options and the
            // fractional -sr.
            EXPECT_DOUBLE_EQ(m.value(k.key).toDouble(), QString(v).toDouble());
        }
        // Besides the two values out of range, "5x" checks that a number followed by other
        // characters is refused rather than read as 5, and "" that an empty argument is not taken
        // as 0.
        for (const char* v : {k.below, k.above, "abc", "5x", ""}) {
            const auto c = parseCommandLine({k.opt, v, "-i1", p("a.tif"), "-x", "p.xmp"});
            EXPECT_EQ(c.status, 1) << v;
            // Only the start is compared, since the range and the usage follow it; the full
            // sentences are checked in the StartUpCases table of the program test.
            EXPECT_TRUE(c.err.startsWith(QString("Option \"%1\" takes ").arg(k.opt)))
                << c.err.toStdString();
            // a.tif exists and -i1 would take it, so an empty list shows that the refusal left no
            // photographs behind.
            EXPECT_TRUE(c.photos.isEmpty());
        }
    }
}

TEST_F(CommandLineTest, PhotographListRules) {
    // -i5 with two paths takes both; -i12 reads the whole number and takes
    // what remains, so "-x p.xmp" become photographs (and are dropped).
    auto c = parseCommandLine({"-x", "p.xmp", "-i5", p("a.tif"), p("b.tif")});
    EXPECT_EQ(c.photos.size(), 2);
    c = parseCommandLine({"-i12", p("a.tif"), "-x", "p.xmp"});
    // The three arguments after -i12 were all taken as photographs, so no preset is left, which is
    // -3; a.tif alone remains because the other two name no file.
    EXPECT_EQ(c.status, -3);
    EXPECT_EQ(c.photos, QStringList{p("a.tif")});
    // Ten and more photographs: the count is not cut to its first digit.
    QStringList ten;
    // The files must really exist, since missing photographs are dropped and the list would come
    // out shorter than ten.
    for (int k = 0; k < 10; ++k) {
        const std::string n = "p" + std::to_string(k) + ".tif";
        std::ofstream(dir / n) << "x";
        ten << QString::fromStdString((dir / n).string());
    }
    c = parseCommandLine(QStringList{"-i10"} + ten + QStringList{"-x", "p.xmp", "-o", "/o/r.tif"});
    ASSERT_EQ(c.status, 0) << c.err.toStdString();
    // Were -i10 read as 1, only p0.tif would be taken and p1.tif would end the options, so both
    // this list and the preset below would fail. The comparison also holds the photographs to the
    // order given.
    EXPECT_EQ(c.photos, ten);
    EXPECT_EQ(c.settings.value("PresetPath").toString(), "p.xmp");
    // -i3 a b -x p.xmp: -x is the third photograph (dropped), p.xmp stops
    // the options: no preset.
    c = parseCommandLine({"-i3", p("a.tif"), p("b.tif"), "-x", "p.xmp"});
    EXPECT_EQ(c.status, -3);
    // Missing photographs are dropped; none left is -2.
    c = parseCommandLine({"-i2", p("nope.tif"), p("b.tif"), "-x", "p.xmp"});
    EXPECT_EQ(c.photos, QStringList{p("b.tif")});
    c = parseCommandLine({"-i1", p("nope.tif"), "-x", "p.xmp"});
    EXPECT_EQ(c.status, -2);
    // -f lists regular files in numeric order and wins over -iN.
    for (const char* n : {"x10.tif", "x9.tif", "x1.tif", ".DS_Store"})
        std::ofstream(dir / "folder" / n) << "x";
    // A subfolder and the hidden .DS_Store lie beside the three photographs; neither may appear in
    // the list.
    std::filesystem::create_directories(dir / "folder" / "sub");
    c = parseCommandLine({"-f", p("folder"), "-i1", p("a.tif"), "-x", "p.xmp"});
    ASSERT_EQ(c.status, 0);
    const QString f = p("folder");
    // Plain text order would put x10.tif before x9.tif. a.tif is absent although -i1 named it
    // after -f.
    EXPECT_EQ(c.photos, QStringList({f + "/x1.tif", f + "/x9.tif", f + "/x10.tif"}));
    // -f must name a folder; an existing ordinary file leaves no photographs and ends in -2 as
    // well.
    c = parseCommandLine({"-f", p("a.tif"), "-x", "p.xmp"});
    EXPECT_EQ(c.status, -2);
}

TEST_F(CommandLineTest, HelpAndUsage) {
    // --help anywhere: the usage for standard output, no run, no error.
    for (const QStringList& args :
         {QStringList{"--help"}, QStringList{"-i1", p("a.tif"), "--help"}}) {
        const auto c = parseCommandLine(args);
        EXPECT_TRUE(c.help);
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.out, batchtool::usageText());
        EXPECT_TRUE(c.err.isEmpty());
    }
    // The usage names every option letter and every exit status.
    const QString u = batchtool::usageText();
    // The spaces are part of the search: "-f " does not match a longer option that merely starts
    // with -f, and "  0 " looks for the status at the start of its indented entry. 255 down to 250
    // are the statuses -1 to -6 modulo 256.
    for (const char* item :
         {"-iN",  "-f ",  "-x ",  "-o ", "-s ", "-bi",  "-ns",    "-h ",
          "-a1",  "-a2n", "-a3n", "-am", "-g ", "-no9", "-ch",    "-cl",
          "-cd",  "-cs",  "-sa",  "-sr", "-st", "-p ",  "--help", "  0 ",
          "  1 ", "255",  "254",  "253", "252", "251",  "250",    "TONVANTARA_DEBUG"})
        EXPECT_TRUE(u.contains(QLatin1String(item))) << item;
    // Start-up errors end with it; the reason comes first.
    auto c = parseCommandLine({"-k"});
    EXPECT_TRUE(c.err.startsWith("Unknown option \"-k\".\n")) << c.err.toStdString();
    EXPECT_TRUE(c.err.endsWith(u));
    QStringList said;
    // The second argument receives messages line by line. For a missing folder the reason goes
    // there and err holds the bare usage, whereas an unknown option puts its reason into err
    // itself.
    c = parseCommandLine({"-f", p("nowhere"), "-x", "p.xmp"},
                         [&](const QString& line) { said << line; });
    EXPECT_EQ(c.status, -2);
    EXPECT_EQ(said, QStringList{"No source folder " + p("nowhere") + " (-f)"});
    EXPECT_EQ(c.err, u);
}

TEST_F(CommandLineTest, DiagnosticsGoToTheDebugSinkOnly) {
    QStringList said, debug;
    const auto c = parseCommandLine(
        {"-a2", "-ch", "5", "-i1", p("a.tif"), "-x", "p.xmp", "-o", "/o/r.tif", "-ns", "_x"},
        [&](const QString& l) { said << l; }, [&](const QString& l) { debug << l; });
    ASSERT_EQ(c.status, 0);
    EXPECT_TRUE(said.isEmpty()) << said.join("|").toStdString();
    // Eleven arguments are passed and the count includes the program's name, hence 12. value(0)
    // gives an empty text on an empty list, so a silent sink fails the check instead of stopping
    // the program.
    EXPECT_EQ(debug.value(0), "argc: 12");
    EXPECT_TRUE(debug.contains("suffix: _x"));
}

TEST_F(CommandLineTest, LastValueOptionCountsAsNotGiven) {
    // A trailing -o is ignored without an error, unlike a trailing -ch or -sr, which the program
    // refuses with status 1.
    auto c = parseCommandLine({"-i1", p("a.tif"), "-x", "p.xmp", "-o"});
    ASSERT_EQ(c.status, 0);
    EXPECT_FALSE(c.settings.contains("OutputPath"));
    // -o followed by -x makes -x the output path.
    c = parseCommandLine({"-i1", p("a.tif"), "-o", "-x", "-h", "exr"});
    // -x was used up as the output path, so no preset is set; the status is still 0 because -h exr
    // was given. Without -h a missing preset is -3.
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.settings.value("OutputPath").toString(), "-x");
    EXPECT_FALSE(c.settings.contains("PresetPath"));
}

}  // namespace
