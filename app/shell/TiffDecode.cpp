// The one TIFF pixel reader of the program and the batch
// (ImageDecode::readTiff): every strip and tile goes through the same reads
// and checks whoever asked, so the two cannot come to read a file
// differently.
#include "ImageDecode.h"

#include "wq_limits.h"
#include "wq_memory.h"
#include "wq_source_file.h"

#include <QFile>
#include <QFileInfo>

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

extern "C" {
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
}

#include "wq_jpeg_scan.h"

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

// What libtiff said while one handle was open: its first error, and the
// first message of any kind while strips or tiles decode. Outlives the
// handle.
struct TiffMessages {
    QString error;
    // Set while chunks decode: the image as the refusal names it ("the
    // LZW-compressed image"), and the chunk being read (-1: the one libtiff
    // reads, for its RGBA reading).
    QString decoding;
    int64_t chunk = -1;
    // "strip N of the LZW-compressed image is damaged (libtiff's text)"
    QString damaged;
    // libtiff's first warning, while the directory is read, about the tags
    // that place the strips or tiles (placementWarning), as "module: text".
    QString placement;
};

bool fromModule(const char* module, const char* name) {
    return module && std::strcmp(module, name) == 0;
}

// The warnings of a chunk that decodes whole. libjpeg's warnings reach
// libtiff as warnings of the module "JPEGLib" (the JPEG codec) or "LibJpeg"
// (the old-style JPEG codec); libjpeg passes on only the first warning of a
// strip or tile and then pads whatever is cut or corrupt with flat grey, so
// a warning let through would hide the "premature end" that may follow it.
// One is let through: extraneous bytes before the end-of-image marker, the
// padding some writers leave after a chunk's last row, which libjpeg meets
// only once every row is decoded. libtiff's own notices of a chunk it reads
// whole: a last strip coded at the full strip height (libtiff keeps the
// image's rows), a progressive JPEG chunk, LZW codes of the old style.
bool wholeChunkWarning(const char* module, const QString& text) {
    if (fromModule(module, "JPEGLib") || fromModule(module, "LibJpeg"))
        return text.startsWith("Corrupt JPEG data: ") &&
               text.endsWith(" extraneous bytes before marker 0xd9");
    if (fromModule(module, "JPEGPreDecode"))
        return text.startsWith("JPEG strip size exceeds expected dimensions") ||
               text.startsWith("The JPEG strip/tile is encoded with progressive mode");
    return fromModule(module, "LZWPreDecode") && text == "Old-style LZW codes, convert file";
}

// Any other message of a codec while a chunk decodes means damaged data:
// libtiff goes on after its warnings (PackBits discards what would overrun
// the chunk, libjpeg pads with grey) and gives back a chunk that looks
// whole. The first message is kept as the reason; the chunk is refused by
// the reader.
void noteDecodingMessage(TIFF* tif, TiffMessages* messages, const char* module, const QString& text,
                         bool warning) {
    if (!messages || messages->decoding.isEmpty() || !messages->damaged.isEmpty()) return;
    if (warning && wholeChunkWarning(module, text)) return;
    const bool tiled = tif && TIFFIsTiled(tif) != 0;
    const char* kind = tiled ? "tile" : "strip";
    // libtiff's RGBA reading does not say which chunk it reads: libtiff's
    // current one is it once the chunk's bytes are loaded and decode (the
    // codecs' messages), not while they load (TIFFFillStrip and the like,
    // whose messages name the chunk themselves).
    const bool loading = module && (std::strncmp(module, "TIFFFill", 8) == 0 ||
                                    std::strncmp(module, "TIFFRead", 8) == 0);
    if (messages->chunk < 0 && (!tif || loading)) {
        messages->damaged =
            QString("a %1 of %2 is damaged (%3)").arg(kind, messages->decoding, text);
        return;
    }
    const int64_t chunk = messages->chunk >= 0 ? messages->chunk
                          : tiled              ? int64_t(TIFFCurrentTile(tif))
                                               : int64_t(TIFFCurrentStrip(tif));
    messages->damaged =
        QString("%1 %2 of %3 is damaged (%4)").arg(kind).arg(chunk).arg(messages->decoding, text);
}

int tiffHandleError(TIFF* tif, void* user, const char* module, const char* fmt, va_list ap) {
    auto* messages = static_cast<TiffMessages*>(user);
    const QString text = formatTiffMessage(fmt, ap);
    if (messages && messages->error.isEmpty())
        messages->error = QString::fromLocal8Bit(module ? module : "") + ": " + text;
    noteDecodingMessage(tif, messages, module, text, false);
    return 1;  // handled: the process-wide handler is not called
}

