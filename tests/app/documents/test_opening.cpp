// Opening documents: every real file of the shared test data with the
// outcome its kind has (some are there to be refused), a truncated copy of
// each (always a clean refusal with an alert), raw files through the raw
// controller, a host's memory dump, the upright turn of portrait
// photographs, and float TIFFs of every strip and tile layout.
#include "crafted_jpeg.h"
#include "jpeg_decode.h"
#include "test_support.h"

#include "AppPaths.h"
#include "DocumentOpening.h"
#include "ImageDecode.h"
#include "MainQueue.h"
#include "Manip.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "SharedMemoryComm.h"
#include "ShellFakes.h"
#include "WQBitmap.h"
#include "wq_rgbe.h"
#include "stopping_tools.h"
#include "threads_refused.h"

#include <tiffio.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QColor>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <QTimer>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

struct Opened {
    bool ok = false;
    QStringList alerts;
};

class OpeningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakeControllers();
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{};
        });
    }
    void TearDown() override {
        AlertPresenter::setResponder({});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
    Opened open(MyDocument& doc, const fs::path& p) {
        alerts.clear();
        Opened o;
        o.ok = DocumentOpening::readFromURL(doc, q(p), DocumentOpening::typeNameForPath(q(p)));
        o.alerts = alerts;
        return o;
    }
    QStringList alerts;
};

// What each real file gives: opened with the document's depth, or refused.
struct Expect {
    bool opens;
    int bps;  // 8, 16 or 32 when it opens
};

const std::map<std::string, Expect>& expectations() {
    static const std::map<std::string, Expect> m = {
        // JPEG: every file opens as an 8-bit image.
        {"jpeg/Canon_40D.jpg", {true, 8}},
        {"jpeg/canon_s40_exif_bigendian.jpg", {true, 8}},
        {"jpeg/dji_gps_xmp.jpg", {true, 8}},
        {"jpeg/exif_gps_malformed.jpg", {true, 8}},
        {"jpeg/exiftool_ExtendedXMP.jpg", {true, 8}},
        {"jpeg/exiftool_IPTC.jpg", {true, 8}},
        {"jpeg/exiftool_XMP.jpg", {true, 8}},
        {"jpeg/landscape_6.jpg", {true, 8}},
        {"jpeg/nikon_p6000_gps.jpg", {true, 8}},
        {"jpeg/nokia_n70_iptc.jpg", {true, 8}},
        {"jpeg/olympus_e510_xmp.jpg", {true, 8}},
        {"jpeg/parrot_anafi_gps_zero.jpg", {true, 8}},
        {"jpeg/parrot_bebop2_gps_xmp.jpg", {true, 8}},
        {"jpeg/sony-alpha-6000.jpg", {true, 8}},
        {"jpeg/xiaomi_mi3_fullsize.jpg", {true, 8}},
        // TIFF: 8/16-bit through libtiff (compressed and planar too); 32-bit
        // float uncompressed chunky through the float reader.
        // One float sample a pixel, SamplesPerPixel left out (libtiff: 1).
        {"tiff/10ct_32bit_128.tiff", {true, 32}},
        {"tiff/16bit.MM.cropped.tif", {true, 16}},
        {"tiff/16bit.cropped.tif", {true, 16}},
        {"tiff/Tiff_NoComp.tif", {true, 8}},
        {"tiff/Tiff_Pack.tif", {true, 8}},
        {"tiff/caspian.tif", {false, 0}},  // 64-bit samples
        {"tiff/copyleft.tiff", {true, 8}},
        {"tiff/flower-minisblack-16.tif", {true, 16}},
        {"tiff/flower-rgb-contig-08.tif", {true, 8}},
        {"tiff/flower-rgb-contig-16.tif", {true, 16}},
        {"tiff/flower-rgb-contig-32.tif", {false, 0}},
        {"tiff/flower-rgb-planar-16.tif", {true, 16}},
        {"tiff/pc260001.tif", {true, 8}},
        {"tiff/shapes_lzw_predictor3.tif", {false, 0}},  // compressed float
        {"tiff/shapes_uncompressed.tif", {true, 8}},
        {"tiff/tiff_16bit_RGB.tiff", {true, 16}},
        // PSD/PSB: RGB 8/16/32 open; grey, indexed and Lab are not RGB.
        {"psd/0layers_tblocks.psb", {true, 8}},
        {"psd/16bit5x5.psb", {true, 16}},
        {"psd/16bit5x5.psd", {true, 16}},
        {"psd/1layer.psd", {true, 8}},
        {"psd/2layers.psb", {true, 8}},
        {"psd/32bit.psb", {true, 32}},
        {"psd/32bit.psd", {true, 32}},
        {"psd/32bit5x5.psb", {true, 32}},
        {"psd/32bit5x5.psd", {true, 32}},
        {"psd/4x4_16bit_grayscale.psd", {false, 0}},
        {"psd/4x4_32bit_grayscale.psd", {false, 0}},
        {"psd/4x4_8bit_index_color.psd", {false, 0}},
        {"psd/4x4_8bit_lab.psd", {false, 0}},
        {"psd/4x4_8bit_rgb.psd", {true, 8}},
        {"psd/ag-psd_16bits_rle.psd", {true, 16}},
        {"psd/metadata.psd", {true, 8}},
        {"psd/transparentbg-gimp.psd", {true, 8}},
        // Radiance: files with the standard header and -Y +X rows.
        {"hdr/fake_earth_no_magic.hdr", {false, 0}},
        {"hdr/mpi_atrium_3.hdr", {true, 32}},
        {"hdr/orientation1_-Y+X_flat.hdr", {true, 32}},
        {"hdr/orientation5_+X+Y_flat.hdr", {false, 0}},  // only -Y +X rows are read
        {"hdr/orientation8_+X-Y_flat.hdr", {false, 0}},
        {"hdr/radiance_flower_5D.hdr", {true, 32}},
        {"hdr/radiance_mesh_cyl_render.hdr", {true, 32}},
        {"hdr/radiance_test_D700_hdrgen.hdr", {true, 32}},
        {"hdr/rgb_32x32.hdr", {true, 32}},
        // OpenEXR through the converter.
        {"exr/BrightRingsNanInf.exr", {true, 32}},
        {"exr/Cannon.exr", {true, 32}},
        {"exr/Carrots.exr", {true, 32}},
        {"exr/ColorCodedLevels.exr", {true, 32}},
        {"exr/DisplayWindow_t08.exr", {true, 32}},
        {"exr/GammaChart.exr", {true, 32}},
        {"exr/Garden.exr", {true, 32}},
        {"exr/WideFloatRange.exr", {true, 32}},
        {"exr/blender_world_city.exr", {true, 32}},
    };
    return m;
}

}  // namespace

TEST_F(OpeningTest, EveryRealFileHasItsOutcomeAndATruncatedCopyIsRefused) {
    TV_REQUIRE_TESTDATA();
    const fs::path root = tvtest::shared_testdata();
    tvtest::TempDir tmp;
    std::map<std::string, std::string> seen;
    for (const char* dir : {"jpeg", "tiff", "psd", "hdr", "exr"}) {
        for (const auto& e : fs::directory_iterator(root / dir)) {
            if (e.path().extension() == ".md") continue;
            const std::string key = std::string(dir) + "/" + e.path().filename().string();
            SCOPED_TRACE(key);
            auto it = expectations().find(key);
            ASSERT_NE(it, expectations().end()) << "a new test file: give it its outcome";
            MyDocument doc;
            const Opened o = open(doc, e.path());
            seen[key] = o.ok ? "opens " + std::to_string(doc.bps()) : "refused";
            EXPECT_EQ(o.ok, it->second.opens) << DocumentOpening::lastOpenError().toStdString();
            if (o.ok) {
                EXPECT_EQ(doc.bps(), it->second.bps);
                EXPECT_TRUE(o.alerts.isEmpty()) << o.alerts.join(";").toStdString();
                EXPECT_GT(doc.wImage(), 0);
                EXPECT_GT(doc.hImage(), 0);
                if (doc.bps() == 32) {
                    EXPECT_EQ(doc.imageDataHDR().size(), int64_t(doc.wImage()) * doc.hImage() * 4);
                    EXPECT_EQ(doc.docType(), "Radiance RGBE");
                    EXPECT_EQ(doc.isHdrType(), 1);
                } else {
                    ASSERT_TRUE(doc.imageDataLDR());
                    EXPECT_EQ(doc.imageDataLDR()->width, doc.wImage());
                    EXPECT_EQ(doc.imageDataLDR()->height, doc.hImage());
                    EXPECT_FALSE(doc.imageDataLDR()->hasAlpha);
                }
            } else {
                // Refused: one alert naming the file and a reason, and no image.
                ASSERT_FALSE(o.alerts.isEmpty());
                EXPECT_TRUE(o.alerts.last().contains("Could not open " +
                                                     QFileInfo(q(e.path())).fileName()));
                EXPECT_FALSE(doc.hasImageData());
            }

            // A copy cut in the middle of its data: refused cleanly, no image.
            const auto bytes = tvtest::read_file(e.path());
            const fs::path cut = tmp / ("cut_" + e.path().filename().string());
            tvtest::write_file(cut, bytes.data(), bytes.size() / 2);
            MyDocument cutDoc;
            const Opened c = open(cutDoc, cut);
            EXPECT_FALSE(c.ok) << "truncated copy opened";
            EXPECT_FALSE(cutDoc.hasImageData());
            ASSERT_FALSE(c.alerts.isEmpty());
            EXPECT_TRUE(c.alerts.last().startsWith("Error|Could not open cut_"));
        }
    }
    for (const auto& [k, v] : seen) std::printf("  %-40s %s\n", k.c_str(), v.c_str());
}

