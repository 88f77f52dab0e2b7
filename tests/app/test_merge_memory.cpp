// The merge driver under limits on the address space, in a program of its
// own: the limits count from what the process holds, and the other tests'
// buffers, freed but kept by the allocator, would leave room enough.
#include "Alerts.h"
#include "MergeToHDR.h"
#include "test_support.h"
#include "wq_ghost_detect.h"
#include "wq_memory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// K photographs of a smooth scene, 8 bits, 3 samples, photograph k exposed
// expo[k] times as long.
std::vector<uint8_t> scene(int w, int h, const std::vector<float>& expo) {
    std::vector<uint8_t> out;
    for (float e : expo)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float radiance = 0.02f + 0.5f * x / w + 0.3f * y / h;
                for (int c = 0; c < 3; ++c) {
                    const float v =
                        std::pow(std::min(1.0f, radiance * e * (0.8f + 0.1f * c)), 1 / 2.2f);
                    out.push_back(uint8_t(std::lround(v * 255)));
                }
            }
    return out;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

bool writeFile(const fs::path& path, const QByteArray& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.constData(), bytes.size());
    return bool(out);
}

QByteArray readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// The answers of a merge under a limit.
enum Answer {
    kSameAsUnlimited = 0,  // the very bytes of the merge without a limit
    kEndedBeforeMask = 1,  // no result, memory noted, no ghost mask made yet
    kEndedAfterMask = 2,   // no result, memory noted, the mask was made
    kWrongPicture = 3,     // a result other than the unlimited one
    kSilentFailure = 4,    // no result, and nothing says memory ran out
    kOtherNeed = 5,        // ended for memory with a need other than the merge's
    kAlerted = 6,          // an alert waited for someone in the middle of a batch
};

}  // namespace

// Whatever step of the merge runs out of memory (the result buffer, the
// ghost detection, the merge that feeds the deghosting, the deghosting
// blend), the driver answers with no result and notes the shortfall: under
// every limit the answer is either that or the very picture of the merge
// without a limit. The scene has a square that moves between the
// exposures, so a merge that went on without its ghost mask (or with one
// it never smoothed) would give another picture. The need noted is the
// merge's whole, the same under every limit (not the buffer that happened
// to run short, nor 0 where the engine ran out), and that much room more
// is enough; and a batch merge opens no alert.
TEST(MergeToHDR, EveryLimitGivesTheUnlimitedPictureOrEndsForMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings need more room than the limits leave";
#endif
    const int w = 480, h = 360;
    const std::vector<float> expo = {0.25f, 1.0f, 4.0f};
    std::vector<uint8_t> src = scene(w, h, expo);
    // A dark square that walks across the set.
    for (int k = 0; k < 3; ++k)
        for (int y = 120; y < 200; ++y)
            for (int x = 60 + 120 * k; x < 140 + 120 * k; ++x)
                for (int c = 0; c < 3; ++c) src[((size_t(k) * h + y) * w + x) * 3 + c] = 12;
    const auto merge = [&](int mode, MergeToHDR& m) {
        m.setThreads(1);  // no thread stacks in the address space
        m.setImageDims(w, h, 3, 8);
        m.setImageCount(3);
        m.setDeltaT(expo);
        const GhostRequest g{mode, 60};
        return m.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.0f, &g);
    };
    // The merges without a limit run in children too: the engine's thread
    // team, once started here, would not be there in the children.
    tvtest::TempDir dir;
    const auto unlimitedMerge = [&](int mode) {
        const fs::path file = dir / ("merge" + std::to_string(mode));
        const int written = tvtest::run_with_room(int64_t(1) << 40, [&] {
            MergeToHDR m;
            const QByteArray got = merge(mode, m);
            const QByteArray mask = m.finalGhostingMaskInfo().value("ghostMask").toByteArray();
            if (mode == 2 && mask.count('\0') == mask.size()) return 2;  // no ghost found
            return writeFile(file, got) ? 0 : 1;
        });
        EXPECT_EQ(written, 0) << "mode " << mode;
        return readFile(file);
    };
    const QByteArray plain = unlimitedMerge(0), deghosted = unlimitedMerge(2);
    ASSERT_EQ(plain.size(), 4 * w * h);
    ASSERT_EQ(deghosted.size(), 4 * w * h);
    ASSERT_NE(plain, deghosted) << "the deghosting changes nothing here";
    for (const int mode : {0, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const QByteArray& unlimited = mode == 0 ? plain : deghosted;
        // The need the merge states with no room at all.
        const fs::path needFile = dir / ("need" + std::to_string(mode));
        ASSERT_EQ(tvtest::run_with_room(
                      0,
                      [&] {
                          MergeToHDR m;
                          if (!merge(mode, m).isEmpty()) return 1;
                          // Written without the stream's buffer: there
                          // is no room for one.
                          const int64_t need = MergeToHDR::lastMemoryShort();
                          const int fd = ::open(needFile.c_str(), O_WRONLY | O_CREAT, 0600);
                          const bool ok =
                              fd >= 0 && ::write(fd, &need, sizeof need) == ssize_t(sizeof need);
                          if (fd >= 0) ::close(fd);
                          return ok ? 0 : 1;
                      }),
                  0);
        int64_t need = -1;
        const QByteArray needBytes = readFile(needFile);
        ASSERT_EQ(needBytes.size(), qsizetype(sizeof need));
        std::memcpy(&need, needBytes.constData(), sizeof need);
        ASSERT_GT(need, int64_t(4) * w * h);
        const auto answerAt = [&](int64_t room) {
            return tvtest::run_with_room(room, [&] {
                bool alerted = false;
                Alerts::setPresenter(
                    [&](const QString&, const QString&, const QString&) { alerted = true; });
                MergeToHDR m;
                const QByteArray got = merge(mode, m);
                if (alerted) return kAlerted;
                if (!got.isEmpty()) return got == unlimited ? kSameAsUnlimited : kWrongPicture;
                if (MergeToHDR::lastMemoryShort() < 0) return kSilentFailure;
                if (MergeToHDR::lastMemoryShort() != need) return kOtherNeed;
                return m.finalGhostingMaskInfo().isEmpty() ? kEndedBeforeMask : kEndedAfterMask;
            });
        };
        // The room the need names (and a little for the allocator's own
        // rounding) is enough.
        EXPECT_EQ(answerAt(need + (1 << 20)), kSameAsUnlimited) << "needs " << need;
        std::map<int, int> seen;
        int successesInARow = 0;
        // From no room at all to more than the merge takes, in steps small
        // against each step's buffers.
        for (int64_t room = 0; room <= int64_t(24) << 20 && successesInARow < 8;
             room += 128 << 10) {
            const int answer = answerAt(room);
            ASSERT_GE(answer, 0) << "room " << room;
            EXPECT_LE(answer, int(kEndedAfterMask)) << "room " << room << ", needs " << need;
            ++seen[answer];
            successesInARow = answer == kSameAsUnlimited ? successesInARow + 1 : 0;
        }
        // Both sides of the sweep are reached, and with deghosting the
        // failures after the mask (the merge for the deghosting, the blend)
        // as well as before it.
        EXPECT_GT(seen[kSameAsUnlimited], 0);
        EXPECT_GT(seen[kEndedBeforeMask], 0);
        if (mode == 2) {
            EXPECT_GT(seen[kEndedAfterMask], 0);
        }
    }
}

