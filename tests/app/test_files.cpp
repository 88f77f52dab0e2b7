// File types, sort orders, bitmap repacking, embedded thumbnails and PSD
// bitmaps.
#include "FileUtils.h"
#include "ImageDecode.h"
#include "MetaData.h"
#include "UserDefaults.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_exif.h"
#include "wq_metadata.h"
#include "wq_psd.h"
#include "wq_raw.h"

#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>

namespace {

// The path goes through std::string, which fromStdString reads as UTF-8, so the helper suits paths
// whose narrow form is UTF-8.
QString q(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

// An extension counts only when written wholly in one case: "a.TIFF" gives 1 but "a.Tiff" gives 0.
// The last rows fix what an extension is: a dot in a directory name ("dir.d/file"), a leading dot
// (".hdr") and a trailing dot all give 0.
TEST(FileUtils, FileTypeCodesByExactExtension) {
    const struct {
        const char* name;
        int code;
    } cases[] = {
        {"a.tif", 1},   {"a.TIFF", 1},  {"a.Tiff", 0}, {"a.jpg", 2},   {"a.JPEG", 2},
        {"a.Jpeg", 0},  {"a.jpe", 2},   {"a.psd", 3},  {"a.psb", 0},   {"a.CR2", 11},
        {"a.cr3", 11},  {"a.NEF", 12},  {"a.nrw", 12}, {"a.RAF", 13},  {"a.orf", 14},
        {"a.PEF", 15},  {"a.ARW", 16},  {"a.srw", 16}, {"a.RW2", 17},  {"a.rwl", 17},
        {"a.MRW", 18},  {"a.KDC", 19},  {"a.dcr", 19}, {"a.DNG", 20},  {"a.mos", 21},
        {"a.X3F", 22},  {"a.3fr", 23},  {"a.fff", 23}, {"a.hdr", 100}, {"a.HDR", 100},
        {"a.exr", 101}, {"a.EXR", 101}, {"a.png", 0},  {"noext", 0},   {"dir.d/file", 0},
        {".hdr", 0},    {"a.", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileUtils::fileTypeForExtension(c.name), c.code) << c.name;
}

TEST(FileUtils, TifAsRawProbe) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir dir;
    // Settings go to a file in the temporary directory, so the value written further down does not
    // reach the user's own settings.
    UserDefaults::useFileForTesting(q(dir / "d.ini"));
    // A real TIFF is no raw file: 1 whether probed or not; a missing file too.
    const auto tiffs = std::filesystem::directory_iterator(tvtest::shared_testdata() / "tiff");
    std::filesystem::path tiff;
    // Directory order is unspecified and the last match wins; the checks below hold for whichever
    // .tif that is. The assertion that follows stops the test when there is none.
    for (const auto& e : tiffs)
        if (e.path().extension() == ".tif") tiff = e.path();
    ASSERT_FALSE(tiff.empty());
    EXPECT_EQ(FileUtils::determineTypeFichier(q(tiff)), 1);
    EXPECT_EQ(FileUtils::determineTypeFichier(q(dir / "missing.TIFF")), 1);
    UserDefaults::standard().setObject("TifAsRaw", "NO");
    EXPECT_EQ(FileUtils::determineTypeFichier(q(tiff)), 1);
    // This file does not exist either, yet its type is still 12: outside the TIFF extensions the
    // name alone decides.
    EXPECT_EQ(FileUtils::determineTypeFichier(q(dir / "x.NEF")), 12);
}

TEST(FileUtils, SupportedTypesGroupEveryExtensionOnce) {
    const auto groups = FileUtils::supportedFileTypesDico();
    QStringList keys;
    std::set<QString> all;
    for (const auto& g : groups) {
        keys << g.first;
        // insert reports false for an element already in the set, so an extension listed twice, in
        // one group or in two, fails here by name.
        for (const QString& e : g.second) EXPECT_TRUE(all.insert(e).second) << e.toStdString();
    }
    EXPECT_EQ(keys, (QStringList{"TIF", "JPG", "PSD", "RAW", "HDR"}));
    // The terms follow the group order above: 4 TIF, 6 JPG, 2 PSD, 46 RAW and 4 HDR spellings, 62
    // in all. Adding an extension to the table means raising its group's term, once for each
    // spelling.
    EXPECT_EQ(all.size(), 4u + 6 + 2 + 46 + 4);
    EXPECT_EQ(FileUtils::getFileTypeForExtension("NEF"), "RAW");
    EXPECT_EQ(FileUtils::getFileTypeForExtension("exr"), "HDR");
    EXPECT_EQ(FileUtils::getFileTypeForExtension("jpe"), "JPG");
    // The answer for an unknown extension is a null QString, which is stricter than an empty one:
    // isNull is false for "". The lookup is exact about case too, so "Nef" is unknown although
    // "NEF" is RAW.
    EXPECT_TRUE(FileUtils::getFileTypeForExtension("Nef").isNull());
    EXPECT_TRUE(FileUtils::getFileTypeForExtension("psb").isNull());
    EXPECT_TRUE(FileUtils::getFileTypeForExtension("").isNull());
    // Every extension of the table has a positive type code.
    for (const QString& e : all)
        EXPECT_GT(FileUtils::fileTypeForExtension("x." + e), 0) << e.toStdString();
}

// The two orders differ in two ways. The numeric one compares runs of digits by value but minds
// case: "set007" equals "set7", and "IMG_2" precedes "img_1" because 'I' sorts before 'i', before
// the numbers are reached. The literal one ignores case and compares digits one by one: "a" equals
// "A", and "img9" follows "img10" because '9' is greater than '1'.
TEST(FileUtils, SortOrders) {
    const struct {
        const char *a, *b;
        int numeric, literal;
    } cases[] = {
        {"img9.jpg", "img10.jpg", -1, 1},
        {"img10.jpg", "img9.jpg", 1, -1},
        {"IMG_2.tif", "img_1.tif", -1, 1},
        {"a", "A", 1, 0},
        {"set007", "set7", 0, -1},
        {"x2y10", "x2y9", 1, -1},
        {"same", "same", 0, 0},
        {"abc", "abcd", -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileUtils::numericFileSort(c.a, c.b), c.numeric) << c.a << " " << c.b;
        EXPECT_EQ(FileUtils::literalFileSort(c.a, c.b), c.literal) << c.a << " " << c.b;
    }
    QStringList files{"f10.tif", "f9.tif", "f1.tif", "f100.tif"};
    // std::sort needs a strict ordering, so the three-way result is tested with < 0; with <= 0
    // equal names would each precede the other, which is undefined behaviour.
    std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
        return FileUtils::numericFileSort(a, b) < 0;
    });
    EXPECT_EQ(files, (QStringList{"f1.tif", "f9.tif", "f10.tif", "f100.tif"}));
}

