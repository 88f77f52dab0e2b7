// Capture metadata reader: crafted files for the structure rules and hostile
// input, and real files compared with exiftool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "exiftool.h"
#include "test_exif_builder.h"
#include "test_support.h"
#include "wq_exif.h"
#include "wq_settings.h"
#include "wq_xmp.h"

using tvtest::Bytes;
using tvtest::TiffBuilder;
using tvtest::TiffEntry;
using namespace tvtest::tiff_types;

namespace {

// Result and record travel together because a failed read can still leave values behind: the
// broken IPTC scan further down returns -10 and keeps the orientation already read.
struct Read {
    int result;
    ExifInfo info;
};

// getExifData takes a path, so the bytes are first written to a file in a temporary folder of this
// call. The path is not handed back: a test that goes on to read_iptc or extract_xmp with the
// offsets found writes its own copy of the file.
Read read_bytes(const Bytes& file, int kind) {
    tvtest::TempDir dir;
    const auto path = dir / "f.bin";
    tvtest::write_file(path, file);
    Read r;
    // With 0x5A in every byte, a field the reader leaves untouched shows up as a wrong value.
    // Without the fill, stack memory that happened to be zero would pass the many checks for 0 or
    // an empty string.
    std::memset(&r.info, 0x5A, sizeof r.info);  // the reader must clear it
    r.result = getExifData(path.c_str(), kind, &r.info);
    return r;
}

// The Exif segment goes first because only the first APP1 is tried for Exif data:
// JpegStructureCodes expects -2 when an XMP segment stands before it. The TIFF header therefore
// starts at byte 12 of the file, and the segments in `after` follow in the order given.
Bytes jpeg_with_exif(const Bytes& tiff, const std::vector<Bytes>& after = {}) {
    std::vector<Bytes> segs{tvtest::segment(0xE1, tvtest::exif_payload(tiff))};
    segs.insert(segs.end(), after.begin(), after.end());
    return tvtest::jpeg(segs);
}

// The IFD0 + Exif + GPS layout most cases start from.
TiffBuilder basic(bool be) {
    // Only the Exif directory is linked here. A GPS case adds its own pointer to chain[0] and its
    // directory to subs.
    TiffBuilder t(be);
    // The second argument of pointer() is an index into subs, so this entry leads to subs[0],
    // pushed on the next line. The GPS cases pass 1 and then push subs[1]; pushing another
    // directory before theirs would make that pointer lead to the wrong one.
    t.chain.push_back({t.pointer(34665, 0)});
    t.subs.push_back({});
    return t;
}

// ---------------------------------------------------------------- directory rules

struct DirCase {
    // Printed in the trace together with the byte order, so a failed check inside a lambda can be
    // matched to its row.
    const char* name;
    // Changes the builder that basic() made; it may rely on chain[0] holding the Exif pointer and
    // on an empty subs[0].
    std::function<void(TiffBuilder&)> build;
    // Called twice for each byte order, once with the record read from the bare TIFF and once with
    // the one from the JPEG, whose positions have been moved back to TIFF offsets. A check can
    // thus be written with TIFF offsets alone.
    std::function<void(const ExifInfo&)> check;
};

// The parameter is the byte order: true builds big-endian (MM) files, false little-endian (II).
class DirectoryRules : public ::testing::TestWithParam<bool> {};

// Each row of the table is built afresh, read as a bare TIFF and then read again as the Exif
// segment of a JPEG. With the two byte orders that makes four reads for a row, and one check has
// to hold for all of them.
TEST_P(DirectoryRules, EachCaseReadsAsDescribed) {
    const bool be = GetParam();
    const DirCase cases[] = {
        {"orientation SHORT, first wins",
         [](TiffBuilder& t) {
             // The two entries carry different values, so the check can tell which was kept: 6
             // from the first, 3 if the later one replaced it.
             t.chain[0].push_back(t.shortEntry(274, 6));
             t.chain[0].push_back(t.shortEntry(274, 3));
         },
         [](const ExifInfo& i) { EXPECT_EQ(i.orientation, 6); }},
        {"orientation LONG is ignored",
         [](TiffBuilder& t) { t.chain[0].push_back(t.longEntry(274, 6)); },
         [](const ExifInfo& i) { EXPECT_EQ(i.orientation, 0); }},
        {"model count 3: two letters and two blanks",
         [](TiffBuilder& t) { t.chain[0].push_back(t.ascii(272, "AB")); },
         [](const ExifInfo& i) { EXPECT_STREQ(i.model, "AB  "); }},
        {"model count 4: three letters and one blank",
         [](TiffBuilder& t) { t.chain[0].push_back(t.ascii(272, "XYZ")); },
         [](const ExifInfo& i) { EXPECT_STREQ(i.model, "XYZ "); }},
        {"model from data, 63 characters at most",
         [](TiffBuilder& t) { t.chain[0].push_back(t.ascii(272, std::string(100, 'm'))); },
         [](const ExifInfo& i) { EXPECT_EQ(std::string(i.model), std::string(63, 'm')); }},
        {"model text stops after a newline",
         [](TiffBuilder& t) { t.chain[0].push_back(t.ascii(272, "Cam\nera")); },
         [](const ExifInfo& i) { EXPECT_STREQ(i.model, "Cam\n"); }},
        {"model count bounds the text",
         [](TiffBuilder& t) {
             // ascii() counts the terminating zero, so the twelve letters give a count of 13
             // before it is lowered.
             TiffEntry e = t.ascii(272, "Canon EOS 5D");
             // The count includes the terminator: 6 leaves five letters, "Canon", though the data
             // goes on.
             e.count = 6;  // data stays 13 bytes long
             t.chain[0].push_back(e);
         },
         [](const ExifInfo& i) { EXPECT_STREQ(i.model, "Canon"); }},
        {"exposure, f-number, ISO, focal lengths, date",
         [](TiffBuilder& t) {
             // This replaces the empty Exif directory. Fractions are stored as numerator and
             // denominator: 1/250 is 0.004 s, 56/10 is f/5.6 and 350/10 is 35 mm.
             t.subs[0] = {t.rational(33434, 1, 250),  t.rational(33437, 56, 10),
                          t.shortEntry(34855, 400),   t.ascii(36867, "2021:03:04 05:06:07"),
                          t.rational(37386, 350, 10), t.rational(41486, 4000, 3),
                          t.shortEntry(41488, 2),     t.shortEntry(41989, 52)};
         },
         [](const ExifInfo& i) {
             EXPECT_FLOAT_EQ(i.exposureTime, 0.004f);
             EXPECT_FLOAT_EQ(i.fNumber, 5.6f);
             EXPECT_EQ(i.iso, 400);
             EXPECT_STREQ(i.captureTime, "2021:03:04 05:06:07");
             EXPECT_FLOAT_EQ(i.focalLength, 35.0f);
             // 4000/3 has a remainder on purpose: a whole-number division would give 1333 instead
             // of 1333.33.
             EXPECT_FLOAT_EQ(i.focalPlaneXRes, 4000.0f / 3.0f);
             EXPECT_EQ(i.focalPlaneResUnit, 2);
             EXPECT_EQ(i.focalLength35mm, 52);
         }},
        {"ApertureValue 4 gives f/4 without FNumber",
         [](TiffBuilder& t) {
             // An aperture value v stands for the f-number 2^(v/2). Here 4 gives f/4 and the
             // maximum aperture's 2 would give f/2, so the result also shows which of the two is
             // preferred.
             t.subs[0] = {t.rational(37378, 4, 1), t.rational(37381, 2, 1)};
         },
         [](const ExifInfo& i) { EXPECT_FLOAT_EQ(i.fNumber, 4.0f); }},
        {"ApertureValue 6 gives f/8", [](TiffBuilder& t) { t.subs[0] = {t.rational(37378, 6, 1)}; },
         [](const ExifInfo& i) { EXPECT_FLOAT_EQ(i.fNumber, 8.0f); }},
        {"MaxApertureValue when nothing else",
         [](TiffBuilder& t) { t.subs[0] = {t.rational(37381, 2, 1)}; },
         [](const ExifInfo& i) { EXPECT_FLOAT_EQ(i.fNumber, 2.0f); }},
        {"FNumber wins over ApertureValue",
         [](TiffBuilder& t) {
             // FNumber says 28/10 = 2.8 while ApertureValue 6 would give 2^3 = 8; the values
             // disagree so that the source of the result is visible.
             t.subs[0] = {t.rational(33437, 28, 10), t.rational(37378, 6, 1)};
         },
         [](const ExifInfo& i) { EXPECT_FLOAT_EQ(i.fNumber, 2.8f); }},
        {"ShutterSpeedValue 8 gives 1/256 s",
         [](TiffBuilder& t) {
             // The entry is spelled out as tag, type, count and data to give it the signed
             // rational type. A shutter speed value v stands for 2^-v seconds, so 8/1 is 1/256 s.
             t.subs[0] = {{37377, T_SRATIONAL, 1, t.rationals({8, 1})}};
         },
         [](const ExifInfo& i) { EXPECT_FLOAT_EQ(i.exposureTime, 1.0f / 256.0f); }},
        {"negative ShutterSpeedValue gives a long exposure",
         [](TiffBuilder& t) {
             // 2^-(-2) is 4 s. The numerator has to be read as signed; taken as unsigned it would
             // be a huge positive number and the time would vanish to 0.
             t.subs[0] = {{37377, T_SRATIONAL, 1, t.rationals({-2, 1})}};
         },
         [](const ExifInfo& i) { EXPECT_FLOAT_EQ(i.exposureTime, 4.0f); }},
        {"ShutterSpeedValue with denominator 0 uses the numerator",
         [](TiffBuilder& t) {
             // 3/0 is taken as 3, so the time is 2^-3 = 0.125 s. ExposureTime follows another
             // rule: with a denominator of 0 it counts as absent.
             t.subs[0] = {{37377, T_SRATIONAL, 1, t.rationals({3, 0})}};
         },
         [](const ExifInfo& i) { EXPECT_FLOAT_EQ(i.exposureTime, 0.125f); }},
        {"ExposureTime wins over ShutterSpeedValue",
         [](TiffBuilder& t) {
             // The two sources disagree, 0.01 s against 1/256 s, so the check shows which was
             // used.
             t.subs[0] = {t.rational(33434, 1, 100), {37377, T_SRATIONAL, 1, t.rationals({8, 1})}};
         },
         [](const ExifInfo& i) { EXPECT_FLOAT_EQ(i.exposureTime, 0.01f); }},
        {"ExposureTime with denominator 0 is absent",
         [](TiffBuilder& t) { t.subs[0] = {t.rational(33434, 1, 0)}; },
         [](const ExifInfo& i) { EXPECT_EQ(i.exposureTime, 0.0f); }},
        {"ExposureIndex 400/1 gives ISO 400",
         [](TiffBuilder& t) { t.subs[0] = {t.rational(41493, 400, 1)}; },
         [](const ExifInfo& i) { EXPECT_EQ(i.iso, 400); }},
        {"ExposureIndex 1000/3 truncates",
         [](TiffBuilder& t) { t.subs[0] = {t.rational(41493, 1000, 3)}; },
         [](const ExifInfo& i) { EXPECT_EQ(i.iso, 333); }},
        {"ISOSpeedRatings wins over ExposureIndex",
         [](TiffBuilder& t) {
             // 200 and 400 differ so that the result names its source; the exposure index counts
             // only when the ratings tag is missing.
             t.subs[0] = {t.shortEntry(34855, 200), t.rational(41493, 400, 1)};
         },
         [](const ExifInfo& i) { EXPECT_EQ(i.iso, 200); }},
        {"capture time: 19 characters at most",
         [](TiffBuilder& t) { t.subs[0] = {t.ascii(36867, "2021:03:04 05:06:07 extra")}; },
         [](const ExifInfo& i) { EXPECT_STREQ(i.captureTime, "2021:03:04 05:06:07"); }},
        {"first directory empty: the second is still read",
         [](TiffBuilder& t) {
             // Clearing also removes the Exif pointer, which leaves a directory with no entries.
             // The walk must go on to the next directory and not take the empty one for the end of
             // the chain.
             t.chain[0].clear();
             t.chain.push_back({t.shortEntry(274, 8)});
         },
         [](const ExifInfo& i) { EXPECT_EQ(i.orientation, 8); }},
        {"a fourth directory is never read",
         [](TiffBuilder& t) {
             // basic() already made the first directory, so these two empty ones are the second
             // and third, and the orientation sits in the fourth.
             t.chain.push_back({});
             t.chain.push_back({});
             t.chain.push_back({t.shortEntry(274, 5)});
         },
         [](const ExifInfo& i) { EXPECT_EQ(i.orientation, 0); }},
        {"the third directory is read",
         [](TiffBuilder& t) {
             // The other side of the limit: with one empty directory between, the orientation is
             // in the third and still counts.
             t.chain.push_back({});
             t.chain.push_back({t.shortEntry(274, 5)});
         },
         [](const ExifInfo& i) { EXPECT_EQ(i.orientation, 5); }},
        {"a directory of 255 entries is read and ends the walk",
         [](TiffBuilder& t) {
             // 254 fillers and the orientation make 255 entries. The orientation comes last, so
             // finding it proves that the whole directory was read.
             std::vector<TiffEntry> big(254, t.shortEntry(999, 1));
             big.push_back(t.shortEntry(274, 7));
             t.chain.push_back(big);
             // This is the third directory, which the limit of three would still allow. If its
             // model stays empty, it was the size of the directory before it that ended the walk.
             t.chain.push_back({t.ascii(272, "Never read")});
         },
         [](const ExifInfo& i) {
             EXPECT_EQ(i.orientation, 7);
             EXPECT_STREQ(i.model, "");
         }},
        {"thumbnail tags of the first directory are ignored",
         [](TiffBuilder& t) {
             t.chain[0].push_back(t.longEntry(513, 100));
             t.chain[0].push_back(t.longEntry(514, 50));
         },
         [](const ExifInfo& i) {
             // Tags 513 and 514 are honoured only from the second directory on; the next case puts
             // the same values there and gets them back.
             EXPECT_EQ(i.thumbOffset, 0);
             EXPECT_EQ(i.thumbLength, 0);
         }},
        {"thumbnail tags of the second directory (TIFF base 0)",
         [](TiffBuilder& t) {
             t.chain.push_back({t.longEntry(513, 100), t.longEntry(514, 50)});
         },
         [](const ExifInfo& i) {
             // In a bare TIFF the offsets count from the start of the file, so 100 is stored
             // unchanged. In the JPEG run the record holds 112, and the loop at the end takes the
             // 12 off before this check.
             EXPECT_EQ(i.thumbOffset, 100);
             EXPECT_EQ(i.thumbLength, 50);
         }},
        {"XMP and IPTC places",
         [](TiffBuilder& t) {
             // raw() puts the given count and offset into the entry and adds no data. No real
             // block is needed, since only the places are compared.
             t.chain[0].push_back(t.raw(700, T_BYTE, 30, 8));
             // The count is in units of the entry's type: five LONG values of four bytes make the
             // 20 bytes expected below.
             t.chain[0].push_back(t.raw(33723, T_LONG, 5, 12));
         },
         [](const ExifInfo& i) {
             EXPECT_EQ(i.xmpLength, 30);
             EXPECT_EQ(i.xmpOffset, 8);
             EXPECT_EQ(i.iptcLength, 20);
             EXPECT_EQ(i.iptcOffset, 12);
         }},
        {"IPTC of type UNDEFINED counts bytes, other types leave the length",
         [](TiffBuilder& t) {
             // Two entries of the same tag: the first sets length 9 and offset 12. The second has
             // a type that does not set the length but still moves the offset to 16, so the record
             // ends up with values from both.
             t.chain[0].push_back(t.raw(33723, T_UNDEF, 9, 12));
             t.chain[0].push_back(t.raw(33723, T_ASCII, 99, 16));
         },
         [](const ExifInfo& i) {
             EXPECT_EQ(i.iptcLength, 9);
             EXPECT_EQ(i.iptcOffset, 16);
         }},
        {"GPS: references, three of four rationals, altitude, time, date",
         [](TiffBuilder& t) {
             // Index 1 is the GPS directory pushed next; index 0 is the Exif directory from
             // basic().
             t.chain[0].push_back(t.pointer(34853, 1));
             t.subs.push_back(
                 {{1, T_ASCII, 2, {'S', 0}},
                  {2, T_RATIONAL, 4, t.rationals({48, 1, 51, 1, 2904, 100, 7, 7})},
                  {3, T_ASCII, 2, {'W', 0}},
                  {4, T_RATIONAL, 3, t.rationals({2, 1, 17, 1, 4020, 100})},
                  {5, T_BYTE, 1, {1}},
                  {6, T_RATIONAL, 1, t.rationals({1234, 10})},
                  {7, T_RATIONAL, 3, t.rationals({13, 1, 5, 1, 0, 1})},
                  {29, T_ASCII, 11, {'2', '0', '2', '1', ':', '0', '3', ':', '0', '4', 0}}});
         },
         [](const ExifInfo& i) {
             EXPECT_EQ(i.latitudeRef, 'S');
             // The latitude is kept as three numerator and denominator pairs, not as a divided
             // number: 48/1 degrees, 51/1 minutes, 2904/100 seconds. The entry holds a fourth
             // pair, 7/7, which is not part of the coordinate.
             const int32_t lat[6] = {48, 1, 51, 1, 2904, 100};
             EXPECT_EQ(0, std::memcmp(i.latitude, lat, sizeof lat));
             EXPECT_EQ(i.longitudeRef, 'W');
             const int32_t lon[6] = {2, 1, 17, 1, 4020, 100};
             EXPECT_EQ(0, std::memcmp(i.longitude, lon, sizeof lon));
             EXPECT_EQ(i.altitudeRef, 1);
             EXPECT_EQ(i.altitude[0], 1234);
             EXPECT_EQ(i.altitude[1], 10);
             // 13/1, 5/1 and 0/1 are hours, minutes and seconds: 13:05:00.
             const int32_t ts[6] = {13, 1, 5, 1, 0, 1};
             EXPECT_EQ(0, std::memcmp(i.gpsTimeStamp, ts, sizeof ts));
             EXPECT_STREQ(i.gpsDate, "2021:03:04");
         }},
        {"GPS: count 0 reads nothing, date count 5 is ignored",
         [](TiffBuilder& t) {
             t.chain[0].push_back(t.pointer(34853, 1));
             // Full rational data stands behind a count of 0: the count decides and nothing may be
             // read. The date has a matching count of 5, which is too short to be taken as a date.
             t.subs.push_back({{2, T_RATIONAL, 0, t.rationals({48, 1, 51, 1, 2904, 100})},
                               {29, T_ASCII, 5, {'2', '0', '2', '1', 0}}});
         },
         [](const ExifInfo& i) {
             EXPECT_EQ(i.latitude[0], 0);
             EXPECT_STREQ(i.gpsDate, "");
         }},
        {"GPS: date count 8 reads seven characters, count 20 reads ten",
         [](TiffBuilder& t) {
             t.chain[0].push_back(t.pointer(34853, 1));
             // The data holds the whole date, but the count of 8 includes a terminator, so seven
             // characters remain: "2021:03".
             t.subs.push_back(
                 {{29, T_ASCII, 8, {'2', '0', '2', '1', ':', '0', '3', ':', '0', '4', 0}}});
         },
         [](const ExifInfo& i) { EXPECT_STREQ(i.gpsDate, "2021:03"); }},
        {"GPS: date count 20 reads ten characters",
         [](TiffBuilder& t) {
             t.chain[0].push_back(t.pointer(34853, 1));
             // Ten characters of date, two extra ones and a zero: the result must stop before the
             // X. The count of 20 given below is also larger than these 13 bytes.
             Bytes date{'2', '0', '2', '1', ':', '0', '3', ':', '0', '4', 'X', 'Y', 0};
             t.subs.push_back({{29, T_ASCII, 20, date}});
         },
         [](const ExifInfo& i) { EXPECT_STREQ(i.gpsDate, "2021:03:04"); }},
        // Hostile values: a rational or text whose place is past the end of
        // the file is dropped, the other tags are still read.
        {"offsets past the end are skipped",
         [](TiffBuilder& t) {
             // The text's place plus its length, 0xFFFFFFF0 + 20, wraps to 4 in 32 bits and would
             // then seem to lie inside the file. The ISO entry comes after both bad ones to show
             // that the walk through the directory goes on.
             t.subs[0] = {t.raw(33434, T_RATIONAL, 1, 0x7FFFFF00),
                          t.raw(36867, T_ASCII, 20, 0xFFFFFFF0), t.shortEntry(34855, 100)};
             t.chain[0].push_back(t.raw(272, T_ASCII, 1000, 0x00FFFFFF));
             // Placed after the model whose text lies outside the file, for the same reason as the
             // ISO entry above.
             t.chain[0].push_back(t.shortEntry(274, 3));
         },
         [](const ExifInfo& i) {
             EXPECT_EQ(i.exposureTime, 0.0f);
             EXPECT_STREQ(i.captureTime, "");
             EXPECT_STREQ(i.model, "");
             EXPECT_EQ(i.iso, 100);
             EXPECT_EQ(i.orientation, 3);
         }},
        {"a directory count larger than the file ends at the file's end",
         [](TiffBuilder& t) {
             t.subs[0] = {t.shortEntry(34855, 100)};
             // The count written claims 65535 entries. At 12 bytes each they would take 786420
             // bytes, far more than the file has, so the reader has to stop at the end of the file
             // and keep the ISO it found.
             t.countOverride = {-1, 65535};
         },
         [](const ExifInfo& i) { EXPECT_EQ(i.iso, 100); }},
        {"a chain that loops ends after three directories",
         [](TiffBuilder& t) {
             t.chain[0].push_back(t.shortEntry(274, 2));
             // The chain leads back to directory 0 and has no end of its own; the limit of three
             // directories is what ends the walk.
             t.loopTo = 0;
         },
         [](const ExifInfo& i) { EXPECT_EQ(i.orientation, 2); }},
        {"Exif and GPS pointers past the end",
         [](TiffBuilder& t) {
             // Assigning chain[0] drops the valid Exif pointer from basic(). Both new pointers
             // lead outside the file, the second being -1 if read as signed, and the orientation
             // behind them must still be read.
             t.chain[0] = {t.raw(34665, T_LONG, 1, 0x10000000), t.raw(34853, T_LONG, 1, 0xFFFFFFFF),
                           t.shortEntry(274, 4)};
         },
         [](const ExifInfo& i) { EXPECT_EQ(i.orientation, 4); }},
    };
    for (const DirCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (be ? " (MM)" : " (II)"));
        // A new builder for every row, because build() changes it and leftovers would leak into
        // the next case.
        TiffBuilder t = basic(be);
        c.build(t);
        const Bytes tiff = t.build();
        const Read r = read_bytes(tiff, EXIF_KIND_TIFF);
        // Cases with damaged entries expect 1 as well: a bad entry is skipped and does not make
        // the read fail.
        EXPECT_EQ(r.result, 1);
        c.check(r.info);
        // The same directories inside a JPEG: offsets count from the TIFF
        // header, positions stored are absolute.
        const Read j = read_bytes(jpeg_with_exif(tiff), EXIF_KIND_JPEG);
        EXPECT_EQ(j.result, 1);
        // A copy is shifted back to TIFF offsets, so that one check function serves both
        // containers.
        ExifInfo fromHeader = j.info;
        // Zero means that nothing was found and must stay zero; taking 12 off it would give -12
        // and fail the checks for an absent block.
        for (int32_t* place :
             {&fromHeader.thumbOffset, &fromHeader.iptcOffset, &fromHeader.xmpOffset})
            if (*place != 0) *place -= 12;  // SOI, APP1 marker and length, "Exif\0\0"
        c.check(fromHeader);
    }
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, DirectoryRules, ::testing::Values(false, true),
                         [](const auto& p) {
                             // The suffix becomes part of the test name, so the two runs can be
                             // told apart and chosen by a filter on II or MM.
                             return p.param ? std::string("MM") : std::string("II");
                         });

