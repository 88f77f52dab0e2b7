// Metadata buffers, the EXIF block writer and IPTC keywords; written blocks
// are checked by exiftool inside a real JPEG.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <vector>
#include <string>

#include "exiftool.h"
#include "test_exif_builder.h"
#include "test_support.h"
#include "wq_metadata.h"

using tvtest::Bytes;

namespace {

// The local struct is uninitialised until init_exifInfo has run, so a test starts from the
// library's own idea of an empty record and then sets just the fields it is about.
ExifInfo cleared() {
    ExifInfo i;
    init_exifInfo(&i);
    return i;
}

// ---------------------------------------------------------------- converters

TEST(MetadataBuf, RationalsTruncate) {
    // Values of 1 and more become value x 100 over 100, smaller ones 100 over 100 / value, both
    // cut to whole numbers. 5.6f is really 5.5999999, so 559.99999 becomes 559. That also needs a
    // product in more than float precision, since as a float it would round to 560. Likewise
    // 0.004f lies just above 0.004 and gives 24999 instead of 25000.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float exposure;
        int32_t num, den;
    } cases[] = {
        {2.5f, 250, 100},
        {1.0f / 100, 100, 10000},
        {1.0f / 8000, 100, 799999},
        {0.004f, 100, 24999},
        {5.6f, 559, 100},
        {1.0f, 100, 100},
        {0.0f, 0, 0},
        {-0.5f, 0, 0},
        {nan, 0, 0},
        {1e30f, 0, 0},
        {1e-30f, 0, 0},  // out of int32 range: absent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exposure);
        ExifInfo info = cleared();
        info.exposureTime = c.exposure;
        MetadataBuf meta{};
        GpsBuf gps{};
        // The result is 1 even for an exposure that is absent, negative or out of range. Only the
        // pair 0/0 tells the caller that there is no value.
        EXPECT_EQ(metadataBufFromExifInfo(&info, &meta, &gps), 1);
        EXPECT_EQ(meta.v[MB_EXPOSURE_NUM], c.num);
        EXPECT_EQ(meta.v[MB_EXPOSURE_DEN], c.den);
    }
    // The raw-file scale.
    ExifInfo info = cleared();
    // bufFromExifInfo scales by 100000 where the function above scales by 100: 2.5 becomes
    // 250000/100000 and 8.0 becomes 800000 over the same denominator. Readers of a MetadataBuf
    // must therefore divide by the stored denominator and not assume a fixed one.
    info.exposureTime = 2.5f;
    info.fNumber = 8.0f;
    MetadataBuf meta{};
    EXPECT_EQ(bufFromExifInfo(&info, &meta), 1);
    EXPECT_EQ(meta.v[MB_EXPOSURE_NUM], 250000);
    EXPECT_EQ(meta.v[MB_EXPOSURE_DEN], 100000);
    EXPECT_EQ(meta.v[MB_FNUMBER_NUM], 800000);
}

// Most fields get a value of their own, so that two elements swapped in the flat array, or one
// shifted by a place, give a visible mismatch.
TEST(MetadataBuf, EveryFieldLandsInItsElement) {
    ExifInfo info = cleared();
    info.reserved0 = 0;
    info.exposureTime = 0.5f;
    info.fNumber = 4.0f;
    info.iso = 640;
    info.focalLength = 50.0f;
    info.focalLength35mm = 75;
    info.focalPlaneXRes = 3000.0f;
    info.focalPlaneResUnit = 3;
    std::strcpy(info.model, "NIKON D850");
    std::strcpy(info.captureTime, "2022:11:12 13:14:15");
    std::strcpy(info.lens, "AF-S 24-70mm");
    info.thumbOffset = 1000;
    info.thumbLength = 2000;
    info.iptcOffset = 3000;
    info.iptcLength = 40;
    info.orientation = 8;
    info.xmpOffset = 5000;
    info.xmpLength = 600;
    info.latitudeRef = 'N';
    const int32_t lat[6] = {1, 1, 2, 1, 300, 100}, lon[6] = {4, 1, 5, 1, 600, 100},
                  ts[6] = {7, 1, 8, 1, 9, 1};
    std::memcpy(info.latitude, lat, sizeof lat);
    info.longitudeRef = 'E';
    std::memcpy(info.longitude, lon, sizeof lon);
    info.altitudeRef = 1;
    info.altitude[0] = 120;
    info.altitude[1] = 1;
    std::memcpy(info.gpsTimeStamp, ts, sizeof ts);
    std::strcpy(info.gpsDate, "2022:11:12");

    MetadataBuf meta{};
    GpsBuf gps{};
    ASSERT_EQ(metadataBufFromExifInfo(&info, &meta, &gps), 1);
    const int32_t* m = meta.v;
    // The array follows the element order of MetadataBuf. The reals arrive as pairs: 0.5 as
    // 100/200, 4.0 as 400/100, 50.0 as 5000/100 and 3000.0 as 300000/100. Integers such as ISO 640
    // are copied unscaled.
    const int32_t expected[23] = {100, 200,    400, 100, 0,    640,  0,    0,  0, 0,    5000, 100,
                                  75,  300000, 100, 3,   1000, 2000, 3000, 40, 8, 5000, 600};
    for (int k = 0; k < 23; ++k) EXPECT_EQ(m[k], expected[k]) << "element " << k;
    EXPECT_STREQ(mb_model(&meta), "NIKON D850");
    EXPECT_STREQ(mb_capture_time(&meta), "2022:11:12 13:14:15");
    EXPECT_STREQ(mb_lens(&meta), "AF-S 24-70mm");
    // The GPS block is checked by raw byte offsets, which pins its memory layout. Six int32 values
    // take 24 bytes, so longitude starts at 24; the time stamp starts at 56, and the four
    // single-byte places at 80 to 83 come before the date. Reordering the struct's fields breaks
    // this.
    const uint8_t* g = reinterpret_cast<const uint8_t*>(&gps);
    EXPECT_EQ(0, std::memcmp(g, lat, 24));
    EXPECT_EQ(0, std::memcmp(g + 24, lon, 24));
    EXPECT_EQ(0, std::memcmp(g + 56, ts, 24));
    EXPECT_EQ(g[80], 'N');
    EXPECT_EQ(g[81], 'E');
    EXPECT_EQ(g[82], 1);
    EXPECT_EQ(g[83], 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(g + 84), "2022:11:12");
    // The date has 10 characters and its NUL, filling bytes 84 to 94; the byte behind it must stay
    // zero.
    EXPECT_EQ(g[95], 0);

    // The same record through bufFromExifInfo fills the model but leaves the thumbnail,
    // orientation and lens at zero, although the source has all of them.
    MetadataBuf small{};
    ASSERT_EQ(bufFromExifInfo(&info, &small), 1);
    EXPECT_EQ(small.v[MB_THUMB_OFFSET], 0);
    EXPECT_EQ(small.v[MB_ORIENTATION], 0);
    EXPECT_STREQ(mb_lens(&small), "");
    EXPECT_STREQ(mb_model(&small), "NIKON D850");
}

