// The exposure-fusion driver: Fusion/Natural and Fusion/Interior on a
// synthetic bracket (exposure, depths, threads, temporary files, cache,
// ghost planes, progress), its memory estimate, its edge cases and bad
// arguments, and the St. Louis bracket rendered to PNG.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fusion_test_util.h"
#include "image_files.h"
#include "test_support.h"
#include "thread_starters.h"
#include "wq_fusion_driver.h"
#include "wq_fusion_intensive.h"
#include "wq_ghost_detect.h"
#include "wq_preview.h"
#include "wq_settings.h"

namespace fs = std::filesystem;

namespace {

DimParam dims(int w, int h, int inBits, int outBits, int spp = 3) {
    return make_dim_param(w, h, spp, inBits, outBits, 0, spp * w);
}

TmParam defaults(int method) {
    TmParam p;
    def_param(method, p.slot);
    return p;
}

optimParam threads(int n) {
    optimParam o;
    init_optim_param(&o);
    o.nbProc = n;
    return o;
}

// One call with its own copies of the photographs and the settings; the
// work buffer is the documented pyram_len2 x spp 16-bit samples (+ scratch).
struct Fused {
    int rc = 0;
    TmParam param{};
    std::vector<uint16_t> work;

    template <typename T>
    std::vector<uint8_t> bytes(const DimParam& d) const {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(work.data());
        return std::vector<uint8_t>(p, p + size_t(d.height) * d.outRowLength * sizeof(T));
    }
};

template <typename T>
Fused fuse(const std::vector<T>& photos, int n, DimParam d, TmParam p, optimParam o,
           WQProgressCallback cb = nullptr, uint8_t* cache = nullptr,
           const std::vector<int32_t>& fixed = {}, const uint8_t* masks = nullptr,
           uint64_t scratch = 0) {
    Fused r;
    std::vector<T> src = photos;
    std::vector<int32_t> fx = fixed.empty() ? std::vector<int32_t>(size_t(n), -1) : fixed;
    r.work.assign(size_t(pyram_len2(d.width, d.height)) * d.samplesPerPixel + scratch / 2 + 1, 0);
    r.rc = wq_fusion5(cb, &p, nullptr, n, 16, 16, o, d, 0, cache, src.data(), fx.data(), masks,
                      scratch, r.work.data());
    r.param = p;
    return r;
}

TmParam interior() {
    return defaults(15);
}

// Well exposed: no pixel that some photograph shows well is crushed or blown
// in the fused image, at every depth combination, for both methods.
TEST(Driver, NaturalAndInteriorAreWellExposed) {
    const int w = 256, h = 96;
    const auto b8 = fusiontest::bracket<uint8_t>(w, h, 8);
    const auto b16 = fusiontest::bracket<uint16_t>(w, h, 16);
    for (int method : {10, 15}) {
        for (int outBits : {8, 16}) {
            const DimParam d8 = dims(w, h, 8, outBits);
            const Fused r8 = fuse(b8, 3, d8, defaults(method), threads(2));
            ASSERT_EQ(r8.rc, 1) << method;
            const DimParam d16 = dims(w, h, 16, outBits);
            const Fused r16 = fuse(b16, 3, d16, defaults(method), threads(2));
            ASSERT_EQ(r16.rc, 1) << method;
            if (outBits == 8) {
                const auto* o8 = reinterpret_cast<const uint8_t*>(r8.work.data());
                const auto e = fusiontest::measure(b8.data(), 3, w, h, 8, o8, 3 * w, 8);
                EXPECT_GT(e.wellSomewhere, long(w) * h * 3 / 4);
                EXPECT_EQ(e.clipped, 0) << "method " << method << ", 8-bit photographs";
            } else {
                const auto e =
                    fusiontest::measure(b16.data(), 3, w, h, 16, r16.work.data(), 3 * w, 16);
                EXPECT_EQ(e.clipped, 0) << "method " << method << ", 16-bit photographs";
            }
        }
    }
}

// Worker threads, refused thread starts and a work buffer with room for the
// accumulator and weights give the same bytes as one thread.
TEST(Driver, ThreadCountsAndScratchGiveSameBytes) {
    const int w = 160, h = 120;
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    const DimParam d = dims(w, h, 8, 8);
    for (int method : {10, 15}) {
        const auto one = fuse(b, 3, d, defaults(method), threads(1)).bytes<uint8_t>(d);
        EXPECT_EQ(fuse(b, 3, d, defaults(method), threads(5)).bytes<uint8_t>(d), one) << method;
        uint64_t need = 0;
        ASSERT_EQ(mem4fusion(method == 10 ? 1 : 2, 3, 16, 16, &need, d), 1);
        EXPECT_EQ(
            fuse(b, 3, d, defaults(method), threads(3), nullptr, nullptr, {}, nullptr, need + 4096)
                .bytes<uint8_t>(d),
            one)
            << method << " with scratch";
        tvtest::StarterScope refuse(tvtest::refuse_start);
        EXPECT_EQ(fuse(b, 3, d, defaults(method), threads(4)).bytes<uint8_t>(d), one) << method;
    }
}

// At a size whose working buffers are mapped pages and whose copies run in
// bands (over 5.6 megapixels), "Fusion/Interior" gives one thread's bytes on
// eight threads, at 8 and 16 bits.
TEST(Driver, LargeInteriorGivesTheSameBytesOnEightThreads) {
    const int w = 2900, h = 2000;
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    for (int outBits : {8, 16}) {
        const DimParam d = dims(w, h, 8, outBits);
        const auto one = fuse(b, 3, d, defaults(15), threads(1));
        ASSERT_EQ(one.rc, 1);
        const auto expected = outBits == 8 ? one.bytes<uint8_t>(d) : one.bytes<uint16_t>(d);
        const auto many = fuse(b, 3, d, defaults(15), threads(8));
        EXPECT_EQ(many.rc, 1);
        EXPECT_EQ(outBits == 8 ? many.bytes<uint8_t>(d) : many.bytes<uint16_t>(d), expected)
            << outBits << " bits";
    }
}

// The progress callback has no user pointer; the test keeps its state here.
std::vector<float> g_marks;
fs::path g_watch;
size_t g_filesSeen = 0;
bool g_onlyOwnerAccess = true;  // every file seen was readable and writable by its owner alone

void record(int32_t* stop, float f) {
    g_marks.push_back(f);
    if (!g_watch.empty()) {
        size_t count = 0;
        for (auto it = fs::directory_iterator(g_watch); it != fs::directory_iterator(); ++it) {
            ++count;
            if (it->path().filename() != "com.kelvory.tonvantara.fusion1.temp" &&
                fs::status(it->path()).permissions() !=
                    (fs::perms::owner_read | fs::perms::owner_write))
                g_onlyOwnerAccess = false;
        }
        g_filesSeen = std::max(g_filesSeen, count);
    }
    *stop = 1;  // the fusion cannot be stopped
}

TEST(Driver, ProgressRisesToOne) {
    const int w = 64, h = 48;
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    for (int method : {10, 15}) {
        g_marks.clear();
        g_watch.clear();
        ASSERT_EQ(fuse(b, 3, dims(w, h, 8, 8), defaults(method), threads(2), record).rc, 1);
        ASSERT_FALSE(g_marks.empty());
        EXPECT_FLOAT_EQ(g_marks.back(), 1.0f) << method;
        for (size_t i = 1; i < g_marks.size(); ++i)
            EXPECT_GE(g_marks[i], g_marks[i - 1]) << method << " mark " << i;
    }
}

struct SpillCase {
    const char* what;
    int n, bits;
    bool allPaths;
    bool expectFiles;
};

class Spill : public ::testing::TestWithParam<SpillCase> {};

// Temporary files: identical bytes to memory, created in the given folder
// only when the run may spill, and none left afterwards. A file already at
// the given name is neither used nor changed.
TEST_P(Spill, SameBytesAndNothingLeft) {
    const SpillCase c = GetParam();
    const int w = 96, h = 64;
    tvtest::TempDir dir;
    const std::string src = (dir / "com.kelvory.tonvantara.source.temp").string();
    const std::string f1 = (dir / "com.kelvory.tonvantara.fusion1.temp").string();
    const std::string f2 = (dir / "com.kelvory.tonvantara.fusion2.temp").string();
    tvtest::write_file(dir / "com.kelvory.tonvantara.fusion1.temp", "keep", 4);
    optimParam o = threads(3);
    o.scratchDisk = 1;
    o.sourceFile = src.c_str();
    o.tempPath1 = f1.c_str();
    o.tempPath2 = c.allPaths ? f2.c_str() : nullptr;
    const std::vector<float> times{0.125f, 0.5f, 2.0f, 8.0f};
    g_watch = dir.path();
    g_filesSeen = 0;
    g_onlyOwnerAccess = true;
    std::vector<uint8_t> memory, spilled;
    if (c.bits == 8) {
        const auto b = fusiontest::bracket<uint8_t>(w, h, 8, times);
        const DimParam d = dims(w, h, 8, 8);
        memory = fuse(b, c.n, d, defaults(10), threads(3)).bytes<uint8_t>(d);
        const Fused r = fuse(b, c.n, d, defaults(10), o, record);
        ASSERT_EQ(r.rc, 1);
        spilled = r.bytes<uint8_t>(d);
    } else {
        const auto b = fusiontest::bracket<uint16_t>(w, h, 16, times);
        const DimParam d = dims(w, h, 16, 16);
        memory = fuse(b, c.n, d, defaults(10), threads(3)).bytes<uint16_t>(d);
        const Fused r = fuse(b, c.n, d, defaults(10), o, record);
        ASSERT_EQ(r.rc, 1);
        spilled = r.bytes<uint16_t>(d);
    }
    g_watch.clear();
    EXPECT_EQ(spilled, memory);
    EXPECT_EQ(g_filesSeen, c.expectFiles ? 4u : 1u) << "files present during the run";
    EXPECT_TRUE(g_onlyOwnerAccess) << "spill files are created with mode 0600";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    ASSERT_EQ(left.size(), 1u);
    const auto kept = tvtest::read_file(dir / "com.kelvory.tonvantara.fusion1.temp");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
    const auto st = fs::status(dir.path());
    EXPECT_TRUE(fs::is_directory(st));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Spill,
    ::testing::Values(SpillCase{"three 8-bit photographs", 3, 8, true, true},
                      SpillCase{"four 16-bit photographs", 4, 16, true, true},
                      SpillCase{"two 16-bit photographs", 2, 16, true, true},
                      SpillCase{"two 8-bit photographs stay in memory", 2, 8, true, false},
                      SpillCase{"third path missing: memory", 3, 8, false, false}));

// Rows padded beyond w x spp and the blue-first order: the same pixels at
// the padded places, first and last samples exchanged (Natural).
TEST(Driver, PaddedRowsAndBlueFirst) {
    const int w = 64, h = 48, stride = 3 * w + 9;
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    for (int method : {10, 15}) {
        for (int blueFirst : {0, 1}) {
            if (method == 15 && blueFirst) continue;
            const DimParam plainDims = dims(w, h, 8, 8);
            const auto plain =
                fuse(b, 3, plainDims, defaults(method), threads(2)).bytes<uint8_t>(plainDims);
            DimParam d = dims(w, h, 8, 8);
            d.outRowLength = stride;
            d.blueFirst = blueFirst;
            const auto padded = fuse(b, 3, d, defaults(method), threads(2)).bytes<uint8_t>(d);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(padded[size_t(y) * stride + x * 3 + (blueFirst ? 2 - c : c)],
                                  plain[(size_t(y) * w + x) * 3 + c])
                            << method << " " << blueFirst << " at " << x << "," << y;
        }
    }
}

// A folder that does not exist: the files cannot be created and the run
// continues in memory.
TEST(Driver, UncreatableFilesFallBackToMemory) {
    const int w = 64, h = 48;
    tvtest::TempDir dir;
    const std::string a = (dir / "none" / "s").string(), b1 = (dir / "none" / "f1").string(),
                      b2 = (dir / "none" / "f2").string();
    optimParam o = threads(2);
    o.scratchDisk = 1;
    o.sourceFile = a.c_str();
    o.tempPath1 = b1.c_str();
    o.tempPath2 = b2.c_str();
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    const DimParam d = dims(w, h, 8, 8);
    const Fused r = fuse(b, 3, d, defaults(10), o);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.bytes<uint8_t>(d), fuse(b, 3, d, defaults(10), threads(2)).bytes<uint8_t>(d));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Name roots without a folder: the files go to the system temporary folder.
TEST(Driver, BareNamesSpillToTheTemporaryFolder) {
    const int w = 64, h = 48;
    tvtest::TempDir dir;
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", dir.path().c_str(), 1);
    optimParam o = threads(2);
    o.scratchDisk = 1;
    o.sourceFile = "com.kelvory.tonvantara.source.temp";
    o.tempPath1 = "com.kelvory.tonvantara.fusion1.temp";
    o.tempPath2 = "com.kelvory.tonvantara.fusion2.temp";
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    const DimParam d = dims(w, h, 8, 8);
    g_watch = dir.path();
    g_filesSeen = 0;
    g_onlyOwnerAccess = true;
    const Fused r = fuse(b, 3, d, defaults(10), o, record);
    g_watch.clear();
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(g_filesSeen, 3u);
    EXPECT_TRUE(g_onlyOwnerAccess) << "spill files are created with mode 0600";
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(r.bytes<uint8_t>(d), fuse(b, 3, d, defaults(10), threads(2)).bytes<uint8_t>(d));
}

// Interior never spills, even when asked to.
TEST(Driver, InteriorIgnoresTheFiles) {
    const int w = 64, h = 64;
    tvtest::TempDir dir;
    const std::string a = (dir / "s").string(), b1 = (dir / "f1").string(),
                      b2 = (dir / "f2").string();
    optimParam o = threads(2);
    o.scratchDisk = 1;
    o.sourceFile = a.c_str();
    o.tempPath1 = b1.c_str();
    o.tempPath2 = b2.c_str();
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    const DimParam d = dims(w, h, 8, 8);
    g_watch = dir.path();
    g_filesSeen = 0;
    const Fused r = fuse(b, 3, d, interior(), o, record);
    g_watch.clear();
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(g_filesSeen, 0u);
    EXPECT_EQ(r.bytes<uint8_t>(d), fuse(b, 3, d, interior(), threads(2)).bytes<uint8_t>(d));
}

// A rendering leaves itself in the cache; slot 19 = 1 gives the same image
// again from the cache alone (the photographs are not read).
TEST(Driver, CachedRenderingIsReused) {
    const int w = 80, h = 60;
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    const DimParam d = dims(w, h, 8, 8);
    const std::vector<uint8_t> zeros(b.size(), 0);
    for (int method : {10, 15}) {
        std::vector<uint8_t> cache(size_t(2) * w * h * 3);
        TmParam p = defaults(method);
        p.slot[3] = 4;  // saturation: applied after the cache
        const Fused first = fuse(b, 3, d, p, threads(2), nullptr, cache.data());
        ASSERT_EQ(first.rc, 1);
        TmParam again = p;
        again.slot[19] = 1.0f;
        const Fused second = fuse(zeros, 3, d, again, threads(2), nullptr, cache.data());
        ASSERT_EQ(second.rc, 1);
        EXPECT_EQ(second.bytes<uint8_t>(d), first.bytes<uint8_t>(d)) << method;
    }
}

// Interior rewrites the weight slots; only exactly 1.0 in slot 9 selects it.
TEST(Driver, SettingsSlots) {
    const int w = 48, h = 40;
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    const DimParam d = dims(w, h, 8, 8);
    TmParam p = interior();
    p.slot[0] = -10;
    p.slot[1] = 3;
    p.slot[2] = 10;
    const Fused r = fuse(b, 3, d, p, threads(1));
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.param.slot[0], 0.0f);
    EXPECT_EQ(r.param.slot[1], 3.0f);  // the entry value, restored for the local pass
    EXPECT_EQ(r.param.slot[2], 0.0f);
    EXPECT_EQ(r.param.slot[10], 5.625f);
    EXPECT_EQ(r.param.slot[18], 1.0f);

