#include "MergeToHDR.h"

#include "Alerts.h"
#include "AppPaths.h"
#include "wq_memory.h"
#include "Keys.h"
#include "NotificationCenter.h"
#include "ShellInternal.h"
#include "UserDefaults.h"
#include "wq_ca.h"
#include "wq_deghost.h"
#include "wq_ghost_detect.h"
#include "wq_hdr_merge.h"
#include "wq_hdr_noise.h"
#include "wq_parallel_rows.h"
#include "wq_types.h"
#include "wq_workdiv.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("MergeToHDR", text);
}

QString ghostsText() {
    return tr(
        "'Ghosts' are artifacts that appear when merging bracketed photos of a dynamic "
        "scene. For example, people walking will appear multiple times in the merged "
        "image, faded and in different positions. Tonvantara detects ghosts and removes "
        "them when merging to HDR.");
}

void postProgress(const void* sender, const QString& text, const QVariant& description,
                  float status) {
    QVariantMap info;
    info["progressText"] = text;
    if (description.isValid()) info["progressDescription"] = description;
    info["progressStatus"] = status;
    NotificationCenter::defaultCenter().post(NotificationName::kProgressReportUpdated, sender,
                                             info);
}

// What the failed step on this thread needs: see lastMemoryShort().
thread_local int64_t mergeShort = -1;

// Whether the merge on this thread showed an alert: see lastMergeAlerted().
thread_local bool mergeAlerted = false;

void noteShort(int64_t bytes) {
    mergeShort = std::max(mergeShort, std::max<int64_t>(bytes, 0));
}

// `need` is what the whole step needs, noted when the buffer cannot be had.
template <typename T>
bool tryAssign(std::vector<T>& v, size_t n, int64_t need) {
    try {
        v.assign(n, T());
        return true;
    } catch (const std::bad_alloc&) {
        noteShort(need);
        return false;
    }
}

// Large work buffers that must start cleared: calloc hands out fresh pages
// that the system has cleared already, so nothing clears them a second time
// on this thread, and the engine's threads touch them first.
struct FreeBytes {
    void operator()(uint8_t* p) const { std::free(p); }
};
using ZeroedBytes = std::unique_ptr<uint8_t[], FreeBytes>;

ZeroedBytes zeroedBytes(int64_t n, int64_t need) {
    if (n < 0) return nullptr;
    // A large calloc is fresh memory the engine's threads touch first.
    ZeroedBytes bytes(static_cast<uint8_t*>(std::calloc(size_t(std::max<int64_t>(n, 1)), 1)));
    if (!bytes) noteShort(need);
    tv::advise_huge_pages(bytes.get(), size_t(n), size_t(32) << 20);
    return bytes;
}

// The first `bytes` bytes of `data` as a QByteArray, copied on the threads.
QByteArray copyOut(const uint8_t* data, int64_t bytes, int threads) {
    QByteArray result(qsizetype(bytes), Qt::Uninitialized);
    char* dst = result.data();
    tv::advise_huge_pages(dst, size_t(bytes), size_t(32) << 20);
    constexpr int64_t kBlock = int64_t(1) << 20;
    tv::parallel_rows(threads, 0, (bytes + kBlock - 1) / kBlock, [&](int64_t b0, int64_t b1) {
        const int64_t from = b0 * kBlock, to = std::min(bytes, b1 * kBlock);
        std::memcpy(dst + from, data + from, size_t(to - from));
    });
    return result;
}

}  // namespace

extern "C" void UpdateProgressMergeToHDR(int32_t* /*cancel*/, float fraction) {
    try {
        postProgress(nullptr, tr("Merging to HDR..."), QStringLiteral("none"), fraction * 100.0f);
    } catch (...) {
        // Nothing may cross the engine's C frames: the report is left out.
    }
}

extern "C" void UpdateProgressAlign(int32_t* /*cancel*/, float fraction) {
    try {
        postProgress(nullptr, tr("Aligning source images..."), QVariant(), fraction * 100.0f);
    } catch (...) {
        // Nothing may cross the engine's C frames: the report is left out.
    }
}

extern "C" void UpdateProgressFusionProc(int32_t* /*cancel*/, float fraction) {
    try {
        postProgress(nullptr, tr("Fusing images") + "...", QVariant(), fraction * 100.0f);
    } catch (...) {
        // Nothing may cross the engine's C frames: the report is left out.
    }
}

