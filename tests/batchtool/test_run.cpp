// batchrunner end to end on a real bracket (the Venice set of the shared
// test data, downsized to half): every HDR file type and result type once,
// checked with outside readers (tiffinfo, exrheader, exiftool, identify,
// raw-identify, dcraw_emu) and read back through libtiff; and on the Venice
// bracket bundled with the sources (samples/venice): the OpenEXR file's
// highlights and the HDR TIFF of a set shot turned.
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "exiftool.h"
#include "image_files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

class BatchRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const fs::path src = tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb";
        if (tvtest::shared_testdata().empty() || !fs::exists(src)) return;
        if (!tvtest::have_tool("convert") || !tvtest::have_tool("exiftool")) return;
        dir_ = new tvtest::TempDir;
        const fs::path icc = tvtest::build_dir() / "resources" / "icc" / "sRGB.icc";
        int k = 0;
        for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}) {
            const std::string half = (*dir_ / ("v" + std::to_string(k) + ".jpg")).string();
            tvtest::run_tool(
                {"convert", (src / n).string(), "-resize", "50%", "-quality", "95", half});
            // A GPS position, so that its carrying can be seen.
            tvtest::run_tool({"exiftool", "-q", "-overwrite_original", "-GPSLatitude=45.4372",
                              "-GPSLatitudeRef=N", "-GPSLongitude=12.3346", "-GPSLongitudeRef=E",
                              half});
            const std::string srgb = (*dir_ / ("s" + std::to_string(k) + ".jpg")).string();
            tvtest::run_tool({"exiftool", "-q", "-ICC_Profile<=" + icc.string(), "-o", srgb, half});
            const std::string tif = (*dir_ / ("t" + std::to_string(k) + ".tif")).string();
            tvtest::run_tool({"convert", half, "-depth", "16", "-compress", "none", tif});
            tvtest::run_tool(
                {"exiftool", "-q", "-overwrite_original", "-tagsfromfile", half, "-exif:all", tif});
            ++k;
        }
        tvtest::run_tool({TV_MAKE_PRESET, (*dir_ / "zode.xmp").string(), "2"});
        tvtest::run_tool({TV_MAKE_PRESET, (*dir_ / "natural.xmp").string(), "10"});
        tvtest::run_tool({TV_MAKE_PRESET, (*dir_ / "evoziviz.xmp").string(), "1"});
        fs::create_directories(tvtest::build_dir() / "looks" / "batchrunner");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        TV_REQUIRE_TESTDATA();
        if (dir_ == nullptr) GTEST_SKIP() << "convert or exiftool missing";
        out_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(out_);
    }
    std::vector<std::string> photos(const char* prefix) const {
        std::vector<std::string> v;
        for (int k = 0; k < 3; ++k)
            v.push_back((*dir_ / (prefix + std::to_string(k) + ".jpg")).string());
        return v;
    }
    tvtest::ToolResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), TV_BATCHRUNNER);
        return tvtest::run_tool(args);
    }
    std::string preset(const char* n) const { return (*dir_ / n).string(); }
    // A PNG copy of a result to look at.
    static void look(const fs::path& file, const std::string& name) {
        tvtest::run_tool(
            {"convert", file.string() + "[0]", "-resize", "400x",
             (tvtest::build_dir() / "looks" / "batchrunner" / (name + ".png")).string()});
    }
    static std::string exif(const fs::path& file, const char* tag) {
        const auto r = tvtest::run_tool({"exiftool", "-s3", std::string("-") + tag, file.string()});
        std::string s = r.out;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    // tiffinfo, identify, exrheader and exiftool's validation read the
    // file without a remark, but for the one a TIFF with GPS data cannot
    // avoid (the sources carry a position).
    static void expectValid(const fs::path& file) {
        tvtest::expect_reads_cleanly(file, {tvtest::kTiffGpsProcessingMethod});
    }
    static tvtest::TempDir* dir_;
    fs::path out_;
};
tvtest::TempDir* BatchRun::dir_ = nullptr;