    TmParam almost = defaults(10);
    almost.slot[9] = 0.99999f;
    EXPECT_EQ(fuse(b, 3, d, almost, threads(1)).bytes<uint8_t>(d),
              fuse(b, 3, d, defaults(10), threads(1)).bytes<uint8_t>(d));
    EXPECT_NE(fuse(b, 3, d, interior(), threads(1)).bytes<uint8_t>(d),
              fuse(b, 3, d, defaults(10), threads(1)).bytes<uint8_t>(d));
}

// Ghost planes: a plane over the whole image naming photograph 1 gives
// photograph 1 back (without the detail boost, up to the integer steps of
// the pyramid); a plane over a patch pulls the patch toward its photograph;
// a first fixedExpo entry of -1 ignores the planes.
TEST(Driver, GhostPlanes) {
    const int w = 128, h = 64;
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    const DimParam d = dims(w, h, 8, 8);
    auto mean_diff = [&](const std::vector<uint8_t>& out, const uint8_t* photo, int x0, int x1,
                         int y0, int y1) {
        double sum = 0;
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                for (int c = 0; c < 3; ++c, ++count) {
                    const size_t i = (size_t(y) * w + x) * 3 + c;
                    sum += std::abs(int(out[i]) - int(photo[i]));
                }
        return sum / count;
    };
    TmParam flat = defaults(10);
    flat.slot[8] = 0;
    std::vector<uint8_t> all(size_t(w) * h / 8, 0xFF);
    const auto whole = fuse(b, 3, d, flat, threads(2), nullptr, nullptr, {1, -2, -2}, all.data())
                           .bytes<uint8_t>(d);
    EXPECT_LT(mean_diff(whole, b.data() + size_t(w) * h * 3, 0, w, 0, h), 1.0);

    std::vector<uint8_t> mask(size_t(w) * h / 8, 0);
    for (int y = 16; y < 48; ++y)
        for (int x = 32; x < 96; ++x) {
            const int i = y * w + x;
            mask[size_t(i >> 3)] |= uint8_t(0x80 >> (i & 7));
        }
    const auto plain = fuse(b, 3, d, defaults(10), threads(2)).bytes<uint8_t>(d);
    EXPECT_EQ(fuse(b, 3, d, defaults(10), threads(2), nullptr, nullptr, {-1, 0, 0}, mask.data())
                  .bytes<uint8_t>(d),
              plain);
    const auto patch =
        fuse(b, 3, d, defaults(10), threads(2), nullptr, nullptr, {0, -2, -2}, mask.data())
            .bytes<uint8_t>(d);
    const double ghosted = mean_diff(patch, b.data(), 44, 84, 24, 40);
    const double fused = mean_diff(plain, b.data(), 44, 84, 24, 40);
    EXPECT_LT(ghosted, fused / 2) << ghosted << " vs " << fused;
}

