// The bracketed and single-photo runs end to end on downsized copies of
// real photographs: report texts, written files checked with outside tools,
// and PNGs of the results under build/looks/batch/ to look at.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "AppPaths.h"
#include "BracketedRun.h"
#include "SinglePhotoRun.h"
#include "UserDefaults.h"
#include "exiftool.h"
#include "image_files.h"
#include "replacing_rows.h"
#include "test_support.h"
#include "wq_settings.h"

using namespace tvbatch;
namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

fs::path brackets() {
    return tvtest::shared_testdata() / "brackets";
}

// A downsized copy that keeps the photograph's metadata (ImageMagick keeps
// the EXIF and GPS blocks of a JPEG).
void shrink(const fs::path& src, const fs::path& dst, const std::string& geometry,
            std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"convert", src.string(), "-resize", geometry};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(dst.string());
    const auto r = tvtest::run_tool(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

QByteArray defaults(int method) {
    QByteArray p(240, '\0');
    def_param(method, reinterpret_cast<float*>(p.data()));
    return p;
}

std::string text(const QString& s) {
    return s.toStdString();
}

std::string tool(const std::vector<std::string>& argv) {
    const auto r = tvtest::run_tool(argv);
    EXPECT_EQ(r.exitCode, 0) << argv[0] << ": " << r.err;
    return r.out + r.err;
}

// Saves a PNG of a written result for the eye.
void look(const fs::path& file, const std::string& name) {
    const fs::path dir = tvtest::build_dir() / "looks" / "batch";
    fs::create_directories(dir);
    tool({"convert", file.string() + "[0]", "-depth", "8", (dir / (name + ".png")).string()});
}

// The set-buffer slot of one photograph (RGB, 8 or 16 bits) as a PNG for
// the eye, under build/looks/batch/.
void lookAtSlot(const BracketedRun& b, int photo, const std::string& name) {
    const fs::path dir = tvtest::build_dir() / "looks" / "batch";
    fs::create_directories(dir);
    const size_t samples = size_t(b.iMax) * b.jMax * 3, bytes = size_t(b.bps / 8);
    const uint8_t* slot = b.imagesBufData.data() + samples * bytes * photo;
    std::string ppm = "P6\n" + std::to_string(b.iMax) + " " + std::to_string(b.jMax) + "\n" +
                      (b.bps == 16 ? "65535" : "255") + "\n";
    for (size_t k = 0; k < samples; ++k)
        if (b.bps == 16) {  // PPM holds 16-bit samples big-endian
            uint16_t v;
            std::memcpy(&v, slot + 2 * k, 2);
            ppm += char(v >> 8);
            ppm += char(v & 0xFF);
        } else {
            ppm += char(slot[k]);
        }
    const fs::path at = dir / (name + ".ppm");
    tvtest::write_file(at, ppm.data(), ppm.size());
    tool({"convert", at.string(), (dir / (name + ".png")).string()});
    fs::remove(at);
}

class BatchRun : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(brackets())) GTEST_SKIP() << "shared test data absent: " << brackets();
        for (const char* t : {"convert", "tiffinfo", "exiftool", "exrheader", "djpeg", "identify"})
            if (!tvtest::have_tool(t)) GTEST_SKIP() << t << " missing";
        UserDefaults::useFileForTesting(q(dir_ / "defaults.ini"));
    }
    tvtest::TempDir dir_;
};

}  // namespace

// St Louis arch: four JPEG exposures with EXIF and GPS. Merge to an EXR
// file, render with the gradient-domain, a local and a fusion method, save
// 16-bit TIFF; then JPEG and 8-bit TIFF.
TEST_F(BatchRun, BracketedSetRendersEveryFamilyWithMetadata) {
    const fs::path src = dir_ / "arch";
    fs::create_directories(src);
    int i = 0;
    for (const char* n : {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
                          "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"})
        shrink(brackets() / "stlouis_arch" / n, src / ("arch" + std::to_string(++i) + ".jpg"),
               "120x");
    for (int saveAs : {0, 2}) {  // TIFF 8-bit is saved by the runs below
        BracketedRun b;
        b.options.sourcePath = q(src);
        b.options.destPath = q(src);
        b.options.bracketsIndex = 3;
        b.options.generateHDR = saveAs == 0;
        b.options.saveHDR = 1;
        b.options.saveAs = saveAs;
        b.options.namingOption = 2;
        b.options.nbProc = 2;
        b.options.contrastPreset = saveAs == 2 ? "Medium Contrast" : "None";
        b.options.sharpenPreset = saveAs == 2 ? "Mild Sharpening" : "None";
        b.options.renderings = {
            {1, "Zizudir Evoziviz Custom Settings 1", "Custom Settings", defaults(1)},
            {3, "Devareze Rivudorid Custom Settings 1", "Custom Settings", defaults(3)},
            {10, "Fusion/Natural Custom Settings 1", "Custom Settings", defaults(10)}};
        const RunCounts c = b.runBatch();
        b.endBatch(c);
        EXPECT_EQ(c.errors, 0) << text(b.report.text());
        // Three renderings and the merged image (a file of its own, or the
        // temporary one the renderings read).
        EXPECT_EQ(c.processed, 4) << text(b.report.text());
        const fs::path res = b.resPath.toStdString();
        const std::string ext = saveAs == 2 ? ".jpg" : ".tif";
        for (const char* label : {"Evoziviz1", "Rivudorid1", "Natural1"}) {
            const fs::path f = res / ("01" + std::string(label) + ext);
            ASSERT_TRUE(fs::exists(f)) << f << "\n" << text(b.report.text());
            if (saveAs == 2) {
                const auto r =
                    tvtest::run_tool({"djpeg", "-outfile", (dir_ / "x.ppm").string(), f.string()});
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_NE(tool({"identify", f.string()}).find("120x"), std::string::npos);
            } else {
                const std::string info = tool({"tiffinfo", f.string()});
                EXPECT_NE(info.find(saveAs == 0 ? "Bits/Sample: 16" : "Bits/Sample: 8"),
                          std::string::npos)
                    << info;
            }
            const std::string meta = tool({"exiftool", "-a", "-G1", "-GPSLatitude", "-GPSVersionID",
                                           "-Model", "-ExposureTime", "-XMP:all", f.string()});
            EXPECT_NE(meta.find("GPS Version ID"), std::string::npos) << meta;
            EXPECT_NE(meta.find("Exposure Time"), std::string::npos) << meta;
            EXPECT_NE(meta.find("[XMP-"), std::string::npos) << "settings XMP: " << meta;
            // The writers and the metadata copy leave nothing for the
            // outside readers to remark on, but for what a TIFF with GPS
            // data cannot avoid.
            tvtest::expect_reads_cleanly(f, {tvtest::kTiffGpsProcessingMethod});
            look(f, std::string("arch_") + label + "_" + std::to_string(saveAs));
        }
        if (saveAs == 0) {
            const fs::path exr = res / "01.exr";
            ASSERT_TRUE(fs::exists(exr)) << text(b.report.text());
            EXPECT_NE(tool({"exrheader", exr.string()}).find("(0 0) - (119 "), std::string::npos);
        }
        // The HDR file that served only the renderings is gone.
        EXPECT_FALSE(fs::exists(res / "01.hdr"));
    }
}

