#include "BatchProcess.h"

#include <tiffio.h>
#include <unistd.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "AppPaths.h"
#include "BatchFileUtils.h"
#include "BatchUtils.h"
#include "MergeToHDR.h"
#include "MetaData.h"
#include "quarnel.h"
#include "wq_align.h"
#include "wq_exif.h"
#include "wq_expo.h"
#include "wq_finishing.h"
#include "wq_hdr_process.h"
#include "wq_jpeg.h"
#include "wq_noise.h"
#include "wq_preview.h"
#include "wq_radiance.h"
#include "wq_rgbe.h"
#include "wq_tiffinfo.h"
#include "wq_tiffwrite.h"
#include "wq_workdiv.h"
#include "wq_xmp.h"

namespace batchtool {
namespace {

constexpr int64_t kEightBitPixelLimit = 120000000;
constexpr size_t kBufferFloor = 135489024;

QByteArray fsPath(const QString& p) {
    return QFile::encodeName(p);
}

// A decoded photograph: interleaved RGB, 8 or 16 bits.
struct Decoded {
    int width = 0, height = 0, bps = 0;
    std::vector<uint8_t> pixels;  // width x height x 3 x bps / 8
    bool direct = false;          // decoded straight into the caller's buffer
};

// `into` (or null) receives an RGB photograph of intoWidth x intoHeight
// directly, saving a copy; other photographs land in out.pixels.
bool decodeJpeg(const QString& path, Decoded& out, uint8_t* into = nullptr, int intoWidth = 0,
                int intoHeight = 0) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() < 4 || f.size() > (1LL << 31) - 1) return false;
    const QByteArray data = f.readAll();
    int32_t w = 0, h = 0, comp = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    if (wqread_jpg_thumbnail(bytes, int32_t(data.size()), 1, &w, &h, &comp, nullptr, nullptr) <=
            0 ||
        w < 1 || h < 1 || (comp != 1 && comp != 3))
        return false;
    if (into != nullptr && comp == 3 && w == intoWidth && h == intoHeight) {
        int32_t hh = h;
        if (wqread_jpg_thumbnail(bytes, int32_t(data.size()), 0, &w, &hh, &comp, nullptr, into) < 0)
            return false;
        out.width = w;
        out.height = h;
        out.bps = 8;
        out.direct = true;
        return true;
    }
    std::vector<uint8_t> raw(size_t(w) * size_t(h) * size_t(comp));
    int32_t hh = h;
    if (wqread_jpg_thumbnail(bytes, int32_t(data.size()), 0, &w, &hh, &comp, nullptr, raw.data()) <
        0)
        return false;
    out.width = w;
    out.height = h;
    out.bps = 8;
    out.pixels.resize(size_t(w) * size_t(h) * 3);
    if (comp == 3) {
        out.pixels = std::move(raw);
    } else {
        for (size_t i = 0; i < size_t(w) * size_t(h); ++i)
            out.pixels[3 * i] = out.pixels[3 * i + 1] = out.pixels[3 * i + 2] = raw[i];
    }
    return true;
}

void silentTiffHandler(const char*, const char*, va_list) {}

bool decodeTiff(const QString& path, Decoded& out) {
    TIFFSetWarningHandler(silentTiffHandler);
    TIFF* tif = TIFFOpen(fsPath(path).constData(), "r");
    if (tif == nullptr) return false;
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 1, planar = PLANARCONFIG_CONTIG, photometric = 0, format = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    const bool ok = w >= 1 && h >= 1 && w <= 65535 && h <= 65535 && (bps == 8 || bps == 16) &&
                    spp >= 1 && spp <= 4 && planar == PLANARCONFIG_CONTIG && format == 1 &&
                    (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_MINISBLACK);
    if (!ok) {
        TIFFClose(tif);
        return false;
    }
    const tmsize_t line = TIFFScanlineSize(tif);
    const size_t bytesPer = bps / 8;
    if (line < tmsize_t(size_t(w) * spp * bytesPer)) {
        TIFFClose(tif);
        return false;
    }
    std::vector<uint8_t> row(static_cast<size_t>(line));
    out.width = int(w);
    out.height = int(h);
    out.bps = bps;
    out.pixels.assign(size_t(w) * h * 3 * bytesPer, 0);
    const int colours = spp >= 3 ? 3 : 1;
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0) {
            TIFFClose(tif);
            return false;
        }
        uint8_t* dst = out.pixels.data() + size_t(y) * w * 3 * bytesPer;
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                std::memcpy(dst + (size_t(x) * 3 + c) * bytesPer,
                            row.data() + (size_t(x) * spp + (colours == 3 ? c : 0)) * bytesPer,
                            bytesPer);
    }
    TIFFClose(tif);
    return true;
}

}  // namespace

int BatchProcess::processorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return 1;  // unreadable: one thread, never none
    return int(std::min<long>(n, 32));
}

