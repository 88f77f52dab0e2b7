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

}  // namespace

std::unique_ptr<WQBitmap> FileUtils::bmpFromRAW(const QString& path, QByteArray& rawInfoData,
                                                const QVariantMap& dico) {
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
    std::vector<uint8_t> buf;
    try {
        buf.assign(size_t(pixels) * 8, 0);
    } catch (const std::bad_alloc&) {
        AppPaths::logLine(QString::asprintf(
            "insufficient memory for bmpFromRAW conversionBuf of size %d x %d  - %zu", info.v[4],
            info.v[5], size_t(pixels) * 8));
        return nullptr;
    }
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
    // A failed conversion gives no bitmap (an all-zero image is no result).
    if (raw_convert(threads, cpath.constData(), &params, &info, 0, 0, buf.data()) <= 0)
        return nullptr;
    std::memcpy(rawInfoData.data(), &info, sizeof info);
    int W = info.v[0], H = info.v[1];
    if (W < 1 || H < 1 || int64_t(W) * H > pixels) return nullptr;

    if (dico.value("FlipNeeded").toInt() == 1 && (flip == 4 || flip == 5 || flip == 6)) {
        try {
            std::vector<uint8_t> scratch(size_t(W) * H * 6, 0);
            const int angle = flip == 6 ? 90 : flip == 4 ? -90 : 270;
            if (wq_rotate(angle, W, H, 3, 16, buf.data(), scratch.data()) > 0) {
                std::memcpy(buf.data(), scratch.data(), scratch.size());
                std::swap(W, H);
            }
        } catch (const std::bad_alloc&) {
        }
    }

    const QVariantMap lens = dico.value("LensCorrectionInfo").toMap();
    if (lens.contains("LensCorrectionIndex") && lens.value("LensCorrectionIndex").toInt() >= 0) {
        char model[65], lensText[65];
        text65(lens.value("CameraModel"), model);
        text65(lens.value("LensInfo"), lensText);
        try {
            std::vector<uint8_t> out(size_t(W) * H * 6, 0);
            int32_t geometry[3] = {W, H, 3 * W};
            if (lensCorrectionWithLens(
                    cpath.constData(), model, lensText, lens.value("LensCorrectionIndex").toInt(),
                    geometry, 0, lens.value("Aperture").toFloat(),
                    lens.value("FocalLength").toFloat(), 3, 16, buf.data(), out.data()) == 1 &&
                geometry[0] >= 1 && geometry[1] >= 1 &&
                int64_t(geometry[0]) * geometry[1] <= int64_t(W) * H) {
                W = geometry[0];
                H = geometry[1];
                // Rows of the corrected image are geometry[2] samples apart.
                for (int y = 0; y < H; ++y)
                    std::memmove(buf.data() + size_t(y) * W * 6,
                                 out.data() + size_t(y) * geometry[2] * 2, size_t(W) * 6);
            }
        } catch (const std::bad_alloc&) {
        }
    }

    auto bmp = WQBitmap::make(W, H, 3, 16, false, QStringLiteral("NSCalibratedRGBColorSpace"));
    if (!bmp) {
        AppPaths::logLine(
            QString::asprintf("insufficient memory for bmpFromRAW rawRep of size %d x %d", W, H));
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