TEST(MetadataBuf, RelativeExposure) {
    MetadataBuf m{};
    // Starting from -1 shows that a failing call stores 0 in the result and does not leave it as
    // it was.
    float x = -1;
    EXPECT_EQ(relativeEVfromExifBuf(&m, &x), 0);
    EXPECT_EQ(x, 0.0f);
    // 100/10000 is 0.01 s, 200/100 is f/2 and element 5 is ISO 400. The expected 1.0 agrees with
    // 0.01 x 400 / 2².
    m.v[0] = 100;
    m.v[1] = 10000;
    m.v[2] = 200;
    m.v[3] = 100;
    m.v[5] = 400;
    EXPECT_EQ(relativeEVfromExifBuf(&m, &x), 1);
    EXPECT_FLOAT_EQ(x, 1.0f);
    // A missing ISO is no failure: the call still returns 1, and the result here equals the
    // exposure time of 0.01 alone.
    m.v[5] = 0;
    EXPECT_EQ(relativeEVfromExifBuf(&m, &x), 1);
    EXPECT_FLOAT_EQ(x, 0.01f);
}

// ---------------------------------------------------------------- counting

struct Counted {
    // These are the outputs of get_exif_count, kept together because write_block must hand the
    // same numbers on to exif_buf_size and write_exif_buf. The text lengths include the closing
    // NUL, and 0 means that the text is absent.
    int32_t exifCount, exifDataSize, gpsCount, gpsDataSize, modelLength, makeLength, dateLength,
        gpsDateLength, lensLength;
    char make[64];
    int total;
};

Counted count(const MetadataBuf& meta, const GpsBuf& gps) {
    Counted c;
    // The buffer is filled with a non-zero byte first, so a test can tell whether get_exif_count
    // clears all 64 bytes or writes only the name.
    std::memset(c.make, 0x55, sizeof c.make);
    c.total = get_exif_count(&meta, &c.exifCount, &c.exifDataSize, &gps, &c.gpsCount,
                             &c.gpsDataSize, &c.modelLength, &c.makeLength, &c.dateLength,
                             &c.gpsDateLength, &c.lensLength, c.make);
    return c;
}

// The make is derived from the model text alone. The match depends on case and on the start of the
// name: "SONY ILCE-7M3" gives SONY, while a bare "ILCE-6000" and "canon lowercase" give no make.
TEST(ExifCount, MakeFromModel) {
    const std::pair<const char*, const char*> cases[] = {
        {"Canon EOS R5", "Canon"},
        {"NIKON D850", "NIKON CORPORATION"},
        {"SONY ILCE-7M3", "SONY"},
        {"SLT-A99V", "SONY"},
        {"NEX-7", "SONY"},
        {"DSLR-A900", "SONY"},
        {"DMC-GH4", "Panasonic"},
        {"Panasonic DC-S1", "Panasonic"},
        {"X100V", "FUJIFILM"},
        {"FinePix S5Pro", "FUJIFILM"},
        {"FUJIFILM X-T4", "FUJIFILM"},
        {"PENTAX K-1", "PENTAX"},
        {"E-1", "OLYMPUS"},
        {"E-M1MarkII", "OLYMPUS"},
        {"E-PL9", "OLYMPUS"},
        {"SP350", "OLYMPUS"},
        {"SP565UZ", "OLYMPUS"},
        {"OLYMPUS PEN-F", "OLYMPUS"},
        {"E-510", "OLYMPUS"},
        {"ILCE-6000", ""},
        {"canon lowercase", ""},
        {"", ""},
    };
    for (const auto& [model, make] : cases) {
        SCOPED_TRACE(model);
        MetadataBuf meta{};
        GpsBuf gps{};
        std::strcpy(mb_model(&meta), model);
        const Counted c = count(meta, gps);
        EXPECT_STREQ(c.make, make);
        // "Canon" counts as 6, five letters and the NUL, but an empty make counts as 0 and not as
        // 1, because no entry is written for it.
        EXPECT_EQ(c.makeLength, *make ? int32_t(std::strlen(make) + 1) : 0);
        EXPECT_EQ(c.modelLength, *model ? int32_t(std::strlen(model) + 1) : 0);
        EXPECT_EQ(c.make[63], 0);  // the whole buffer is cleared
    }
    MetadataBuf meta{};
    GpsBuf gps{};
    std::strcpy(mb_model(&meta), "NIKON Z 9");
    // "NIKON CORPORATION" has 17 characters, 18 with its NUL: the length is that of the derived
    // make, not of the word found in the model.
    EXPECT_EQ(count(meta, gps).makeLength, 18);
}

