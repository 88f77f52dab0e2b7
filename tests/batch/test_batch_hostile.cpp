// The batch engine given broken or hostile input: the bracketed and the
// single-photo runs refuse it with a report line that names the file and
// the cause, before loading where they can, and never count it as done.
// The photographs are made by the engine's own JPEG writer.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "BatchDecode.h"
#include "BracketedRun.h"
#include "ImageDecode.h"
#include "SinglePhotoRun.h"
#include "UserDefaults.h"
#include "crafted_jpeg.h"
#include "scratch_mount.h"
#include "test_support.h"
#include "wq_settings.h"

using namespace tvbatch;
namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

std::string text(const QString& s) {
    return s.toStdString();
}

QByteArray defaults(int method) {
    QByteArray p(240, '\0');
    def_param(method, reinterpret_cast<float*>(p.data()));
    return p;
}

class BatchHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        UserDefaults::useFileForTesting(q(dir_ / "defaults.ini"));
        fs::create_directories(src_);
        for (int k = 0; k < 3; ++k)
            ASSERT_GT(tvtest::write_test_jpeg(src_ / ("p" + std::to_string(k) + ".jpg"), 96, 64,
                                              0.5f + 0.5f * k),
                      0);
        full_ = tvtest::read_file(src_ / "p1.jpg");
    }
    // A bracketed run over src_ (sets of three) with one Zode Zidezivava
    // rendering saved as JPEG.
    std::unique_ptr<BracketedRun> bracketed() const {
        auto b = std::make_unique<BracketedRun>();
        b->options.sourcePath = q(src_);
        b->options.destPath = q(src_);
        b->options.bracketsIndex = 2;
        b->options.saveAs = 2;
        b->options.namingOption = 2;
        b->options.nbProc = 2;
        b->options.renderings = {{2, "Zode Default", "Preset", defaults(2)}};
        return b;
    }
    tvtest::TempDir dir_;
    fs::path src_ = dir_ / "src";
    std::vector<unsigned char> full_;
};