// True for a warning of libtiff's directory reading about the offsets or
// byte counts of the strips or tiles: a wrong count or value, a tag ignored
// or trimmed. libtiff goes on with what is left: entries it lacks become
// zero, and the chunks they stood for are read from the file's start, or
// not at all, as if whole. Kept: its estimate of the byte counts of one
// strip, or of strips the file gives no counts for (a known habit of old
// writers, which libtiff computes from the rows), and its warning of a type
// other than SHORT, LONG or LONG8 ("Invalid data type for tag ..."): the
// other integer types (BYTE, SSHORT, SLONG, SLONG8) it converts and places
// every chunk right; any other type it refuses itself, with an error.
bool placementWarning(const QString& text) {
    static const char* const kTags[] = {"\"StripOffsets\"", "\"StripByteCounts\"",
                                        "\"TileOffsets\"", "\"TileByteCounts\""};
    if (text.contains("Offset/ByteCount")) return true;
    if (text.endsWith("calculating from imagelength")) return false;
    if (text.startsWith("Invalid data type for tag ")) return false;
    return std::any_of(std::begin(kTags), std::end(kTags),
                       [&](const char* tag) { return text.contains(QLatin1String(tag)); });
}

// Warnings while the directory is read leave the image whole (an unknown
// tag, a guessed photometric interpretation) and are not kept, but for
// those about where the chunks lie, which refuse the file.
int tiffHandleWarning(TIFF* tif, void* user, const char* module, const char* fmt, va_list ap) {
    auto* messages = static_cast<TiffMessages*>(user);
    const QString text = formatTiffMessage(fmt, ap);
    if (messages && messages->decoding.isEmpty() && messages->placement.isEmpty() &&
        placementWarning(text))
        messages->placement = QString::fromLocal8Bit(module ? module : "") + ": " + text;
    noteDecodingMessage(tif, messages, module, text, true);
    return 1;
}

// Marks the strips and tiles of `tif` as decoding for as long as it lives:
// libtiff's messages in that time refuse the chunk.
class Decoding {
  public:
    Decoding(TIFF* tif, TiffMessages& messages) : messages_(messages) {
        uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        const TIFFCodec* codec = TIFFFindCODEC(compression);
        messages.decoding = compression == COMPRESSION_NONE ? QString("the uncompressed image")
                            : codec && codec->name
                                ? QString("the %1-compressed image").arg(codec->name)
                                : QString("the image compressed with scheme %1").arg(compression);
    }
    ~Decoding() {
        messages_.decoding.clear();
        messages_.chunk = -1;
    }
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

  private:
    TiffMessages& messages_;
};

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

// Why a strip or tile read failed or drew a message from its codec.
QString readFailure(const TiffMessages& messages) {
    return messages.damaged.isEmpty() ? QString("truncated or corrupt image data")
                                      : messages.damaged;
}

// libtiff's handle of `path` when it is a regular file (tv::open_source_fd:
// a FIFO or device is never opened to wait on); null otherwise. libtiff's
// errors and warnings for this handle go to `messages` only.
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

// Bytes the samples of the first image take in the file when they are
// stored uncompressed, as libtiff lays them out (subsampled YCbCr takes
// fewer than three samples a pixel); -1 when they are compressed.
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

