#include "ImageDecode.h"

#include "wq_jpeg.h"
#include "wq_limits.h"
#include "wq_memory.h"
#include "wq_source_file.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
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

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

// Cap on the decoded size: the engine's largest image at 4 bytes a pixel,
// 2^31 bytes, which keeps every row offset in range.
constexpr int64_t kMaxBytes = 4 * tv::kMaxImagePixels;

}  // namespace

namespace {

// libjpeg leaves through longjmp on a fatal error: the stage below keeps no
// C++ object with a destructor alive across the libjpeg calls except the
// bitmap, which is made before any call that can jump and owned outside.
struct JpegReadErr {
    jpeg_error_mgr pub;
    jmp_buf jump;
    int* verdict;
    tv::JpegDataCount* count;
};

struct JpegReadCtx {
    jpeg_decompress_struct cinfo;
    JpegReadErr err;
    tv::JpegDataCount count;
    int verdict;  // the code of a read ended by a warning, 0 otherwise
    // Output at 1/scaleDenom of the size (0 or 1: whole), or at a larger
    // fraction where that would leave the longer side under minLongerSide.
    int scaleDenom;
    int minLongerSide;
};

void jpegErrorExit(j_common_ptr c) {
    longjmp(reinterpret_cast<JpegReadErr*>(c->err)->jump, 1);
}

// Warnings are quiet; those that say the data is damaged (ended early, cut,
// corrupt) end the read at once (libjpeg would otherwise go on and pad the
// image with grey, and a progressive file would first read every scan of
// the padded area). Stray bytes skipped after the first scan header come off
// the data that must hold the frame where they lie in a scan's data.
void jpegEmit(j_common_ptr c, int level) {
    if (level != -1) return;
    auto* err = reinterpret_cast<JpegReadErr*>(c->err);
    if (tv::jpeg_warning_before_first_scan(*reinterpret_cast<j_decompress_ptr>(c))) return;
    if (tv::jpeg_warning_ends_read(err->pub)) {
        *err->verdict = tv::jpeg_warning_ends_data(err->pub.msg_code) ? -6 : -10;
        jpegErrorExit(c);
    }
    if (err->pub.msg_code == JWRN_EXTRANEOUS_DATA &&
        !tv::jpeg_data_skipped(*reinterpret_cast<j_decompress_ptr>(c), err->count)) {
        *err->verdict = -7;
        jpegErrorExit(c);
    }
}

// Codes: 1 decoded; -3 libjpeg failed; -4 out of memory; -5 colour layout;
// -6 the data ends before the image; -7 a frame beyond the limits or beyond
// what the data its decoder reads can hold; -8 more than the machine's
// memory can hold; -10 damaged entropy-coded data; -11 more scans than
// tv::kJpegMaxScans; -12 scans that do not cover the frame; -13 a JPEG
// libjpeg does not decode (other than 8-bit samples, lossless or
// hierarchical); -14 a frame naming one component id twice.
// Where rows go instead of a new bitmap: a packed frame of exactly w x h
// pixels of `comps` samples (-9 when the file's frame is another).
struct JpegTarget {
    uint8_t* data;
    int w, h, comps;
};

// Reads every scanline into the row `rowAt(y)` gives, then ends the
// decompression (which reads what follows the last scan): 1.
template <typename RowAt>
int readScanlines(JpegReadCtx* c, RowAt&& rowAt) {
    while (c->cinfo.output_scanline < c->cinfo.output_height) {
        JSAMPROW row = rowAt(int(c->cinfo.output_scanline));
        jpeg_read_scanlines(&c->cinfo, &row, 1);
    }
    jpeg_finish_decompress(&c->cinfo);
    return 1;
}

int jpeg_read_stage(JpegReadCtx* c, const uint8_t* data, size_t length,
                    std::unique_ptr<WQBitmap>* out, const JpegTarget* into) {
    c->cinfo.err = jpeg_std_error(&c->err.pub);
    c->err.pub.error_exit = jpegErrorExit;
    c->err.pub.emit_message = jpegEmit;
    c->err.verdict = &c->verdict;
    c->err.count = &c->count;
    if (setjmp(c->err.jump)) {
        if (c->verdict) return c->verdict;
        if (c->err.pub.msg_code == JERR_BAD_PRECISION ||
            c->err.pub.msg_code == JERR_SOF_UNSUPPORTED)
            return -13;
        return c->err.pub.msg_code == JERR_OUT_OF_MEMORY ? -4 : -3;
    }
    jpeg_create_decompress(&c->cinfo);
    jpeg_mem_src(&c->cinfo, data, static_cast<unsigned long>(length));
    jpeg_read_header(&c->cinfo, TRUE);
    if (c->cinfo.jpeg_color_space == JCS_CMYK || c->cinfo.jpeg_color_space == JCS_YCCK) return -5;
    // Checked before jpeg_start_decompress, which reserves the whole image's
    // coefficients for a progressive file: first what the scans hold, then
    // what the decoder reads of them where that can fall short.
    if (tv::jpeg_count_data(c->cinfo, data, length, &c->count) < 0) return -7;
    if (const int probe = tv::jpeg_probe_data(data, length); probe < 0)
        return probe == -4   ? -7
               : probe == -6 ? -6
               : probe == -7 ? -11
               : probe == -8 ? -12
               : probe == -9 ? -14
                             : -10;
    if (c->scaleDenom > 1) {
        // libjpeg's scaled inverse transform: every coefficient is still
        // decoded, and so every check above and below still holds.
        const int64_t longer = std::max(c->cinfo.image_width, c->cinfo.image_height);
        int denom = c->scaleDenom;
        while (denom > 1 && (longer + denom - 1) / denom < c->minLongerSide) denom /= 2;
        c->cinfo.scale_num = 1;
        c->cinfo.scale_denom = unsigned(denom);
    }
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

}  // namespace ImageDecode

namespace {

// The file read and decoded into a new bitmap (into null) or into `into`;
// the decoder's code (see jpeg_read_stage), the reason of a failure set.
int decodeJpegFile(const QString& path, QString* error, std::unique_ptr<WQBitmap>* bmpOut,
                   const JpegTarget* into, int scaleDenom = 1, int minLongerSide = 0) {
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
        setError(error, st.st_size == 0 ? "the file is empty" : "not a JPEG file");
        return -3;
    }
    QByteArray data;
    try {
        data.resize(qsizetype(st.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        setError(error, "image too large or out of memory (" +
                            QString::fromStdString(tv::memory_need(int64_t(st.st_size))) + ")");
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
    ctx.scaleDenom = scaleDenom;
    ctx.minLongerSide = minLongerSide;
    std::unique_ptr<WQBitmap> bmp;
    const int rc = jpeg_read_stage(&ctx, reinterpret_cast<const uint8_t*>(data.constData()),
                                   size_t(data.size()), &bmp, into);
    // Out of memory, the decoding needs at least the file and the decoded
    // frame (once its header is read).
    const int64_t need =
        int64_t(data.size()) +
        std::max<int64_t>(
            0, tv::checked_product({int64_t(ctx.cinfo.image_width), int64_t(ctx.cinfo.image_height),
                                    int64_t(ctx.cinfo.num_components)}));
    jpeg_destroy_decompress(&ctx.cinfo);
    if (rc == -9) return rc;
    if (rc == -4) {
        setError(error, "image too large or out of memory (" +
                            QString::fromStdString(tv::memory_need(need)) + ")");
        return rc;
    }
    if (rc == -7) {
        setError(error, "the frame is larger than the system takes or than the file can hold");
        return rc;
    }
    if (rc == -10) {
        setError(error, "corrupt JPEG data");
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
    if (rc == -11 || rc == -12 || rc == -14) {
        setError(error, tv::jpeg_scan_problem(rc == -11 ? -7 : rc == -12 ? -8 : -9));
        return rc;
    }
    if (rc == -13) {
        setError(error,
                 ctx.err.pub.msg_code == JERR_BAD_PRECISION
                     ? QString("unsupported JPEG: %1-bit samples").arg(ctx.err.pub.msg_parm.i[0])
                     : QString("unsupported JPEG: lossless or hierarchical coding"));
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

namespace ImageDecode {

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

std::unique_ptr<WQBitmap> readJpegReduced(const QString& path, int scaleDenom, int minLongerSide,
                                          QString* error) {
    if (scaleDenom != 1 && scaleDenom != 2 && scaleDenom != 4 && scaleDenom != 8) {
        setError(error, "unsupported reduction");
        return nullptr;
    }
    std::unique_ptr<WQBitmap> bmp;
    if (decodeJpegFile(path, error, &bmp, nullptr, scaleDenom, minLongerSide) < 0) return nullptr;
    return bmp;
}

}  // namespace ImageDecode
