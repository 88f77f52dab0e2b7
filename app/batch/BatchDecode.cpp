#include "BatchDecode.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "FileUtils.h"
#include "ImageDecode.h"

namespace tvbatch {

namespace {

void quietTiffHandler(const char*, const char*, va_list) {}

struct TiffCloser {
    void operator()(TIFF* t) const {
        if (t) TIFFClose(t);
    }
};

void setWhy(QString* why, const QString& text) {
    if (why) *why = text;
}

}  // namespace

std::unique_ptr<WQBitmap> decodeTiff(const QString& path, QString* why) {
    TIFFSetWarningHandler(quietTiffHandler);
    TIFFSetErrorHandler(quietTiffHandler);
    ImageDecode::TiffMessages messages;  // outlives the handle
    std::unique_ptr<TIFF, TiffCloser> tif(ImageDecode::openTiffSource(path, &messages));
    if (!tif) {
        setWhy(why, "not a readable TIFF file");
        return nullptr;
    }
    uint32_t w = 0, h = 0;
    uint16_t bps = 8, spp = 1, planar = PLANARCONFIG_CONTIG, fmt = SAMPLEFORMAT_UINT;
    uint16_t photometric = 0;
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &fmt);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if (w < 1 || h < 1 || spp < 1 || spp > 8) {
        setWhy(why, "invalid image size or sample count");
        return nullptr;
    }
    // Refused before the image is reserved: a size beyond the limits, or
    // uncompressed samples the file cannot hold.
    const QString problem = ImageDecode::sizeProblem(
        w, h, spp, bps, ImageDecode::tiffStoredBytes(tif.get()), QFileInfo(path).size());
    if (!problem.isEmpty()) {
        setWhy(why, problem);
        return nullptr;
    }
    // YCbCr rows hold subsampled blocks, not pixels: libtiff upsamples and
    // converts them as the windowed program's reader does.
    if (photometric == PHOTOMETRIC_YCBCR)
        return ImageDecode::readTiffRgba(tif.get(), messages, why);
    auto bmp = std::make_unique<WQBitmap>();
    bmp->width = int(w);
    bmp->height = int(h);
    bmp->samplesPerPixel = spp;
    bmp->bitsPerSample = bps;
    bmp->hasAlpha = extraCount > 0 && (spp == 2 || spp == 4);
    bmp->colorSpaceName = spp <= 2 ? "NSCalibratedWhiteColorSpace" : "NSCalibratedRGBColorSpace";
    const bool supported = (bps == 8 || bps == 16) ? fmt == SAMPLEFORMAT_UINT
                                                   : (bps == 32 && fmt == SAMPLEFORMAT_IEEEFP);
    if (!supported) return bmp;  // the caller reports the depth
    const int64_t sampleBytes = bps / 8;
    bmp->rowBytes = int64_t(w) * spp * sampleBytes;
    try {
        bmp->pixels.assign(size_t(bmp->rowBytes) * h, 0);
    } catch (const std::bad_alloc&) {
        setWhy(why, "out of memory");
        return nullptr;
    }
    const tmsize_t scan = TIFFScanlineSize(tif.get());
    if (scan <= 0) {
        setWhy(why, "invalid row layout");
        return nullptr;
    }
    std::vector<uint8_t> line(size_t(scan) + 16);
    // A JPEG strip whose data is cut or corrupt still reads, padded with flat
    // grey; libjpeg only warns.
    const auto failed = [&] {
        setWhy(why, messages.damagedJpeg.isEmpty() ? QString("truncated or corrupt image data")
                                                   : messages.damagedJpeg);
        return nullptr;
    };
    if (planar == PLANARCONFIG_CONTIG) {
        if (scan < bmp->rowBytes) {
            setWhy(why, "invalid row layout");
            return nullptr;
        }
        for (uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0 ||
                !messages.damagedJpeg.isEmpty())
                return failed();
            std::memcpy(bmp->row(int(y)), line.data(), size_t(bmp->rowBytes));
        }
    } else {
        if (scan < int64_t(w) * sampleBytes) {
            setWhy(why, "invalid row layout");
            return nullptr;
        }
        for (uint16_t s = 0; s < spp; ++s)
            for (uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif.get(), line.data(), y, s) < 0 ||
                    !messages.damagedJpeg.isEmpty())
                    return failed();
                uint8_t* out = bmp->row(int(y)) + s * sampleBytes;
                for (uint32_t x = 0; x < w; ++x)
                    std::memcpy(out + int64_t(x) * spp * sampleBytes, line.data() + x * sampleBytes,
                                size_t(sampleBytes));
            }
    }
    return bmp;
}

std::unique_ptr<WQBitmap> decodeJpeg(const QString& path, QString* why) {
    // The windowed program's decoder: the frame checked before anything is
    // reserved, and a file whose data ends early refused, not padded.
    return ImageDecode::readJpeg(path, why);
}

std::unique_ptr<WQBitmap> decodeBitmap(const QString& path, int typeCode, QString* why) {
    if (typeCode == 1) return decodeTiff(path, why);
    if (typeCode == 2) return decodeJpeg(path, why);
    if (typeCode == 3) {
        auto bmp = FileUtils::getBitmapFromPSD(path);
        if (!bmp) setWhy(why, "not a readable PSD or PSB file, or its image is too large");
        return bmp;
    }
    setWhy(why, "not a photograph the batch reads");
    return nullptr;
}

}  // namespace tvbatch