TEST(ExifCount, EntriesAndDataBytes) {
    MetadataBuf meta{};
    GpsBuf gps{};
    Counted c = count(meta, gps);
    EXPECT_EQ(c.total, 0);
    EXPECT_EQ(c.exifCount + c.gpsCount + c.exifDataSize + c.gpsDataSize, 0);

    meta.v[0] = 1;
    meta.v[1] = 100;  // exposure: 8 bytes
    meta.v[2] = 56;   // f-number numerator without denominator: absent
    meta.v[5] = 100;  // ISO: no data
    meta.v[10] = 5000;
    meta.v[11] = 100;  // focal length: 8 bytes
    std::strcpy(mb_capture_time(&meta), "2021:03:04 05:06:07");
    std::strcpy(mb_lens(&meta), "Lens");
    gps.latitudeRef = 'N';
    gps.latitude[0] = 10;
    gps.latitude[1] = 1;
    gps.altitudeRef = 0;  // above sea level: no reference entry
    gps.altitude[0] = 5;
    gps.altitude[1] = 1;
    std::strcpy(gps.date, "2021:03:04");
    c = count(meta, gps);
    // The four are exposure, ISO, focal length and capture time. The f-number lacks its
    // denominator, and the lens adds no entry although its length is reported below.
    EXPECT_EQ(c.exifCount, 4);
    // Only values too long for an entry's own 4 value bytes count as data: two rationals of 8
    // bytes and the date with its NUL, 36 in all. The ISO sits inside its entry.
    EXPECT_EQ(c.exifDataSize, 8 + 8 + 20);
    EXPECT_EQ(c.dateLength, 20);
    EXPECT_EQ(c.lensLength, 5);
    EXPECT_EQ(c.gpsCount, 5);  // version, reference, latitude, altitude, date
    // Latitude is three rationals, 24 bytes, altitude one, 8 bytes, and the date 10 characters
    // plus NUL. The version and the reference letter fit inside their entries and add nothing.
    EXPECT_EQ(c.gpsDataSize, 24 + 8 + 11);
    EXPECT_EQ(c.gpsDateLength, 11);
    EXPECT_EQ(c.total, 9);

    // Texts that fill their room without a NUL are bounded.
    std::memset(mb_model(&meta), 'M', MB_MODEL_BYTES);
    // With no NUL left in these fields, a plain strlen would run on into whatever follows them, so
    // the counting has to stop by itself.
    std::memset(mb_capture_time(&meta), '1', MB_CAPTURE_TIME_BYTES);
    std::memset(mb_lens(&meta), 'L', MB_LENS_BYTES);
    c = count(meta, gps);
    EXPECT_EQ(c.modelLength, 64);
    EXPECT_EQ(c.lensLength, 64);
    EXPECT_EQ(c.dateLength, 21);
}

// ---------------------------------------------------------------- writing

Bytes write_block(const MetadataBuf& meta, const GpsBuf& gps, int orientation,
                  int* result = nullptr) {
    // The order is fixed: count the entries, work out the size from the counts, then write with
    // those same counts. write_exif_buf is given no buffer size, so a buffer sized from other
    // numbers could be overrun.
    const Counted c = count(meta, gps);
    const int size = exif_buf_size(c.exifCount, c.exifDataSize, c.gpsCount, c.gpsDataSize,
                                   c.modelLength, c.makeLength);
    // A size of zero or less gives an empty vector, and the writer then gets a null pointer; the
    // caller sees the outcome through the result.
    Bytes out(size > 0 ? size_t(size) : 0, 0);
    const int r =
        write_exif_buf(c.exifCount, c.exifDataSize, c.gpsCount, c.gpsDataSize, c.modelLength,
                       c.makeLength, c.dateLength, c.gpsDateLength, orientation, &meta, &gps,
                       c.make, out.empty() ? nullptr : out.data());
    if (result) *result = r;
    if (r >= 0) {
        // On success the writer must return exactly the size computed beforehand, which ties
        // exif_buf_size and write_exif_buf to one layout.
        EXPECT_EQ(r, size);
    }
    return out;
}

using tvtest::le16;
using tvtest::le32;