// The table test takes the 12 header bytes off before it compares; this one checks the stored
// absolute position itself.
TEST(ExifReader, ThumbnailOffsetInJpegIsAbsolute) {
    TiffBuilder t(false);
    // The thumbnail tags stand in the second directory, because those of the first are ignored.
    t.chain = {{t.shortEntry(274, 1)}, {t.longEntry(513, 100), t.longEntry(514, 50)}};
    const Read r = read_bytes(jpeg_with_exif(t.build()), EXIF_KIND_JPEG);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.info.thumbOffset, 100 + 12);  // SOI 2, marker 2, length 2, "Exif\0\0" 6
    EXPECT_EQ(r.info.thumbLength, 50);
}

TEST(ExifReader, RecordIsClearedWhateverTheResult) {
    const Read r = read_bytes(Bytes{'n', 'o', 'p', 'e'}, EXIF_KIND_JPEG);
    EXPECT_EQ(r.result, -1);
    ExifInfo zero;
    std::memset(&zero, 0, sizeof zero);
    // The whole record is compared byte by byte, padding included, so clearing it field by field
    // may not be enough to pass.
    EXPECT_EQ(0, std::memcmp(&r.info, &zero, sizeof zero));
    // Left uninitialised on purpose: the reader must clear the record even when the file cannot be
    // opened.
    ExifInfo info;
    EXPECT_EQ(getExifData("/nonexistent/file.jpg", EXIF_KIND_JPEG, &info), -1);
    EXPECT_EQ(0, std::memcmp(&info, &zero, sizeof zero));
    EXPECT_EQ(getExifData(nullptr, 0, &info), -1);
    // A null record has to be noticed before the clearing, which would otherwise write through it.
    EXPECT_EQ(getExifData("x", 0, nullptr), -1);
}