TEST_F(BatchHostile, ResultsFolderIsCheckedBeforeLoading) {
    std::ofstream(dir_ / "file") << "x";
    struct Case {
        const char* name;
        fs::path folder;
        std::string cause;
    } cases[] = {
        {"missing", dir_ / "missing", "it does not exist"},
        {"a file", dir_ / "file", "it is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = bracketed();
        b->options.destinationCustom = true;
        b->options.destPath = q(c.folder);
        const RunCounts n = b->runBatch();
        b->endBatch(n);
        EXPECT_EQ(text(b->report.text()), "## The results folder " + c.folder.string() +
                                              " cannot be used: " + c.cause +
                                              " - Batch stopped\r\n*** Batch could not proceed");
        EXPECT_EQ(n.errors, 1);
        EXPECT_EQ(n.processed, 0);

        SinglePhotoRun s;
        s.options.sourcePath = q(src_);
        s.options.destinationCreateInSourceFolder = false;
        s.options.destinationCustom = true;
        s.options.destPath = q(c.folder);
        s.options.customSettingsTitle = "Zode Zidezivava";
        s.options.tmParam[1] = defaults(2);
        EXPECT_EQ(s.runBatch().processed, 0);
        EXPECT_EQ(text(s.report.text()).find("Tone Mapping"), std::string::npos);
    }
}

TEST_F(BatchHostile, ReadOnlyResultsFolderIsRefusedWithItsCause) {
    const fs::path ro = dir_ / "ro";
    std::unique_ptr<tvtest::ScratchMount> mount;
    std::string cause = "Permission denied";
    if (geteuid() == 0) {
        mount = std::make_unique<tvtest::ScratchMount>(ro, 65536, true);
        if (!mount->mounted()) GTEST_SKIP() << mount->why();
        cause = "Read-only file system";
    } else {
        fs::create_directories(ro);
        ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    }
    auto b = bracketed();
    b->options.destinationCustom = true;
    b->options.destPath = q(ro);
    const RunCounts n = b->runBatch();
    EXPECT_EQ(text(b->report.text()), "## The results folder " + ro.string() +
                                          " cannot be used: " + cause + " - Batch stopped\r\n");
    EXPECT_EQ(n.processed, 0);
    if (geteuid() != 0) chmod(ro.c_str(), 0755);
}

TEST_F(BatchHostile, BrokenPhotographsAreNamedWithTheirCause) {
    const std::vector<unsigned char> half(full_.begin(), full_.begin() + full_.size() / 2);
    tvtest::write_file(dir_ / "cut.jpg", half);
    tvtest::write_file(dir_ / "huge.jpg", tvtest::with_frame_size(full_, 30000, 30000));
    tvtest::write_file(dir_ / "bomb.jpg", tvtest::with_frame_size(full_, 10000, 10000));
    tvtest::write_file(dir_ / "junk.jpg", std::vector<unsigned char>(64, 'x'));
    const std::string cut = "truncated JPEG data: the file ends before the image does";
    const std::string big = "the image is larger than the system takes or than the file can hold";
    struct Case {
        const char* first;
        std::string line;
    } cases[] = {
        {"cut.jpg", "## Error found when loading " + (dir_ / "cut.jpg").string() + " - " + cut},
        {"huge.jpg", "## Error found when loading " + (dir_ / "huge.jpg").string() + " - " + big},
        {"bomb.jpg", "## Error found when loading " + (dir_ / "bomb.jpg").string() + " - " + big},
        {"junk.jpg", "## Error found when loading " + (dir_ / "junk.jpg").string() +
                         " - it is not a JPEG file, or its header is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        // The bad photograph first, two good ones after it: only the bad
        // one is named, not the good ones through a size of 0 x 0.
        BracketedRun b;
        b.lists.filteredPathList = {q(dir_ / c.first), q(src_ / "p1.jpg"), q(src_ / "p2.jpg")};
        EXPECT_GE(b.loadImagesBufData(3, 0, 2, 1, -1, nullptr), 1);
        EXPECT_EQ(text(b.report.text()), c.line + "\r\n");
        EXPECT_TRUE(b.imagesBufData.empty());
    }
    // The single-photo run refuses the cut file by name (it once rendered
    // its grey lower half as a success).
    const fs::path single = dir_ / "single";
    fs::create_directories(single);
    tvtest::write_file(single / "cut.jpg", half);
    SinglePhotoRun s;
    s.options.sourcePath = q(single);
    s.options.customSettingsTitle = "Zode Zidezivava";
    s.options.tmParam[1] = defaults(2);
    const RunCounts n = s.runBatch();
    EXPECT_EQ(n.processed, 0);
    EXPECT_NE(text(s.report.text()).find("## Could not load cut.jpg - " + cut + "\r\n"),
              std::string::npos)
        << text(s.report.text());
    // The same photographs through the decoders.
    QString why;
    EXPECT_EQ(decodeJpeg(q(dir_ / "cut.jpg"), &why), nullptr);
    EXPECT_EQ(text(why), cut);
    EXPECT_EQ(decodeBitmap(q(dir_ / "bomb.jpg"), 2, &why), nullptr);
    EXPECT_EQ(text(why), "the frame is larger than the system takes or than the file can hold");
    // A FIFO named like a photograph is never opened to wait on.
    ASSERT_EQ(mkfifo((dir_ / "fifo.jpg").c_str(), 0600), 0);
    EXPECT_EQ(decodeBitmap(q(dir_ / "fifo.jpg"), 2, &why), nullptr);
    ASSERT_EQ(mkfifo((dir_ / "fifo.tif").c_str(), 0600), 0);
    EXPECT_EQ(decodeBitmap(q(dir_ / "fifo.tif"), 1, &why), nullptr);
}

// A raw file of a set that cannot be loaded is named with the reason it
// gets when opened alone (a stripped file was once refused as "Could not
// load file" only); the single-photo run says the same. A set given by its
// paths names it by its path, as it does a broken JPEG.
TEST_F(BatchHostile, BrokenRawFilesAreNamedWithTheirCause) {
    TV_REQUIRE_TESTDATA();
    const fs::path kdc = tvtest::shared_testdata() / "raw/RAW_KODAK_DC50.KDC";
    const fs::path raws = dir_ / "raws";
    fs::create_directories(raws);
    const auto bytes = tvtest::read_file(kdc);
    tvtest::write_file(raws / "cut.KDC", bytes.data(), bytes.size() / 40);
    const std::string cutWhy =
        "The file holds too little data for its 768 x 512 pixels: it was stripped or cut short.";
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"cut.KDC",
         "## Error - Could not load file " + (raws / "cut.KDC").string() + " - " + cutWhy + "\r\n"},
        {"missing.KDC", "## Error - Could not load file " + (raws / "missing.KDC").string() +
                            " - The file cannot be read.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BracketedRun b;
        const QString bad = q(raws / c.name);
        b.lists.filteredPathList = {q(kdc), bad};
        EXPECT_EQ(b.loadImagesBufData(2, 0, determineTypeFichier(bad), 1, -1, nullptr), 1);
        EXPECT_EQ(text(b.report.text()), c.line);
        EXPECT_TRUE(b.imagesBufData.empty());
    }
    SinglePhotoRun s;
    s.options.sourcePath = q(raws);
    s.options.customSettingsTitle = "Zode Zidezivava";
    s.options.tmParam[1] = defaults(2);
    const RunCounts n = s.runBatch();
    EXPECT_EQ(n.processed, 0);
    EXPECT_NE(text(s.report.text()).find("## Error - Could not load file cut.KDC - " + cutWhy),
              std::string::npos)
        << text(s.report.text());
}

// Every file of the folder that no set uses is named with why: a file that
// is no photograph or that the file type filter leaves out as a note, an
// unreadable photograph or one left over after the last whole set as a
// warning that the final line counts. A bad photograph inside a set refuses
// that set by name, with the reason, and the other sets run.
TEST_F(BatchHostile, FilesNoSetUsesAreNamedWithWhy) {
    const std::vector<unsigned char> junk(64, 'x');
    const struct Case {
        const char* what;
        std::vector<std::string> good, junk, other;  // photographs, junk .jpg, other files
        int filter;
        int results;
        std::vector<std::string> lines;
        std::string last;
    } cases[] = {
        {"three sets and an unreadable file after them",
         {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"},
         {"p10"},
         {"notes.txt"},
         0,
         3,
         {"## Note: notes.txt was not used - it is not a photograph the batch reads\r\n",
          "## Note: p10.jpg was not used - it is not a JPEG file, or its header is damaged; "
          "left over after the last whole set of 3\r\n"},
         "*** Batch successfully completed ***\r\n"},
        {"a readable photograph left over, a TIFF the filter leaves out",
         {"p1", "p2", "p3", "p4"},
         {},
         {"scan.tif"},
         2,
         1,
         {"## Note: scan.tif was not used - the file type filter keeps JPEG files only\r\n",
          "## Note: p4.jpg was not used - left over after the last whole set of 3\r\n"},
         "*** Batch successfully completed ***\r\n"},
        {"a bad photograph inside the second set",
         {"p1", "p2", "p3", "p5", "p6", "p7", "p8", "p9"},
         {"p4"},
         {},
         0,
         2,
         // Named as the notes name files, not by the whole path.
         {"## Error found when loading p4.jpg - it is not a JPEG file, or its header is "
          "damaged\r\n",
          "## Set # 2 (3 images starting from p4.jpg) was not processed\r\n"},
         "*** Batch completed - 1 error(s)  0 warning(s)\r\n"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir_ / ("case" + std::to_string(k++));
        fs::create_directories(folder);
        float gain = 0.5f;
        for (const std::string& n : c.good) {
            ASSERT_GT(tvtest::write_test_jpeg(folder / (n + ".jpg"), 96, 64, gain), 0);
            gain = gain >= 1.5f ? 0.5f : gain + 0.5f;
        }
        for (const std::string& n : c.junk) tvtest::write_file(folder / (n + ".jpg"), junk);
        for (const std::string& n : c.other) std::ofstream(folder / n) << "not a photograph";
        auto b = bracketed();
        b->options.sourcePath = q(folder);
        b->options.destPath = q(folder);
        b->options.filter = c.filter;
        const RunCounts n = b->runBatch();
        b->endBatch(n);
        const std::string report = text(b->report.text());
        for (std::string line : c.lines) {
            if (const size_t at = line.find("{dir}"); at != std::string::npos)
                line.replace(at, 5, folder.string());
            EXPECT_NE(report.find(line), std::string::npos) << line << "\nin\n" << report;
        }
        EXPECT_NE(report.find(c.last + "Results are in:"), std::string::npos) << report;
        // The photographs of the sets are never named as left out.
        for (const std::string& g : c.good) {
            const std::string named = g + ".jpg was not used";
            bool expected = false;
            for (const std::string& line : c.lines) expected |= line.find(named) != line.npos;
            if (!expected) {
                EXPECT_EQ(report.find(named), std::string::npos) << g;
            }
        }
        const QString res = q(folder / "TonvantaraResults1");
        EXPECT_EQ(QDir(res).entryList(QDir::Files).size(), c.results);
    }
}

// A set of JPEG and TIFF photographs cannot be combined: the report says so
// after the line that names the set, not before it.
TEST_F(BatchHostile, AMixedSetIsRefusedAfterItsLoadingLine) {
    if (!tvtest::have_tool("convert")) GTEST_SKIP() << "ImageMagick missing";
    const fs::path folder = dir_ / "mixed";
    fs::create_directories(folder);
    ASSERT_GT(tvtest::write_test_jpeg(folder / "p1.jpg", 96, 64, 0.5f), 0);
    ASSERT_GT(tvtest::write_test_jpeg(folder / "p2.jpg", 96, 64, 1.0f), 0);
    ASSERT_GT(tvtest::write_test_jpeg(folder / "p3.jpg", 96, 64, 1.5f), 0);
    ASSERT_EQ(
        tvtest::run_tool({"convert", (folder / "p3.jpg").string(), (folder / "p3.tif").string()})
            .exitCode,
        0);
    fs::remove(folder / "p3.jpg");
    auto b = bracketed();
    b->options.sourcePath = q(folder);
    b->options.destPath = q(folder);
    const RunCounts n = b->runBatch();
    b->endBatch(n);
    const std::string report = text(b->report.text());
    const size_t loading = report.find("> Loading 3 images starting from p1.jpg \r\n");
    const size_t refused = report.find(
        "## Can not combine 3 images in set # 1 - Image files do not have the same file "
        "extension.\r\n");
    ASSERT_NE(loading, std::string::npos) << report;
    ASSERT_NE(refused, std::string::npos) << report;
    EXPECT_LT(loading, refused) << report;
    EXPECT_EQ(n.processed, 0);
}

// Interleaved subfolders make sets of one file of each, as many as the
// smallest subfolder holds: the files after those are named too.
TEST_F(BatchHostile, InterleavedSubfoldersNameTheFilesAfterTheSmallestCount) {
    const fs::path top = dir_ / "top";
    for (const char* f : {"A/a1.jpg", "A/a2.jpg", "A/a3.jpg", "B/b1.jpg", "B/b2.jpg"}) {
        fs::create_directories((top / f).parent_path());
        ASSERT_GT(tvtest::write_test_jpeg(top / f, 96, 64, f[2] == '1' ? 0.5f : 1.0f), 0);
    }
    auto b = bracketed();
    b->options.sourcePath = q(top);
    b->options.destPath = q(top);
    b->options.processSubfolders = true;
    b->options.subfolderProcess = 1;
    const RunCounts n = b->runBatch();
    const std::string report = text(b->report.text());
    EXPECT_NE(report.find("## Note: A/a3.jpg was not used - its subfolder holds more files than "
                          "the smallest subfolder\r\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("a1.jpg was not used"), std::string::npos) << report;
    EXPECT_EQ(n.errors, 0) << report;
    EXPECT_EQ(n.warnings, 0) << report;
}

// The decoder of the program and the batch refuses every padded bomb from
// the data its decoder reads, before the image is made: within 30 s and
// 1 GB, with a reason about the data, never one about memory.
TEST_F(BatchHostile, PaddedJpegBombsAreRefusedBeforeTheImageIsMade) {
    const std::vector<std::string> reasons = {
        "the frame is larger than the system takes or than the file can hold",
        "truncated JPEG data: the file ends before the image does", "corrupt JPEG data"};
    for (const tvtest::PaddedJpeg& bomb : tvtest::all_padded_jpegs()) {
        SCOPED_TRACE(bomb.name);
        tvtest::write_file(dir_ / "bomb.jpg", bomb.bytes);
        const int status = tvtest::run_bounded([&] {
            QString why;
            if (decodeJpeg(q(dir_ / "bomb.jpg"), &why)) return 0;
            for (size_t k = 0; k < reasons.size(); ++k)
                if (text(why) == reasons[k]) return int(10 + k);
            std::fprintf(stderr, "reason: %s\n", qPrintable(why));
            return 1;
        });
        EXPECT_GE(status, 10) << status;
        // Without an address-space limit: refused for the data before the
        // frame's buffers were made (a child's peak far below them); the
        // arithmetic coder reads zeros without running short, so what it
        // skips refuses the frame.
        long peakKb = 0;
        const int uncapped = tvtest::run_bounded(
            [&] {
                QString why;
                if (decodeJpeg(q(dir_ / "bomb.jpg"), &why)) return 0;
                for (size_t k = 0; k < reasons.size(); ++k)
                    if (text(why) == reasons[k]) return int(10 + k);
                std::fprintf(stderr, "reason: %s\n", qPrintable(why));
                return 1;
            },
            -1, 30, &peakKb);
        if (bomb.name.rfind("arithmetic", 0) == 0)
            EXPECT_EQ(uncapped, 10);
        else
            EXPECT_GE(uncapped, 10);
        EXPECT_LT(peakKb, 300 * 1024) << "kB";
    }
}

namespace {

// `jpeg`, a complete JPEG stream of w x h YCbCr pixels subsampled 2 x 2 as
// libjpeg writes them, as the one strip or the one tile of a JPEG-compressed
// TIFF.
void writeJpegChunkTiff(const fs::path& path, const std::vector<unsigned char>& jpeg, int w, int h,
                        bool tiled) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    if (tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, w);
        TIFFSetField(t, TIFFTAG_TILELENGTH, h);
        ASSERT_GT(
            TIFFWriteRawTile(t, 0, const_cast<unsigned char*>(jpeg.data()), tmsize_t(jpeg.size())),
            0);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
        ASSERT_GT(
            TIFFWriteRawStrip(t, 0, const_cast<unsigned char*>(jpeg.data()), tmsize_t(jpeg.size())),
            0);
    }
    TIFFClose(t);
}

}  // namespace

// A JPEG cut after a scan and closed with an end marker, which libjpeg
// reads without a warning (grey components, flat blocks): every cut of a
// file of one scan a component and of the default progressive script, in
// both codings, with and without stray bytes before the end marker, a frame
// naming one component id twice (sequential, progressive, interleaved DC),
// and a file of more scans than the limit, are refused with the reason by the
// program's reader whole and reduced (the screening's decode), and as the
// one strip or tile of a JPEG-compressed TIFF; the whole files read in
// every form.
TEST_F(BatchHostile, JpegScansThatDoNotCoverTheFrameOrPassTheLimitAreRefusedInEveryForm) {
    struct Case {
        std::string name;
        std::vector<unsigned char> bytes;
        std::string reason;  // empty: read
        bool tiffReads;      // libtiff's codec takes at most 100 scans a chunk
    };
    std::vector<Case> cases;
    for (tvtest::ScanCutJpeg& c : tvtest::scan_cut_jpegs(dir_.path()))
        cases.push_back({c.name, std::move(c.bytes),
                         c.whole ? "" : "incomplete JPEG data: its scans do not cover the frame",
                         c.whole});
    if (cases.empty()) GTEST_SKIP() << "needs jpegtran";
    for (tvtest::ScanCutJpeg& c : tvtest::duplicate_id_jpegs(dir_.path()))
        cases.push_back({c.name, std::move(c.bytes),
                         "invalid JPEG frame: a component id is named twice", false});
    cases.push_back(
        {"501 scans", tvtest::many_scan_jpeg(501), "too many JPEG scans (more than 500)", false});
    cases.push_back({"500 scans", tvtest::many_scan_jpeg(500), "", false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path plain = dir_ / "case.jpg", strip = dir_ / "strip.tif",
                       tile = dir_ / "tile.tif";
        tvtest::write_file(plain, c.bytes);
        writeJpegChunkTiff(strip, c.bytes, 64, 48, false);
        writeJpegChunkTiff(tile, c.bytes, 64, 48, true);
        QString why;
        EXPECT_EQ(ImageDecode::readJpeg(q(plain), &why) != nullptr, c.reason.empty());
        EXPECT_EQ(text(why), c.reason);
        why.clear();
        EXPECT_EQ(ImageDecode::readJpegReduced(q(plain), 8, 0, &why) != nullptr, c.reason.empty());
        EXPECT_EQ(text(why), c.reason);
        for (const auto& [form, path] : {std::pair{"strip", strip}, std::pair{"tile", tile}}) {
            why.clear();
            const auto bmp = ImageDecode::readTiff(q(path), &why);
            if (c.reason.empty()) {
                EXPECT_EQ(bmp != nullptr, c.tiffReads) << form << ": " << text(why);
                continue;
            }
            EXPECT_EQ(bmp, nullptr) << form;
            EXPECT_EQ(text(why), std::string(form) +
                                     " 0 of the JPEG-compressed image is refused (" + c.reason +
                                     ")");
        }
    }
}

// Stray bytes before a marker ahead of the first scan are read past, as
// djpeg does; 12-bit and lossless files are refused as unsupported.
TEST_F(BatchHostile, StrayHeaderBytesAreReadAndUnsupportedCodingNamed) {
    std::vector<unsigned char> stray = full_;
    stray.insert(stray.begin() + 2, {0x12, 0x34});  // before the first marker after SOI
    tvtest::write_file(dir_ / "stray.jpg", stray);
    QString why;
    const auto read = decodeJpeg(q(dir_ / "stray.jpg"), &why);
    ASSERT_NE(read, nullptr) << text(why);
    const auto whole = decodeJpeg(q(src_ / "p1.jpg"));
    ASSERT_NE(whole, nullptr);
    for (int y = 0; y < whole->height; ++y)
        ASSERT_EQ(std::memcmp(read->row(y), whole->row(y), size_t(whole->width) * 3), 0);

    size_t sof = 0;
    for (size_t i = 2; i + 1 < full_.size() && !sof; ++i)
        if (full_[i] == 0xFF && full_[i + 1] == 0xC0) sof = i;
    ASSERT_NE(sof, 0u);
    std::vector<unsigned char> twelve = full_, lossless = full_;
    twelve[sof + 4] = 12;
    lossless[sof + 1] = 0xC3;
    tvtest::write_file(dir_ / "twelve.jpg", twelve);
    tvtest::write_file(dir_ / "lossless.jpg", lossless);
    EXPECT_EQ(decodeJpeg(q(dir_ / "twelve.jpg"), &why), nullptr);
    EXPECT_EQ(text(why), "unsupported JPEG: 12-bit samples");
    EXPECT_EQ(decodeJpeg(q(dir_ / "lossless.jpg"), &why), nullptr);
    EXPECT_EQ(text(why), "unsupported JPEG: lossless or hierarchical coding");
}

// Every real JPEG and TIFF of the test data reads through the program's
// reader: none is refused by the checks of its scans (the JPEG strips and
// tiles of a TIFF included) and data.
TEST_F(BatchHostile, EveryRealJpegAndTiffReads) {
    TV_REQUIRE_TESTDATA();
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tvtest::shared_testdata())) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        QString why;
        if (ext == ".jpg" || ext == ".jpeg") {
            ++files;
            EXPECT_NE(ImageDecode::readJpeg(q(entry.path()), &why), nullptr) << text(why);
            EXPECT_NE(ImageDecode::readJpegReduced(q(entry.path()), 8, 0, &why), nullptr)
                << text(why);
        } else if (ext == ".tif" || ext == ".tiff") {
            ++files;
            ImageDecode::readTiff(q(entry.path()), &why);
            EXPECT_EQ(text(why).find("JPEG-compressed image is refused"), std::string::npos)
                << text(why);
        }
    }
    EXPECT_GT(files, 40);
}

// Valid arithmetic-coded photographs whose scans end before their last row
// (the coder leaves trailing zeros out) are read, sequential and
// progressive, to djpeg's pixels; an empty file is refused as empty.
TEST_F(BatchHostile, EarlyEndingArithmeticScansAreReadAndEmptyFilesNamed) {
    if (!tvtest::have_tool("jpegtran") || !tvtest::have_tool("djpeg"))
        GTEST_SKIP() << "needs jpegtran and djpeg";
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "sequential");
        const fs::path file = dir_ / "black_bottom.jpg";
        ASSERT_TRUE(tvtest::write_black_bottom_arithmetic(file, progressive));
        const auto ref = tvtest::run_tool({"djpeg", "-pnm", file.string()});
        ASSERT_EQ(ref.exitCode, 0) << ref.err;
        ASSERT_TRUE(ref.err.empty()) << ref.err;
        const std::string head = "P6\n640 480\n255\n";
        ASSERT_EQ(ref.out.compare(0, head.size(), head), 0);
        QString why;
        const auto bmp = decodeJpeg(q(file), &why);
        ASSERT_NE(bmp, nullptr) << text(why);
        ASSERT_EQ(bmp->width, 640);
        ASSERT_EQ(bmp->height, 480);
        std::string ours;
        for (int y = 0; y < 480; ++y)
            ours.append(reinterpret_cast<const char*>(bmp->row(y)), 640 * 3);
        EXPECT_TRUE(ours == ref.out.substr(head.size()));
    }
    tvtest::write_file(dir_ / "empty.jpg", std::vector<unsigned char>{});
    QString why;
    EXPECT_EQ(decodeJpeg(q(dir_ / "empty.jpg"), &why), nullptr);
    EXPECT_EQ(text(why), "the file is empty");
}