TEST(ExifWriter, Layouts) {
    MetadataBuf meta{};
    GpsBuf gps{};
    int r = 0;
    write_block(meta, gps, 6, &r);
    EXPECT_EQ(r, -1);  // nothing but the orientation

    std::strcpy(mb_model(&meta), "Mystery 1");
    Bytes b = write_block(meta, gps, 6, &r);
    // The 38 bytes are the 8-byte TIFF header, a 2-byte entry count, two entries of 12 and the
    // 4-byte link to a next directory. The text "Mystery 1" follows with 9 characters and its NUL.
    // No make is known for this model, so there is no third entry.
    ASSERT_EQ(r, 38 + 10);
    EXPECT_EQ(b[0], 'I');
    EXPECT_EQ(le16(b, 2), 42u);
    EXPECT_EQ(le32(b, 4), 8u);
    EXPECT_EQ(le16(b, 8), 2u);  // Model and Orientation
    EXPECT_EQ(le16(b, 10), 272u);
    // An entry is tag, type, count and value at offsets 0, 2, 4 and 8. The first starts at byte
    // 10, so its value is at 18; the second starts at 22 and its value is at 30.
    EXPECT_EQ(le32(b, 18), 38u);  // D0 = 12 x 2 + 14
    EXPECT_EQ(le16(b, 22), 274u);
    EXPECT_EQ(le16(b, 30), 6u);
    // The length of 10 makes the std::string take in the literal's closing NUL, which the block
    // must hold as well.
    EXPECT_EQ(std::string(b.begin() + 38, b.end()), std::string("Mystery 1", 10));

    b = write_block(meta, gps, 0, &r);  // out of range: 1
    EXPECT_EQ(le16(b, 30), 1u);

    // A latitude with its reference only: version, reference, latitude.
    MetadataBuf none{};
    gps.latitudeRef = 'S';
    gps.latitude[0] = 33;
    gps.latitude[1] = 1;
    b = write_block(none, gps, 1, &r);
    ASSERT_GT(r, 0);
    // 8 skips the header, 2 the entry count, 12 the first entry, and the last 8 leads to the value
    // field of the second, which holds the offset of the GPS directory.
    const size_t gpsAt = le32(b, 8 + 2 + 12 + 8);  // the second entry of IFD0 is GPSInfo
    EXPECT_EQ(le16(b, 8 + 2 + 12), 34853u);
    EXPECT_EQ(le16(b, gpsAt), 3u);
    // From there on come the count, three entries of 12 bytes, the 4-byte link and the 24 bytes of
    // latitude, and the block ends exactly there.
    EXPECT_EQ(size_t(r), gpsAt + 2 + 3 * 12 + 4 + 24);

    // Counts that do not describe the blocks are refused before writing.
    const Counted c = count(meta, gps);
    // The counts are right for meta and gps until one is altered in each call. The zero fill makes
    // any byte written before a refusal show in the final comparison.
    Bytes out(4096, 0);
    EXPECT_EQ(write_exif_buf(c.exifCount, c.exifDataSize, c.gpsCount + 1, c.gpsDataSize,
                             c.modelLength, c.makeLength, c.dateLength, c.gpsDateLength, 1, &meta,
                             &gps, c.make, out.data()),
              -1);
    EXPECT_EQ(write_exif_buf(c.exifCount, c.exifDataSize, c.gpsCount, c.gpsDataSize,
                             c.modelLength + 5, c.makeLength, c.dateLength, c.gpsDateLength, 1,
                             &meta, &gps, c.make, out.data()),
              -1);
    EXPECT_EQ(out, Bytes(4096, 0));
}

// A JPEG made by ImageMagick with our segments after its APP0.
std::string jpeg_with_segments(const tvtest::TempDir& dir, const std::string& name,
                               const std::vector<Bytes>& segments) {
    // The plain JPEG gets a name of its own, so the finished file does not overwrite it and both
    // stay in the directory.
    const std::string base = (dir / ("base_" + name)).string();
    EXPECT_EQ(tvtest::run_tool({"convert", "-size", "8x8", "xc:gray", base}).exitCode, 0);
    Bytes j = tvtest::read_file(base);
    // After SOI and the JFIF APP0.
    const size_t app0End = 4 + ((j[4] << 8) | j[5]);
    Bytes segs;
    for (const Bytes& seg : segments) tvtest::append(segs, seg);
    j.insert(j.begin() + app0End, segs.begin(), segs.end());
    const std::string path = (dir / name).string();
    tvtest::write_file(path, j);
    return path;
}

// Values of `exiftool -j -n -G1` (flat object; "-" for a tag that is absent)
// and the warnings of `exiftool -validate -warning -a`.
struct ExiftoolView {
    std::map<std::string, std::string> values;
    std::vector<std::string> warnings;
    std::string raw;
    std::string at(const std::string& k) const {
        auto it = values.find(k);
        return it == values.end() ? "-" : it->second;
    }
};

// Two runs of exiftool are needed: one returns the requested tags as JSON, the other the
// validation remarks as plain lines. The raw text of both is kept so that a failing test can show
// it.
ExiftoolView exiftool_view(const std::string& path, const std::vector<std::string>& tags) {
    ExiftoolView v;
    std::vector<std::string> argv{"exiftool", "-j", "-n", "-G1", "-a"};
    for (const std::string& t : tags) argv.push_back("-" + t);
    argv.push_back(path);
    const auto r = tvtest::run_tool(argv);
    v.values = tvtest::parse_exiftool_json(r.out);
    const auto w = tvtest::run_tool(
        {"exiftool", "-validate", "-warning", "-error", "-a", "-s", "-s", "-s", path});
    v.raw = r.out + w.out + w.err;
    size_t pos = 0;
    bool first = true;
    while (pos < w.out.size()) {
        size_t e = w.out.find('\n', pos);
        // A last line without a newline ends at the end of the text. Left at npos, e + 1 would
        // wrap round to 0 and the loop would start over without end.
        if (e == std::string::npos) e = w.out.size();
        if (!first) v.warnings.push_back(w.out.substr(pos, e - pos));
        first = false;  // the first line is the Validate summary
        pos = e + 1;
    }
    return v;
}