TEST_F(BatchRun, MainCommandWritesHdrTiffAndJpeg) {
    std::vector<std::string> a = {"-a1", "-g", "-no", "-ch", "25", "-cs", "-50", "-i3"};
    for (const auto& p : photos("v")) a.push_back(p);
    for (const std::string& s :
         {std::string("-x"), preset("zode.xmp"), std::string("-o"), (out_ / "r.jpg").string(),
          std::string("-ns"), std::string("_hdr"), std::string("-s"), std::string("jpg"),
          std::string("-h"), std::string("tif32")})
        a.push_back(s);
    const auto r = run(a);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("*** Batch successfully completed ***"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Results are in: " + out_.string()), std::string::npos);
    const fs::path hdr = out_ / "r_hdr.tif", jpg = out_ / "r_hdr.jpg";
    ASSERT_TRUE(fs::exists(hdr));
    ASSERT_TRUE(fs::exists(jpg));
    const auto ti = tvtest::run_tool({"tiffinfo", hdr.string()});
    EXPECT_NE(ti.out.find("Bits/Sample: 32"), std::string::npos) << ti.out;
    EXPECT_NE(ti.out.find("IEEE floating point"), std::string::npos);
    const auto q = tvtest::run_tool({"identify", "-format", "%Q", jpg.string()});
    EXPECT_EQ(q.out, "100");
    EXPECT_EQ(exif(jpg, "Software"), "Tonvantara Batch Plugin");
    EXPECT_FALSE(exif(jpg, "GPSLatitude").empty());
    EXPECT_FALSE(exif(hdr, "GPSLatitude").empty());
    EXPECT_EQ(exif(jpg, "ExposureTime"), "1/80");  // the middle photograph's
    expectValid(hdr);
    expectValid(jpg);
    look(jpg, "main_zode_jpg");
    // Run again: the taken names get "_1".
    ASSERT_EQ(run(a).exitCode, 0);
    EXPECT_TRUE(fs::exists(out_ / "r_hdr_1.tif"));
    EXPECT_TRUE(fs::exists(out_ / "r_hdr_1.jpg"));
}

// Two runs into one results folder at once, with one temporary folder
// (their metadata tool's folders go there): each clears what killed runs
// left in both folders as it makes its own private folders, and takes
// none of the other's. Both succeed, each result under a name of its own,
// and nothing else is left in either folder.
TEST_F(BatchRun, TwoRunsIntoOneResultsFolderAtOnceBothSucceed) {
    const fs::path results = out_ / "results", tmp = out_ / "tmp";
    fs::create_directories(results);
    fs::create_directories(tmp);
    std::vector<std::string> a = {"env", "TMPDIR=" + tmp.string(), TV_BATCHRUNNER, "-i3"};
    for (const auto& p : photos("v")) a.push_back(p);
    a.insert(a.end(), {"-x", preset("zode.xmp"), "-o", (results / "r.jpg").string(), "-s", "jpg",
                       "-h", "tif32"});
    tvtest::ToolResult first, second;
    std::thread other([&] { second = tvtest::run_tool(a); });
    first = tvtest::run_tool(a);
    other.join();
    for (const tvtest::ToolResult* r : {&first, &second}) {
        EXPECT_EQ(r->exitCode, 0) << r->err;
        EXPECT_NE(r->err.find("*** Batch successfully completed ***"), std::string::npos) << r->err;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(results)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"r.jpg", "r.tif", "r_1.jpg", "r_1.tif"}));
    for (const std::string& name : names) {
        EXPECT_EQ(tvtest::run_tool({"identify", (results / name).string()}).exitCode, 0) << name;
    }
    EXPECT_TRUE(fs::is_empty(tmp));
}

// The float samples of a TIFF or DNG read back through libtiff: all finite
// and non-negative, some positive.
void expectFloatSamples(const fs::path& file, int bits) {
    TIFF* t = TIFFOpen(file.string().c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0, fmt = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &fmt);
    EXPECT_EQ(bps, bits);
    EXPECT_EQ(spp, 3);
    EXPECT_EQ(fmt, SAMPLEFORMAT_IEEEFP);
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
    size_t positive = 0, bad = 0;
    for (uint32_t y = 0; y < h; y += 7) {
        ASSERT_GE(TIFFReadScanline(t, row.data(), y, 0), 0);
        for (uint32_t i = 0; i < w * 3; ++i) {
            float v;
            if (bits == 32) {
                std::memcpy(&v, row.data() + 4 * i, 4);
            } else {  // half float
                uint16_t hb;
                std::memcpy(&hb, row.data() + 2 * i, 2);
                const int e = (hb >> 10) & 31, m = hb & 1023;
                v = e == 31 ? NAN : std::ldexp(float(e ? (1024 + m) : m), (e ? e : 1) - 25);
                if (hb & 0x8000) v = -v;
            }
            if (!std::isfinite(v) || v < 0) ++bad;
            if (v > 0) ++positive;
        }
    }
    TIFFClose(t);
    EXPECT_EQ(bad, 0u) << file;
    EXPECT_GT(positive, size_t(w));
}

TEST_F(BatchRun, EveryHdrAndResultType) {
    struct Case {
        const char* hdr;
        const char* result;
        const char* bits;
        const char* hdrFile;
        const char* resultFile;
    };
    // When the HDR file and the picture share the extension, the picture
    // keeps the name given with -o and the HDR file takes the numbered one.
    const Case cases[] = {
        {"hdr", "tif", "8", "r.hdr", "r.tif"},      {"exr", "jpg", "8", "r.exr", "r.jpg"},
        {"tif16", "tif", "16", "r_1.tif", "r.tif"}, {"dng16", "dng", "8", "r_1.dng", "r.dng"},
        {"dng32", "dng", "16", "r_1.dng", "r.dng"},
    };
    for (const Case& c : cases) {
        const fs::path o = out_ / c.hdr;
        fs::create_directories(o);
        std::vector<std::string> a = {"-a1", "-bi", c.bits, "-i3"};
        for (const auto& p : photos("v")) a.push_back(p);
        for (const char* s : {"-x"}) a.push_back(s);
        a.push_back(preset("zode.xmp"));
        for (const std::string& s : {std::string("-o"), (o / "r.x").string(), std::string("-s"),
                                     std::string(c.result), std::string("-h"), std::string(c.hdr)})
            a.push_back(s);
        const auto r = run(a);
        ASSERT_EQ(r.exitCode, 0) << c.hdr << "\n" << r.err;
        const fs::path hdr = o / c.hdrFile, res = o / c.resultFile;
        ASSERT_TRUE(fs::exists(hdr)) << c.hdr;
        ASSERT_TRUE(fs::exists(res)) << c.hdr;
        const std::string h = c.hdr;
        if (h == "exr") {
            const auto e = tvtest::run_tool({"exrheader", hdr.string()});
            EXPECT_EQ(e.exitCode, 0) << e.err;
            EXPECT_EQ(e.out.find("A, "), std::string::npos) << e.out;
        } else if (h == "tif16") {
            const auto t = tvtest::run_tool({"tiffinfo", hdr.string()});
            EXPECT_NE(t.out.find("Bits/Sample: 16"), std::string::npos) << t.out;
            EXPECT_NE(t.out.find("IEEE floating point"), std::string::npos);
            expectFloatSamples(hdr, 16);
        } else if (h == "dng16" || h == "dng32") {
            const auto t = tvtest::run_tool({"tiffinfo", hdr.string()});
            EXPECT_EQ(t.exitCode, 0) << t.err;
            expectFloatSamples(hdr, h == "dng16" ? 16 : 32);
            // 8- and 16-bit DNG results: a raw converter reads them.
            const auto id = tvtest::run_tool({"raw-identify", res.string()});
            EXPECT_EQ(id.exitCode, 0) << id.out << id.err;
            EXPECT_EQ(id.out.find("unsupported"), std::string::npos) << id.out;
            const auto dc = tvtest::run_tool({"dcraw_emu", "-T", res.string()});
            EXPECT_EQ(dc.exitCode, 0) << dc.err;
            EXPECT_TRUE(fs::exists(res.string() + ".tiff"));
            if (fs::exists(res.string() + ".tiff"))
                look(res.string() + ".tiff", std::string("dng_") + c.bits);
        } else if (h == "hdr") {
            const auto rd = tvtest::read_file(hdr);
            ASSERT_GT(rd.size(), 10u);
            EXPECT_EQ(std::string(rd.begin(), rd.begin() + 10), "#?RADIANCE");
        }
        const std::string res_s = c.result;
        if (res_s == "tif") {
            const auto t = tvtest::run_tool({"tiffinfo", res.string()});
            EXPECT_NE(t.out.find(std::string("Bits/Sample: ") + c.bits), std::string::npos)
                << t.out;
        }
        if (res_s == "jpg") {
            EXPECT_EQ(tvtest::run_tool({"identify", "-format", "%Q", res.string()}).out, "100");
        }
        EXPECT_EQ(exif(res, "Software"), "Tonvantara Batch Plugin") << res;
        EXPECT_FALSE(exif(res, "GPSLatitude").empty()) << res;
        expectValid(res);
        expectValid(hdr);
        look(res, std::string("type_") + c.hdr + "_" + c.result);
    }
}

