#include "DocumentOpening.h"

#include "AppPaths.h"
#include "DocumentCommands.h"
#include "FileUtils.h"
#include "ImageDecode.h"
#include "Keys.h"
#include "Manip.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "ProcessUtils.h"
#include "SharedMemoryComm.h"
#include "ShellControllers.h"
#include "WQBitmap.h"
#include "TempFiles.h"

#include "MainQueue.h"
#include "SerialWorker.h"
#include "ThreadStart.h"
#include "wq_exif.h"
#include "wq_jpeg.h"
#include "wq_limits.h"
#include "wq_metadata.h"
#include "wq_psd.h"
#include "wq_radiance.h"
#include "wq_rgbe.h"
#include "wq_rotate.h"
#include "wq_tiffinfo.h"
#include "wq_tonemap.h"
#include "wq_xmp.h"

#include <QDebug>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QColorSpace>
#include <QImage>
#include <QRandomGenerator>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace {

thread_local QString gLastError;

// Sizes read from headers are checked against this before anything is
// reserved: the engine's largest image as an RgbeImage (2 GiB). Products
// are formed with tv::checked_product, which gives -1 on overflow.
constexpr int64_t kMaxImageBytes = 4 * tv::kMaxImagePixels;

// The bytes of an image of the factors' product when it is at most
// kMaxImageBytes, else -1 (overflow included).
int64_t imageBytes(std::initializer_list<int64_t> factors) {
    const int64_t bytes = tv::checked_product(factors);
    return bytes >= 0 && bytes <= kMaxImageBytes ? bytes : -1;
}

bool fail(const QString& reason) {
    gLastError = reason;
    return false;
}