// The block carries only capture data, so exiftool's list of tags a camera
// JPEG must have, and its preference for even offsets (the block packs its
// data without padding), are the only remarks allowed.
void expect_only_expected_warnings(const ExiftoolView& v) {
    for (const std::string& w : v.warnings) {
        // rfind with position 0 can match only at the very start, so this is a prefix test: the
        // same words later in a remark do not excuse it.
        const bool expected =
            w.rfind("Missing required JPEG", 0) == 0 || w.rfind("[minor] Odd offset for", 0) == 0;
        EXPECT_TRUE(expected) << "exiftool: " << w;
    }
}

TEST(ExifWriter, ExiftoolValidatesAndReadsBack) {
    TV_REQUIRE_TOOL("exiftool");
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    MetadataBuf meta{};
    GpsBuf gps{};
    ExifInfo info = cleared();
    info.exposureTime = 1.0f / 125;
    info.fNumber = 5.6f;
    info.iso = 70000;  // written as its low 16 bits
    info.focalLength = 35.0f;
    std::strcpy(info.model, "NIKON D850");
    std::strcpy(info.captureTime, "2021:03:04 05:06:07");
    info.latitudeRef = 'S';
    const int32_t lat[6] = {33, 1, 51, 1, 3540, 100}, lon[6] = {151, 1, 12, 1, 3000, 100},
                  ts[6] = {13, 1, 5, 1, 30, 1};
    std::memcpy(info.latitude, lat, sizeof lat);
    info.longitudeRef = 'E';
    std::memcpy(info.longitude, lon, sizeof lon);
    info.altitudeRef = 1;
    info.altitude[0] = 1234;
    info.altitude[1] = 10;
    std::memcpy(info.gpsTimeStamp, ts, sizeof ts);
    std::strcpy(info.gpsDate, "2021:03:04");
    ASSERT_EQ(metadataBufFromExifInfo(&info, &meta, &gps), 1);

    int r = 0;
    // The orientation is passed as an argument of its own; the 6 read back below comes from here,
    // as info.orientation was not set.
    const Bytes block = write_block(meta, gps, 6, &r);
    ASSERT_GT(r, 0);
    const std::string path =
        jpeg_with_segments(dir, "w.jpg", {tvtest::segment(0xE1, tvtest::exif_payload(block))});
    const auto m = exiftool_view(
        path,
        {"IFD0:Make", "IFD0:Model", "IFD0:Orientation", "ExifIFD:ExposureTime", "ExifIFD:FNumber",
         "ExifIFD:ISO", "ExifIFD:DateTimeOriginal", "ExifIFD:FocalLength", "GPS:GPSVersionID",
         "GPS:GPSLatitudeRef", "GPS:GPSLatitude", "GPS:GPSLongitudeRef", "GPS:GPSLongitude",
         "GPS:GPSAltitudeRef", "GPS:GPSAltitude", "GPS:GPSTimeStamp", "GPS:GPSDateStamp"});
    SCOPED_TRACE(m.raw);
    expect_only_expected_warnings(m);
    EXPECT_EQ(m.at("IFD0:Make"), "NIKON CORPORATION");
    EXPECT_EQ(m.at("IFD0:Model"), "NIKON D850");
    EXPECT_EQ(m.at("IFD0:Orientation"), "6");
    EXPECT_NEAR(std::stod(m.at("ExifIFD:ExposureTime")), 100.0 / 12499, 1e-12);  // 0.008f truncated
    EXPECT_DOUBLE_EQ(std::stod(m.at("ExifIFD:FNumber")), 5.59);
    // 70000 - 65536 = 4464: the entry holds 16 bits.
    EXPECT_EQ(m.at("ExifIFD:ISO"), "4464");
    EXPECT_EQ(m.at("ExifIFD:DateTimeOriginal"), "2021:03:04 05:06:07");
    EXPECT_DOUBLE_EQ(std::stod(m.at("ExifIFD:FocalLength")), 35.0);
    EXPECT_EQ(m.at("GPS:GPSVersionID"), "2 2 0 0");
    EXPECT_EQ(m.at("GPS:GPSLatitudeRef"), "S");
    // The third rational, 3540/100, is 35.4 seconds, so the expected value is degrees plus minutes
    // / 60 plus seconds / 3600.
    EXPECT_NEAR(std::stod(m.at("GPS:GPSLatitude")), 33 + 51 / 60.0 + 35.4 / 3600, 1e-9);
    EXPECT_EQ(m.at("GPS:GPSLongitudeRef"), "E");
    EXPECT_NEAR(std::stod(m.at("GPS:GPSLongitude")), 151 + 12 / 60.0 + 30.0 / 3600, 1e-9);
    EXPECT_EQ(m.at("GPS:GPSAltitudeRef"), "1");
    EXPECT_DOUBLE_EQ(std::stod(m.at("GPS:GPSAltitude")), 123.4);
    EXPECT_EQ(m.at("GPS:GPSTimeStamp"), "13:05:30");
    EXPECT_EQ(m.at("GPS:GPSDateStamp"), "2021:03:04");

    // Our own reader gives back what was written.
    ExifInfo back;
    ASSERT_EQ(getExifData(path.c_str(), EXIF_KIND_JPEG, &back), 1);
    MetadataBuf meta2{};
    GpsBuf gps2{};
    metadataBufFromExifInfo(&back, &meta2, &gps2);
    EXPECT_STREQ(back.model, "NIKON D850");
    EXPECT_EQ(back.orientation, 6);
    EXPECT_EQ(back.iso, 4464);
    EXPECT_EQ(0, std::memcmp(back.latitude, lat, sizeof lat));
    // The whole block is compared byte for byte. Both sides started from zero, so fields that were
    // never set agree too.
    EXPECT_EQ(0, std::memcmp(&gps2, &gps, sizeof gps));

    // Above sea level: no GPSAltitudeRef entry.
    gps.altitudeRef = 0;
    const Bytes above = write_block(meta, gps, 1, &r);
    const std::string path2 =
        jpeg_with_segments(dir, "a.jpg", {tvtest::segment(0xE1, tvtest::exif_payload(above))});
    const auto m2 = exiftool_view(path2, {"GPS:GPSAltitudeRef", "GPS:GPSAltitude"});
    EXPECT_EQ(m2.at("GPS:GPSAltitudeRef"), "-");
    EXPECT_DOUBLE_EQ(std::stod(m2.at("GPS:GPSAltitude")), 123.4);
    expect_only_expected_warnings(m2);
}