TEST(FileUtils, RepackingLoadedBitmaps) {
    // 16-bit RGBA (alpha first) to 8-bit RGB with offset 1: samples 1..3, high bytes.
    const uint16_t rgba[2 * 4] = {0xAAAA, 0x1234, 0x5678, 0x9ABC, 0xBBBB, 0xFF00, 0x00FF, 0x8080};
    uint8_t out8[6] = {};
    // Each 64-bit pixel holds four samples and a row is 16 bytes. Offset 1 skips 0xAAAA, so the
    // first pixel gives 0x12, 0x56, 0x9A. Depth is cut by keeping the high byte, not by rounding:
    // 0x00FF becomes 0x00. The result on success is the number of rows.
    EXPECT_EQ(read_loaded_nsbir(0, 2, 1, 16, 3, 64, 16, 1, 8, 3, 0, rgba, out8), 1);
    EXPECT_EQ(std::vector<uint8_t>(out8, out8 + 6),
              (std::vector<uint8_t>{0x12, 0x56, 0x9A, 0xFF, 0x00, 0x80}));
    // 8-bit RGB with padded rows to grey (n = 1 takes sample 0).
    const uint8_t rgb[2 * 8] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    uint8_t grey[4] = {};
    // Rows are 8 bytes apart though two pixels fill only 6, so the second row must start at the
    // value 7; stepping by pixel width would pick up the padding zeros.
    EXPECT_EQ(read_loaded_nsbir(0, 2, 2, 8, 3, 24, 8, 0, 8, 1, 0, rgb, grey), 2);
    EXPECT_EQ(std::vector<uint8_t>(grey, grey + 4), (std::vector<uint8_t>{1, 4, 7, 10}));
    // 16 bits kept, with an output offset counted in samples.
    uint16_t out16[4] = {};
    // The input offset of 1 skips the alpha and the output offset of 1 leaves out16[0] alone, so
    // the three samples land in out16[1] to out16[3] and just fit the four-element array.
    EXPECT_EQ(read_loaded_nsbir(0, 1, 1, 16, 3, 64, 8, 1, 16, 3, 1, rgba, out16), 1);
    EXPECT_EQ(out16[1], 0x1234);
    EXPECT_EQ(out16[3], 0x9ABC);
    // Refusals.
    EXPECT_EQ(read_loaded_nsbir(0, 2, 1, 0, 3, 24, 6, 0, 8, 3, 0, rgb, out8), -1);
    // The refusal values differ: 0 bits per sample gives -1 above, while a depth of 32 and an
    // empty height give 0. A caller testing only for a negative result would miss the latter two.
    EXPECT_EQ(read_loaded_nsbir(0, 2, 1, 32, 3, 96, 24, 0, 8, 3, 0, rgb, out8), 0);
    EXPECT_EQ(read_loaded_nsbir(0, 2, 0, 8, 3, 24, 6, 0, 8, 3, 0, rgb, out8), 0);
    // A width of 0 is not refused: the row count, 3, still comes back.
    EXPECT_EQ(read_loaded_nsbir(0, 0, 3, 8, 3, 24, 6, 0, 8, 3, 0, rgb, out8), 3);
}

