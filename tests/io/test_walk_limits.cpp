// Directory walks of the TIFF header reader and the capture metadata reader
// under crafted hostile files: each directory is read once, overlapping
// directories end the walk, and the entries read stay within the budget the
// file size gives. The checks count the work done, never the time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_exif_builder.h"
#include "test_support.h"
#include "wq_exif.h"
#include "wq_tiffinfo.h"
#include "wq_tiffwrite.h"
#include "wq_walk_guard.h"

using tvtest::Bytes;
using tvtest::TiffBuilder;
using tvtest::TiffEntry;
using namespace tvtest::tiff_types;

namespace {

void put16(Bytes& b, size_t p, uint32_t v) {
    b[p] = uint8_t(v);
    b[p + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t p, uint32_t v) {
    put16(b, p, v & 0xFFFF);
    put16(b, p + 2, v >> 16);
}

// A little-endian TIFF of `size` zero bytes whose first directory (at 8)
// holds two SHORT entries, (tag0, v0) and (tag1, v1), and names `next` as
// the directory after it.
Bytes two_entry_tiff(size_t size, uint32_t tag0, uint32_t v0, uint32_t tag1, uint32_t v1,
                     uint32_t next) {
    Bytes b(size, 0);
    b[0] = b[1] = 'I';
    put16(b, 2, 42);
    put32(b, 4, 8);
    put16(b, 8, 2);
    put16(b, 10, tag0), put16(b, 12, T_SHORT), put32(b, 14, 1), put32(b, 18, v0);
    put16(b, 22, tag1), put16(b, 24, T_SHORT), put32(b, 26, 1), put32(b, 30, v1);
    put32(b, 34, next);
    return b;
}

// A little-endian TIFF of `size` bytes whose first directory (at 8) holds a
// width of 640 and a height of 480 and links to a chain of distinct but
// overlapping directories: six-byte records of a count and a next offset
// from `chain` on, where the directory at chain + 6i declares `declared`
// entries and its next offset (2 + 12 x declared bytes further on) is the
// pointer field of a later record, naming the directory at chain + 6(i + 1).
// Without the overlap rule every one of the thousands of directories would
// read all its declared entries.
Bytes overlapping_chain(size_t size, uint32_t declared) {
    const size_t chain = 40;
    Bytes b = two_entry_tiff(size, 256, 640, 257, 480, chain);
    const size_t records = (size - chain) / 6;
    for (size_t m = 0; m < records; ++m) {
        put16(b, chain + 6 * m, declared);
        // The pointer field of record m is the next offset of directory
        // m - 2 x declared.
        put32(b, chain + 6 * m + 2, uint32_t(chain + 6 * (m + 1 - 2 * size_t(declared))));
    }
    return b;
}

struct TempFile {
    tvtest::TempDir dir;
    std::string path;
    explicit TempFile(const Bytes& bytes) : path((dir / "f.bin").string()) {
        tvtest::write_file(path, bytes);
    }
};

void expect_within_budget(const tv::MetadataWalkStats& st, size_t fileSize) {
    EXPECT_EQ(st.entryBudget, int64_t(fileSize / 12 + 16));
    EXPECT_LE(st.entries, st.entryBudget);
    EXPECT_FALSE(st.budgetSpent);
}

TEST(TiffWalkLimits, OverlappingChainReadsOnlyItsFirstDirectory) {
    for (size_t size : {size_t(32) << 10, size_t(256) << 10}) {
        SCOPED_TRACE(size);
        const uint32_t declared = uint32_t(size / 12 / 4);  // a quarter of the file
        TempFile f(overlapping_chain(size, declared));
        TiffInfo info{};
        ASSERT_EQ(getTiffInfo(f.path.c_str(), &info), 2);
        // Stopping keeps the first directory's answer.
        EXPECT_EQ(info.v[TI_WIDTH], 640);
        EXPECT_EQ(info.v[TI_HEIGHT], 480);
        tv::MetadataWalkStats st = tv::last_metadata_walk();
        EXPECT_EQ(st.directories, 2);  // the real one and the first of the chain
        EXPECT_EQ(st.entries, 2 + int64_t(declared));
        EXPECT_EQ(st.refused, 1);
        expect_within_budget(st, size);

        std::vector<uint8_t> profile(16);
        EXPECT_EQ(tif_profile(f.path.c_str(), profile.data()), 0);
        st = tv::last_metadata_walk();
        EXPECT_EQ(st.directories, 2);
        EXPECT_EQ(st.entries, 2 + int64_t(declared));
    }
}

TEST(TiffWalkLimits, LoopsAndHeaderOverlapEndTheChain) {
    struct Case {
        const char* name;
        uint32_t secondNext;  // next offset of the second directory
        int64_t directories;
    };
    // Directories at 8 (two entries, 30 bytes) and 38 (one entry, 18 bytes).
    const Case cases[] = {
        {"back to the first", 8, 2}, {"to itself", 38, 2},      {"into the first's entries", 20, 2},
        {"into the header", 2, 2},   {"past the end", 4000, 2}, {"end of chain", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = two_entry_tiff(56, 256, 64, 274, 6, 38);
        put16(b, 38, 1);
        put16(b, 40, 257), put16(b, 42, T_SHORT), put32(b, 44, 1), put32(b, 48, 32);
        put32(b, 52, c.secondNext);
        TempFile f(b);
        TiffInfo info{};
        ASSERT_EQ(getTiffInfo(f.path.c_str(), &info), 2);
        EXPECT_EQ(info.v[TI_WIDTH], 64);
        EXPECT_EQ(info.v[TI_HEIGHT], 32);
        EXPECT_EQ(info.v[TI_ORIENTATION], 6);
        const tv::MetadataWalkStats st = tv::last_metadata_walk();
        EXPECT_EQ(st.directories, c.directories);
        EXPECT_EQ(st.entries, 3);
    }
}

// The tag finder of the TIFF writer (it locates the ICC entry a profile
// update rewrites) walks the same crafted chain with the same guard: the
// real directory and the first of the chain, nothing more, on files of the
// sizes that once took seconds.
TEST(TiffWalkLimits, TagFinderReadsEachDirectoryOnce) {
    for (size_t size : {size_t(256) << 10, size_t(1) << 20}) {
        SCOPED_TRACE(size);
        const uint32_t declared = uint32_t(size / 12 / 4);
        TempFile f(overlapping_chain(size, declared));
        FILE* s = std::fopen(f.path.c_str(), "rb");
        ASSERT_NE(s, nullptr);
        int32_t count = 0, value = 0;
        // A tag no directory holds: the whole chain is walked for it.
        EXPECT_EQ(get_tif_tag(s, 34675, &count, &value), -1);
        const tv::MetadataWalkStats st = tv::last_metadata_walk();
        EXPECT_EQ(st.directories, 2);
        EXPECT_EQ(st.entries, 2 + int64_t(declared));
        EXPECT_EQ(st.refused, 1);
        expect_within_budget(st, size);
        // The real directory's tags are still found.
        EXPECT_GT(get_tif_tag(s, 257, &count, &value), 0);
        EXPECT_EQ(value, 480);
        std::fclose(s);
    }
    // Loops end at their first repeat, as in the header reader.
    Bytes b = two_entry_tiff(56, 256, 64, 274, 6, 38);
    put16(b, 38, 1);
    put16(b, 40, 257), put16(b, 42, T_SHORT), put32(b, 44, 1), put32(b, 48, 32);
    put32(b, 52, 8);
    TempFile f(b);
    FILE* s = std::fopen(f.path.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    int32_t count = 0, value = 0;
    EXPECT_EQ(get_tif_tag(s, 700, &count, &value), -1);
    EXPECT_EQ(tv::last_metadata_walk().directories, 2);
    EXPECT_EQ(tv::last_metadata_walk().entries, 3);
    std::fclose(s);
}

struct ExifRead {
    int result;
    ExifInfo info;
    tv::MetadataWalkStats stats;
};

ExifRead read_exif(const Bytes& bytes, int kind) {
    TempFile f(bytes);
    ExifRead r;
    r.result = getExifData(f.path.c_str(), kind, &r.info);
    r.stats = tv::last_metadata_walk();
    return r;
}

// A TIFF whose first directory holds `pointers` entries of `tag`, all naming
// one sub-directory that holds the given entries.
Bytes many_pointers_to_one(uint16_t tag, size_t pointers, const std::vector<TiffEntry>& sub) {
    TiffBuilder t;
    t.chain.resize(1);
    for (size_t k = 0; k < pointers; ++k) t.chain[0].push_back(t.pointer(tag, 0));
    t.subs.push_back(sub);
    return t.build();
}

// The same TIFF as the Exif segment of a JPEG and as the EXIF resource of a
// PSD.
Bytes in_jpeg(const Bytes& tiff) {
    return tvtest::jpeg({tvtest::segment(0xE1, tvtest::exif_payload(tiff))});
}
Bytes in_psd(const Bytes& tiff) {
    return tvtest::psd(3, 3, tvtest::resource(1058, tiff));
}

TEST(ExifWalkLimits, ManyPointersReadTheirSubDirectoryOnce) {
    TiffBuilder t;
    const std::vector<TiffEntry> exif = {t.rational(33434, 1, 250), t.rational(33437, 56, 10),
                                         t.shortEntry(34855, 400)};
    const std::vector<TiffEntry> gps = {
        t.raw(1, T_ASCII, 2, 'N'), TiffEntry{2, T_RATIONAL, 3, t.rationals({48, 1, 51, 1, 30, 1})}};
    // Each kind at the largest size its container holds comfortably.
    struct Case {
        const char* name;
        uint16_t tag;
        const std::vector<TiffEntry>* sub;
        int kind;
        size_t pointers;
    };
    const Case cases[] = {
        {"Exif in TIFF", 34665, &exif, EXIF_KIND_TIFF, 20000},
        {"Exif in JPEG", 34665, &exif, EXIF_KIND_JPEG, 5000},
        {"Exif in PSD", 34665, &exif, EXIF_KIND_PSD, 20000},
        {"GPS in TIFF", 34853, &gps, EXIF_KIND_TIFF, 20000},
        {"GPS in JPEG", 34853, &gps, EXIF_KIND_JPEG, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes tiff = many_pointers_to_one(c.tag, c.pointers, *c.sub);
        const Bytes file = c.kind == EXIF_KIND_JPEG  ? in_jpeg(tiff)
                           : c.kind == EXIF_KIND_PSD ? in_psd(tiff)
                                                     : tiff;
        const ExifRead r = read_exif(file, c.kind);
        EXPECT_EQ(r.result, 1);
        if (c.tag == 34665) {
            EXPECT_FLOAT_EQ(r.info.exposureTime, 1.0f / 250.0f);
            EXPECT_FLOAT_EQ(r.info.fNumber, 5.6f);
            EXPECT_EQ(r.info.iso, 400);
        } else {
            EXPECT_EQ(r.info.latitudeRef, 'N');
            EXPECT_EQ(r.info.latitude[0], 48);
            EXPECT_EQ(r.info.latitude[4], 30);
        }
        // The main directory and the sub-directory, each once; every other
        // pointer is refused before its directory is read.
        EXPECT_EQ(r.stats.directories, 2);
        EXPECT_EQ(r.stats.entries, int64_t(c.pointers + c.sub->size()));
        EXPECT_EQ(r.stats.refused, int64_t(c.pointers) - 1);
        expect_within_budget(r.stats, file.size());
    }
}

// Entries of tag 34377 naming Photoshop blocks inside one region: the same
// block again and again, or blocks that start one byte later each time.
TEST(ExifWalkLimits, PhotoshopBlocksAreScannedOnce) {
    const Bytes block = tvtest::resource(0x0404, Bytes{0x1C, 2, 0, 0, 2, 'h', 'i', 0});
    for (bool shifted : {false, true}) {
        SCOPED_TRACE(shifted ? "shifted" : "same");
        const size_t pointers = 4000, pad = pointers + 64;
        Bytes file(8 + 2 + 12 * pointers + 4, 0);
        file[0] = file[1] = 'I';
        put16(file, 2, 42);
        put32(file, 4, 8);
        put16(file, 8, uint32_t(pointers));
        const size_t at = file.size();
        file.insert(file.end(), block.begin(), block.end());
        file.resize(file.size() + pad, 0);
        for (size_t k = 0; k < pointers; ++k) {
            const size_t e = 10 + 12 * k;
            const uint32_t shift = shifted ? uint32_t(k) : 0;
            put16(file, e, 34377), put16(file, e + 2, T_UNDEF);
            put32(file, e + 4, uint32_t(block.size() + pad) - shift);
            put32(file, e + 8, uint32_t(at) + shift);
        }
        const ExifRead r = read_exif(file, EXIF_KIND_TIFF);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.info.iptcOffset, int32_t(at + 12));
        EXPECT_EQ(r.info.iptcLength, int32_t(block.size() - 12));
        EXPECT_EQ(r.stats.directories, 2);
        EXPECT_EQ(r.stats.entries, int64_t(pointers));
        expect_within_budget(r.stats, file.size());
    }
}

// A main directory that links to itself or to an earlier one is read once:
// its thumbnail tags, ignored in the first directory, are not taken up as if
// it were the second.
TEST(ExifWalkLimits, LoopingChainsReadEachDirectoryOnce) {
    struct Case {
        const char* name;
        int directories;
        int loopTo;
        int64_t read;
        int32_t thumbLength;
    };
    const Case cases[] = {
        {"one linking to itself", 1, 0, 1, 0},
        {"two, back to the first", 2, 0, 2, 99},
        {"two, the second to itself", 2, 1, 2, 99},
    };
    for (bool big : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
            TiffBuilder t(big);
            for (int d = 0; d < c.directories; ++d)
                t.chain.push_back(
                    {t.shortEntry(274, 3 + d), t.longEntry(513, 200), t.longEntry(514, 99)});
            t.loopTo = c.loopTo;
            const ExifRead r = read_exif(t.build(), EXIF_KIND_TIFF);
            EXPECT_EQ(r.result, 1);
            EXPECT_EQ(r.info.orientation, 3);
            EXPECT_EQ(r.info.thumbLength, c.thumbLength);
            EXPECT_EQ(r.stats.directories, c.read);
            EXPECT_EQ(r.stats.entries, 3 * c.read);
        }
    }
}

// The pattern at 256 KB: some 21,000 pointers to one Exif directory of 1,000
// entries, which the old walk read 21 million times.
TEST(ExifWalkLimits, LargeCraftedFileStaysLinear) {
    TiffBuilder t;
    std::vector<TiffEntry> sub(1000, t.shortEntry(41488, 3));
    sub.front() = t.rational(33434, 1, 8);
    const size_t pointers = ((size_t(256) << 10) - 12 * sub.size()) / 12;
    const Bytes file = many_pointers_to_one(34665, pointers, sub);
    const ExifRead r = read_exif(file, EXIF_KIND_TIFF);
    EXPECT_EQ(r.result, 1);
    EXPECT_FLOAT_EQ(r.info.exposureTime, 0.125f);
    EXPECT_EQ(r.info.focalPlaneResUnit, 3);
    EXPECT_EQ(r.stats.entries, int64_t(pointers + sub.size()));
    expect_within_budget(r.stats, file.size());
}

// The public sub-directory parsers apply the same rule within one call.
TEST(ExifWalkLimits, SubDirectoryParserRefusesTheHeader) {
    TiffBuilder t;
    t.chain.push_back({t.shortEntry(274, 1)});
    Bytes file = t.build();
    TempFile f(file);
    FILE* s = std::fopen(f.path.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    ExifInfo info{};
    // A directory placed on the header itself is not read.
    ASSERT_EQ(std::fseek(s, 0, SEEK_SET), 0);
    EXPECT_EQ(parse_exif_data(s, 0x4949, 0, &info), 1);
    EXPECT_EQ(tv::last_metadata_walk().directories, 0);
    EXPECT_EQ(tv::last_metadata_walk().refused, 1);
    ASSERT_EQ(std::fseek(s, 8, SEEK_SET), 0);
    EXPECT_EQ(parse_gps_data(s, 0x4949, 0, &info), 1);
    EXPECT_EQ(tv::last_metadata_walk().directories, 1);
    std::fclose(s);
}

}  // namespace