// ---------------------------------------------------------------- JPEG structure

TEST(ExifReader, JpegStructureCodes) {
    TiffBuilder t(false);
    t.chain = {{t.shortEntry(274, 6)}};
    const Bytes tiff = t.build();
    const Bytes app0 = tvtest::segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    Bytes fivePads{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xE1};
    // A segment's length counts its own two bytes, so 2 is the smallest valid value. A length of 1
    // would leave a payload of -1 bytes.
    Bytes shortLength{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01};
    // The same impossible length in an APP1, the segment that is read for Exif data and not just
    // skipped.
    Bytes shortApp1{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01};
    Bytes endsEarly = tvtest::jpeg({app0});
    // Ending the file here separates two results: -1 when the data runs out while segments are
    // still being looked for, -2 when the scan reaches SOS without finding Exif data.
    endsEarly.resize(app0.size() + 2);  // SOI and APP0, then the file ends
    // The segment claims 65535 bytes and three follow, so skipping it leads past the end of the
    // file.
    Bytes bigSkip{0xFF, 0xD8, 0xFF, 0xE2, 0xFF, 0xFF, 1, 2, 3};
    struct Case {
        const char* name;
        Bytes file;
        int result;
        int orientation;
    } cases[] = {
        {"Exif after APP0", tvtest::jpeg({app0, tvtest::segment(0xE1, tvtest::exif_payload(tiff))}),
         1, 6},
        {"no APP1 before SOS", tvtest::jpeg({app0}), -2, 0},
        {"first APP1 is XMP",
         tvtest::jpeg({tvtest::segment(0xE1, tvtest::xmp_payload("<x/>")),
                       tvtest::segment(0xE1, tvtest::exif_payload(tiff))}),
         -2, 0},
        {"not a JPEG", Bytes{0x89, 'P', 'N', 'G', 0, 0, 0, 0}, -1, 0},
        {"five padding bytes", fivePads, -1, 0},
        {"segment length below 2", shortLength, -1, 0},
        {"APP1 length below 2", shortApp1, -1, 0},
        {"file ends before any APP1", endsEarly, -1, 0},
        {"segment longer than the file", bigSkip, -1, 0},
        {"Exif header without TIFF",
         tvtest::jpeg({tvtest::segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'X', 'X'})}), -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read_bytes(c.file, EXIF_KIND_JPEG);
        EXPECT_EQ(r.result, c.result);
        // The failing cases expect 0, which shows that no value slips into the record along with
        // an error code.
        EXPECT_EQ(r.info.orientation, c.orientation);
    }
}