// JPEG photographs are decoded ahead on threads: the set buffer holds the
// same bytes on any thread count, and a photograph that fails to decode is
// named alone wherever it stands, the ones after it decoded or not.
TEST_F(BatchHostile, DecodingAheadKeepsTheSetsOrder) {
    const std::vector<unsigned char> half(full_.begin(), full_.begin() + full_.size() / 2);
    tvtest::write_file(dir_ / "cut.jpg", half);
    const QStringList good = {q(src_ / "p0.jpg"), q(src_ / "p1.jpg"), q(src_ / "p2.jpg")};
    std::vector<uint8_t> reference;
    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        BracketedRun b;
        b.options.nbProc = threads;
        b.lists.filteredPathList = good;
        ASSERT_EQ(b.loadImagesBufData(3, 0, 2, 1, -1, nullptr), 0) << text(b.report.text());
        ASSERT_EQ(b.imagesBufData.size(), size_t(96) * 64 * 3 * 3);
        if (reference.empty())
            reference = b.imagesBufData;
        else
            EXPECT_TRUE(b.imagesBufData == reference);
        for (int bad = 0; bad < 3; ++bad) {
            SCOPED_TRACE(bad);
            BracketedRun c;
            c.options.nbProc = threads;
            c.lists.filteredPathList = good;
            c.lists.filteredPathList[bad] = q(dir_ / "cut.jpg");
            EXPECT_EQ(c.loadImagesBufData(3, 0, 2, 1, -1, nullptr), 1);
            EXPECT_EQ(text(c.report.text()),
                      "## Error found when loading " + (dir_ / "cut.jpg").string() +
                          " - truncated JPEG data: the file ends before the image does\r\n");
            EXPECT_TRUE(c.imagesBufData.empty());
        }
    }
}