// The merged image's OpenEXR save that fails, the merge having succeeded,
// is reported as the save's failure with the converter's words, as
// batchrunner reports it, never as a failed merge.
TEST_F(BatchRun, AFailedOpenExrSaveIsReportedAsTheSave) {
    const fs::path src = dir_ / "arch", tools = dir_ / "tools";
    fs::create_directories(src);
    fs::create_directories(tools);
    int i = 0;
    for (const char* n : {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
                          "StLouisArchMultExpEV+1.18.jpeg"})
        shrink(brackets() / "stlouis_arch" / n, src / ("arch" + std::to_string(++i) + ".jpg"),
               "120x");
    AppPaths::setToolsFolder(q(tools));
    const struct {
        const char* script;
        const char* line;
    } cases[] = {
        {"#!/bin/sh\nexit 0\n",
         "## Error when saving OpenEXR image: the OpenEXR converter wq_exr2 exited as if it had "
         "saved, but wrote nothing\r\n"},
        {"#!/bin/sh\nexit 3\n",
         "## Error when saving OpenEXR image: the OpenEXR converter wq_exr2 failed with exit "
         "status 3 (its words are in the log)\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::ofstream(tools / "wq_exr2") << c.script;
        fs::permissions(tools / "wq_exr2", fs::perms::owner_all);
        BracketedRun b;
        b.options.sourcePath = q(src);
        b.options.destPath = q(src);
        b.options.bracketsIndex = 2;
        b.options.generateHDR = true;
        b.options.saveHDR = 1;
        b.options.namingOption = 2;
        b.options.nbProc = 2;
        b.options.renderings = {
            {1, "Zizudir Evoziviz Custom Settings 1", "Custom Settings", defaults(1)}};
        const RunCounts counts = b.runBatch();
        b.endBatch(counts);
        const std::string report = text(b.report.text());
        EXPECT_NE(report.find(c.line), std::string::npos) << report;
        EXPECT_EQ(report.find("Error when processing HDR merge"), std::string::npos) << report;
        EXPECT_GE(counts.errors, 1) << report;
        EXPECT_FALSE(fs::exists(b.resPath.toStdString() + "/01.exr")) << report;
    }
    AppPaths::setToolsFolder(QString());
}

// Venice: a handheld bracket with moving laundry; aligned and merged with
// ghost removal, then fused.
TEST_F(BatchRun, HandheldSetWithAlignmentAndGhostRemoval) {
    const fs::path src = dir_ / "venice";
    fs::create_directories(src);
    for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        shrink(brackets() / "venice_handheld_aeb" / n, src / n, "120x");
    for (bool ghost : {false, true}) {
        BracketedRun b;
        b.options.sourcePath = q(src);
        b.options.destPath = q(src);
        b.options.bracketsIndex = 2;
        b.options.align = true;
        b.options.ghost = ghost;
        b.options.ghostStrength = 50;
        b.options.noiseReduction = ghost;
        b.options.saveAs = 1;
        b.options.nbProc = 2;
        b.options.renderings = {
            {2, "Zode Zidezivava Custom Settings 1", "Custom Settings", defaults(2)},
            {11, "Fusion/Intensive Custom Settings 1", "Custom Settings", defaults(11)}};
        const RunCounts c = b.runBatch();
        EXPECT_EQ(c.errors, 0) << text(b.report.text());
        // Two renderings and the temporary merged image.
        EXPECT_EQ(c.processed, 3) << text(b.report.text());
        const std::string r = text(b.report.text());
        EXPECT_NE(r.find("> Aligning images...\r\n"), std::string::npos) << r;
        EXPECT_EQ(r.find("> Reducing noise...\r\n") != std::string::npos, ghost) << r;
        for (const char* label : {"Zidezivava1", "Intensive1"}) {
            const fs::path f = fs::path(b.resPath.toStdString()) /
                               ("Set01" + std::string(label) + "3from_IMG_4209.tif");
            ASSERT_TRUE(fs::exists(f)) << f << "\n" << r;
            EXPECT_NE(tool({"tiffinfo", f.string()}).find("Bits/Sample: 8"), std::string::npos);
            look(f, std::string("venice_") + label + (ghost ? "_ghost" : ""));
        }
    }
}

// The whole report of runs over a folder with two sets, an empty folder, a
// results name taken by a plain file, a stop after a rendering, and the
// subfolder pass over both folders.
// The merged image counts as processed also when it only serves the
// renderings: a set whose every rendering fails ends "completed" with its
// errors and the results folder, not "could not proceed". Sets of
// subfolders are numbered by their folder from 0; interleaved subfolders
// are one folder pass, so every set is number 0 and the names take the
// free numbers.
TEST_F(BatchRun, MergedImagesAndSetsOfSubfolders) {
    {
        const fs::path src = dir_ / "tiny";
        fs::create_directories(src);
        int i = 0;
        for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
            shrink(brackets() / "venice_handheld_aeb" / n,
                   src / ("t" + std::to_string(++i) + ".jpg"), "8x");
        BracketedRun b;
        b.options.sourcePath = q(src);
        b.options.destPath = q(src);
        b.options.bracketsIndex = 2;
        b.options.nbProc = 1;
        // 8 x 12 pixels: too small for the Zizudir Evoziviz.
        b.options.renderings = {{1, "Evo", "Preset", defaults(1)}};
        const RunCounts c = b.runBatch();
        b.endBatch(c);
        EXPECT_EQ(c.processed, 1);
        EXPECT_EQ(c.errors, 1);
        const std::string r = text(b.report.text());
        EXPECT_NE(r.find("## Error when rendering with Evo\r\n"), std::string::npos) << r;
        EXPECT_NE(r.find("*** Batch completed - 1 error(s)  0 warning(s)\r\nResults are in:\r" +
                         (src / "TonvantaraResults1").string() + "\r\n"),
                  std::string::npos)
            << r;
        // The temporary merged image is gone.
        EXPECT_TRUE(fs::is_empty(src / "TonvantaraResults1"));
    }
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode == 0 ? "each subfolder on its own" : "interleaved");
        const fs::path src = dir_ / ("sub" + std::to_string(mode)), out = src / "out";
        for (const char* f : {"A", "B"}) fs::create_directories(src / "folders" / f);
        fs::create_directories(out);
        int i = 0;
        for (const char* f : {"A", "B"})
            for (const char* n : {"IMG_4209.jpg", "IMG_4211.jpg"})
                shrink(brackets() / "venice_handheld_aeb" / n,
                       src / "folders" / f / ("s" + std::to_string(++i) + ".jpg"), "40x");
        BracketedRun b;
        b.options.sourcePath = q(src / "folders");
        b.options.destPath = q(out);
        b.options.processSubfolders = true;
        b.options.subfolderProcess = mode;
        b.options.bracketsIndex = 1;  // sets of 2
        b.options.generateHDR = true;
        b.options.skipTonemapping = true;
        b.options.namingOption = 2;
        b.options.nbProc = 1;
        const RunCounts c = b.runBatch();
        EXPECT_EQ(c.errors, 0) << text(b.report.text());
        EXPECT_EQ(c.processed, 2) << text(b.report.text());
        QStringList names = QDir(q(out)).entryList(QDir::Files, QDir::Name);
        // Each on its own: folder A is set 0, folder B set 1. Interleaved:
        // one pass (folder 0) holding both sets.
        EXPECT_EQ(names, mode == 0 ? QStringList({"00.hdr", "01.hdr"})
                                   : QStringList({"00.hdr", "00_1.hdr"}));
    }
}