BatchProcess::BatchProcess() : images_(nullptr, std::free) {
    // Each piece is one log line; its own line end is not repeated.
    sink_ = [](const QString& piece) {
        QString line = piece;
        while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r'))) line.chop(1);
        AppPaths::logLine(line);
    };
    nbProc_ = processorCount();
}

BatchProcess::~BatchProcess() = default;

void BatchProcess::append(const QString& line) {
    if (sink_) sink_(line);
}

void BatchProcess::populateFinishingTouchData(const QVariantMap& f) {
    if (!f.contains(QStringLiteral("NeedFinishing")) ||
        f.value(QStringLiteral("NeedFinishing")).toInt() != 1)
        return;
    auto num = [&](const char* key, double fallback) {
        const QString k = QString::fromLatin1(key);
        return f.contains(k) ? f.value(k).toDouble() : fallback;
    };
    const float values[4] = {
        float(-num("ContrastS", 0) / 100.0), float(-num("ContrastD", 0) / 100.0),
        float(num("ContrastL", 0) / 100.0), float(num("ContrastH", 0) / 100.0)};
    contrastCurveLUT_ = BatchUtils::getContrastCurveLUT(values);
    // The amount is a percentage of extra contrast on the lightness detail,
    // as in the finishing window: 0 leaves sharpening off, N gives the
    // factor 1 + N / 100 (a factor below 1 would soften the image instead).
    const double amount = num("SharpenA", 0);
    const float factor = amount >= 1.0 ? float(amount / 100.0 + 1.0) : 0.0f;
    sharpenData_ = {factor, float(num("SharpenR", 1.0)), float(num("SharpenT", 0))};
    needFinishing_ = !contrastCurveLUT_.empty() && !sharpenData_.empty();
}

QString BatchProcess::freeName(const QString& folder, const QString& root,
                               const QString& ext) const {
    QString path = folder + QLatin1Char('/') + root + QLatin1Char('.') + ext;
    for (int n = 1; QFileInfo::exists(path); ++n)
        path = folder + QLatin1Char('/') + root + QStringLiteral("_%1.").arg(n) + ext;
    return path;
}

int BatchProcess::loadImagesBufData(int count, int typeFichier, int* errors) {
    *errors = 0;
    // Checking pass: every photograph's size and depth from its header.
    std::vector<std::pair<int, int>> sizes;
    for (int j = 0; j < count; ++j) {
        const QString path = filteredPathList_.at(j);
        const QString name = QFileInfo(path).fileName();
        int w = 0, h = 0, bits = 0;
        if (typeFichier == 1) {
            TiffInfo info{};
            if (getTiffInfo(fsPath(path).constData(), &info) > 0) {
                w = info.v[TI_WIDTH];
                h = info.v[TI_HEIGHT];
                bits = info.v[TI_BITS_PER_SAMPLE];
            }
        } else {
            ImageInfoRecord info{};
            if (infojpg(fsPath(path).constData(), &info) > 0) {
                w = info.width;
                h = info.height;
                bits = 8;
            }
        }
        if (w < 1 || h < 1) {
            append(QStringLiteral("## Error found when loading %1 \r\n").arg(path));
            ++*errors;
            continue;
        }
        if (j == 0) {
            iMax_ = w;
            jMax_ = h;
            bps_ = bits;
            spp_ = 3;
            if (bits != 8 && bits != 16) {
                append(QStringLiteral(
                           "## Unsupported Bit Depth - Source bracketed photo %1  has  "
                           "%2 Bits/Channel but only 8 and 16 Bits/Channel are supported\r\n")
                           .arg(name)
                           .arg(bits));
                ++*errors;
            }
        } else if (w != iMax_ || h != jMax_) {
            append(QStringLiteral(
                       "## Inconsistent image information - Dimension of first image in "
                       "bracketed set is  %1 x %2   but is  %3 x %4  for image file: %5\r\n")
                       .arg(iMax_)
                       .arg(jMax_)
                       .arg(w)
                       .arg(h)
                       .arg(name));
            ++*errors;
        } else if (bits != bps_) {
            append(QStringLiteral("## Inconsistent image information - Bit Depth of first image in "
                                  "bracketed set is  %1  but is  %2  for image file: %3\r\n")
                       .arg(bps_)
                       .arg(bits)
                       .arg(name));
            ++*errors;
        }
    }
    if (*errors > 0) return *errors;

    // 16-bit sets too large for memory are kept at 8 bits.
    const int storedBits =
        (bps_ == 16 && int64_t(iMax_) * jMax_ * count > kEightBitPixelLimit) ? 8 : bps_;
    const size_t oneBytes = size_t(iMax_) * size_t(jMax_) * 3 * size_t(storedBits / 8);
    imagesBytes_ = oneBytes * size_t(count);
    images_.reset(static_cast<uint8_t*>(std::calloc(std::max(imagesBytes_, kBufferFloor), 1)));
    if (!images_) {
        append(QStringLiteral("## Error: Could not allocate buffer %1 x %2 x %3-bit for %4 images")
                   .arg(iMax_)
                   .arg(jMax_)
                   .arg(storedBits)
                   .arg(count));
        AppPaths::logLine(
            QStringLiteral("Batch could not allocate buffer %1 x %2 x %3-bit for %4 images")
                .arg(iMax_)
                .arg(jMax_)
                .arg(bps_)
                .arg(count));
        return ++*errors;
    }
    for (int j = 0; j < count; ++j) {
        const QString path = filteredPathList_.at(j);
        Decoded d;
        uint8_t* dst = images_.get() + oneBytes * size_t(j);
        const bool ok = typeFichier == 1
                            ? decodeTiff(path, d)
                            : decodeJpeg(path, d, storedBits == 8 ? dst : nullptr, iMax_, jMax_);
        if (!ok) {
            append(QStringLiteral("## Error found when loading %1 \r\n").arg(path));
            images_.reset();
            return ++*errors;
        }
        if (d.width != iMax_ || d.height != jMax_ || d.bps != bps_) {
            AppPaths::logLine(QStringLiteral("loadImagesBufData - inconsistent image information  "
                                             "%1 x %2  %3  %4 vs %5 x %6  %7  %8")
                                  .arg(iMax_)
                                  .arg(jMax_)
                                  .arg(spp_)
                                  .arg(bps_)
                                  .arg(d.width)
                                  .arg(d.height)
                                  .arg(3)
                                  .arg(d.bps));
            append(QStringLiteral(
                       "## Inconsistent image information - Dimension of first image in "
                       "bracketed set is  %1 x %2   but is  %3 x %4  for image file: %5\r\n")
                       .arg(iMax_)
                       .arg(jMax_)
                       .arg(d.width)
                       .arg(d.height)
                       .arg(QFileInfo(path).fileName()));
            images_.reset();
            return ++*errors;
        }
        if (d.direct) continue;
        if (storedBits == d.bps) {
            std::memcpy(dst, d.pixels.data(), oneBytes);
        } else {  // 16 to 8 bits: the high bytes
            const auto* s = reinterpret_cast<const uint16_t*>(d.pixels.data());
            for (size_t i = 0; i < oneBytes; ++i) dst[i] = uint8_t(s[i] >> 8);
        }
    }
    bps_ = storedBits;
    kMax_ = count;
    return 0;
}