// ---------------------------------------------------------------- the embedded block

struct BlockDir {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> entries;  // tag: type, count
    uint32_t at = 0;
};

// Walks the directories of an EXIF block (IFD0 and the Exif and GPS ones it
// points to): tags ascending, every value of more than 4 bytes inside the
// block on an even offset.
std::vector<BlockDir> walk_block(const Bytes& b) {
    // Bytes per value, indexed by the TIFF type number, with slot 0 unused: type 3 (SHORT) takes
    // 2, type 4 (LONG) 4 and type 5 (RATIONAL) 8.
    static const int kSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8};
    std::vector<BlockDir> dirs;
    std::vector<uint32_t> todo = {le32(b, 4)};
    while (!todo.empty()) {
        BlockDir d;
        // Directories are taken in the order they were found, so the first result is IFD0 and
        // those it points to follow in the order of their entries.
        d.at = todo.front();
        todo.erase(todo.begin());
        EXPECT_EQ(d.at % 2, 0u) << "directory at " << d.at;
        const uint32_t n = le16(b, d.at);
        uint32_t last = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const size_t e = d.at + 2 + 12 * i;
            const uint32_t tag = le16(b, e), type = le16(b, e + 2), count = le32(b, e + 4);
            // The comparison is strict, so a repeated tag fails just as one out of order does.
            EXPECT_TRUE(i == 0 || tag > last) << "tag " << tag << " after " << last;
            last = tag;
            d.entries[tag] = {type, count};
            // The product is formed in 64 bits, so a wild count cannot wrap to a small size and
            // slip past the bounds check below.
            const uint64_t size = uint64_t(count) * (type <= 10 ? kSize[type] : 1);
            if (size > 4) {
                const uint32_t off = le32(b, e + 8);
                EXPECT_EQ(off % 2, 0u) << "tag " << tag << " at " << off;
                EXPECT_LE(off + size, b.size()) << "tag " << tag;
            }
            // 34665 and 34853 are the pointers to the Exif and GPS directories. Their value field
            // holds the offset of another directory, which joins the queue.
            if (tag == 34665 || tag == 34853) todo.push_back(le32(b, e + 8));
        }
        dirs.push_back(d);
    }
    return dirs;
}

TEST(ExifBlock, WordAlignedAndCompleteForJpegAndTiff) {
    MetadataBuf meta{};
    GpsBuf gps{};
    ExifInfo info = cleared();
    info.exposureTime = 1.0f / 125;
    info.fNumber = 5.6f;
    info.iso = 200;
    std::strcpy(info.model, "NIKON D850");  // 11 bytes with its NUL: the next value is padded
    std::strcpy(info.captureTime, "2021:03:04 05:06:07");
    info.latitudeRef = 'S';
    const int32_t lat[6] = {33, 1, 51, 1, 3540, 100};
    std::memcpy(info.latitude, lat, sizeof lat);
    std::strcpy(info.gpsDate, "2021:03:04");
    ASSERT_EQ(metadataBufFromExifInfo(&info, &meta, &gps), 1);

    for (int jpeg : {1, 0}) {
        SCOPED_TRACE(jpeg ? "jpeg" : "tiff");
        const ExifBlockFrame frame = {jpeg, 40, 24, 240, 180, 3, 1, 6};
        // A null buffer with no room asks for the size only. The second call must then be given at
        // least that many bytes: one fewer is refused with -1, the exact number succeeds.
        const int32_t L = write_exif_block(&meta, &gps, &frame, nullptr, 0);
        ASSERT_GT(L, 0);
        Bytes b(size_t(L), 0xEE);
        EXPECT_EQ(write_exif_block(&meta, &gps, &frame, b.data(), L - 1), -1);  // too small
        ASSERT_EQ(write_exif_block(&meta, &gps, &frame, b.data(), L), L);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), std::string("II*\0", 4));
        const std::vector<BlockDir> dirs = walk_block(b);
        ASSERT_EQ(dirs.size(), 3u);
        const auto& ifd0 = dirs[0].entries;
        // The Exif directory is recognised by tag 36864, its version, so the test does not care
        // whether it or the GPS directory comes first.
        const auto& exif = dirs[1].entries.count(36864) ? dirs[1].entries : dirs[2].entries;
        for (uint32_t tag : {271u, 272u, 274u, 34665u, 34853u}) EXPECT_TRUE(ifd0.count(tag)) << tag;
        // jpeg is 1 or 0, and count on a map returns 1 or 0 as well, so one line demands the tags
        // in a JPEG and forbids them in a TIFF.
        for (uint32_t tag : {282u, 283u, 296u, 531u})
            EXPECT_EQ(ifd0.count(tag), size_t(jpeg)) << tag;
        for (uint32_t tag : {33434u, 33437u, 34855u, 36864u, 36867u, 40960u, 40961u})
            EXPECT_TRUE(exif.count(tag)) << tag;
        for (uint32_t tag : {37121u, 40962u, 40963u})
            EXPECT_EQ(exif.count(tag), size_t(jpeg)) << tag;
        if (jpeg) {
            EXPECT_EQ(exif.at(40962), std::make_pair(4u, 1u));  // LONG
            EXPECT_EQ(exif.at(40963), std::make_pair(4u, 1u));
        }
    }

    // Nothing but what the file says itself: no block. Null arguments: -1.
    const MetadataBuf none{};
    const GpsBuf noGps{};
    const ExifBlockFrame frame = {1, 8, 8, 72, 72, 3, 1, 1};
    EXPECT_EQ(write_exif_block(&none, &noGps, &frame, nullptr, 0), -1);
    EXPECT_EQ(write_exif_block(nullptr, &gps, &frame, nullptr, 0), -1);
    EXPECT_EQ(write_exif_block(&meta, &gps, nullptr, nullptr, 0), -1);
}