// Why the system would not open `path` for reading (no descriptor left,
// no permission, ...); 0 when it would. Asked before a reader tries, so
// that a refusal of the system is said in its words and never taken for a
// damaged file.
int openRefusal(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// The reason an open gives when its worker could not do the work: memory
// that ran out, a thread the system refused ("could not start a thread:
// ..."), or whatever else escaped.
QString failureReason(const JobFailure& failure) {
    return failure.outOfMemory() ? QString("out of memory") : failure.text();
}

QByteArray fsPath(const QString& path) {
    return QFile::encodeName(path);
}

// A bitmap with one sample less (the alpha sample dropped), same size and
// depth, packed rows, the profile kept.
std::shared_ptr<WQBitmap> dropAlpha(const WQBitmap& src) {
    const int outSpp = src.samplesPerPixel - 1;
    auto out = WQBitmap::make(src.width, src.height, outSpp, src.bitsPerSample, false,
                              Manip::csNameFromSpp(outSpp));
    if (!out) return nullptr;
    out->icc = src.icc;
    const int bytes = src.bitsPerSample / 8;
    // This decoder delivers alpha as the last sample, so colour samples
    // start at offset 0.
    for (int y = 0; y < src.height; ++y) {
        const uint8_t* in = src.row(y);
        uint8_t* o = out->row(y);
        for (int x = 0; x < src.width; ++x)
            std::memcpy(o + size_t(x) * outSpp * bytes,
                        in + size_t(x) * src.samplesPerPixel * bytes, size_t(outSpp) * bytes);
    }
    return out;
}

// Takes a decoded 8/16-bit image into the document without its alpha
// channel; false (the reason kept as the last error) when decoding or the
// copy failed.
bool adoptDecoded(MyDocument& doc, std::shared_ptr<WQBitmap> bmp, const QString& why) {
    if (!bmp) return fail(why);
    if (bmp->hasAlpha) {
        bmp = dropAlpha(*bmp);
        if (!bmp) return fail("out of memory");
    }
    doc.setBps(bmp->bitsPerSample);
    doc.setSpp(bmp->samplesPerPixel);
    doc.setW(bmp->width);
    doc.setH(bmp->height);
    doc.setImageDataLDR(bmp);
    return true;
}

std::shared_ptr<WQBitmap> decodePng(const QString& path, QString* error) {
    QImage img(path);
    if (img.isNull()) {
        *error = "not a readable PNG file";
        return nullptr;
    }
    const bool deep = img.depth() >= 48 || img.format() == QImage::Format_Grayscale16;
    const bool grey = img.isGrayscale();
    const bool alpha = img.hasAlphaChannel();
    const int spp = (grey ? 1 : 3) + (alpha ? 1 : 0);
    const int bps = deep ? 16 : 8;
    auto bmp =
        WQBitmap::make(img.width(), img.height(), spp, bps, alpha, Manip::csNameFromSpp(spp));
    if (!bmp) {
        *error = "out of memory";
        return nullptr;
    }
    const QImage src = img.convertToFormat(deep ? QImage::Format_RGBA64 : QImage::Format_RGBA8888);
    for (int y = 0; y < src.height(); ++y) {
        for (int x = 0; x < src.width(); ++x) {
            for (int c = 0; c < spp; ++c) {
                const int from = grey ? (c == 0 ? 0 : 3) : c;
                if (deep) {
                    const auto* in =
                        reinterpret_cast<const uint16_t*>(src.constScanLine(y)) + x * 4;
                    reinterpret_cast<uint16_t*>(bmp->row(y))[x * spp + c] = in[from];
                } else {
                    bmp->row(y)[x * spp + c] = src.constScanLine(y)[x * 4 + from];
                }
            }
        }
    }
    const QByteArray icc = img.colorSpace().iccProfile();
    if (!icc.isEmpty()) bmp->icc = icc;
    return bmp;
}

void setStats(MyDocument& doc, QByteArray& rgbe) {
    float mn = 0, mx = 0, moy = 0;
    hdrMinMax(doc.wImage(), doc.hImage(), reinterpret_cast<uint8_t*>(rgbe.data()), &mn, &mx, &moy);
    doc.setPixMin(mn);
    doc.setPixMax(mx);
    doc.setPixMoy(moy);
}

// Makes `rgbe` the document's w x h HDR image, with its statistics.
void adoptHdr(MyDocument& doc, int w, int h, QByteArray& rgbe) {
    doc.setW(w);
    doc.setH(h);
    setStats(doc, rgbe);
    doc.setImageDataHDR(rgbe);
    doc.setDocType("Radiance RGBE");
    doc.setIsHdrType(1);
}

std::shared_ptr<WQBitmap> decodeBehindProgress(
    MyDocument& doc, const std::function<std::unique_ptr<WQBitmap>(QString*)>& decode,
    QString* why);

bool openOpenExr(MyDocument& doc, const QString& path) {
    doc.setDocType("Radiance RGBE");
    doc.setBps(32);
    doc.setIsHdrType(1);
    doc.setSpp(3);
    // No platform decoder reads OpenEXR here: every file takes the tool's
    // road, as on recent platform versions.
    // The converter runs behind the progress window, as a decoder does:
    // the windows keep repainting while it works, and its wait is bounded.
    // Its pixels come back through the captures, not as a bitmap.
    int w = 0, h = 0;
    QByteArray rgbe;
    QString why, notRun;
    decodeBehindProgress(
        doc,
        [&](QString*) {
            rgbe = FileUtils::loadExr(path, &w, &h, &why);
            return std::unique_ptr<WQBitmap>();
        },
        &notRun);
    // A converter that could not run (or a thread that could not start)
    // says so; only the converter's refusal blames the file.
    if (!notRun.isEmpty()) return fail(notRun);
    if (rgbe.isEmpty() && !why.isEmpty()) return fail(why);
    if (rgbe.isEmpty() || w < 1 || h < 1 || rgbe.size() != imageBytes({w, h, 4}))
        return fail("the OpenEXR converter could not read it");
    adoptHdr(doc, w, h, rgbe);
    return true;
}

// Decodes with `decode` on a worker while the program keeps answering
// (scripting, repaints; user input waits) behind a progress window, when
// called on the GUI thread: a large compressed file takes seconds. Elsewhere
// it decodes here.
std::shared_ptr<WQBitmap> decodeBehindProgress(
    MyDocument& doc, const std::function<std::unique_ptr<WQBitmap>(QString*)>& decode,
    QString* why) {
    if (!MainQueue::isMainThread() || !QCoreApplication::instance()) return decode(why);
    auto progress = ShellControllers::make(ShellControllers::shared().progressController);
    if (IProgressController* prog = progress.get()) {
        doc.addWindowController(progress.release());
        prog->showWindow();
        prog->setProgress("Opening the image...", -1);
    }
    std::unique_ptr<WQBitmap> bmp;
    QString reason;
    StartedThread worker;
    worker.runWhileAnswering([&] { bmp = decode(&reason); });
    doc.removeProgress(0);
    if (const JobFailure& failed = worker.failure(); failed.cause) {
        bmp.reset();
        reason = failureReason(failed);
    }
    if (why) *why = reason;
    return std::shared_ptr<WQBitmap>(std::move(bmp));
}

bool openTiff(MyDocument& doc, const QString& path) {
    TiffInfo info{};
    const int order = getTiffInfo(fsPath(path).constData(), &info);
    if (order == -4) return fail("image too large");
    if (order >= 1 && info.v[TI_BITS_PER_SAMPLE] == 16 && info.v[TI_SAMPLE_FORMAT] == 3) {
        qWarning() << "Half Floating Point TIFF not supported in this version of Tonvantara Pro";
        return fail("half floating point TIFF is not supported");
    }
    // The size, samples and depth are the shared reader's, with libtiff's
    // defaults for tags the file leaves out, so that the program, the batch
    // and the float conversion below never read one file two ways.
    ImageDecode::TiffReadOptions floats;
    floats.floats = true;
    ImageDecode::TiffHeader header;
    QString refused;
    if (!ImageDecode::readTiffHeader(path, &header, &refused, floats)) return fail(refused);
    if (order < 1) return fail("not a TIFF file");
    const int w = header.width, h = header.height;
    if (header.bitsPerSample == 32) {
        const int spp = header.samplesPerPixel;
        if (spp < 1 || spp > 4) {
            qWarning("TIFF 32-bit has %d channels - not supported", spp);
            return fail(QString("32-bit TIFF with %1 channels is not supported").arg(spp));
        }
        const int64_t bytes = imageBytes({w, h, 4});
        if (w < 1 || h < 1 || bytes < 0) return fail("invalid image size");
        if (info.v[TI_COMPRESSION] > 1 || info.v[TI_PLANAR_CONFIG] == 2)
            return fail("compressed or planar 32-bit TIFF is not supported");
        // The samples are read through libtiff, strip by strip or tile by
        // tile wherever the file's offsets put them and in its byte order:
        // the first StripOffsets value is the pixels' place only when there
        // is a single strip. The shared reader has already refused a file
        // too short for its uncompressed samples.
        QString why;
        std::shared_ptr<WQBitmap> floatsRead = decodeBehindProgress(
            doc,
            [&path, &floats](QString* reason) {
                return ImageDecode::readTiff(path, reason, floats);
            },
            &why);
        if (!floatsRead)
            return fail(why.isEmpty() ? QString("truncated or unreadable floating "
                                                "point data")
                                      : why);
        const WQBitmap& px = *floatsRead;
        if (px.bitsPerSample != 32 || px.width != w || px.height != h ||
            px.samplesPerPixel != spp || px.rowBytes != int64_t(w) * spp * 4)
            return fail("truncated or unreadable floating point data");
        doc.setDocType("Radiance RGBE");
        doc.setBps(32);
        doc.setIsHdrType(1);
        doc.setSpp(3);
        QByteArray rgbe(bytes, 0);
        float mn = 0, mx = 0, moy = 0;
        if (fbuf2rgbe(w, h, spp, &mn, &mx, &moy, reinterpret_cast<const float*>(px.pixels.data()),
                      reinterpret_cast<uint8_t*>(rgbe.data())) < 1)
            return fail("truncated or unreadable floating point data");
        floatsRead.reset();
        doc.setW(w);
        doc.setH(h);
        doc.setPixMin(mn);
        doc.setPixMax(mx);
        doc.setPixMoy(moy);
        doc.setImageDataHDR(rgbe);
        return true;
    }
    QString why;
    std::shared_ptr<WQBitmap> bmp = decodeBehindProgress(
        doc, [&path](QString* reason) { return ImageDecode::readTiff(path, reason); }, &why);
    return adoptDecoded(doc, std::move(bmp), why);
}

bool openJpeg(MyDocument& doc, const QString& path) {
    doc.setBps(8);
    QString why;
    std::shared_ptr<WQBitmap> bmp = decodeBehindProgress(
        doc, [&path](QString* reason) { return ImageDecode::readJpeg(path, reason); }, &why);
    if (!bmp) return fail(why);
    doc.setW(bmp->width);
    doc.setH(bmp->height);
    doc.setSpp(bmp->samplesPerPixel);
    doc.setImageDataLDR(bmp);
    return true;
}

bool openPng(MyDocument& doc, const QString& path) {
    QString why;
    std::shared_ptr<WQBitmap> bmp = decodePng(path, &why);
    return adoptDecoded(doc, std::move(bmp), why);
}

bool openPsd(MyDocument& doc, const QString& path) {
    PsdInfo info{};
    const int r = getPsdInfo(fsPath(path).constData(), &info);
    if (r == -3) {
        AlertPresenter::runModal({"Error", "PSD file is not RGB.", {"OK"}});
        return fail("the PSD file is not RGB");
    }
    if (r == -4) return fail("the image is too large, or the file too short for its pixels");
    if (r < 1) return fail("not a readable PSD or PSB file");
    const int w = info.width, h = info.height, depth = info.bitsPerChannel;
    if (depth == 32 && info.channels != 3) return fail("32-bit PSD must have 3 channels");
    if (depth != 8 && depth != 16 && depth != 32) return fail("unsupported PSD depth");
    const QString ext = QFileInfo(path).suffix();
    info.psbHint = (ext == "PSB" || ext == "psb") ? 64 : 32;
    if (w < 1 || h < 1 || imageBytes({w, h, 3, depth / 8}) < 0) return fail("invalid image size");
    if (depth == 32) {
        QByteArray rgbe(imageBytes({w, h, 4}), 0);
        if (load_psd(1, fsPath(path).constData(), &info, 0, rgbe.data()) < 0)
            return fail("the merged image cannot be read");
        adoptHdr(doc, w, h, rgbe);
    } else {
        std::shared_ptr<WQBitmap> bmp =
            WQBitmap::make(w, h, 3, depth, false, "NSCalibratedRGBColorSpace");
        if (!bmp) return fail("out of memory");
        if (load_psd(1, fsPath(path).constData(), &info, 0, bmp->pixels.data()) < 0)
            return fail("the merged image cannot be read");
        doc.setImageDataLDR(bmp);
        doc.setDocType("TIFF");
    }
    doc.setBps(depth);
    doc.setSpp(3);
    doc.setW(w);
    doc.setH(h);
    return true;
}

// Receives a host's image into `all`; the bytes received. On the GUI thread
// the transfer runs on a worker while the program keeps answering (scripting,
// repaints; user input waits) behind a progress window, and each wait for
// the sender is bounded to a few seconds: a sender that never posts must
// not hold the program for the general time-out.
//
// `all` is sized only once the sender is found and has announced exactly
// `expected` bytes: a name alone never reserves memory.
int64_t receiveDump(MyDocument& doc, const QString& block, int64_t expected, QByteArray& all,
                    QString* why) {
    const auto destFor = [&all, expected, why](int64_t total) -> void* {
        if (total != expected) return nullptr;
        try {
            all = QByteArray(qsizetype(total), Qt::Uninitialized);
        } catch (const std::bad_alloc&) {
            if (why) *why = "out of memory";
            return nullptr;
        }
        return all.data();
    };
    if (!MainQueue::isMainThread() || !QCoreApplication::instance())
        return SharedMemoryComm::readImageFromSharedBlock(block, destFor, why);
    auto progress = ShellControllers::make(ShellControllers::shared().progressController);
    if (IProgressController* prog = progress.get()) {
        doc.addWindowController(progress.release());
        prog->showWindow();
        prog->setProgress("Receiving the image...", -1);
    }
    const int waitMs = SharedMemoryComm::interactiveWaitMs();
    int64_t got = 0;
    StartedThread worker;
    worker.runWhileAnswering(
        [&] { got = SharedMemoryComm::readImageFromSharedBlock(block, destFor, why, waitMs); });
    doc.removeProgress(0);
    if (const JobFailure& failed = worker.failure(); failed.cause) {
        got = -1;
        if (why) *why = failureReason(failed);
    }
    return got;
}

bool openMemoryDump(MyDocument& doc, const QString& path) {
    const QStringList fields = QFileInfo(path).completeBaseName().split(',');
    if (fields.size() < 7) return fail("the memory dump name lacks fields");
    const QStringList blockParts = fields[0].split('-');
    if (blockParts.size() >= 2) {
        bool ok = false;
        const long pid = blockParts[1].toLong(&ok);
        if (ok && pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            return fail("the sending process is gone");
    }
    bool ok[5];
    const int w = fields[1].toInt(&ok[0]), h = fields[2].toInt(&ok[1]), s = fields[3].toInt(&ok[2]),
              b = fields[4].toInt(&ok[3]), n = fields[5].toInt(&ok[4]);
    for (bool o : ok)
        if (!o) return fail("the memory dump name is invalid");
    if (w < 1 || h < 1 || n < 0 || n > (1 << 24) || (b != 8 && b != 16 && b != 32) ||
        (b != 32 && (s < 1 || s > 4)))
        return fail("the memory dump description is invalid");
    const int64_t pixBytes = b == 32 ? imageBytes({w, h, 4}) : imageBytes({w, h, s, b / 8});
    if (pixBytes < 0) return fail("image too large");
    QByteArray all;
    QString why;
    if (receiveDump(doc, fields[0], pixBytes + n, all, &why) != pixBytes + n)
        return fail(why.isEmpty() ? QString("the shared block is short or unreadable") : why);
    if (b == 32) {
        QByteArray rgbe = all.left(pixBytes);
        adoptHdr(doc, w, h, rgbe);
    } else {
        std::shared_ptr<WQBitmap> bmp = WQBitmap::make(w, h, s, b, false, Manip::csNameFromSpp(s));
        if (!bmp) return fail("out of memory");
        std::memcpy(bmp->pixels.data(), all.constData(), size_t(pixBytes));
        doc.setImageDataLDR(bmp);
    }
    doc.setIccLength(n);
    if (n > 0) doc.setProfileData(all.mid(pixBytes, n));
    doc.setBps(b);
    doc.setSpp(b == 32 ? 3 : s);
    doc.setW(w);
    doc.setH(h);
    doc.setFileName(fields.mid(6).join(','));
    doc.setIsInvokedFromPsPlugin(1);
    return true;
}

// Drops whatever a failed open left in the document.
void clearImage(MyDocument& doc) {
    doc.setImageDataHDR(QByteArray());
    doc.setImageDataLDR(nullptr);
    doc.setHisto32(QByteArray());
    doc.setW(0);
    doc.setH(0);
}

// Where stored pixel (x, y) of a w x h image lands once the image is turned
// upright for EXIF orientation o (2 to 8).
void uprightPlace(int o, int w, int h, int x, int y, int& dx, int& dy) {
    dx = x;
    dy = y;
    switch (o) {
        case 2:
            dx = w - 1 - x;
            break;
        case 3:
            dx = w - 1 - x;
            dy = h - 1 - y;
            break;
        case 4:
            dy = h - 1 - y;
            break;
        case 5:
            dx = y;
            dy = x;
            break;
        case 6:
            dx = h - 1 - y;
            dy = x;
            break;
        case 7:
            dx = h - 1 - y;
            dy = w - 1 - x;
            break;
        case 8:
            dx = y;
            dy = w - 1 - x;
            break;
        default:
            break;
    }
}

// The RgbeImage of a float TIFF turned upright as uprightPlace says; empty
// when it does not hold w x h pixels or memory runs out.
QByteArray uprightRgbe(const QByteArray& rgbe, int o, int w, int h) {
    const int64_t bytes = imageBytes({w, h, 4});
    if (bytes < 0 || rgbe.size() != bytes) return QByteArray();
    const bool swap = o >= 5;
    const int64_t nw = swap ? h : w;
    QByteArray turned;
    try {
        turned = QByteArray(qsizetype(bytes), Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
        return QByteArray();
    }
    const auto* in = reinterpret_cast<const uint8_t*>(rgbe.constData());
    auto* out = reinterpret_cast<uint8_t*>(turned.data());
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = in + int64_t(y) * 4 * w;
        for (int x = 0; x < w; ++x) {
            int dx = 0, dy = 0;
            uprightPlace(o, w, h, x, y, dx, dy);
            uint8_t* dst = out + int64_t(dy) * 4 * nw;
            for (int k = 0; k < 4; ++k) dst[k * nw + dx] = src[int64_t(k) * w + x];
        }
    }
    return turned;
}

// Brings the stored pixels of a JPEG or TIFF upright for every EXIF
// orientation 2 to 8, whatever the stored shape and depth (a float TIFF's
// RgbeImage too): a photograph stored higher than wide with orientation 6
// is a landscape picture, not an upright one. The document then holds
// orientation 1, so its display and any file saved from it agree with what
// the camera meant.
void turnUpright(MyDocument& doc, const QString& typeName) {
    const int o = doc.orientation();
    if (o < 2 || o > 8) return;
    const int w = doc.wImage(), h = doc.hImage();
    if (w < 1 || h < 1) return;
    const bool swap = o >= 5;
    const int nw = swap ? h : w, nh = swap ? w : h;
    if (typeName == "TIFF" && doc.isHdrType() && !doc.imageDataHDR().isEmpty()) {
        const QByteArray turned = uprightRgbe(doc.imageDataHDR(), o, w, h);
        if (turned.isEmpty()) return;
        doc.setImageDataHDR(turned);
        doc.setW(nw);
        doc.setH(nh);
        doc.setOrientation(1);
        return;
    }
    const QString t = doc.docType();
    auto old = doc.imageDataLDR();
    if ((t != "JPEG" && t != "TIFF") || !old) return;
    const int s = old->samplesPerPixel, b = old->bitsPerSample;
    if (w != old->width || h != old->height) return;
    const int64_t pixel = int64_t(s) * (b / 8);
    if (pixel < 1 || old->rowBytes < int64_t(w) * pixel ||
        int64_t(old->pixels.size()) < old->rowBytes * h)
        return;
    std::shared_ptr<WQBitmap> turned = WQBitmap::make(nw, nh, s, b, false, Manip::csNameFromSpp(s));
    if (!turned || turned->rowBytes < int64_t(nw) * pixel) return;
    turned->icc = old->icc;
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = old->row(y);
        for (int x = 0; x < w; ++x) {
            int dx = 0, dy = 0;
            uprightPlace(o, w, h, x, y, dx, dy);
            std::memcpy(turned->row(dy) + dx * pixel, src + x * pixel, size_t(pixel));
        }
    }
    doc.setImageDataLDR(turned);
    doc.setW(nw);
    doc.setH(nh);
    doc.setOrientation(1);
}

// Writes the exposures derived from a raw file to a new file in the
// temporary folder, named "com.kelvory.tonvantara.source.temp" or, when that
// is taken, that name with a number; the file's path, or an empty string
// with the reason. The names tried are bounded: a folder that cannot take
// a file must not hold the program in the loop.
QString writeSourceDump(const QByteArray& bytes, QString* why) {
    // A temporary folder that does not exist comes back as an empty path,
    // which must not turn into a name at the root of the file system.
    const QString folder = TempFiles::systemFolder();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        const QString asked = qEnvironmentVariable("TMPDIR");
        *why =
            QString("the temporary folder %1 does not exist").arg(asked.isEmpty() ? folder : asked);
        return QString();
    }
    const QString base = folder + "/com.kelvory.tonvantara.source.temp";
    QString name = base;
    QFile f(name);
    for (int attempt = 0; !f.open(QIODevice::WriteOnly | QIODevice::NewOnly); ++attempt) {
        // Only a name that exists is worth changing; any other failure
        // would be the same under every name.
        if (attempt >= 64 || !QFileInfo::exists(name)) {
            *why = QString("%1: %2").arg(name, f.errorString());
            return QString();
        }
        name = base + QString::number(QRandomGenerator::global()->bounded(1 << 30));
        f.setFileName(name);
    }
    if (f.write(bytes) != bytes.size() || !f.flush()) {
        *why = QString("%1: %2").arg(name, f.errorString());
        f.close();
        QFile::remove(name);
        return QString();
    }
    f.close();
    return name;
}

}  // namespace