TEST_F(BatchRun, ReportTextsAreExact) {
    const fs::path a = dir_ / "src" / "A", e = dir_ / "src" / "B";
    fs::create_directories(a);
    fs::create_directories(e);
    int i = 0;
    for (int set = 0; set < 2; ++set)
        for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
            shrink(brackets() / "venice_handheld_aeb" / n, a / ("v" + std::to_string(++i) + ".jpg"),
                   "60x");
    fs::create_directories(a / "TonvantaraResults1");
    auto make = [&](const fs::path& src) {
        auto b = std::make_unique<BracketedRun>();
        b->options.sourcePath = q(src);
        b->options.destPath = q(src);
        b->options.bracketsIndex = 2;
        b->options.saveAs = 1;
        b->options.namingOption = 2;
        b->options.nbProc = 1;
        b->options.renderings = {{2, "Zode Default", "Preset", defaults(2)}};
        return b;
    };
    {
        auto b = make(a);
        b->endBatch(b->runBatch());
        const QString res = q(a / "TonvantaraResults2");
        EXPECT_EQ(text(b->report.text()),
                  "> Loading 3 images starting from v1.jpg \r\n"
                  "> Tone Mapping with Preset Zode Default ...\r\n"
                  "> Loading 3 images starting from v4.jpg \r\n"
                  "> Tone Mapping with Preset Zode Default ...\r\n"
                  "*** Batch successfully completed ***\r\n"
                  "Results are in:\r" +
                      text(res) + "\r\n");
        EXPECT_TRUE(fs::exists(a / "TonvantaraResults2" / "01.tif"));
        EXPECT_TRUE(fs::exists(a / "TonvantaraResults2" / "02.tif"));
        // Only the two results: the HDR files served the renderings.
        EXPECT_EQ(QDir(res).entryList(QDir::Files).size(), 2);
    }
    {
        auto b = make(e);
        b->endBatch(b->runBatch());
        EXPECT_EQ(text(b->report.text()),
                  "## The batch could not find bracketed images to process.\r\n\r\n"
                  "*** Batch could not proceed");
        EXPECT_TRUE(fs::is_directory(e / "TonvantaraResults1"));
    }
    {
        const fs::path blocked = dir_ / "blocked";
        fs::create_directories(blocked);
        std::ofstream(blocked / "TonvantaraResults1") << "x";
        auto b = make(a);
        b->options.destPath = q(blocked);
        b->endBatch(b->runBatch());
        EXPECT_EQ(text(b->report.text()), "## Could not create directory " +
                                              (blocked / "TonvantaraResults1").string() +
                                              " - Batch stopped*** Batch could not proceed");
    }
    {
        auto b = make(a);
        BracketedRun* raw = b.get();
        b->report.setSink([raw](const QString& piece) {
            if (piece.startsWith("> Tone Mapping")) raw->stopBatch.store(1);
        });
        const RunCounts c = b->runBatch();
        b->endBatch(c);
        EXPECT_EQ(text(b->report.text()),
                  "> Loading 3 images starting from v1.jpg \r\n"
                  "> Tone Mapping with Preset Zode Default ...\r\n"
                  "*** Batch stopped by user");
        EXPECT_EQ(c.processed, 2);  // the rendering and the temporary merged image
        EXPECT_TRUE(fs::exists(a / "TonvantaraResults3" / "01.tif"));
        EXPECT_EQ(QDir(q(a / "TonvantaraResults3")).entryList(QDir::Files).size(), 1);
    }
    {
        // Subfolders each on their own: straight into the destination; all
        // sets of a folder carry the folder's index, so the second result
        // gets "_1".
        fs::remove_all(a / "TonvantaraResults1");
        fs::remove_all(a / "TonvantaraResults2");
        fs::remove_all(a / "TonvantaraResults3");
        fs::remove_all(e / "TonvantaraResults1");
        const fs::path out = dir_ / "out";
        fs::create_directories(out);
        auto b = make(dir_ / "src");
        b->options.destPath = q(out);
        b->options.processSubfolders = true;
        b->endBatch(b->runBatch());
        EXPECT_EQ(text(b->report.text()),
                  "> Loading 3 images starting from v1.jpg \r\n"
                  "> Tone Mapping with Preset Zode Default ...\r\n"
                  "> Loading 3 images starting from v4.jpg \r\n"
                  "> Tone Mapping with Preset Zode Default ...\r\n"
                  "## The 'Process subfolders' option is checked, but the batch could not find "
                  "bracketed images to process in the subfolders.\r\n\r\n"
                  "*** Batch completed - 1 error(s)  0 warning(s)\r\n"
                  "Results are in:\r" +
                      out.string() + "\r\n");
        EXPECT_TRUE(fs::exists(out / "00.tif"));
        EXPECT_TRUE(fs::exists(out / "00_1.tif"));
    }
}