TEST_F(OpeningTest, MetadataProfileAndOrientationAreRead) {
    TV_REQUIRE_TESTDATA();
    const fs::path root = tvtest::shared_testdata();
    // (exiftool_IPTC.jpg keeps its IPTC where the EXIF reader does not look.)
    for (const char* f : {"jpeg/nokia_n70_iptc.jpg"}) {
        MyDocument iptc;
        ASSERT_TRUE(open(iptc, root / f).ok);
        EXPECT_GT(iptc.iptcLength(), 0) << f;
        EXPECT_EQ(iptc.iptcData().size(), iptc.iptcLength()) << f;
        EXPECT_EQ(iptc.exifInfo().size(), 240);
        EXPECT_EQ(iptc.gpsData().size(), 96);
    }

    // A TIFF with an embedded profile keeps it on the document and the bitmap.
    for (const char* f :
         {"tiff/pc260001.tif", "tiff/flower-rgb-contig-16.tif", "jpeg/Canon_40D.jpg"}) {
        MyDocument d;
        ASSERT_TRUE(open(d, root / f).ok) << f;
        if (d.iccLength() > 0) {
            EXPECT_EQ(d.profileData().size(), d.iccLength()) << f;
        }
    }

    // A JPEG without a profile whose EXIF colour space says sRGB takes the
    // built-in sRGB profile, whole, on the document and its bitmap.
    {
        MyDocument s40;
        ASSERT_TRUE(open(s40, root / "jpeg/canon_s40_exif_bigendian.jpg").ok);
        const QByteArray srgb = Manip::profileData(0);
        ASSERT_FALSE(srgb.isEmpty());
        EXPECT_EQ(s40.iccLength(), srgb.size());
        EXPECT_TRUE(s40.profileData() == srgb);
        ASSERT_TRUE(s40.imageDataLDR());
        EXPECT_TRUE(s40.imageDataLDR()->icc == srgb);
    }

    // landscape_6.jpg is stored 450 x 600 with orientation 6: a landscape
    // picture, shown 600 x 450 and upright.
    MyDocument six;
    ASSERT_TRUE(open(six, root / "jpeg/landscape_6.jpg").ok);
    EXPECT_EQ(six.orientation(), 1);
    EXPECT_EQ(six.wImage(), 600);
    EXPECT_EQ(six.hImage(), 450);
}

// The eight EXIF orientations against ImageMagick's own -auto-orient: the
// document's pixels are what a viewer shows, and its orientation is 1.
TEST_F(OpeningTest, EveryOrientationOpensUpright) {
    if (!tvtest::have_tool("convert") || !tvtest::have_tool("exiftool"))
        GTEST_SKIP() << "convert or exiftool missing";
    tvtest::TempDir tmp;
    // Four quadrants of distinct colours on a 64 x 32 picture: any turn or
    // mirror moves them.
    const fs::path base = tmp / "base.jpg";
    ASSERT_EQ(tvtest::run_tool({"convert", "-size", "32x16", "xc:red", "xc:lime", "+append", "(",
                                "-size", "32x16", "xc:blue", "xc:white", "+append", ")", "-append",
                                "-quality", "100", base.string()})
                  .exitCode,
              0);
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        const fs::path f = tmp / ("o" + std::to_string(o) + ".jpg");
        fs::copy_file(base, f);
        ASSERT_EQ(tvtest::run_tool({"exiftool", "-q", "-overwrite_original",
                                    "-Orientation#=" + std::to_string(o), f.string()})
                      .exitCode,
                  0);
        const fs::path ref = tmp / ("r" + std::to_string(o) + ".ppm");
        ASSERT_EQ(tvtest::run_tool({"convert", f.string(), "-auto-orient", ref.string()}).exitCode,
                  0);
        QImage expected(q(ref));
        ASSERT_FALSE(expected.isNull());
        MyDocument doc;
        ASSERT_TRUE(open(doc, f).ok);
        EXPECT_EQ(doc.orientation(), 1);
        ASSERT_EQ(doc.wImage(), expected.width());
        ASSERT_EQ(doc.hImage(), expected.height());
        auto bmp = doc.imageDataLDR();
        ASSERT_TRUE(bmp);
        ASSERT_EQ(bmp->samplesPerPixel, 3);
        // The centre of each quadrant, away from the JPEG's colour edges.
        for (const QPoint at : {QPoint(1, 1), QPoint(3, 1), QPoint(1, 3), QPoint(3, 3)}) {
            const int x = at.x() * expected.width() / 4, y = at.y() * expected.height() / 4;
            const uint8_t* px = bmp->row(y) + x * 3;
            const QColor want = expected.pixelColor(x, y);
            EXPECT_NEAR(px[0], want.red(), 40) << x << "," << y;
            EXPECT_NEAR(px[1], want.green(), 40) << x << "," << y;
            EXPECT_NEAR(px[2], want.blue(), 40) << x << "," << y;
        }
    }
}

TEST_F(OpeningTest, MissingAndUnknownFilesAreRefusedWithTheirReason) {
    tvtest::TempDir tmp;
    MyDocument doc;
    Opened o = open(doc, tmp / "absent.tif");
    EXPECT_FALSE(o.ok);
    ASSERT_EQ(o.alerts.size(), 1);
    EXPECT_TRUE(o.alerts[0].contains("does not exist"));

    // A file whose extension lies about its content.
    tvtest::write_file(tmp / "text.jpg", "hello, not a picture", 20);
    o = open(doc, tmp / "text.jpg");
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(doc.hasImageData());
    ASSERT_EQ(o.alerts.size(), 1);
    EXPECT_TRUE(o.alerts[0].startsWith("Error|Could not open text.jpg."));
}

// Little-endian TIFF of one directory: width, height, 32-bit float RGB,
// uncompressed, one strip at offset 8 of which only `dataBytes` exist.
std::vector<unsigned char> float_tiff(uint32_t w, uint32_t h, size_t dataBytes) {
    std::vector<unsigned char> b = {'I', 'I', 42, 0, 0, 0, 0, 0};
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    b.resize(8 + dataBytes, 0x3F);
    const size_t dir = b.size();
    put(4, uint32_t(dir), 4);
    const uint32_t entries[][3] = {{256, 4, w}, {257, 4, h}, {258, 3, 32}, {259, 3, 1},
                                   {262, 3, 2}, {273, 4, 8}, {277, 3, 3},  {278, 4, h},
                                   {284, 3, 1}, {339, 3, 3}};
    b.resize(dir + 2 + 12 * std::size(entries) + 4, 0);
    put(dir, uint32_t(std::size(entries)), 2);
    for (size_t k = 0; k < std::size(entries); ++k) {
        const size_t e = dir + 2 + 12 * k;
        put(e, entries[k][0], 2);
        put(e + 2, entries[k][1], 2);
        put(e + 4, 1, 4);
        put(e + 8, entries[k][2], entries[k][1] == 3 ? 2 : 4);
    }
    return b;
}