namespace DocumentOpening {

QString lastOpenError() {
    return gLastError;
}

QString typeNameForPath(const QString& path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == "png") return "PNG";
    if (ext == "hdr" || ext == "rgbe" || ext == "pic") return "Radiance RGBE";
    if (ext == "exr") return "OpenEXR";
    if (ext == "psd" || ext == "psb") return "PSD";
    if (ext == "jpg" || ext == "jpeg" || ext == "jpe") return "JPEG";
    if (ext == "tif" || ext == "tiff") return "TIFF";
    if (ext == "wqdump") return "Tonvantara Memory Dump";
    // The raw families are listed by their usual spellings; try the name's
    // extension as written, in capitals and in small letters.
    const QString suffix = QFileInfo(path).suffix();
    for (const QString& e : {suffix, suffix.toUpper(), suffix.toLower()}) {
        const int code = FileUtils::fileTypeForExtension("x." + e);
        if (code >= 11 && code <= 23) return "RAW";
    }
    return QString();
}

// The axes of a Radiance file's resolution line ("-Y +X" for rows from the
// top), or an empty text when the header has no such line.
static QString radianceOrientation(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray head = f.read(64 * 1024);
    qsizetype end = head.indexOf("\n\n");
    if (end < 0) return {};
    const QByteArray line = head.mid(end + 2, 64).split('\n').first();
    const QList<QByteArray> parts = line.simplified().split(' ');
    const auto isAxis = [](const QByteArray& a) {
        return a.size() == 2 && (a[0] == '-' || a[0] == '+') && (a[1] == 'X' || a[1] == 'Y');
    };
    if (parts.size() != 4 || !isAxis(parts[0]) || !isAxis(parts[2])) return {};
    return QString::fromLatin1(parts[0] + ' ' + parts[2]);
}