extern "C" void UpdateProgressZizudirEvozivizProc(int32_t* /*cancel*/, float fraction) {
    try {
        postProgress(nullptr, tr("Tone Mapping with Zizudir Evoziviz") + "...", QVariant(),
                     fraction * 100.0f);
    } catch (...) {
        // Nothing may cross the engine's C frames: the report is left out.
    }
}

extern "C" void UpdateProgressDevarezeRivudoridProc(int32_t* /*cancel*/, float fraction) {
    try {
        postProgress(nullptr, tr("Tone Mapping with Devareze Rivudorid") + "...", QVariant(),
                     fraction * 100.0f);
    } catch (...) {
        // Nothing may cross the engine's C frames: the report is left out.
    }
}

QList<int32_t> ghostPlanePhotos(const QVariantMap& info) {
    QList<int32_t> list;
    if (!info.contains("ghostMask") || !info.contains("indexFixedExpo")) return list;
    const QByteArray bytes = info.value("indexFixedExpo").toByteArray();
    list.resize(bytes.size() / 4);
    std::memcpy(list.data(), bytes.constData(), size_t(list.size()) * 4);
    return list;
}

void MergeToHDR::setImageDims(const QByteArray& record) {
    if (record.size() < 16) return;
    int32_t v[4];
    std::memcpy(v, record.constData(), sizeof v);
    setImageDims(v[0], v[1], v[2], v[3]);
}

void MergeToHDR::setImageDims(int width, int height, int spp, int bps) {
    iMax_ = width;
    jMax_ = height;
    spp_ = spp;
    bps_ = bps;
}

QByteArray MergeToHDR::makeCurve(float exponent, int /*batch*/) const {
    const int N = bps_ == 16 ? 65536 : 256;
    QByteArray out(qsizetype(N) * 4, '\0');
    float* c = reinterpret_cast<float*>(out.data());
    const float step = 1.0f / float(N);
    for (int i = 1; i < N; ++i) c[i] = float(std::pow(double(float(i) * step), double(exponent)));
    c[0] = c[1];
    return out;
}