// Headers that claim far more than their files hold, or more than the
// system takes: refused with the reason before anything is reserved, so the
// window never freezes on them.
TEST_F(OpeningTest, HostileSizesAreRefusedBeforeAnythingIsReserved) {
    tvtest::TempDir tmp;
    // The reported Radiance file: 127 bytes claiming 2e9 x 2e9 pixels.
    std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2000000000 +X 2000000000\n";
    hdr.resize(127, '\x02');
    tvtest::write_file(tmp / "huge.hdr", hdr.data(), hdr.size());
    ASSERT_GT(tvtest::write_test_jpeg(tmp / "good.jpg", 96, 64), 0);
    const auto jpeg = tvtest::read_file(tmp / "good.jpg");
    tvtest::write_file(tmp / "bomb.jpg", tvtest::with_frame_size(jpeg, 30000, 30000));
    tvtest::write_file(tmp / "ratio.jpg", tvtest::with_frame_size(jpeg, 10000, 10000));
    tvtest::write_file(tmp / "cut.jpg", jpeg.data(), jpeg.size() / 2);
    // Half a Huffman-coded scan closed with an end marker (an arithmetic-coded
    // one is read: it cannot be told from a scan whose trailing zeros were
    // left out); an arithmetic-coded empty scan under a frame of 8000 x 8000
    // (205 bytes); an empty file.
    std::vector<uint8_t> px(96 * 64 * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 5 + i / 288) & 0xFF);
    auto closed = tvtest::encode_jpeg(px, 96, 64, false, false);
    const size_t head = tvtest::jpeg_up_to_scan(closed).size();
    closed.resize(head + (closed.size() - head) / 2);
    closed.insert(closed.end(), {0xFF, 0xD9});
    tvtest::write_file(tmp / "closed.jpg", closed);
    tvtest::write_file(tmp / "empty.jpg", std::vector<unsigned char>{});
    auto empty = tvtest::with_frame_size(
        tvtest::jpeg_up_to_scan(tvtest::encode_jpeg(px, 96, 64, true, false)), 8000, 8000);
    empty.insert(empty.end(), {0xFF, 0xD9});
    tvtest::write_file(tmp / "arith_bomb.jpg", empty);
    tvtest::write_file(tmp / "float.tif", float_tiff(20000, 20000, 64));
    tvtest::write_file(tmp / "sides.tif", float_tiff(0x40000000, 4, 64));
    // PSD: 20000 x 20000 raw 8-bit RGB with a few bytes of data.
    std::vector<unsigned char> psd = {'8', 'B', 'P', 'S',  0,    1, 0, 0,    0,    0, 0, 0, 0,
                                      3,   0,   0,   0x4E, 0x20, 0, 0, 0x4E, 0x20, 0, 8, 0, 3};
    psd.resize(psd.size() + 4 + 4 + 4 + 2 + 64, 0);  // mode data, resources, layers, raw
    tvtest::write_file(tmp / "huge.psd", psd);
    struct Case {
        const char* file;
        QString reason;
    } cases[] = {
        {"huge.hdr", "not a readable Radiance file, or its pixels are truncated"},
        {"bomb.jpg", "the frame is larger than the system takes or than the file can hold"},
        {"ratio.jpg", "the frame is larger than the system takes or than the file can hold"},
        {"cut.jpg", "truncated JPEG data: the file ends before the image does"},
        {"closed.jpg", "truncated JPEG data: the file ends before the image does"},
        {"empty.jpg", "the file is empty"},
        {"arith_bomb.jpg", "the frame is larger than the system takes or than the file can hold"},
        {"float.tif", "truncated image data"},
        {"sides.tif", "image too large"},
        {"huge.psd", "the image is too large, or the file too short for its pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        MyDocument doc;
        const Opened o = open(doc, tmp / c.file);
        EXPECT_FALSE(o.ok);
        EXPECT_FALSE(doc.hasImageData());
        ASSERT_EQ(o.alerts.size(), 1);
        EXPECT_EQ(o.alerts[0],
                  QString("Error|Could not open %1.\n%2").arg(QString(c.file), c.reason));
    }
    // A host's memory dump whose name claims 2^31 - 1 pixels a side: the
    // product would pass int64, and is refused before the shared block is
    // looked at.
    MyDocument dump;
    const Opened o = open(dump, tmp / "x-1,2147483647,2147483647,3,8,0,big.tif.wqdump");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(DocumentOpening::lastOpenError(), "image too large");

    // An empty file whose name announces 2 GiB from a sender that does not
    // exist: refused without reserving the image first.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    MyDocument ghost;
    EXPECT_FALSE(open(ghost, tmp / "tvghost,16384,16384,4,16,16777216,n.wqdump").ok);
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kB reserved for a name";
}

// A little-endian TIFF of 6 x 4 pixels whose one uncompressed strip of
// `data` lies at offset 8, the directory after it: `entries` are {tag,
// type (3 SHORT, 4 LONG), value}, sorted, each of one value.
std::vector<unsigned char> small_tiff(const std::vector<std::array<uint32_t, 3>>& entries,
                                      const std::vector<unsigned char>& data) {
    std::vector<unsigned char> b(8 + data.size(), 0);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    put(0, 0x002A4949, 4);  // "II", 42
    std::copy(data.begin(), data.end(), b.begin() + 8);
    const size_t dir = b.size();
    put(4, uint32_t(dir), 4);
    b.resize(dir + 2 + 12 * entries.size() + 4, 0);
    put(dir, uint32_t(entries.size()), 2);
    for (size_t k = 0; k < entries.size(); ++k) {
        const size_t e = dir + 2 + 12 * k;
        put(e, entries[k][0], 2);
        put(e + 2, entries[k][1], 2);
        put(e + 4, 1, 4);
        put(e + 8, entries[k][2], entries[k][1] == 3 ? 2 : 4);
    }
    return b;
}

// The program opens a TIFF by the shared reader's header, with libtiff's
// defaults for tags the file leaves out: a float file without
// SamplesPerPixel or Photometric opens as the complete one does; one whose
// defaults do not fit its samples, and a BigTIFF, are refused for the
// shared reader's reason, which the batch gives too.
TEST_F(OpeningTest, TiffHeaderIsTheSharedReadersWithLibtiffsDefaults) {
    tvtest::TempDir tmp;
    const uint32_t w = 6, h = 4;
    std::vector<unsigned char> data;
    for (uint32_t i = 0; i < w * h; ++i) {
        const float v = 0.05f + 0.4f * float(i) / float(w * h);
        unsigned char bytes[4];
        std::memcpy(bytes, &v, 4);
        data.insert(data.end(), bytes, bytes + 4);
    }
    const std::vector<std::array<uint32_t, 3>> grey = {
        {256, 4, w}, {257, 4, h}, {258, 3, 32},
        {259, 3, 1}, {262, 3, 1}, {273, 4, 8},
        {277, 3, 1}, {278, 4, h}, {279, 4, uint32_t(data.size())},
        {284, 3, 1}, {339, 3, 3}};
    const auto without = [&grey](uint32_t tag, uint32_t photometric = 1) {
        std::vector<std::array<uint32_t, 3>> e;
        for (auto entry : grey) {
            if (entry[0] == 262) entry[2] = photometric;
            if (entry[0] != tag) e.push_back(entry);
        }
        return e;
    };
    tvtest::write_file(tmp / "grey.tif", small_tiff(grey, data));
    tvtest::write_file(tmp / "no_spp.tif", small_tiff(without(277), data));
    tvtest::write_file(tmp / "no_photometric.tif", small_tiff(without(262), data));
    // RGB of libtiff's one sample a pixel; 32-bit unsigned samples.
    tvtest::write_file(tmp / "rgb_no_spp.tif", small_tiff(without(277, 2), data));
    tvtest::write_file(tmp / "no_format.tif", small_tiff(without(339), data));
    ASSERT_EQ(
        tvtest::run_tool({"tiffcp", "-8", (tmp / "grey.tif").string(), (tmp / "big.tif").string()})
            .exitCode,
        0);
    ASSERT_GT(tvtest::write_test_jpeg(tmp / "p.jpg", 40, 30), 0);
    ASSERT_EQ(tvtest::run_tool(
                  {"convert", (tmp / "p.jpg").string(), "-depth", "16", (tmp / "p16.tif").string()})
                  .exitCode,
              0);
    ASSERT_EQ(
        tvtest::run_tool({"tiffcp", "-8", (tmp / "p16.tif").string(), (tmp / "big16.tif").string()})
            .exitCode,
        0);

    MyDocument whole;
    ASSERT_TRUE(open(whole, tmp / "grey.tif").ok) << DocumentOpening::lastOpenError().toStdString();
    EXPECT_LT(whole.pixMin(), whole.pixMax());
    for (const char* file : {"no_spp.tif", "no_photometric.tif"}) {
        SCOPED_TRACE(file);
        MyDocument doc;
        const Opened o = open(doc, tmp / file);
        ASSERT_TRUE(o.ok) << DocumentOpening::lastOpenError().toStdString();
        EXPECT_EQ(doc.bps(), 32);
        EXPECT_EQ(doc.wImage(), int(w));
        EXPECT_EQ(doc.hImage(), int(h));
        EXPECT_EQ(doc.imageDataHDR(), whole.imageDataHDR());
    }
    ImageDecode::TiffReadOptions floats;
    floats.floats = true;
    for (const char* file : {"rgb_no_spp.tif", "no_format.tif", "big.tif", "big16.tif"}) {
        SCOPED_TRACE(file);
        const QString path = QString::fromStdString((tmp / file).string());
        QString reason;
        EXPECT_FALSE(ImageDecode::readTiffHeader(path, nullptr, &reason, floats));
        ASSERT_FALSE(reason.isEmpty());
        if (QString(file).startsWith("big")) {
            EXPECT_EQ(reason, "BigTIFF files are not read");
        }
        MyDocument doc;
        const Opened o = open(doc, tmp / file);
        EXPECT_FALSE(o.ok);
        EXPECT_FALSE(doc.hasImageData());
        ASSERT_EQ(o.alerts.size(), 1);
        EXPECT_EQ(o.alerts[0], QString("Error|Could not open %1.\n%2").arg(QString(file), reason));
    }
}