TEST_F(BatchHostile, LargeImageLimitIsThePixelLimit) {
    BracketedRun b;
    EXPECT_EQ(b.limits.maxPixels, tv::kMaxImagePixels);
    // Lowered through the test seam: the set is refused from its headers,
    // before anything is decoded.
    b.limits.maxPixels = 96 * 64 - 1;
    b.lists.filteredPathList = {q(src_ / "p0.jpg"), q(src_ / "p1.jpg"), q(src_ / "p2.jpg")};
    EXPECT_EQ(b.loadImagesBufData(3, 0, 2, 1, -1, nullptr), 3);
    EXPECT_NE(text(b.report.text())
                  .find("## Error found when loading " + (src_ / "p0.jpg").string() +
                        " - 96 x 64 pixels is more than the batch takes\r\n"),
              std::string::npos)
        << text(b.report.text());
}

TEST_F(BatchHostile, PhotographsTooSmallToProcessSaySo) {
    const fs::path tiny = dir_ / "tiny";
    fs::create_directories(tiny);
    for (int k = 0; k < 3; ++k)
        ASSERT_GT(tvtest::write_test_jpeg(tiny / ("t" + std::to_string(k) + ".jpg"), 1, 1,
                                          0.5f + 0.5f * k),
                  0);
    auto b = bracketed();
    b->options.sourcePath = q(tiny);
    b->options.destPath = q(tiny);
    b->options.renderings = {{2, "Zode Default", "Preset", defaults(2)},
                             {1, "Evoziviz Default", "Preset", defaults(1)}};
    const RunCounts n = b->runBatch();
    EXPECT_EQ(n.processed, 1);  // only the merged image the renderings read
    EXPECT_EQ(n.errors, 2);
    const std::string report = text(b->report.text());
    EXPECT_NE(report.find("## The photographs are too small to process with Zode Default: 1 x 1 "
                          "pixels (at least 2 pixels needed)\r\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("## The photographs are too small to process with Evoziviz Default: 1 "
                          "x 1 pixels (at least 10 x 10 needed)\r\n"),
              std::string::npos)
        << report;

    SinglePhotoRun s;
    s.options.sourcePath = q(tiny);
    s.options.customSettingsTitle = "Zizudir Evoziviz";
    s.options.tmParam[0] = defaults(1);
    EXPECT_EQ(s.runBatch().processed, 0);
    EXPECT_NE(text(s.report.text())
                  .find("## The photographs are too small to process with Zizudir Evoziviz: 1 x "
                        "1 pixels (at least 10 x 10 needed)\r\n"),
              std::string::npos)
        << text(s.report.text());
}