// The single-photo run over every kind of source.
TEST_F(BatchRun, SinglePhotoRunReportsEveryFile) {
    const fs::path src = dir_ / "single";
    fs::create_directories(src);
    const fs::path photo = brackets() / "venice_handheld_aeb" / "IMG_4209.jpg";
    shrink(photo, src / "a.jpg", "80x");
    shrink(photo, src / "b8.tif", "80x", {"-depth", "8", "-compress", "lzw"});
    shrink(photo, src / "c16.tif", "80x", {"-depth", "16"});
    shrink(photo, src / "d_rgba.tif", "80x", {"-depth", "16", "-alpha", "on"});
    shrink(photo, src / "e_grey.tif", "80x", {"-colorspace", "Gray", "-depth", "16"});
    shrink(photo, src / "f12.tif", "80x", {"-depth", "12"});
    shrink(photo, src / "f32.tif", "80x", {"-depth", "32"});  // unsigned integers
    fs::copy_file(tvtest::shared_testdata() / "hdr" / "rgb_32x32.hdr", src / "g.hdr");
    fs::copy_file(tvtest::shared_testdata() / "exr" / "Carrots.exr", src / "h.exr");
    {
        // A Radiance file whose pixels end early.
        const auto bytes = tvtest::read_file(tvtest::shared_testdata() / "hdr" / "rgb_32x32.hdr");
        tvtest::write_file(src / "i_cut.hdr", bytes.data(), bytes.size() / 3);
    }
    SinglePhotoRun c;
    c.options.sourcePath = q(src);
    c.options.processCustomSettings = true;
    c.options.customSettingsTitle = "Zode Zidezivava";
    c.options.tmParam[1] = defaults(2);
    c.options.saveLDR = 1;
    c.options.suffix = "_tm";
    c.options.saveCustomSettings = true;
    c.options.nbProc = 2;
    const RunCounts n = c.runBatch();
    const std::string res = c.resPath.toStdString();
    EXPECT_EQ(text(c.report.text()),
              "Tone Mapping with Zode Zidezivava: a.jpg\r\n"
              "Tone Mapping with Zode Zidezivava: b8.tif\r\n"
              "Tone Mapping with Zode Zidezivava: c16.tif\r\n"
              "Tone Mapping with Zode Zidezivava: d_rgba.tif\r\n"
              "## Only RGB color images are supported - found number of samples per pixel is 1  "
              "for file: e_grey.tif\r\n"
              "## Unsupported Bit Depth: 12  for file: f12.tif\r\n"
              "## Unsupported Bit Depth: 32  for file: f32.tif\r\n"
              "Tone Mapping with Zode Zidezivava: g.hdr\r\n"
              "Tone Mapping with Zode Zidezivava: h.exr\r\n"
              "## Could not load i_cut.hdr \r\n"
              "*** Batch completed - 4 error(s)  0 warning(s)\r\n"
              "Results are in:\r" +
                  res + "\r\n");
    EXPECT_EQ(n.processed, 6);
    EXPECT_EQ(res, (src / "TonvantaraConversion1").string());
    EXPECT_TRUE(fs::exists(fs::path(res) / "ZodeZidezivava.xmp"));
    for (const char* f :
         {"a_tm.tif", "b8_tm.tif", "c16_tm.tif", "d_rgba_tm.tif", "g_tm.tif", "h_tm.tif"}) {
        const fs::path p = fs::path(res) / f;
        ASSERT_TRUE(fs::exists(p)) << p;
        const std::string info = tool({"tiffinfo", p.string()});
        EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
        EXPECT_NE(info.find("Samples/Pixel: 3"), std::string::npos) << info;
        tvtest::expect_reads_cleanly(p);
        look(p, std::string("single_") + f);
    }
    // Metadata copied from a JPEG source, none from an HDR source.
    EXPECT_NE(tool({"exiftool", "-Model", (fs::path(res) / "a_tm.tif").string()}).find("Canon"),
              std::string::npos);
}

// A photograph with a range that the conversion makes flat (a dark 16-bit
// grey, 291 to 694, with a 2 x 2 star of 3000: every other sample is read
// as the star) is refused in words true of it, at either depth; a
// photograph flat itself keeps the flat words. Nothing is written for them.
TEST(SinglePhotoBatch, APhotographFlatOnlyAfterItsConversionIsToldSo) {
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    UserDefaults::useFileForTesting(q(dir / "defaults.ini"));
    const fs::path src = dir / "single";
    fs::create_directories(src);
    // The single-photo batch takes colour photographs: the grey in three
    // equal channels.
    const std::string star = (tvtest::fixtures() / "grey16_star.tif").string();
    tool({"convert", star, "-type", "TrueColor", "-depth", "16", (src / "a16.tif").string()});
    tool({"convert", star, "-type", "TrueColor", "-depth", "8", (src / "b8.tif").string()});
    tool({"convert", "-size", "32x32", "xc:gray50", "-type", "TrueColor", "-depth", "16",
          (src / "c_flat.tif").string()});
    SinglePhotoRun c;
    c.options.sourcePath = q(src);
    c.options.processCustomSettings = true;
    c.options.customSettingsTitle = "Zode Zidezivava";
    c.options.tmParam[1] = defaults(2);
    c.options.saveLDR = 1;
    c.options.nbProc = 2;
    const RunCounts n = c.runBatch();
    // Each refusal follows its file's line, as every rendering failure of
    // the run does.
    EXPECT_EQ(text(c.report.text()),
              "Tone Mapping with Zode Zidezivava: a16.tif"
              "## Error when rendering with Zode Zidezivava: the photograph has a range of "
              "brightness, but this method reads all its tones below about 1280 of 65535 as one, "
              "the darkest of the others, and what remains has no range\r\n\r\n"
              "Tone Mapping with Zode Zidezivava: b8.tif"
              "## Error when rendering with Zode Zidezivava: the photograph has a range of "
              "brightness, but this method reads all its tones below 5 of 255 as one, the darkest "
              "of the others, and what remains has no range\r\n\r\n"
              "Tone Mapping with Zode Zidezivava: c_flat.tif"
              "## Error when rendering with Zode Zidezivava: the picture is flat: every pixel has "
              "the same brightness, so there is no range of brightness to map\r\n\r\n"
              "*** Batch could not proceed\r\n");
    EXPECT_EQ(n.errors, 3);
    for (const char* f : {"a16.tif", "b8.tif", "c_flat.tif"})
        EXPECT_FALSE(fs::exists(fs::path(c.resPath.toStdString()) / f)) << f;
}

