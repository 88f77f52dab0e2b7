// Radiance files: header lines, run-length packets, round trips over the
// widths where the scanline form changes, bad files, and other programs'
// decoders and encoders.
#include "wq_radiance.h"
#include "wq_rgbe.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image_files.h"
#include "exiftool.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// The range constructor keeps NUL bytes, so a whole file with its binary pixels survives as a
// string and can be searched or cut by position.
std::string as_text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
Bytes as_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Random pixels with runs mixed in, so that both packet kinds occur.
Bytes random_image(int w, int h, unsigned seed) {
    // The generator is seeded by the caller, so a given size and seed repeat the same image and a
    // failure can be reproduced.
    std::mt19937 rng(seed);
    Bytes img(size_t(4) * w * h);
    size_t i = 0;
    while (i < img.size()) {
        // Lengths are 1 to 40 bytes, clamped at the end of the image. The pieces ignore component
        // and row borders, so a run may start in one component and go on in the next, where the
        // writer has to break it.
        const size_t len = std::min<size_t>(img.size() - i, 1 + rng() % 40);
        const bool run = rng() % 2;
        const uint8_t v = uint8_t(rng());
        for (size_t k = 0; k < len; ++k) img[i + k] = run ? v : uint8_t(rng());
        i += len;
    }
    return img;
}

// Size of the header our writer produces without metadata.
size_t plain_header_size(int w, int h) {
    // This text must match the header of wq_io_rgbe_write byte for byte, since tests use its
    // length as the offset of the first pixel byte. Without the two sizes it is 87 bytes, so a 9 x
    // 2 file has its pixels at offset 89.
    return std::string(
               "#?RADIANCE\nGenerated with Tonvantara Pro 6.2 for "
               "Linux\nFORMAT=32-bit_rle_rgbe\n\n-Y " +
               std::to_string(h) + " +X " + std::to_string(w) + "\n")
        .size();
}

// A file made of a header and the given pixel bytes.
fs::path make_file(const tvtest::TempDir& dir, const std::string& name, const std::string& header,
                   const Bytes& pixels) {
    Bytes b = as_bytes(header);
    b.insert(b.end(), pixels.begin(), pixels.end());
    const auto p = dir / name;
    tvtest::write_file(p, b);
    return p;
}

// Three lines, the last of them blank, and no resolution line: a test appends its own. For a file
// built this way rgbe_dim returns 3, the count of lines before the size.
const std::string kMinimalHeader = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";

TEST(RadianceHeader, EndOfHeaderRule) {
    struct Case {
        const char* line;
        int32_t len;
        int32_t want;
    };
    // The length counts the terminating NUL, so an empty string has length 1 and a lone newline 2.
    // Spaces, tabs and newlines count as blank, but a carriage return does not, so a CRLF blank
    // line leaves the header open.
    const Case cases[] = {
        {"", 1, 1},      {"\n", 2, 1},          {" \n", 3, 1},  {"\t \t\n", 5, 1},
        {" ", 2, 1},     {" x\n", 4, 0},        {"\r\n", 3, 0}, {"x\n", 3, 0},
        {" \r\n", 4, 0}, {"FORMAT=x\n", 10, 0}, {" \0x", 4, 1},  // stops at the first NUL
        {"  x", 2, 1},  // only the buffer length is looked at
    };
    for (const Case& c : cases)
        EXPECT_EQ(rgbe_end_of_header(c.line, c.len), c.want) << '"' << c.line << '"';
    // A null line gives 0 even with a positive length: "not the end" and not a crash.
    EXPECT_EQ(rgbe_end_of_header(nullptr, 5), 0);
}

TEST(RadianceHeader, WrittenLinesAndNumbersIgnoreTheLocale) {
    MetadataBuf meta{};
    std::strcpy(mb_model(&meta), "NIKON D700");
    std::strcpy(mb_capture_time(&meta), "2012:05:06 07:08:09");
    // The rationals are chosen so that each format shows its decimals: 100/25000 is 0.004000,
    // 280/100 is 2.80, and 1234567/1000 is 1234.567, which rounds to 1234.57.
    meta.v[MB_EXPOSURE_NUM] = 100;
    meta.v[MB_EXPOSURE_DEN] = 25000;
    meta.v[MB_FNUMBER_NUM] = 280;
    meta.v[MB_FNUMBER_DEN] = 100;
    meta.v[MB_ISO] = 200;
    meta.v[MB_FOCAL_NUM] = 5000;
    meta.v[MB_FOCAL_DEN] = 100;
    meta.v[MB_FOCAL_35MM] = 75;
    meta.v[MB_FPXRES_NUM] = 1234567;
    meta.v[MB_FPXRES_DEN] = 1000;
    meta.v[MB_FPRES_UNIT] = 3;
    const std::string want =
        "#?RADIANCE\n"
        "CAMERA=NIKON D700\n"
        "CAPDATE=2012:05:06 07:08:09\n"
        "ICC_PROFILE=Adobe RGB (1998)\n"
        "SHUTTER=0.004000\n"
        "APERTURE=2.80\n"
        "ISO=200\n"
        "FOCAL_LENGTH=50.00\n"
        "35MM_EQUIV=75\n"
        "FOCAL_PLANE_XRESOLUTION=1234.57\n"
        "FOCAL_PLANE_RESOLUTIONUNIT=3\n"
        "Generated with Tonvantara Pro 6.2 for Linux\n"
        "FORMAT=32-bit_rle_rgbe\n"
        "\n"
        "-Y 2 +X 9\n";
    const Bytes img = random_image(9, 2, 1);
    tvtest::TempDir dir;
    // German number formatting uses a decimal comma. A writer that followed the locale would give
    // 2,80, and a reader that followed it would stop at the point, so writing and reading both run
    // under each locale.
    for (const char* loc : {"C", "de_DE.UTF-8"}) {
        const char* set = setlocale(LC_ALL, loc);
        if (!set) continue;  // locale not generated on this machine
        const auto p = dir / "meta.hdr";
        ASSERT_EQ(wq_io_rgbe_write(p.c_str(), 9, 2, &meta, "Adobe RGB (1998)", img.data()), 2);
        const std::string text = as_text(tvtest::read_file(p));
        // Pixel bytes follow the header, so just the leading part of the file is compared.
        EXPECT_EQ(text.substr(0, want.size()), want) << loc;

        MetadataBuf back{};
        // The return value counts header lines: thirteen with text and the blank one. The
        // resolution line is not counted.
        EXPECT_EQ(extract_rgbe_exif(p.c_str(), &back), 14) << loc;
        // The rational read back is not the pair that was written. Below one the numerator is
        // fixed at 100000, and 0.004 as a float lies slightly above 0.004, so the quotient
        // 24999998.8 is cut to 24999998.
        EXPECT_EQ(back.v[MB_EXPOSURE_NUM], 100000);
        EXPECT_EQ(back.v[MB_EXPOSURE_DEN], 24999998);
        // From one upwards the denominator is the fixed 100000. As a float 2.8 lies slightly below
        // 2.8, so the product 279999.995 is cut to 279999 and not rounded to 280000.
        EXPECT_EQ(back.v[MB_FNUMBER_NUM], 279999);
        EXPECT_EQ(back.v[MB_FNUMBER_DEN], 100000);
        EXPECT_EQ(back.v[MB_FOCAL_NUM], 5000000);
        EXPECT_EQ(back.v[MB_ISO], 200);
        EXPECT_EQ(back.v[MB_COLOR_SPACE], 1);
        EXPECT_STREQ(mb_model(&back), "NIKON D700");
        EXPECT_STREQ(mb_capture_time(&back), "2012:05:06 07:08:09");
    }
    // The locale belongs to the whole process, so it is set back for the tests that run after this
    // one.
    setlocale(LC_ALL, "C");

    // Without metadata, profile or with absent values only the fixed lines.
    const auto p = dir / "plain.hdr";
    // An exposure numerator without a denominator, an ISO of 0 and a profile name that starts with
    // non-ASCII bytes must each leave out their line, so the file has the same header as one
    // without metadata.
    MetadataBuf partial{};
    partial.v[MB_EXPOSURE_NUM] = 5;  // a rational needs both parts
    partial.v[MB_ISO] = 0;
    ASSERT_EQ(wq_io_rgbe_write(p.c_str(), 9, 2, &partial, "\xC3\xA9sRGB", img.data()), 2);
    EXPECT_EQ(as_text(tvtest::read_file(p)).substr(0, plain_header_size(9, 2)),
              "#?RADIANCE\nGenerated with Tonvantara Pro 6.2 for "
              "Linux\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 9\n");
}