// A zeroed bitmap with packed rows; 32-bit samples are floats, which
// WQBitmap::make does not make. Null when memory runs out.
std::unique_ptr<WQBitmap> newBitmap(int w, int h, int spp, int bps, bool alpha) {
    const QString space = spp >= 3 ? "NSCalibratedRGBColorSpace" : "NSCalibratedWhiteColorSpace";
    if (bps != 32) return WQBitmap::make(w, h, spp, bps, alpha, space);
    try {
        auto b = std::make_unique<WQBitmap>();
        b->width = w;
        b->height = h;
        b->samplesPerPixel = spp;
        b->bitsPerSample = bps;
        b->hasAlpha = alpha;
        b->rowBytes = int64_t(w) * spp * 4;
        b->colorSpaceName = space;
        b->pixels.assign(size_t(b->rowBytes) * size_t(h), 0);
        return b;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The first image through libtiff's RGBA reading, as libtiff upsamples and
// converts it (YCbCr of any subsampling, palette, JPEG-coded YCbCr): 8-bit
// RGB, or RGBA when the file has an extra sample.
std::unique_ptr<WQBitmap> readRgba(TIFF* tif, const ImageDecode::TiffHeader& header,
                                   TiffMessages& messages, QString* error) {
    const int w = header.width, h = header.height;
    std::vector<uint32_t> raster;
    try {
        raster.resize(size_t(w) * size_t(h));
    } catch (const std::bad_alloc&) {
        setError(error, "out of memory");
        return nullptr;
    }
    // TIFFReadRGBAImageOriented in its steps, so that only the decoding
    // counts libtiff's messages as damage (setting up may warn of an 8-bit
    // colour map). Stops at the first strip or tile libtiff cannot read,
    // which would otherwise be left blank in a photograph given as whole.
    char why[1024] = "";
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, tif, 1, why)) {
        setError(error, messages.error.isEmpty() ? QString::fromLocal8Bit(why) : messages.error);
        return nullptr;
    }
    // The rows as stored, as the other layouts are read: the document turns
    // every TIFF upright by its Orientation tag, once (libtiff's own turn,
    // towards a requested orientation, would come on top of it).
    img.req_orientation = img.orientation;
    int read = 0;
    {
        const Decoding decoding(tif, messages);
        read = TIFFRGBAImageGet(&img, raster.data(), uint32_t(w), uint32_t(h));
    }
    TIFFRGBAImageEnd(&img);
    if (!messages.damaged.isEmpty()) {
        setError(error, messages.damaged);
        return nullptr;
    }
    if (!read) {
        setError(error, messages.error.isEmpty() ? "unreadable image data" : messages.error);
        return nullptr;
    }
    const bool alpha = header.hasAlpha;
    auto bmp = newBitmap(w, h, alpha ? 4 : 3, 8, alpha);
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

// The samples of an RGB(A) or grey(-alpha) image into `bmp` as they are
// stored, strip by strip or tile by tile (a strip is a tile as wide as the
// image), chunky or one plane a sample: empty, or why a chunk could not be
// read.
QString readChunks(TIFF* tif, TiffMessages& messages, WQBitmap& bmp) {
    const uint32_t w = uint32_t(bmp.width), h = uint32_t(bmp.height);
    const int spp = bmp.samplesPerPixel, bytes = bmp.bitsPerSample / 8;
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const bool tiled = TIFFIsTiled(tif) != 0, separate = planar == PLANARCONFIG_SEPARATE;
    uint32_t cw = w, ch = 0;
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &cw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &ch);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &ch);
        ch = std::min(ch, h);
    }
    const int chunkSpp = separate ? 1 : spp;
    const int64_t chunkRow = tv::checked_product({cw, chunkSpp, bytes});
    const int64_t chunkBytes = tv::checked_product({chunkRow, ch});
    // libtiff's size of a chunk must be the one the samples are copied
    // from; a tile far larger than the image is refused before it is made.
    const int64_t libtiffBytes = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    if (cw < 1 || ch < 1 || chunkBytes <= 0 || chunkBytes > kMaxBytes || libtiffBytes != chunkBytes)
        return tiled ? "invalid tile layout" : "invalid strip layout";
    std::vector<uint8_t> chunk;
    try {
        chunk.resize(size_t(chunkBytes));
    } catch (const std::bad_alloc&) {
        return "out of memory";
    }
    const int planes = separate ? spp : 1;
    const Decoding decoding(tif, messages);
    for (int s = 0; s < planes; ++s)
        for (uint32_t y0 = 0; y0 < h; y0 += ch)
            for (uint32_t x0 = 0; x0 < w; x0 += cw) {
                const uint32_t rows = std::min(ch, h - y0), cols = std::min(cw, w - x0);
                const uint32_t index = tiled ? TIFFComputeTile(tif, x0, y0, 0, uint16_t(s))
                                             : TIFFComputeStrip(tif, y0, uint16_t(s));
                messages.chunk = index;
                const tmsize_t got =
                    tiled ? TIFFReadEncodedTile(tif, index, chunk.data(), tmsize_t(chunkBytes))
                          : TIFFReadEncodedStrip(tif, index, chunk.data(), tmsize_t(chunkBytes));
                // A strip holds only the rows left at the bottom; a tile is
                // always whole.
                const int64_t needed = tiled ? chunkBytes : int64_t(rows) * chunkRow;
                if (got < needed || !messages.damaged.isEmpty()) return readFailure(messages);
                for (uint32_t y = 0; y < rows; ++y) {
                    const uint8_t* in = chunk.data() + int64_t(y) * chunkRow;
                    uint8_t* out = bmp.row(int(y0 + y)) + int64_t(x0) * spp * bytes;
                    if (!separate) {
                        std::memcpy(out, in, size_t(cols) * size_t(spp * bytes));
                        continue;
                    }
                    for (uint32_t x = 0; x < cols; ++x)
                        std::memcpy(out + (int64_t(x) * spp + s) * bytes, in + int64_t(x) * bytes,
                                    size_t(bytes));
                }
            }
    return QString();
}

