#include "ImageDecode.h"

#include "wq_jpeg.h"
#include "wq_limits.h"
#include "wq_memory.h"
#include "wq_source_file.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include "wq_jpeg_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

// libtiff prints to stderr through its process-wide handlers; the handles
// opened here report to their own (below), and the reason of a failure is
// given by the caller, so these stay quiet.
void tiffQuiet(const char*, const char*, va_list) {}

QString formatTiffMessage(const char* fmt, va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    return QString::fromLocal8Bit(buf);
}

int tiffHandleError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* messages = static_cast<ImageDecode::TiffMessages*>(user);
    if (messages && messages->error.isEmpty())
        messages->error =
            QString::fromLocal8Bit(module ? module : "") + ": " + formatTiffMessage(fmt, ap);
    return 1;  // handled: the process-wide handler is not called
}

// libjpeg's warnings reach libtiff's JPEG codec as warnings of the module
// "JPEGLib"; those that say the entropy-coded data is cut or corrupt mean
// the rest of the strip was filled with flat grey. Extraneous bytes before a
// marker are padding some writers leave after a strip's last row: the strip
// has decoded whole.
int tiffHandleWarning(TIFF* tif, void* user, const char* module, const char* fmt, va_list ap) {
    auto* messages = static_cast<ImageDecode::TiffMessages*>(user);
    if (!messages || !messages->damagedJpeg.isEmpty() || !tif || !module ||
        std::strcmp(module, "JPEGLib") != 0)
        return 1;
    const QString text = formatTiffMessage(fmt, ap);
    const bool damaged = (text.startsWith("Corrupt JPEG data") &&
                          !text.contains("extraneous bytes before marker")) ||
                         text.startsWith("Premature end of JPEG file");
    if (damaged) {
        const bool tiled = TIFFIsTiled(tif) != 0;
        messages->damagedJpeg = QString("%1 %2 of the JPEG-compressed image is damaged (%3)")
                                    .arg(tiled ? "tile" : "strip")
                                    .arg(tiled ? TIFFCurrentTile(tif) : TIFFCurrentStrip(tif))
                                    .arg(text);
    }
    return 1;
}

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

struct TiffCloser {
    void operator()(TIFF* t) const {
        if (t) TIFFClose(t);
    }
};

// Cap on the decoded size: the engine's largest image at 4 bytes a pixel,
// 2^31 bytes, which keeps every row offset in range.
constexpr int64_t kMaxBytes = 4 * tv::kMaxImagePixels;

// Why a strip, tile or row read failed, or gave damaged JPEG data.
QString readFailure(const ImageDecode::TiffMessages& messages) {
    return messages.damagedJpeg.isEmpty() ? QString("truncated or corrupt image data")
                                          : messages.damagedJpeg;
}

}  // namespace

namespace ImageDecode {

std::unique_ptr<WQBitmap> readTiffRgba(TIFF* tif, const TiffMessages& messages, QString* error) {
    uint32_t w32 = 0, h32 = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w32);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h32);
    if (w32 < 1 || h32 < 1 || tv::checked_product({w32, h32, 4}) > kMaxBytes) {
        setError(error, w32 < 1 || h32 < 1 ? "invalid image size" : "image too large");
        return nullptr;
    }
    const int w = int(w32), h = int(h32);
    std::vector<uint32_t> raster(size_t(w) * h);
    // Stops at the first strip or tile libtiff cannot read, which would
    // otherwise be left blank in a photograph given as whole.
    const int read = TIFFReadRGBAImageOriented(tif, uint32_t(w), uint32_t(h), raster.data(),
                                               ORIENTATION_TOPLEFT, 1);
    if (!messages.damagedJpeg.isEmpty()) {
        setError(error, messages.damagedJpeg);
        return nullptr;
    }
    if (!read) {
        setError(error, messages.error.isEmpty() ? "unreadable image data" : messages.error);
        return nullptr;
    }
    uint16_t extra = 0, *extraTypes = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes);
    const bool alpha = extra > 0;
    auto bmp = WQBitmap::make(w, h, alpha ? 4 : 3, 8, alpha, "NSCalibratedRGBColorSpace");
    if (!bmp) {
        setError(error, "out of memory");
        return nullptr;
    }
    for (int y = 0; y < h; ++y) {
        uint8_t* out = bmp->row(y);
        for (int x = 0; x < w; ++x) {
            const uint32_t p = raster[size_t(y) * w + x];
            *out++ = uint8_t(TIFFGetR(p));
            *out++ = uint8_t(TIFFGetG(p));
            *out++ = uint8_t(TIFFGetB(p));
            if (alpha) *out++ = uint8_t(TIFFGetA(p));
        }
    }
    return bmp;
}

}  // namespace ImageDecode

