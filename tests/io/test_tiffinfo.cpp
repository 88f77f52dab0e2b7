// TIFF header reader and ICC helpers: real files against tiffdump and
// ImageMagick, crafted directories for the rules and hostile input, and ICC
// profiles made with lcms2.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "icc_profiles.h"
#include "test_exif_builder.h"
#include "test_support.h"
#include "wq_limits.h"
#include "wq_tiffinfo.h"

using tvtest::Bytes;
using tvtest::TiffBuilder;
using namespace tvtest::tiff_types;

namespace {

// Couples getTiffInfo's return code with the values it filled in, since tests need both: a
// positive code is also the byte order, 1 for MM and 2 for II, and some readers take it as an
// argument.
struct Info {
    int result;
    TiffInfo info;
};

Info tiff_info(const std::string& path) {
    Info r;
    // r starts uninitialised, so the clearing makes an element that the reader leaves alone show
    // as 0, which the tests expect for an absent tag.
    std::memset(&r.info, 0, sizeof r.info);
    r.result = getTiffInfo(path.c_str(), &r.info);
    return r;
}

// Goes through a real file because getTiffInfo takes only a path. The folder is made anew per
// call, and the result holds plain numbers, so it outlives the folder.
Info tiff_info_bytes(const Bytes& file) {
    tvtest::TempDir dir;
    tvtest::write_file(dir / "t.tif", file);
    return tiff_info((dir / "t.tif").string());
}

// ---------------------------------------------------------------- real files

struct DumpedTag {
    // Taken from the dump line itself, so it holds even when values is empty; the ICC length and
    // the strip checks rely on that.
    uint32_t count;
    std::vector<double> values;  // empty when tiffdump shortened the list
};

// Tags of every directory as tiffdump prints them, the first directory that
// carries a tag deciding; returns the byte-order result getTiffInfo should give.
int tiffdump_tags(const std::string& path, std::map<int, DumpedTag>& tags) {
    const auto r = tvtest::run_tool({"tiffdump", path});
    std::istringstream in(r.out);
    std::string line;
    int order = 0;
    // A line such as "ImageWidth (256) SHORT (3) 1<640>" gives the name, 256, the count 1 and the
    // list 640. The type is matched but not captured.
    const std::regex entry(R"(^(.+?) \((\d+|0x[0-9a-fA-F]+)\) \w+ \(\d+\) (\d+)<(.*)>$)");
    while (std::getline(in, line)) {
        // 0x4949 is "II" and 0x4d4d is "MM". The order stays 0 if neither line is seen, and the
        // caller stops on that.
        if (line.rfind("Magic: 0x4949", 0) == 0) order = 2;
        if (line.rfind("Magic: 0x4d4d", 0) == 0) order = 1;
        std::smatch m;
        if (!std::regex_match(line, m, entry)) continue;
        const std::string paren = m[2];
        // A tag tiffdump has no name for is printed as "34675 (0x8773)": the decimal number stands
        // in the name's place. std::stoi on the hex text would stop at the x and give 0, so the
        // name is parsed instead.
        const int tag = paren.rfind("0x", 0) == 0 ? std::stoi(m[1]) : std::stoi(paren);
        // Keeps the first occurrence, so a thumbnail directory further down cannot replace the
        // main image's values.
        if (tags.count(tag)) continue;
        DumpedTag t;
        t.count = static_cast<uint32_t>(std::stoul(m[3]));
        const std::string list = m[4];
        // A shortened list is dropped whole rather than kept in part, so that a comparison never
        // takes a cut-off list for the full one.
        if (list.find("...") == std::string::npos) {
            std::istringstream vs(list);
            // Extraction stops at the first thing that is not a number, so a text tag ends up with
            // no values.
            double v;
            while (vs >> v) t.values.push_back(v);
        }
        tags[tag] = t;
    }
    return order;
}

TEST(TiffInfoRealFiles, AgreeWithTiffdump) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("tiffdump");
    const char* files[] = {"10ct_32bit_128.tiff",
                           "16bit.MM.cropped.tif",
                           "16bit.cropped.tif",
                           "Tiff_NoComp.tif",
                           "Tiff_Pack.tif",
                           "caspian.tif",
                           "copyleft.tiff",
                           "flower-minisblack-16.tif",
                           "flower-rgb-contig-08.tif",
                           "flower-rgb-contig-16.tif",
                           "flower-rgb-contig-32.tif",
                           "flower-rgb-planar-16.tif",
                           "pc260001.tif",
                           "shapes_lzw_predictor3.tif",
                           "shapes_uncompressed.tif",
                           "tiff_16bit_RGB.tiff"};
    for (const char* name : files) {
        const std::string path = (tvtest::shared_testdata() / "tiff" / name).string();
        SCOPED_TRACE(name);
        std::map<int, DumpedTag> tags;
        const int order = tiffdump_tags(path, tags);
        // Order 0 means tiffdump gave no usable header line; going on would compare the reader
        // with an empty map.
        ASSERT_NE(order, 0);
        const Info r = tiff_info(path);
        ASSERT_EQ(r.result, order);
        const int32_t* v = r.info.v;
        // Gives 0 for a tag that is absent or has no parsed values. The reader is thus held to
        // reporting 0 for a missing tag, not the default the TIFF standard would assign to it.
        auto first = [&](int tag) -> int64_t {
            auto it = tags.find(tag);
            return it == tags.end() || it->second.values.empty() ? 0
                                                                 : int64_t(it->second.values[0]);
        };
        EXPECT_EQ(v[TI_WIDTH], first(256));
        EXPECT_EQ(v[TI_HEIGHT], first(257));
        EXPECT_EQ(v[TI_BITS_PER_SAMPLE], first(258));
        EXPECT_EQ(v[TI_SAMPLES_PER_PIXEL], first(277));
        // The resolution is a rational that the reader stores as an integer with its fraction cut
        // off: 72.9 would be expected as 72, not 73. An absent tag is not checked here.
        if (tags.count(282)) {
            EXPECT_EQ(v[TI_X_RESOLUTION], int64_t(std::trunc(tags[282].values.at(0))));
        }
        EXPECT_EQ(v[TI_ROWS_PER_STRIP], first(278));
        EXPECT_EQ(v[TI_PLANAR_CONFIG], first(284));
        EXPECT_EQ(v[TI_ORIENTATION], first(274));
        EXPECT_EQ(v[TI_COMPRESSION], first(259));
        EXPECT_EQ(v[TI_SAMPLE_FORMAT], first(339));
        // Compares the count, not the values, because the count of this byte-valued tag is the
        // profile's length.
        EXPECT_EQ(v[TI_ICC_LENGTH], tags.count(34675) ? int64_t(tags[34675].count) : 0);
        // Strip offsets: the only strip's offset, or the array, which
        // arr_from_tiffOffset reads in the file's byte order.
        if (!tags.count(273)) {  // a tiled file
            // Tiles have their own offset tags, so the strip element must stay 0, and the strip
            // checks below, which look up tags 273 and 279 with at(), are skipped.
            EXPECT_EQ(v[TI_STRIP_OFFSET], 0);
            continue;
        }
        const DumpedTag& so = tags.at(273);
        // At least one slot, because arr_from_tiffOffset writes one value even for a count of 0 or
        // 1: it then hands back the given offset itself instead of reading an array.
        std::vector<int32_t> offsets(std::max<uint32_t>(so.count, 1));
        // Relies on tiff_info having just read this same file, since getTiffInfo sets the byte
        // order used here. Reading another file in between could make the offsets come out
        // byte-swapped.
        ASSERT_EQ(arr_from_tiffOffset(path.c_str(), so.count, v[TI_STRIP_OFFSET], offsets.data()),
                  int(std::max<uint32_t>(so.count, 1)));
        // Runs over the parsed values, not the count: for a shortened list there are none, and
        // only the returned count has been checked.
        for (size_t k = 0; k < so.values.size(); ++k)
            EXPECT_EQ(offsets[k], int64_t(so.values[k])) << "strip " << k;
        // With several strips the tag describes an array, so the element is compared only where it
        // must be the one strip's own byte count.
        if (tags.at(279).count == 1) {
            EXPECT_EQ(v[TI_STRIP_BYTE_COUNT], first(279));
        }
    }
}