TEST(RadianceHeader, TextValuesCannotBreakTheHeader) {
    // A newline inside the model would otherwise end the header early.
    MetadataBuf meta{};
    std::strcpy(mb_model(&meta), "Cam\n\nX");
    // The 19 characters and the newline fill all 20 bytes of the capture time, so the writer has
    // to stop at the newline or at the end of the field and may not look for a NUL.
    std::memcpy(mb_capture_time(&meta), "2020:01:02 03:04:05\n", 20);  // a newline and no NUL
    // The profile name is cut to 32 characters in the header, so eight of these 40 are dropped.
    std::string longName(40, 'P');
    const Bytes img = random_image(8, 1, 2);
    tvtest::TempDir dir;
    const auto p = dir / "t.hdr";
    ASSERT_EQ(wq_io_rgbe_write(p.c_str(), 8, 1, &meta, longName.c_str(), img.data()), 1);
    const std::string text = as_text(tvtest::read_file(p));
    const std::string want =
        "#?RADIANCE\nCAMERA=Cam\nCAPDATE=2020:01:02 03:04:05\nICC_PROFILE=" + std::string(32, 'P') +
        "\nGenerated";
    EXPECT_EQ(text.substr(0, want.size()), want) << text;
    int32_t dim[3];
    // Six text lines and the blank one. A model written with its two newlines would have ended the
    // header after the CAMERA line and given a smaller count.
    EXPECT_EQ(rgbe_dim(p.c_str(), dim), 7);
    EXPECT_EQ(dim[0], 8);
    EXPECT_EQ(dim[1], 1);
    Bytes back(img.size());
    EXPECT_EQ(wq_io_read_rgbe(8, 1, p.c_str(), back.data()), 1);
    EXPECT_EQ(back, img);
}

TEST(RadianceHeader, CaptureKeysRead) {
    struct Case {
        std::string line;
        int elem;      // element checked
        int32_t want;  // its value afterwards (start value 7, element 7 starts at -1)
        // An element of -1 means that the case has no second value to check.
        int elem2 = -1;
        int32_t want2 = 0;
    };
    // A value that is zero, negative, not a number or out of range leaves the old 7 in place. A
    // number followed by other characters counts up to them, so "12x" gives 12, and a trailing
    // carriage return does no harm.
    const Case cases[] = {
        {"SHUTTER=0.004", MB_EXPOSURE_NUM, 100000, MB_EXPOSURE_DEN, 24999998},
        {"SHUTTER=2", MB_EXPOSURE_NUM, 200000, MB_EXPOSURE_DEN, 100000},
        {"SHUTTER= +2.5", MB_EXPOSURE_NUM, 250000, MB_EXPOSURE_DEN, 100000},
        {"SHUTTER=0", MB_EXPOSURE_NUM, 7, MB_EXPOSURE_DEN, 7},
        {"SHUTTER=-1", MB_EXPOSURE_NUM, 7},
        {"SHUTTER=abc", MB_EXPOSURE_NUM, 7},
        {"SHUTTER=1e30", MB_EXPOSURE_NUM, 7},  // does not fit the rational
        {"APERTURE=2.8", MB_FNUMBER_NUM, 279999, MB_FNUMBER_DEN, 100000},
        {"FOCAL_LENGTH=24", MB_FOCAL_NUM, 2400000, MB_FOCAL_DEN, 100000},
        {"ISO=400", MB_ISO, 400},
        {"ISO=12x", MB_ISO, 12},
        {"ISO=x", MB_ISO, 7},
        {"ISO=99999999999", MB_ISO, 7},
        {"ICC_PROFILE=Adobe RGB (1998)", MB_COLOR_SPACE, 1},
        {"ICC_PROFILE=sRGB IEC61966-2.1", MB_COLOR_SPACE, 0},
        {"ICC_PROFILE=ProPhoto RGB", MB_COLOR_SPACE, 2},
        {"ICC_PROFILE=Display P3", MB_COLOR_SPACE, -1},
        {"35MM_EQUIV=50", MB_FOCAL_35MM, 7},  // not read
        {"FOCAL_PLANE_RESOLUTIONUNIT=2", MB_FPRES_UNIT, 7},
        {"ISO=800\r", MB_ISO, 800},
    };
    tvtest::TempDir dir;
    for (const Case& c : cases) {
        const auto p = make_file(
            dir, "k.hdr", "#?RADIANCE\n" + c.line + "\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n",
            Bytes{1, 2, 3, 4});
        MetadataBuf m;
        // The fill tells an element that was left alone from one set to 0. The colour space is the
        // exception: an unknown profile name must replace the 7 with -1.
        for (int32_t& v : m.v) v = 7;
        // The count is the same for a rejected value as for a good one: a bad value costs its key
        // but does not fail the read.
        EXPECT_EQ(extract_rgbe_exif(p.c_str(), &m), 4) << c.line;
        EXPECT_EQ(m.v[c.elem], c.want) << c.line;
        if (c.elem2 >= 0) {
            EXPECT_EQ(m.v[c.elem2], c.want2) << c.line;
        }
    }

    // Texts: an empty value leaves the old text; a long one fills the room.
    const auto p = make_file(dir, "t.hdr",
                             "#?RADIANCE\nCAMERA=\nCAPDATE=" + std::string(30, 'd') +
                                 "\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n",
                             Bytes{1, 2, 3, 4});
    MetadataBuf m{};
    std::strcpy(mb_model(&m), "old");
    EXPECT_EQ(extract_rgbe_exif(p.c_str(), &m), 5);
    EXPECT_STREQ(mb_model(&m), "old");
    // The 20 bytes are full and carry no NUL, so the text is taken with an explicit length; a C
    // string comparison would run on into the next field.
    EXPECT_EQ(std::string(mb_capture_time(&m), 20), std::string(20, 'd'));
    EXPECT_EQ(m.v[MB_LENS], 0);  // nothing beyond the capture time
    const auto q = make_file(
        dir, "c.hdr", "#?RADIANCE\nCAMERA=Canon EOS 5D\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n",
        Bytes{1, 2, 3, 4});
    // The structure is reused on purpose and still holds "old" as its model, so this read has to
    // replace an earlier text.
    EXPECT_EQ(extract_rgbe_exif(q.c_str(), &m), 4);
    // All 64 bytes of the model are compared: 12 characters and 52 NULs, so the rest of the field
    // is cleared as well as the text set.
    EXPECT_EQ(std::string(mb_model(&m), 64), "Canon EOS 5D" + std::string(52, '\0'));

    EXPECT_EQ(extract_rgbe_exif((dir / "none.hdr").c_str(), &m), -1);
    const auto noEnd = make_file(dir, "e.hdr", "#?RADIANCE\nISO=100\n", {});
    // The ISO line is well formed, but without the blank line the header never ends and the read
    // counts as failed.
    EXPECT_EQ(extract_rgbe_exif(noEnd.c_str(), &m), -1);
}

