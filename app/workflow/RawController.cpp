/*
 * Turns one camera raw file into a 16-bit RGB bitmap according to the stored single-raw options.
 * runRawProcessing drives it: the options become a conversion request, the file is identified and
 * converted, and the pixels are then enhanced in place, optionally turned into four exposures, and
 * cleaned. A failure up to the conversion ends the run with a reason; after it, an optional step
 * that lacks memory or reports an error is skipped and the photograph is kept. The results stay in
 * members that the caller reads once the run has returned.
 */
#include "RawController.h"

#include "AppPaths.h"
#include "FileUtils.h"
#include "Keys.h"
#include "Manip.h"
#include "NotificationCenter.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "wq_ca.h"
#include "wq_enhance.h"
#include "wq_memory.h"
#include "wq_noise.h"
#include "wq_pseudo_bracket.h"
#include "wq_raw.h"
#include "wq_types.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

QString trRaw(const char* text) {
    return QCoreApplication::translate("RawController", text);
}

// Gives v exactly n zeroed elements, dropping what it held. When the memory is not there it leaves
// v empty and returns false, which lets runRawProcessing skip an optional step instead of giving
// up the photograph.
template <typename T>
bool tryResize(std::vector<T>& v, size_t n) {
    try {
        v.assign(n, T{});
        return true;
    } catch (const std::bad_alloc&) {
        v.clear();
        return false;
    }
}

}  // namespace

// The thread count is read once here, so a changed setting reaches only converters created later.
RawController::RawController() : nbProc_(threadCount()) {}

int RawController::threadCount() {
    const UserDefaults& d = UserDefaults::standard();
    if (!d.hasKey(DefaultsKey::kMaxNumberOfCores)) return 1;
    return int(std::clamp<qint64>(d.integerForKey(DefaultsKey::kMaxNumberOfCores), 1, 32));
}

// wb is the menu position that RawOptionsPage stores, so the cases must keep the menu's order.
// Only 7 reads customTemperature: 3 gives 6500 whatever was typed.
int RawController::temperatureForWB(int wb, int customTemperature, int current) {
    switch (wb) {
        case 0:
            return 0;
        case 1:
            return -1;
        case 2:
            return 5500;
        case 3:
            return 6500;
        case 4:
            return 7500;
        case 5:
            return 2850;
        case 6:
            return 3800;
        case 7:
            return customTemperature;
        default:
            return current;
    }
}

QVariantMap RawController::conversionRequest(const QVariantMap& options, int temperature) {
    if (options.isEmpty()) return {};
    const QVariantMap rcs = options.value("RawConversionSettings").toMap();
    QVariantMap r;
    // A signed byte, as the option was stored.
    r["ConversionType"] = int(int8_t(options.value("EnableFusion").toInt()));
    r["Temperature"] = temperature;
    r["OutputColorSpace"] = rcs.value("OutputColorSpace").toInt();
    r["FlipNeeded"] = 1;
    r["HighlightRecoveryNeeded"] = 1;
    if (options.contains("LensCorrectionInfo"))
        r["LensCorrectionInfo"] = options.value("LensCorrectionInfo");
    return r;
}

// There is no WB key here, so runRawProcessing leaves valTemperature_ alone; on a first run that
// is 0, the same value choice 0 gives.
QVariantMap RawController::defaultOptions() {
    return QVariantMap{{"EnableFusion", 0},
                       {"ShowMoreOptions", 0},
                       {"NeedNoiseReduction", 0},
                       {"NoiseReductionStrength", 100.0f},
                       {"NeedCAReduction", 0},
                       {"RawConversionSettings",
                        QVariantMap{{"OutputColorSpace", 0}, {"ApplyLensCorrection", 0}}}};
}

QByteArray RawController::metadataFromRawInfo(const QByteArray& rawInfo) {
    if (rawInfo.size() < qsizetype(sizeof(RawInfo))) return {};
    RawInfo ri;
    std::memcpy(&ri, rawInfo.constData(), sizeof ri);
    int32_t m[60];
    std::memset(m, 0, sizeof m);
    // Writes a numerator and, only when it is positive, the denominator 100000 in the next slot. A
    // value of 0 or less keeps the denominator at 0, which quotient in RawOptionsPage.cpp turns
    // into 0 instead of dividing.
    auto rational = [&](int slot, int from) {
        m[slot] = ri.v[from];
        if (ri.v[from] > 0) m[slot + 1] = 100000;
    };
    rational(0, 7);
    rational(2, 8);
    m[5] = ri.v[9];
    rational(10, 11);
    m[12] = ri.v[12];
    rational(13, 13);
    m[15] = ri.v[14];
    // The block copied over the end fills the record exactly, 92 + 148 = 240 bytes, and leaves the
    // slots set above untouched, since byte 92 is the start of slot 23.
    QByteArray out(reinterpret_cast<const char*>(m), sizeof m);
    // The camera, the capture date and the lens texts.
    std::memcpy(out.data() + 92, rawInfo.constData() + 140, 148);
    return out;
}