// libjpeg reads a JPEG strip or tile cut at a scan boundary and closed with
// an end marker without a warning (grey components, flat blocks), and goes
// over the frame once for every scan: each chunk's own scans are checked
// (tv::jpeg_scan_plan) before anything is decoded, as the JPEG readers check
// a file. Empty, or why a chunk is refused.
QString jpegChunkProblem(TIFF* tif, int64_t fileBytes) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_JPEG) return QString();
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint32_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::vector<uint8_t> raw;
    for (uint32_t i = 0; i < chunks; ++i) {
        const uint64_t bytes = TIFFGetStrileByteCount(tif, i);
        // A count beyond the file is libtiff's to refuse when it reads.
        if (bytes == 0 || bytes > uint64_t(fileBytes)) continue;
        try {
            raw.resize(size_t(bytes));
        } catch (const std::bad_alloc&) {
            return "out of memory";
        }
        const tmsize_t got = tiled ? TIFFReadRawTile(tif, i, raw.data(), tmsize_t(bytes))
                                   : TIFFReadRawStrip(tif, i, raw.data(), tmsize_t(bytes));
        if (got <= 0) continue;
        const tv::JpegScanPlan plan = tv::jpeg_scan_plan(raw.data(), size_t(got));
        const char* why = plan.scans > tv::kJpegMaxScans     ? tv::jpeg_scan_problem(-7)
                          : !plan.distinctIds                ? tv::jpeg_scan_problem(-9)
                          : plan.reachedEnd && !plan.covered ? tv::jpeg_scan_problem(-8)
                                                             : nullptr;
        if (why)
            return QString("%1 %2 of the JPEG-compressed image is refused (%3)")
                .arg(tiled ? "tile" : "strip")
                .arg(i)
                .arg(why);
    }
    return QString();
}

// The first image's header as readTiff gives it, and how its samples are
// read: libtiff's values, with its defaults for tags the file leaves out.
// Every refusal readTiff makes before it reserves the pixels is made here.
struct TiffLayout {
    ImageDecode::TiffHeader header;
    bool floats = false;
    // A depth the reader does not read, given to a caller that asked for it.
    bool otherDepth = false;
    // Samples as they are stored, or through libtiff's RGBA reading.
    bool direct = false;
};

QString readLayout(TIFF* tif, const QString& path, const ImageDecode::TiffReadOptions& options,
                   TiffLayout& layout) {
    // The profile, resolution, orientation and metadata of a photograph are
    // read by walks of the classic layout only: a BigTIFF read here would
    // lose its colour profile, so every caller refuses it alike.
    if (TIFFIsBigTIFF(tif)) return "BigTIFF files are not read";
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0, photometric = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (w < 1 || h < 1 || spp < 1) return "invalid image size or sample count";
    const bool integers =
        (bps == 8 || bps == 16) && (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID);
    const bool floats = options.floats && bps == 32 && format == SAMPLEFORMAT_IEEEFP;
    const bool otherDepth =
        options.headerForOtherDepths && bps != 8 && bps != 16 && !integers &&
        (bps != 32 || (options.integers32AsOtherDepth && format != SAMPLEFORMAT_IEEEFP));
    if (!integers && !floats && !otherDepth)
        return QString("%1-bit %2samples are not read here")
            .arg(bps)
            .arg(format == SAMPLEFORMAT_IEEEFP ? "floating-point "
                 : format == SAMPLEFORMAT_INT  ? "signed "
                                               : "");
    // Refused before the image is reserved: a size beyond the limits, or
    // uncompressed samples the file cannot hold.
    if (const QString problem =
            ImageDecode::sizeProblem(w, h, spp, bps, tiffStoredBytes(tif), QFileInfo(path).size());
        !problem.isEmpty())
        return problem;
    layout.floats = floats;
    layout.otherDepth = otherDepth;
    layout.direct = otherDepth || (photometric == PHOTOMETRIC_RGB && spp >= 3 && spp <= 4) ||
                    (photometric == PHOTOMETRIC_MINISBLACK && spp <= 2);
    ImageDecode::TiffHeader& header = layout.header;
    header.width = int(w);
    header.height = int(h);
    if (layout.direct) {
        // Float samples are bounded by the memory check above only.
        if (!floats && !otherDepth && tv::checked_product({w, h, spp, bps / 8}) > kMaxBytes)
            return "image too large";
        header.samplesPerPixel = spp;
        header.bitsPerSample = bps;
        header.hasAlpha = spp == 2 || spp == 4;
        return QString();
    }
    // libtiff converts 8-bit layouts (and 16-bit palette indices) to 8-bit
    // RGB, with the alpha of an extra sample.
    if (bps != 8 && !(bps == 16 && photometric == PHOTOMETRIC_PALETTE))
        return "unsupported colour layout";
    if (tv::checked_product({w, h, 4}) > kMaxBytes) return "image too large";
    char why[1024] = "";
    if (!TIFFRGBAImageOK(tif, why)) return QString::fromLocal8Bit(why);
    uint16_t extra = 0, *extraTypes = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes);
    header.hasAlpha = extra > 0;
    header.samplesPerPixel = header.hasAlpha ? 4 : 3;
    header.bitsPerSample = 8;
    return QString();
}