TEST(RadianceHeader, LongLinesStayWhole) {
    // 127 characters and 300 characters: neither may become a second line
    // (a lone newline piece would end the header early).
    tvtest::TempDir dir;
    // The lengths count the comment line without its newline. They lie around 127 and far beyond
    // it, so a reader that takes lines in fixed pieces has to join or skip the rest at each of
    // them.
    for (size_t n : {size_t(126), size_t(127), size_t(128), size_t(300), size_t(10000)}) {
        const std::string header =
            "#?RADIANCE\n# " + std::string(n - 2, 'c') + "\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n";
        const auto p = make_file(dir, "long.hdr", header, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
        int32_t dim[3];
        EXPECT_EQ(rgbe_dim(p.c_str(), dim), 4) << n;
        EXPECT_EQ(dim[0], 2);
        EXPECT_EQ(dim[1], 1);
        // The third value is the size of the file in bytes, here the header and eight pixel bytes.
        EXPECT_EQ(dim[2], int32_t(header.size() + 8));
        Bytes img(8);
        EXPECT_EQ(wq_io_read_rgbe(2, 1, p.c_str(), img.data()), 1) << n;
        // A flat file stores pixel after pixel, but the image in memory holds each row as all red,
        // then green, blue and exponent. The pixels 1 2 3 4 and 5 6 7 8 therefore become 1 5, 2 6,
        // 3 7, 4 8.
        EXPECT_EQ(img, (Bytes{1, 5, 2, 6, 3, 7, 4, 8}));
    }
    // A blank-looking line whose tail, far out, holds text does not end the header.
    const std::string header = "#?RADIANCE\n" + std::string(5000, ' ') + "x\n\n-Y 1 +X 1\n";
    const auto p = make_file(dir, "blank.hdr", header, Bytes{1, 2, 3, 4});
    int32_t dim[3];
    EXPECT_EQ(rgbe_dim(p.c_str(), dim), 3);
}

// The red component's packets of a run-length file with the given red bytes
// and constant other components.
Bytes red_packets(const Bytes& red) {
    // The width is the number of red bytes and has to be from 8 to 32767, as the writer stores
    // other widths flat and there would be no packets to return.
    const int w = int(red.size());
    Bytes img(size_t(4) * w, 0);
    std::copy(red.begin(), red.end(), img.begin());
    for (int x = 0; x < w; ++x) img[3 * w + x] = 128;
    tvtest::TempDir dir;
    const auto p = dir / "p.hdr";
    EXPECT_EQ(wq_io_rgbe_write(p.c_str(), w, 1, nullptr, nullptr, img.data()), 1);
    const Bytes file = tvtest::read_file(p);
    const size_t start = plain_header_size(w, 1);
    // A run-length row starts with 2, 2 and the width as high byte and low byte; 300 is stored as
    // 1, 44.
    EXPECT_EQ(Bytes(file.begin() + start, file.begin() + start + 4),
              (Bytes{2, 2, uint8_t(w >> 8), uint8_t(w)}));
    // Other components are all-equal runs: find where green begins by
    // decoding the red packets.
    size_t i = start + 4, filled = 0;
    // The packets of a component add up to the width exactly, so red ends when `filled` reaches
    // it. A count above 128 is a run of count - 128 and takes two bytes; a smaller one is followed
    // by that many literal bytes.
    while (filled < red.size()) {
        const uint8_t c = file[i];
        if (c > 128) {
            filled += c - 128;
            i += 2;
        } else {
            filled += c;
            i += 1 + c;
        }
    }
    return Bytes(file.begin() + start + 4, file.begin() + i);
}

TEST(RadianceRunLength, PacketExamples) {
    // The eight values split into a dump of two (1, 2), a run of five threes stored as 128 + 5 =
    // 133, and a dump of one (4).
    EXPECT_EQ(red_packets({1, 2, 3, 3, 3, 3, 3, 4}), (Bytes{2, 1, 2, 133, 3, 1, 4}));
    // A repeat of four stays literal.
    EXPECT_EQ(red_packets({1, 2, 3, 3, 3, 3, 4, 5, 6, 7}),
              (Bytes{10, 1, 2, 3, 3, 3, 3, 4, 5, 6, 7}));
    // A run that fills the whole row needs no dump around it: 128 + 10 = 138, then the value.
    EXPECT_EQ(red_packets(Bytes(10, 5)), (Bytes{138, 5}));
    Bytes distinct(130);
    for (int i = 0; i < 130; ++i) distinct[i] = uint8_t(i);
    // The dump limit the writer keeps is 127 bytes, so 130 different values become a dump of 127
    // and one of 3.
    Bytes want{127};
    want.insert(want.end(), distinct.begin(), distinct.begin() + 127);
    want.insert(want.end(), {3, 127, 128, 129});
    EXPECT_EQ(red_packets(distinct), want);
    // Runs longer than 127 split; a run of exactly 5 after literals.
    Bytes longRun(300, 9);
    // 300 equal bytes split into 127 + 127 + 46, and 127 is stored as 255.
    EXPECT_EQ(red_packets(longRun), (Bytes{255, 9, 255, 9, 128 + 46, 9}));
}

TEST(RadianceRoundTrip, IdenticalBytesForEveryScanlineForm) {
    tvtest::TempDir dir;
    // The form changes between 7 and 8 and between 32767 and 32768. The widths around 128 cross
    // the packet limit, and those around 256 carry into the high byte of the stored width.
    const int widths[] = {1, 2, 7, 8, 9, 127, 128, 129, 255, 256, 257, 1000, 32767, 32768, 40000};
    for (int w : widths) {
        const int h = w > 1000 ? 2 : 5;
        const Bytes img = random_image(w, h, unsigned(w));
        const auto p = dir / ("w" + std::to_string(w) + ".hdr");
        ASSERT_EQ(wq_io_rgbe_write(p.c_str(), w, h, nullptr, nullptr, img.data()), h) << w;
        int32_t dim[3];
        ASSERT_EQ(rgbe_dim(p.c_str(), dim), 4) << w;
        EXPECT_EQ(dim[0], w);
        EXPECT_EQ(dim[1], h);
        const bool flat = w < 8 || w > 32767;
        // Flat files have a size known beforehand, four bytes a pixel after the header. The size
        // of a run-length file depends on its contents, so it is not checked.
        if (flat) {
            EXPECT_EQ(size_t(dim[2]), plain_header_size(w, h) + img.size()) << w;
        }
        Bytes back(img.size(), 0);
        ASSERT_EQ(wq_io_read_rgbe(w, h, p.c_str(), back.data()), h) << w;
        EXPECT_EQ(back, img) << w;
        Bytes preview(img.size(), 0);
        // A preview of the full size samples each row and column once, so it must give the same
        // bytes as the full reader. Its positive return value is not pinned.
        ASSERT_GT(wq_io_read_preview_rgbe(w, h, w, h, p.c_str(), preview.data()), 0) << w;
        EXPECT_EQ(preview, img) << w;
    }
}

TEST(RadianceRoundTrip, NarrowRunLengthFilesOfEarlierWritersStillRead) {
    // Width 3 in the run-length form: scanline header 2 2 0 3.
    const Bytes pixels = {2, 2, 0, 3, 3, 10, 11, 12, 131, 20, 131, 30, 2, 40, 41, 1, 42};
    tvtest::TempDir dir;
    const auto p = make_file(dir, "n.hdr", kMinimalHeader + "-Y 1 +X 3\n", pixels);
    Bytes img(12);
    ASSERT_EQ(wq_io_read_rgbe(3, 1, p.c_str(), img.data()), 1);
    EXPECT_EQ(img, (Bytes{10, 11, 12, 20, 20, 20, 30, 30, 30, 40, 41, 42}));
}

// The preview reader's sampling, computed from a full image.
Bytes sample_image(const Bytes& img, int w, int h, int pw, int ph) {
    Bytes out(size_t(4) * pw * ph);
    // The steps are single precision because the tests compare exactly: another rounding could
    // pick a neighbouring pixel. For 30 rows shown in 7 the step is about 4.286, so row 6 takes
    // 25.7, cut to row 25.
    const float sx = float(w) / float(pw), sy = float(h) / float(ph);
    for (int i = 0; i < ph; ++i) {
        const int y = std::min(h - 1, int(float(i) * sy));
        for (int p = 0; p < 4; ++p)
            for (int k = 0; k < pw; ++k) {
                // The cut keeps the earlier pixel, and the clamp covers a product that rounds up
                // to the width. From 129 to 128 columns, column 127 gives 127.99 and takes pixel
                // 127, so the last pixel is skipped.
                const int x = std::min(w - 1, int(float(k) * sx));
                out[size_t(4) * pw * i + size_t(p) * pw + k] =
                    img[size_t(4) * w * y + size_t(p) * w + x];
            }
    }
    return out;
}

TEST(RadiancePreview, SamplesRowsAndColumns) {
    tvtest::TempDir dir;
    struct Case {
        int w, h, pw, ph;
    };
    // Widths 5 and 33000 are stored flat and the others run-length, so both paths of the preview
    // reader do the sampling. One case keeps the full width but a single row.
    const Case cases[] = {
        {40, 30, 10, 7}, {40, 30, 40, 1}, {5, 9, 2, 3}, {33000, 3, 100, 2}, {129, 17, 128, 16}};
    for (const Case& c : cases) {
        const Bytes img = random_image(c.w, c.h, unsigned(c.w * 7 + c.h));
        const auto p = dir / "pv.hdr";
        ASSERT_EQ(wq_io_rgbe_write(p.c_str(), c.w, c.h, nullptr, nullptr, img.data()), c.h);
        // The fill makes bytes that the reader did not write show up in the comparison.
        Bytes got(size_t(4) * c.pw * c.ph, 0xEE);
        EXPECT_GT(wq_io_read_preview_rgbe(c.w, c.h, c.pw, c.ph, p.c_str(), got.data()), 0);
        EXPECT_EQ(got, sample_image(img, c.w, c.h, c.pw, c.ph)) << c.w << "x" << c.h;
    }
    const Bytes img = random_image(10, 10, 3);
    const auto p = dir / "pv.hdr";
    ASSERT_EQ(wq_io_rgbe_write(p.c_str(), 10, 10, nullptr, nullptr, img.data()), 10);
    Bytes got(4 * 20 * 20);
    EXPECT_EQ(wq_io_read_preview_rgbe(10, 10, 11, 5, p.c_str(), got.data()),
              -1);  // larger than the image
    EXPECT_EQ(wq_io_read_preview_rgbe(10, 10, 0, 5, p.c_str(), got.data()), -1);
    // The preview size is valid here, but the height given for the file is 11 and not 10, which
    // has its own code.
    EXPECT_EQ(wq_io_read_preview_rgbe(10, 11, 5, 5, p.c_str(), got.data()), -200);
}

TEST(RadianceStrips, BandsAppendToOneFile) {
    const int w = 20, h = 7, sh = 3;
    const Bytes img = random_image(w, h, 11);
    tvtest::TempDir dir;
    const auto p = dir / "s.hdr";
    // The arguments after the path are the strip's index and the rows per strip. Strip 0 starts
    // the file and writes the header for all 7 rows; later strips append at the end, so they have
    // to come in order. The return value is the number of rows written.
    EXPECT_EQ(wq_write_strip_rgbe(p.c_str(), 0, sh, w, h, 0, img.data()), 3);
    EXPECT_EQ(wq_write_strip_rgbe(p.c_str(), 1, sh, w, h, 0, img.data() + 4 * w * 3), 3);
    // Strip 2 starts at row 6, so one row is left of the three and the strip is cut to it.
    EXPECT_EQ(wq_write_strip_rgbe(p.c_str(), 2, sh, w, h, 0, img.data() + 4 * w * 6), 1);
    EXPECT_EQ(wq_write_strip_rgbe(p.c_str(), 3, sh, w, h, 0, img.data()), -1);  // past the image
    const std::string text = as_text(tvtest::read_file(p));
    const std::string want =
        "#?RADIANCE\n# Generated by Tonvantara Pro v4.1 for Linux\nFORMAT=32-bit_rle_rgbe\n\n-Y "
        "7 +X 20\n\2\2\0\x14";
    EXPECT_EQ(text.substr(0, want.size()), want);
    Bytes back(img.size());
    ASSERT_EQ(wq_io_read_rgbe(w, h, p.c_str(), back.data()), h);
    EXPECT_EQ(back, img);
    // A later strip needs a file that strip 0 has started; it does not create one.
    EXPECT_EQ(wq_write_strip_rgbe((dir / "missing.hdr").c_str(), 1, sh, w, h, 0, img.data()), -1);
}

TEST(RadianceHeader, FilesWithTheEarlierProgramLinesStillRead) {
    // Files written before the comment line named Linux carry the earlier
    // lines; they read as any other, capture keys included.
    const char* lines[] = {
        "Generated with Tonvantara Pro 6.2 for macOS\n",
        "# Generated by Tonvantara Pro v4.1 for Mac OS X\n",
        "Generated with Tonvantara Pro 6.2 for Linux\n",
        "# Generated by Tonvantara Pro v4.1 for Linux\n",
    };
    const int w = 9, h = 3;
    const Bytes img = random_image(w, h, 5);
    tvtest::TempDir dir;
    const auto written = dir / "written.hdr";
    ASSERT_EQ(wq_io_rgbe_write(written.c_str(), w, h, nullptr, nullptr, img.data()), h);
    const std::string text = as_text(tvtest::read_file(written));
    const std::string resolution = "-Y 3 +X 9\n";
    const size_t at = text.find(resolution);
    ASSERT_NE(at, std::string::npos);
    // The scanlines do not depend on the header text, so the bytes of one written file serve
    // behind each of the older headers.
    const Bytes scanlines(text.begin() + long(at + resolution.size()), text.end());
    for (const char* line : lines) {
        const auto p = make_file(
            dir, "old.hdr",
            std::string("#?RADIANCE\nISO=400\n") + line + "FORMAT=32-bit_rle_rgbe\n\n" + resolution,
            scanlines);
        int32_t dim[3];
        ASSERT_EQ(rgbe_dim(p.c_str(), dim), 5) << line;  // lines before the size
        EXPECT_EQ(dim[0], w) << line;
        EXPECT_EQ(dim[1], h) << line;
        Bytes back(img.size(), 0);
        ASSERT_EQ(wq_io_read_rgbe(w, h, p.c_str(), back.data()), h) << line;
        EXPECT_EQ(back, img) << line;
        MetadataBuf meta{};
        EXPECT_GT(extract_rgbe_exif(p.c_str(), &meta), 0) << line;
        EXPECT_EQ(meta.v[MB_ISO], 400) << line;
    }
}

// Makes writes past `bytes` fail with EFBIG while alive.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        // By default a write past the limit raises SIGXFSZ and ends the process. With the signal
        // ignored the write returns an error, which is the path the tests want. This has to be in
        // place before the limit is lowered.
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit r = old_;
        // Just the soft limit is lowered. The hard limit stays, so an unprivileged process can
        // raise the soft one again in the destructor.
        r.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    // The limit goes back before the handler, so there is no moment with the low limit and the
    // default action. The limit holds for the whole process, so objects of this class live in
    // small blocks around the call under test.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }
    // Tests assert this first: without the limit the write would succeed and the failure path
    // would not run.
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
    bool ok_ = false;
};

