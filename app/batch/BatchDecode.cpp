#include "BatchDecode.h"

#include <QFile>

#include <cstdio>
#include <cstring>
#include <csetjmp>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

#include "FileUtils.h"

namespace tvbatch {

namespace {

void quietTiffHandler(const char*, const char*, va_list) {}

struct TiffCloser {
    void operator()(TIFF* t) const {
        if (t) TIFFClose(t);
    }
};

}  // namespace

std::unique_ptr<WQBitmap> decodeTiff(const QString& path) {
    TIFFSetWarningHandler(quietTiffHandler);
    TIFFSetErrorHandler(quietTiffHandler);
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(QFile::encodeName(path).constData(), "r"));
    if (!tif) return nullptr;
    uint32_t w = 0, h = 0;
    uint16_t bps = 8, spp = 1, planar = PLANARCONFIG_CONTIG, fmt = SAMPLEFORMAT_UINT;
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &fmt);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    if (w < 1 || h < 1 || w > 100000 || h > 100000 || spp < 1 || spp > 8) return nullptr;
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
        return nullptr;
    }
    const tmsize_t scan = TIFFScanlineSize(tif.get());
    if (scan <= 0) return nullptr;
    std::vector<uint8_t> line(size_t(scan) + 16);
    if (planar == PLANARCONFIG_CONTIG) {
        if (scan < bmp->rowBytes) return nullptr;
        for (uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(tif.get(), line.data(), y, 0) < 0) return nullptr;
            std::memcpy(bmp->row(int(y)), line.data(), size_t(bmp->rowBytes));
        }
    } else {
        if (scan < int64_t(w) * sampleBytes) return nullptr;
        for (uint16_t s = 0; s < spp; ++s)
            for (uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(tif.get(), line.data(), y, s) < 0) return nullptr;
                uint8_t* out = bmp->row(int(y)) + s * sampleBytes;
                for (uint32_t x = 0; x < w; ++x)
                    std::memcpy(out + int64_t(x) * spp * sampleBytes, line.data() + x * sampleBytes,
                                size_t(sampleBytes));
            }
    }
    return bmp;
}

namespace {
struct JpegErr {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};
void jpegErrorExit(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
}
void jpegQuiet(j_common_ptr, int) {}
}  // namespace

std::unique_ptr<WQBitmap> decodeJpeg(const QString& path) {
    FILE* f = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!f) return nullptr;
    jpeg_decompress_struct cinfo;
    JpegErr err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegQuiet;
    // Only a heap object changes between setjmp and a longjmp back to it.
    WQBitmap* volatile bmp = nullptr;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(f);
        delete bmp;
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.num_components != 1 && cinfo.num_components != 3) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(f);
        return nullptr;
    }
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    bmp = new WQBitmap();
    bmp->width = int(cinfo.output_width);
    bmp->height = int(cinfo.output_height);
    bmp->samplesPerPixel = cinfo.output_components;
    bmp->bitsPerSample = 8;
    bmp->colorSpaceName =
        bmp->samplesPerPixel == 1 ? "NSCalibratedWhiteColorSpace" : "NSCalibratedRGBColorSpace";
    bmp->rowBytes = int64_t(bmp->width) * bmp->samplesPerPixel;
    bmp->pixels.assign(size_t(bmp->rowBytes) * bmp->height, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = bmp->row(int(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return std::unique_ptr<WQBitmap>(bmp);
}

std::unique_ptr<WQBitmap> decodeBitmap(const QString& path, int typeCode) {
    if (typeCode == 1) return decodeTiff(path);
    if (typeCode == 2) return decodeJpeg(path);
    if (typeCode == 3) return FileUtils::getBitmapFromPSD(path);
    return nullptr;
}

}  // namespace tvbatch