QByteArray loadRadianceFile(MyDocument& doc, const QString& path) {
    int32_t dim[3] = {0, 0, 0};
    // rgbe_dim refuses a resolution line beyond the limits or one that the
    // file's bytes cannot back; the product is checked all the same.
    if (rgbe_dim(fsPath(path).constData(), dim) < 0 || dim[0] < 1 || dim[1] < 1) return {};
    const int64_t bytes = imageBytes({dim[0], dim[1], 4});
    if (bytes < 0) {
        qWarning("Could not allocate memory for %d x %d pixels", dim[0], dim[1]);
        return {};
    }
    QByteArray rgbe(bytes, 0);
    const int32_t size[2] = {dim[0], dim[1]};
    const int r =
        decomp_rle(fsPath(path).constData(), size, reinterpret_cast<uint8_t*>(rgbe.data()));
    if (r <= 0) {
        qWarning("retour decomp_rle or wq_io_read_preview_rgbe: %d", r);
        return {};
    }
    doc.setW(dim[0]);
    doc.setH(dim[1]);
    setStats(doc, rgbe);
    return rgbe;
}

bool readFromURL(MyDocument& doc, const QString& path, const QString& typeName) {
    gLastError.clear();
    doc.setDeferAddingWQWinController(0);
    doc.setIsRaw(0);
    doc.setIsHdrType(0);
    doc.setDocType(typeName);
    doc.setImagesCount(1);
    doc.setFileName(path);
    if (typeName == "RAW" || typeName == "TIFF" || typeName == "JPEG" || typeName == "PSD")
        doc.setSourceFilePaths({path});

    bool ok = true;
    if (!QFileInfo(path).isFile() && typeName != "Tonvantara Memory Dump") {
        ok = fail("the file does not exist");
    } else if (const int refusal = typeName != "Tonvantara Memory Dump" ? openRefusal(path) : 0) {
        ok = fail(QString::fromLocal8Bit(std::strerror(refusal)));
    } else if (typeName == "Radiance RGBE") {
        doc.setBps(32);
        doc.setIsHdrType(1);
        doc.setSpp(3);
        QByteArray rgbe = loadRadianceFile(doc, path);
        const QString axes = rgbe.isEmpty() ? radianceOrientation(path) : QString();
        if (rgbe.isEmpty() && !axes.isEmpty() && axes != "-Y +X")
            ok = fail(QString("Radiance files in the orientation \"%1\" are not read; only "
                              "\"-Y +X\" (rows from the top, pixels from the left) is read")
                          .arg(axes));
        else if (rgbe.isEmpty())
            ok = fail("not a readable Radiance file, or its pixels are truncated");
        else
            doc.setImageDataHDR(rgbe);
    } else if (typeName == "OpenEXR") {
        ok = openOpenExr(doc, path);
    } else if (typeName == "RAW") {
        // Without the raw conversion window nothing would ever show the
        // photograph: the user is told where raw files go instead.
        if (!ShellControllers::shared().rawController)
            ok = fail(
                "raw photographs are opened through the merge: choose File > Load "
                "Photos… and select them there");
        else
            return loadSingleRawFile(doc, path) == 1;
    } else if (typeName == "TIFF") {
        ok = openTiff(doc, path);
    } else if (typeName == "JPEG") {
        ok = openJpeg(doc, path);
    } else if (typeName == "PNG") {
        ok = openPng(doc, path);
    } else if (typeName == "PSD") {
        ok = openPsd(doc, path);
    } else if (typeName == "Tonvantara Memory Dump") {
        ok = openMemoryDump(doc, path);
    } else {
        ok = fail("unknown document type");
    }

    if (ok && !doc.imageDataHDR().isEmpty() && doc.bps() == 32) {
        QByteArray rgbe = doc.imageDataHDR();
        doc.setHisto32(
            Manip::getHisto32(rgbe, doc.wImage(), doc.hImage(), doc.pixMin(), doc.pixMax()));
    }
    if (ok && (doc.exifInfo().isNull() || doc.profileData().isNull()) &&
        !doc.isInvokedFromPsPlugin())
        extractExifInfo(doc);
    if (ok && doc.hasImageData()) {
        turnUpright(doc, typeName);
        return true;
    }
    clearImage(doc);
    if (gLastError.isEmpty()) gLastError = "no image could be read";
    // Logged before the alert, which may stay up a long time.
    AppPaths::logLine(QString("Could not open %1: %2").arg(path, gLastError));
    AlertPresenter::runModal(
        {"Error",
         QString("Could not open %1.").arg(QFileInfo(path).fileName()) + "\n" + gLastError,
         {"OK"}});
    return false;
}