TEST(RadianceWriter, FailureLeavesTheOldFileAndNoTemporary) {
    tvtest::TempDir dir;
    const auto p = dir / "keep.hdr";
    tvtest::write_file(p, as_bytes("previous contents"));
    for (int w : {64, 40000}) {  // a run-length and a flat failure
        // Both images need far more than the 20000 bytes allowed. A flat row of width 40000 is
        // 160000 bytes, so it fails on row 0 at once; the run-length image gets through some rows
        // first.
        const int h = w > 32767 ? 2 : 400;
        const Bytes img = random_image(w, h, 5);
        int32_t rc = 0;
        testing::internal::CaptureStderr();
        {
            FileSizeLimit limit(20000);
            ASSERT_TRUE(limit.ok());
            rc = wq_io_rgbe_write(p.c_str(), w, h, nullptr, nullptr, img.data());
        }
        const std::string out = testing::internal::GetCapturedStderr();
        // Just the flat message is fixed text, as it fails on a known row. For the run-length case
        // the output is kept and compared with that of the strip writer below.
        if (w > 32767) {
            EXPECT_EQ(out, "wq_io_rgbe_write uncompressed failed on line 0\n");
        }
        EXPECT_EQ(rc, w > 32767 ? -2 : -1) << w;
        EXPECT_EQ(as_text(tvtest::read_file(p)), "previous contents");
        // The strip writer fails alike, with the same message.
        testing::internal::CaptureStderr();
        {
            FileSizeLimit limit(20000);
            ASSERT_TRUE(limit.ok());
            // One strip with the height of the whole image writes the same rows, and as strip 0 it
            // must also leave the old file alone when it fails.
            rc = wq_write_strip_rgbe(p.c_str(), 0, h, w, h, 0, img.data());
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), out) << w;
        EXPECT_EQ(rc, w > 32767 ? -2 : -1) << w;
        EXPECT_EQ(as_text(tvtest::read_file(p)), "previous contents");
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, 1u);  // no temporary left behind
    }
    // A later strip that fails is cut off again.
    const int w = 64, h = 64;
    const Bytes img = random_image(w, h, 6);
    const auto s = dir / "strip.hdr";
    ASSERT_EQ(wq_write_strip_rgbe(s.c_str(), 0, 8, w, h, 0, img.data()), 8);
    const auto before = fs::file_size(s);
    int32_t rc = 0;
    {
        // The limit counts from the start of the file, so this leaves 500 bytes for the new strip
        // and the write breaks off partway.
        FileSizeLimit limit(before + 500);
        ASSERT_TRUE(limit.ok());
        rc = wq_write_strip_rgbe(s.c_str(), 1, 56, w, h, 0, img.data() + 4 * w * 8);
    }
    EXPECT_EQ(rc, -1);
    // The file must end at its old size again, or leftover bytes of a broken row would sit between
    // this strip and the next one appended.
    EXPECT_EQ(fs::file_size(s), before);

    EXPECT_EQ(
        wq_io_rgbe_write((dir / "no" / "such.hdr").c_str(), 8, 1, nullptr, nullptr, img.data()),
        -1);
    // A width of 0 is refused before a file is made, as the check after it shows.
    EXPECT_EQ(wq_io_rgbe_write((dir / "z.hdr").c_str(), 0, 1, nullptr, nullptr, img.data()), -1);
    EXPECT_FALSE(fs::exists(dir / "z.hdr"));
}