// The ghost masks of a deghosted merge: a mid-grey object that only the
// darkest photograph shows is found by the ghost detection. Unmasked, the
// object shows in the fused image; with its plane naming the middle
// photograph it barely does: the fused image inside the plane hardly
// changes when the object is taken out of the bracket.
TEST(Driver, DetectedGhostIsRemoved) {
    const int w = 128, h = 64;
    std::vector<float> times{0.125f, 1.0f, 8.0f};
    const auto clean = fusiontest::bracket<uint8_t>(w, h, 8, times);
    auto b = clean;
    const int x0 = 12, x1 = 44, y0 = 20, y1 = 44;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) b[(size_t(y) * w + x) * 3 + c] = 128;
    float settings[60] = {70};  // detection threshold of a medium deghosting strength
    std::vector<uint8_t> mask(size_t(w) * h / 8 + 1, 0);
    ASSERT_GT(
        wq_ghost_detect(settings, 3, w, h, 3, 8, -1.0f, 0, times.data(), b.data(), mask.data()), 0);
    auto is_marked = [&](int x, int y) {
        const int i = y * w + x;
        return (mask[size_t(i >> 3)] >> (7 - (i & 7))) & 1;
    };
    // Pixels of the object whose whole 7 x 7 neighbourhood was marked.
    std::vector<std::pair<int, int>> core;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            bool all = true;
            for (int dy = -3; dy <= 3 && all; ++dy)
                for (int dx = -3; dx <= 3 && all; ++dx) all = is_marked(x + dx, y + dy);
            if (all) core.emplace_back(x, y);
        }
    ASSERT_GT(core.size(), size_t(50)) << "the object is a ghost";

    const DimParam d = dims(w, h, 8, 8);
    const std::vector<int32_t> planes{1, -2, -2};
    auto run = [&](const std::vector<uint8_t>& photos, const uint8_t* m) {
        return fuse(photos, 3, d, defaults(10), threads(2), nullptr, nullptr,
                    m ? planes : std::vector<int32_t>{}, m)
            .bytes<uint8_t>(d);
    };
    auto change = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& z) {
        double sum = 0;
        int count = 0;
        for (auto [x, y] : core)
            for (int c = 0; c < 3; ++c, ++count) {
                const size_t i = (size_t(y) * w + x) * 3 + c;
                sum += std::abs(int(a[i]) - int(z[i]));
            }
        return sum / count;
    };
    const double unmasked = change(run(b, nullptr), run(clean, nullptr));
    const double masked = change(run(b, mask.data()), run(clean, mask.data()));
    EXPECT_GT(unmasked, 10.0) << "the unmasked fusion shows the ghost";
    EXPECT_LT(masked, unmasked / 4) << masked << " vs " << unmasked;
}