namespace {

// The thread count of the merge's heavy steps: the caller's, else the
// user's "MaxNumberOfCores", else every processor on line (1 when unknown).
int mergeThreads(int requested) {
    if (requested > 0) return std::min(requested, 256);
    if (UserDefaults::standard().hasKey(DefaultsKey::kMaxNumberOfCores)) {
        const qint64 n = UserDefaults::standard().integerForKey(DefaultsKey::kMaxNumberOfCores);
        if (n > 0) return int(std::min<qint64>(n, 256));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(std::min<long>(online, 256)) : 1;
}

// The engine's merge keeps the luminance of two blocks of 512 rows and the
// extremes of every row beside its output.
int64_t mergeWork(int64_t w, int64_t h) {
    return 2 * 512 * 4 * w + 16 * h;
}

// What a merge of this set holds at its peak, the engine's work included.
// Its memory line states this whichever buffer ran short, so that the need
// it tells is the same under every limit. `planes` is the number of ghost
// planes (mode 1 or 2).
int64_t mergeNeed(int64_t w, int64_t h, int spp, int bps, int mode, int64_t planes) {
    const int64_t lut = int64_t(4) << bps;
    if (mode <= 0) return 4 * w * h + lut + mergeWork(w, h);
    const int64_t out = 4 * std::max(3, spp) * pyramidPixels(w, h);
    const int64_t masks = planes * (w * h / 8 + 1);
    // The ghost detection's difference map and its levels.
    const int64_t detect = mode == 2 ? w * h * 4 / 3 : 0;
    // The deghosting's input (the plane photographs at 8 bits and the set
    // merged once more), then the blend's weight planes and level buffers.
    const int64_t input = planes * w * h * 3 + 4 * w * h;
    const int64_t blend = 14 * w * h;
    return out + masks + std::max(detect, input + lut + std::max(mergeWork(w, h), blend));
}

}  // namespace

QByteArray MergeToHDR::mergeImagesToHDR(int batch, const void* src, size_t srcBytes,
                                        int exposuresKnown, float evStep,
                                        const GhostRequest* ghost) {
    mergeShort = -1;
    mergeAlerted = false;
    withoutGhostRemoval_ = false;
    const int threads = mergeThreads(threads_);
    wq_hdr_merge_set_threads(threads);
    wq_ghost_detect_set_threads(threads);
    wq_deghost_set_threads(threads);
    const int W = iMax_, H = jMax_, K = kMax_;
    if (W < 1 || H < 1 || K < 1 || spp_ < 1 || (bps_ != 8 && bps_ != 16) || !src) return {};
    const int64_t photoBytes = int64_t(W) * H * spp_ * (bps_ / 8);
    if (int64_t(srcBytes) / K < photoBytes) return {};  // fewer photographs than announced
    if (exposuresKnown > 0 && deltaT_.size() < size_t(K)) return {};

    std::vector<int> photoPerPlane(size_t(K), -1);
    std::vector<float> expo(size_t(K), 0.0f), expoPerPlane(size_t(K), 0.0f);
    float ev = evStep;
    if (exposuresKnown > 0) {
        std::copy(deltaT_.begin(), deltaT_.begin() + K, expo.begin());
        ev = -1.0f;
    }
    const int64_t P = pyramidPixels(W, H);
    const int mode = ghost ? ghost->mode : 0;
    int64_t planeCount = 1;
    if (mode == 1) {
        std::vector<int> distinct(assigned_.begin(), assigned_.end());
        std::sort(distinct.begin(), distinct.end());
        planeCount =
            std::max<int64_t>(1, std::unique(distinct.begin(), distinct.end()) - distinct.begin());
    }
    const int64_t need = mergeNeed(W, H, spp_, bps_, mode, planeCount);
    WQProgressCallback progress = (batch == 0 && K >= 2) ? UpdateProgressMergeToHDR : nullptr;

    HdrMergeStats stats{0, 0, 0};
    if (mode <= 0) {
        // The merge writes every byte of its RGBE rows: it goes straight
        // into the result, whose pages its threads touch first.
        QByteArray result;
        try {
            result = QByteArray(qsizetype(int64_t(4) * W * H), Qt::Uninitialized);
        } catch (const std::bad_alloc&) {
            noteShort(need);
            return {};
        }
        tv::advise_huge_pages(result.data(), size_t(result.size()), size_t(32) << 20);
        std::vector<float> lut;
        if (!tryAssign(lut, size_t(1) << bps_, need)) return {};
        const int merged =
            wq_hdr_merge(progress, 0, K, W, H, spp_, ev, bps_, 0, lut.data(), expo.data(), src,
                         &stats, reinterpret_cast<uint8_t*>(result.data()));
        if (merged == -4) noteShort(need);
        if (merged < 0) return {};
        imMin_ = stats.minLum;
        imMax_ = stats.maxLum;
        imMoy_ = stats.meanLum;
        return result;
    }

    const ZeroedBytes out = zeroedBytes(int64_t(4) * std::max(3, spp_) * P, need);
    if (!out) return {};
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = 0;

    std::vector<float> params(60, 0.0f);
    const int64_t planeBytes = int64_t(W) * H / 8 + 1;
    std::vector<uint8_t> planes;
    int n = 0;
    if (mode == 2) {
        if (batch == 0) postProgress(nullptr, tr("Detecting ghosts..."), ghostsText(), -1.0f);
        if (!tryAssign(planes, size_t(planeBytes), need)) return {};
        params[0] = float(ghost->threshold);
        // A detection that refused the input leaves the mask clear: the
        // merge goes on without ghost removal, and says so. One that ran out
        // of memory ends the merge: a picture without ghost removal is not
        // the one asked for, and less memory must not change the picture.
        // A batch runs unattended: its own report line says so, no alert.
        const int detected = wq_ghost_detect(params.data(), K, W, H, spp_, bps_, ev, 0, expo.data(),
                                             src, planes.data());
        if (detected == -4) {
            noteShort(need);
            if (batch == 0) {
                mergeAlerted = true;
                Alerts::show(
                    tr("Error"),
                    tr("Insufficient memory to merge to HDR with deghosting. ") + "\r\n\r\n",
                    tr("OK"));
            }
            return {};
        }
        withoutGhostRemoval_ = detected < 0;
        // Stage marks for timing a run (shown with TONVANTARA_DEBUG=1).
        AppPaths::debugLine(QStringLiteral("Ghosts detected"));
        int base = indexBasePhoto_;
        if (base < 0 || base >= K) {
            std::vector<int32_t> order(size_t(K), 0);
            fClassementCroissant(K, expo.data(), order.data());
            base = order[size_t(K / 2)];
            setIndexBasePhoto(base);
        }
        photoPerPlane[0] = base;
        n = 1;
    } else {
        if (ghostedMasks_.isEmpty() || ghostedMasks_.size() != assigned_.size()) return {};
        std::vector<int> list;
        for (int p : assigned_) {
            if (p < 0 || p >= K) return {};  // a region must name one of the photographs
            if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
        }
        n = int(list.size());
        if (!tryAssign(planes, size_t(n * planeBytes), need)) return {};
        const int64_t pixels = int64_t(W) * H;
        for (qsizetype i = 0; i < ghostedMasks_.size(); ++i) {
            const QByteArray& m = ghostedMasks_[i];
            if (m.size() < (pixels + 7) / 8) return {};  // a mask of another size
            const int pos = int(std::find(list.begin(), list.end(), assigned_[i]) - list.begin());
            const uint8_t* mb = reinterpret_cast<const uint8_t*>(m.constData());
            const int64_t off = int64_t(pos) * pixels;
            for (int64_t q = 0; q < pixels; ++q)
                if (mb[q >> 3] & (0x80 >> (q & 7))) {
                    const int64_t bit = off + q;
                    planes[size_t(bit >> 3)] |= uint8_t(0x80 >> (bit & 7));
                }
        }
        for (int k = 0; k < n; ++k) photoPerPlane[size_t(k)] = list[size_t(k)];
    }

    QVariantMap info;
    // Plane m starts at bit m x W x H (the engine's layout): the planes take
    // ceil(n x W x H / 8) bytes together, the last byte of one plane shared
    // with the next when W x H is not a multiple of 8.
    info["ghostMask"] = QByteArray(reinterpret_cast<const char*>(planes.data()),
                                   qsizetype((int64_t(n) * W * H + 7) / 8));
    info["indexFixedExpo"] =
        QByteArray(reinterpret_cast<const char*>(photoPerPlane.data()), qsizetype(K) * 4);
    setFinalGhostingMaskInfo(info);

    // The deghosting input: the n plane photographs at 8 bits (3 samples),
    // then the merge of the whole set.
    const int64_t img8 = int64_t(W) * H * 3;
    ZeroedBytes input = zeroedBytes(n * img8 + int64_t(4) * W * H, need);
    if (!input) return {};
    {
        std::vector<float> lut;
        if (!tryAssign(lut, size_t(1) << bps_, need)) return {};
        // A merge that failed leaves its part of the input black: the
        // deghosting would make a black image of it and report success.
        const int merged = wq_hdr_merge(nullptr, 0, K, W, H, spp_, ev, bps_, 0, lut.data(),
                                        expo.data(), src, &stats, input.get() + n * img8);
        if (merged == -4) noteShort(need);
        if (merged < 0) return {};
    }
    AppPaths::debugLine(QStringLiteral("Set merged for the deghosting"));
    const int s1 = (spp_ - 1) / 2, s2 = spp_ - 1;
    for (int k = 0; k < n; ++k) {
        const int photo = photoPerPlane[size_t(k)];
        uint8_t* d = input.get() + k * img8;
        const uint8_t* base = static_cast<const uint8_t*>(src) + photo * photoBytes;
        const int64_t w = W;
        tv::parallel_rows(threads, 0, H, [&](int64_t y0, int64_t y1) {
            if (bps_ == 8) {
                for (int64_t p = y0 * w; p < y1 * w; ++p) {
                    d[3 * p] = base[p * spp_];
                    d[3 * p + 1] = base[p * spp_ + s1];
                    d[3 * p + 2] = base[p * spp_ + s2];
                }
            } else {
                const uint16_t* s = reinterpret_cast<const uint16_t*>(base);
                for (int64_t p = y0 * w; p < y1 * w; ++p) {
                    d[3 * p] = uint8_t(s[p * spp_] >> 8);
                    d[3 * p + 1] = uint8_t(s[p * spp_ + s1] >> 8);
                    d[3 * p + 2] = uint8_t(s[p * spp_ + s2] >> 8);
                }
            }
        });
        expoPerPlane[size_t(k)] = expo[size_t(photo)];
    }
    if (batch == 0) postProgress(this, tr("Merging to HDR..."), ghostsText(), -1.0f);

    const int r = wq_deghost(progress, params.data(), n + 1, W, H, 0, opt, 0, 3, 32, 32, 16, 32, P,
                             0, expoPerPlane.data(), input.get(), photoPerPlane.data(),
                             planes.data(), &stats, out.get());
    input.reset();
    planes.clear();
    if (r < 0) {
        if (r == -4) noteShort(need);
        const QString message =
            r == -4 ? tr("Insufficient memory to merge to HDR with deghosting. ") + "\r\n\r\n"
                    : tr("Error when merging to HDR with deghosting - error code is: %1").arg(r);
        if (batch == 0) {
            mergeAlerted = true;
            Alerts::show(tr("Error"), message, tr("OK"));
        }
        return {};
    }
    imMin_ = stats.minLum;
    imMax_ = stats.maxLum;
    imMoy_ = stats.meanLum;
    try {
        return copyOut(out.get(), int64_t(4) * W * H, threads);
    } catch (const std::bad_alloc&) {
        noteShort(int64_t(4) * W * H);
        return {};
    }
}

int64_t MergeToHDR::lastMemoryShort() {
    return mergeShort;
}

bool MergeToHDR::lastMergeAlerted() {
    return mergeAlerted;
}

int64_t MergeToHDR::caWorkBytes(int64_t w, int64_t h) {
    // Its float planes, the patches it measures and their cell grid.
    return 16 * w * h + (int64_t(8) << 20);
}

int64_t MergeToHDR::hdrNoiseWorkBytes(int64_t w, int64_t h) {
    // Its float planes for the chroma and luma passes and their statistics.
    return 29 * w * h;
}

namespace {

MergeToHDR::StepObserver& stepObserver() {
    static MergeToHDR::StepObserver observer;
    return observer;
}

}  // namespace

void MergeToHDR::setStepObserver(StepObserver observer) {
    stepObserver() = std::move(observer);
}

bool MergeToHDR::reduceCAorNoise(QByteArray& rgbe, bool batch, int reduceCA, int strength) {
    mergeShort = -1;
    memoryAlert_.clear();
    const int64_t expected = int64_t(4) * iMax_ * jMax_;
    if (rgbe.size() != expected || expected == 0) {
        AppPaths::logLine(
            QStringLiteral("rgbeData len is %1  while %2 expected").arg(rgbe.size()).arg(expected));
        return true;
    }
    // A step the user asked for that runs out of memory is not left out in
    // silence: the image is not the one asked for. The alert tells what the
    // step needs, as the merge's does, so that the user knows how much to
    // free; it shows once the step's own buffers are given back.
    const int steps = reductionSteps(rgbe, batch, reduceCA, strength);
    if (steps == kReduced) return true;
    const bool caShort = steps == kCAShort;
    const int64_t need =
        expected + (caShort ? caWorkBytes(iMax_, jMax_) : hdrNoiseWorkBytes(iMax_, jMax_));
    noteShort(need);
    const QString text = caShort ? tr("Insufficient memory for chromatic aberrations reduction")
                                 : tr("Insufficient memory for noise reduction");
    memoryAlert_ = QString("%1 (%2)").arg(text, QString::fromStdString(tv::memory_need(need)));
    if (!batch && showsAlerts_) Alerts::show(tr("Error"), memoryAlert_, tr("OK"));
    return false;
}

int MergeToHDR::reductionSteps(QByteArray& rgbe, bool batch, int reduceCA, int strength) {
    const int64_t expected = int64_t(4) * iMax_ * jMax_;
    const auto starts = [](const char* step) {
        if (const StepObserver& o = stepObserver()) o(step);
    };
    std::vector<float> scratch;  // float-aligned, 4 x W x H bytes
    try {
        starts(reduceCA ? "chromatic aberrations reduction" : "HDR noise reduction");
        scratch.assign(size_t(iMax_) * jMax_, 0.0f);
    } catch (const std::bad_alloc&) {
        return reduceCA ? kCAShort : kNoiseShort;
    }
    uint8_t* img = reinterpret_cast<uint8_t*>(rgbe.data());
    if (reduceCA) {
        if (!batch)
            postProgress(this, tr("Reducing chromatic aberrations on HDR image..."), QVariant(),
                         -1.0f);
        const int r = ca_correct(iMax_, jMax_, 4 * iMax_, 32, nullptr, img, 0, scratch.data());
        if (r == -4) return kCAShort;
        if (r > 0) std::memcpy(img, scratch.data(), size_t(expected));
    }
    if (strength > 0) {
        if (reduceCA) {
            try {
                starts("HDR noise reduction");
            } catch (const std::bad_alloc&) {
                return kNoiseShort;
            }
        }
        if (!batch) postProgress(this, tr("Reducing noise on HDR image..."), QVariant(), -1.0f);
        const int r = denoise1(strength, iMax_, jMax_, 4 * iMax_, 3, 32, img,
                               reinterpret_cast<uint8_t*>(scratch.data()));
        if (r == -4) return kNoiseShort;
        if (r > 0) std::memcpy(img, scratch.data(), size_t(expected));
    }
    return kReduced;
}