namespace {

// libjpeg leaves through longjmp on a fatal error: the stage below keeps no
// C++ object with a destructor alive across the libjpeg calls except the
// bitmap, which is made before any call that can jump and owned outside.
struct JpegReadErr {
    jpeg_error_mgr pub;
    jmp_buf jump;
    bool* truncated;
};

struct JpegReadCtx {
    jpeg_decompress_struct cinfo;
    JpegReadErr err;
    bool truncated;
};

void jpegErrorExit(j_common_ptr c) {
    longjmp(reinterpret_cast<JpegReadErr*>(c->err)->jump, 1);
}

// Warnings are quiet; those that say the data ended early (the file, or a
// scan at a marker) end the read at once (libjpeg would otherwise go on and
// pad the image with grey, and a progressive file would first read every
// scan of the padded area).
void jpegEmit(j_common_ptr c, int level) {
    if (level == -1 && tv::jpeg_warning_ends_read(c->err->msg_code)) {
        *reinterpret_cast<JpegReadErr*>(c->err)->truncated = true;
        jpegErrorExit(c);
    }
}

// Codes: 1 decoded; -3 libjpeg failed; -4 out of memory; -5 colour layout;
// -6 the data ends before the image; -7 a frame beyond the limits or far
// beyond what the data can hold; -8 more than the machine's memory can hold.
// Where rows go instead of a new bitmap: a packed frame of exactly w x h
// pixels of `comps` samples (-9 when the file's frame is another).
struct JpegTarget {
    uint8_t* data;
    int w, h, comps;
};

// Reads every scanline into the row `rowAt(y)` gives, then ends the
// decompression: 1, or -6 when the data ends before the image.
template <typename RowAt>
int readScanlines(JpegReadCtx* c, RowAt&& rowAt) {
    while (c->cinfo.output_scanline < c->cinfo.output_height) {
        JSAMPROW row = rowAt(int(c->cinfo.output_scanline));
        jpeg_read_scanlines(&c->cinfo, &row, 1);
        if (tv::jpeg_scan_ended_early(c->cinfo)) {
            c->truncated = true;
            return -6;
        }
    }
    jpeg_finish_decompress(&c->cinfo);
    return 1;
}

int jpeg_read_stage(JpegReadCtx* c, const uint8_t* data, size_t length,
                    std::unique_ptr<WQBitmap>* out, const JpegTarget* into) {
    c->cinfo.err = jpeg_std_error(&c->err.pub);
    c->err.pub.error_exit = jpegErrorExit;
    c->err.pub.emit_message = jpegEmit;
    c->err.truncated = &c->truncated;
    if (setjmp(c->err.jump))
        return c->truncated ? -6 : c->err.pub.msg_code == JERR_OUT_OF_MEMORY ? -4 : -3;
    jpeg_create_decompress(&c->cinfo);
    jpeg_mem_src(&c->cinfo, data, static_cast<unsigned long>(length));
    jpeg_read_header(&c->cinfo, TRUE);
    if (c->cinfo.jpeg_color_space == JCS_CMYK || c->cinfo.jpeg_color_space == JCS_YCCK) return -5;
    // Checked before jpeg_start_decompress, which reserves the whole image's
    // coefficients for a progressive file.
    if (tv::jpeg_frame_check(c->cinfo.image_width, c->cinfo.image_height, c->cinfo.arith_code != 0,
                             c->cinfo.src->next_input_byte, c->cinfo.src->bytes_in_buffer) < 0)
        return -7;
    jpeg_start_decompress(&c->cinfo);
    const int comps = c->cinfo.output_components;
    const int w = int(c->cinfo.output_width), h = int(c->cinfo.output_height);
    if (comps != 1 && comps != 3) return -5;
    if (into) {
        if (w != into->w || h != into->h || comps != into->comps) return -9;
        const int64_t rowBytes = int64_t(w) * comps;
        return readScanlines(c,
                             [&](int y) { return JSAMPROW(into->data + int64_t(y) * rowBytes); });
    }
    if (tv::checked_product({w, h, comps}) > kMaxBytes) return -4;
    if (!tv::memory_problem(tv::checked_product({w, h, comps})).empty()) return -8;
    *out = WQBitmap::make(w, h, comps, 8, false,
                          comps == 3 ? "NSCalibratedRGBColorSpace" : "NSCalibratedWhiteColorSpace");
    if (!*out) return -4;
    return readScanlines(c, [&](int y) { return JSAMPROW((*out)->row(y)); });
}

}  // namespace