TEST_F(BatchRun, SrgbSourcesGiveLinearProfileOnHdrAndSrgbOnResult) {
    std::vector<std::string> a = {"-i3"};
    for (const auto& p : photos("s")) a.push_back(p);
    for (const std::string& s :
         {std::string("-x"), preset("zode.xmp"), std::string("-o"), (out_ / "r.tif").string(),
          std::string("-ns"), std::string("_m"), std::string("-h"), std::string("tif16")})
        a.push_back(s);
    ASSERT_EQ(run(a).exitCode, 0);
    EXPECT_EQ(exif(out_ / "r_m_1.tif", "ProfileDescription"), "sRGB Linear");  // the HDR file
    EXPECT_EQ(exif(out_ / "r_m.tif", "ProfileDescription"), "sRGB IEC61966-2.1");
    // The real bracket carries no profile: none on either.
    std::vector<std::string> b = {"-i3"};
    for (const auto& p : photos("v")) b.push_back(p);
    for (const std::string& s :
         {std::string("-x"), preset("zode.xmp"), std::string("-o"), (out_ / "n.tif").string(),
          std::string("-h"), std::string("tif32")})
        b.push_back(s);
    ASSERT_EQ(run(b).exitCode, 0);
    EXPECT_EQ(exif(out_ / "n_1.tif", "ProfileDescription"), "");  // the HDR file
}

TEST_F(BatchRun, SixteenBitTiffsFusedIntoDng) {
    std::vector<std::string> a = {"-i3"};
    for (int k = 0; k < 3; ++k) a.push_back((*dir_ / ("t" + std::to_string(k) + ".tif")).string());
    for (const std::string& s :
         {std::string("-x"), preset("natural.xmp"), std::string("-o"), (out_ / "f.dng").string(),
          std::string("-s"), std::string("dng"), std::string("-bi"), std::string("16")})
        a.push_back(s);
    const auto r = run(a);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("> Fusing with Preset natural ..."), std::string::npos) << r.err;
    const auto id = tvtest::run_tool({"raw-identify", "-v", (out_ / "f.dng").string()});
    EXPECT_EQ(id.exitCode, 0);
    const auto t = tvtest::run_tool({"tiffinfo", (out_ / "f.dng").string()});
    EXPECT_NE(t.out.find("Bits/Sample: 16"), std::string::npos) << t.out;
    look(out_ / "f.dng", "fusion_natural_16bit_dng");
}