// A JPEG holding a settings packet: the lens comes out, and the packet's
// place survives only with a settings block; the length is the packet's own.
TEST(ExifReader, JpegXmpPacketPlaceAndLens) {
    TiffBuilder t(false);
    t.chain = {{t.shortEntry(274, 1)}};
    const Bytes tiff = t.build();

    float settings[tv::kTmParamSlots] = {};
    ASSERT_EQ(def_param(2, settings), 0);
    const char lens[] = "EF24-105mm f/4L IS USM";
    // The first call, with 0 and no buffer, only gives the length; the second, with 1, writes the
    // packet and must return the same length. The lens length leaves out the terminating zero.
    const int32_t n = embed_xmp(0, 2, settings, sizeof lens - 1, lens, nullptr);
    ASSERT_GT(n, 0);
    std::string packet(static_cast<size_t>(n), '\0');
    ASSERT_EQ(embed_xmp(1, 2, settings, sizeof lens - 1, lens, packet.data()), n);

    // A packet with the lens and no settings block, to show that the lens is read even when the
    // packet's place is not kept.
    const std::string lensOnly =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='' xmlns:aux='http://ns.adobe.com/exif/1.0/aux/' aux:Lens=\"" +
        std::string(lens) + "\"/></rdf:RDF></x:xmpmeta>";

    const Bytes withSettings =
        jpeg_with_exif(tiff, {tvtest::segment(0xE1, tvtest::xmp_payload(packet))});
    Read r = read_bytes(withSettings, EXIF_KIND_JPEG);
    ASSERT_EQ(r.result, 1);
    EXPECT_STREQ(r.info.lens, lens);
    // The segment is longer than the packet, since it also holds its length field and the XMP
    // identifier. Neither may be counted here.
    ASSERT_EQ(r.info.xmpLength, n);
    ASSERT_GT(r.info.xmpOffset, 0);
    // Exactly the packet, no bytes of the next segment.
    ASSERT_LE(size_t(r.info.xmpOffset) + size_t(r.info.xmpLength), withSettings.size());
    EXPECT_EQ(std::string(withSettings.begin() + r.info.xmpOffset,
                          withSettings.begin() + r.info.xmpOffset + r.info.xmpLength),
              packet);
    // extract_xmp reads the same place back as a settings packet.
    {
        tvtest::TempDir dir;
        tvtest::write_file(dir / "s.jpg", withSettings);
        // One byte more than the packet, and all zero, so the text is still terminated when the
        // packet fills its full length.
        std::vector<char> buf(size_t(r.info.xmpLength) + 1, 0);
        EXPECT_EQ(
            extract_xmp((dir / "s.jpg").c_str(), r.info.xmpLength, r.info.xmpOffset, buf.data()),
            2);
    }

    r = read_bytes(jpeg_with_exif(tiff, {tvtest::segment(0xE1, tvtest::xmp_payload(lensOnly))}),
                   EXIF_KIND_JPEG);
    ASSERT_EQ(r.result, 1);
    EXPECT_STREQ(r.info.lens, lens);
    // Length and offset go back to 0 together, so a caller does not find a place for a packet
    // without settings.
    EXPECT_EQ(r.info.xmpLength, 0);
    EXPECT_EQ(r.info.xmpOffset, 0);

    // Ten other segments first: the packet is the eleventh and is not found.
    std::vector<Bytes> after(10, tvtest::segment(0xE2, {1, 2, 3}));
    // The count starts after the Exif segment: ten APP2 segments, then the packet as number
    // eleven, one past the limit.
    after.push_back(tvtest::segment(0xE1, tvtest::xmp_payload(packet)));
    r = read_bytes(jpeg_with_exif(tiff, after), EXIF_KIND_JPEG);
    EXPECT_EQ(r.result, 1);
    EXPECT_STREQ(r.info.lens, "");
    EXPECT_EQ(r.info.xmpLength, 0);
    // As the tenth it is found.
    after.erase(after.begin());
    // With one filler removed, nine segments stand in front and the packet is the tenth, the last
    // place that is searched.
    r = read_bytes(jpeg_with_exif(tiff, after), EXIF_KIND_JPEG);
    EXPECT_EQ(r.info.xmpLength, n);

    // A packet segment whose length is shorter than its identifier.
    r = read_bytes(jpeg_with_exif(tiff, {tvtest::segment(0xE1, {'h', 't', 't', 'p'})}),
                   EXIF_KIND_JPEG);
    // The payload has four bytes, fewer than the XMP identifier, so taking the identifier off the
    // length would give a negative packet length. The Exif data was read before this and the
    // result stays 1.
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.info.xmpLength, 0);
}