TEST(RadianceFixture, RenderWithLongHeaderLinesAndPaddedResolution) {
    const fs::path p = tvtest::fixtures() / "radiance_mesh_cyl_render.hdr";
    int32_t dim[3];
    ASSERT_EQ(rgbe_dim(p.c_str(), dim), 13);  // twelve text lines and the blank one
    EXPECT_EQ(dim[0], 128);
    EXPECT_EQ(dim[1], 26);
    EXPECT_EQ(dim[2], 12853);
    MetadataBuf m{};
    EXPECT_EQ(extract_rgbe_exif(p.c_str(), &m), 13);
    // The structure started at zero, so the -1 was written by the reader: this header names no
    // profile that it knows.
    EXPECT_EQ(m.v[MB_COLOR_SPACE], -1);
    EXPECT_EQ(m.v[MB_EXPOSURE_NUM], 0);

    Bytes img(size_t(4) * 128 * 26);
    ASSERT_EQ(wq_io_read_rgbe(128, 26, p.c_str(), img.data()), 26);
    // A rendered scene: the exponents are not all black.
    size_t lit = 0;
    // The exponent is the fourth component of a row, so it starts at 3 * 128 within the row. An
    // exponent of 0 means black.
    for (int y = 0; y < 26; ++y)
        for (int x = 0; x < 128; ++x) lit += img[size_t(4) * 128 * y + 3 * 128 + x] != 0;
    EXPECT_GT(lit, 128u * 26u / 2);
    // 128 to 32 columns and 26 to 13 rows are whole steps of 4 and 2, so no rounding enters this
    // comparison.
    Bytes preview(size_t(4) * 32 * 13);
    EXPECT_GT(wq_io_read_preview_rgbe(128, 26, 32, 13, p.c_str(), preview.data()), 0);
    EXPECT_EQ(preview, sample_image(img, 128, 26, 32, 13));

    tvtest::TempDir dir;
    const auto again = dir / "again.hdr";
    ASSERT_EQ(wq_io_rgbe_write(again.c_str(), 128, 26, nullptr, nullptr, img.data()), 26);
    Bytes back(img.size());
    ASSERT_EQ(wq_io_read_rgbe(128, 26, again.c_str(), back.data()), 26);
    EXPECT_EQ(back, img);
}

// ------------------------------------------------------------ bad files