void BatchProcess::reduceNoiseSource(bool exposuresKnown) {
    const int n = kMax_;
    if (n < 1 || !images_) return;
    std::vector<float> factors(size_t(n), 1.0f);
    if (exposuresKnown && int(arrDeltaT_.size()) == n) {
        factors = MetaData::getEV(QList<QByteArray>(arrDeltaT_.begin(), arrDeltaT_.end()));
    } else {
        std::vector<int> codes(static_cast<size_t>(n));
        mediane_images(n, iMax_, jMax_, iMax_ * spp_, spp_, bps_, images_.get(), codes.data());
        guess_ev(0, n, codes.data(), factors.data(), 0.0f);
    }
    std::vector<int32_t> order(static_cast<size_t>(n));
    fClassementCroissant(n, factors.data(), order.data());
    const int treated = noiseRemovalAppliedToOption_ == 0   ? n / 2
                        : noiseRemovalAppliedToOption_ == 1 ? (n % 2 == 0 ? n / 2 : n / 2 + 1)
                                                            : n;
    const int tile = nbProc_ < 5 ? 1024 : 512;
    const int32_t workBytes = mem4denoise(iMax_, jMax_, tile, nbProc_);
    const size_t oneBytes = size_t(iMax_) * size_t(jMax_) * size_t(spp_) * size_t(bps_ / 8);
    if (workBytes < 1) return;
    std::unique_ptr<float[]> work(new (std::nothrow) float[size_t(workBytes) / sizeof(float) + 1]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[oneBytes]());
    if (!work || !out) return;
    for (int k = 0; k < treated; ++k) {
        uint8_t* photo = images_.get() + oneBytes * size_t(order[size_t(k)]);
        NoiseReductionParams params{};
        nr_def(&params);
        reinterpret_cast<float*>(&params)[0] = 1.0f;
        std::memset(work.get(), 0, size_t(workBytes));
        if (denoise2(iMax_, jMax_, spp_, iMax_ * spp_, bps_, tile, nbProc_, &params, work.get(),
                     photo, out.get()) >= 0)
            std::memcpy(photo, out.get(), oneBytes);
    }
}