// IPTC block inside an APP13 Photoshop segment, then read_iptc.
TEST(ExifReader, JpegIptcAndReadIptc) {
    TiffBuilder t(true);
    t.chain = {{t.shortEntry(274, 1)}};
    // Two IPTC records: marker 1C, record 2, a number, a two-byte length and the data. The first
    // takes 7 bytes and the second, with "abc", takes 8, so the block is 15 bytes long.
    const Bytes iptc{0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C,
                     0x02, 25,   0x00, 0x03, 'a',  'b',  'c'};
    const Bytes app13 =
        tvtest::segment(0xED, tvtest::photoshop_payload(tvtest::resource(0x0404, iptc)));
    const Bytes file = jpeg_with_exif(t.build(), {app13});
    tvtest::TempDir dir;
    const auto path = dir / "i.jpg";
    tvtest::write_file(path, file);
    ExifInfo info;
    ASSERT_EQ(getExifData(path.c_str(), EXIF_KIND_JPEG, &info), 1);
    // The length is that of the IPTC block alone, without the resource header and the Photoshop
    // identifier around it. It has to match before the buffer, sized for the block, is filled.
    ASSERT_EQ(info.iptcLength, static_cast<int32_t>(iptc.size()));
    std::vector<uint8_t> buf(iptc.size());
    EXPECT_EQ(read_iptc(path.c_str(), info.iptcLength, info.iptcOffset, buf.data()),
              info.iptcLength);
    EXPECT_EQ(buf, iptc);

    // Offset 0 is the JPEG's own first byte. A block must begin with 1C, so this gives -2 and not
    // the 0 of a place outside the file.
    EXPECT_EQ(read_iptc(path.c_str(), 4, 0, buf.data()), -2);  // starts with FF
    // 100 bytes starting 50 before the end would run 50 bytes too far. The block is refused as a
    // whole, not shortened.
    EXPECT_EQ(read_iptc(path.c_str(), 100, static_cast<int32_t>(file.size()) - 50, buf.data()),
              0);  // past the end
    EXPECT_EQ(read_iptc(path.c_str(), 4, -1, buf.data()), 0);
    // The sum of the two is 0xFFFFFFFE, which is -2 in signed 32 bits and would pass a test
    // against the file size.
    EXPECT_EQ(read_iptc(path.c_str(), 0x7FFFFFFF, 0x7FFFFFFF, buf.data()), 0);  // no 32-bit wrap
    EXPECT_EQ(read_iptc("/nonexistent", 4, 0, buf.data()), -1);

    // A non-FF byte where a marker should stand in the IPTC scan.
    Bytes broken = file;
    // 2 bytes of SOI, 4 of marker and length, then the Exif payload: this is the first byte of the
    // APP13 marker. The Exif segment before it stays intact.
    broken[2 + 4 + tvtest::exif_payload(t.build()).size()] = 0x00;
    const Read r = read_bytes(broken, EXIF_KIND_JPEG);
    EXPECT_EQ(r.result, -10);
    EXPECT_EQ(r.info.orientation, 1);  // what was read before stays
}