TEST(RadianceBadFiles, SizeAndHeaderCodes) {
    tvtest::TempDir dir;
    struct Case {
        std::string name, content;
        int32_t dim;   // rgbe_dim
        int32_t read;  // both readers, asked for 1 x 1
    };
    // For rgbe_dim, -2 is a header without an end, -3 an unusable resolution line and -4 a file
    // too short for its size. The readers give -1 when they get no size and -200 when the size is
    // not the 1 x 1 asked for. Zero and negative sizes parse as numbers, so there the readers
    // report the mismatch.
    const Case cases[] = {
        {"empty", "", -2, -1},
        {"noend", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", -2, -1},
        {"nores", kMinimalHeader, -3, -1},
        {"zero", kMinimalHeader + "-Y 0 +X 5\n", -3, -200},
        {"negative", kMinimalHeader + "-Y -3 +X 5\n", -3, -200},
        {"other orientation", kMinimalHeader + "+X 5 -Y 3\n", -3, -1},
        {"garbage", kMinimalHeader + "-Y x +X 5\n", -3, -1},
        {"overflow", kMinimalHeader + "-Y 99999999999 +X 5\n", -3, -1},
        // Sizes beyond the system's limits make the line unusable, however
        // they would multiply out.
        {"2e9 x 2e9", kMinimalHeader + "-Y 2000000000 +X 2000000000\n", -3, -1},
        {"a side beyond the limit", kMinimalHeader + "-Y 2 +X 2000000\n", -3, -1},
        {"more pixels than the limit", kMinimalHeader + "-Y 30000 +X 30000\n", -3, -1},
        // A usable line with no pixels behind it.
        {"no pixels for the size", kMinimalHeader + "-Y 2 +X 2\n", -4, -200},
    };
    for (const Case& c : cases) {
        const auto p = make_file(dir, "f.hdr", c.content, {});
        int32_t dim[3] = {-9, -9, -9};
        EXPECT_EQ(rgbe_dim(p.c_str(), dim), c.dim) << c.name;
        Bytes img(64);
        // The full reader may print a message; it is captured and dropped, as just the code
        // matters in this loop.
        testing::internal::CaptureStderr();
        EXPECT_EQ(wq_io_read_rgbe(1, 1, p.c_str(), img.data()), c.read) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(wq_io_read_preview_rgbe(1, 1, 1, 1, p.c_str(), img.data()), c.read) << c.name;
    }
    int32_t dim[3];
    EXPECT_EQ(rgbe_dim((dir / "missing").c_str(), dim), -1);
    Bytes img(4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wq_io_read_rgbe(1, 1, (dir / "missing").c_str(), img.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "wq_io_read_rgbe - could not open input Radiance file\n");
}

TEST(RadianceBadFiles, ResolutionLinesTheFileCannotBackAreRefused) {
    // The fewest bytes of h rows of width w: 4 a pixel flat; a run-length
    // row its 4-byte header and one 2-byte run per 127 pixels in each of
    // its four components. rgbe_dim takes a file that has them and refuses
    // one byte fewer, before any caller sizes a buffer from the line.
    struct Case {
        int w, h;
        size_t fewest;
    } cases[] = {
        {1, 3, 3 * 4},            // flat
        {7, 2, 2 * 12},           // run-length header beats 28 flat bytes
        {127, 3, 3 * (4 + 8)},    // one run a component
        {128, 2, 2 * (4 + 16)},   // two
        {32767, 1, 4 + 8 * 259},  // the widest run-length row
        {32768, 1, 4 * 32768},    // flat again
    };
    tvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const std::string header =
            kMinimalHeader + "-Y " + std::to_string(c.h) + " +X " + std::to_string(c.w) + "\n";
        int32_t dim[3] = {};
        // The zeros are no valid scanlines, but rgbe_dim still takes the file: it weighs the
        // number of bytes and does not decode them.
        make_file(dir, "f.hdr", header, Bytes(c.fewest, 0));
        EXPECT_EQ(rgbe_dim((dir / "f.hdr").c_str(), dim), 3);
        EXPECT_EQ(dim[0], c.w);
        make_file(dir, "f.hdr", header, Bytes(c.fewest - 1, 0));
        EXPECT_EQ(rgbe_dim((dir / "f.hdr").c_str(), dim), -4);
    }
    // Our writer's file of one colour is as short as the rule allows.
    const int w = 300, h = 5;
    Bytes flat(size_t(4) * w * h);
    // Each component has a single value across the row (7, 8, 9 and 10), which is the shortest
    // form a run-length row can take.
    for (int y = 0; y < h; ++y)
        for (int p = 0; p < 4; ++p) std::memset(&flat[size_t(4) * w * y + size_t(p) * w], 7 + p, w);
    const fs::path written = dir / "one_colour.hdr";
    ASSERT_EQ(wq_io_rgbe_write(written.c_str(), w, h, nullptr, nullptr, flat.data()), h);
    // 300 pixels need three runs (127 + 127 + 46) of two bytes in each of four components, so a
    // row is 4 + 24 = 28 bytes.
    EXPECT_EQ(fs::file_size(written), plain_header_size(w, h) + size_t(h) * (4 + 8 * 3));
    int32_t dim[3] = {};
    EXPECT_GT(rgbe_dim(written.c_str(), dim), 0);
    // The file of the reported fault: 127 bytes whose line claims
    // 2,000,000,000 x 2,000,000,000 pixels.
    std::string hostile = kMinimalHeader + "-Y 2000000000 +X 2000000000\n";
    hostile += std::string(127 - hostile.size(), '\x02');
    make_file(dir, "h.hdr", hostile, {});
    ASSERT_EQ(fs::file_size(dir / "h.hdr"), 127u);
    EXPECT_EQ(rgbe_dim((dir / "h.hdr").c_str(), dim), -3);
    // The buffer has room for one pixel, so the read below must fail on the resolution line before
    // it stores anything.
    Bytes one(4);
    EXPECT_EQ(wq_io_read_rgbe(2000000000, 2000000000, (dir / "h.hdr").c_str(), one.data()), -1);
}

TEST(RadianceBadFiles, SizeMismatchMessage) {
    tvtest::TempDir dir;
    // The file is 200 wide and 100 high, and the caller asks for 100 by 200. The pixel count is
    // equal, but each side has to match. The file has no pixels, so the code also shows that the
    // size is compared before any are read.
    const auto p = make_file(dir, "d.hdr", kMinimalHeader + "-Y 100 +X 200\n", {});
    Bytes img(4 * 200 * 100);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wq_io_read_rgbe(100, 200, p.c_str(), img.data()), -200);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "wq_io_read_rgbe - dim found in Radiance file is 200 x 100  while should be 100 x 200\n");
}