QByteArray BatchProcess::processGenerateHDR(bool exposuresKnown) {
    MergeToHDR merge;
    merge.setImageDims(iMax_, jMax_, spp_, bps_);
    merge.setImageCount(kMax_);
    if (exposuresKnown && int(arrDeltaT_.size()) == kMax_)
        merge.setDeltaT(MetaData::getEV(QList<QByteArray>(arrDeltaT_.begin(), arrDeltaT_.end())));
    merge.setCamCurve(merge.makeCurve(2.2f, 1));
    GhostRequest ghost;
    if (needGhostRemoval_ && iDeghostingStrength_ >= 1) {
        const int s = iDeghostingStrength_;
        ghost.mode = 2;
        ghost.threshold =
            s < 25 ? int(160 - 2.4 * s) : (s < 50 ? int(130 - 1.2 * s) : int(95 - 0.5 * s));
    }
    QByteArray hdr = merge.mergeImagesToHDR(1, images_.get(), imagesBytes_, exposuresKnown ? 1 : 0,
                                            0.0f, &ghost);
    if (ghost.mode == 2) ghostingMaskInfo_ = merge.finalGhostingMaskInfo();
    return hdr;
}

int BatchProcess::writeHdrFile(const QString& type, const QString& path, int colorCode) {
    const QByteArray p = fsPath(path);
    auto* rgbe = reinterpret_cast<uint8_t*>(hdrImageData_.data());
    if (type == QLatin1String("hdr")) {
        char name[33] = {};
        if (!icc_.isEmpty())
            get_profile_name(int32_t(icc_.size()),
                             reinterpret_cast<const uint8_t*>(icc_.constData()), name);
        if (wq_io_rgbe_write(p.constData(), iMax_, jMax_, &meta_, name, rgbe) >= 1) return 1;
        append(QStringLiteral("## Error when processing HDR merge"));
        return 0;
    }
    if (type == QLatin1String("exr")) {
        if (saveAsExr(hdrImageData_, iMax_, jMax_, path) >= 0) return 1;
        append(QStringLiteral("## Error when saving OpenEXR image"));
        return 0;
    }
    const bool dng = type.startsWith(QLatin1String("dng"));
    const bool half = type == QLatin1String("tif16");
    const size_t n = size_t(iMax_) * size_t(jMax_) * 3;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[n * (half ? 2 : 4)]);
    if (dng) {
        if (!buf || rgbe2fp(iMax_, jMax_, 3 * iMax_, 0, 0, rgbe, buf.get()) <= 0 ||
            wq_write_float_dng(p.constData(), iMax_, jMax_, 3,
                               type == QLatin1String("dng16") ? 16 : 32, 3 * iMax_, colorCode,
                               reinterpret_cast<const float*>(buf.get())) < 0) {
            append(QStringLiteral("## Out of memory when saving DNG image"));
            return 0;
        }
        return 1;
    }
    if (!buf || rgbe2fp(iMax_, jMax_, 3 * iMax_, 1, half ? 1 : 0, rgbe, buf.get()) <= 0) {
        append(QStringLiteral("## Out of memory when processing HDR merge"));
        return 0;
    }
    // Linear data carries the linear form of the sources' profile (or none);
    // the display-referred result keeps the sources' own profile.
    QByteArray linear;
    if (!icc_.isEmpty()) {
        char name[33] = {};
        const int code = get_profile_name(int32_t(icc_.size()),
                                          reinterpret_cast<const uint8_t*>(icc_.constData()), name);
        linear = linearProfileFor(code);
    }
    ImageInfoRecord info{};
    info.width = iMax_;
    info.height = jMax_;
    info.samplesPerPixel = 3;
    info.bitsPerSample = half ? 3216 : 32;
    info.xResolution = info.yResolution = dpi_;
    info.iccLength = int32_t(linear.size());
    info.orientation = orientation_;
    if (buf2tif(buf.get(), &info, (half ? 6 : 12) * iMax_,
                linear.isEmpty() ? nullptr : reinterpret_cast<const uint8_t*>(linear.constData()),
                &meta_, &gps_, int32_t(iptc_.size()),
                reinterpret_cast<const uint8_t*>(iptc_.constData()), 0, nullptr, 0, nullptr,
                p.constData()) < 0) {
        append(QStringLiteral("## Error when saving TIFF image"));
        return 0;
    }
    return 1;
}