// The batch window's single photographs at 16 bits and at 8, from an 8-bit
// JPEG and a 16-bit TIFF: every method writes the picture whole at the depth
// asked for (no black row), and the 16-bit result agrees with the 8-bit one
// row by row.
TEST(SinglePhotoBatch, EveryMethodWritesThePictureWholeAtEitherDepth) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir dir;
    UserDefaults::useFileForTesting(q(dir / "defaults.ini"));
    const fs::path src = dir / "single";
    fs::create_directories(src);
    const fs::path photo = tvtest::fixtures() / ".." / ".." / "samples" / "venice" / "IMG_4210.jpg";
    shrink(photo, src / "a8.jpg", "240x");
    shrink(photo, src / "b16.tif", "240x", {"-depth", "16"});
    const char* titles[4] = {"Zizudir Evoziviz", "Zode Zidezivava", "Devareze Rivudorid",
                             "Ravu Radedovo"};
    for (int method = 1; method <= 4; ++method) {
        for (const char* stem : {"a8", "b16"}) {
            tvtest::Rgb16 result[2];
            for (int k = 0; k < 2; ++k) {
                const int bits = k == 0 ? 8 : 16;
                SCOPED_TRACE(std::string(titles[method - 1]) + ", " + stem + ", " +
                             std::to_string(bits) + " bits");
                SinglePhotoRun c;
                c.options.sourcePath = q(src);
                c.options.processCustomSettings = true;
                c.options.customSettingsTitle = titles[method - 1];
                c.options.tmParam[method - 1] = defaults(method);
                c.options.saveLDR = bits == 8 ? 1 : 0;
                c.options.suffix = "_tm";
                c.options.nbProc = 2;
                const RunCounts n = c.runBatch();
                ASSERT_EQ(n.processed, 2) << text(c.report.text());
                const fs::path out =
                    fs::path(c.resPath.toStdString()) / (std::string(stem) + "_tm.tif");
                EXPECT_EQ(tool({"identify", "-format", "%z", out.string()}), std::to_string(bits));
                result[k] = tvtest::read_rgb16(out, dir);
                ASSERT_FALSE(result[k].px.empty()) << out;
                const tvtest::RowFind black = tvtest::black_rows(result[k]);
                EXPECT_EQ(black.count, 0)
                    << "black rows of " << result[k].h << " from row " << black.first;
                if (std::string(stem) == "a8")
                    look(out, "single_m" + std::to_string(method) + "_" + std::to_string(bits));
            }
            SCOPED_TRACE(std::string(titles[method - 1]) + ", " + stem);
            ASSERT_EQ(result[0].w, result[1].w);
            ASSERT_EQ(result[0].h, result[1].h);
            // Row by row, the mean difference on the 8-bit scale.
            const tvtest::RowApart apart = tvtest::worst_row_apart(result[0], result[1]);
            EXPECT_LT(apart.mean, 1.5) << "row " << apart.row << " of the 16-bit result apart";
        }
    }
}

// Loading rules with the large-image thresholds lowered through the test
// seam: a 16-bit set stored at 8 bits, and Fusion/Natural sent to its
// temporary files, which are gone afterwards. Then the loading errors.
TEST_F(BatchRun, LoadingRulesAndErrors) {
    const fs::path src = dir_ / "t16";
    const fs::path tmp = dir_ / "scratch";
    fs::create_directories(src);
    fs::create_directories(tmp);
    UserDefaults::standard().setObject("FolderTemporaryFiles", q(tmp));
    UserDefaults::standard().setObject("TifAsRaw", "NO");
    int i = 0;
    for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        shrink(brackets() / "venice_handheld_aeb" / n, src / ("p" + std::to_string(++i) + ".tif"),
               "64x", {"-depth", "16"});
    BracketedRun b;
    b.options.nbProc = 2;
    b.options.bracketsIndex = 2;
    b.options.sourcePath = q(src);
    getAndSetPathListFromFolder(b.options.sourcePath, b.options, b.lists);
    filterFileList(b.options, b.lists);
    ASSERT_EQ(b.lists.bracketList, (std::vector<int>{3}));
    b.limits.bufferFloorBytes = 0;
    ASSERT_EQ(b.loadImagesBufData(3, 0, 1, 1, -1, nullptr), 0) << text(b.report.text());
    EXPECT_EQ(b.bps, 16);
    EXPECT_EQ(b.imagesBufData.size(), size_t(64) * 96 * 3 * 2 * 3);
    b.limits.reduceTo8BitsPixels = int64_t(64) * 96 * 3;  // reached: stored at 8 bits
    ASSERT_EQ(b.loadImagesBufData(3, 0, 1, 1, -1, nullptr), 0);
    EXPECT_EQ(b.bps, 8);
    EXPECT_EQ(b.imagesBufData.size(), size_t(64) * 96 * 3 * 3);

    b.limits.fusionScratchBytes = 1;
    const RenderResult r =
        b.hdrProcessBracketWithPreset({10, "Natural", "Preset", defaults(10)}, -1, QString());
    ASSERT_TRUE(r.ok()) << r.code;
    EXPECT_EQ(r.image.size(), size_t(64) * 96 * 3 * 2);  // 8-bit set, TIFF 16-bit wanted
    EXPECT_TRUE(fs::is_empty(tmp)) << "temporary files left in " << tmp;

    // A set whose photographs disagree: every disagreement is one line.
    shrink(brackets() / "venice_handheld_aeb" / "IMG_4211.jpg", src / "p4.tif", "48x");
    b.lists.filteredPathList = {q(src / "p1.tif"), q(src / "p4.tif"), q(src / "p2.tif")};
    b.report.clear();
    EXPECT_EQ(b.loadImagesBufData(3, 0, 1, 1, -1, nullptr), 1);
    EXPECT_EQ(text(b.report.text()),
              "## Inconsistent image information - Dimension of first image in bracketed set is  "
              "64 x 96   but is  48 x 72  for image file: p4.tif\r\n");
}

// The set buffer holds the same bytes whatever the thread count: JPEG
// photographs (decoded ahead), 16-bit TIFFs kept at 16 bits and stored at 8.
TEST_F(BatchRun, SetBufferIsTheSameForAnyThreadCount) {
    const fs::path src = dir_ / "s";
    fs::create_directories(src);
    int i = 0;
    for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}) {
        ++i;
        const fs::path from = brackets() / "venice_handheld_aeb" / n;
        // Large enough for the copy to be split over threads.
        shrink(from, src / ("p" + std::to_string(i) + ".jpg"), "640x");
        shrink(from, src / ("p" + std::to_string(i) + ".tif"), "640x", {"-depth", "16"});
    }
    struct Case {
        const char* ext;
        int type;
        int64_t reduceAt;  // pixels from which 16-bit sets are stored at 8 bits
    } cases[] = {{".jpg", 2, INT64_MAX}, {".tif", 1, INT64_MAX}, {".tif", 1, 1}};
    for (const Case& c : cases) {
        std::vector<uint8_t> one;
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(c.reduceAt) + ", " +
                         std::to_string(threads) + " threads");
            BracketedRun b;
            b.options.nbProc = threads;
            for (int k = 1; k <= 3; ++k)
                b.lists.filteredPathList << q(src / ("p" + std::to_string(k) + c.ext));
            b.limits.bufferFloorBytes = 0;
            b.limits.reduceTo8BitsPixels = c.reduceAt;
            ASSERT_EQ(b.loadImagesBufData(3, 0, c.type, 1, -1, nullptr), 0)
                << text(b.report.text());
            EXPECT_EQ(b.bps, c.type == 2 || c.reduceAt == 1 ? 8 : 16);
            if (threads == 1)
                one = b.imagesBufData;
            else
                EXPECT_EQ(b.imagesBufData, one);
        }
    }
}