namespace ImageDecode {

TIFF* openTiffSource(const QString& path, TiffMessages* messages) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = tv::open_source_fd(name.constData());
    if (fd < 0) return nullptr;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) {
        ::close(fd);
        return nullptr;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffHandleError, messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffHandleWarning, messages);
    TIFF* tif = TIFFFdOpenExt(fd, name.constData(), "r", options);
    TIFFOpenOptionsFree(options);  // the handle keeps its own copy
    if (!tif) ::close(fd);         // TIFFClose closes it otherwise
    return tif;
}

int64_t tiffStoredBytes(TIFF* tif) {
    uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG, spp = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_NONE) return -1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    uint32_t h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // libtiff's own measure: for YCbCr stored chunky it counts the sampling
    // blocks (a 2 x 1 block of two luma and two chroma samples is 4 bytes
    // for two pixels), rounded up at the right and bottom edges.
    const uint64_t plane = TIFFVStripSize64(tif, h);
    const int64_t bytes =
        plane == 0 || plane > uint64_t(std::numeric_limits<int64_t>::max())
            ? -1
            : tv::checked_product({int64_t(plane), planar == PLANARCONFIG_SEPARATE ? spp : 1});
    return bytes < 0 ? std::numeric_limits<int64_t>::max() : bytes;
}

QString sizeProblem(int64_t width, int64_t height, int samplesPerPixel, int bitsPerSample,
                    int64_t storedBytes, int64_t fileBytes) {
    if (!tv::image_size_ok(width, height))
        return QString("image too large (%1 x %2 pixels)").arg(width).arg(height);
    // A small compressed file may decode to gigabytes: it is read only when
    // its samples fit in the memory the machine can still give.
    const int64_t decoded = tv::checked_product(
        {width, height, std::max(samplesPerPixel, 1), std::max((bitsPerSample + 7) / 8, 1)});
    if (const std::string tooMuch = tv::memory_problem(decoded); !tooMuch.empty())
        return QString::fromStdString(tooMuch);
    if (storedBytes > fileBytes) return "truncated image data";
    return QString();
}