// A 32-bit float RGB TIFF of w x h written by hand, uncompressed: `rows`
// rows a strip, either byte order, the directory (with its StripOffsets and
// StripByteCounts arrays) before the pixels or after them.
std::vector<unsigned char> strips_float_tiff(uint32_t w, uint32_t h, uint32_t rows, bool big,
                                             bool dirFirst, const std::vector<float>& px) {
    const uint32_t strips = (h + rows - 1) / rows, rowBytes = w * 12;
    const size_t dataBytes = size_t(rowBytes) * h, ifdBytes = 2 + 12 * 11 + 4;
    const size_t ifd = dirFirst ? 8 : 8 + dataBytes + 8 * strips;
    const size_t arrays = dirFirst ? ifd + ifdBytes : 8 + dataBytes;
    const size_t data = dirFirst ? arrays + 8 * strips : 8;
    std::vector<unsigned char> b(8 + dataBytes + 8 * strips + ifdBytes, 0);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + size_t(big ? n - 1 - i : i)] = uint8_t(v >> (8 * i));
    };
    b[0] = b[1] = big ? 'M' : 'I';
    put(2, 42, 2);
    put(4, uint32_t(ifd), 4);
    for (size_t i = 0; i < px.size(); ++i) {
        uint32_t u;
        std::memcpy(&u, &px[i], 4);
        put(data + 4 * i, u, 4);
    }
    for (uint32_t s = 0; s < strips; ++s) {
        put(arrays + 4 * s, uint32_t(data + size_t(s) * rows * rowBytes), 4);
        put(arrays + 4 * (strips + s), std::min(rows, h - s * rows) * rowBytes, 4);
    }
    const uint32_t offsets = strips == 1 ? uint32_t(data) : uint32_t(arrays);
    const uint32_t counts = strips == 1 ? uint32_t(dataBytes) : uint32_t(arrays + 4 * strips);
    const uint32_t entries[][4] = {{256, 4, 1, w}, {257, 4, 1, h},    {258, 3, 1, 32},
                                   {259, 3, 1, 1}, {262, 3, 1, 2},    {273, 4, strips, offsets},
                                   {277, 3, 1, 3}, {278, 4, 1, rows}, {279, 4, strips, counts},
                                   {284, 3, 1, 1}, {339, 3, 1, 3}};
    put(ifd, 11, 2);
    for (size_t k = 0; k < 11; ++k) {
        const size_t e = ifd + 2 + 12 * k;
        put(e, entries[k][0], 2);
        put(e + 2, entries[k][1], 2);
        put(e + 4, entries[k][2], 4);
        put(e + 8, entries[k][3], entries[k][1] == 3 ? 2 : 4);
    }
    return b;
}

// The first image's float samples as libtiff reads them, scanline by
// scanline or tile by tile (three a pixel); empty when it cannot.
std::vector<float> libtiff_floats(const fs::path& path, int* w, int* h) {
    std::vector<float> out;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return out;
    uint32_t iw = 0, ih = 0;
    uint16_t spp = 0, bps = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &iw);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ih);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    *w = int(iw);
    *h = int(ih);
    if (spp == 3 && bps == 32) {
        out.assign(size_t(iw) * ih * 3, 0.0f);
        if (TIFFIsTiled(tif)) {
            uint32_t tw = 0, tl = 0;
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
            std::vector<float> tile(size_t(tw) * tl * 3);
            for (uint32_t y0 = 0; y0 < ih; y0 += tl)
                for (uint32_t x0 = 0; x0 < iw; x0 += tw) {
                    if (TIFFReadTile(tif, tile.data(), x0, y0, 0, 0) < 0) return {};
                    for (uint32_t y = y0; y < std::min(ih, y0 + tl); ++y)
                        for (uint32_t x = x0; x < std::min(iw, x0 + tw); ++x)
                            for (int c = 0; c < 3; ++c)
                                out[(size_t(y) * iw + x) * 3 + c] =
                                    tile[(size_t(y - y0) * tw + (x - x0)) * 3 + c];
                }
        } else {
            for (uint32_t y = 0; y < ih; ++y)
                if (TIFFReadScanline(tif, out.data() + size_t(y) * iw * 3, y, 0) < 0) return {};
        }
    }
    TIFFClose(tif);
    return out;
}