// libtiff's handle of `path` and the layout of its first image; null, with
// the reason, when the file cannot be opened or its image is not read.
std::unique_ptr<TIFF, TiffCloser> openLayout(const QString& path,
                                             const ImageDecode::TiffReadOptions& options,
                                             TiffMessages& messages, TiffLayout& layout,
                                             QString* error) {
    TIFFSetWarningHandler(tiffQuiet);
    TIFFSetErrorHandler(tiffQuiet);
    std::unique_ptr<TIFF, TiffCloser> tif(openTiffSource(path, &messages));
    if (!tif) {
        setError(error, messages.error.isEmpty() ? "not a readable TIFF file" : messages.error);
        return nullptr;
    }
    if (!messages.placement.isEmpty()) {
        setError(error, messages.placement);
        return nullptr;
    }
    if (const QString problem = readLayout(tif.get(), path, options, layout); !problem.isEmpty()) {
        setError(error, problem);
        return nullptr;
    }
    return tif;
}

}  // namespace

namespace ImageDecode {

bool readTiffHeader(const QString& path, TiffHeader* header, QString* error,
                    const TiffReadOptions& options) {
    TiffMessages messages;  // outlives the handle
    TiffLayout layout;
    if (!openLayout(path, options, messages, layout, error)) return false;
    if (header) *header = layout.header;
    return true;
}

std::unique_ptr<WQBitmap> readTiff(const QString& path, QString* error,
                                   const TiffReadOptions& options) {
    TiffMessages messages;  // outlives the handle
    TiffLayout layout;
    const std::unique_ptr<TIFF, TiffCloser> tif =
        openLayout(path, options, messages, layout, error);
    if (!tif) return nullptr;
    if (const QString chunk =
            layout.otherDepth ? QString() : jpegChunkProblem(tif.get(), QFileInfo(path).size());
        !chunk.isEmpty()) {
        setError(error, chunk);
        return nullptr;
    }
    const TiffHeader& header = layout.header;
    const int spp = header.samplesPerPixel;
    if (layout.otherDepth) {
        auto bmp = std::make_unique<WQBitmap>();
        bmp->width = header.width;
        bmp->height = header.height;
        bmp->samplesPerPixel = spp;
        bmp->bitsPerSample = header.bitsPerSample;
        bmp->hasAlpha = header.hasAlpha;
        bmp->colorSpaceName =
            spp >= 3 ? "NSCalibratedRGBColorSpace" : "NSCalibratedWhiteColorSpace";
        return bmp;
    }
    std::unique_ptr<WQBitmap> bmp;
    if (!layout.direct) {
        bmp = readRgba(tif.get(), header, messages, error);
        if (!bmp) return nullptr;
    } else {
        bmp = newBitmap(header.width, header.height, spp, header.bitsPerSample, header.hasAlpha);
        if (!bmp) {
            setError(error, "out of memory");
            return nullptr;
        }
        if (const QString failed = readChunks(tif.get(), messages, *bmp); !failed.isEmpty()) {
            setError(error, failed);
            return nullptr;
        }
    }
    uint32_t iccLen = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &iccLen, &icc) && icc && iccLen > 0)
        bmp->icc = QByteArray(static_cast<const char*>(icc), int(iccLen));
    return bmp;
}

}  // namespace ImageDecode