std::unique_ptr<WQBitmap> readTiff(const QString& path, QString* error) {
    TIFFSetWarningHandler(tiffQuiet);
    TIFFSetErrorHandler(tiffQuiet);
    TiffMessages messages;  // outlives the handle
    std::unique_ptr<TIFF, TiffCloser> tif(openTiffSource(path, &messages));
    if (!tif) {
        setError(error, messages.error.isEmpty() ? "not a readable TIFF file" : messages.error);
        return nullptr;
    }
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0, planar = PLANARCONFIG_CONTIG, photometric = 0, format = 1;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (w < 1 || h < 1) {
        setError(error, "invalid image size");
        return nullptr;
    }
    if ((bps != 8 && bps != 16) || format == SAMPLEFORMAT_IEEEFP) {
        setError(error, QString("%1-bit samples are not read here").arg(bps));
        return nullptr;
    }
    const QString problem =
        sizeProblem(w, h, spp, bps, tiffStoredBytes(tif.get()), QFileInfo(path).size());
    if (!problem.isEmpty()) {
        setError(error, problem);
        return nullptr;
    }
    const bool direct = (photometric == PHOTOMETRIC_RGB && spp >= 3 && spp <= 4) ||
                        ((photometric == PHOTOMETRIC_MINISBLACK) && spp >= 1 && spp <= 2);
    std::unique_ptr<WQBitmap> bmp;
    if (!direct || (bps == 8 && TIFFIsTiled(tif.get()))) {
        if (!direct && bps == 16 && photometric != PHOTOMETRIC_PALETTE) {
            setError(error, "unsupported colour layout");
            return nullptr;
        }
        bmp = readTiffRgba(tif.get(), messages, error);
    } else {
        const int bytes = bps / 8;
        if (tv::checked_product({w, h, spp, bytes}) > kMaxBytes) {
            setError(error, "image too large");
            return nullptr;
        }
        const bool alpha = spp == 2 || spp == 4;
        bmp =
            WQBitmap::make(int(w), int(h), spp, bps, alpha,
                           spp >= 3 ? "NSCalibratedRGBColorSpace" : "NSCalibratedWhiteColorSpace");
        if (!bmp) {
            setError(error, "out of memory");
            return nullptr;
        }
        if (TIFFIsTiled(tif.get())) {
            // 16-bit tiles: read each tile and place its rows.
            uint32_t tw = 0, th = 0;
            TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tw);
            TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &th);
            const tmsize_t tileSize = TIFFTileSize(tif.get());
            if (tw < 1 || th < 1 || tileSize <= 0) {
                setError(error, "invalid tile layout");
                return nullptr;
            }
            std::vector<uint8_t> tile(static_cast<size_t>(tileSize));
            const int planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
            for (int s = 0; s < planes; ++s)
                for (uint32_t ty = 0; ty < h; ty += th)
                    for (uint32_t tx = 0; tx < w; tx += tw) {
                        if (TIFFReadTile(tif.get(), tile.data(), tx, ty, 0, uint16_t(s)) < 0 ||
                            !messages.damagedJpeg.isEmpty()) {
                            setError(error, readFailure(messages));
                            return nullptr;
                        }
                        const int tileSpp = planes > 1 ? 1 : spp;
                        for (uint32_t y = 0; y < th && ty + y < h; ++y)
                            for (uint32_t x = 0; x < tw && tx + x < w; ++x)
                                for (int c = 0; c < tileSpp; ++c)
                                    std::memcpy(
                                        bmp->row(int(ty + y)) +
                                            (size_t(tx + x) * spp + (planes > 1 ? s : c)) * bytes,
                                        tile.data() + ((size_t(y) * tw + x) * tileSpp + c) * bytes,
                                        size_t(bytes));
                    }
        } else if (planar == PLANARCONFIG_SEPARATE) {
            std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif.get())));
            for (int s = 0; s < spp; ++s)
                for (uint32_t y = 0; y < h; ++y) {
                    if (TIFFReadScanline(tif.get(), line.data(), y, uint16_t(s)) < 0 ||
                        !messages.damagedJpeg.isEmpty()) {
                        setError(error, readFailure(messages));
                        return nullptr;
                    }
                    uint8_t* out = bmp->row(int(y));
                    for (uint32_t x = 0; x < w; ++x)
                        std::memcpy(out + (size_t(x) * spp + s) * bytes,
                                    line.data() + size_t(x) * bytes, size_t(bytes));
                }
        } else {
            if (TIFFScanlineSize(tif.get()) > bmp->rowBytes) {
                setError(error, "invalid row layout");
                return nullptr;
            }
            for (uint32_t y = 0; y < h; ++y)
                if (TIFFReadScanline(tif.get(), bmp->row(int(y)), y, 0) < 0 ||
                    !messages.damagedJpeg.isEmpty()) {
                    setError(error, readFailure(messages));
                    return nullptr;
                }
        }
    }
    if (!bmp) return nullptr;
    uint32_t iccLen = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccLen, &icc) && icc && iccLen > 0)
        bmp->icc = QByteArray(static_cast<const char*>(icc), int(iccLen));
    return bmp;
}