// A 32-bit float TIFF opens as libtiff reads its samples, however they are
// laid out: several strips (each at its own offset, not at the offsets
// array's), one strip, tiles, the directory before or after the pixels,
// either byte order, and a file ImageMagick wrote. The image and its
// statistics are those of the float encoder on libtiff's samples.
// Compressed and planar float files stay refused.
TEST_F(OpeningTest, FloatTiffsOfStripsAndTilesReadAsLibtiffReadsThem) {
    tvtest::TempDir tmp;
    const uint32_t w = 37, h = 29;
    std::vector<float> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = 0.01f + 300.0f * float((i * 7919) % px.size()) / float(px.size());
    struct Case {
        std::string file;
        bool opens = true;
    };
    std::vector<Case> cases;
    for (const uint32_t rows : {1u, 8u, h})
        for (const bool big : {false, true})
            for (const bool first : {false, true}) {
                const std::string name = "r" + std::to_string(rows) + (big ? "_be" : "_le") +
                                         (first ? "_dir_first.tif" : "_dir_last.tif");
                tvtest::write_file(tmp / name, strips_float_tiff(w, h, rows, big, first, px));
                cases.push_back({name});
            }
    if (tvtest::have_tool("tiffcp")) {
        const std::string src = (tmp / "r8_le_dir_last.tif").string();
        const std::vector<std::pair<std::string, std::vector<std::string>>> made = {
            {"tiles_le.tif", {"-L", "-t", "-w", "16", "-l", "16"}},
            {"tiles_be.tif", {"-B", "-t", "-w", "16", "-l", "16"}},
            {"lzw.tif", {"-c", "lzw"}},
        };
        for (const auto& [name, options] : made) {
            std::vector<std::string> args = {"tiffcp"};
            args.insert(args.end(), options.begin(), options.end());
            args.push_back(src);
            args.push_back((tmp / name).string());
            ASSERT_EQ(tvtest::run_tool(args).exitCode, 0) << name;
            cases.push_back({name, name.rfind("tiles", 0) == 0});
        }
    }
    if (tvtest::have_tool("convert")) {
        // ImageMagick writes these files whole but exits with 1 over the
        // Predictor tag it sets on uncompressed float data: libtiff checks
        // them below instead.
        tvtest::run_tool({"convert", "-size", "37x290", "gradient:red-blue", "-evaluate",
                          "multiply", "40", "-define", "quantum:format=floating-point", "-define",
                          "tiff:rows-per-strip=16", "-depth", "32", "-compress", "none",
                          (tmp / "magick.tif").string()});
        ASSERT_TRUE(fs::exists(tmp / "magick.tif"));
        cases.push_back({"magick.tif"});
        // tiffcp makes planar files of 8-bit samples only.
        tvtest::run_tool({"convert", (tmp / "magick.tif").string(), "-define",
                          "quantum:format=floating-point", "-depth", "32", "-interlace", "plane",
                          (tmp / "planar.tif").string()});
        ASSERT_TRUE(fs::exists(tmp / "planar.tif"));
        cases.push_back({"planar.tif", false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        MyDocument doc;
        const Opened o = open(doc, tmp / c.file);
        if (!c.opens) {
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(DocumentOpening::lastOpenError().toStdString(),
                      "compressed or planar 32-bit TIFF is not supported");
            continue;
        }
        EXPECT_TRUE(o.ok) << DocumentOpening::lastOpenError().toStdString();
        if (!o.ok) continue;
        int rw = 0, rh = 0;
        const std::vector<float> ref = libtiff_floats(tmp / c.file, &rw, &rh);
        ASSERT_FALSE(ref.empty());
        ASSERT_EQ(doc.wImage(), rw);
        ASSERT_EQ(doc.hImage(), rh);
        if (c.file.rfind("magick", 0) != 0) {
            EXPECT_EQ(ref, px);  // the reference holds
        }
        QByteArray want(4 * rw * rh, 0);
        float mn = 0, mx = 0, mean = 0;
        ASSERT_EQ(fbuf2rgbe(rw, rh, 3, &mn, &mx, &mean, ref.data(),
                            reinterpret_cast<uint8_t*>(want.data())),
                  rh);
        EXPECT_TRUE(doc.imageDataHDR() == want);
        EXPECT_EQ(doc.pixMin(), mn);
        EXPECT_EQ(doc.pixMax(), mx);
        EXPECT_EQ(doc.pixMoy(), mean);
    }
}

// A 16-bit RGB TIFF of w x h whose pixel (x, y) holds x + 1, y + 1 and 7,
// tagged with orientation o: where ImageMagick's -auto-orient puts each
// pixel names the stored place every upright pixel comes from.
void write_place_tiff(const fs::path& path, uint32_t w, uint32_t h, int o) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(o));
    std::vector<uint16_t> row(size_t(w) * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            row[3 * x] = uint16_t(x + 1);
            row[3 * x + 1] = uint16_t(y + 1);
            row[3 * x + 2] = 7;
        }
        ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
    }
    TIFFClose(tif);
}

// A float TIFF turns upright by its Orientation tag as 8- and 16-bit TIFFs
// do, in each of the eight orientations, against ImageMagick's -auto-orient
// of a 16-bit TIFF of the same shape whose pixels name their stored place;
// the program opens that 16-bit file upright the same way. The document
// then holds orientation 1 and the statistics of the float encoder.
TEST_F(OpeningTest, FloatTiffsTurnUprightAsTiffsOfEveryDepth) {
    if (!tvtest::have_tool("convert") || !tvtest::have_tool("tiffset"))
        GTEST_SKIP() << "convert or tiffset missing";
    tvtest::TempDir tmp;
    const uint32_t w = 7, h = 4;
    std::vector<float> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = 0.5f + float(i) * 3.0f;
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        const fs::path floats = tmp / ("float" + std::to_string(o) + ".tif");
        tvtest::write_file(floats, strips_float_tiff(w, h, 2, false, true, px));
        ASSERT_EQ(
            tvtest::run_tool({"tiffset", "-s", "274", std::to_string(o), floats.string()}).exitCode,
            0);
        const fs::path places = tmp / ("places" + std::to_string(o) + ".tif");
        write_place_tiff(places, w, h, o);
        const fs::path ref = tmp / ("ref" + std::to_string(o) + ".tif");
        ASSERT_EQ(
            tvtest::run_tool({"convert", places.string(), "-auto-orient", ref.string()}).exitCode,
            0);

        // The upright picture by ImageMagick's rule: stored place of each pixel.
        TIFF* tif = TIFFOpen(ref.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint32_t uw = 0, uh = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &uw);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &uh);
        ASSERT_EQ(size_t(uw) * uh, size_t(w) * h);
        std::vector<uint16_t> upright(size_t(uw) * uh * 3);
        for (uint32_t y = 0; y < uh; ++y)
            ASSERT_GE(TIFFReadScanline(tif, upright.data() + size_t(y) * uw * 3, y, 0), 0);
        TIFFClose(tif);
        std::vector<float> turned(px.size());
        for (size_t i = 0; i < size_t(uw) * uh; ++i) {
            const uint16_t sx = upright[3 * i] - 1, sy = upright[3 * i + 1] - 1;
            ASSERT_LT(sx, w);
            ASSERT_LT(sy, h);
            for (int c = 0; c < 3; ++c) turned[3 * i + c] = px[(size_t(sy) * w + sx) * 3 + c];
        }
        QByteArray want(int(4 * w * h), 0);
        float mn = 0, mx = 0, mean = 0;
        ASSERT_EQ(fbuf2rgbe(int(uw), int(uh), 3, &mn, &mx, &mean, turned.data(),
                            reinterpret_cast<uint8_t*>(want.data())),
                  int(uh));

        MyDocument doc;
        const Opened opened = open(doc, floats);
        ASSERT_TRUE(opened.ok) << DocumentOpening::lastOpenError().toStdString();
        EXPECT_EQ(doc.orientation(), 1);
        ASSERT_EQ(doc.wImage(), int(uw));
        ASSERT_EQ(doc.hImage(), int(uh));
        EXPECT_TRUE(doc.imageDataHDR() == want);
        EXPECT_EQ(doc.pixMax(), mx);
        EXPECT_EQ(doc.pixMin(), mn);

        MyDocument sixteen;
        ASSERT_TRUE(open(sixteen, places).ok);
        EXPECT_EQ(sixteen.orientation(), 1);
        const auto bmp = sixteen.imageDataLDR();
        ASSERT_TRUE(bmp);
        ASSERT_EQ(bmp->width, int(uw));
        ASSERT_EQ(bmp->height, int(uh));
        ASSERT_EQ(bmp->bitsPerSample, 16);
        bool same = true;
        for (uint32_t y = 0; y < uh; ++y)
            same = same && std::memcmp(bmp->row(int(y)), upright.data() + size_t(y) * uw * 3,
                                       size_t(uw) * 6) == 0;
        EXPECT_TRUE(same) << "the 16-bit TIFF is not turned as ImageMagick turns it";
    }
}

// A TIFF libtiff reads through its RGBA interface (a colour map here) turns
// upright by the same rule as the others, in each orientation, against
// ImageMagick's -auto-orient: libtiff hands its rows over as stored.
TEST_F(OpeningTest, PaletteTiffsTurnUprightByTheSameRule) {
    if (!tvtest::have_tool("convert") || !tvtest::have_tool("tiffset"))
        GTEST_SKIP() << "convert or tiffset missing";
    tvtest::TempDir tmp;
    const int w = 7, h = 4;
    // 28 colours, one a pixel: where each lands names its stored place.
    std::string ppm = "P6\n7 4\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ppm += {char(x * 36), char(y * 80), char(100)};
    tvtest::write_file(tmp / "places.ppm", ppm.data(), ppm.size());
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        const fs::path f = tmp / ("palette" + std::to_string(o) + ".tif");
        ASSERT_EQ(tvtest::run_tool({"convert", (tmp / "places.ppm").string(), "-type", "Palette",
                                    "-compress", "none", f.string()})
                      .exitCode,
                  0);
        ASSERT_EQ(
            tvtest::run_tool({"tiffset", "-s", "274", std::to_string(o), f.string()}).exitCode, 0);
        const fs::path ref = tmp / ("ref" + std::to_string(o) + ".ppm");
        ASSERT_EQ(tvtest::run_tool({"convert", f.string(), "-auto-orient", ref.string()}).exitCode,
                  0);
        QImage expected(q(ref));
        ASSERT_FALSE(expected.isNull());
        MyDocument doc;
        ASSERT_TRUE(open(doc, f).ok) << DocumentOpening::lastOpenError().toStdString();
        EXPECT_EQ(doc.orientation(), 1);
        auto bmp = doc.imageDataLDR();
        ASSERT_TRUE(bmp);
        ASSERT_EQ(bmp->width, expected.width());
        ASSERT_EQ(bmp->height, expected.height());
        ASSERT_EQ(bmp->bitsPerSample, 8);
        int wrong = 0;
        for (int y = 0; y < bmp->height; ++y)
            for (int x = 0; x < bmp->width; ++x) {
                const uint8_t* px = bmp->row(y) + x * bmp->samplesPerPixel;
                const QColor want = expected.pixelColor(x, y);
                wrong += px[0] != want.red() || px[1] != want.green() || px[2] != want.blue();
            }
        EXPECT_EQ(wrong, 0);
    }
}