TEST(ExifReader, PhotoshopResourcesThumbnailAndIptc) {
    // Thumbnail resource: format, width, height, row bytes, total, compressed
    // size, bits and planes, then the JPEG data.
    Bytes thumb;
    // Six numbers, written with the high byte first, take 24 bytes. Together with the four bytes
    // for bits and planes they form the 28-byte header in front of the JPEG data.
    for (uint32_t v : {1u, 160u, 120u, 480u, 57600u, 1234u})
        tvtest::append(thumb, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    // Only the first two bytes of the JPEG are present although the header claims 1234, so the
    // thumbnail length must come from the header and not from the data.
    tvtest::append(thumb, {0, 24, 0, 1, 0xFF, 0xD8});
    const Bytes iptc{0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04};
    Bytes resources = tvtest::resource(0x0404, iptc);
    // Taken before the thumbnail resource is added, so it is that resource's offset within the
    // block.
    const size_t thumbAt = resources.size();
    tvtest::append(resources, tvtest::resource(0x040C, thumb));
    TiffBuilder t(false);
    t.chain = {{t.shortEntry(274, 3)}};
    tvtest::append(resources, tvtest::resource(1058, t.build()));

    const Bytes file = tvtest::psd(3, 3, resources);
    const Read r = read_bytes(file, EXIF_KIND_PSD);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.info.orientation, 3);
    // A PSD's own resources are not walked for the thumbnail (TIFF only).
    EXPECT_EQ(r.info.thumbLength, 0);

    // The same resources inside a TIFF's Photoshop tag.
    TiffBuilder tt(false);
    // The tag is the only entry and its data the last thing in the file, which is what lets
    // blockAt be worked out from the end.
    tt.chain = {{{34377, T_UNDEF, static_cast<uint32_t>(resources.size()), resources}}};
    const Bytes tiff = tt.build();
    const Read rt = read_bytes(tiff, EXIF_KIND_TIFF);
    ASSERT_EQ(rt.result, 1);
    const size_t blockAt = tiff.size() - resources.size();
    EXPECT_EQ(rt.info.thumbWidth, 160);
    EXPECT_EQ(rt.info.thumbHeight, 120);
    EXPECT_EQ(rt.info.thumbRowBytes, 480);
    EXPECT_EQ(rt.info.thumbLength, 1234);
    // 12 bytes of resource header (signature 4, number 2, empty name 2, size 4) and 28 of
    // thumbnail header lie before the JPEG data.
    EXPECT_EQ(rt.info.thumbOffset, static_cast<int32_t>(blockAt + thumbAt + 12 + 28));
    // The computed place is checked against the file itself: it must hold the first byte of the
    // thumbnail's JPEG data.
    EXPECT_EQ(tiff[rt.info.thumbOffset], 0xFF);
    EXPECT_EQ(rt.info.iptcLength, 7);
    EXPECT_EQ(rt.info.iptcOffset, static_cast<int32_t>(blockAt + 12));

    // parse_photoshop_data directly: a length far beyond the file reads only
    // what is there; the result is the thumbnail length.
    tvtest::TempDir dir;
    tvtest::write_file(dir / "r.bin", resources);
    FILE* f = std::fopen((dir / "r.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ExifInfo info;
    // parse_photoshop_data adds to a record it is given, so the caller has to clear the record
    // first.
    init_exifInfo(&info);
    // The length of 2^40 bytes does not fit in 32 bits, so it has to stay 64 bits wide on its way
    // in.
    EXPECT_EQ(parse_photoshop_data(f, int64_t(1) << 40, &info), 1234);
    std::fclose(f);
}

TEST(ExifReader, PsdStructureCodes) {
    TiffBuilder t(true);
    t.chain = {{t.shortEntry(274, 8)}};
    const Bytes exif = tvtest::resource(1058, t.build());
    const Bytes other = tvtest::resource(1005, Bytes(16, 0));
    Bytes hugeSize = tvtest::resource(1005, Bytes(4, 0));
    // Bytes 8 to 11 are the size field, after signature, number and empty name. Read as signed,
    // the size would be -1 and the scan could step backwards.
    hugeSize[8] = hugeSize[9] = hugeSize[10] = hugeSize[11] = 0xFF;  // size 0xFFFFFFFF
    Bytes badSig = other;
    badSig[0] = 'X';
    Bytes notPsd = tvtest::psd(3, 3, exif);
    notPsd[0] = 'Q';
    // The cut to 30 bytes falls before the resources, just after the 26-byte header and one
    // four-byte length.
    Bytes truncated = tvtest::psd(3, 3, Bytes(40, 0));
    truncated.resize(30);
    struct Case {
        const char* name;
        Bytes file;
        int result;
        int orientation;
    } cases[] = {
        {"EXIF after another resource",
         tvtest::psd(3, 3,
                     [&] {
                         Bytes b = other;
                         tvtest::append(b, exif);
                         return b;
                     }()),
         1, 8},
        {"one channel", tvtest::psd(1, 3, exif), -3, 0},
        {"CMYK", tvtest::psd(4, 4, exif), -3, 0},
        {"Lab", tvtest::psd(3, 9, exif), -3, 0},
        {"no EXIF resource", tvtest::psd(3, 3, other), -1, 0},
        {"no resources", tvtest::psd(3, 3, {}), -1, 0},
        {"resource size past everything",
         tvtest::psd(3, 3,
                     [&] {
                         Bytes b = hugeSize;
                         tvtest::append(b, exif);
                         return b;
                     }()),
         -1, 0},
        {"bad resource signature", tvtest::psd(3, 3, badSig), -1, 0},
        {"not a PSD", notPsd, -2, 0},
        {"truncated header", truncated, -1, 0},
        {"too short for a signature", Bytes{'8', 'B'}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read_bytes(c.file, EXIF_KIND_PSD);
        // The codes tell the causes apart: -2 for a wrong signature, -3 for a colour mode or
        // channel count that is refused, and -1 when the EXIF resource is missing or the data ends
        // or breaks off.
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.info.orientation, c.orientation);
    }
}

TEST(ExifReader, TiffHeaderCodes) {
    // 43 in place of 42 marks a BigTIFF. It has its own code in both byte orders, apart from the
    // -2 for a file that is no TIFF at all.
    EXPECT_EQ(read_bytes(Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}, EXIF_KIND_TIFF).result, -3);
    EXPECT_EQ(read_bytes(Bytes{'M', 'M', 0, 43, 0, 0, 0, 8}, EXIF_KIND_TIFF).result, -3);
    EXPECT_EQ(read_bytes(Bytes{'X', 'X', 42, 0, 8, 0, 0, 0}, EXIF_KIND_TIFF).result, -2);
    EXPECT_EQ(read_bytes(Bytes{}, EXIF_KIND_TIFF).result, -2);
    // Other kinds are read as TIFF.
    TiffBuilder t(false);
    t.chain = {{t.shortEntry(274, 2)}};
    // 7 is no known kind, and the file is read as a TIFF all the same instead of being refused.
    EXPECT_EQ(read_bytes(t.build(), 7).info.orientation, 2);
}

// Every prefix of valid files: no crash, no read outside (under ASan), and a
// record that holds only what the prefix contained.
TEST(ExifReader, TruncatedFilesAtEveryLength) {
    // The directories fill the text fields, both sub-directories and the thumbnail tags, so that
    // the cuts fall inside each kind of value.
    TiffBuilder t(true);
    t.chain = {{t.ascii(272, "Canon EOS 5D Mark IV"), t.shortEntry(274, 6), t.pointer(34665, 0),
                t.pointer(34853, 1)},
               {t.longEntry(513, 8), t.longEntry(514, 4)}};
    t.subs = {
        {t.rational(33434, 1, 60), t.rational(33437, 8, 1), t.shortEntry(34855, 800),
         t.ascii(36867, "2020:01:02 03:04:05")},
        {{2, T_RATIONAL, 3, t.rationals({1, 1, 2, 1, 3, 1})}, {29, T_ASCII, 11, Bytes(11, '1')}}};
    const Bytes tiff = t.build();
    const Bytes iptc{0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x04};
    const Bytes jpg = jpeg_with_exif(
        tiff, {tvtest::segment(0xE1, tvtest::xmp_payload("<x:xmpmeta/>")),
               tvtest::segment(0xED, tvtest::photoshop_payload(tvtest::resource(0x0404, iptc)))});
    const Bytes ps = tvtest::psd(3, 3, tvtest::resource(1058, tiff));
    const std::pair<const Bytes*, int> files[] = {
        {&tiff, EXIF_KIND_TIFF}, {&jpg, EXIF_KIND_JPEG}, {&ps, EXIF_KIND_PSD}};
    for (const auto& [file, kind] : files) {
        // The whole file has to read well first; otherwise the prefixes would only show that a bad
        // file stays bad.
        ASSERT_EQ(read_bytes(*file, kind).result, 1);
        // Runs from the empty file to one byte short of the whole.
        for (size_t n = 0; n < file->size(); ++n) {
            const Bytes prefix(file->begin(), file->begin() + n);
            const Read r = read_bytes(prefix, kind);
            EXPECT_LE(r.result, 1);
            // The length check also covers termination: text filling its field without a closing
            // zero would run on into the next one and come out longer than the limit.
            EXPECT_LE(std::strlen(r.info.model), 63u);
            EXPECT_LE(std::strlen(r.info.captureTime), 19u);
            EXPECT_LE(std::strlen(r.info.gpsDate), 10u);
        }
    }
}

// ---------------------------------------------------------------- capture time

class LocalTime : public ::testing::Test {
  protected:
    // Puts the process into a zone with summer time, so the expected seconds do not depend on the
    // machine the test runs on.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Kept apart from the value, because a TZ that is unset and one that is empty mean
        // different things to the C library.
        hadTz_ = tz != nullptr;
        // Copied before setenv, which may make the pointer from getenv invalid.
        if (tz) oldTz_ = tz;
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library take over the new zone; the call in TearDown does the same for the
        // old one.
        tzset();
    }
    // TZ belongs to the whole process, so the old state, including not being set at all, has to
    // return before the next test runs.
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(LocalTime, CaptureTimeIsReadInLocalTime) {
    // 2021-07-01 12:00:00 in Berlin (summer time) is 10:00:00 UTC.
    const time_t utc1000 = 1625133600;
    double seconds = 0;
    // The result is the reference time minus the capture time, in seconds: a reference 90 s after
    // the photograph gives +90.
    EXPECT_EQ(time_from_datetime("2021:07:01 12:00:00", utc1000 + 90, &seconds), 1);
    EXPECT_DOUBLE_EQ(seconds, 90.0);
    // Winter: 2021-01-15 08:30:00 Berlin is 07:30:00 UTC.
    EXPECT_EQ(time_from_datetime("2021:01:15 08:30:00", 1610695800, &seconds), 1);
    // Winter time is one hour ahead of UTC and summer time two; using the summer offset here would
    // give 3600 instead of 0.
    EXPECT_DOUBLE_EQ(seconds, 0.0);
    // Two photographs of a bracket: the difference of their capture times.
    double a = 0, b = 0;
    EXPECT_EQ(time_from_datetime("2019:02:09 00:31:42", 1700000000, &a), 1);
    EXPECT_EQ(time_from_datetime("2019:02:09 00:31:50", 1700000000, &b), 1);
    // Both times are measured back from the same reference, so the earlier photograph has the
    // larger value: 31:50 minus 31:42 is 8.
    EXPECT_DOUBLE_EQ(a - b, 8.0);

    // A date without a time cannot be parsed and gives -1, like an empty or null text. The two
    // cases with -2 do have all six numbers, but no usable time.
    EXPECT_EQ(time_from_datetime("2021:07:01", 0, &seconds), -1);
    EXPECT_EQ(time_from_datetime("", 0, &seconds), -1);
    EXPECT_EQ(time_from_datetime(nullptr, 0, &seconds), -1);
    EXPECT_EQ(time_from_datetime("1969:01:01 00:00:00", 0, &seconds), -2);
    // Taking 1900 off such a year, or 1 off such a month, overflows an int, so the range has to be
    // checked before the sums are done.
    EXPECT_EQ(time_from_datetime("-2147483648:-2147483648:1 0:0:0", 0, &seconds), -2);
}

TEST(ExifReader, ByteOrderReadersAndClearing) {
    tvtest::TempDir dir;
    tvtest::write_file(dir / "b.bin", Bytes{0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x56, 0x78, 0x12,
                                            0x34, 0x56, 0x78, 0x9A});
    FILE* f = std::fopen((dir / "b.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The reads follow one another in the file: 2 + 2 + 4 + 4 bytes use up twelve of the thirteen.
    // Their order matters, and an added read would shift all the values after it.
    EXPECT_EQ(fgetmi2(f, 0x4949), 0x3412);
    EXPECT_EQ(fgetmi2(f, 0x4D4D), 0x5678);
    EXPECT_EQ(fgetmi4(f, 0x4949), 0x78563412u);
    EXPECT_EQ(fgetm4(f), 0x12345678u);
    // One byte, 9A, is left. The end-of-file value -1 supplies the low byte as FF, so a short read
    // gives a number and no error.
    EXPECT_EQ(fgetm2(f), 0x9AFF);  // the missing byte reads as 0xFF
    std::fclose(f);

    ExifInfo info;
    std::memset(&info, 0x11, sizeof info);
    // Two functions differ only in the spelling of their names: this one clears the leading
    // numbers, init_exifInfo below clears the texts too.
    initExifInfo(&info);
    EXPECT_EQ(info.exposureTime, 0.0f);
    EXPECT_EQ(info.focalPlaneResUnit, 0);
    EXPECT_EQ(info.model[0], 0x11);  // only the nine leading numbers
    init_exifInfo(&info);
    EXPECT_EQ(info.model[0], 0);
    EXPECT_EQ(info.gpsDate[10], 0);
}

// ---------------------------------------------------------------- real files

// The flat object of `exiftool -n -j` for one file.
std::map<std::string, std::string> exiftool_json(const std::string& path) {
    // -n gives plain numbers (0.004, not 1/250) and -G1 puts the group into each key, as in
    // "ExifIFD:FNumber". Naming the groups keeps out tags of the same name from maker notes.
    const auto r = tvtest::run_tool({"exiftool",
                                     "-n",
                                     "-j",
                                     "-G1",
                                     "-ExifIFD:ExposureTime",
                                     "-ExifIFD:FNumber",
                                     "-ExifIFD:ApertureValue",
                                     "-ExifIFD:MaxApertureValue",
                                     "-ExifIFD:ShutterSpeedValue",
                                     "-ExifIFD:ISO",
                                     "-ExifIFD:ExposureIndex",
                                     "-ExifIFD:FocalLength",
                                     "-ExifIFD:FocalLengthIn35mmFormat",
                                     "-ExifIFD:DateTimeOriginal",
                                     "-IFD0:Orientation",
                                     "-IFD0:Model",
                                     "-GPS:GPSLatitude",
                                     "-GPS:GPSLatitudeRef",
                                     "-GPS:GPSLongitude",
                                     "-GPS:GPSLongitudeRef",
                                     path});
    return tvtest::parse_exiftool_json(r.out);
}

// True only when the key exists and its whole text is a number; "35 mm" is refused because of the
// rest. `out` may have been written even when the result is false, so use it only after true.
bool number(const std::map<std::string, std::string>& m, const std::string& key, double& out) {
    auto it = m.find(key);
    if (it == m.end() || it->second.empty()) return false;
    char* end = nullptr;
    out = std::strtod(it->second.c_str(), &end);
    return end && *end == 0;
}

// Adds degrees, minutes/60 and seconds/3600: 48/1, 51/1, 2904/100 gives 48 + 0.85 + 0.00807 =
// 48.85807. A part with denominator 0 is left out. The result has no sign; north, south, east and
// west are compared separately.
double degrees(const int32_t* r) {
    double d = 0;
    for (int k = 0; k < 3; ++k)
        if (r[2 * k + 1] != 0) d += double(r[2 * k]) / r[2 * k + 1] / std::pow(60.0, k);
    return d;
}

// The reader pads short model names with blanks ("S40 ") and may keep a newline, while exiftool's
// text comes without them.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Reads the file with both programs and compares tag by tag. The order of the fallbacks repeats
// the reader's own preference, so a change to that order has to be made here too.
void compare_with_exiftool(const std::string& path, int kind) {
    SCOPED_TRACE(path);
    ExifInfo info;
    // This ASSERT leaves only this function, so the caller's loop goes on with the next file.
    ASSERT_EQ(getExifData(path.c_str(), kind, &info), 1);
    const auto m = exiftool_json(path);
    ASSERT_TRUE(m.count("SourceFile")) << "exiftool gave no object";
    double v = 0;
    // The tolerance is relative but never below 1e-6: for 0.004 s, 1e-5 of the value would be
    // 4e-8, finer than the float fields warrant.
    auto close = [](double ours, double theirs, double rel) {
        EXPECT_NEAR(ours, theirs, std::max(1e-6, std::fabs(theirs) * rel)) << "exiftool " << theirs;
    };
    if (number(m, "ExifIFD:ExposureTime", v)) {
        close(info.exposureTime, v, 1e-5);
    } else if (number(m, "ExifIFD:ShutterSpeedValue", v)) {
        // exiftool prints this tag already turned into seconds. Its stored value is a rounded
        // exponent, hence the wider tolerance; the two aperture fallbacks are treated alike.
        close(info.exposureTime, v, 1e-4);
    } else {
        EXPECT_EQ(info.exposureTime, 0.0f);
    }
    if (number(m, "ExifIFD:FNumber", v)) {
        close(info.fNumber, v, 1e-5);
    } else if (number(m, "ExifIFD:ApertureValue", v)) {
        close(info.fNumber, v, 1e-4);
    } else if (number(m, "ExifIFD:MaxApertureValue", v)) {
        close(info.fNumber, v, 1e-4);
    } else {
        EXPECT_EQ(info.fNumber, 0.0f);
    }
    // No final else here: when exiftool reports neither tag, the ISO is left unchecked.
    if (number(m, "ExifIFD:ISO", v)) {
        EXPECT_EQ(info.iso, int(v));
    } else if (number(m, "ExifIFD:ExposureIndex", v)) {
        EXPECT_EQ(info.iso, int(v));
    }
    if (number(m, "ExifIFD:FocalLength", v)) {
        close(info.focalLength, v, 1e-5);
    }
    if (number(m, "ExifIFD:FocalLengthIn35mmFormat", v)) {
        EXPECT_EQ(info.focalLength35mm, int(v));
    }
    if (m.count("ExifIFD:DateTimeOriginal")) {
        EXPECT_EQ(std::string(info.captureTime), m.at("ExifIFD:DateTimeOriginal"));
    }
    if (number(m, "IFD0:Orientation", v)) {
        EXPECT_EQ(info.orientation, int(v));
    } else {
        EXPECT_EQ(info.orientation, 0);
    }
    if (m.count("IFD0:Model")) {
        EXPECT_EQ(trimmed(info.model), m.at("IFD0:Model"));
    }
    if (number(m, "GPS:GPSLatitude", v)) {
        close(degrees(info.latitude), v, 1e-7);
        EXPECT_EQ(std::string(1, info.latitudeRef), m.at("GPS:GPSLatitudeRef"));
    }
    if (number(m, "GPS:GPSLongitude", v)) {
        close(degrees(info.longitude), v, 1e-7);
        EXPECT_EQ(std::string(1, info.longitudeRef), m.at("GPS:GPSLongitudeRef"));
    }
}

TEST(ExifRealFiles, AgreeWithExiftool) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    const auto root = tvtest::shared_testdata();
    // The number is the kind passed to getExifData: 1 for JPEG, 0 for TIFF, 2 for PSD and PSB.
    const std::pair<const char*, int> files[] = {
        {"jpeg/Canon_40D.jpg", 1},
        {"jpeg/canon_s40_exif_bigendian.jpg", 1},
        {"jpeg/dji_gps_xmp.jpg", 1},
        {"jpeg/exiftool_XMP.jpg", 1},
        {"jpeg/landscape_6.jpg", 1},
        {"jpeg/nikon_p6000_gps.jpg", 1},
        {"jpeg/nokia_n70_iptc.jpg", 1},
        {"jpeg/parrot_anafi_gps_zero.jpg", 1},
        {"jpeg/parrot_bebop2_gps_xmp.jpg", 1},
        {"jpeg/sony-alpha-6000.jpg", 1},
        {"jpeg/xiaomi_mi3_fullsize.jpg", 1},
        {"brackets/sony_rx100m6_sequence/DSC08194.JPG", 1},
        {"tiff/pc260001.tif", 0},
        {"tiff/flower-rgb-contig-08.tif", 0},
        {"tiff/Tiff_NoComp.tif", 0},
        {"psd/metadata.psd", 2},
        {"psd/16bit5x5.psd", 2},
        {"psd/16bit5x5.psb", 2},
        {"psd/32bit.psb", 2},
    };
    for (const auto& [name, kind] : files) compare_with_exiftool((root / name).string(), kind);
}

TEST(ExifRealFiles, SpecialCases) {
    TV_REQUIRE_TESTDATA();
    const auto root = tvtest::shared_testdata();
    // One record serves all the calls, which works because getExifData clears it each time.
    ExifInfo info;
    // A malformed GPS directory and an exposure of 0xFFFFFFFF/1: read as the
    // signed rational -1, the other tags as stored.
    EXPECT_EQ(getExifData((root / "jpeg/exif_gps_malformed.jpg").c_str(), 1, &info), 1);
    EXPECT_STREQ(info.model, "XXX-XXX");
    EXPECT_STREQ(info.captureTime, "2099:09:29 10:10:10");
    // A JPEG without Exif.
    EXPECT_EQ(getExifData((root / "jpeg/exiftool_ExtendedXMP.jpg").c_str(), 1, &info), -2);
    // Grey and Lab PSDs are refused.
    EXPECT_EQ(getExifData((root / "psd/4x4_16bit_grayscale.psd").c_str(), 2, &info), -3);
    EXPECT_EQ(getExifData((root / "psd/4x4_8bit_lab.psd").c_str(), 2, &info), -3);
    // The IPTC block of a real photograph.
    const auto nokia = root / "jpeg/nokia_n70_iptc.jpg";
    ASSERT_EQ(getExifData(nokia.c_str(), 1, &info), 1);
    // buf[0] exists only if the block is not empty, so the length is tested first.
    if (info.iptcLength > 0) {
        std::vector<uint8_t> buf(size_t(info.iptcLength));
        EXPECT_EQ(read_iptc(nokia.c_str(), info.iptcLength, info.iptcOffset, buf.data()),
                  info.iptcLength);
        EXPECT_EQ(buf[0], 0x1C);
    }
}

// Every real JPEG: the IPTC block found (its place from getExifData, its
// bytes from read_iptc) is the one exiftool extracts, or none when exiftool
// finds none. A file without Exif data still gives its IPTC block (with the
// result -2 for the missing Exif data).
TEST(ExifRealFiles, IptcOfEveryJpeg) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    int withIptc = 0, files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(tvtest::shared_testdata() / "jpeg")) {
        // The comparison is case-sensitive: a file ending in ".JPG" is passed over and not
        // counted.
        if (entry.path().extension() != ".jpg") continue;
        ++files;
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        ExifInfo info;
        const int r = getExifData(path.c_str(), EXIF_KIND_JPEG, &info);
        const auto ex = tvtest::run_tool({"exiftool", "-b", "-IPTC", path});
        const Bytes want(ex.out.begin(), ex.out.end());
        // No output means exiftool found no block, and then the reader must not report one either.
        if (want.empty()) {
            EXPECT_EQ(info.iptcLength, 0);
            continue;
        }
        ++withIptc;
        // ASSERT, because `got` is sized from exiftool's block: a longer iptcLength would make
        // read_iptc write past its end.
        ASSERT_EQ(info.iptcLength, int32_t(want.size()));
        Bytes got(want.size());
        EXPECT_EQ(read_iptc(path.c_str(), info.iptcLength, info.iptcOffset, got.data()),
                  info.iptcLength);
        EXPECT_EQ(got, want);
        if (entry.path().filename() == "exiftool_IPTC.jpg") {
            EXPECT_EQ(r, -2);
        }
    }
    // These counts keep the test from passing on an empty folder. Adding a JPEG with an IPTC block
    // to the test data means raising the 4 below.
    EXPECT_GE(files, 15);
    EXPECT_EQ(withIptc, 4);
}