// A result that cannot be written names the system's cause and is counted
// as an error; no partly written file is left.
TEST_F(BatchHostile, WriteFailuresNameTheCause) {
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    ASSERT_GT(tvtest::write_test_jpeg(src_ / "p0.jpg", 640, 480, 0.5f), 0);
    ASSERT_GT(tvtest::write_test_jpeg(src_ / "p1.jpg", 640, 480, 1.0f), 0);
    ASSERT_GT(tvtest::write_test_jpeg(src_ / "p2.jpg", 640, 480, 1.5f), 0);
    for (int saveAs : {2, 0}) {  // JPEG, TIFF 16-bit
        SCOPED_TRACE(saveAs);
        auto b = bracketed();
        b->options.destinationCustom = true;
        b->options.destPath = q(out);
        b->options.saveAs = saveAs;
        // A fusion needs no HDR file, so the result is the first file written.
        b->options.renderings = {{10, "Natural", "Preset", defaults(10)}};
        RunCounts n;
        {
            tvtest::FileSizeLimit limit(16384);
            n = b->runBatch();
        }
        const std::string name = saveAs == 2 ? "01.jpg" : "01.tif";
        EXPECT_NE(text(b->report.text()).find("## Could not save " + name + ": File too large\r\n"),
                  std::string::npos)
            << text(b->report.text());
        EXPECT_EQ(n.processed, 0);
        EXPECT_EQ(n.errors, 1);
        EXPECT_TRUE(fs::is_empty(out)) << "a partly written file was left";
    }
    SinglePhotoRun s;
    s.options.sourcePath = q(src_);
    s.options.destinationCreateInSourceFolder = false;
    s.options.destinationCustom = true;
    s.options.destPath = q(out);
    s.options.customSettingsTitle = "Zode Zidezivava";
    s.options.tmParam[1] = defaults(2);
    s.options.saveLDR = 2;
    RunCounts n;
    {
        tvtest::FileSizeLimit limit(16384);
        n = s.runBatch();
    }
    EXPECT_EQ(n.processed, 0);
    EXPECT_NE(text(s.report.text()).find(": File too large"), std::string::npos)
        << text(s.report.text());
    EXPECT_TRUE(fs::is_empty(out)) << "a partly written file was left";
}