// StripOffsets stored in an integer type other than SHORT or LONG draws
// libtiff's "Invalid data type" warning, and libtiff then places every strip
// right: such a float TIFF opens as the same file with LONG offsets. A type
// libtiff cannot convert it refuses with an error, and so does the program,
// in libtiff's words.
TEST_F(OpeningTest, FloatTiffOffsetsOfAnotherIntegerTypeReadAsLibtiffPlacesThem) {
    TV_REQUIRE_TOOL("tiffinfo");
    tvtest::TempDir tmp;
    const uint32_t w = 9, h = 6;
    std::vector<float> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = 0.25f + float(i) * 1.5f;
    // StripOffsets is the sixth entry of the directory at offset 8.
    const size_t typeAt = 8 + 2 + 12 * 5 + 2;
    struct Case {
        const char* name;
        uint32_t rows;  // a strip
        uint16_t type;  // StripOffsets' type
        bool opens;
    } cases[] = {
        {"slong_strips", 2, TIFF_SLONG, true},
        {"sshort_one_strip", h, TIFF_SSHORT, true},
        {"byte_one_strip", h, TIFF_BYTE, true},
        {"float_strips", 2, TIFF_FLOAT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> longs = strips_float_tiff(w, h, c.rows, false, true, px);
        ASSERT_EQ(longs[typeAt], TIFF_LONG);
        std::vector<unsigned char> file = longs;
        file[typeAt] = uint8_t(c.type);
        const fs::path path = tmp / (std::string(c.name) + ".tif");
        tvtest::write_file(path, file);
        tvtest::write_file(tmp / "long.tif", longs);
        const std::string libtiffSays = tvtest::run_tool({"tiffinfo", path.string()}).err;
        EXPECT_NE(libtiffSays.find("Invalid data type for tag StripOffsets"), std::string::npos)
            << libtiffSays;
        MyDocument doc, reference;
        ASSERT_TRUE(open(reference, tmp / "long.tif").ok);
        const Opened o = open(doc, path);
        if (!c.opens) {
            EXPECT_FALSE(o.ok);
            EXPECT_NE(DocumentOpening::lastOpenError().toStdString().find(
                          "Incompatible type for \"StripOffsets\""),
                      std::string::npos)
                << DocumentOpening::lastOpenError().toStdString();
            continue;
        }
        ASSERT_TRUE(o.ok) << DocumentOpening::lastOpenError().toStdString();
        EXPECT_TRUE(doc.imageDataHDR() == reference.imageDataHDR());
        EXPECT_EQ(doc.wImage(), int(w));
        EXPECT_EQ(doc.hImage(), int(h));
    }
}

// A photograph opened on the GUI thread decodes on a worker behind the
// progress window: events posted before the open are handled while it
// decodes, and the progress window is gone when it is done.
TEST_F(OpeningTest, PhotographsDecodeBehindTheProgressWindow) {
    tvtest::TempDir tmp;
    ASSERT_GT(tvtest::write_test_jpeg(tmp / "photo.jpg", 320, 240), 0);
    for (const char* name : {"photo.jpg", "cut.jpg"}) {
        SCOPED_TRACE(name);
        if (std::string(name) == "cut.jpg") {
            const auto jpeg = tvtest::read_file(tmp / "photo.jpg");
            tvtest::write_file(tmp / name, jpeg.data(), jpeg.size() / 2);
        }
        bool answered = false;
        QTimer::singleShot(0, [&answered] { answered = true; });
        MyDocument doc;
        const Opened o = open(doc, tmp / name);
        EXPECT_EQ(o.ok, std::string(name) == "photo.jpg");
        EXPECT_TRUE(answered) << "no event was handled while the photograph decoded";
        FakeProgressController* progress = FakeRegistry::shared().progressController;
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->text, "Opening the image...");
        EXPECT_EQ(doc.hasWinCtrl("Progress"), -1);
        FakeRegistry::shared().progressController = nullptr;
    }
}

// A Radiance file with its rows in another orientation is refused for that
// reason, not as an unreadable file.
TEST_F(OpeningTest, RadianceInAnotherOrientationIsRefusedByItsOrientation) {
    TV_REQUIRE_TESTDATA();
    const fs::path hdr = tvtest::shared_testdata() / "hdr";
    for (const auto& [file, axes] : {std::pair{"orientation5_+X+Y_flat.hdr", "+X +Y"},
                                     std::pair{"orientation8_+X-Y_flat.hdr", "+X -Y"}}) {
        SCOPED_TRACE(file);
        MyDocument doc;
        const Opened o = open(doc, hdr / file);
        EXPECT_FALSE(o.ok);
        ASSERT_EQ(o.alerts.size(), 1);
        EXPECT_EQ(o.alerts[0],
                  QString("Error|Could not open %1.\nRadiance files in the orientation \"%2\" "
                          "are not read; only \"-Y +X\" (rows from the top, pixels from the "
                          "left) is read")
                      .arg(file, axes));
    }
}

TEST_F(OpeningTest, PngKeepsItsDepthAndDropsAlpha) {
    tvtest::TempDir tmp;
    QImage img(7, 5, QImage::Format_RGBA64);
    img.fill(QColor::fromRgba64(65535, 1000, 30000, 40000));
    ASSERT_TRUE(img.save(q(tmp / "deep.png")));
    MyDocument doc;
    ASSERT_TRUE(open(doc, tmp / "deep.png").ok);
    EXPECT_EQ(doc.bps(), 16);
    EXPECT_EQ(doc.spp(), 3);
    const auto* px = reinterpret_cast<const uint16_t*>(doc.imageDataLDR()->pixels.data());
    EXPECT_EQ(px[0], 65535);
    EXPECT_EQ(px[1], 1000);
    EXPECT_EQ(px[2], 30000);
}

TEST_F(OpeningTest, RawFilesGoThroughTheRawControllerOnAWorker) {
    tvtest::TempDir tmp;
    const fs::path raw = tmp / "IMG_0001.CR2";
    tvtest::write_file(raw, "raw", 3);
    FakeRawController* made = nullptr;
    auto bmp =
        std::shared_ptr<WQBitmap>(WQBitmap::make(6, 4, 3, 16, false, "NSCalibratedRGBColorSpace"));
    ShellControllers::shared().rawController = [&made, bmp] {
        auto c = std::make_unique<FakeRawController>();
        c->bitmap = bmp;
        c->profile = QByteArray(12, 'p');
        made = c.get();
        return c;
    };
    // The conversion's progress reaches its observers (windows) on the GUI
    // thread only.
    int progressPosts = 0;
    bool progressOffMain = false;
    const auto watch = NotificationCenter::defaultCenter().addObserver(
        "progressReportUpdated", [&](const Notification&) {
            ++progressPosts;
            progressOffMain = progressOffMain || !MainQueue::isMainThread();
        });
    MyDocument doc;
    EXPECT_EQ(DocumentOpening::typeNameForPath(q(raw)), "RAW");
    ASSERT_TRUE(open(doc, raw).ok);
    // The document window waits for the conversion.
    EXPECT_EQ(doc.deferAddingWQWinController(), 1);
    EXPECT_GE(doc.hasWinCtrl("Progress"), 0);
    QElapsedTimer t;
    t.start();
    while (doc.hasWinCtrl("Progress") >= 0 && t.elapsed() < 5000) QCoreApplication::processEvents();
    EXPECT_EQ(doc.hasWinCtrl("Progress"), -1);
    EXPECT_EQ(doc.isRaw(), 1);
    EXPECT_EQ(doc.docType(), "TIFF");
    EXPECT_EQ(doc.bps(), 16);
    EXPECT_EQ(doc.iccLength(), 12);
    EXPECT_EQ(doc.imageDataLDR(), bmp);
    EXPECT_NE(doc.wqController(), nullptr);
    NotificationCenter::defaultCenter().removeObserver(watch);
    EXPECT_GE(progressPosts, 1);
    EXPECT_FALSE(progressOffMain);

    // A conversion without a bitmap leaves the document without windows.
    ShellControllers::shared().rawController = [] { return std::make_unique<FakeRawController>(); };
    MyDocument failed;
    ASSERT_TRUE(open(failed, raw).ok);
    t.restart();
    while (failed.hasWinCtrl("Progress") >= 0 && t.elapsed() < 5000)
        QCoreApplication::processEvents();
    EXPECT_EQ(failed.wqController(), nullptr);
    EXPECT_FALSE(failed.hasImageData());
}