TEST(Driver, MemoryEstimate) {
    const DimParam d = dims(6000, 4000, 8, 8);
    const uint64_t P = pyram_len2(6000, 4000), wh = 24000000ull;
    struct Case {
        int type, n;
        uint64_t expect;
    } cases[] = {
        {1, 3, 3 * 2 * P + (P + wh * 2) * 2},
        {1, 5, 3 * 2 * P + (P + wh * 4) * 2},
        {2, 2, std::max(3 * 2 * P + (P + wh) * 2, 3 * 2 * P + 4 * P + 2 * 3 * (wh + 4 * P))},
        {2, 9, std::max(3 * 2 * P + (P + wh * 8) * 2, 3 * 2 * P + 4 * P + 2 * 3 * (wh + 4 * P))},
    };
    for (const Case& c : cases) {
        uint64_t size = 0;
        ASSERT_EQ(mem4fusion(c.type, c.n, 16, 16, &size, d), 1);
        EXPECT_EQ(size, c.expect) << c.type << " " << c.n;
    }
    uint64_t untouched = 77;
    EXPECT_EQ(mem4fusion(3, 3, 16, 16, &untouched, d), -1);
    EXPECT_EQ(mem4fusion(0, 3, 16, 16, &untouched, d), -1);
    EXPECT_EQ(untouched, 77u);
    EXPECT_EQ(mem4fusion(1, 3, 16, 16, nullptr, d), -1);
}