// Grey pixels, and pixels whose caller counts more colour samples than
// they hold: every output position takes the pixel's own grey, and nothing
// is read from the next pixel, the next row or past the buffer (each input
// is exactly its rows long). Pixel layouts that cannot be read give 0 and
// leave the output alone.
TEST(FileUtils, RepackingGreyPixels) {
    // The samples a pixel really holds are inBitsPerPixel / inBits, whatever colorSamples says.
    // With 8 / 8 = 1 a claim of three colour samples still repeats the one grey value; with 32 /
    // 16 = 2 the second sample is not taken as green. The refused layouts follow from the same
    // sums: three 8-bit pixels need 3 bytes but the row has 2, and offset 2 lies outside a pixel
    // of two samples.
    const struct {
        const char* name;
        int width, height, inBits, colorSamples, inBitsPerPixel, inBytesPerRow, offset;
        int outBits, outSpp;
        std::vector<int> in, want;  // samples; want is the output, 7 where nothing is written
        int result;
    } cases[] = {
        {"8-bit grey to RGB",
         3,
         1,
         8,
         1,
         8,
         3,
         0,
         8,
         3,
         {10, 20, 30},
         {10, 10, 10, 20, 20, 20, 30, 30, 30},
         1},
        {"padded grey rows: a row's last pixel keeps its own grey",
         3,
         2,
         8,
         1,
         8,
         4,
         0,
         8,
         3,
         {1, 2, 3, 0, 4, 5, 6, 0},
         {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6},
         2},
        {"16-bit grey to 8-bit RGB",
         2,
         1,
         16,
         1,
         16,
         4,
         0,
         8,
         3,
         {0x1234, 0xABCD},
         {0x12, 0x12, 0x12, 0xAB, 0xAB, 0xAB},
         1},
        {"16-bit grey to 16-bit RGB",
         2,
         1,
         16,
         1,
         16,
         4,
         0,
         16,
         3,
         {0x1234, 0xABCD},
         {0x1234, 0x1234, 0x1234, 0xABCD, 0xABCD, 0xABCD},
         1},
        {"grey with alpha last",
         2,
         1,
         8,
         1,
         16,
         4,
         0,
         8,
         3,
         {10, 255, 20, 128},
         {10, 10, 10, 20, 20, 20},
         1},
        {"grey with alpha counted as a colour sample",
         2,
         1,
         16,
         2,
         32,
         8,
         0,
         16,
         3,
         {10, 65535, 20, 128},
         {10, 10, 10, 20, 20, 20},
         1},
        {"grey counted as three colour samples",
         2,
         1,
         8,
         3,
         8,
         2,
         0,
         8,
         3,
         {10, 20},
         {10, 10, 10, 20, 20, 20},
         1},
        {"grey to grey", 2, 1, 8, 1, 8, 2, 0, 8, 1, {10, 20}, {10, 20}, 1},
        {"four colour samples keep positions 0, 1, 2",
         2,
         1,
         8,
         4,
         32,
         8,
         0,
         8,
         3,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {1, 2, 3, 5, 6, 7},
         1},
        {"rows shorter than their pixels",
         3,
         1,
         8,
         1,
         8,
         2,
         0,
         8,
         3,
         {10, 20},
         {7, 7, 7, 7, 7, 7, 7, 7, 7},
         0},
        {"first colour sample outside the pixel",
         1,
         1,
         8,
         1,
         16,
         2,
         2,
         8,
         3,
         {10, 20},
         {7, 7, 7},
         0},
        {"fewer bits per pixel than per sample", 1, 1, 16, 1, 8, 2, 0, 16, 3, {10}, {7, 7, 7}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The depths in the table are 8 or 16, so the division gives 1 or 2 bytes a sample.
        // Neither vector gets any slack, which lets a memory checker notice an access beyond the
        // rows.
        const size_t inBytes = c.in.size() * (c.inBits / 8);
        const size_t outBytes = c.want.size() * (c.outBits / 8);
        std::vector<uint8_t> in(inBytes), out(outBytes);
        for (size_t k = 0; k < c.in.size(); ++k) {
            if (c.inBits == 8) {
                in[k] = uint8_t(c.in[k]);
            } else {
                // The buffer is made of bytes, so a 16-bit sample is copied in with memcpy, which
                // keeps the host's byte order and needs no alignment or pointer cast.
                const uint16_t v = uint16_t(c.in[k]);
                std::memcpy(in.data() + 2 * k, &v, 2);
            }
        }
        // Every output sample starts as 7, so a refused call that wrote anything shows up as a
        // difference. For 16 bits the whole sample is 7, not each byte, so it reads back as the 7
        // of the table.
        for (size_t k = 0; k < c.want.size(); ++k) {
            if (c.outBits == 8) {
                out[k] = 7;
            } else {
                const uint16_t v = 7;
                std::memcpy(out.data() + 2 * k, &v, 2);
            }
        }
        EXPECT_EQ(read_loaded_nsbir(0, c.width, c.height, c.inBits, c.colorSamples,
                                    c.inBitsPerPixel, c.inBytesPerRow, c.offset, c.outBits,
                                    c.outSpp, 0, in.data(), out.data()),
                  c.result);
        // Both depths are widened back to int, so that one comparison serves all cases and a
        // failure prints sample values instead of raw bytes.
        std::vector<int> got(c.want.size());
        for (size_t k = 0; k < got.size(); ++k) {
            if (c.outBits == 8) {
                got[k] = out[k];
            } else {
                uint16_t v;
                std::memcpy(&v, out.data() + 2 * k, 2);
                got[k] = v;
            }
        }
        EXPECT_EQ(got, c.want);
    }
}

// Builds a metadata record that is zero except for the thumbnail's place: v[16] is its offset in
// the file and v[17] its length in bytes. With it a test can point getThumbnailBitmapFor at any
// range without a file that says so.
QByteArray recordWithThumb(int32_t offset, int32_t length) {
    MetadataBuf m;
    std::memset(&m, 0, sizeof m);
    m.v[16] = offset;
    m.v[17] = length;
    return QByteArray(reinterpret_cast<const char*>(&m), sizeof m);
}

TEST(FileUtils, ThumbnailOfARealPhotographUprightAndBounded) {
    TV_REQUIRE_TESTDATA();
    const auto jpg = tvtest::shared_testdata() / "jpeg" / "Canon_40D.jpg";
    const auto bytes = tvtest::read_file(jpg);
    // The record comes from the file's own bytes, so this first part covers both finding the
    // thumbnail's place and decoding it. The later calls reuse the record and change only the
    // orientation code.
    const QByteArray rec = MetaData::getMetaData(
        QByteArray(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto thumb = FileUtils::getThumbnailBitmapFor(q(jpg), rec, 1);
    ASSERT_TRUE(thumb);
    // exiftool's copy of the embedded thumbnail, decoded on its own, is the
    // same picture.
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    const tvtest::ToolResult ex =
        tvtest::run_tool({"exiftool", "-b", "-ThumbnailImage", jpg.string()});
    ASSERT_EQ(ex.exitCode, 0);
    tvtest::write_file(dir / "thumb.jpg", ex.out.data(), ex.out.size());
    tvtest::Image8 ref;
    ASSERT_TRUE(tvtest::decode_jpeg(dir / "thumb.jpg", ref));
    ASSERT_EQ(thumb->width, ref.width);
    ASSERT_EQ(thumb->height, ref.height);
    EXPECT_EQ(thumb->width, 68);
    EXPECT_EQ(thumb->height, 46);
    EXPECT_EQ(thumb->samplesPerPixel, 3);
    // Rows without padding (204 bytes) are what allow the loop below to compare both pictures with
    // one running index.
    EXPECT_EQ(thumb->rowBytes, 68 * 3);
    double diff = 0;
    for (size_t i = 0; i < ref.px.size(); ++i)
        diff += std::abs(int(ref.px[i]) - int(thumb->pixels[i]));
    // The limit is a mean difference below one level per sample, not equality, which leaves room
    // for two JPEG decoders rounding differently.
    EXPECT_LT(diff / ref.px.size(), 1.0);

    // Code 6 asks for a quarter turn, so width and height change places: 68 x 46 becomes 46 x 68,
    // and the last column of the new picture is 45.
    auto turned = FileUtils::getThumbnailBitmapFor(q(jpg), rec, 6);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->width, 46);
    EXPECT_EQ(turned->height, 68);
    // Quarter turn clockwise: the new top-right pixel is the old top-left.
    EXPECT_EQ(0, std::memcmp(turned->row(0) + 45 * 3, thumb->row(0), 3));
    auto mirrored = FileUtils::getThumbnailBitmapFor(q(jpg), rec, 4);
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(0, std::memcmp(mirrored->row(5) + 3 * 3, thumb->row(3) + 5 * 3, 3));  // transposed

    // Bad records: no offset, a length beyond the file, a length too large
    // for any thumbnail, a short record.
    EXPECT_FALSE(FileUtils::getThumbnailBitmapFor(q(jpg), recordWithThumb(0, 5000), 1));
    EXPECT_FALSE(
        FileUtils::getThumbnailBitmapFor(q(jpg), recordWithThumb(1120, int32_t(bytes.size())), 1));
    // Added to the offset 1120 this length exceeds the 32-bit signed range, so a bounds check done
    // in that type would overflow instead of refusing.
    EXPECT_FALSE(FileUtils::getThumbnailBitmapFor(q(jpg), recordWithThumb(1120, 0x7fffffff), 1));
    EXPECT_FALSE(FileUtils::getThumbnailBitmapFor(q(jpg), rec.left(100), 1));
    // The offset is where this file's thumbnail starts, so it is the length of 32 bytes alone that
    // has the record refused.
    EXPECT_FALSE(FileUtils::getThumbnailBitmapFor(q(jpg), recordWithThumb(1120, 32), 1));
    // Not a JPEG at that place.
    EXPECT_FALSE(FileUtils::getThumbnailBitmapFor(q(jpg), recordWithThumb(10, 2000), 1));
}

// Every real JPEG: the thumbnail place that either metadata route records
// (the capture metadata reader, or the EXIF walker over the file) leads
// getThumbnailBitmapFor to the thumbnail exiftool extracts, decoded to its
// size; a photograph without one gives none.
TEST(FileUtils, ThumbnailOfEveryRealJpeg) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    int withThumb = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(tvtest::shared_testdata() / "jpeg")) {
        if (entry.path().extension() != ".jpg") continue;
        const auto jpg = entry.path();
        SCOPED_TRACE(jpg.filename().string());
        const tvtest::ToolResult ex =
            tvtest::run_tool({"exiftool", "-b", "-ThumbnailImage", jpg.string()});
        tvtest::Image8 ref;
        // Empty output means that the photograph has no embedded thumbnail. The exit code is not
        // checked, and ref stays fresh for each file, so no size is carried over from the one
        // before.
        if (!ex.out.empty()) {
            tvtest::write_file(dir / "thumb.jpg", ex.out.data(), ex.out.size());
            ASSERT_TRUE(tvtest::decode_jpeg(dir / "thumb.jpg", ref));
            ++withThumb;
        }
        // First route: the EXIF reader fills info, which is then turned into a record. All three
        // structures start at zero, so fields that the reader leaves alone stay zero, and a zero
        // offset means no thumbnail.
        ExifInfo info{};
        getExifData(jpg.c_str(), EXIF_KIND_JPEG, &info);
        MetadataBuf meta{};
        GpsBuf gps{};
        metadataBufFromExifInfo(&info, &meta, &gps);
        const auto bytes = tvtest::read_file(jpg);
        const QByteArray walked = MetaData::getMetaData(
            QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
        for (const QByteArray& rec :
             {QByteArray(reinterpret_cast<const char*>(&meta), sizeof meta), walked}) {
            const auto thumb = FileUtils::getThumbnailBitmapFor(q(jpg), rec, 1);
            // Compared as two booleans, so the check works both ways: a thumbnail that is missed
            // fails, and so does one produced where exiftool finds none.
            ASSERT_EQ(bool(thumb), !ex.out.empty());
            if (!thumb) continue;
            EXPECT_EQ(thumb->width, ref.width);
            EXPECT_EQ(thumb->height, ref.height);
        }
    }
    // Guards against passing on nothing: without enough files holding a thumbnail, the loop would
    // mostly compare absence with absence.
    EXPECT_GE(withThumb, 9);
}

TEST(FileUtils, ThumbnailWithoutEndMarkerAcceptedWhenOneFollowsByte100) {
    TV_REQUIRE_TESTDATA();
    // The thumbnail followed by junk: the data given does not end with FF D9.
    const auto jpg = tvtest::shared_testdata() / "jpeg" / "Canon_40D.jpg";
    auto bytes = tvtest::read_file(jpg);
    tvtest::TempDir dir;
    const auto copy = dir / "t.jpg";
    tvtest::write_file(copy, bytes);
    // The thumbnail is 1378 bytes long and the record claims 7 more, so the block read ends in
    // whatever follows it in the file. The end marker then has to be found inside the block rather
    // than in its last two bytes.
    EXPECT_TRUE(FileUtils::getThumbnailBitmapFor(q(copy), recordWithThumb(1120, 1378 + 7), 1));
}

// A JPEG decoded straight into a frame the caller holds gives the bitmap's
// rows; a frame of another size or layout is left untouched, a truncated or
// missing file is refused with its reason.
TEST(ImageDecode, JpegIntoAFrameGivesTheBitmapsRows) {
    TV_REQUIRE_TESTDATA();
    const auto path = tvtest::shared_testdata() / "brackets/venice_handheld_aeb/IMG_4210.jpg";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no Venice bracket in the shared test data";
    const auto bmp = ImageDecode::readJpeg(q(path));
    ASSERT_TRUE(bmp);
    ASSERT_EQ(bmp->samplesPerPixel, 3);
    const int w = bmp->width, h = bmp->height;
    std::vector<uint8_t> frame(size_t(w) * h * 3, 0xA5);
    QString why;
    // The results to tell apart are 1 for a decoded frame, 0 for a frame that does not fit the
    // picture, and -1 for a file that cannot be decoded, with the reason in the last argument.
    ASSERT_EQ(ImageDecode::readJpegInto(q(path), frame.data(), w, h, 3, &why), 1)
        << why.toStdString();
    // The frame's rows are packed at w * 3 bytes, while the bitmap is reached through row(y), so
    // the comparison does not depend on how the bitmap spaces its rows.
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(frame.data() + size_t(y) * w * 3, bmp->row(y), size_t(w) * 3), 0)
            << "row " << y;
    // One wrong property at a time: too wide, too low, sides swapped, one component. The swapped
    // frame has exactly the right number of bytes, so comparing sizes in bytes would not be enough
    // to refuse it.
    const struct {
        int w, h, comps;
    } others[] = {{w + 1, h, 3}, {w, h - 1, 3}, {h, w, 3}, {w, h, 1}};
    for (const auto& o : others) {
        // Three bytes a pixel are allocated even for the one-component frame, and all of them must
        // keep the fill value after the refusal.
        std::vector<uint8_t> other(size_t(o.w) * o.h * 3, 0x5A);
        EXPECT_EQ(ImageDecode::readJpegInto(q(path), other.data(), o.w, o.h, o.comps), 0);
        EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](uint8_t v) { return v == 0x5A; }));
    }
    tvtest::TempDir tmp;
    auto bytes = tvtest::read_file(path);
    // Cutting off the tail leaves the start of the JPEG in place, so the reason expected is
    // truncation and not the one given for a file that cannot be read.
    bytes.resize(bytes.size() / 2);
    tvtest::write_file(tmp / "half.jpg", bytes);
    // Cleared before each call, so that a reason left from an earlier one cannot satisfy the
    // check.
    why.clear();
    EXPECT_EQ(ImageDecode::readJpegInto(q(tmp / "half.jpg"), frame.data(), w, h, 3, &why), -1);
    EXPECT_TRUE(why.startsWith("truncated")) << why.toStdString();
    why.clear();
    EXPECT_EQ(ImageDecode::readJpegInto(q(tmp / "none.jpg"), frame.data(), w, h, 3, &why), -1);
    EXPECT_EQ(why, "cannot be read");
}