TEST_F(OpeningTest, MemoryDumpReadsTheSharedBlockAndTakesTheSourceName) {
    const QString block = QString("tvtestblk%1-%2")
                              .arg(QCoreApplication::applicationPid())
                              .arg(QCoreApplication::applicationPid());
    const int w = 5, h = 3, s = 3;
    std::vector<uint16_t> px(size_t(w) * h * s);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t(i * 1000);
    QByteArray all(reinterpret_cast<const char*>(px.data()), int(px.size() * 2));
    all += QByteArray(8, 'i');  // the profile after the pixels
    // The host side writes the block from its own thread.
    SharedMemoryComm::setWaitTimeoutMs(20000);
    ASSERT_TRUE(SharedMemoryComm::setUpSharedSemaphoresForBlock(block));
    std::thread host(
        [&] { SharedMemoryComm::writeImageToSharedBlock(block, all.constData(), all.size()); });
    MyDocument doc;
    const QString name =
        "/ignored/" + block + QString(",%1,%2,%3,16,8,My,photo.tif.wqdump").arg(w).arg(h).arg(s);
    const bool ok = DocumentOpening::readFromURL(doc, name, "Tonvantara Memory Dump");
    host.join();
    ASSERT_TRUE(ok) << DocumentOpening::lastOpenError().toStdString();
    EXPECT_EQ(doc.fileName(), "My,photo.tif");
    EXPECT_EQ(doc.isInvokedFromPsPlugin(), 1);
    EXPECT_EQ(doc.iccLength(), 8);
    EXPECT_EQ(doc.profileData(), QByteArray(8, 'i'));
    ASSERT_TRUE(doc.imageDataLDR());
    EXPECT_EQ(std::memcmp(doc.imageDataLDR()->pixels.data(), px.data(), px.size() * 2), 0);

    // A sender that is gone: refused without reading.
    MyDocument gone;
    EXPECT_FALSE(DocumentOpening::readFromURL(gone, "/x/blk-999999999,2,2,3,8,0,a.tif",
                                              "Tonvantara Memory Dump"));
    EXPECT_FALSE(gone.hasImageData());
}

// What a failed open writes to the log: the file and the reason, before the
// alert (which may stay up long), not only that it failed.
TEST_F(OpeningTest, AFailedOpenLogsItsReason) {
    tvtest::TempDir tmp;
    const fs::path bad = tmp / "not_a_photo.jpg";
    tvtest::write_file(bad, "this is text", 12);
    const fs::path log = tmp / "stderr.txt";
    MyDocument doc;
    std::fflush(stderr);
    const int saved = dup(2);
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    close(file);
    const Opened o = open(doc, bad);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_FALSE(o.ok);
    ASSERT_EQ(o.alerts.size(), 1);
    const QString reason = DocumentOpening::lastOpenError();
    ASSERT_FALSE(reason.isEmpty());
    const std::vector<unsigned char> bytes = tvtest::read_file(log);
    const QString text = QString::fromLocal8Bit(reinterpret_cast<const char*>(bytes.data()),
                                                qsizetype(bytes.size()));
    EXPECT_TRUE(text.contains(QString("Could not open %1: %2").arg(q(bad), reason)))
        << text.toStdString();
}

// A host that names a dump but never starts the transfer: the open ends
// after the short bound of an interactive wait (not the general time-out),
// with the reason in the alert, and the program answers events meanwhile.
TEST_F(OpeningTest, MemoryDumpWhoseSenderNeverPostsEndsSoonWithAnAlert) {
    const QString block = QString("tvtestsilent%1-%2")
                              .arg(QCoreApplication::applicationPid())
                              .arg(QCoreApplication::applicationPid());
    SharedMemoryComm::setWaitTimeoutMs(60000);
    SharedMemoryComm::setInteractiveWaitMsForTesting(500);
    ASSERT_TRUE(SharedMemoryComm::setUpSharedSemaphoresForBlock(block));
    bool ticked = false;
    QTimer::singleShot(50, [&] { ticked = true; });
    MyDocument doc;
    alerts.clear();
    QElapsedTimer t;
    t.start();
    const bool ok = DocumentOpening::readFromURL(
        doc, "/x/" + block + ",4,4,3,8,0,silent.tif.wqdump", "Tonvantara Memory Dump");
    const qint64 took = t.elapsed();
    SharedMemoryComm::setInteractiveWaitMsForTesting(0);
    sem_unlink(SharedMemoryComm::semaphoreName(block, 1).constData());
    sem_unlink(SharedMemoryComm::semaphoreName(block, 2).constData());
    EXPECT_FALSE(ok);
    EXPECT_LT(took, 10000);
    EXPECT_TRUE(ticked) << "no events were served while waiting";
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts.first().contains("did not hand over the image within 1 s"))
        << alerts.first().toStdString();
    EXPECT_FALSE(doc.hasImageData());
    EXPECT_EQ(doc.hasWinCtrl("Progress"), -1);
}

// A dump whose semaphore somebody else made open to all is refused before
// anything is read, with the reason in the alert.
TEST_F(OpeningTest, MemoryDumpWithNamesOpenToOthersIsRefused) {
    const QString block = QString("tvtestopen%1-%2")
                              .arg(QCoreApplication::applicationPid())
                              .arg(QCoreApplication::applicationPid());
    ASSERT_TRUE(SharedMemoryComm::setUpSharedSemaphoresForBlock(block));
    const QByteArray ready = SharedMemoryComm::semaphoreName(block, 1);
    ASSERT_EQ(chmod(("/dev/shm/sem." + ready.mid(1)).constData(), 0666), 0);
    MyDocument doc;
    alerts.clear();
    EXPECT_FALSE(DocumentOpening::readFromURL(doc, "/x/" + block + ",4,4,3,8,0,open.tif.wqdump",
                                              "Tonvantara Memory Dump"));
    sem_unlink(ready.constData());
    sem_unlink(SharedMemoryComm::semaphoreName(block, 2).constData());
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts.first().contains("mode 0666")) << alerts.first().toStdString();
    EXPECT_TRUE(DocumentOpening::lastOpenError().contains(QString::fromUtf8(ready)));
}