// The smallest sizes: one detail level at a short side of 4 and 7.
TEST(Driver, SmallestImages) {
    for (auto [w, h] : {std::pair{4, 9}, std::pair{7, 7}, std::pair{33, 4}}) {
        const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
        EXPECT_EQ(fuse(b, 3, dims(w, h, 8, 8), defaults(10), threads(2)).rc, 1) << w << "x" << h;
    }
}

TEST(Driver, BadArguments) {
    const int w = 16, h = 16;
    const auto b = fusiontest::bracket<uint8_t>(w, h, 8);
    std::vector<uint8_t> src = b;
    std::vector<int32_t> fx(3, -1);
    std::vector<uint16_t> work(size_t(pyram_len2(w, h)) * 3);
    TmParam p = defaults(10);
    auto with = [&](auto change) {
        DimParam d = dims(w, h, 8, 8);
        int n = 3, wb = 16, pb = 16;
        TmParam* pp = &p;
        void* s = src.data();
        const int32_t* f = fx.data();
        void* o = work.data();
        p = defaults(10);
        change(d, n, wb, pb, pp, s, f, o);
        return wq_fusion5(nullptr, pp, nullptr, n, wb, pb, threads(1), d, 0, nullptr, s, f, nullptr,
                          0, o);
    };
    using D = DimParam;
    using V = void*;
    using I = const int32_t*;
    EXPECT_EQ(with([](D&, int&, int&, int&, TmParam*& pp, V&, I&, V&) { pp = nullptr; }), -1);
    EXPECT_EQ(with([](D&, int&, int&, int&, TmParam*&, V& s, I&, V&) { s = nullptr; }), -1);
    EXPECT_EQ(with([](D&, int&, int&, int&, TmParam*&, V&, I& f, V&) { f = nullptr; }), -1);
    EXPECT_EQ(with([](D&, int&, int&, int&, TmParam*&, V&, I&, V& o) { o = nullptr; }), -1);
    EXPECT_EQ(with([](D&, int& n, int&, int&, TmParam*&, V&, I&, V&) { n = 1; }), -1);
    EXPECT_EQ(with([](D& d, int&, int&, int&, TmParam*&, V&, I&, V&) { d.height = 3; }), -1);
    EXPECT_EQ(with([](D& d, int&, int&, int&, TmParam*&, V&, I&, V&) { d.width = -5; }), -1);
    EXPECT_EQ(with([](D& d, int&, int&, int&, TmParam*&, V&, I&, V&) { d.outRowLength = 47; }), -1);
    EXPECT_EQ(with([](D& d, int&, int&, int&, TmParam*&, V&, I&, V&) { d.outRowLength = 200; }),
              -1);  // a stride that would run past the work buffer
    EXPECT_EQ(with([](D& d, int&, int&, int&, TmParam*&, V&, I&, V&) { d.inBits = 32; }), -2);
    EXPECT_EQ(with([](D& d, int&, int&, int&, TmParam*&, V&, I&, V&) { d.inBits = 12; }), -2);
    EXPECT_EQ(with([](D& d, int&, int&, int&, TmParam*&, V&, I&, V&) { d.outBits = 32; }), -2);
    EXPECT_EQ(with([](D&, int&, int& wb, int&, TmParam*&, V&, I&, V&) { wb = 32; }), -2);
    EXPECT_EQ(with([](D&, int&, int&, int& pb, TmParam*&, V&, I&, V&) { pb = 32; }), -2);
    EXPECT_EQ(with([](D& d, int&, int&, int&, TmParam*& pp, V&, I&, V&) {
                  d.samplesPerPixel = 1;
                  d.outRowLength = 16;
                  pp->slot[9] = 1.0f;  // Interior needs three samples a pixel
              }),
              -1);
    EXPECT_EQ(src, b) << "rejected calls leave the photographs alone";
}