// The embedded profile of a real file, and of one made by ImageMagick.
TEST(TiffInfoRealFiles, EmbeddedProfiles) {
    TV_REQUIRE_TESTDATA();
    const std::string path =
        (tvtest::shared_testdata() / "tiff" / "shapes_uncompressed.tif").string();
    const Info r = tiff_info(path);
    ASSERT_GT(r.info.v[TI_ICC_LENGTH], 0);
    // tif_profile is given no buffer size, so the buffer must be sized from TI_ICC_LENGTH before
    // the call.
    std::vector<uint8_t> icc(size_t(r.info.v[TI_ICC_LENGTH]));
    ASSERT_EQ(tif_profile(path.c_str(), icc.data()), r.info.v[TI_ICC_LENGTH]);
    // Not cleared, so the string comparison below depends on get_profile_name ending the short
    // name with a zero. The 4 it returns is the length of "sRGB", not of the full description.
    char name[32];
    EXPECT_EQ(get_profile_name(int32_t(icc.size()), icc.data(), name), 4);  // "sRGB IEC61966-2.1"
    EXPECT_STREQ(name, "sRGB");
    float gamma = 2.2f;
    EXPECT_GT(trc_from_profile(icc.data(), int32_t(icc.size()), &gamma), 0);

    // No profile: 0; not a TIFF: 0.
    std::vector<uint8_t> none(16);
    EXPECT_EQ(tif_profile((tvtest::shared_testdata() / "tiff" / "flower-rgb-contig-08.tif").c_str(),
                          none.data()),
              0);
    EXPECT_EQ(
        tif_profile((tvtest::shared_testdata() / "jpeg" / "Canon_40D.jpg").c_str(), none.data()),
        0);
}