// The ghost detection under every limit either makes the mask it makes
// without a limit or answers -4 and leaves the mask clear: the candidates
// alone, unsmoothed (all that fitted once the smoothing's levels did not),
// are another mask, and a merge with them another picture.
TEST(GhostDetect, EveryLimitGivesTheUnlimitedMaskOrMinus4) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings need more room than the limits leave";
#endif
    const int w = 640, h = 480;
    const std::vector<float> expo = {0.25f, 1.0f, 4.0f};
    std::vector<uint8_t> src = scene(w, h, expo);
    for (int k = 0; k < 3; ++k)
        for (int y = 160; y < 260; ++y)
            for (int x = 80 + 160 * k; x < 180 + 160 * k; ++x)
                for (int c = 0; c < 3; ++c) src[((size_t(k) * h + y) * w + x) * 3 + c] = 12;
    const size_t maskBytes = size_t(w) * h / 8 + 1;
    const auto detect = [&](std::vector<uint8_t>& mask) {
        wq_ghost_detect_set_threads(1);
        float params[60] = {60.0f};
        std::vector<float> times = expo;
        return wq_ghost_detect(params, 3, w, h, 3, 8, -1.0f, 0, times.data(), src.data(),
                               mask.data());
    };
    tvtest::TempDir dir;
    const fs::path file = dir / "mask";
    ASSERT_EQ(tvtest::run_with_room(
                  int64_t(1) << 40,
                  [&] {
                      std::vector<uint8_t> mask(maskBytes, 0);
                      if (detect(mask) < 0) return 1;
                      return writeFile(file, QByteArray(reinterpret_cast<const char*>(mask.data()),
                                                        qsizetype(mask.size())))
                                 ? 0
                                 : 1;
                  }),
              0);
    const QByteArray unlimited = readFile(file);
    ASSERT_EQ(unlimited.size(), qsizetype(maskBytes));
    ASSERT_NE(unlimited.count('\0'), unlimited.size()) << "the scene shows no ghost";
    std::map<int, int> seen;
    int successesInARow = 0;
    for (int64_t room = 0; room <= int64_t(4) << 20 && successesInARow < 8; room += 16 << 10) {
        std::vector<uint8_t> mask(maskBytes, 0);
        const int answer = tvtest::run_with_room(room, [&] {
            const int r = detect(mask);
            if (r == -4)
                return std::all_of(mask.begin(), mask.end(), [](uint8_t b) { return b == 0; }) ? 1
                                                                                               : 2;
            if (r < 0) return 3;
            return std::memcmp(mask.data(), unlimited.constData(), maskBytes) == 0 ? 0 : 4;
        });
        ASSERT_GE(answer, 0) << "room " << room;
        EXPECT_LE(answer, 1) << "room " << room << ": answer " << answer;
        ++seen[answer];
        successesInARow = answer == 0 ? successesInARow + 1 : 0;
    }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
}