// The curve is tabulated once per call, so pow runs per possible value and not per sample. Sample
// 655 lies below the 0.018 knee and becomes 4.5 * 655 = 2947 after truncation; the min keeps the
// top of the table within 16 bits.
void RawController::applyTransferCurve(uint16_t* samples, int64_t count) {
    std::vector<uint16_t> table(65536);
    for (int i = 0; i < 65536; ++i) {
        const double x = double(i) / 65536.0;
        const double y = x <= 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099;
        table[size_t(i)] = uint16_t(std::min(int(y * 65536.0), 65535));
    }
    for (int64_t k = 0; k < count; ++k) samples[k] = table[samples[k]];
}

// A status of -1 takes ProgressController::applyStatus into its branch for values not above 0, so
// the bar animates while the text changes.
void RawController::progress(const QString& text) const {
    NotificationCenter::defaultCenter().post(NotificationName::kProgressReportUpdated, this,
                                             {{"progressText", text}, {"progressStatus", -1}});
}

// The result of the run is dropped here; on a new converter a failure shows as a null
// rawProcessedRep() with failureReason() set.
void RawController::processRawConversionOutsideUI() {
    isRunOutsideUI_ = true;
    runRawProcessing();
}

bool RawController::runRawProcessing() {
    // 1. The options.
    const UserDefaults& defaults = UserDefaults::standard();
    // A raw file opened before any single-raw options were stored is
    // converted with the defaults the Selected Photos dialog would store,
    // rather than refused.
    QVariantMap options = defaults.objectForKey("SingleRawProcessingOptions").toMap();
    if (options.isEmpty()) options = defaultOptions();
    failureReason_.clear();
    const QVariantMap rcs = options.value("RawConversionSettings").toMap();
    const bool fusion = options.value("EnableFusion").toInt() != 0;
    const bool noise = options.value("NeedNoiseReduction").toInt() != 0;
    const bool ca = options.value("NeedCAReduction").toInt() != 0;
    const int outColor = rcs.value("OutputColorSpace").toInt();
    if (rcs.contains("WB"))
        valTemperature_ = temperatureForWB(rcs.value("WB").toInt(),
                                           rcs.value("Temperature").toInt(), valTemperature_);
    // 2. The request (empty without options: the conversion refuses it).
    const QVariantMap request = conversionRequest(options, valTemperature_);

    // 3. Identification, and the file checked against its sensor's size.
    RawInfo info;
    std::memset(&info, 0, sizeof info);
    QByteArray identified;
    failureReason_ = FileUtils::rawProblem(filePath_, &identified);
    if (!failureReason_.isEmpty()) {
        AppPaths::logLine(QString("RawController: %1: %2").arg(filePath_, failureReason_));
        return false;
    }
    std::memcpy(&info, identified.constData(), sizeof info);
    QByteArray rawInfoData(reinterpret_cast<const char*>(&info), sizeof info);

    // 4. Conversion.
    int64_t need = 0;
    std::unique_ptr<WQBitmap> bmp = FileUtils::bmpFromRAW(filePath_, rawInfoData, request, &need);
    // A null bitmap with need above 0 is tested first, because the general check further down
    // would catch it too and lose the amount of memory to report.
    if (!bmp && need > 0) {
        // A step asked for (turning upright, lens correction) that memory
        // did not allow: the photograph is not opened without it.
        failureReason_ = trRaw("Not enough memory to convert the raw photograph (%1).")
                             .arg(QString::fromStdString(tv::memory_need(need)));
        AppPaths::logLine(QString("RawController: %1: %2").arg(filePath_, failureReason_));
        return false;
    }
    if (!bmp || bmp->bitsPerSample != 16 || bmp->samplesPerPixel != 3) {
        failureReason_ = trRaw(
            "The raw data could not be converted (damaged data or not enough "
            "memory).");
        AppPaths::logLine(QString("RawController: %1 could not be converted%2")
                              .arg(filePath_, request.isEmpty() ? " (no single-raw options)" : ""));
        return false;
    }
    const int w = bmp->width, h = bmp->height;
    const int64_t samples = int64_t(w) * h * 3;
    auto* pixels = reinterpret_cast<uint16_t*>(bmp->pixels.data());

    // 5. The capture record.
    exifInfo_ = metadataFromRawInfo(rawInfoData);
    std::memcpy(&info, rawInfoData.constData(), sizeof info);

    // 6. Enhancement.
    enhanceRawConvertedImage(nbProc_, w, h, 16, pixels, float(info.v[19]) / 1000.0f, 2.0f);

    // 7. The derived exposures and the transfer curve of the linear data.
    if (fusion) {
        progress(trRaw("Enabling Exposure Fusion..."));
        DimParam dim;
        init_dim_param(&dim);
        dim.width = w;
        dim.height = h;
        dim.inBits = 16;
        dim.outBits = 8;
        dim.inRowLength = 3 * w;
        QByteArray fake;
        // Four exposures of one byte per sample: 6000 by 4000 pixels take 4 * 72,000,000 = 288
        // million bytes. Without that memory the exposures are left out and exposureCount_ is not
        // raised.
        try {
            fake = QByteArray(qsizetype(4) * samples, '\0');
        } catch (const std::bad_alloc&) {
            fake = QByteArray();
        }
        // The exposures are made from the linear samples, so this has to come before the transfer
        // curve, which is applied whether or not they succeed.
        if (!fake.isEmpty() && createFakeExposures(1, nullptr, pixels, fake.data(), dim) >= 0) {
            derivedFakeExposures_ = fake;
            exposureCount_ = 4;
        }
        applyTransferCurve(pixels, samples);
    }

    // 8. Chromatic aberrations and noise.
    if (ca || noise) {
        // Float-aligned, as the aberration step uses it as scratch first.
        std::vector<float> out;
        if (tryResize(out, size_t((samples * 2 + 3) / 4))) {
            const int64_t bytes = samples * 2;
            if (ca) {
                std::vector<float> work;
                // The scratch is 17 bytes per pixel, rounded up to whole floats. Above about 126
                // million pixels that no longer fits 32 bits, hence the int64_t.
                if (tryResize(work, size_t((int64_t(17) * w * h + 3) / 4))) {
                    progress(trRaw("Reducing chromatic aberrations..."));
                    // The copy back happens only on a return of 0 or more, so the output of a
                    // failed pass does not replace the pixels that the noise step reads next.
                    if (ca_correct(w, h, 3 * w * 2, 16, work.data(), pixels, 0, out.data()) >= 0)
                        std::memcpy(pixels, out.data(), size_t(bytes));
                }
            }
            if (noise) {
                const int tile = nbProc_ < 5 ? 1024 : 512;
                const int32_t need = mem4denoise(w, h, tile, nbProc_);
                std::vector<uint8_t> work;
                if (need > 0 && tryResize(work, size_t(need))) {
                    progress(trRaw("Reducing noise..."));
                    // out may still hold the result of the aberration step, so it is zeroed again
                    // before it is reused.
                    std::memset(out.data(), 0, out.size() * sizeof(float));
                    NoiseReductionParams p;
                    nr_def(&p);
                    // The stored percentage becomes a factor, 100 giving 1.0; without the key the
                    // value set by nr_def stays.
                    if (options.contains("NoiseReductionStrength"))
                        p.slot[0] = options.value("NoiseReductionStrength").toFloat() / 100.0f;
                    if (denoise2(w, h, 3, 3 * w, 16, tile, nbProc_, &p, work.data(), pixels,
                                 out.data()) >= 0)
                        std::memcpy(pixels, out.data(), size_t(bytes));
                }
            }
        }
    }

    // 9. The profile of the output colour space, with its real length.
    if (outColor >= 0 && outColor <= 2) {
        const QByteArray icc = Manip::profileData(outColor);
        if (!icc.isEmpty()) {
            profileData_ = icc;
            bmp->icc = icc;
        }
    }

    // 10. The result.
    rawProcessedRep_ = std::shared_ptr<WQBitmap>(std::move(bmp));
    return true;
}