TEST(FileUtils, PsdBitmaps) {
    TV_REQUIRE_TESTDATA();
    int seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(tvtest::shared_testdata() / "psd")) {
        if (e.path().extension() != ".psd" && e.path().extension() != ".psb") continue;
        PsdInfo info{};
        const int r = getPsdInfo(e.path().c_str(), &info);
        auto bmp = FileUtils::getBitmapFromPSD(q(e.path()));
        // Only files that are recognised, have 8 or 16 bits and yield a bitmap are compared and
        // counted. Three samples are expected whatever the file's own channel count, and the depth
        // is kept rather than reduced to 8.
        if (r > 0 && (info.bitsPerChannel == 8 || info.bitsPerChannel == 16) && bmp) {
            EXPECT_EQ(bmp->width, info.width);
            EXPECT_EQ(bmp->height, info.height);
            EXPECT_EQ(bmp->samplesPerPixel, 3);
            EXPECT_EQ(bmp->bitsPerSample, info.bitsPerChannel);
            ++seen;
        } else if (r > 0 && info.bitsPerChannel == 32) {
            EXPECT_FALSE(bmp) << e.path();
        }
    }
    // At least one file must have been compared, otherwise the loop would pass on an empty
    // directory.
    EXPECT_GT(seen, 0);
    EXPECT_FALSE(FileUtils::getBitmapFromPSD("/nonexistent.psd"));
}

}  // namespace