TEST(ExifBlock, ExiftoolFindsNothingToRemarkInAJpeg) {
    TV_REQUIRE_TOOL("exiftool");
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    struct Case {
        const char* what;
        bool capture, gpsData;
    };
    for (const Case& c : {Case{"model only", false, false}, Case{"capture data", true, false},
                          Case{"capture and GPS data", true, true}}) {
        SCOPED_TRACE(c.what);
        MetadataBuf meta{};
        GpsBuf gps{};
        std::strcpy(mb_model(&meta), "Canon EOS R5");
        if (c.capture) {
            meta.v[MB_EXPOSURE_NUM] = 1;
            meta.v[MB_EXPOSURE_DEN] = 60;
            meta.v[MB_ISO] = 800;
            std::strcpy(mb_capture_time(&meta), "2022:07:08 09:10:11");
        }
        if (c.gpsData) {
            const int32_t lat[6] = {48, 1, 51, 1, 2400, 100};
            std::memcpy(gps.latitude, lat, sizeof lat);
            gps.latitudeRef = 'N';
            std::strcpy(gps.date, "2022:07:08");
        }
        // The JPEG made by ImageMagick is 8 x 8 grey; the frame says so.
        const ExifBlockFrame frame = {1, 8, 8, 72, 72, 1, 1, 1};
        const int32_t L = write_exif_block(&meta, &gps, &frame, nullptr, 0);
        ASSERT_GT(L, 0);
        Bytes b(static_cast<size_t>(L), 0);
        ASSERT_EQ(write_exif_block(&meta, &gps, &frame, b.data(), L), L);
        const std::string path =
            jpeg_with_segments(dir, "b.jpg", {tvtest::segment(0xE1, tvtest::exif_payload(b))});
        tvtest::expect_reads_cleanly(path);
        const auto m = exiftool_view(
            path, {"IFD0:Make", "ExifIFD:ExifImageWidth", "ExifIFD:ISO", "GPS:GPSLatitudeRef"});
        EXPECT_EQ(m.at("IFD0:Make"), "Canon");
        // The width comes from the frame and is expected in all three cases, so even a block with
        // only a model needs an Exif directory.
        EXPECT_EQ(m.at("ExifIFD:ExifImageWidth"), "8");
        EXPECT_EQ(m.at("ExifIFD:ISO"), c.capture ? "800" : "-");
        EXPECT_EQ(m.at("GPS:GPSLatitudeRef"), c.gpsData ? "N" : "-");
    }
}

// ---------------------------------------------------------------- IPTC keywords

Bytes keyword_dataset(const std::string& k) {
    // An IPTC dataset is the marker 0x1C, the record number, the dataset number (25 is Keywords)
    // and a big-endian 16-bit length, then the bytes. "sunset" becomes 1C 02 19 00 06 and six
    // letters.
    Bytes d{0x1C, 0x02, 25, uint8_t(k.size() >> 8), uint8_t(k.size())};
    for (char ch : k) d.push_back(static_cast<uint8_t>(ch));
    return d;
}

Bytes add_keyword(const Bytes& block, const std::string& k, int* result) {
    // add_iptc_keyword is not told the output size, so the caller must provide for the old block,
    // the keyword, its 5-byte header and, for a new block, the 7-byte version dataset. The result
    // is the position at which the keyword went in, or -1.
    Bytes out(block.size() + k.size() + 5 + (block.empty() ? 7 : 0), 0xEE);
    *result = add_iptc_keyword(
        static_cast<int32_t>(block.size()), block.empty() ? nullptr : block.data(),
        static_cast<int32_t>(k.size()), reinterpret_cast<const uint8_t*>(k.data()), out.data());
    return out;
}