BatchProcess::Pixels BatchProcess::hdrProcessBracketWithPreset(const QVariantMap& entry,
                                                               float evInfo, int* code,
                                                               int* outBits) {
    (void)evInfo;
    *code = -1;
    const int method = entry.value(QStringLiteral("PresetMethod")).toInt();
    QByteArray param = entry.value(QStringLiteral("PresetParam")).toByteArray();
    if (param.size() != int(sizeof(TmParam))) return Pixels();
    if (!images_ && hdrImageData_.isEmpty()) return Pixels();
    const int out = (method >= 10 && bps_ == 16) ? 16 : (bpsOut_ == 16 ? 16 : 8);
    *outBits = out;

    const int64_t pixels = int64_t(iMax_) * jMax_;
    const void* source = nullptr;
    int inputBits = 32;
    int photoCount = 1;
    if (method >= 10) {
        source = images_.get();
        inputBits = bps_;
        photoCount = kMax_;
    } else if (!hdrImageData_.isEmpty()) {
        source = hdrImageData_.constData();
    } else if (images_ && (bps_ == 8 || bps_ == 16)) {
        // One photograph: the operators take an 8- or 16-bit photograph and
        // convert it to an HDR image themselves (the Zode Zidezivava through
        // the RGBE conversion).
        source = images_.get();
        inputBits = bps_;
    }
    if (source == nullptr) return Pixels();
    const int64_t sourceBytes =
        inputBits == 32 ? 4 * pixels : pixels * 3 * (inputBits / 8) * photoCount;
    // The operators' cache: the Zizudir Evoziviz keeps a source copy there,
    // the Devareze Rivudorid its pyramid of floats.
    const int64_t cacheBytes = std::max<int64_t>(
        {sourceBytes, 4 * pixels, int64_t(pyram_len2(iMax_, jMax_)) * int64_t(sizeof(float))});
    std::unique_ptr<uint8_t, void (*)(void*)> cache(
        static_cast<uint8_t*>(std::calloc(size_t(cacheBytes), 1)), std::free);
    Pixels result;
    result.size = size_t(pixels) * 3 * size_t(out / 8);
    result.data.reset(static_cast<uint8_t*>(std::calloc(result.size, 1)));
    if (!cache || !result.data) {
        *code = -4;
        return Pixels();
    }
    std::vector<int32_t> fixedExpo;
    QByteArray masks;
    if (method >= 10 && needGhostRemoval_ && iDeghostingStrength_ >= 1 &&
        ghostingMaskInfo_.contains(QStringLiteral("ghostMask"))) {
        masks = ghostingMaskInfo_.value(QStringLiteral("ghostMask")).toByteArray();
        const QByteArray idx =
            ghostingMaskInfo_.value(QStringLiteral("indexFixedExpo")).toByteArray();
        fixedExpo.resize(size_t(idx.size()) / sizeof(int32_t));
        std::memcpy(fixedExpo.data(), idx.constData(), fixedExpo.size() * sizeof(int32_t));
    }
    float stats[10] = {};
    const int r = hdr_process(nbProc_, photoCount, iMax_, jMax_, 3, 3 * iMax_, inputBits, out,
                              method, reinterpret_cast<TmParam*>(param.data()), nullptr, stats, 0,
                              0, 0, 0, cache.get(), fixedExpo.empty() ? nullptr : fixedExpo.data(),
                              masks.isEmpty() ? nullptr : reinterpret_cast<uint8_t*>(masks.data()),
                              const_cast<void*>(source), result.data.get());
    if (r < 0 || r == 256) {
        *code = r == -4 ? -4 : -1;
        return Pixels();
    }
    *code = 0;
    return result;
}

int BatchProcess::saveResultImage(const QString& wanted, int type, int method,
                                  const float* settings, int dpi, int bps, uint8_t* image) {
    const bool reduce = bps == 16 && bpsOut_ == 8;
    if (needFinishing_ && !contrastCurveLUT_.empty() && sharpenData_.size() == 3) {
        post_adj(nbProc_, iMax_, jMax_, 3, 0, 3 * iMax_, bps, contrastCurveLUT_.data(),
                 sharpenData_.data(), nullptr, image);
    }
    const QFileInfo w(wanted);
    const QString path = freeName(w.absolutePath(), w.completeBaseName(), w.suffix());
    const QByteArray p = fsPath(path);
    const auto* icc = icc_.isEmpty() ? nullptr : reinterpret_cast<const uint8_t*>(icc_.constData());
    const auto* iptc = reinterpret_cast<const uint8_t*>(iptc_.constData());
    const auto* tm = reinterpret_cast<const TmParam*>(settings);
    ImageInfoRecord info{};
    info.width = iMax_;
    info.height = jMax_;
    info.samplesPerPixel = 3;
    info.xResolution = info.yResolution = dpi < 72 ? 300 : dpi;
    info.iccLength = int32_t(icc_.size());
    info.orientation = orientation_;
    int r = -1;
    if (type == 1) {
        info.bitsPerSample = 8;
        info.from16Bits = bps == 16 ? 1 : 0;
        r = WQwritejpg(p.constData(), 100, &info, bps == 16 ? 3 * iMax_ : 3 * iMax_, icc, &meta_,
                       &gps_, int32_t(iptc_.size()), iptc, method, tm, image);
    } else if (type == 2) {
        const int code = colorProfileEnumFromProfileData(int32_t(icc_.size()), icc);
        const size_t n = size_t(iMax_) * size_t(jMax_) * 3;
        if (reduce) {
            std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[n]());
            if (!copy) return -4;
            const auto* s = reinterpret_cast<const uint16_t*>(image);
            for (size_t i = 0; i < n; ++i) copy[i] = uint8_t(s[i] >> 8);
            r = wq_write_int8_dng(p.constData(), iMax_, jMax_, 3, 3 * iMax_, code, copy.get());
        } else if (bps == 8) {
            r = wq_write_int8_dng(p.constData(), iMax_, jMax_, 3, 3 * iMax_, code, image);
        } else {
            r = wq_write_int16_dng(p.constData(), iMax_, jMax_, 3, 3 * iMax_, code,
                                   reinterpret_cast<const uint16_t*>(image));
        }
    } else {
        info.bitsPerSample = reduce ? 8 : bps;
        info.from16Bits = reduce ? 1 : 0;
        const int stride = reduce ? 3 * iMax_ : 3 * iMax_ * (bps / 8);
        r = buf2tif(image, &info, stride, icc, &meta_, &gps_, int32_t(iptc_.size()), iptc, method,
                    tm, 0, nullptr, p.constData());
    }
    if (r > 0 && !medianImagePath_.isEmpty()) copyMetadataFrom(medianImagePath_, path);
    return r;
}