namespace {

// Returns the raw file's record as bytes, the form bmpFromRAW takes, or an empty array when the
// file is not identified. Both structures are cleared first, so no stray stack contents get into
// the record; the colour space is required by the call but not used here. QByteArray copies the
// bytes, so they outlive the local structure.
QByteArray rawInfoOf(const std::filesystem::path& p) {
    RawInfo info;
    ColorSpaceInfo cs;
    std::memset(&info, 0, sizeof info);
    std::memset(&cs, 0, sizeof cs);
    if (get_raw_info(p.c_str(), &cs, &info) != kRawIdentified) return {};
    return QByteArray(reinterpret_cast<const char*>(&info), sizeof info);
}

TEST(FileUtilsRaw, ConversionToA16BitBitmapTurnedOnRequest) {
    TV_REQUIRE_TESTDATA();
    const auto kdc = tvtest::shared_testdata() / "raw" / "RAW_KODAK_DC50.KDC";
    QByteArray info = rawInfoOf(kdc);
    // The size check also catches a file that was not identified, for which the helper returns an
    // empty array; the int32 accesses below rely on it.
    ASSERT_EQ(info.size(), 288);
    auto bmp =
        FileUtils::bmpFromRAW(q(kdc), info, {{"ConversionType", 0}, {"OutputColorSpace", 0}});
    ASSERT_TRUE(bmp);
    // Taken after the conversion, because the record passed in is the one that then holds the
    // converted size.
    const int32_t* v = reinterpret_cast<const int32_t*>(info.constData());
    EXPECT_EQ(bmp->width, v[0]);  // the record holds the converted size
    EXPECT_EQ(bmp->height, v[1]);
    EXPECT_EQ(bmp->bitsPerSample, 16);
    EXPECT_EQ(bmp->samplesPerPixel, 3);
    EXPECT_EQ(bmp->rowBytes, int64_t(bmp->width) * 6);
    const uint16_t* px = reinterpret_cast<const uint16_t*>(bmp->pixels.data());
    double mean = 0;
    // The index is 64-bit and covers samples, three to a pixel. A mean above 1000 of 65535 rules
    // out a bitmap that was allocated but left black.
    for (int64_t i = 0; i < int64_t(bmp->width) * bmp->height * 3; ++i) mean += px[i];
    mean /= double(bmp->width) * bmp->height * 3;
    EXPECT_GT(mean, 1000.0);

    // Orientation code 6 with FlipNeeded: a quarter turn clockwise.
    QByteArray turnedInfo = rawInfoOf(kdc);
    // Element 18 of the record, at byte 72, is the orientation code. A fresh record is read for
    // this run, so nothing that the first conversion wrote takes part.
    reinterpret_cast<int32_t*>(turnedInfo.data())[18] = 6;
    auto turned = FileUtils::bmpFromRAW(
        q(kdc), turnedInfo, {{"ConversionType", 0}, {"OutputColorSpace", 0}, {"FlipNeeded", 1}});
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->width, bmp->height);
    EXPECT_EQ(turned->height, bmp->width);
    // Six bytes are one pixel of three 16-bit samples: the top right pixel of the turned picture
    // must be the top left one of the unturned.
    EXPECT_EQ(0, std::memcmp(turned->row(0) + int64_t(turned->width - 1) * 6, bmp->row(0), 6));
}