TEST(IptcKeyword, InsertionPoints) {
    int r = 0;
    Bytes b = add_keyword({}, "sunset", &r);
    // A block built from nothing opens with a 7-byte version dataset, so the keyword starts at 7.
    EXPECT_EQ(r, 7);
    ASSERT_EQ(b.size(), 7u + 5 + 6);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 7), (Bytes{0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02}));
    EXPECT_EQ(Bytes(b.begin() + 7, b.end()), keyword_dataset("sunset"));

    // Two Keywords datasets, then a caption: the new one follows the second.
    const Bytes version{0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04};
    const Bytes caption{0x1C, 0x02, 120, 0x00, 0x03, 'c', 'a', 'p'};
    Bytes block = version;
    tvtest::append(block, keyword_dataset("one"));
    tvtest::append(block, keyword_dataset("two"));
    const size_t afterSecond = block.size();
    tvtest::append(block, caption);
    b = add_keyword(block, "three", &r);
    // The version takes 7 bytes and each three-letter keyword 8, so the place is 23, with the
    // caption moved behind the new dataset.
    EXPECT_EQ(r, int(afterSecond));
    Bytes expected(block.begin(), block.begin() + afterSecond);
    tvtest::append(expected, keyword_dataset("three"));
    tvtest::append(expected, caption);
    EXPECT_EQ(b, expected);

    // No keywords yet: after the last record-2 dataset.
    block = version;
    tvtest::append(block, caption);
    b = add_keyword(block, "k", &r);
    // The caption's number, 120, is higher than 25, yet the keyword goes behind it: datasets are
    // not sorted by number, and the place is the block's end, 7 + 8 = 15.
    EXPECT_EQ(r, int(block.size()));

    // A record-1 block: after the dataset at position 0.
    const Bytes record1{0x1C, 0x01, 90, 0x00, 0x03, 0x1B, 0x25, 0x47};
    b = add_keyword(record1, "k", &r);
    // The record-1 dataset is 5 + 3 = 8 bytes long. No version dataset is added to a block that
    // already exists.
    EXPECT_EQ(r, 8);

    // Malformed: a dataset length beyond the block, or too short to hold one.
    Bytes bad = version;
    // The length 0x1000 claims 4096 bytes where only one follows.
    tvtest::append(bad, {0x1C, 0x02, 25, 0x10, 0x00, 'x'});
    b = add_keyword(bad, "k", &r);
    EXPECT_EQ(r, -1);
    b = add_keyword(Bytes{0x1C, 0x02, 25}, "k", &r);
    EXPECT_EQ(r, -1);
    // A keyword whose length does not fit the 16-bit field.
    Bytes out(10, 0);
    // The 10-byte buffer also stands in for the keyword, so the length of 70000, above the limit
    // of 65535, must be refused before any byte is read or written.
    EXPECT_EQ(add_iptc_keyword(0, nullptr, 70000, out.data(), out.data()), -1);
    EXPECT_EQ(add_iptc_keyword(-1, nullptr, 1, out.data(), out.data()), -1);
}

TEST(IptcKeyword, ExiftoolReadsTheKeywords) {
    TV_REQUIRE_TOOL("exiftool");
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    MetadataBuf meta{};
    GpsBuf gps{};
    std::strcpy(mb_model(&meta), "Canon EOS R5");
    int r = 0;
    const Bytes exif = write_block(meta, gps, 1, &r);
    // A new block, and a block that declares UTF-8 in its record 1 (a new
    // block declares no character set, so readers take it as Latin-1).
    const Bytes utf8Block{0x1C, 0x01, 0x5A, 0x00, 0x03, 0x1B, 0x25, 0x47};
    struct Case {
        const char* name;
        Bytes start;
        std::vector<std::string> keywords;
        const char* expected;
    } cases[] = {
        {"new.jpg", {}, {"alpha", "beta", "gamma"}, "[\"alpha\",\"beta\",\"gamma\"]"},
        {"utf8.jpg", utf8Block, {"Straße", "café"}, "[\"Straße\",\"café\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block = c.start;
        for (const std::string& k : c.keywords) {
            // Each result is the input of the next call, so the keywords end up in the order
            // given, as the expected JSON list demands. Lengths count bytes: "Straße" is 7 in
            // UTF-8.
            block = add_keyword(block, k, &r);
            ASSERT_GE(r, 0);
        }
        const std::string path = jpeg_with_segments(
            dir, c.name,
            {tvtest::segment(0xE1, tvtest::exif_payload(exif)),
             tvtest::segment(0xED, tvtest::photoshop_payload(tvtest::resource(0x0404, block)))});
        const auto m = exiftool_view(path, {"IPTC:Keywords", "IPTC:ApplicationRecordVersion"});
        SCOPED_TRACE(m.raw);
        EXPECT_EQ(m.at("IPTC:Keywords"), c.expected);
        // Only a block built from nothing gets the version dataset; the one that starts with
        // record 1 is left without it, so there is nothing to check.
        if (c.start.empty()) {
            EXPECT_EQ(m.at("IPTC:ApplicationRecordVersion"), "2");
        }
        expect_only_expected_warnings(m);

        // The reader finds the block and read_iptc returns it unchanged.
        ExifInfo info;
        ASSERT_EQ(getExifData(path.c_str(), EXIF_KIND_JPEG, &info), 1);
        EXPECT_STREQ(info.model, "Canon EOS R5");
        // The length must be that of the bare block, without any header or padding of the segment
        // around it. For new.jpg that is 7 + 10 + 9 + 10 = 36.
        ASSERT_EQ(info.iptcLength, int32_t(block.size()));
        Bytes back(block.size());
        // The length and offset come from getExifData on the same file, so that call has to come
        // first; the buffer must have room for iptcLength bytes.
        EXPECT_EQ(read_iptc(path.c_str(), info.iptcLength, info.iptcOffset, back.data()),
                  info.iptcLength);
        EXPECT_EQ(back, block);
    }
}

}  // namespace