// batchrunner starts itself again with the allocator's huge pages asked
// for; the tools it runs must see the caller's environment, not that
// setting nor the mark of the second start.
TEST_F(BatchRun, ToolsSeeTheCallersEnvironment) {
    const fs::path bin = out_ / "bin", seen = out_ / "env.txt";
    fs::create_directories(bin / "metadata");
    fs::copy_file(TV_BATCHRUNNER, bin / "batchrunner");
    std::ofstream(bin / "metadata" / "exiftool") << "#!/bin/sh\nenv > '" << seen.string() << "'\n";
    fs::permissions(bin / "metadata" / "exiftool", fs::perms::owner_all);
    const struct {
        std::string given;  // GLIBC_TUNABLES of the caller; empty: none
    } cases[] = {{""}, {"glibc.malloc.tcache_count=7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        fs::remove(seen);
        std::vector<std::string> a = {"env"};
        if (c.given.empty())
            a.insert(a.end(), {"-u", "GLIBC_TUNABLES"});
        else
            a.push_back("GLIBC_TUNABLES=" + c.given);
        a.insert(a.end(), {(bin / "batchrunner").string(), "-i3"});
        for (const auto& p : photos("v")) a.push_back(p);
        a.insert(a.end(), {"-x", preset("zode.xmp"), "-o", (out_ / "e.jpg").string(), "-s", "jpg"});
        const auto r = tvtest::run_tool(a);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::ifstream in(seen);
        ASSERT_TRUE(in.good()) << "the metadata tool did not run";
        std::string line, tunables = "(none)";
        bool mark = false;
        while (std::getline(in, line)) {
            if (line.rfind("GLIBC_TUNABLES=", 0) == 0) tunables = line.substr(15);
            if (line.rfind("TONVANTARA_HUGEPAGES=", 0) == 0) mark = true;
        }
        EXPECT_EQ(tunables, c.given.empty() ? "(none)" : c.given);
        EXPECT_FALSE(mark);
    }
}

TEST_F(BatchRun, SinglePhotographAndRefusedSets) {
    const auto one = photos("v")[1];
    // One photograph with the Zode Zidezivava: no merge, no HDR file.
    auto r = run({"-i1", one, "-x", preset("zode.xmp"), "-o", (out_ / "one.jpg").string(), "-s",
                  "jpg", "-h", "exr"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(out_ / "one.jpg"));
    EXPECT_FALSE(fs::exists(out_ / "one.exr"));
    look(out_ / "one.jpg", "single_zode");
    // The same with the Zizudir Evoziviz.
    r = run(
        {"-i1", one, "-x", preset("evoziviz.xmp"), "-o", (out_ / "ev.jpg").string(), "-s", "jpg"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    look(out_ / "ev.jpg", "single_evoziviz");
    // A fusion preset with one photograph: -5 before any report.
    r = run({"-i1", one, "-x", preset("natural.xmp"), "-o", (out_ / "f.jpg").string()});
    EXPECT_EQ(r.exitCode, 256 - 5);
    EXPECT_NE(r.err.find("Preset is for fusion method 10, but number of input images is 1"),
              std::string::npos);
    // A first photograph the tool cannot read: no result, -6.
    std::ofstream(out_ / "x.psd") << "8BPS";
    r = run({"-i2", (out_ / "x.psd").string(), one, "-x", preset("zode.xmp"), "-o",
             (out_ / "p.tif").string()});
    EXPECT_EQ(r.exitCode, 256 - 6) << r.err;
    EXPECT_NE(r.err.find("*** Batch could not proceed"), std::string::npos);
    EXPECT_EQ(r.err.find("Results are in:"), std::string::npos);
    // A preset file that cannot be read: -3 with the parse line.
    r = run({"-i1", one, "-x", (out_ / "missing.xmp").string(), "-o", (out_ / "b.tif").string()});
    EXPECT_EQ(r.exitCode, 256 - 3);
    EXPECT_NE(r.err.find("Error: parsing preset file returned error:"), std::string::npos) << r.err;
}

TEST_F(BatchRun, ExportFolderRemovedAfterTheRun) {
    const fs::path exportDir = out_ / "LRExport2Tonvantara_5";
    fs::create_directories(exportDir);
    fs::copy_file(photos("v")[1], exportDir / "a.jpg");
    const auto r = run({"-i1", (exportDir / "a.jpg").string(), "-x", preset("zode.xmp"), "-o",
                        (out_ / "e.jpg").string(), "-s", "jpg"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(out_ / "e.jpg"));
    EXPECT_FALSE(fs::exists(exportDir));
    EXPECT_NE(r.err.find("Removed temporary Lightroom export folder: "), std::string::npos);
}

TEST_F(BatchRun, UnwritableResultsEndTheRunWithMinusSix) {
    std::vector<std::string> a = {"-i3"};
    for (const auto& p : photos("v")) a.push_back(p);
    for (const std::string& s : {std::string("-x"), preset("zode.xmp"), std::string("-o"),
                                 (out_ / "missing" / "r.jpg").string(), std::string("-s"),
                                 std::string("jpg"), std::string("-h"), std::string("exr")})
        a.push_back(s);
    const auto r = run(a);
    EXPECT_EQ(r.exitCode, 256 - 6) << r.err;
    // Found before the photographs are loaded, with its cause.
    EXPECT_NE(r.err.find("## The results folder " + (out_ / "missing").string() +
                         " cannot be used: it does not exist - Batch stopped"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("> Loading"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("*** Batch successfully completed ***"), std::string::npos);
}

TEST_F(BatchRun, OwnSettingsFileChoosesTheExrConverter) {
    // The tool's own settings file under the user's config folder: with
    // "WriteExrViaMacAPI" "NO" the converter writes absolute half floats,
    // otherwise the tool writes normalised 32-bit floats.
    const fs::path config = out_ / "config";
    fs::create_directories(config / "kelvory");
    std::ofstream(config / "kelvory" / "batchrunner.ini") << "[General]\nWriteExrViaMacAPI=NO\n";
    std::vector<std::string> argv = {"env", "XDG_CONFIG_HOME=" + config.string(), TV_BATCHRUNNER,
                                     "-i3"};
    for (const auto& p : photos("v")) argv.push_back(p);
    for (const std::string& s :
         {std::string("-h"), std::string("exr"), std::string("-o"), (out_ / "c.jpg").string()})
        argv.push_back(s);
    auto r = tvtest::run_tool(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto h = tvtest::run_tool({"exrheader", (out_ / "c.exr").string()});
    EXPECT_NE(h.out.find("R, 16-bit floating-point"), std::string::npos) << h.out;
    std::ofstream(config / "kelvory" / "batchrunner.ini") << "[General]\nWriteExrViaMacAPI=YES\n";
    r = tvtest::run_tool(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    h = tvtest::run_tool({"exrheader", (out_ / "c_1.exr").string()});
    EXPECT_NE(h.out.find("R, 32-bit floating-point"), std::string::npos) << h.out;
}

TEST_F(BatchRun, QuietRunKeepsTheGivenNameAndSaysWhy) {
    // -o t16.tif -s tif -h tif32: the picture keeps the name given, the HDR
    // file takes the numbered one.
    std::vector<std::string> a = {"env", "-u", "TONVANTARA_DEBUG", TV_BATCHRUNNER, "-a1", "-i3"};
    for (const auto& p : photos("v")) a.push_back(p);
    for (const std::string& s :
         {std::string("-x"), preset("zode.xmp"), std::string("-o"), (out_ / "t16.tif").string(),
          std::string("-s"), std::string("tif"), std::string("-bi"), std::string("16"),
          std::string("-h"), std::string("tif32")})
        a.push_back(s);
    auto r = tvtest::run_tool(a);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto bits = [](const fs::path& f) {
        const auto t = tvtest::run_tool({"tiffinfo", f.string()});
        const size_t at = t.out.find("Bits/Sample: ");
        return at == std::string::npos ? std::string() : t.out.substr(at + 13, 2);
    };
    EXPECT_EQ(bits(out_ / "t16.tif"), "16");
    EXPECT_EQ(bits(out_ / "t16_1.tif"), "32");
    // Quiet by default: the report, but no parser, engine or exiftool
    // chatter.
    EXPECT_NE(r.err.find("> Loading 3 images starting from v0.jpg"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("*** Batch successfully completed ***"), std::string::npos) << r.err;
    for (const char* noise : {"argc:", "opt: ", "outputPath char", "rt_align",
                              "Diff=", "Batch took", "returning:", "Warning", "maker notes"})
        EXPECT_EQ(r.err.find(noise), std::string::npos) << noise << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    // TONVANTARA_DEBUG=1 shows the diagnostics again.
    a[1] = "TONVANTARA_DEBUG=1";
    a.erase(a.begin() + 2);
    r = tvtest::run_tool(a);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* line : {"argc: ", "opt: a - argv[][2]: 1", "rt_align: ", "returning:  0"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}

TEST_F(BatchRun, RunsThatCannotProceedSayWhy) {
    const auto one = photos("v")[1];
    struct Case {
        std::vector<std::string> args;
        int status;        // as the shell sees it
        std::string said;  // on standard error
        bool loads;        // whether "> Loading" may appear
    };
    std::ofstream(out_ / "x.png") << "\x89PNG";
    std::ofstream(out_ / "empty.xmp") << "<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>";
    const std::string zode = preset("zode.xmp");
    // A flat set: three identical grey photographs one stop apart in their
    // metadata, whose merged picture has one brightness everywhere.
    std::vector<std::string> flat;
    for (const char* time : {"1/100", "1/25", "1/400"}) {
        flat.push_back((out_ / ("flat" + std::to_string(flat.size()) + ".jpg")).string());
        tvtest::run_tool({"convert", "-size", "64x48", "xc:gray50", flat.back()});
        tvtest::run_tool({"exiftool", "-q", "-overwrite_original",
                          std::string("-ExposureTime=") + time, "-FNumber=8", "-ISO=100",
                          flat.back()});
    }
    // Three identical photographs at 1/100, 1/50 and 1/25 s merge into a
    // picture flat to within rounding, grey or coloured.
    std::map<std::string, std::vector<std::string>> same;
    for (const auto& [name, colour] :
         {std::pair<std::string, const char*>{"grey", "gray50"}, {"beige", "rgb(200,180,160)"}}) {
        for (const char* time : {"1/100", "1/50", "1/25"}) {
            auto& set = same[name];
            set.push_back((out_ / (name + std::to_string(set.size()) + ".jpg")).string());
            tvtest::run_tool(
                {"convert", "-size", "64x48", std::string("xc:") + colour, set.back()});
            tvtest::run_tool({"exiftool", "-q", "-overwrite_original",
                              std::string("-ExposureTime=") + time, "-FNumber=8", "-ISO=100",
                              set.back()});
        }
    }
    const auto withSame = [&same](const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), same[name].begin(), same[name].end());
        args.insert(args.begin(), "-i3");
        return args;
    };
    // A dark 16-bit grey (samples 291 to 694): a range of 2.4 times.
    const std::string dark16 = (tvtest::shared_testdata() / "tiff" / "16bit.cropped.tif").string();
    const auto withFlat = [&flat](std::vector<std::string> args) {
        args.insert(args.begin(), flat.begin(), flat.end());
        args.insert(args.begin(), "-i3");
        return args;
    };
    const auto withBracket = [this](std::vector<std::string> args) {
        const auto v = photos("v");
        args.insert(args.begin(), v.begin(), v.end());
        args.insert(args.begin(), "-i3");
        return args;
    };
    for (const auto& [name, method] : {std::pair<const char*, const char*>{"intensive", "11"},
                                       {"average", "14"},
                                       {"fusion2", "13"}})
        ASSERT_EQ(
            tvtest::run_tool({TV_MAKE_PRESET, (out_ / name).string() + ".xmp", method}).exitCode,
            0);
    const std::string flatZode =
        "## Error when rendering with zode: the picture is flat: every pixel has the same "
        "brightness, so there is no range of brightness to map\n";
    const Case cases[] = {
        {{"-i1", one, "-x", zode}, 255, "No output path (-o)", false},
        {{"-i2", (out_ / "x.png").string(), one, "-x", zode, "-o", (out_ / "p.tif").string()},
         250,
         (out_ / "x.png").string() +
             " is not a TIFF or JPEG photograph: batchrunner takes .tif, .tiff, .jpg and .jpeg",
         false},
        {{"-i1", one, "-x", (out_ / "empty.xmp").string(), "-o", (out_ / "e.tif").string()},
         253,
         "holds no settings block",
         false},
        {{"-i1", one, "-x", zode, "-o", (out_ / "out.png").string()},
         0,
         "out.png: writing TIFF, the result types are tif, jpg and dng",
         true},
        {{"-i1", one, "-x", zode, "-o", (out_ / "s.tif").string(), "-s", "png"},
         0,
         "-s png: writing TIFF, the result types are tif, jpg and dng",
         true},
        // Failures of the run's own steps say why on their line.
        {withFlat({"-h", "exr", "-o", (out_ / "flat.jpg").string()}), 250,
         "## Error when saving OpenEXR image: the picture is flat: every pixel has the same "
         "brightness, so there is no range of brightness to map to 0..1\n",
         true},
        // Rendered into the JPEG writer as its rows come, and whole for a TIFF.
        {withFlat({"-x", zode, "-o", (out_ / "fz.jpg").string(), "-s", "jpg"}), 250, flatZode,
         true},
        {withFlat({"-x", zode, "-o", (out_ / "fz.tif").string()}), 250, flatZode, true},
        // One photograph, rendered without a merge.
        {{"-i1", flat[0], "-x", zode, "-o", (out_ / "f1.tif").string()}, 250, flatZode, true},
        // Flat to within rounding is flat: not a black or a red picture.
        {withSame("grey", {"-x", zode, "-o", (out_ / "sg.tif").string()}), 250, flatZode, true},
        {withSame("beige", {"-x", zode, "-o", (out_ / "sb.jpg").string(), "-s", "jpg"}), 250,
         flatZode, true},
        // A dark picture with a range renders.
        {{"-i1", dark16, "-x", zode, "-o", (out_ / "d16.tif").string()},
         0,
         "*** Batch successfully completed ***",
         true},
        // The batch has no rendering of Fusion/2 images, with three
        // photographs or two.
        {withBracket({"-x", (out_ / "fusion2.xmp").string(), "-o", (out_ / "f3.jpg").string()}),
         250,
         "## Error when rendering with fusion2: Fusion/2 images is rendered only in the "
         "adjustments window, where its two photographs are chosen: a batch makes no picture with "
         "it\n",
         true},
        {{"-i2", photos("v")[0], photos("v")[1], "-x", (out_ / "fusion2.xmp").string(), "-o",
          (out_ / "f2.jpg").string()},
         250,
         "Fusion/2 images is rendered only in the adjustments window",
         true},
        // One photograph is not merged: -h gives no file, and said so.
        {{"-i1", one, "-h", "exr", "-o", (out_ / "h1.jpg").string()},
         250,
         "*** Batch could not proceed: one photograph: no HDR file is made (-h exr needs two or "
         "more), and no preset (-x) renders it\n",
         true},
        {{"-i1", one, "-x", zode, "-h", "exr", "-o", (out_ / "hx.jpg").string(), "-s", "jpg"},
         0,
         "## Note: one photograph: no HDR file is made (-h exr needs two or more)\n",
         true},
        // Fusions that take no ghost mask leave the ghosts in.
        {withBracket({"-g", "-x", (out_ / "intensive.xmp").string(), "-o",
                      (out_ / "gi.jpg").string(), "-s", "jpg"}),
         0,
         "## Note: -g has no effect with intensive: its fusion method takes no ghost mask, so "
         "ghosts are not removed\n",
         true},
        {withBracket({"-g", "-x", (out_ / "average.xmp").string(), "-o", (out_ / "ga.jpg").string(),
                      "-s", "jpg"}),
         0,
         "## Note: -g has no effect with average: its fusion method takes no ghost mask, so "
         "ghosts are not removed\n",
         true},
    };
    for (const Case& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.exitCode, c.status) << c.said << "\n" << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.said << "\n" << r.err;
        if (!c.loads) {
            EXPECT_EQ(r.err.find("> Loading"), std::string::npos) << r.err;
        }
    }
    // The type is only said: the results are TIFF files under the given
    // root names.
    EXPECT_TRUE(fs::exists(out_ / "out.tif"));
    EXPECT_TRUE(fs::exists(out_ / "s.tif"));
    // The failures leave nothing; one photograph gives its rendering only.
    for (const char* none : {"flat.exr", "fz.jpg", "fz.tif", "f1.tif", "h1.exr", "hx.exr", "sg.tif",
                             "sb.jpg", "f3.jpg", "f2.jpg"})
        EXPECT_FALSE(fs::exists(out_ / none)) << none;
    // The dark picture's rendering spans the range, not one level.
    look(out_ / "d16.tif", "dark16_zode");
    const auto levels = tvtest::run_tool({"convert", (out_ / "d16.tif").string(), "-format",
                                          "%[fx:minima] %[fx:maxima] %[fx:mean]", "info:"});
    double lo = -1, hi = -1, mean = -1;
    std::istringstream(levels.out) >> lo >> hi >> mean;
    EXPECT_LT(lo, 0.1) << levels.out;
    EXPECT_GT(hi, 0.9) << levels.out;
    EXPECT_GT(mean, 0.1) << levels.out;
    EXPECT_LT(mean, 0.9) << levels.out;
    EXPECT_TRUE(fs::exists(out_ / "hx.jpg"));
    // The fusions that take the mask say nothing of it.
    const auto natural = run(withBracket(
        {"-g", "-x", preset("natural.xmp"), "-o", (out_ / "gn.jpg").string(), "-s", "jpg"}));
    EXPECT_EQ(natural.exitCode, 0) << natural.err;
    EXPECT_EQ(natural.err.find("ghost mask"), std::string::npos) << natural.err;
    // A name that agrees with the type says nothing.
    const auto r = run({"-i1", one, "-x", zode, "-o", (out_ / "ok.TIFF").string()});
    EXPECT_EQ(r.err.find("the result types are"), std::string::npos) << r.err;
}

// One photograph with a range that the conversion makes flat (a dark 16-bit
// grey, 291 to 694, with a 2 x 2 star of 3000: every other sample is read
// as the star) is refused in words true of it, at 16 bits and at 8; a
// photograph flat itself keeps the flat words. Each run ends with 250 and
// leaves no result.
TEST(BatchRunOnePhotograph, AFlatnessOfTheConversionIsToldInWordsTrueOfThePhotograph) {
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    const std::string zode = (dir / "zode.xmp").string();
    ASSERT_EQ(tvtest::run_tool({TV_MAKE_PRESET, zode, "2"}).exitCode, 0);
    const std::string star16 = (tvtest::fixtures() / "grey16_star.tif").string();
    const std::string star8 = (dir / "star8.tif").string(), flat16 = (dir / "flat16.tif").string();
    ASSERT_EQ(tvtest::run_tool({"convert", star16, "-depth", "8", star8}).exitCode, 0);
    ASSERT_EQ(tvtest::run_tool({"convert", "-size", "32x32", "xc:gray50", "-depth", "16", flat16})
                  .exitCode,
              0);
    const struct {
        const char* name;
        std::string photo;
        std::string said;
    } cases[] = {
        {"s16", star16,
         "## Error when rendering with zode: the photograph has a range of brightness, but this "
         "method reads all its tones below about 1280 of 65535 as one, the darkest of the others, "
         "and what remains has no range\n"},
        {"s8", star8,
         "## Error when rendering with zode: the photograph has a range of brightness, but this "
         "method reads all its tones below 5 of 255 as one, the darkest of the others, and what "
         "remains has no range\n"},
        {"f16", flat16,
         "## Error when rendering with zode: the picture is flat: every pixel has the same "
         "brightness, so there is no range of brightness to map\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / (std::string(c.name) + ".tif");
        const auto r =
            tvtest::run_tool({TV_BATCHRUNNER, "-i1", c.photo, "-x", zode, "-o", out.string()});
        EXPECT_EQ(r.exitCode, 250) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // A photograph with a range is not called flat.
        if (c.photo != flat16) {
            EXPECT_EQ(r.err.find("flat"), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(out)) << out;
    }
}

// The bracket bundled with the sources, in every checkout.
fs::path venice(const char* name) {
    return tvtest::fixtures() / ".." / ".." / "samples" / "venice" / name;
}

std::string tagOf(const fs::path& file, const char* tag) {
    std::string s =
        tvtest::run_tool({"exiftool", "-n", "-s3", std::string("-") + tag, file.string()}).out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The merged image normalised to its luminance range: a coloured
// highlight brighter than the brightest luminance keeps its value above 1
// instead of a clip to 1 (which shifts its hue); every value is a number.
TEST(BatchRunSample, OpenExrKeepsHighlightsAboveTheNormalisedWhite) {
    TV_REQUIRE_TOOL("exrheader");
    tvtest::TempDir dir;
    std::vector<std::string> a = {TV_BATCHRUNNER, "-i3"};
    for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        a.push_back(venice(n).string());
    a.insert(a.end(), {"-h", "exr", "-o", (dir / "m.tif").string()});
    const auto r = tvtest::run_tool(a);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const fs::path exr = dir / "m.exr";
    const auto header = tvtest::run_tool({"exrheader", exr.string()});
    ASSERT_EQ(header.exitCode, 0) << header.err;
    Imf::InputFile in(exr.c_str());
    const Imath::Box2i dw = in.header().dataWindow();
    const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
    ASSERT_EQ(w, 720);
    ASSERT_EQ(h, 1080);
    std::vector<float> px(size_t(3) * w * h);
    Imf::FrameBuffer fb;
    const char* names[3] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c)
        fb.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(px.data() + c),
                                       3 * sizeof(float), size_t(3) * w * sizeof(float)));
    in.setFrameBuffer(fb);
    in.readPixels(dw.min.y, dw.max.y);
    size_t above = 0, atWhite = 0, bad = 0;
    float top = 0;
    for (float v : px) {
        if (!std::isfinite(v) || v < 0) ++bad;
        if (v > 1.0f) ++above;
        if (v == 1.0f) ++atWhite;
        top = std::max(top, v);
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(above, 100u) << "brightest value " << top;
    EXPECT_LE(atWhite, 3u) << "values piled up at the normalised white";
}

// A JPEG set shot turned (pixels stored wider than high, orientation 6) is
// loaded upright; the HDR TIFF then has the upright size and says
// orientation 1, as the rendered result does, so viewers do not turn it
// again.
TEST(BatchRunSample, HdrTiffOfATurnedJpegSetIsUpright) {
    for (const char* tool : {"convert", "exiftool", "tiffinfo", "identify"}) TV_REQUIRE_TOOL(tool);
    tvtest::TempDir dir;
    std::vector<std::string> photos;
    for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}) {
        const fs::path turned = dir / n;
        tvtest::run_tool(
            {"convert", venice(n).string(), "-rotate", "270", "-quality", "95", turned.string()});
        tvtest::run_tool(
            {"exiftool", "-q", "-overwrite_original", "-Orientation#=6", turned.string()});
        ASSERT_EQ(tvtest::run_tool({"identify", "-format", "%wx%h", turned.string()}).out,
                  "1080x720");
        ASSERT_EQ(tagOf(turned, "Orientation"), "6");
        photos.push_back(turned.string());
    }
    const fs::path preset = dir / "zode.xmp";
    ASSERT_EQ(tvtest::run_tool({TV_MAKE_PRESET, preset.string(), "2"}).exitCode, 0);
    fs::create_directories(tvtest::build_dir() / "looks" / "batchrunner");
    for (const char* type : {"tif16", "tif32"}) {
        SCOPED_TRACE(type);
        const fs::path out = dir / type;
        fs::create_directories(out);
        std::vector<std::string> a = {TV_BATCHRUNNER, "-i3"};
        a.insert(a.end(), photos.begin(), photos.end());
        a.insert(a.end(),
                 {"-x", preset.string(), "-s", "jpg", "-h", type, "-o", (out / "r.jpg").string()});
        const auto r = tvtest::run_tool(a);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const fs::path hdr = out / "r.tif", res = out / "r.jpg";
        const auto info = tvtest::run_tool({"tiffinfo", hdr.string()});
        EXPECT_NE(info.out.find("Image Width: 720 Image Length: 1080"), std::string::npos)
            << info.out;
        EXPECT_EQ(tagOf(hdr, "Orientation"), "1");
        EXPECT_EQ(tvtest::run_tool({"identify", "-format", "%wx%h", res.string()}).out, "720x1080");
        const std::string resultOrientation = tagOf(res, "Orientation");
        EXPECT_TRUE(resultOrientation.empty() || resultOrientation == "1") << resultOrientation;
        // To look at: the HDR file as a viewer shows it (turned by its tag).
        tvtest::run_tool({"convert", hdr.string() + "[0]", "-auto-orient", "-auto-level", "-resize",
                          "300x",
                          (tvtest::build_dir() / "looks" / "batchrunner" /
                           (std::string("turned_") + type + ".png"))
                              .string()});
    }
}

// Every preset bundled with the sources that takes one photograph, on an
// 8-bit JPEG and a 16-bit TIFF photograph, at -bi 8 and -bi 16: the result
// has the depth asked for, no row of it is black, and the 16-bit result
// agrees with the 8-bit one row by row. The fusion presets refuse one
// photograph.
TEST(BatchRunOnePhotograph, EveryPresetWritesThePictureWholeAtEitherDepth) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir dir;
    const fs::path presets = tvtest::fixtures() / ".." / ".." / "samples" / "presets";
    const std::string jpg = (dir / "photo8.jpg").string(), tif = (dir / "photo16.tif").string();
    ASSERT_EQ(tvtest::run_tool({"convert", venice("IMG_4210.jpg").string(), "-resize", "400x", jpg})
                  .exitCode,
              0);
    ASSERT_EQ(tvtest::run_tool({"convert", jpg, "-depth", "16", tif}).exitCode, 0);
    fs::create_directories(tvtest::build_dir() / "looks" / "batchrunner");
    int rendered = 0;
    for (const auto& entry : fs::directory_iterator(presets)) {
        if (entry.path().extension() != ".xmp") continue;
        const std::string name = entry.path().stem().string();
        for (const std::string& photo : {jpg, tif}) {
            tvtest::Rgb16 result[2];
            for (int k = 0; k < 2; ++k) {
                const std::string bits = k == 0 ? "8" : "16";
                SCOPED_TRACE(name + ", " + fs::path(photo).filename().string() + ", -bi " + bits);
                const fs::path out = dir / (fs::path(photo).stem().string() + "_" + bits + ".tif");
                fs::remove(out);
                const auto r =
                    tvtest::run_tool({TV_BATCHRUNNER, "-x", entry.path().string(), "-s", "tif",
                                      "-bi", bits, "-o", out.string(), "-i1", photo});
                if (name.rfind("Fusion", 0) == 0) {
                    EXPECT_NE(r.exitCode, 0);
                    EXPECT_NE(r.err.find("number of input images is 1"), std::string::npos)
                        << r.err;
                    EXPECT_FALSE(fs::exists(out));
                    continue;
                }
                ASSERT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(tvtest::run_tool({"identify", "-format", "%z", out.string()}).out, bits);
                result[k] = tvtest::read_rgb16(out, dir);
                ASSERT_FALSE(result[k].px.empty()) << out;
                const tvtest::RowFind black = tvtest::black_rows(result[k]);
                EXPECT_EQ(black.count, 0)
                    << "black rows of " << result[k].h << " from row " << black.first;
                if (photo == jpg)
                    tvtest::run_tool({"convert", out.string(), "-depth", "8",
                                      (tvtest::build_dir() / "looks" / "batchrunner" /
                                       ("one_" + name + "_" + bits + ".png"))
                                          .string()});
            }
            if (result[0].px.empty() || result[1].px.empty()) continue;
            ++rendered;
            SCOPED_TRACE(name + ", " + fs::path(photo).filename().string());
            ASSERT_EQ(result[0].w, result[1].w);
            ASSERT_EQ(result[0].h, result[1].h);
            // Row by row, the mean difference on the 8-bit scale.
            const tvtest::RowApart apart = tvtest::worst_row_apart(result[0], result[1]);
            EXPECT_LT(apart.mean, 1.5) << "row " << apart.row << " of the 16-bit result apart";
        }
    }
    EXPECT_EQ(rendered, 8) << "the four tone-mapping presets on both photographs";
}

}  // namespace