// A step asked for that memory does not allow ends the conversion with no
// bitmap and the step's need (the buffers it held included), never with a
// photograph left unturned or uncorrected as if it were the one asked for.
TEST(FileUtilsRaw, AStepAskedForThatMemoryDoesNotAllowGivesNoBitmapAndItsNeed) {
    TV_REQUIRE_TESTDATA();
    const auto kdc = tvtest::shared_testdata() / "raw" / "RAW_KODAK_DC50.KDC";
    const QVariantMap turned{{"ConversionType", 0}, {"FlipNeeded", 1}};
    // No FlipNeeded here, so although the record below asks for a quarter turn, the upright step
    // is not requested and the lens correction is the one that fails.
    QVariantMap corrected{{"ConversionType", 0}};
    corrected["LensCorrectionInfo"] = QVariantMap{{"LensCorrectionIndex", 0}};
    // 768 x 512 is 393216 pixels. The conversion alone needs 8 bytes for each, 3145728 in all; a
    // later step needs 6 more for its own 16-bit RGB picture while the first buffer is still held,
    // which makes 5505024.
    const int64_t pixels = 768 * 512;
    const struct {
        const char* step;
        QVariantMap dico;
        int64_t need;
    } cases[] = {
        {"raw conversion", turned, pixels * 8},
        {"raw upright", turned, pixels * (8 + 6)},
        {"lens correction", corrected, pixels * (8 + 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        QByteArray info = rawInfoOf(kdc);
        ASSERT_EQ(info.size(), 288);
        reinterpret_cast<int32_t*>(info.data())[18] = 6;  // a quarter turn to make upright
        // Held as a std::string so that the comparison in the observer is by characters; two const
        // char pointers would compare addresses.
        const std::string step = c.step;
        // The observer is called with the name of the step reached, and throwing from it stands in
        // for an allocation that fails there. Other steps run normally, so each case fails at
        // exactly one point.
        FileUtils::setRawStepObserver([&](const char* at) {
            if (step == at) throw std::bad_alloc();
        });
        int64_t need = 0;
        const auto bmp = FileUtils::bmpFromRAW(q(kdc), info, c.dico, &need);
        // The observer must go before the second conversion, which would fail as well, and before
        // this pass of the loop ends, because it refers to the local step.
        FileUtils::setRawStepObserver({});
        EXPECT_FALSE(bmp);
        EXPECT_EQ(need, c.need);
        // Without the failure the same request converts.
        QByteArray again = rawInfoOf(kdc);
        reinterpret_cast<int32_t*>(again.data())[18] = 6;
        // Reset so that the last check shows a successful conversion reporting no need, not the
        // value left by the failed one.
        need = 0;
        EXPECT_TRUE(FileUtils::bmpFromRAW(q(kdc), again, c.dico, &need));
        EXPECT_EQ(need, 0);
    }
}

TEST(FileUtilsRaw, FailedConversionsGiveNoBitmap) {
    TV_REQUIRE_TESTDATA();
    const auto kdc = tvtest::shared_testdata() / "raw" / "RAW_KODAK_DC50.KDC";
    QByteArray info = rawInfoOf(kdc);
    ASSERT_EQ(info.size(), 288);
    EXPECT_FALSE(
        FileUtils::bmpFromRAW(q(kdc), info, {{"Temperature", 5000}}));  // no ConversionType
    // A file that is no raw file, with a plausible record: the conversion
    // fails and no (all-zero) bitmap comes back.
    const auto jpg = tvtest::shared_testdata() / "jpeg" / "Canon_40D.jpg";
    // Each failing request gets its own copy, so a record altered by one call cannot be the cause
    // of the next one's failure.
    QByteArray copy = info;
    EXPECT_FALSE(FileUtils::bmpFromRAW(q(jpg), copy, {{"ConversionType", 0}}));
    QByteArray shortInfo = info.left(100);
    EXPECT_FALSE(FileUtils::bmpFromRAW(q(kdc), shortInfo, {{"ConversionType", 0}}));
    QByteArray huge = info;
    // Both fields become 1048576. Their product is 2^40, far beyond 32 bits, and the request must
    // still end without a bitmap.
    reinterpret_cast<int32_t*>(huge.data())[4] = 1 << 20;
    reinterpret_cast<int32_t*>(huge.data())[5] = 1 << 20;
    EXPECT_FALSE(FileUtils::bmpFromRAW(q(kdc), huge, {{"ConversionType", 0}}));
}

}  // namespace