TEST_F(OpeningTest, RawConversionWithExposuresWritesTheSourceDump) {
    tvtest::TempDir tmp;
    const fs::path raw = tmp / "IMG_0002.NEF";
    tvtest::write_file(raw, "raw", 3);
    auto bmp =
        std::shared_ptr<WQBitmap>(WQBitmap::make(8, 6, 3, 16, false, "NSCalibratedRGBColorSpace"));
    ShellControllers::shared().rawController = [bmp] {
        auto c = std::make_unique<FakeRawController>();
        c->bitmap = bmp;
        c->count = 3;
        c->exposures = QByteArray(8 * 6 * 3 * 3, char(100));
        return c;
    };
    QString dump;
    {
        MyDocument doc;
        ASSERT_TRUE(open(doc, raw).ok);
        QElapsedTimer t;
        t.start();
        while (doc.hasWinCtrl("Progress") >= 0 && t.elapsed() < 5000)
            QCoreApplication::processEvents();
        EXPECT_EQ(doc.imagesCount(), 3);
        EXPECT_EQ(doc.bpsSourcePhotos(), 8);
        dump = doc.sourceImagesDumpPath();
        ASSERT_FALSE(dump.isEmpty());
        EXPECT_TRUE(QFileInfo(dump).fileName().startsWith("com.kelvory.tonvantara.source.temp"));
        EXPECT_EQ(QFileInfo(dump).size(), 8 * 6 * 3 * 3);
    }
    // The document deletes its dump when it goes.
    EXPECT_FALSE(QFileInfo::exists(dump));

    // A temporary folder that cannot take the file ends the search for a
    // name at once: the photograph opens without the exposures and the
    // user is told why. The folders are ones no user, root included, can
    // write into: one that does not exist (its path runs through a plain
    // file) and /proc.
    tvtest::write_file(tmp / "plain", "x", 1);
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const struct {
        std::string folder;
        const char* said;
    } folders[] = {{(tmp / "plain" / "tmp").string(), "does not exist"},
                   {"/proc", "/proc/com.kelvory.tonvantara.source.temp"}};
    for (const auto& f : folders) {
        SCOPED_TRACE(f.folder);
        if (f.folder == "/proc" && !fs::is_directory("/proc")) continue;
        qputenv("TMPDIR", QByteArray::fromStdString(f.folder));
        MyDocument doc;
        const Opened o = open(doc, raw);
        QElapsedTimer t;
        t.start();
        while (doc.hasWinCtrl("Progress") >= 0 && t.elapsed() < 5000)
            QCoreApplication::processEvents();
        alerts += o.alerts;
        if (savedTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(doc.hasWinCtrl("Progress"), -1);
        EXPECT_EQ(doc.imageDataLDR(), bmp);
        EXPECT_LT(doc.imagesCount(), 2);
        EXPECT_TRUE(doc.lowResSourceImages().isEmpty());
        EXPECT_TRUE(doc.sourceImagesDumpPath().isEmpty());
        ASSERT_EQ(alerts.size(), 1) << alerts.join(";").toStdString();
        EXPECT_TRUE(alerts.first().contains("IMG_0002.NEF")) << alerts.first().toStdString();
        EXPECT_TRUE(alerts.first().contains(f.said)) << alerts.first().toStdString();
        alerts.clear();
    }
}

TEST(DocumentTypes, ExtensionsNameTheirDocumentType) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.HDR", "Radiance RGBE"}, {"/a/b.exr", "OpenEXR"}, {"/a/b.Psb", "PSD"},
        {"/a/b.jpeg", "JPEG"},         {"/a/b.TIF", "TIFF"},    {"/a/b.png", "PNG"},
        {"/a/b.cr2", "RAW"},           {"/a/b.NEF", "RAW"},     {"/a/cr2/b.txt", nullptr},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(DocumentOpening::typeNameForPath(path), type ? QString(type) : QString()) << path;
}

namespace {

// A window that counts the times it is painted.
class PaintCounter : public QWidget {
  public:
    int paints = 0;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), Qt::gray);
        ++paints;
    }
};

}  // namespace

// An OpenEXR file opens through the converter behind the progress window:
// the windows keep repainting while it runs. One that stops answering
// (stopped by SIGSTOP, as a stalled share stops it) is ended at its bound,
// made small here through TV_TOOL_WAIT_MS, and the reason names it.
TEST_F(OpeningTest, AnOpenExrOpenRepaintsTheWindowsAndEndsAtTheConvertersBound) {
    tvtest::TempDir tmp;
    fs::create_directory(tmp / "tools");
    tvtest::write_stopping_tool(tmp / "tools" / "wq_exr2");
    tvtest::write_file(tmp / "photo.exr", "v/1\x01", 4);
    AppPaths::setToolsFolder(q(tmp / "tools"));
    qputenv("TV_TOOL_WAIT_MS", "1000");
    PaintCounter window;
    window.resize(64, 64);
    window.show();
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout, &window, [&window] { window.update(); });
    ticker.start();
    QCoreApplication::processEvents();
    const int before = window.paints;
    QElapsedTimer clock;
    clock.start();
    MyDocument doc;
    const Opened o = open(doc, tmp / "photo.exr");
    const qint64 took = clock.elapsed();
    const int paints = window.paints - before;
    ticker.stop();
    qunsetenv("TV_TOOL_WAIT_MS");
    AppPaths::setToolsFolder(QString());
    EXPECT_FALSE(o.ok);
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 30000) << "the wait passed its bound";
    EXPECT_EQ(DocumentOpening::lastOpenError(),
              "the OpenEXR converter wq_exr2 did not answer within 1 s and was ended");
    // About fifty in the second the converter was waited for.
    EXPECT_GE(paints, 10) << "the window was not repainted while the converter ran";
    EXPECT_EQ(doc.hasWinCtrl("Progress"), -1);
}

namespace {

using tvtest::ThreadsRefused;

const QString kNoThread = "could not start a thread: Resource temporarily unavailable";

}  // namespace

// With no thread to be had, every open that works behind the progress
// window or on the document's worker ends in the alert with the cause (the
// photographs, an 8-bit and a float TIFF, a host's shared block, a raw
// file), or in the picture where the open needs no thread of its own (an
// OpenEXR file); the program goes on, and the same files open once threads
// are to be had again.
TEST_F(OpeningTest, WithoutThreadsEachOpenEndsInThePictureOrAnAlertWithTheCause) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir tmp;
    ASSERT_GT(tvtest::write_test_jpeg(tmp / "photo.jpg", 320, 240), 0);
    const fs::path data = tvtest::shared_testdata();
    const fs::path files[] = {tmp / "photo.jpg", data / "tiff/flower-rgb-contig-08.tif",
                              data / "tiff/10ct_32bit_128.tiff", data / "exr/GammaChart.exr"};
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        MyDocument doc;
        Opened o;
        {
            ThreadsRefused refuse;
            o = open(doc, f);
        }
        if (o.ok) {
            EXPECT_TRUE(doc.hasImageData());
            EXPECT_TRUE(o.alerts.isEmpty());
        } else {
            ASSERT_EQ(o.alerts.size(), 1);
            EXPECT_EQ(o.alerts[0],
                      QString("Error|Could not open %1.\n%2").arg(q(f.filename()), kNoThread));
            EXPECT_FALSE(doc.hasImageData());
        }
        EXPECT_LT(doc.hasWinCtrl("Progress"), 0);
        MyDocument again;
        EXPECT_TRUE(open(again, f).ok) << DocumentOpening::lastOpenError().toStdString();
    }

    // A host's shared block (of a sender that is alive): received on a
    // worker too, which is refused before anything is read.
    const QString block = QString("tvtestnothread%1-%2")
                              .arg(QCoreApplication::applicationPid())
                              .arg(QCoreApplication::applicationPid());
    const QString name = block + ",2,2,3,8,0,a.tif";
    {
        MyDocument doc;
        Opened o;
        {
            ThreadsRefused refuse;
            alerts.clear();
            o.ok = DocumentOpening::readFromURL(doc, "/x/" + name, "Tonvantara Memory Dump");
            o.alerts = alerts;
        }
        EXPECT_FALSE(o.ok);
        ASSERT_EQ(o.alerts.size(), 1);
        EXPECT_EQ(o.alerts[0].toStdString(),
                  ("Error|Could not open " + name + ".\n" + kNoThread).toStdString());
    }

    // A raw file: converted on the document's worker, whose thread is
    // refused; the document gets no window and the user the cause.
    const fs::path raw = tmp / "IMG_0001.CR2";
    tvtest::write_file(raw, "raw", 3);
    bool converted = false;
    ShellControllers::shared().rawController = [&converted] {
        converted = true;
        return std::make_unique<FakeRawController>();
    };
    MyDocument doc;
    {
        ThreadsRefused refuse;
        EXPECT_TRUE(open(doc, raw).ok);
    }
    QElapsedTimer t;
    t.start();
    while (alerts.isEmpty() && t.elapsed() < 10000) QCoreApplication::processEvents();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0].toStdString(),
              ("Error|Could not open IMG_0001.CR2.\n" + kNoThread).toStdString());
    EXPECT_FALSE(converted);
    EXPECT_LT(doc.hasWinCtrl("Progress"), 0);
    EXPECT_EQ(doc.wqController(), nullptr);
}