// ImageMagick writes any all-grey frame as one-sample grey by itself (a
// blown-out white exposure, a neutral one), so a bracket may mix grey and
// colour frames. The grey frame gives its grey to all three channels: a
// grey scene stays grey, and the set and its merge are those of the
// all-RGB copy of the same frames, wherever the grey frame stands, at 8 and
// 16 bits, with an alpha sample too.
TEST(BatchGreyFrames, AGreyFrameMergesAsItsColourCopy) {
    for (const char* t : {"convert", "identify"})
        if (!tvtest::have_tool(t)) GTEST_SKIP() << t << " missing";
    tvtest::TempDir dir;
    UserDefaults::useFileForTesting(q(dir / "defaults.ini"));
    // A grey scene with edges in every direction and rows that differ, so
    // a sample taken from a neighbour or from the next row shows.
    const fs::path scene = dir / "scene.png";
    tool({"convert", "-size", "48x32", "gradient:gray15-gray85", "(", "-size", "48x32",
          "pattern:checkerboard", "-colorspace", "Gray", "-evaluate", "add", "30%", ")", "-compose",
          "multiply", "-composite", scene.string()});
    struct Case {
        const char* name;
        const char* ext;
        int type;  // the batch's file type code
        int depth;
        const char* greyType;  // how ImageMagick writes the grey frame
        const char* channels;  // what identify then reports of it
        int greyAt;
    } cases[] = {
        {"jpeg8-grey-first", ".jpg", 2, 8, "Grayscale", "gray", 0},
        {"jpeg8-grey-middle", ".jpg", 2, 8, "Grayscale", "gray", 1},
        {"tiff8-grey-last", ".tif", 1, 8, "Grayscale", "gray", 2},
        {"tiff16-grey-first", ".tif", 1, 16, "Grayscale", "gray", 0},
        {"tiff16-grey-last", ".tif", 1, 16, "Grayscale", "gray", 2},
        {"tiff8-grey-alpha-middle", ".tif", 1, 8, "GrayscaleAlpha", "graya", 1},
        {"tiff16-grey-alpha-last", ".tif", 1, 16, "GrayscaleAlpha", "graya", 2},
    };
    const char* const gains[] = {"0.35", "1", "2.5"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mixedDir = dir / c.name / "mixed", rgbDir = dir / c.name / "rgb";
        fs::create_directories(mixedDir);
        fs::create_directories(rgbDir);
        auto load = [&](const fs::path& folder, BracketedRun& b) {
            for (int k = 0; k < 3; ++k)
                b.lists.filteredPathList << q(folder / ("p" + std::to_string(k) + c.ext));
            b.options.nbProc = 3;
            b.limits.bufferFloorBytes = 0;
            ASSERT_EQ(b.loadImagesBufData(3, 0, c.type, 1, -1, nullptr), 0)
                << text(b.report.text());
        };
        for (int k = 0; k < 3; ++k) {
            const std::string file = "p" + std::to_string(k) + c.ext;
            const std::vector<std::string> exposure = {
                "convert", scene.string(),         "-evaluate", "multiply", gains[k],
                "-depth",  std::to_string(c.depth)};
            auto write = [&](const char* type, const fs::path& to) {
                std::vector<std::string> argv = exposure;
                argv.insert(argv.end(), {"-type", type, to.string()});
                tool(argv);
            };
            write(k == c.greyAt ? c.greyType : "TrueColor", mixedDir / file);
            write("TrueColor", rgbDir / file);
        }
        // The frames are what the case says: one grey frame among colour ones.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(tool({"identify", "-format", "%[channels]",
                            (mixedDir / ("p" + std::to_string(k) + c.ext)).string()}),
                      k == c.greyAt ? c.channels : "srgb")
                << "frame " << k;

        BracketedRun mixed, rgb;
        load(mixedDir, mixed);
        load(rgbDir, rgb);
        ASSERT_EQ(mixed.spp, 3);
        ASSERT_EQ(mixed.bps, c.depth);
        lookAtSlot(mixed, c.greyAt, std::string("grey-frame-") + c.name);
        ASSERT_EQ(mixed.imagesBufData.size(), rgb.imagesBufData.size());
        EXPECT_TRUE(mixed.imagesBufData == rgb.imagesBufData)
            << "the set differs from its all-RGB copy; the grey frame's slot is in "
            << (tvtest::build_dir() / "looks" / "batch").string();

        const QByteArray hdr = mixed.processGenerateHDR(0, 0.0f, 0, nullptr);
        const QByteArray hdrRgb = rgb.processGenerateHDR(0, 0.0f, 0, nullptr);
        ASSERT_EQ(hdr.size(), qsizetype(48) * 32 * 4);
        EXPECT_TRUE(hdr == hdrRgb) << "the merge differs from that of the all-RGB copy";
        // Row-planar RGBE: w red, w green, w blue mantissas, then w exponents.
        const auto* px = reinterpret_cast<const uint8_t*>(hdr.constData());
        int coloured = 0;
        std::set<int> levels;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 48; ++x) {
                const uint8_t* row = px + y * 48 * 4;
                coloured += row[x] != row[48 + x] || row[x] != row[96 + x];
                levels.insert(row[x] << 8 | row[144 + x]);
            }
        EXPECT_EQ(coloured, 0) << "merged pixels that are not grey";
        EXPECT_GT(levels.size(), 8u) << "the merged scene lost its edges";
    }
}