namespace {

// The file read and decoded into a new bitmap (into null) or into `into`;
// the decoder's code (see jpeg_read_stage), the reason of a failure set.
int decodeJpegFile(const QString& path, QString* error, std::unique_ptr<WQBitmap>* bmpOut,
                   const JpegTarget* into) {
    // Read with the system's calls: the batch decodes on threads of its own,
    // where a file object of the toolkit would be the thread's first object,
    // which the toolkit cannot undo when memory runs out while it is made.
    const int fd = tv::open_source_fd(QFile::encodeName(path).constData());
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        setError(error, "cannot be read");
        return -3;
    }
    if (st.st_size > std::numeric_limits<int32_t>::max() || st.st_size < 4) {
        ::close(fd);
        setError(error, "not a JPEG file");
        return -3;
    }
    QByteArray data;
    try {
        data.resize(qsizetype(st.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        setError(error, "image too large or out of memory");
        return -4;
    }
    qsizetype got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    data.truncate(got);
    JpegReadCtx ctx;
    std::memset(&ctx, 0, sizeof ctx);
    std::unique_ptr<WQBitmap> bmp;
    const int rc = jpeg_read_stage(&ctx, reinterpret_cast<const uint8_t*>(data.constData()),
                                   size_t(data.size()), &bmp, into);
    jpeg_destroy_decompress(&ctx.cinfo);
    if (rc == -9) return rc;
    if (rc == -4) {
        setError(error, "image too large or out of memory");
        return rc;
    }
    if (rc == -7) {
        setError(error, "the frame is larger than the system takes or than the file can hold");
        return rc;
    }
    if (rc == -8) {
        // The decoder's memory is given back by now, which can make the
        // need fit: the refusal was for memory all the same.
        setError(error, QString::fromStdString(tv::memory_refusal(tv::checked_product(
                            {int64_t(ctx.cinfo.output_width), int64_t(ctx.cinfo.output_height),
                             int64_t(ctx.cinfo.output_components)}))));
        return rc;
    }
    if (rc == -6) {
        setError(error, "truncated JPEG data: the file ends before the image does");
        return rc;
    }
    if (rc < 0 || (!into && !bmp)) {
        setError(error,
                 rc == -5 ? "unsupported JPEG colour layout" : "truncated or corrupt JPEG data");
        return rc < 0 ? rc : -3;
    }
    *bmpOut = std::move(bmp);
    return 1;
}

}  // namespace

std::unique_ptr<WQBitmap> readJpeg(const QString& path, QString* error) {
    std::unique_ptr<WQBitmap> bmp;
    if (decodeJpegFile(path, error, &bmp, nullptr) < 0) return nullptr;
    ImageInfoRecord info{};
    const QByteArray p = QFile::encodeName(path);
    if (infojpg(p.constData(), &info) > 0 && info.iccLength > 0 && info.iccLength < (1 << 24)) {
        QByteArray icc(info.iccLength, 0);
        if (jpg_profile(p.constData(), reinterpret_cast<uint8_t*>(icc.data())) == info.iccLength)
            bmp->icc = icc;
    }
    return bmp;
}

int readJpegInto(const QString& path, uint8_t* dst, int width, int height, int components,
                 QString* error) {
    if (!dst || width < 1 || height < 1 || (components != 1 && components != 3)) return 0;
    const JpegTarget into{dst, width, height, components};
    std::unique_ptr<WQBitmap> none;
    const int rc = decodeJpegFile(path, error, &none, &into);
    return rc == -9 ? 0 : rc < 0 ? -1 : 1;
}

}  // namespace ImageDecode