// A real camera file kept with the tests (big-endian EXIF): the values, the
// embedded thumbnail's place, and every prefix of its metadata segment.
TEST(ExifFixture, CanonS40BigEndian) {
    // This file comes from the fixtures folder, so the test needs neither the shared test data nor
    // exiftool.
    const auto path = tvtest::fixtures() / "exif_canon_s40_mm.jpg";
    const Bytes file = tvtest::read_file(path);
    ASSERT_FALSE(file.empty());
    ExifInfo info;
    ASSERT_EQ(getExifData(path.c_str(), EXIF_KIND_JPEG, &info), 1);
    EXPECT_STREQ(info.model, "S40 ");  // count 4 in the entry: padded with a blank
    EXPECT_EQ(info.orientation, 1);
    EXPECT_FLOAT_EQ(info.exposureTime, 0.002f);
    EXPECT_FLOAT_EQ(info.fNumber, 4.9f);
    EXPECT_FLOAT_EQ(info.focalLength, 21.3f);
    EXPECT_STREQ(info.captureTime, "2003:12:14 12:01:44");
    EXPECT_EQ(info.focalPlaneResUnit, 2);
    EXPECT_NEAR(info.focalPlaneXRes, 8114.285714, 1e-3);
    // The thumbnail is a whole JPEG at an absolute position.
    ASSERT_EQ(info.thumbLength, 5448);
    ASSERT_LE(size_t(info.thumbOffset) + size_t(info.thumbLength), file.size());
    // FF D8 at the start and FF D9 at the end are the first and last markers of a JPEG, so offset
    // and length are both exact.
    EXPECT_EQ(file[info.thumbOffset], 0xFF);
    EXPECT_EQ(file[info.thumbOffset + 1], 0xD8);
    EXPECT_EQ(file[info.thumbOffset + info.thumbLength - 2], 0xFF);
    EXPECT_EQ(file[info.thumbOffset + info.thumbLength - 1], 0xD9);

    // Every length writes and reads a file of its own, so the loop stops at 1400 instead of going
    // through the whole photograph.
    for (size_t n = 0; n < 1400 && n < file.size(); ++n) {
        const Read r = read_bytes(Bytes(file.begin(), file.begin() + n), EXIF_KIND_JPEG);
        EXPECT_LE(r.result, 1);
        EXPECT_LE(std::strlen(r.info.model), 63u);
    }
}