// A Zode Zidezivava rendering of the merged image handed row by row to the
// JPEG writer on another thread gives the file written after the whole
// rendering, at 8 and 16 bits and for any thread count; a blended rendering
// is not handed on, and the waiting writer then leaves no file.
TEST_F(BatchRun, ZodeRowsHandedToTheJpegWriterGiveTheSameFile) {
    const fs::path src = dir_ / "z";
    fs::create_directories(src);
    int i = 0;
    for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        shrink(brackets() / "venice_handheld_aeb" / n, src / ("p" + std::to_string(++i) + ".jpg"),
               "160x");
    BracketedRun b;
    b.lists.filteredPathList = {q(src / "p1.jpg"), q(src / "p2.jpg"), q(src / "p3.jpg")};
    b.limits.bufferFloorBytes = 0;
    ASSERT_EQ(b.loadImagesBufData(3, 0, 2, 1, -1, nullptr), 0) << text(b.report.text());
    b.hdrImageData = b.processGenerateHDR(0, 0.0f, 0, nullptr);
    ASSERT_FALSE(b.hdrImageData.isEmpty());
    QByteArray zode = defaults(2);
    reinterpret_cast<float*>(zode.data())[2] = 4;  // some contrast
    const RenderingEntry entry{2, "Zode", "Preset", zode};

    auto save = [&](const fs::path& path, std::vector<uint8_t>& image, int bits,
                    RowHandoff* handoff) {
        return b.saveResultImage(q(path), 1, 2, zode, 300, 1, 0, nullptr, nullptr, nullptr, 0,
                                 nullptr, bits, image, nullptr, handoff);
    };
    for (const int saveAs : {1, 0}) {
        b.options.saveAs = saveAs;
        const int bits = b.toneMapOutputBits();
        b.options.nbProc = 1;
        RenderResult whole = b.hdrProcessBracketWithPreset(entry, -1, QString());
        ASSERT_TRUE(whole.ok() && !whole.inHandoff);
        const fs::path wholePath = dir_ / ("whole" + std::to_string(bits) + ".jpg");
        ASSERT_GT(save(wholePath, whole.image, bits, nullptr), 0);
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(threads) + " threads");
            b.options.nbProc = threads;
            RowHandoff handoff;
            ASSERT_TRUE(handoff.allocate(b.jMax, whole.image.size()));
            const fs::path path =
                dir_ / ("rows" + std::to_string(bits) + "_" + std::to_string(threads) + ".jpg");
            int saved = 0;
            std::thread writer([&] { saved = save(path, handoff.image, bits, &handoff); });
            const RenderResult r = b.hdrProcessBracketWithPreset(entry, -1, QString(), &handoff);
            handoff.close();
            writer.join();
            EXPECT_TRUE(r.ok() && r.inHandoff);
            EXPECT_EQ(r.bits, bits);
            EXPECT_TRUE(handoff.complete());
            EXPECT_EQ(saved, b.jMax);
            EXPECT_EQ(tvtest::read_file(path), tvtest::read_file(wholePath));
            EXPECT_EQ(handoff.image, whole.image);
        }
    }
    look(dir_ / "whole8.jpg", "zode_rows_jpg");

    // Blending with the photographs changes the rendering after it is made:
    // it is not handed on.
    QByteArray blended = zode;
    reinterpret_cast<float*>(blended.data())[51] = 40;
    RowHandoff handoff;
    ASSERT_TRUE(handoff.allocate(b.jMax, uint64_t(b.iMax) * b.jMax * 3 * 2));
    const fs::path path = dir_ / "blended.jpg";
    int saved = 0;
    std::thread writer([&] { saved = save(path, handoff.image, 16, &handoff); });
    const RenderResult r =
        b.hdrProcessBracketWithPreset({2, "Zode", "Preset", blended}, -1, QString(), &handoff);
    handoff.close();
    writer.join();
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.inHandoff);
    EXPECT_LT(saved, 0);
    EXPECT_FALSE(fs::exists(path));
}

