// The raw-decoder parts of FileUtils (library tv_shell_raw): the raw probe
// of TIFF names and the conversion of raw files to bitmaps.
#include "FileUtils.h"

#include "AppPaths.h"
#include "Keys.h"
#include "Manip.h"
#include "UserDefaults.h"
#include "wq_lens.h"
#include "wq_raw.h"
#include "wq_rawconv.h"
#include "wq_rotate.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

int FileUtils::determineTypeFichier(const QString& path) {
    const int code = fileTypeForExtension(path);
    if (code != 1 || UserDefaults::standard().isNo(DefaultsKey::kTifAsRaw)) return code;
    RawInfo info;
    ColorSpaceInfo cs;
    std::memset(&info, 0, sizeof info);
    std::memset(&cs, 0, sizeof cs);
    cs.v[0] = 1.0f;
    if (get_raw_info(QFile::encodeName(path).constData(), &cs, &info) == kRawIdentified &&
        info.v[10] == 45)
        return 19;
    return 1;
}

namespace {

// A 65-byte zero-padded text of the lens dictionaries; empty when the data
// has another length.
void text65(const QVariant& v, char out[65]) {
    std::memset(out, 0, 65);
    const QByteArray d = v.toByteArray();
    if (d.size() == 65) std::memcpy(out, d.constData(), 64);
}

// Raw images beyond this many pixels are not photographs we can hold.
constexpr int64_t kMaxRawPixels = int64_t(1) << 29;

FileUtils::RawStepObserver& rawStepObserver() {
    static FileUtils::RawStepObserver observer;
    return observer;
}

// A step asked for takes `bytes` more beside the `held` it has: its
// buffer, or the step's need (the whole) when memory ran out.
template <typename Fill>
bool rawStep(const char* step, int64_t held, int64_t bytes, int64_t* need, Fill&& fill) {
    try {
        if (const FileUtils::RawStepObserver& o = rawStepObserver()) o(step);
        fill();
        return true;
    } catch (const std::bad_alloc&) {
        AppPaths::logLine(QString::asprintf("insufficient memory for bmpFromRAW %s (%lld bytes)",
                                            step, static_cast<long long>(held + bytes)));
        if (need) *need = held + bytes;
        return false;
    }
}

}  // namespace

void FileUtils::setRawStepObserver(RawStepObserver observer) {
    rawStepObserver() = std::move(observer);
}