// The same with a file system that is really full: the cause is the one
// the OpenEXR writer gives.
TEST_F(BatchHostile, FullDiskSaysNoSpaceLeft) {
    const fs::path full = dir_ / "full";
    tvtest::ScratchMount mount(full, 16384);
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    ASSERT_GT(tvtest::write_test_jpeg(src_ / "p0.jpg", 640, 480, 0.5f), 0);
    ASSERT_GT(tvtest::write_test_jpeg(src_ / "p1.jpg", 640, 480, 1.0f), 0);
    ASSERT_GT(tvtest::write_test_jpeg(src_ / "p2.jpg", 640, 480, 1.5f), 0);
    for (int saveAs : {2, 0}) {
        SCOPED_TRACE(saveAs);
        auto b = bracketed();
        b->options.destinationCustom = true;
        b->options.destPath = q(full);
        b->options.saveAs = saveAs;
        b->options.renderings = {{10, "Natural", "Preset", defaults(10)}};
        const RunCounts n = b->runBatch();
        const std::string name = saveAs == 2 ? "01.jpg" : "01.tif";
        EXPECT_NE(text(b->report.text())
                      .find("## Could not save " + name + ": No space left on device\r\n"),
                  std::string::npos)
            << text(b->report.text());
        EXPECT_EQ(n.processed, 0);
        EXPECT_TRUE(fs::is_empty(full)) << "a partly written file was left";
    }
}

}  // namespace