// The reductions of a merged image under every limit: either the very
// image reduced without a limit, or false with the image as it was, the
// step's need noted (the same under every limit) and, outside a batch only,
// an alert. A reduction left out in silence gave the unreduced image with
// true.
TEST(MergeToHDR, ReductionsUnderEveryLimitReduceOrSaySo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own mappings need more room than the limits leave";
#endif
    const int w = 480, h = 360;
    // A checkerboard whose red is magnified and blue shrunk about the
    // centre: the lateral colour fringes the correction takes out.
    std::vector<uint8_t> src(size_t(w) * h * 3);
    const float scale[3] = {1.012f, 1.0f, 0.988f};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const float xs = w / 2.0f + (x - w / 2.0f) * scale[c];
                const float ys = h / 2.0f + (y - h / 2.0f) * scale[c];
                const bool light = (int(std::floor(xs / 24)) + int(std::floor(ys / 24))) % 2 != 0;
                src[(size_t(y) * w + x) * 3 + c] = light ? 220 : 30;
            }
    MergeToHDR m;
    m.setImageDims(w, h, 3, 8);
    m.setImageCount(1);
    const GhostRequest none{0, 0};
    tvtest::TempDir dir;
    const fs::path mergedFile = dir / "merged";
    ASSERT_EQ(tvtest::run_with_room(int64_t(1) << 40,
                                    [&] {
                                        m.setThreads(1);
                                        const QByteArray got = m.mergeImagesToHDR(
                                            1, src.data(), src.size(), 0, 0.0f, &none);
                                        return writeFile(mergedFile, got) ? 0 : 1;
                                    }),
              0);
    const QByteArray merged = readFile(mergedFile);
    ASSERT_EQ(merged.size(), 4 * w * h);
    struct Case {
        const char* label;
        int ca, strength;
        bool batch;
    };
    for (const Case c :
         {Case{"chromatic aberrations", 1, 0, false},
          Case{"chromatic aberrations, batch", 1, 0, true}, Case{"noise", 0, 100, false}}) {
        SCOPED_TRACE(c.label);
        const fs::path reducedFile = dir / "reduced";
        ASSERT_EQ(tvtest::run_with_room(int64_t(1) << 40,
                                        [&] {
                                            QByteArray image = merged;
                                            if (!m.reduceCAorNoise(image, true, c.ca, c.strength))
                                                return 1;
                                            return writeFile(reducedFile, image) ? 0 : 1;
                                        }),
                  0);
        const QByteArray reduced = readFile(reducedFile);
        ASSERT_TRUE(reduced != merged) << "the reduction changes nothing here";
        // The answers; a stated need comes as 10 + its size in 4 MiB units.
        // The alert tells the need noted, as the merge's alert does.
        enum {
            kReduced = 0,
            kNoCopy = 1,
            kNoNeed = 2,
            kSilent = 3,
            kAlertWrong = 4,
            kAlertWithoutNeed = 5
        };
        std::map<int, int> seen, needs;
        int reducedInARow = 0;
        for (int64_t room = 0; room <= int64_t(40) << 20 && reducedInARow < 3; room += 1 << 20) {
            const int answer = tvtest::run_with_room(room, [&] {
                bool alerted = false;
                QString said;
                Alerts::setPresenter([&](const QString&, const QString& message, const QString&) {
                    alerted = true;
                    said = message;
                });
                QByteArray image = merged;
                try {
                    image.detach();
                } catch (const std::bad_alloc&) {
                    return int(kNoCopy);  // the test's own copy did not fit
                }
                const bool done = m.reduceCAorNoise(image, c.batch, c.ca, c.strength);
                if (done) return alerted ? int(kAlertWrong) : image == reduced ? kReduced : kSilent;
                if (alerted == c.batch || image != merged) return int(kAlertWrong);
                const int64_t stated = MergeToHDR::lastMemoryShort();
                if (stated <= 0) return int(kNoNeed);
                const QString need = QString::fromStdString(" (" + tv::memory_need(stated) + ")");
                const QString text = c.ca
                                         ? "Insufficient memory for chromatic aberrations reduction"
                                         : "Insufficient memory for noise reduction";
                if (!c.batch && said != text + need) return int(kAlertWithoutNeed);
                return 10 + int(std::min<int64_t>(stated >> 22, 80));
            });
            ASSERT_GE(answer, 0) << "room " << room;
            reducedInARow = answer == kReduced ? reducedInARow + 1 : 0;
            if (answer >= 10) {
                ++needs[answer];
                continue;
            }
            if (answer != kNoCopy) {
                EXPECT_EQ(answer, int(kReduced)) << "room " << room;
            }
            ++seen[answer];
        }
        EXPECT_GT(seen[kReduced], 0);
        EXPECT_EQ(needs.size(), size_t(1)) << "the need changes with the limit, or none ran short";
    }
}