int loadSingleRawFile(MyDocument& doc, const QString& path) {
    Q_UNUSED(path);
    doc.setDeferAddingWQWinController(1);
    auto progress = ShellControllers::make(ShellControllers::shared().progressController);
    IProgressController* prog = progress.get();
    if (progress) {
        doc.addWindowController(progress.release());
        prog->showWindow();
        prog->setProgress("Converting Raw file...", -1);
    }
    if (doc.sourceFilePaths().isEmpty()) return 1;
    // The document's worker converts into its own record and the main
    // thread moves the results into the document, so the document is never
    // touched from the worker, and a document closed meanwhile gets nothing.
    struct RawResult {
        std::shared_ptr<WQBitmap> bitmap;
        QByteArray profile, exif, fake;
        int count = 0;
        QString reason;
    };
    MyDocument* target = &doc;
    const QString source = doc.sourceFilePaths().first();
    const void* sender = &doc;
    // Whatever escapes the conversion ends the opening as a failed
    // conversion does, with its cause.
    SerialWorker::Failed failed = [target, source](const JobFailure& failure) {
        target->removeProgress(0);
        emit target->openingEnded(false);
        QString why = failure.text();
        if (failure.outOfMemory()) why = "Not enough memory to convert the raw photograph.";
        AppPaths::logLine(QString("Could not open %1: %2").arg(source, why));
        AlertPresenter::runModal(
            {"Error",
             QString("Could not open %1.").arg(QFileInfo(source).fileName()) + "\n" + why,
             {"OK"}});
    };
    const auto job = [target, source, sender](const CancelToken&) -> SerialWorker::Finish {
        auto result = std::make_shared<RawResult>();
        auto raw = ShellControllers::make(ShellControllers::shared().rawController);
        if (raw) {
            raw->setFilePath(source);
            // The observers are windows, which live on the GUI thread: the
            // notification is posted there (`sender` is only an identity).
            MainQueue::async([sender] {
                NotificationCenter::defaultCenter().post(
                    NotificationName::kProgressReportUpdated, sender,
                    {{"progressText", "Converting Raw file..."}, {"progressStatus", -1}});
            });
            raw->processRawConversionOutsideUI();
            result->bitmap = raw->rawProcessedRep();
            result->profile = raw->profileData();
            result->exif = raw->exifInfo();
            result->fake = raw->derivedFakeExposures();
            result->count = raw->exposureCount();
            result->reason = raw->failureReason();
        }
        return [target, result, source] {
            MyDocument& d = *target;
            if (const auto& bmp = result->bitmap) {
                d.setDeferAddingWQWinController(0);
                d.setW(bmp->width);
                d.setH(bmp->height);
                d.setBps(bmp->bitsPerSample);
                d.setSpp(3);
                d.setOrientation(1);
                d.setDocType("TIFF");
                d.setIsRaw(1);
                d.setImageDataLDR(bmp);
                if (!result->profile.isEmpty()) {
                    d.setProfileData(result->profile);
                    d.setIccLength(int(result->profile.size()));
                }
                const int n = result->count;
                if (n > 0 && result->fake.size() >= int64_t(bmp->width) * bmp->height * n * 3) {
                    QString why;
                    const QString dump = writeSourceDump(result->fake, &why);
                    if (dump.isEmpty()) {
                        // The photograph itself is fine: it opens without the
                        // exposures derived from it, and the user is told.
                        AppPaths::logLine("Could not write the derived exposures: " + why);
                        AlertPresenter::runModal(
                            {"Error",
                             QString("The exposures derived from %1 could not be written to the "
                                     "temporary folder.\n%2\nThe photograph opens without them.")
                                 .arg(QFileInfo(source).fileName(), why),
                             {"OK"}});
                    } else {
                        d.setImagesCount(n);
                        d.setBpsSourcePhotos(8);
                        d.setLowResSourceImages(ProcessUtils::createLowResSourceImagesFrom(
                            result->fake, {{"wImage", bmp->width},
                                           {"hImage", bmp->height},
                                           {"sppImage", 3},
                                           {"bpsImage", 8},
                                           {"imagesCount", n}}));
                        d.setSourceImagesDumpPath(dump);
                    }
                }
            }
            d.setExifInfo(result->exif);
            d.removeProgress(0);
            // Whoever waits for the opening's end learns it before any
            // window or alert of it shows.
            emit d.openingEnded(!d.deferAddingWQWinController() && d.imageDataLDR());
            if (!d.deferAddingWQWinController() && d.imageDataLDR()) {
                d.makeWindowControllers();
                if (IWQWindowController* wq = d.wqController()) {
                    wq->showWindow();
                    // The conversion ends where a single photograph's road
                    // goes on: in the adjustments window.
                    DocumentCommands::procToneMapping(d);
                } else {
                    qWarning() << "wqController nil";
                }
            } else if (!result->bitmap) {
                const QString why = !result->reason.isEmpty()
                                        ? result->reason
                                        : QString("The raw photograph could not be converted.");
                AppPaths::logLine(QString("Could not open %1: %2").arg(source, why));
                AlertPresenter::runModal(
                    {"Error",
                     QString("Could not open %1.").arg(QFileInfo(source).fileName()) + "\n" + why,
                     {"OK"}});
            }
        };
    };
    doc.worker().post(&doc, job, std::move(failed));
    return 1;
}