TEST(RadianceBadFiles, ScanlineCodes) {
    // Width 8, two rows. Each case gives the pixel bytes after the header.
    const Bytes row = {2, 2, 0, 8, 136, 1, 136, 2, 136, 3, 136, 4};
    // Puts the good row in front, so that the fault under test lies in the second row and the
    // reader has already settled on the run-length form.
    auto two = [&](Bytes second) {
        Bytes b = row;
        b.insert(b.end(), second.begin(), second.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes pixels;
        // The two readers share the codes for malformed rows but differ when the file ends early:
        // the full reader gives -1 throughout, the preview reader -2 at the start of a row and -5
        // inside its packets.
        int32_t full, preview;
    };
    // Width 8 sets the limits: 137 is a run of 9, and 132 followed by 133 adds up to 9, so red
    // would spill into green. A dump of 0 stores nothing and is refused as well.
    const Case cases[] = {
        {"no pixels", {}, -1, -2},
        {"run past the component", two({2, 2, 0, 8, 137, 1}), -202, -202},
        {"run across components", two({2, 2, 0, 8, 132, 1, 133, 1, 136, 2, 136, 3, 136, 4}), -202,
         -202},
        {"dump past the component", two({2, 2, 0, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}), -202, -202},
        {"dump of 0", two({2, 2, 0, 8, 0}), -202, -202},
        {"other width", two({2, 2, 0, 9, 136, 1}), -4, -4},
        {"bad third byte", two({2, 2, 0x80, 8}), -201, -201},
        {"end inside a run", two({2, 2, 0, 8, 136}), -1, -5},
        {"end inside a dump", two({2, 2, 0, 8, 8, 1, 2}), -1, -5},
        {"end inside the scanline header", two({2, 2}), -1, -2},
        {"end before the second row", row, -1, -2},
        // Flat pixels whose first one is red 2, green 2, blue below 128 read
        // as a scanline header: the two forms cannot be told apart.
        {"flat pixels taken for a scanline",
         [] {
             // The first pixel is 2 2 1 128, which read as a scanline header gives the width 1 *
             // 256 + 128 = 384. That is not 8, hence the code for another width.
             Bytes flat(4 * 8 * 2, 60);
             flat[0] = flat[1] = 2;
             flat[2] = 1;
             flat[3] = 128;
             return flat;
         }(),
         -4, -4},
    };
    tvtest::TempDir dir;
    for (const Case& c : cases) {
        const auto p = make_file(dir, "s.hdr", kMinimalHeader + "-Y 2 +X 8\n", c.pixels);
        Bytes img(4 * 8 * 2);
        EXPECT_EQ(wq_io_read_rgbe(8, 2, p.c_str(), img.data()), c.full) << c.name;
        testing::internal::CaptureStderr();
        EXPECT_EQ(wq_io_read_preview_rgbe(8, 2, 8, 2, p.c_str(), img.data()), c.preview) << c.name;
        testing::internal::GetCapturedStderr();
    }
    // The preview reader's messages.
    const auto p = make_file(dir, "m.hdr", kMinimalHeader + "-Y 2 +X 8\n", two({2, 2, 0, 8, 136}));
    Bytes img(64);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wq_io_read_preview_rgbe(8, 2, 4, 1, p.c_str(), img.data()), -5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wq_io_read_preview_rgbe - EOF for row: 1\n");
    // A flat file that ends early.
    const auto f =
        make_file(dir, "f.hdr", kMinimalHeader + "-Y 2 +X 40000\n", Bytes(4 * 40000 + 5, 1));
    Bytes big(4 * 40000 * 2);
    EXPECT_EQ(wq_io_read_rgbe(40000, 2, f.c_str(), big.data()), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wq_io_read_preview_rgbe(40000, 2, 40000, 2, f.c_str(), big.data()), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "wq_io_read_preview_rgbe - fread failed for row: 1\n");
    // A flat file is fine when only its first row is wanted.
    EXPECT_GT(wq_io_read_preview_rgbe(40000, 2, 10, 1, f.c_str(), big.data()), 0);
}

// ------------------------------------------------------------ other programs

using tvtest::FloatImage;

// Our decoding of an RgbeImage into float RGB.
std::vector<float> decode(const Bytes& rgbe, int w, int h) {
    // The result holds three floats a pixel, interleaved, which is the layout of FloatImage::rgb,
    // so the two can be compared index by index.
    std::vector<float> f(size_t(w) * h * 3);
    EXPECT_EQ(rgbe2fp(w, h, 3 * w, 0, 0, rgbe.data(), f.data()), h);
    return f;
}

// Values agree to within the rounding of another decoder (some add half a
// mantissa step, some pass through XYZ, ImageMagick keeps 16-bit samples):
// 1 % of the pixel's largest channel plus `absolute`.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const char* who,
                  float absolute = 1e-30f) {
    // This assertion leaves the helper alone; the calling test goes on after a size mismatch.
    ASSERT_EQ(got.size(), want.size()) << who;
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); i += 3) {
        // The three channels share one exponent, so the error of a dim channel scales with the
        // brightest one. The largest mantissa is at least 128, so one step is at most 1/128 of it,
        // about 0.8 %, which fits within the 1 %.
        const float m = std::max({want[i], want[i + 1], want[i + 2]});
        // The comparison is written as a negated "<=", so a NaN counts as bad. The first five bad
        // values are reported, and all of them are counted.
        for (int k = 0; k < 3; ++k)
            if (!(std::fabs(got[i + k] - want[i + k]) <= 0.01f * m + absolute) && bad++ < 5)
                ADD_FAILURE() << who << ": value " << i + k << " is " << got[i + k] << ", expected "
                              << want[i + k];
    }
    EXPECT_EQ(bad, 0u) << who;
}

// Random HDR values with binary exponents from minExp to maxExp - 1.
FloatImage hdr_floats(int w, int h, unsigned seed, int minExp, int maxExp) {
    FloatImage img{w, h, std::vector<float>(size_t(w) * h * 3)};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> m(0.5f, 1.0f);
    for (size_t i = 0; i < img.rgb.size(); i += 3) {
        // The mantissa lies between 0.5 and 1, so `e` is the binary exponent of the value; a
        // channel may fall one step lower. With -8 and 0, `e` is at most -1 and the values stay
        // within 0.5.
        const int e = minExp + int(rng() % unsigned(maxExp - minExp));
        const bool flatRun = (i / 3) % 7 < 3;  // runs for the packet coder
        for (int k = 0; k < 3; ++k)
            img.rgb[i + k] =
                flatRun ? std::ldexp(0.75f, minExp) : std::ldexp(m(rng), e - int(rng() % 2));
    }
    return img;
}

Bytes encode(const FloatImage& f) {
    Bytes rgbe(size_t(4) * f.w * f.h);
    float mn, mx, mean;
    // The minimum, maximum and mean are computed along with the pixels and not used here.
    fbuf2rgbe(f.w, f.h, 3, &mn, &mx, &mean, f.rgb.data(), rgbe.data());
    return rgbe;
}