// Methods 10, 11 and 15 at their default settings on the real bracket.
TEST(DriverReal, StLouisBracket) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(fusiontest::read_stlouis_bracket(src, w, h), "");
    tvtest::TempDir tmp;
    const DimParam d = dims(w, h, 8, 8);
    for (int method : {10, 11, 15}) {
        std::vector<uint8_t> out;
        if (method == 11) {
            const TmParam p = defaults(11);
            out.resize(size_t(w) * h * 3);
            ASSERT_EQ(wq_combi_intensive(2, &p, nullptr, 4, nullptr, src.data(), d, out.data()), h);
        } else {
            const Fused r = fuse(src, 4, d, defaults(method), threads(2));
            ASSERT_EQ(r.rc, 1) << method;
            out = r.bytes<uint8_t>(d);
        }
        std::vector<uint8_t> map;
        const auto e = fusiontest::measure(src.data(), 4, w, h, 8, out.data(), 3 * w, 8, &map);
        // Thin edges of the floodlit columns stay white in Fusion/Natural:
        // the darkest frame alone holds them just under white, and at such
        // levels the weights barely prefer it to the three blown frames.
        EXPECT_LT(e.clipped, e.wellSomewhere / 100) << "method " << method;
        tvtest::save_png("fusion_stlouis_method" + std::to_string(method) + "_clipped", w, h, 1,
                         map.data(), tmp);
        EXPECT_FALSE(tvtest::save_png("fusion_stlouis_method" + std::to_string(method), w, h, 3,
                                      out.data(), tmp)
                         .empty());
    }
}

}  // namespace