// Pixels read strip by strip agree with ImageMagick's decoding.
TEST(TiffInfoRealFiles, StripsAgreeWithImageMagick) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    for (const char* name : {"flower-rgb-contig-08.tif", "flower-rgb-contig-16.tif",
                             "16bit.cropped.tif", "16bit.MM.cropped.tif", "Tiff_NoComp.tif"}) {
        SCOPED_TRACE(name);
        const std::string path = (tvtest::shared_testdata() / "tiff" / name).string();
        const Info r = tiff_info(path);
        const int32_t* v = r.info.v;
        // A file without SamplesPerPixel reports 0, which is taken as one sample; otherwise the
        // row size would be 0.
        const int w = v[TI_WIDTH], h = v[TI_HEIGHT], spp = std::max(1, v[TI_SAMPLES_PER_PIXEL]);
        // Without RowsPerStrip the image is a single strip, so the height stands in; this also
        // keeps the division below from dividing by 0.
        const int bps = v[TI_BITS_PER_SAMPLE],
                  rps = v[TI_ROWS_PER_STRIP] ? v[TI_ROWS_PER_STRIP] : h;
        // Rounds up so that a short last strip counts: 10 rows in strips of 4 make 3 strips.
        const int strips = (h + rps - 1) / rps;
        std::vector<int32_t> offsets(static_cast<size_t>(strips));
        ASSERT_EQ(arr_from_tiffOffset(path.c_str(), strips, v[TI_STRIP_OFFSET], offsets.data()),
                  strips);

        // Asks for bare samples without a header, low byte first. The big-endian file can match
        // only if read_strip_tif, told the byte order through r.result, turns its 16-bit samples
        // into that order.
        const auto ref = tvtest::run_tool({"convert", path, "-depth", std::to_string(bps),
                                           "-endian", "LSB", spp == 1 ? "gray:-" : "rgb:-"});
        // For 100 RGB pixels at 16 bits this is 100 * 3 * 16 / 8 = 600 bytes. The size check that
        // follows must come before memcmp, which would otherwise read past a shorter reference.
        const size_t rowBytes = size_t(w) * spp * bps / 8;
        ASSERT_EQ(ref.out.size(), rowBytes * h);

        // Bands of one row (inside a strip), of one strip and of two strips.
        for (int bandRows : {1, rps, 2 * rps}) {
            SCOPED_TRACE(bandRows);
            // Fresh zeros for each band height, so rows left from the previous round cannot hide a
            // band that was not written.
            std::vector<uint8_t> out(rowBytes * h, 0);
            for (int band = 0; band * bandRows < h; ++band) {
                // The last band may be short: 10 rows in bands of 4 are read as 4, 4 and 2. Asking
                // for full bands would run past the end of out.
                const int rows = std::min(bandRows, h - band * bandRows);
                // Each call writes at its band's place in one image-sized buffer, so a band that
                // starts at the wrong row shows up in the comparison of the whole image.
                const int got = read_strip_tif(path.c_str(), band, bandRows, w, rows, spp, bps, rps,
                                               h, offsets.data(), r.result,
                                               out.data() + size_t(band) * bandRows * rowBytes);
                ASSERT_GT(got, 0) << "band " << band;
            }
            EXPECT_EQ(0, std::memcmp(out.data(), ref.out.data(), out.size()));
        }
    }
}

// Float files written by libtiff in either byte order: 32-bit float gives
// format 3, and half floats give 16 bits with format 3 (which the document
// refuses, so both elements must say so).
TEST(TiffInfoMadeFiles, FloatAndHalfFloatSamples) {
    tvtest::TempDir dir;
    struct Case {
        // libtiff's "wl" and "wb" force little-endian and big-endian output whatever the host is,
        // so both orders are covered on one machine.
        const char* mode;
        uint16_t bits;
        int order;
    } cases[] = {{"wl", 32, 2}, {"wb", 32, 1}, {"wl", 16, 2}, {"wb", 16, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.bits));
        const std::string path = (dir / "f.tif").string();
        TIFF* t = TIFFOpen(path.c_str(), c.mode);
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 5u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 3u);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3u);
        // One scanline: 5 pixels of 3 samples take 60 bytes at 32 bits and 30 at 16. The values
        // are not read back, so zeros will do.
        std::vector<uint8_t> row(size_t(5) * 3 * c.bits / 8, 0);
        for (uint32_t y = 0; y < 3; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        // Closing writes out the directory, so the file has to be closed before it is read.
        TIFFClose(t);

        const Info r = tiff_info(path);
        EXPECT_EQ(r.result, c.order);
        EXPECT_EQ(r.info.v[TI_WIDTH], 5);
        EXPECT_EQ(r.info.v[TI_SAMPLES_PER_PIXEL], 3);
        // Bits and format are needed together to tell a half float from a 16-bit integer, as the
        // depth is the same for both.
        EXPECT_EQ(r.info.v[TI_BITS_PER_SAMPLE], c.bits);
        EXPECT_EQ(r.info.v[TI_SAMPLE_FORMAT], 3);
        EXPECT_EQ(r.info.v[TI_COMPRESSION], 1);
        EXPECT_EQ(r.info.v[TI_PLANAR_CONFIG], 1);
    }
}

// ---------------------------------------------------------------- crafted headers