TEST(RadianceOutside, PfstoolsAndImageMagickDecodeOurFiles) {
    TV_REQUIRE_TOOL("pfsin");
    TV_REQUIRE_TOOL("pfsout");
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    // Width 5 is stored flat and the other two run-length; 300 needs more than one packet for each
    // component.
    for (int w : {5, 37, 300}) {
        const int h = 9;
        // ImageMagick's 16-bit build keeps 0..1 only: its leg gets such values.
        const Bytes rgbe = encode(hdr_floats(w, h, unsigned(w), -12, 12));
        const Bytes rgbeLow = encode(hdr_floats(w, h, unsigned(w), -8, 0));
        const auto hdr = dir / "ours.hdr";
        MetadataBuf meta{};
        std::strcpy(mb_model(&meta), "Test camera");
        meta.v[MB_ISO] = 100;
        ASSERT_EQ(wq_io_rgbe_write(hdr.c_str(), w, h, &meta, "sRGB IEC61966-2.1", rgbe.data()), h);
        // identify and exiftool's validation read it without a remark.
        tvtest::expect_reads_cleanly(hdr);
        // The other decoder is held against our decoding of the same bytes and not against the
        // source floats, so the loss from encoding does not enter the comparison.
        const std::vector<float> ours = decode(rgbe, w, h);

        const auto pfs = dir / "x.pfs", pfm1 = dir / "pfs.pfm";
        // pfsin writes its stream to the standard output, which goes to a file, and pfsout then
        // reads that file as its input. The two steps replace a shell pipe, and each exit code can
        // be checked.
        ASSERT_EQ(tvtest::run_redirected({"pfsin", hdr.string()}, {}, pfs), 0) << w;
        ASSERT_EQ(tvtest::run_redirected({"pfsout", pfm1.string()}, pfs, {}), 0) << w;
        FloatImage a;
        ASSERT_TRUE(tvtest::read_pfm(pfm1, a)) << w;
        ASSERT_EQ(a.w, w);
        ASSERT_EQ(a.h, h);
        expect_close(a.rgb, ours, "pfstools");

        const auto low = dir / "low.hdr", pfm2 = dir / "im.pfm";
        ASSERT_EQ(wq_io_rgbe_write(low.c_str(), w, h, nullptr, nullptr, rgbeLow.data()), h);
        const auto r = tvtest::run_tool({"convert", low.string(), pfm2.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        FloatImage b;
        ASSERT_TRUE(tvtest::read_pfm(pfm2, b)) << w;
        ASSERT_EQ(b.w, w);
        // Besides the relative 1 %, two steps of a 16-bit sample are allowed, since rounding to 16
        // bits is a fixed error that weighs most on dark pixels.
        expect_close(b.rgb, decode(rgbeLow, w, h), "ImageMagick", 2.0f / 65535.0f);
    }
}

TEST(RadianceOutside, FilesOfOtherWritersRead) {
    TV_REQUIRE_TOOL("pfsin");
    TV_REQUIRE_TOOL("pfsout");
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    for (int w : {6, 64, 301}) {
        const int h = 5;
        // The reference here is the source image itself, so the tolerance also has to cover the
        // other program's encoding into shared exponents.
        const FloatImage src = hdr_floats(w, h, unsigned(w + 100), -12, 12);
        const FloatImage srcLow = hdr_floats(w, h, unsigned(w + 200), -8, 0);
        const auto pfm = dir / "src.pfm", pfmLow = dir / "low.pfm";
        tvtest::write_pfm(pfm, src);
        tvtest::write_pfm(pfmLow, srcLow);
        const auto viaIm = dir / "im.hdr";
        const auto r = tvtest::run_tool({"convert", pfmLow.string(), viaIm.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto pfs = dir / "x.pfs", viaPfs = dir / "pfs.hdr";
        ASSERT_EQ(tvtest::run_redirected({"pfsin", pfm.string()}, {}, pfs), 0);
        ASSERT_EQ(tvtest::run_redirected({"pfsout", viaPfs.string()}, pfs, {}), 0);
        for (const auto& p : {viaIm, viaPfs}) {
            int32_t dim[3];
            // The number of header lines is up to the other program, so just success is asked for.
            ASSERT_GT(rgbe_dim(p.c_str(), dim), 0) << p;
            ASSERT_EQ(dim[0], w);
            ASSERT_EQ(dim[1], h);
            Bytes rgbe(size_t(4) * w * h);
            ASSERT_EQ(wq_io_read_rgbe(w, h, p.c_str(), rgbe.data()), h) << p;
            if (p == viaIm)
                expect_close(decode(rgbe, w, h), srcLow.rgb, "ImageMagick", 2.0f / 65535.0f);
            else
                expect_close(decode(rgbe, w, h), src.rgb, "pfstools");
        }
    }
}

// Product of the EXPOSURE= values of a header.
float header_exposure(const fs::path& p) {
    const std::string text = as_text(tvtest::read_file(p));
    double product = 1.0;
    size_t pos = 0;
    // The leading newline matches the key at the start of a line only. The search ends at the
    // blank line, because pixel bytes behind the header could happen to hold the same text.
    while ((pos = text.find("\nEXPOSURE=", pos)) != std::string::npos && pos < text.find("\n\n")) {
        // Ten is the length of the key with its leading newline and equals sign, so `pos` moves to
        // the number. Several lines multiply: 2 and 0.5 give 1, and a header without the key gives
        // 1 too.
        pos += 10;
        product *= std::stod(text.substr(pos, 32));
    }
    return float(product);
}

TEST(RadianceOutside, RealFiles) {
    TV_REQUIRE_TESTDATA();
    const fs::path dir = tvtest::shared_testdata() / "hdr";
    struct Case {
        const char* name;
        int32_t w, h;
    };
    const Case cases[] = {
        {"radiance_test_D700_hdrgen.hdr", 544, 544}, {"radiance_flower_5D.hdr", 525, 525},
        {"radiance_mesh_cyl_render.hdr", 128, 26},   {"mpi_atrium_3.hdr", 1024, 676},
        {"orientation1_-Y+X_flat.hdr", 480, 160},    {"rgb_32x32.hdr", 32, 32},
    };
    // The tools are optional in this test: without them the size, read and rewrite checks still
    // run, and the comparison of the pixels is left out.
    const bool havePfs = tvtest::have_tool("pfsin") && tvtest::have_tool("pfsout");
    tvtest::TempDir tmp;
    for (const Case& c : cases) {
        const fs::path p = dir / c.name;
        int32_t dim[3];
        ASSERT_GT(rgbe_dim(p.c_str(), dim), 0) << c.name;
        EXPECT_EQ(dim[0], c.w) << c.name;
        EXPECT_EQ(dim[1], c.h) << c.name;
        EXPECT_EQ(uint64_t(dim[2]), fs::file_size(p)) << c.name;
        Bytes rgbe(size_t(4) * c.w * c.h);
        ASSERT_EQ(wq_io_read_rgbe(c.w, c.h, p.c_str(), rgbe.data()), c.h) << c.name;
        if (havePfs) {
            const auto pfs = tmp / "real.pfs", pfm = tmp / "real.pfm";
            ASSERT_EQ(tvtest::run_redirected({"pfsin", p.string()}, {}, pfs), 0) << c.name;
            ASSERT_EQ(tvtest::run_redirected({"pfsout", pfm.string()}, pfs, {}), 0) << c.name;
            FloatImage ref;
            ASSERT_TRUE(tvtest::read_pfm(pfm, ref)) << c.name;
            ASSERT_EQ(ref.w, c.w);
            // pfstools divides by the header's EXPOSURE factors; the pixels
            // themselves are read as stored.
            const float factor = header_exposure(p);
            for (float& v : ref.rgb) v *= factor;
            expect_close(decode(rgbe, c.w, c.h), ref.rgb, c.name);
        }
        // Written again, the file reads back to the same bytes.
        const auto again = tmp / "again.hdr";
        // The new header carries no metadata and may differ from the original one; it is the
        // pixels that have to come back the same.
        ASSERT_EQ(wq_io_rgbe_write(again.c_str(), c.w, c.h, nullptr, nullptr, rgbe.data()), c.h);
        Bytes back(rgbe.size());
        ASSERT_EQ(wq_io_read_rgbe(c.w, c.h, again.c_str(), back.data()), c.h);
        EXPECT_EQ(back, rgbe) << c.name;
    }
    // Other orientations are not read; a file whose first line is blank
    // ends its header there, so "GAMMA=1" is no resolution line.
    for (const char* name :
         {"orientation5_+X+Y_flat.hdr", "orientation8_+X-Y_flat.hdr", "fake_earth_no_magic.hdr"}) {
        int32_t dim[3];
        EXPECT_EQ(rgbe_dim((dir / name).c_str(), dim), -3) << name;
    }
    // Capture keys of a real header.
    MetadataBuf m{};
    ASSERT_GT(extract_rgbe_exif((dir / "radiance_test_D700_hdrgen.hdr").c_str(), &m), 0);
    EXPECT_EQ(m.v[MB_COLOR_SPACE], -1);
    const std::string header =
        as_text(tvtest::read_file(dir / "radiance_test_D700_hdrgen.hdr")).substr(0, 4000);
    const size_t cam = header.find("\nCAMERA=");
    ASSERT_NE(cam, std::string::npos);
    // Eight is the length of the key with its leading newline. The search for the end of the line
    // starts at cam + 1, as the newline at `cam` would match at once.
    const std::string model = header.substr(cam + 8, header.find('\n', cam + 1) - cam - 8);
    // The model field has 64 bytes, so a longer name is compared up to there. For a shorter one
    // the length leaves out the NULs behind it.
    EXPECT_EQ(std::string(mb_model(&m), std::min<size_t>(model.size(), 64)), model.substr(0, 64));
}

}  // namespace