std::unique_ptr<WQBitmap> FileUtils::bmpFromRAW(const QString& path, QByteArray& rawInfoData,
                                                const QVariantMap& dico, int64_t* memoryNeed) {
    if (!dico.contains("ConversionType")) return nullptr;
    if (rawInfoData.size() < qsizetype(sizeof(RawInfo))) return nullptr;
    RawInfo info;
    std::memcpy(&info, rawInfoData.constData(), sizeof info);
    AppPaths::logLine(QString::asprintf(
        "FileUtils bmpFromRaw - before conversion:  %d x %d    -  %d x %d  - flip: %d", info.v[0],
        info.v[1], info.v[4], info.v[5], info.v[18]));
    const int flip = info.v[18];
    const int64_t pixels = std::max(int64_t(info.v[0]) * info.v[1], int64_t(info.v[4]) * info.v[5]);
    if (info.v[0] < 0 || info.v[1] < 0 || info.v[4] < 0 || info.v[5] < 0 || pixels < 1 ||
        pixels > kMaxRawPixels)
        return nullptr;
    // Every step below that memory does not allow ends the conversion with
    // no bitmap and the step's need: a photograph left unturned or
    // uncorrected would pass for the one asked for.
    std::vector<uint8_t> buf;
    const int64_t bufBytes = pixels * 8;
    if (!rawStep("raw conversion", 0, bufBytes, memoryNeed,
                 [&] { buf.assign(size_t(bufBytes), 0); }))
        return nullptr;
    int type = dico.value("ConversionType").toInt();
    if (type < 0 || type > 2) type = 0;
    RawConvParams params;
    params.v[0] = type;
    params.v[1] = dico.contains("OutputColorSpace") ? dico.value("OutputColorSpace").toInt() : 1;
    params.v[2] = dico.value("Temperature").toInt();
    params.v[3] = dico.value("HighlightRecoveryNeeded").toInt() == 1 ? 1 : 0;
    int threads = 0;
    if (UserDefaults::standard().hasKey(DefaultsKey::kMaxNumberOfCores))
        threads = int(std::min<qint64>(
            32, UserDefaults::standard().integerForKey(DefaultsKey::kMaxNumberOfCores)));

    const QByteArray cpath = QFile::encodeName(path);
    // A failed conversion gives no bitmap (an all-zero image is no result);
    // one the memory did not allow gives its need beside the buffer.
    const int32_t rows = raw_convert(threads, cpath.constData(), &params, &info, 0, 0, buf.data());
    if (rows == kRawConvertNoMemory && memoryNeed)
        *memoryNeed = bufBytes + raw_convert_need(info.v[4], info.v[5]);
    if (rows <= 0) return nullptr;
    std::memcpy(rawInfoData.data(), &info, sizeof info);
    int W = info.v[0], H = info.v[1];
    if (W < 1 || H < 1 || int64_t(W) * H > pixels) return nullptr;
    const int64_t imageBytes = int64_t(W) * H * 6;

    if (dico.value("FlipNeeded").toInt() == 1 && (flip == 4 || flip == 5 || flip == 6)) {
        std::vector<uint8_t> scratch;
        if (!rawStep("raw upright", bufBytes, imageBytes, memoryNeed,
                     [&] { scratch.assign(size_t(imageBytes), 0); }))
            return nullptr;
        const int angle = flip == 6 ? 90 : flip == 4 ? -90 : 270;
        if (wq_rotate(angle, W, H, 3, 16, buf.data(), scratch.data()) > 0) {
            std::memcpy(buf.data(), scratch.data(), scratch.size());
            std::swap(W, H);
        }
    }

    const QVariantMap lens = dico.value("LensCorrectionInfo").toMap();
    if (lens.contains("LensCorrectionIndex") && lens.value("LensCorrectionIndex").toInt() >= 0) {
        char model[65], lensText[65];
        text65(lens.value("CameraModel"), model);
        text65(lens.value("LensInfo"), lensText);
        std::vector<uint8_t> out;
        if (!rawStep("lens correction", bufBytes, imageBytes, memoryNeed,
                     [&] { out.assign(size_t(imageBytes), 0); }))
            return nullptr;
        int32_t geometry[3] = {W, H, 3 * W};
        const int32_t corrected = lensCorrectionWithLens(
            cpath.constData(), model, lensText, lens.value("LensCorrectionIndex").toInt(), geometry,
            0, lens.value("Aperture").toFloat(), lens.value("FocalLength").toFloat(), 3, 16,
            buf.data(), out.data());
        if (corrected == -4) {
            // The correction's own work did not fit beside its buffers.
            AppPaths::logLine("insufficient memory for bmpFromRAW lens correction");
            if (memoryNeed) *memoryNeed = bufBytes + imageBytes;
            return nullptr;
        }
        if (corrected == 1 && geometry[0] >= 1 && geometry[1] >= 1 &&
            int64_t(geometry[0]) * geometry[1] <= int64_t(W) * H) {
            W = geometry[0];
            H = geometry[1];
            // Rows of the corrected image are geometry[2] samples apart.
            for (int y = 0; y < H; ++y)
                std::memmove(buf.data() + size_t(y) * W * 6,
                             out.data() + size_t(y) * geometry[2] * 2, size_t(W) * 6);
        }
    }

    auto bmp = WQBitmap::make(W, H, 3, 16, false, QStringLiteral("NSCalibratedRGBColorSpace"));
    if (!bmp) {
        AppPaths::logLine(
            QString::asprintf("insufficient memory for bmpFromRAW rawRep of size %d x %d", W, H));
        if (memoryNeed) *memoryNeed = bufBytes + int64_t(W) * H * 6;
        return nullptr;
    }
    std::memcpy(bmp->pixels.data(), buf.data(), size_t(W) * H * 6);
    return bmp;
}

QString FileUtils::rawProblem(const QString& path, QByteArray* rawInfoData) {
    const auto tr = [](const char* text) {
        return QCoreApplication::translate("RawController", text);
    };
    RawInfo info;
    ColorSpaceInfo cs;
    std::memset(&info, 0, sizeof info);
    std::memset(&cs, 0, sizeof cs);
    cs.v[0] = 1.0f;
    const int32_t id = path.isEmpty()
                           ? kRawCannotOpen
                           : get_raw_info(QFile::encodeName(path).constData(), &cs, &info);
    if (rawInfoData) *rawInfoData = QByteArray(reinterpret_cast<const char*>(&info), sizeof info);
    if (id == kRawCannotOpen) return tr("The file cannot be read.");
    if (id < 0) return tr("It is not a raw photograph this program can decode.");
    // Even compressed, sensor data takes half a bit a pixel or more.
    const int64_t sensorPixels = int64_t(std::max(info.v[4], 0)) * std::max(info.v[5], 0);
    if (QFileInfo(path).size() < sensorPixels / 16)
        return tr("The file holds too little data for its %1 x %2 pixels: it was stripped or cut "
                  "short.")
            .arg(info.v[4])
            .arg(info.v[5]);
    return QString();
}