TEST(TiffInfo, HeaderCodes) {
    // Codes by how far the header gets: -1 when the file cannot be opened, -2 without a full II or
    // MM mark, -3 when the mark is there but the number after it is not 42 or is cut short.
    EXPECT_EQ(tiff_info_bytes(Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}).result, -3);
    EXPECT_EQ(tiff_info_bytes(Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}).result,
              -3);  // BigTIFF
    EXPECT_EQ(tiff_info_bytes(Bytes{0xFF, 0xD8, 0xFF, 0xE0}).result, -2);
    // Half a mark counts as no mark, hence -2, whereas the cut MM header below has its mark and
    // gives -3.
    EXPECT_EQ(tiff_info_bytes(Bytes{'I'}).result, -2);
    EXPECT_EQ(tiff_info_bytes(Bytes{'M', 'M', 0}).result, -3);
    TiffInfo info{};
    EXPECT_EQ(getTiffInfo("/nonexistent.tif", &info), -1);
    EXPECT_EQ(getTiffInfo(nullptr, &info), -1);
    EXPECT_EQ(tiff_info_bytes(Bytes{'I', 'I', 42, 0, 0, 0, 0, 0}).result,
              2);  // no directory at all
    // The directory offset lies far past the end of the file. Like the offset 0 above, it means
    // there are no tags to read, not an error, so the byte order is still returned.
    EXPECT_EQ(tiff_info_bytes(Bytes{'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xFF}).result, 1);
}

TEST(TiffInfo, SizesBeyondTheLimitsAreRefused) {
    // Callers size buffers from the width and height: sizes the system
    // never takes on are refused where they are read, for both byte orders.
    struct Case {
        // Unsigned 32-bit, as LONG entries are, so sizes over the limits can be written into the
        // file unchanged.
        uint32_t w, h;
        int wanted;  // for a little-endian file
    } cases[] = {
        {4000, 3000, 2},
        {uint32_t(tv::kMaxImageSide), 512, 2},
        {uint32_t(tv::kMaxImageSide) + 1, 1, -4},
        {30000, 30000, -4},  // within the side limit, beyond the pixel limit
        {0x7FFFFFFFu, 0x7FFFFFFFu, -4},
        {5000, 0, 2},  // a missing height is left to the callers
    };
    // Each size is built in both byte orders, so a limit applied before the bytes are swapped
    // would be noticed.
    for (bool big : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + (big ? " MM" : ""));
            TiffBuilder t(big);
            t.chain = {{t.longEntry(256, c.w), t.longEntry(257, c.h)}};
            const Info r = tiff_info_bytes(t.build());
            // Only the accepted cases depend on the order: a wanted 2 becomes 1 for MM, while -4
            // is the same for both.
            EXPECT_EQ(r.result, c.wanted < 0 ? c.wanted : (big ? 1 : 2));
            // The width is reported even when the size is refused, so a caller has to look at the
            // code before it uses the element.
            EXPECT_EQ(uint32_t(r.info.v[TI_WIDTH]), c.w);
        }
}

// One row of the table: a directory chain to build and the single TiffInfo element it must
// produce.
struct Rule {
    const char* name;
    // Must make its multi-byte values with the builder it is given, because that builder knows the
    // byte order; one rule then serves both the II and the MM run.
    std::function<void(TiffBuilder&)> build;
    int element;
    int32_t expected;
};

// The parameter is the byte order: true builds big-endian files.
class TiffInfoRules : public ::testing::TestWithParam<bool> {};

TEST_P(TiffInfoRules, EachCase) {
    const Rule rules[] = {
        {"first directory's width wins",
         [](TiffBuilder& t) {
             // The second directory plays the thumbnail: its 160 must not overwrite 4000.
             t.chain = {{t.longEntry(256, 4000)}, {t.longEntry(256, 160), t.longEntry(257, 120)}};
         },
         TI_WIDTH, 4000},
        {"a tag only in the thumbnail directory",
         [](TiffBuilder& t) {
             // The first directory wins tag by tag, not as a block: what it lacks is still taken
             // from a later one.
             t.chain = {{t.longEntry(256, 4000)}, {t.longEntry(257, 120)}};
         },
         TI_HEIGHT, 120},
        {"BitsPerSample 8,8,8 at an offset",
         [](TiffBuilder& t) {
             // Three SHORTs need 6 bytes and an entry's value field holds 4, so the field holds an
             // offset to follow. A reader that took it as the value would report the offset as the
             // depth.
             t.chain = {{{258, T_SHORT, 3, [&] {
                              Bytes b = t.u16(8);
                              tvtest::append(b, t.u16(8));
                              tvtest::append(b, t.u16(8));
                              return b;
                          }()}}};
         },
         TI_BITS_PER_SAMPLE, 8},
        {"BitsPerSample 16 in the entry",
         [](TiffBuilder& t) { t.chain = {{t.shortEntry(258, 16)}}; }, TI_BITS_PER_SAMPLE, 16},
        {"BitsPerSample of two samples lies in the entry",
         [](TiffBuilder& t) {
             // Two SHORTs are exactly 4 bytes and stay in the entry. Followed as an offset, the
             // pair 16, 16 would read as 0x00100010 and point far outside the file.
             t.chain = {{{258, T_SHORT, 2, [&] {
                              Bytes b = t.u16(16);
                              tvtest::append(b, t.u16(16));
                              return b;
                          }()}}};
         },
         TI_BITS_PER_SAMPLE, 16},
        {"BitsPerSample 12 in the entry",
         [](TiffBuilder& t) { t.chain = {{t.shortEntry(258, 12)}}; }, TI_BITS_PER_SAMPLE, 12},
        {"BitsPerSample array past the end",
         [](TiffBuilder& t) { t.chain = {{t.raw(258, T_SHORT, 3, 0x7FFFFFF0)}}; },
         TI_BITS_PER_SAMPLE, 0},
        {"XResolution 7200/100", [](TiffBuilder& t) { t.chain = {{t.rational(282, 7200, 100)}}; },
         TI_X_RESOLUTION, 72},
        {"XResolution 300/1", [](TiffBuilder& t) { t.chain = {{t.rational(282, 300, 1)}}; },
         TI_X_RESOLUTION, 300},
        {"XResolution with denominator 0",
         [](TiffBuilder& t) { t.chain = {{t.rational(282, 72, 0)}}; }, TI_X_RESOLUTION, 0},
        {"XResolution past the end, other tags still read",
         [](TiffBuilder& t) {
             // The bad entry comes first, so this shows that a value out of reach costs only its
             // own tag and does not end the walk.
             t.chain = {{t.raw(282, T_RATIONAL, 1, 0x0FFFFFFF), t.longEntry(256, 640)}};
         },
         TI_WIDTH, 640},
        {"float samples", [](TiffBuilder& t) { t.chain = {{t.shortEntry(339, 3)}}; },
         TI_SAMPLE_FORMAT, 3},
        {"SampleFormat array",
         [](TiffBuilder& t) {
             // Follows the same 4-byte rule as BitsPerSample: three SHORTs are stored outside the
             // entry and the first one is reported.
             t.chain = {{{339, T_SHORT, 3, [&] {
                              Bytes b = t.u16(3);
                              tvtest::append(b, t.u16(3));
                              tvtest::append(b, t.u16(3));
                              return b;
                          }()}}};
         },
         TI_SAMPLE_FORMAT, 3},
        {"ICC length is the count",
         [](TiffBuilder& t) { t.chain = {{t.raw(34675, T_UNDEF, 3144, 8)}}; }, TI_ICC_LENGTH, 3144},
        {"strip offset and byte count",
         [](TiffBuilder& t) {
             t.chain = {{t.longEntry(273, 1234), t.longEntry(279, 999)}};
         },
         TI_STRIP_OFFSET, 1234},
        {"a chain that loops back ends",
         [](TiffBuilder& t) {
             t.chain = {{t.longEntry(256, 10)}, {t.longEntry(257, 20)}};
             // Links the last directory back to the first. Both are still read once, and a reader
             // that did not notice the repeat would never return.
             t.loopTo = 0;
         },
         TI_HEIGHT, 20},
        {"a directory that links to itself ends",
         [](TiffBuilder& t) {
             t.chain = {{t.longEntry(256, 10)}};
             t.loopTo = 0;
         },
         TI_WIDTH, 10},
        {"an entry count past the end of the file",
         [](TiffBuilder& t) {
             t.chain = {{t.longEntry(256, 10)}};
             // Declares 65535 entries where one exists. The real entry must still be read before
             // the walk meets the end of the file.
             t.countOverride = {65535};
         },
         TI_WIDTH, 10},
        {"many directories are all walked",
         [](TiffBuilder& t) {
             // The 300 fillers carry a tag that no element here reports, and the orientation sits
             // in directory 301, so a walk cut off at 300 would return 0.
             for (int k = 0; k < 300; ++k) t.chain.push_back({t.shortEntry(999, 1)});
             t.chain.push_back({t.shortEntry(274, 7)});
         },
         TI_ORIENTATION, 7},
    };
    const bool be = GetParam();
    for (const Rule& rule : rules) {
        SCOPED_TRACE(std::string(rule.name) + (be ? " (MM)" : " (II)"));
        // A new builder per rule, so that a loopTo or countOverride set by one rule does not leak
        // into the next.
        TiffBuilder t(be);
        rule.build(t);
        const Info r = tiff_info_bytes(t.build());
        // Even the damaged chains must return the plain byte order; bad directories are no reason
        // for a negative code once the header is good.
        EXPECT_EQ(r.result, be ? 1 : 2);
        EXPECT_EQ(r.info.v[rule.element], rule.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, TiffInfoRules, ::testing::Values(false, true),
                         [](const auto& p) {
                             // Names the two runs by byte order, so a failure report says MM or II
                             // instead of an index.
                             return p.param ? std::string("MM") : std::string("II");
                         });

TEST(TiffInfo, TruncatedFilesAtEveryLength) {
    TiffBuilder t(true);
    t.chain = {{t.longEntry(256, 64),
                t.longEntry(257, 48),
                t.shortEntry(258, 16),
                t.rational(282, 300, 1),
                {34675, T_UNDEF, 40, Bytes(40, 7)}},
               {t.longEntry(256, 16)}};
    const Bytes file = t.build();
    // Starts with the empty file and includes the complete one, so every header, entry and value
    // is cut at each of its bytes.
    for (size_t n = 0; n <= file.size(); ++n) {
        tvtest::TempDir dir;
        tvtest::write_file(dir / "t.tif", Bytes(file.begin(), file.begin() + n));
        TiffInfo info{};
        const int r = getTiffInfo((dir / "t.tif").c_str(), &info);
        // A cut file gives either a header error or the byte order, 1 because the builder is
        // big-endian. Which tags were found is checked only for the complete file.
        EXPECT_TRUE(r == 1 || r == -2 || r == -3) << n;
        std::vector<uint8_t> icc(40);
        const int p = tif_profile((dir / "t.tif").c_str(), icc.data());
        // The profile comes back complete or not at all: a length between 0 and 40 would mean that
        // a cut-off profile had been copied.
        EXPECT_TRUE(p == 0 || p == 40 || p == -3) << n;
        if (n == file.size()) {
            EXPECT_EQ(info.v[TI_WIDTH], 64);
            EXPECT_EQ(info.v[TI_X_RESOLUTION], 300);
            EXPECT_EQ(p, 40);
            EXPECT_EQ(icc, Bytes(40, 7));
        }
    }
}

TEST(TiffInfo, ProfileCopyAndBounds) {
    TiffBuilder t(false);
    Bytes profile(300);
    // The pattern repeats only after 256 bytes, so a copy that starts at the wrong offset does not
    // match.
    for (size_t k = 0; k < profile.size(); ++k) profile[k] = uint8_t(k * 7);
    // The profile sits in the second directory, so tif_profile has to walk the chain just as
    // getTiffInfo does.
    t.chain = {{t.longEntry(256, 8)}, {{34675, T_UNDEF, 300, profile}}};
    tvtest::TempDir dir;
    tvtest::write_file(dir / "p.tif", t.build());
    std::vector<uint8_t> buf(300);
    EXPECT_EQ(tif_profile((dir / "p.tif").c_str(), buf.data()), 300);
    EXPECT_EQ(buf, profile);
    TiffInfo info{};
    getTiffInfo((dir / "p.tif").c_str(), &info);
    EXPECT_EQ(info.v[TI_ICC_LENGTH], 300);

    // A profile whose count reaches past the end of the file is not copied.
    t.chain = {{t.raw(34675, T_UNDEF, 0x7FFFFFFF, 8)}};
    tvtest::write_file(dir / "q.tif", t.build());
    EXPECT_EQ(tif_profile((dir / "q.tif").c_str(), buf.data()), 0);
    // Here the count is modest and the offset is the trouble: 0xFFFFFFF0 + 100 wraps to 84 in 32
    // bits, so the end only shows as out of range in wider arithmetic.
    t.chain = {{t.raw(34675, T_UNDEF, 100, 0xFFFFFFF0)}};
    tvtest::write_file(dir / "r.tif", t.build());
    EXPECT_EQ(tif_profile((dir / "r.tif").c_str(), buf.data()), 0);
    tvtest::write_file(dir / "s.tif", Bytes{'I', 'I', 43, 0, 8, 0, 0, 0});
    EXPECT_EQ(tif_profile((dir / "s.tif").c_str(), buf.data()), -3);
    EXPECT_EQ(tif_profile("/nonexistent.tif", buf.data()), -1);
}

TEST(TiffInfo, OffsetArraysAndStrips) {
    TiffBuilder t(true);
    t.chain = {{t.longEntry(256, 4)}};
    Bytes file = t.build();
    // The array goes behind the finished file, so the size at this point is its offset.
    const size_t arrayAt = file.size();
    tvtest::append(file, t.u32(100));
    tvtest::append(file, t.u32(200));
    // Offsets are handed back as int32_t with their bits unchanged, so this one must arrive as -1.
    tvtest::append(file, t.u32(0xFFFFFFFF));
    tvtest::TempDir dir;
    const std::string path = (dir / "a.tif").string();
    tvtest::write_file(path, file);
    TiffInfo info{};
    ASSERT_EQ(getTiffInfo(path.c_str(), &info), 1);  // sets the byte order for the array reader
    int32_t values[3] = {};
    EXPECT_EQ(arr_from_tiffOffset(path.c_str(), 3, int32_t(arrayAt), values), 3);
    EXPECT_EQ(values[0], 100);
    EXPECT_EQ(values[1], 200);
    EXPECT_EQ(values[2], -1);
    // With a count of 1, and of 0 below, the third argument is the strip offset itself and is
    // returned as it stands; 77 is not looked up in the file.
    EXPECT_EQ(arr_from_tiffOffset(path.c_str(), 1, 77, values), 1);
    EXPECT_EQ(values[0], 77);
    EXPECT_EQ(arr_from_tiffOffset(path.c_str(), 0, 78, values), 1);
    EXPECT_EQ(values[0], 78);
    // Four entries need 16 bytes, but only 12 follow arrayAt. The call fails as a whole instead of
    // returning the three it could read.
    EXPECT_EQ(arr_from_tiffOffset(path.c_str(), 4, int32_t(arrayAt), values),
              -1);  // reaches past the end
    EXPECT_EQ(arr_from_tiffOffset(path.c_str(), 2, -8, values), -1);
    EXPECT_EQ(arr_from_tiffOffset("/nonexistent", 2, 0, values), -1);

    // An 8-bit strip that ends early: the rows before the short one.
    Bytes strip(8 + 3 * 4 * 2 + 5, 9);  // 2 rows of 4 RGB pixels and part of a third
    // No TIFF header is needed: read_strip_tif takes the layout from its arguments. A row is 4 * 3
    // = 12 bytes, so after the 8 skipped bytes there are 24 for two rows and 5 of the third.
    tvtest::write_file(dir / "s.bin", strip);
    const int32_t offsets[1] = {8};
    std::vector<uint8_t> out(3 * 12, 0);
    // A negative count tells that the strip ended early and how many rows are complete: -2 for two
    // of the three asked for. Asking for just those two gives a plain 2.
    EXPECT_EQ(
        read_strip_tif((dir / "s.bin").c_str(), 0, 3, 4, 3, 3, 8, 3, 3, offsets, 2, out.data()),
        -2);
    EXPECT_EQ(
        read_strip_tif((dir / "s.bin").c_str(), 0, 3, 4, 2, 3, 8, 3, 3, offsets, 2, out.data()), 2);
    // Band 5 of 3 rows would start at row 15 of an image 3 rows high, so there is nothing to read
    // and the result is 0, not an error.
    EXPECT_EQ(
        read_strip_tif((dir / "s.bin").c_str(), 5, 3, 4, 3, 3, 8, 3, 3, offsets, 2, out.data()), 0);
    // A depth of 32 bits is not read and also gives 0, so a caller cannot tell it from a band
    // beyond the image by the code alone.
    EXPECT_EQ(
        read_strip_tif((dir / "s.bin").c_str(), 0, 3, 4, 3, 3, 32, 3, 3, offsets, 2, out.data()),
        0);
    EXPECT_EQ(read_strip_tif("/nonexistent", 0, 3, 4, 3, 3, 8, 3, 3, offsets, 2, out.data()), -1);
    // Zero rows per strip leaves no way to find a row's strip, and the call fails with -1.
    EXPECT_EQ(
        read_strip_tif((dir / "s.bin").c_str(), 0, 3, 4, 3, 3, 8, 0, 3, offsets, 2, out.data()),
        -1);
}

// ---------------------------------------------------------------- ICC profiles

using tvtest::save_profile;

// An RGB display profile with the given curve and text description.
Bytes rgb_profile(cmsToneCurve* curve, const char* description, double version) {
    // 6504 K is the D65 white point, and the primaries below are those of sRGB, so only the curve
    // and the description differ between the profiles made here.
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
    // Has to come before the description is written, because lcms2 picks the tag's type by
    // version: plain text below version 4, multi-localized text from 4 on.
    cmsSetProfileVersion(h, version);
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", description);
    cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    // Frees the caller's curve, so callers pass one made for this call and must not use it
    // afterwards.
    cmsFreeToneCurve(curve);
    return save_profile(h);
}

// The default version 2.1 gives a plain-text description, the kind get_profile_name can read.
Bytes gamma_profile(double gamma, const char* description = "Test", double version = 2.1) {
    return rgb_profile(cmsBuildGamma(nullptr, gamma), description, version);
}

TEST(IccProfile, ToneCurveGamma) {
    struct Case {
        const char* name;
        Bytes profile;
        float expected;
    };
    // A power curve of 2.4 given as a table. The expected answer is still 2.2, which shows that no
    // gamma is fitted to a table and the default is reported.
    std::vector<uint16_t> table(1024);
    for (size_t k = 0; k < table.size(); ++k)
        table[k] = uint16_t(65535.0 * std::pow(k / 1023.0, 2.4));
    // What lcms2 itself reads back as the gamma of a profile's red curve.
    auto lcms_gamma = [](const Bytes& profile) {
        cmsHPROFILE h = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
        const cmsToneCurve* c = static_cast<const cmsToneCurve*>(cmsReadTag(h, cmsSigRedTRCTag));
        // The parameter is copied out before the profile is closed, because the curve belongs to
        // the profile and goes with it.
        const float g = float(cmsGetToneCurveParams(c)[0]);
        cmsCloseProfile(h);
        return g;
    };
    // The Part's own example: a one-entry curve holding the bytes 1, 205.
    Bytes patched = gamma_profile(1.8);
    // Starts after the 128-byte ICC header. In a curve tag the count ends at byte 11 and a single
    // entry follows at byte 12, in steps of 1/256: the bytes 1, 205 mean 1 + 205 / 256 =
    // 1.80078125.
    for (size_t k = 128; k + 8 <= patched.size(); ++k) {
        if (std::memcmp(&patched[k], "curv", 4) == 0 && patched[k + 11] == 1) {
            patched[k + 12] = 1;
            patched[k + 13] = 205;
        }
    }
    const Bytes g18 = gamma_profile(1.8), g22 = gamma_profile(2.2), g10 = gamma_profile(1.0);
    Case cases[] = {
        {"curve bytes 1, 205", patched, 1.80078125f},
        {"lcms gamma 1.8", g18, lcms_gamma(g18)},
        {"lcms gamma 2.2", g22, lcms_gamma(g22)},
        {"gamma 1.0", g10, 1.0f},
        {"1024-entry curve",
         rgb_profile(cmsBuildTabulatedToneCurve16(nullptr, 1024, table.data()), "T", 2.1), 2.2f},
    };
    // Two of the expected values come from lcms_gamma, so the helper itself is checked first; the
    // tolerance allows for the 1/256 steps in which the gamma is stored.
    EXPECT_NEAR(lcms_gamma(g18), 1.8, 0.005);
    EXPECT_EQ(lcms_gamma(patched), 1.80078125f);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value no case expects, so a call that left gamma untouched would fail the comparison.
        float gamma = -1;
        EXPECT_GT(trc_from_profile(c.profile.data(), int32_t(c.profile.size()), &gamma), 0);
        EXPECT_EQ(gamma, c.expected);
    }

    const Bytes p = gamma_profile(1.8);
    float gamma = 5.0f;
    // A failing call leaves gamma alone, so the 5 must survive; this differs from the cases below,
    // where nothing usable is found and 2.2 is stored.
    EXPECT_EQ(trc_from_profile(p.data(), int32_t(p.size()) - 1, &gamma),
              -1);  // size field disagrees
    EXPECT_EQ(gamma, 5.0f);
    // The first four bytes are the size field, and 12 agrees with the length passed, so the
    // profile gets past that check and is then simply too short to hold a tag.
    Bytes tiny{0, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(trc_from_profile(tiny.data(), 12, &gamma), 0);
    EXPECT_EQ(gamma, 2.2f);

    // A grey profile has no rTRC, gTRC or bTRC.
    cmsToneCurve* g = cmsBuildGamma(nullptr, 1.8);
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const Bytes grey = save_profile(cmsCreateGrayProfile(&white, g));
    cmsFreeToneCurve(g);
    gamma = 5.0f;
    // When no curve tag turns up, the result is the length less 12, still positive for this
    // profile. A positive result therefore does not prove that a gamma was read.
    EXPECT_EQ(trc_from_profile(grey.data(), int32_t(grey.size()), &gamma),
              int32_t(grey.size()) - 12);
    EXPECT_EQ(gamma, 2.2f);
}

// Tag offsets and counts that point outside the profile (run under ASan).
TEST(IccProfile, HostileProfiles) {
    Bytes p = gamma_profile(1.8);
    // Find the rTRC tag and point its data far away.
    size_t at = 0;
    // The tag table comes before the tag data, so the first match is the table entry: the
    // signature, then a 4-byte offset and a 4-byte size.
    for (size_t k = 128; k + 4 <= p.size(); ++k)
        if (std::memcmp(&p[k], "rTRC", 4) == 0) {
            at = k;
            break;
        }
    ASSERT_GT(at, 0u);
    // The first offset is -16 if read as a signed int and the second is the largest int. The last
    // two start inside the profile but leave 10 and 13 bytes, while a one-entry curve needs 14.
    for (uint32_t offset :
         {0xFFFFFFF0u, 0x7FFFFFFFu, uint32_t(p.size()) - 10, uint32_t(p.size()) - 13}) {
        Bytes q = p;
        // ICC numbers are big-endian, so the high byte goes first.
        q[at + 4] = uint8_t(offset >> 24);
        q[at + 5] = uint8_t(offset >> 16);
        q[at + 6] = uint8_t(offset >> 8);
        q[at + 7] = uint8_t(offset);
        float gamma = 0;
        // The result is the place of the rTRC entry plus one even though its data is out of reach;
        // only the 2.2 in gamma shows that the default was used.
        EXPECT_EQ(trc_from_profile(q.data(), int32_t(q.size()), &gamma), int(at + 1));
        EXPECT_EQ(gamma, 2.2f) << offset;
    }
    // A description whose length reaches past the end of the profile.
    Bytes d(60, 0);
    // A minimal profile made by hand: the size field says 60, the "desc" mark is at 36, the text
    // length ends at byte 47 and the text starts at 48. The length of 200 claims far more than the
    // 12 bytes that are left.
    d[3] = 60;
    std::memcpy(&d[36], "desc", 4);
    d[47] = 200;
    std::memcpy(&d[48], "ProPhoto RG", 11);  // the profile ends inside the name
    char name[32];
    // 32 is the answer for a description that holds no known name. The cut "ProPhoto RG" must not
    // pass for "ProPhoto RGB", which would give 12.
    EXPECT_EQ(get_profile_name(int32_t(d.size()), d.data(), name), 32);
    EXPECT_EQ(std::string(name, 11), "ProPhoto RG");
    // The known name is found in the middle of the text, not just at its start.
    std::memcpy(&d[48], "xxsRGBxxxxxx", 12);
    EXPECT_EQ(get_profile_name(int32_t(d.size()), d.data(), name), 4);
    // With 48 bytes there is no text left, and the length no longer agrees with the size field of
    // 60, so the call gives -1.
    EXPECT_EQ(get_profile_name(48, d.data(), name), -1);
    EXPECT_EQ(get_profile_name(int32_t(d.size()), nullptr, name), -1);
    float gamma;
    EXPECT_EQ(trc_from_profile(nullptr, 100, &gamma), -1);
}

TEST(IccProfile, DescriptionNames) {
    struct Case {
        Bytes profile;
        // The length of a known name, 32 for another description whatever its real length, or -1
        // when there is no plain-text description.
        int result;
        const char* name;
    } cases[] = {
        {gamma_profile(2.2, "Adobe RGB (1998)"), 9, "Adobe RGB"},
        {gamma_profile(2.2, "sRGB IEC61966-2.1"), 4, "sRGB"},
        {gamma_profile(1.8, "ProPhoto RGB"), 12, "ProPhoto RGB"},
        {gamma_profile(1.8, "Linear ProPhoto RGB v2"), 12, "ProPhoto RGB"},
        {gamma_profile(2.2, "My very own monitor profile of 2024"), 32,
         "My very own monitor profile of 2"},
        {gamma_profile(2.2, "Short"), 32, "Short"},
        {gamma_profile(2.2, "sRGB IEC61966-2.1", 4.3), -1, ""},  // multi-localized only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte more than the 32 the function may fill, and zeroed, so a name that takes all 32
        // still ends in a zero and a failed call leaves an empty string.
        char name[33] = {};
        EXPECT_EQ(get_profile_name(int32_t(c.profile.size()), c.profile.data(), name), c.result);
        EXPECT_EQ(std::string(name, strnlen(name, 32)), c.name);
    }
}

TEST(IccProfile, DebianProfiles) {
    const std::string root = "/usr/share/color/icc/";
    const Bytes adobe = tvtest::read_file(root + "compatibleWithAdobeRGB1998.icc");
    // The profile comes from a system package, so its absence skips the test instead of failing
    // it.
    if (adobe.empty()) GTEST_SKIP() << "icc-profiles-free is not installed";
    char name[33] = {};
    EXPECT_EQ(get_profile_name(int32_t(adobe.size()), adobe.data(), name), 9);
    EXPECT_STREQ(name, "Adobe RGB");
    float gamma = 0;
    EXPECT_GT(trc_from_profile(adobe.data(), int32_t(adobe.size()), &gamma), 0);
    // A stored gamma moves in steps of 1/256 and cannot be exactly 2.2; the nearest is 563 / 256 =
    // 2.19921875, hence the tolerance.
    EXPECT_NEAR(gamma, 2.2, 0.01);

    // A TIFF made by ImageMagick carries the profile byte for byte.
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    const std::string tif = (dir / "p.tif").string();
    ASSERT_EQ(tvtest::run_tool({"convert", "-size", "8x8", "xc:red", "-profile",
                                root + "compatibleWithAdobeRGB1998.icc", tif})
                  .exitCode,
              0);
    TiffInfo info{};
    ASSERT_EQ(getTiffInfo(tif.c_str(), &info), 2);
    // Stops the test on a mismatch, because icc is sized from the original profile and tif_profile
    // is not told how much room it has.
    ASSERT_EQ(info.v[TI_ICC_LENGTH], int32_t(adobe.size()));
    std::vector<uint8_t> icc(adobe.size());
    EXPECT_EQ(tif_profile(tif.c_str(), icc.data()), int32_t(adobe.size()));
    EXPECT_EQ(icc, adobe);
}

}  // namespace