// Files made here with ImageMagick and tagged with exiftool, in each format
// and byte order.
TEST(ExifMadeFiles, WrittenByExiftoolReadBack) {
    TV_REQUIRE_TOOL("exiftool");
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    struct Made {
        const char* name;
        std::vector<std::string> convertArgs;
        int kind;
    } made[] = {
        {"m.jpg", {}, 1},
        {"m_ii.tif", {"-endian", "LSB"}, 0},
        {"m_mm.tif", {"-endian", "MSB"}, 0},
        {"m.psd", {}, 2},
    };
    for (const Made& m : made) {
        const std::string path = (dir / m.name).string();
        std::vector<std::string> conv{"convert", "-size", "16x12", "gradient:red-blue"};
        // The byte order options have to stand before the output path, which goes last; its
        // extension tells convert the format to write.
        conv.insert(conv.end(), m.convertArgs.begin(), m.convertArgs.end());
        conv.push_back(path);
        ASSERT_EQ(tvtest::run_tool(conv).exitCode, 0) << m.name;
        // The # after Orientation makes exiftool take 6 as the stored number and not as a
        // description.
        const auto r = tvtest::run_tool(
            {"exiftool", "-q", "-overwrite_original", "-ExposureTime=1/125", "-FNumber=8",
             "-ISO=400", "-FocalLength=35", "-FocalLengthIn35mmFormat=52",
             "-DateTimeOriginal=2021:03:04 05:06:07", "-Orientation#=6", "-Model=Canon EOS R5",
             "-GPSLatitude=48.8584", "-GPSLatitudeRef=N", "-GPSLongitude=2.2945",
             "-GPSLongitudeRef=W", "-Keywords=alpha", "-Keywords=beta", path});
        ASSERT_EQ(r.exitCode, 0) << m.name << ": " << r.err;
        compare_with_exiftool(path, m.kind);
        ExifInfo info;
        ASSERT_EQ(getExifData(path.c_str(), m.kind, &info), 1);
        // The comparison above passes over some tags that exiftool does not report. These fixed
        // values show that the tags really were written: 1/125 s is 0.008.
        EXPECT_EQ(info.orientation, 6) << m.name;
        EXPECT_FLOAT_EQ(info.exposureTime, 0.008f) << m.name;
        if (m.kind == 2) continue;  // a PSD's IPTC is a resource the reader does not walk
        ASSERT_GT(info.iptcLength, 0) << m.name;
        std::vector<uint8_t> buf(size_t(info.iptcLength));
        ASSERT_EQ(read_iptc(path.c_str(), info.iptcLength, info.iptcOffset, buf.data()),
                  info.iptcLength)
            << m.name;
        // The keywords are stored as plain text inside the block, so a text search is enough to
        // show that it is the right one.
        const std::string block(buf.begin(), buf.end());
        EXPECT_NE(block.find("alpha"), std::string::npos) << m.name;
        EXPECT_NE(block.find("beta"), std::string::npos) << m.name;
    }
}

}  // namespace