void extractExifInfo(MyDocument& doc) {
    const QString path = doc.fileName();
    const QString ext = QFileInfo(path).suffix();
    const bool psb = ext.compare("psb", Qt::CaseInsensitive) == 0;
    const bool tif = ext.compare("tif", Qt::CaseInsensitive) == 0 ||
                     ext.compare("tiff", Qt::CaseInsensitive) == 0;
    if ((psb && doc.bps() == 32) || doc.isRaw() > 0) return;
    const QByteArray p = fsPath(path);

    if (doc.bps() == 32 && !tif) {
        MetadataBuf meta{};
        if (doc.exifInfo().size() == int(sizeof meta))
            std::memcpy(&meta, doc.exifInfo().constData(), sizeof meta);
        if (doc.docType() == "Radiance RGBE") {
            extract_rgbe_exif(p.constData(), &meta);
            const int32_t* words = reinterpret_cast<const int32_t*>(&meta);
            const int cs = words[7];
            if (cs >= 0 && cs <= 2) {
                const QByteArray icc = Manip::profileData(cs);
                if (!icc.isEmpty()) {
                    doc.setProfileData(icc);
                    doc.setIccLength(int(icc.size()));
                } else {
                    doc.setIccLength(0);
                }
            }
        }
        int32_t* words = reinterpret_cast<int32_t*>(&meta);
        words[0] = int32_t(doc.pixMin());
        words[1] = int32_t(doc.pixMax());
        doc.setExifInfo(QByteArray(reinterpret_cast<const char*>(&meta), sizeof meta));
        return;
    }

    const int kind = doc.docType() == "JPEG" ? 1 : (ext == "psd" || ext == "PSD") ? 2 : 0;
    ExifInfo exif{};
    getExifData(p.constData(), kind, &exif);
    MetadataBuf meta{};
    GpsBuf gps{};
    metadataBufFromExifInfo(&exif, &meta, &gps);
    doc.setExifInfo(QByteArray(reinterpret_cast<const char*>(&meta), sizeof meta));
    doc.setGpsData(QByteArray(reinterpret_cast<const char*>(&gps), sizeof gps));

    if (exif.iptcLength > 0 && exif.iptcLength < (1 << 24)) {
        QByteArray iptc(exif.iptcLength, 0);
        if (read_iptc(p.constData(), exif.iptcLength, exif.iptcOffset,
                      reinterpret_cast<uint8_t*>(iptc.data())) > 0) {
            doc.setIptcData(iptc);
            doc.setIptcLength(exif.iptcLength);
        }
    }

    doc.setXmpOrigData(QByteArray());
    doc.setProcessingMethod(0);
    if (exif.xmpLength > 0 && exif.xmpLength < (1 << 24)) {
        QByteArray xmp(exif.xmpLength + 1, 0);
        const int m = extract_xmp(p.constData(), exif.xmpLength, exif.xmpOffset, xmp.data());
        if (m == 1 || m == 2 || m == 3 || m == 4 || m == 10 || m == 11 || m == 15)
            doc.setProcessingMethod(m);
        if (m >= 0) {
            doc.setXmpOrigData(xmp);
            doc.setXmpOrigLength(exif.xmpLength);
        }
    }

    // Image facts: orientation, resolution, profile length.
    int orientation = 0, dpi = 0, iccLen = 0;
    const bool psdExt = ext == "psd" || ext == "PSD" || ext == "psb" || ext == "PSB";
    if (doc.docType() == "JPEG") {
        ImageInfoRecord r{};
        if (infojpg(p.constData(), &r) > 0) {
            orientation = exif.orientation;
            dpi = r.xResolution;
            iccLen = r.iccLength;
        }
    } else if (doc.docType() == "TIFF" || tif) {
        if (psdExt) {
            PsdInfo r{};
            if (getPsdInfo(p.constData(), &r) > 0) {
                dpi = r.xResolution;
                iccLen = r.iccLength;
            }
        } else {
            TiffInfo r{};
            if (getTiffInfo(p.constData(), &r) > 0) {
                orientation = r.v[TI_ORIENTATION];
                dpi = r.v[TI_X_RESOLUTION];
                iccLen = r.v[TI_ICC_LENGTH];
            }
        }
    }
    doc.setOrientation(orientation);
    if (doc.docType() == "JPEG" || doc.docType() == "TIFF" || tif) doc.setDPI(dpi);

    const auto& bmp = doc.imageDataLDR();
    if (iccLen == 0 && doc.docType() == "JPEG" && (exif.colorSpace == 1 || exif.colorSpace == 2)) {
        const QByteArray icc = Manip::profileData(exif.colorSpace - 1);
        if (!icc.isEmpty()) {
            doc.setIccLength(int(icc.size()));
            doc.setProfileData(icc);
            if (bmp) bmp->icc = icc;
        } else {
            doc.setIccLength(0);
        }
    } else if (iccLen > 0 && iccLen < (1 << 24)) {
        QByteArray icc(iccLen, 0);
        auto* buf = reinterpret_cast<uint8_t*>(icc.data());
        int got = doc.docType() == "JPEG"                    ? jpg_profile(p.constData(), buf)
                  : (ext == "psd" || ext == "PSD" || psdExt) ? psd_profile(p.constData(), buf)
                                                             : tif_profile(p.constData(), buf);
        if (got == iccLen) {
            doc.setIccLength(iccLen);
            doc.setProfileData(icc);
            if (bmp) bmp->icc = icc;
        } else {
            doc.setIccLength(0);
        }
    } else {
        doc.setIccLength(0);
    }
    if (doc.profileData().isNull() && bmp && !bmp->icc.isEmpty()) doc.setProfileData(bmp->icc);
}

}  // namespace DocumentOpening