// Zizudir Evoziviz on a JPEG, a 16-bit TIFF and a Radiance file, saved as
// JPEG into a custom folder twice: names never overwrite, and the working
// temporary file of each photograph is gone.
TEST_F(BatchRun, SinglePhotoEvozivizToJpegNeverOverwrites) {
    const fs::path src = dir_ / "single1", out = dir_ / "out", tmp = dir_ / "scratch";
    fs::create_directories(src);
    fs::create_directories(out);
    fs::create_directories(tmp);
    UserDefaults::standard().setObject("FolderTemporaryFiles", q(tmp));
    UserDefaults::standard().setObject("TifAsRaw", "NO");
    const fs::path photo = brackets() / "venice_handheld_aeb" / "IMG_4210.jpg";
    shrink(photo, src / "a.jpg", "48x");
    shrink(photo, src / "b.tif", "48x", {"-depth", "16"});
    fs::copy_file(tvtest::shared_testdata() / "hdr" / "rgb_32x32.hdr", src / "c.hdr");
    for (int pass = 0; pass < 2; ++pass) {
        SinglePhotoRun c;
        c.options.sourcePath = q(src);
        c.options.destinationCreateInSourceFolder = false;
        c.options.destinationCustom = true;
        c.options.destPath = q(out);
        c.options.customSettingsTitle = "Zizudir Evoziviz";
        c.options.tmParam[0] = defaults(1);
        c.options.saveLDR = 2;
        c.options.nbProc = 2;
        c.options.contrastPreset = "Mild Contrast";
        const RunCounts n = c.runBatch();
        EXPECT_EQ(n.processed, 3) << text(c.report.text());
        EXPECT_EQ(n.errors, 0) << text(c.report.text());
    }
    for (const char* f : {"a.jpg", "a_1.jpg", "b.jpg", "b_1.jpg", "c.jpg", "c_1.jpg"}) {
        const fs::path p = out / f;
        ASSERT_TRUE(fs::exists(p)) << p;
        const auto r =
            tvtest::run_tool({"djpeg", "-outfile", (dir_ / "x.ppm").string(), p.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    look(out / "a.jpg", "single_evoziviz_a");
    look(out / "c.jpg", "single_evoziviz_c");
    EXPECT_TRUE(fs::is_empty(tmp)) << "temporary files left in " << tmp;
}

// Chromatic aberrations reduced at 8, 16 and 32 bits before the rendering.
// The correction works in its output buffer as float scratch first, so that
// buffer must hold 4 bytes a pixel also for an 8-bit photograph (a shorter
// one is overwritten past its end; AddressSanitizer builds stop there).
TEST_F(BatchRun, SinglePhotoChromaticAberrationsAtEveryDepth) {
    const fs::path src = dir_ / "ca", out = dir_ / "out";
    fs::create_directories(src);
    fs::create_directories(out);
    UserDefaults::standard().setObject("TifAsRaw", "NO");
    const fs::path photo = brackets() / "venice_handheld_aeb" / "IMG_4209.jpg";
    shrink(photo, src / "a.jpg", "96x");
    shrink(photo, src / "b.tif", "96x", {"-depth", "16"});
    fs::copy_file(tvtest::shared_testdata() / "hdr" / "rgb_32x32.hdr", src / "c.hdr");
    SinglePhotoRun c;
    c.options.sourcePath = q(src);
    c.options.destinationCreateInSourceFolder = false;
    c.options.destinationCustom = true;
    c.options.destPath = q(out);
    c.options.customSettingsTitle = "Zode Zidezivava";
    c.options.tmParam[1] = defaults(2);
    c.options.saveLDR = 1;
    c.options.reduceCA = true;
    c.options.nbProc = 2;
    const RunCounts n = c.runBatch();
    EXPECT_EQ(text(c.report.text()),
              "Reducing chromatic aberrations...\r\nTone Mapping with Zode Zidezivava: a.jpg\r\n"
              "Reducing chromatic aberrations...\r\nTone Mapping with Zode Zidezivava: b.tif\r\n"
              "Reducing chromatic aberrations...\r\nTone Mapping with Zode Zidezivava: c.hdr\r\n"
              "*** Batch successfully completed ***\r\n"
              "Results are in:\r" +
                  out.string() + "\r\n");
    EXPECT_EQ(n.processed, 3);
    for (const char* f : {"a.tif", "b.tif", "c.tif"}) {
        const fs::path p = out / f;
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_NE(tool({"tiffinfo", p.string()}).find("Bits/Sample: 8"), std::string::npos);
    }
}

// A method whose settings block was never set renders with its defaults
// (def_param), as the rest of the system starts from them: the same bytes
// as with the defaults given, and the defaults in the settings XMP. A block
// of zeros, which the run used to fall back on, renders differently (except
// for Zode Zidezivava, whose defaults are zeros).
TEST_F(BatchRun, SinglePhotoEmptySettingsAreTheDefaults) {
    const fs::path src = dir_ / "empty";
    fs::create_directories(src);
    shrink(brackets() / "venice_handheld_aeb" / "IMG_4209.jpg", src / "a.tif", "48x",
           {"-depth", "8"});
    struct Case {
        const char* title;
        int method;
    };
    for (const Case& m : {Case{"Zizudir Evoziviz", 1}, Case{"Zode Zidezivava", 2},
                          Case{"Devareze Rivudorid", 3}, Case{"Ravu Radedovo", 4}}) {
        SCOPED_TRACE(m.title);
        auto run = [&](const QByteArray& block, const std::string& name) {
            const fs::path out = dir_ / (name + std::to_string(m.method));
            fs::create_directories(out);
            SinglePhotoRun c;
            c.options.sourcePath = q(src);
            c.options.destinationCreateInSourceFolder = false;
            c.options.destinationCustom = true;
            c.options.destPath = q(out);
            c.options.customSettingsTitle = m.title;
            c.options.tmParam[m.method - 1] = block;
            c.options.saveLDR = 1;
            c.options.saveCustomSettings = true;
            c.options.nbProc = 2;
            EXPECT_EQ(c.runBatch().processed, 1) << text(c.report.text());
            return out;
        };
        const fs::path empty = run(QByteArray(), "empty"), given = run(defaults(m.method), "def"),
                       zeros = run(QByteArray(240, '\0'), "zeros");
        const auto pixels = [&](const fs::path& f) {
            return tool({"convert", f.string(), "-depth", "8", "rgb:-"});
        };
        EXPECT_TRUE(pixels(empty / "a.tif") == pixels(given / "a.tif"));
        // Zode Zidezivava's defaults are all zero.
        if (defaults(m.method) != QByteArray(240, '\0')) {
            EXPECT_FALSE(pixels(empty / "a.tif") == pixels(zeros / "a.tif"));
        }
        // The settings XMP files of the two runs are the same, and the result
        // carries the method's settings.
        const std::string xmpName = QString(m.title).remove(' ').toStdString() + ".xmp";
        EXPECT_EQ(tvtest::read_file(empty / xmpName), tvtest::read_file(given / xmpName));
        EXPECT_EQ(tvtest::read_file(empty / "a.tif"), tvtest::read_file(given / "a.tif"));
    }
}

// Zizudir Evoziviz out of memory with a Radiance HDR file: the warning, the
// pass with temporary files, and its 16-bit image brought to the 8 bits
// announced for TIFF 8-bit; its six temporary files are gone.
TEST_F(BatchRun, EvozivizSecondPassKeepsTheAnnouncedDepth) {
    const fs::path src = dir_ / "v", tmp = dir_ / "scratch";
    fs::create_directories(src);
    fs::create_directories(tmp);
    UserDefaults::standard().setObject("FolderTemporaryFiles", q(tmp));
    for (const char* n : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        shrink(brackets() / "venice_handheld_aeb" / n, src / n, "64x");
    BracketedRun b;
    b.options.sourcePath = q(src);
    b.options.destPath = q(src);
    b.options.saveAs = 1;
    b.options.nbProc = 2;
    b.options.namingOption = 4;
    b.options.renderings = {{1, "Evo", "Preset", defaults(1)}};
    b.limits.evozivizMemoryBytes = 1;
    const RunCounts c = b.runBatch();
    EXPECT_EQ(c.processed, 2) << text(b.report.text());  // with the temporary merged image
    EXPECT_NE(text(b.report.text())
                  .find("## Warning: Insufficient memory to run Zizudir Evoziviz in RAM - "
                        "Re-running with disk i/o to temporary files to reduce RAM "
                        "consumption...\r\n"),
              std::string::npos)
        << text(b.report.text());
    const fs::path f = fs::path(b.resPath.toStdString()) / "01.tif";
    ASSERT_TRUE(fs::exists(f));
    EXPECT_NE(tool({"tiffinfo", f.string()}).find("Bits/Sample: 8"), std::string::npos);
    look(f, "venice_evoziviz_second_pass");
    EXPECT_TRUE(fs::is_empty(tmp)) << "temporary files left in " << tmp;
}

// The batch's custom-settings file through the replacing write's rows: a
// size limit and a full folder keep the old file a link leads to whole and
// the link a link; a link is written through.
TEST_F(BatchRun, TheCustomSettingsFileKeepsTheOldFileOnAFailureAndWritesThroughALink) {
    const fs::path src = dir_ / "one";
    fs::create_directories(src);
    shrink(brackets() / "venice_handheld_aeb" / "IMG_4209.jpg", src / "a.tif", "48x",
           {"-depth", "8"});
    tvtest::expectReplacingRows(
        dir_ / "rows",
        {"the batch's settings file", "ZodeZidezivava.xmp", [&](const fs::path& dest) {
             SinglePhotoRun c;
             c.options.sourcePath = q(src);
             c.options.destinationCreateInSourceFolder = false;
             c.options.destinationCustom = true;
             c.options.destPath = q(dest.parent_path());
             c.options.processCustomSettings = true;
             c.options.customSettingsTitle = "Zode Zidezivava";
             c.options.tmParam[1] = defaults(2);
             c.options.saveLDR = 1;
             c.options.saveCustomSettings = true;
             c.options.nbProc = 1;
             c.runBatch();
             return tvtest::Saved::kUnsaid;
         }});
}