int BatchProcess::runBatch() {
    QElapsedTimer timer;
    timer.start();
    append(QString());
    const QVariantMap& s = batchSettingsDico_;
    const QStringList& photos = filteredPathList_;
    const int count = int(photos.size());

    // Preset.
    QVariantList presets;
    if (s.contains(QStringLiteral("PresetPath"))) {
        const QString presetPath = s.value(QStringLiteral("PresetPath")).toString();
        const QByteArray pp = fsPath(presetPath);
        const int method = parse_xmp(pp.constData(), -1, nullptr);
        TmParam param{};
        const int r = method < 0 ? method : parse_xmp(pp.constData(), method, param.slot);
        if (r < 0) {
            append(QStringLiteral("Error: parsing preset file returned error: %1 for file %2 \r\n")
                       .arg(r)
                       .arg(presetPath));
            return -3;
        }
        if (method >= 10 && count < 2) {
            AppPaths::logLine(QStringLiteral("Preset is for fusion method %1, but number of input "
                                             "images is %2")
                                  .arg(method)
                                  .arg(count));
            return -5;
        }
        presets << QVariantMap{
            {QStringLiteral("PresetName"), QFileInfo(presetPath).completeBaseName()},
            {QStringLiteral("PresetMethod"), method},
            {QStringLiteral("PresetParam"),
             QByteArray(reinterpret_cast<const char*>(&param), sizeof param)},
            {QStringLiteral("SettingType"), QStringLiteral("Preset")}};
    }

    // Output.
    if (!s.contains(QStringLiteral("OutputPath"))) return -1;
    const QFileInfo output(s.value(QStringLiteral("OutputPath")).toString());
    resPath_ = output.absolutePath();
    QString root = output.completeBaseName();
    QString resultType = s.value(QStringLiteral("OutputFileType")).toString();
    if (resultType != QLatin1String("tif") && resultType != QLatin1String("jpg") &&
        resultType != QLatin1String("dng"))
        resultType = QStringLiteral("tif");
    const int typeCode =
        resultType == QLatin1String("jpg") ? 1 : (resultType == QLatin1String("dng") ? 2 : 0);
    QString hdrType = s.value(QStringLiteral("HdrOutputFileType")).toString();
    QString hdrExt;
    if (hdrType == QLatin1String("hdr") || hdrType == QLatin1String("exr"))
        hdrExt = hdrType;
    else if (hdrType == QLatin1String("dng16") || hdrType == QLatin1String("dng32"))
        hdrExt = QStringLiteral("dng");
    else if (hdrType == QLatin1String("tif16") || hdrType == QLatin1String("tif32"))
        hdrExt = QStringLiteral("tif");
    else
        hdrType.clear();
    if (s.contains(QStringLiteral("OutputBitDepth")))
        bpsOut_ = s.value(QStringLiteral("OutputBitDepth")).toInt();
    if (s.contains(QStringLiteral("OutputFileNameSuffix"))) {
        namingSuffix_ = s.value(QStringLiteral("OutputFileNameSuffix")).toString();
        root += namingSuffix_;
    }

    // Options.
    const QVariantMap align = s.value(QStringLiteral("AlignmentSettings")).toMap();
    const bool needAlign = align.value(QStringLiteral("NeedAlignment")).toInt() == 1;
    const bool crop = align.value(QStringLiteral("Crop")).toInt() == 1;
    const bool perspective = align.value(QStringLiteral("WithPerspectiveCorrection")).toInt() == 1;
    const int maxShift = align.contains(QStringLiteral("MaxAlignmentShift"))
                             ? align.value(QStringLiteral("MaxAlignmentShift")).toInt()
                             : 10;
    const bool needNoise = s.value(QStringLiteral("NoiseSettings"))
                               .toMap()
                               .value(QStringLiteral("NeedNoiseReduction"))
                               .toInt() == 1;
    if (s.value(QStringLiteral("GhostingSettings"))
            .toMap()
            .value(QStringLiteral("NeedRemoveGhost"))
            .toInt() == 1) {
        needGhostRemoval_ = true;
        iDeghostingStrength_ = 70;
    }
    if (s.contains(QStringLiteral("FinishingSettings")))
        populateFinishingTouchData(s.value(QStringLiteral("FinishingSettings")).toMap());

    int results = 0, errors = 0;
    bool proceed = true;
    const QString firstExt = QFileInfo(photos.value(0)).suffix().toLower();
    int setType = 0;
    if (firstExt == QLatin1String("tif") || firstExt == QLatin1String("tiff")) setType = 1;
    if (firstExt == QLatin1String("jpg") || firstExt == QLatin1String("jpeg")) setType = 2;
    if (setType == 0 || count < 1) proceed = false;

    ghostingMaskInfo_.clear();
    flip_ = bps_ = spp_ = kMax_ = jMax_ = iMax_ = 0;
    bool exposuresKnown = true;
    QString failure;
    if (proceed) {
        append(QStringLiteral("> Loading %1 images starting from %2 \r\n")
                   .arg(count)
                   .arg(QFileInfo(photos.first()).fileName()));
        // Metadata pass.
        std::vector<float> relative(size_t(count), 0.0f);
        std::vector<QByteArray> records;
        for (int k = 0; k < count; ++k) {
            const QByteArray p = fsPath(photos.at(k));
            int32_t iccLength = 0, xres = 72, orient = 0;
            if (setType == 1) {
                TiffInfo info{};
                getTiffInfo(p.constData(), &info);
                iccLength = info.v[TI_ICC_LENGTH];
                xres = info.v[TI_X_RESOLUTION];
                orient = info.v[TI_ORIENTATION];
            } else {
                ImageInfoRecord info{};
                infojpg(p.constData(), &info);
                iccLength = info.iccLength;
                xres = info.xResolution;
            }
            if (k == 0) {
                if (iccLength > 0 && iccLength < (4 << 20)) {
                    QByteArray icc(iccLength, 0);
                    const int got =
                        setType == 1
                            ? tif_profile(p.constData(), reinterpret_cast<uint8_t*>(icc.data()))
                            : jpg_profile(p.constData(), reinterpret_cast<uint8_t*>(icc.data()));
                    if (got == iccLength) icc_ = icc;
                }
                dpi_ = xres;
                if (setType == 1 && orient >= 1 && orient <= 8) orientation_ = orient;
            } else if (iccLength != icc_.size()) {
                icc_.clear();  // differing profiles: the results carry none
            }
            ExifInfo exif{};
            MetadataBuf meta{};
            GpsBuf gps{};
            getExifData(p.constData(), setType - 1, &exif);
            metadataBufFromExifInfo(&exif, &meta, &gps);
            if (setType == 2 && exif.orientation >= 1 && exif.orientation <= 8)
                orientation_ = exif.orientation;
            const QByteArray record(reinterpret_cast<const char*>(&meta), sizeof meta);
            relativeEVfromExifBuf(&meta, &relative[size_t(k)]);
            if (k == 0) {
                gps_ = gps;
                const int len = meta.v[MB_IPTC_LENGTH];
                if (len > 0 && len < (16 << 20)) {
                    QByteArray iptc(len, 0);
                    if (read_iptc(p.constData(), len, meta.v[MB_IPTC_OFFSET],
                                  reinterpret_cast<uint8_t*>(iptc.data())) >= 1)
                        iptc_ = iptc;
                }
            }
            records.push_back(record);
            if (MetaData::scanExif(record) == 0)
                exposuresKnown = false;
            else
                arrDeltaT_.push_back(record);
        }
        // Middle photograph by exposure.
        std::vector<int32_t> order(static_cast<size_t>(count));
        fClassementCroissant(count, relative.data(), order.data());
        int median = order[size_t(count / 2)];
        if (median < 0 || median >= count) median = 0;
        medianImagePath_ = photos.at(median);
        std::memcpy(&meta_, records[size_t(median)].constData(), sizeof meta_);
        // Duplicate exposures.
        bool duplicate = false;
        if (count >= 2 && exposuresKnown) {
            for (size_t k = 1; k < arrDeltaT_.size(); ++k) {
                const auto* a = reinterpret_cast<const int32_t*>(arrDeltaT_[k - 1].constData());
                const auto* b = reinterpret_cast<const int32_t*>(arrDeltaT_[k].constData());
                if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3] && a[5] == b[5])
                    duplicate = true;
            }
            if (duplicate) exposuresKnown = false;
        }
        int loadErrors = 0;
        if (loadImagesBufData(count, setType, &loadErrors) >= 1) {
            proceed = false;
            failure = QStringLiteral("the photographs could not be loaded");
        } else {
            if (!exposuresKnown)
                append(QStringLiteral("%1 %2 - %3\r\n")
                           .arg(QStringLiteral("## Note:"),
                                duplicate
                                    ? QStringLiteral("Two or more photos in the bracketed set "
                                                     "have the same exposure information")
                                    : QStringLiteral("Could not find EXIF data in source photos"),
                                QStringLiteral("Exposure Values will be estimated.")));
            if (needNoise) {
                append(QStringLiteral("> Reducing noise...\r\n"));
                reduceNoiseSource(exposuresKnown);
            }
            if (needAlign) {
                append(QStringLiteral("> Aligning images...\r\n"));
                int io[2] = {crop ? 0 : 1, 0};
                const int r = rt_align(nbProc_, iMax_ * maxShift / 100, jMax_ * maxShift / 100,
                                       perspective ? 1 : 0, kMax_, iMax_, jMax_, spp_, bps_, io,
                                       images_.get(), nullptr);
                if (r < 0) {
                    AppPaths::logLine(
                        QStringLiteral("Batch alignment could not proceed - returned code is:  %1")
                            .arg(r));
                } else if (crop && io[0] > 0 && io[1] > 0) {
                    // The photographs now lie packed at the cropped size.
                    iMax_ = io[0];
                    jMax_ = io[1];
                    imagesBytes_ = size_t(iMax_) * jMax_ * 3 * size_t(bps_ / 8) * size_t(kMax_);
                }
            }
            if (count >= 2) {
                hdrImageData_ = processGenerateHDR(exposuresKnown);
                if (!hdrType.isEmpty()) {
                    if (!hdrImageData_.isEmpty()) {
                        const QString hdrPath = freeName(resPath_, root, hdrExt);
                        const int code = colorProfileEnumFromProfileData(
                            int32_t(icc_.size()),
                            reinterpret_cast<const uint8_t*>(icc_.constData()));
                        if (writeHdrFile(hdrType, hdrPath, code) == 1) {
                            ++results;
                        } else {
                            ++errors;
                            append(QStringLiteral("\r\n"));
                        }
                    } else {
                        ++errors;
                        append(QStringLiteral("## Error when processing HDR merge\r\n"));
                    }
                }
            }
            for (const QVariant& v : presets) {
                const QVariantMap entry = v.toMap();
                const int method = entry.value(QStringLiteral("PresetMethod")).toInt();
                const QString name = entry.value(QStringLiteral("PresetName")).toString();
                if (method < 1 || method > 15 || name.isEmpty()) continue;
                const bool fusion = method == 10 || method == 11 || method == 15;
                append(QStringLiteral("> %1%2 %3 ...\r\n")
                           .arg(fusion ? QStringLiteral("Fusing with")
                                       : QStringLiteral("Tone Mapping with"),
                                QStringLiteral(" Preset"), name));
                int code = -1, outBits = 8;
                Pixels image = hdrProcessBracketWithPreset(entry, exposuresKnown ? 0.0f : -1.0f,
                                                           &code, &outBits);
                if (image.size <= 64) {
                    ++errors;
                    if (code == -4)
                        append(
                            QStringLiteral("## Not enough memory to process bracketed set # %1\r\n")
                                .arg(0));
                    else
                        append(QStringLiteral("## Error when rendering with %1\r\n").arg(name));
                    continue;
                }
                ++results;
                const QByteArray param = entry.value(QStringLiteral("PresetParam")).toByteArray();
                const QString path =
                    resPath_ + QLatin1Char('/') + root + QLatin1Char('.') + resultType;
                const int saved = saveResultImage(path, typeCode, method,
                                                  reinterpret_cast<const float*>(param.constData()),
                                                  dpi_, outBits, image.data.get());
                if (saved <= 0) {
                    // A result that is not written is a failed run, not a success.
                    ++errors;
                    --results;
                    append(QStringLiteral("## Error when saving result %1 (code %2)\r\n")
                               .arg(path)
                               .arg(saved));
                }
            }
        }
    }

    if (results == 0) {
        append(QStringLiteral("*** Batch could not proceed"));
    } else {
        if (errors == 0)
            append(QStringLiteral("*** Batch successfully completed ***\r\n"));
        else
            append(QStringLiteral("*** Batch completed - %1 error(s)  %2 warning(s)\r\n")
                       .arg(errors)
                       .arg(0));
        append(QStringLiteral("Results are in: %1").arg(resPath_));
    }
    AppPaths::logLine(
        QStringLiteral("Batch took  %1  seconds").arg(double(timer.elapsed()) / 1000.0, 0, 'f', 2));
    images_.reset();
    hdrImageData_.clear();
    (void)failure;
    if (results == 0 || errors > 0) {
        append(QStringLiteral("## The run ended without the result it was asked for\r\n"));
        return -6;
    }
    return 1;
}

}  // namespace batchtool
