#include "BatchProcess.h"

#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "AppPaths.h"
#include "BatchDecode.h"
#include "BatchFileUtils.h"
#include "BatchUtils.h"
#include "MetaData.h"
#include "ResultMetadata.h"
#include "SettingsRangeCheck.h"
#include "ThreadStart.h"
#include "quarnel.h"
#include "wq_align.h"
#include "wq_exif.h"
#include "wq_expo.h"
#include "wq_finishing.h"
#include "wq_hdr_process.h"
#include "wq_jpeg.h"
#include "wq_preview.h"
#include "wq_radiance.h"
#include "wq_rgbe.h"
#include "wq_tiffinfo.h"
#include "wq_tiffwrite.h"
#include "wq_workdiv.h"
#include "wq_xmp.h"

namespace batchtool {
namespace {

QByteArray fsPath(const QString& p) {
    return QFile::encodeName(p);
}

}  // namespace

int BatchProcess::processorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return 1;  // unreadable: one thread, never none
    return int(std::min<long>(n, 32));
}

BatchProcess::BatchProcess() : ctl_(std::make_unique<tvbatch::BracketedRun>()) {
    // Each piece is one log line; its own line end is not repeated.
    sink_ = [](const QString& piece) {
        QString line = piece;
        while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r'))) line.chop(1);
        AppPaths::logLine(line);
    };
    nbProc_ = processorCount();
    ctl_->report.setSink([this](const QString& piece) { deliver(piece); });
}

void BatchProcess::deliver(const QString& piece) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    if (holdingReport_)
        heldReport_.append(piece);
    else if (sink_)
        sink_(piece);
}

void BatchProcess::holdReport() {
    std::lock_guard<std::mutex> lock(reportMutex_);
    holdingReport_ = true;
}

void BatchProcess::releaseReport(const QStringList& first) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    if (sink_) {
        for (const QString& piece : first) sink_(piece);
        for (const QString& piece : heldReport_) sink_(piece);
    }
    heldReport_.clear();
    holdingReport_ = false;
}

BatchProcess::~BatchProcess() = default;

// Every line, the steps' own included, goes through the one report, which
// hands it to the sink as soon as it is appended.
void BatchProcess::append(const QString& line) {
    ctl_->report.append(line);
}

void BatchProcess::appendSaveError(const QString& path, int code) {
    const QString cause = ctl_->saveError;
    append(QStringLiteral("## Error when saving result %1 (code %2)%3\r\n")
               .arg(path)
               .arg(code)
               .arg(cause.isEmpty() ? QString() : ": " + cause));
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
    contrastCurveLUT_ = tvbatch::getContrastCurveLUT(values[0], values[1], values[2], values[3]);
    // The amount is a percentage of extra contrast on the lightness detail,
    // as in the finishing window: 0 leaves sharpening off, N gives the
    // factor 1 + N / 100 (a factor below 1 would soften the image instead).
    const double amount = num("SharpenA", 0);
    const float factor = amount >= 1.0 ? float(amount / 100.0 + 1.0) : 0.0f;
    sharpenData_ = {factor, float(num("SharpenR", 1.0)), float(num("SharpenT", 0))};
    needFinishing_ = !contrastCurveLUT_.empty() && !sharpenData_.empty();
}

namespace {
// ": " and the system's reason for a failed write, or nothing when there is none.
QString causeOf(int code) {
    const QString cause = tvbatch::systemError(code);
    return cause.isEmpty() ? QString() : QStringLiteral(": ") + cause;
}
}  // namespace

int BatchProcess::writeHdrFile(const QString& type, const QString& path, const QString& shown,
                               int colorCode, const QByteArray& merged, QStringList* lines) {
    const QByteArray p = fsPath(path);
    const auto* rgbe = reinterpret_cast<const uint8_t*>(merged.constData());
    auto append = [&](const QString& line) {
        if (lines)
            lines->append(line);
        else
            this->append(line);
    };
    if (type == QLatin1String("hdr")) {
        char name[33] = {};
        if (!icc_.isEmpty())
            get_profile_name(int32_t(icc_.size()),
                             reinterpret_cast<const uint8_t*>(icc_.constData()), name);
        errno = 0;
        const int r = wq_io_rgbe_write(p.constData(), ctl_->iMax, ctl_->jMax, &meta_, name, rgbe);
        if (r >= 1) return 1;
        // The writer holds the header and a run-length row at a time.
        const int64_t need = int64_t(8) * ctl_->iMax + (int64_t(64) << 10);
        append(r == -4 ? QStringLiteral("## Out of memory when processing HDR merge") +
                             tvbatch::needSuffix({true, need})
                       : QStringLiteral("## Error when processing HDR merge") + causeOf(errno));
        return 0;
    }
    if (type == QLatin1String("exr")) {
        // Off the run's thread (lines given) the library writes: the caller
        // chose that thread only when the settings ask for it.
        const bool converter = !lines && exrViaConverter();
        QString why;
        errno = 0;
        const int r = lines ? writeExrFile(merged, ctl_->iMax, ctl_->jMax, path, nbProc_, &why)
                            : saveAsExr(merged, ctl_->iMax, ctl_->jMax, path, nbProc_, &why);
        // The library's writer answers the height; the converter its exit
        // status, 0 on success only.
        if (converter ? r == 0 : r >= 1) return 1;
        const int cause = errno;
        // The file is written under a private name: the user gave the result's.
        why.replace(path, shown);
        QString reason;
        if (r == -2 && cause != 0 && cause != ENOMEM) {
            reason = QStringLiteral(": %1 (writing %2)").arg(tvbatch::systemError(cause), shown);
            if (!why.isEmpty())
                AppPaths::logLine(QStringLiteral("Could not save as OpenEXR - %1").arg(why));
        } else {
            reason = why.isEmpty() || cause == ENOMEM ? causeOf(cause) : QStringLiteral(": ") + why;
        }
        // Out of memory, the writer wanted at least its half-float image.
        append(QStringLiteral("## Error when saving OpenEXR image") + reason +
               (cause == ENOMEM ? tvbatch::needSuffix({true, int64_t(ctl_->iMax) * ctl_->jMax * 6})
                                : QString()));
        return 0;
    }
    const bool dng = type.startsWith(QLatin1String("dng"));
    const bool half = type == QLatin1String("tif16");
    const size_t n = size_t(ctl_->iMax) * size_t(ctl_->jMax) * 3;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[n * (half ? 2 : 4)]);
    const QString need = tvbatch::needSuffix({true, int64_t(n) * (half ? 2 : 4)});
    if (dng) {
        if (!buf || rgbe2fp(ctl_->iMax, ctl_->jMax, 3 * ctl_->iMax, 0, 0, rgbe, buf.get()) <= 0) {
            append(QStringLiteral("## Out of memory when saving DNG image") + need);
            return 0;
        }
        errno = 0;
        if (wq_write_float_dng(p.constData(), ctl_->iMax, ctl_->jMax, 3,
                               type == QLatin1String("dng16") ? 16 : 32, 3 * ctl_->iMax, colorCode,
                               reinterpret_cast<const float*>(buf.get())) < 0) {
            append(QStringLiteral("## Error when saving DNG image") + causeOf(errno));
            return 0;
        }
        return 1;
    }
    if (!buf ||
        rgbe2fp(ctl_->iMax, ctl_->jMax, 3 * ctl_->iMax, 1, half ? 1 : 0, rgbe, buf.get()) <= 0) {
        append(QStringLiteral("## Out of memory when processing HDR merge") + need);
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
    info.width = ctl_->iMax;
    info.height = ctl_->jMax;
    info.samplesPerPixel = 3;
    info.bitsPerSample = half ? 3216 : 32;
    info.xResolution = info.yResolution = dpi_;
    info.iccLength = int32_t(linear.size());
    info.orientation = orientation_;
    errno = 0;
    if (buf2tif(buf.get(), &info, (half ? 6 : 12) * ctl_->iMax,
                linear.isEmpty() ? nullptr : reinterpret_cast<const uint8_t*>(linear.constData()),
                &meta_, &gps_, int32_t(iptc_.size()),
                reinterpret_cast<const uint8_t*>(iptc_.constData()), 0, nullptr, 0, nullptr,
                p.constData()) < 0) {
        append(QStringLiteral("## Error when saving TIFF image") + causeOf(errno));
        return 0;
    }
    return 1;
}

bool BatchProcess::sourcesAndOutputUsable(int setType) {
    // The results folder first: a missing or read-only one is reported
    // before anything is loaded, with its cause.
    if (!tvbatch::resultsFolderUsable(resPath_, ctl_->report)) return false;
    // The set's type is the first photograph's: one of another type is
    // named, not left to a silent end.
    if (setType == 0) {
        append(QStringLiteral("## %1 is not a TIFF or JPEG photograph: batchrunner takes .tif, "
                              ".tiff, .jpg and .jpeg files\r\n")
                   .arg(filteredPathList_.first()));
        return false;
    }
    for (const QString& photo : filteredPathList_) {
        // Only regular files are opened: a FIFO or a device would block the
        // readers or feed them without end.
        if (!QFileInfo(photo).isFile()) {
            append(QStringLiteral("## %1 is not a regular file\r\n").arg(photo));
            return false;
        }
    }
    return true;
}

tvbatch::RenderResult BatchProcess::renderPhotograph(const tvbatch::RenderingEntry& entry) {
    tvbatch::RenderResult res;
    tvbatch::takeMemoryShort();
    const tvbatch::BracketedRun& c = *ctl_;
    const int method = entry.presetMethod;
    QByteArray param = entry.presetParam;
    if (method < 1 || method > 4 || param.size() != int(sizeof(TmParam)) ||
        c.imagesBufData.empty() || (c.bps != 8 && c.bps != 16))
        return res;
    const QString small = tvbatch::tooSmallLine(method, entry.presetName, c.iMax, c.jMax);
    if (!small.isEmpty()) {
        append(small);
        res.code = -1;
        return res;
    }
    const int out = bpsOut_ == 16 ? 16 : 8;
    const int64_t pixels = int64_t(c.iMax) * c.jMax;
    const int64_t sourceBytes = pixels * c.spp * (c.bps / 8);
    // The operators' cache: the Zizudir Evoziviz keeps a source copy there,
    // the Devareze Rivudorid its pyramid of floats.
    const int64_t cacheBytes = std::max<int64_t>(
        {sourceBytes, 4 * pixels, int64_t(pyram_len2(c.iMax, c.jMax)) * int64_t(sizeof(float))});
    std::vector<uint8_t> cache, image;
    try {
        cache.assign(size_t(cacheBytes), 0);
        image.assign(size_t(pixels) * size_t(c.spp) * size_t(out / 8), 0);
    } catch (const std::bad_alloc&) {
        tvbatch::noteMemoryShort(cacheBytes + pixels * c.spp * (out / 8));
        res.code = -4;
        return res;
    }
    float stats[10] = {};
    const int r = hdr_process(nbProc_, 1, c.iMax, c.jMax, c.spp, c.spp * c.iMax, c.bps, out, method,
                              reinterpret_cast<TmParam*>(param.data()), nullptr, stats, 0, 0, 0, 0,
                              cache.data(), nullptr, nullptr,
                              const_cast<uint8_t*>(c.imagesBufData.data()), image.data());
    if (r < 0 || r == 256) {
        res.code = r == -4 ? -4 : -1;
        if (r != -4) res.why = tvbatch::renderingFailureReason(method, r);
        return res;
    }
    res.image.swap(image);
    res.bits = out;
    res.code = 1;
    return res;
}

int BatchProcess::saveResultImage(const QString& wanted, int type, int method,
                                  const QByteArray& param, int bps, std::vector<uint8_t>& image) {
    tvbatch::PendingResult pending(wanted);
    const int r = writeResult(pending, type, method, param, bps, image);
    return resultWritten(r, pending);
}

int BatchProcess::writeResult(tvbatch::PendingResult& pending, int type, int method,
                              const QByteArray& param, int bps, std::vector<uint8_t>& image,
                              tvbatch::RowHandoff* handoff) {
    tvbatch::BracketedRun& c = *ctl_;
    const auto* icc = icc_.isEmpty() ? nullptr : reinterpret_cast<const uint8_t*>(icc_.constData());
    int r = -1;
    if (type != 2) {
        // TIFF and JPEG: the shared step (finishing, writers) into the
        // pending file; the tool's own metadata copy and the final name
        // follow in resultWritten.
        r = c.writeResultImage(pending, type, method, param, dpi_, orientation_, int(icc_.size()),
                               icc, &meta_, &gps_, int(iptc_.size()),
                               reinterpret_cast<const uint8_t*>(iptc_.constData()), bps, image,
                               handoff);
    } else {
        c.saveError.clear();
        if (handoff && handoff->waitRows(c.jMax) < c.jMax) return -1;
        // DNG: the finishing of the shared step, then the DNG writers, which
        // take no profile, resolution, orientation, IPTC or settings block.
        const int w = c.iMax, h = c.jMax, s = c.spp;
        if (int64_t(w) * h * s * bps / 8 > int64_t(image.size())) return -1;
        if (!c.finishing.contrastCurveLUT.empty() && c.finishing.sharpenData.size() == 3) {
            std::vector<uint8_t> hsl;
            try {
                hsl.assign(size_t(w) * size_t(h) * 3, 0);
            } catch (const std::bad_alloc&) {
                hsl.clear();
            }
            if (!hsl.empty() &&
                get_hsl(nbProc_, w, h, s, 0, w * s, bps, image.data(), hsl.data()) > 0)
                post_adj(nbProc_, w, h, s, 0, w * s, bps, c.finishing.contrastCurveLUT.data(),
                         c.finishing.sharpenData.data(), hsl.data(), image.data());
        }
        if (!pending.ok()) {
            c.saveError = pending.reason();
            return -1;
        }
        const QByteArray p = fsPath(pending.hiddenPath());
        const int code = colorProfileEnumFromProfileData(int32_t(icc_.size()), icc);
        const size_t n = size_t(w) * size_t(h) * size_t(s);
        // The writer leaves errno as its failed write or creation set it.
        errno = 0;
        if (bps == 16 && bpsOut_ == 8) {
            std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[n]());
            if (!copy) return -4;
            const auto* src = reinterpret_cast<const uint16_t*>(image.data());
            for (size_t i = 0; i < n; ++i) copy[i] = uint8_t(src[i] >> 8);
            r = wq_write_int8_dng(p.constData(), w, h, s, s * w, code, copy.get());
        } else if (bps == 8) {
            r = wq_write_int8_dng(p.constData(), w, h, s, s * w, code, image.data());
        } else {
            r = wq_write_int16_dng(p.constData(), w, h, s, s * w, code,
                                   reinterpret_cast<const uint16_t*>(image.data()));
        }
        if (r <= 0) c.saveError = tvbatch::systemError(errno);
    }
    return r;
}

int BatchProcess::resultWritten(int r, tvbatch::PendingResult& pending) {
    AppPaths::debugLine(QStringLiteral("Result written"));
    if (r <= 0) return r;
    // The metadata goes into the file before it has its final name: a name
    // never holds a file that is still being changed. exiftool's errors
    // belong to the report; its minor warnings are not shown at all.
    ExifToolSession* session = exifSession_.get();
    const QString written = tvbatch::publishWithMetadata(
        pending, medianImagePath_,
        [session](const QString& source, const QString& dest) {
            tvbatch::MetadataCopy c;
            c.status = copyMetadataFrom(source, dest, &c.problem, session, &c.ended);
            return c;
        },
        [this](const QString& line) { append(line + QStringLiteral("\r\n")); }, warnings_,
        &ctl_->saveError);
    if (written.isEmpty()) return -1;
    return r;
}

// ---------------------------------------------------------------- the run

namespace {

// The set's type from the first photograph's extension: 1 TIFF, 2 JPEG, 0
// any other (the run then reads no photograph).
int setTypeOf(const QStringList& photos) {
    const QString firstExt = QFileInfo(photos.value(0)).suffix().toLower();
    int setType = 0;
    if (firstExt == QLatin1String("tif") || firstExt == QLatin1String("tiff")) setType = 1;
    if (firstExt == QLatin1String("jpg") || firstExt == QLatin1String("jpeg")) setType = 2;
    return setType;
}

QString typeName(int setType) {
    return setType == 1 ? QStringLiteral("TIFF") : QStringLiteral("JPEG");
}

// Why a photograph of a set of `setType` (1 TIFF, 2 JPEG) cannot be read,
// from its first bytes and its header; empty when it can be tried. A
// header that tells of an image too large is left to the load step, which
// says so in its own words.
QString readProblem(const QString& path, int setType) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("it cannot be opened: %1").arg(f.errorString());
    const QByteArray head = f.read(4);
    f.close();
    if (head.isEmpty()) return QStringLiteral("the file is empty");
    auto starts = [&head](const char* magic, int n) {
        return head.size() >= n && std::memcmp(head.constData(), magic, size_t(n)) == 0;
    };
    int kind = 0;
    if (tv::jpeg_starts_image(reinterpret_cast<const uint8_t*>(head.constData()),
                              size_t(head.size())))
        kind = 2;
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
        kind = 1;
    if (kind == 0)
        return QStringLiteral("it holds no %1 image (its first bytes are %2)")
            .arg(typeName(setType), QString::fromLatin1(head.toHex(' ').toUpper()));
    if (kind != setType) {
        if (setTypeOf({path}) == kind)
            return QStringLiteral(
                       "a %1 photograph in a set of %2 photographs: the first "
                       "photograph gives the set its type, and all must share it")
                .arg(typeName(kind), typeName(setType));
        return QStringLiteral("its content is %1, not %2 as its name says")
            .arg(typeName(kind), typeName(setType));
    }
    const QByteArray p = fsPath(path);
    int header = 0;
    if (setType == 1) {
        // The shared reader's header, with libtiff's defaults and its
        // reasons: the program opens the file by it, and so does the load
        // step.
        TiffInfo info{};
        if (getTiffInfo(p.constData(), &info) == -4) return QString();
        ImageDecode::TiffHeader tiff;
        QString why;
        if (tvbatch::decodeTiffHeader(path, &tiff, &why)) return QString();
        return why.isEmpty() ? QStringLiteral("its header cannot be read") : why;
    }
    ImageInfoRecord info{};
    header = infojpg(p.constData(), &info);
    if (header >= 1 || header == -4) return QString();
    QString why;
    if (tvbatch::decodeBitmap(path, setType, &why) == nullptr && !why.isEmpty()) return why;
    return QStringLiteral("its header cannot be read");
}

}  // namespace

// One run, step by step: the settings of the command line, then the
// photographs as one bracketed set. What a step finds, the later ones read.
struct BatchProcess::Run {
    explicit Run(BatchProcess& owner)
        : p(owner),
          c(*owner.ctl_),
          s(owner.batchSettingsDico_),
          photos(owner.filteredPathList_),
          count(int(photos.size())) {}

    BatchProcess& p;
    tvbatch::BracketedRun& c;
    const QVariantMap& s;
    const QStringList& photos;
    const int count;

    QVariantList presets;  // the preset file's entry; empty without "PresetPath"
    QString root;          // the result's name without extension, suffix included
    QString resultType;    // "tif", "jpg" or "dng", also the result's extension
    int typeCode = 0;      // the save step's type: 0 TIFF, 1 JPEG, 2 DNG
    QString hdrType;       // empty: no HDR file
    QString hdrExt;
    bool needAlign = false, crop = false, perspective = false, needNoise = false;
    int maxShift = 10;
    int setType = 0;
    bool exposuresKnown = true;
    bool duplicate = false;           // two photographs with the same exposure
    std::vector<float> relative;      // each photograph's relative exposure value
    std::vector<QByteArray> records;  // each photograph's MetadataBuf
    int results = 0, errors = 0;
    bool loaded = false;        // the set's pixels were loaded
    bool storedTurned = false;  // the first JPEG's pixels lie wider than high

    int run();
    int readPreset();
    bool readOutput();
    void noteResultType(const QString& asked);
    void readHdrType();
    void readDepthAndSuffix();
    void readOptions();
    void shareOptions();
    void clearSet();
    void processPhotographs();
    bool photographsReadable();
    void readMetadata();
    void readInfoRecord(int k, const QByteArray& path);
    void readExif(int k, const QByteArray& path);
    void pickMiddlePhotograph();
    void startMetadataSession();
    void checkDuplicateExposures();
    void noteEstimatedExposures();
    bool reduceNoise();
    bool alignPhotographs();
    void stepOutOfMemory(const QString& step);
    void mergeAndWriteHdr();
    QString oneNoHdr();
    bool writeHdr(const QByteArray& merged, QStringList* lines);
    void renderPresets();
    void renderPreset(const QVariantMap& entry);
    bool renderBesideWriter(int method, const tvbatch::RenderingEntry& rendering);
    void renderingFailed(const tvbatch::RenderResult& image, const QString& name);
    void saveRendering(int method, const tvbatch::RenderingEntry& rendering,
                       tvbatch::RenderResult& image);
    int end(const QElapsedTimer& timer);
};

int BatchProcess::runBatch() {
    QElapsedTimer timer;
    timer.start();
    append(QString());
    Run run(*this);
    if (const int r = run.run(); r < 0) return r;
    return run.end(timer);
}

// The steps in order; a negative result ends the run before any photograph
// is read.
int BatchProcess::Run::run() {
    if (const int r = readPreset(); r < 0) return r;
    if (!readOutput()) return -1;
    readHdrType();
    readDepthAndSuffix();
    readOptions();
    shareOptions();
    setType = setTypeOf(photos);
    // Checked before anything is loaded: the results folder, the set's type,
    // regular files only.
    const bool usable = count >= 1 && p.sourcesAndOutputUsable(setType);
    clearSet();
    if (setType != 0 && usable) processPhotographs();
    p.exifSession_.reset();
    return 0;
}

// The preset file becomes the one rendering entry (none without
// "PresetPath"). 0; -3 a preset that does not parse; -5 a fusion preset
// with fewer than two photographs.
int BatchProcess::Run::readPreset() {
    if (!s.contains(QStringLiteral("PresetPath"))) return 0;
    const QString presetPath = s.value(QStringLiteral("PresetPath")).toString();
    const QByteArray pp = fsPath(presetPath);
    const int method = parse_xmp(pp.constData(), -1, nullptr);
    TmParam param{};
    const int r = method < 0 ? method : parse_xmp(pp.constData(), method, param.slot);
    if (r < 0) {
        p.append(QStringLiteral("Error: parsing preset file returned error: %1 for file %2 \r\n")
                     .arg(r)
                     .arg(presetPath));
        return -3;
    }
    // A file without a settings block names no method: nothing could be
    // rendered, so it is refused before any photograph is read.
    if (method < 1 || method > 15) {
        p.append(QStringLiteral("Error: the preset file %1 holds no settings block\r\n")
                     .arg(presetPath));
        return -3;
    }
    // A value no control gives would reach the operators unchecked: the
    // preset is refused, named, before any photograph is read.
    const QString bad = adj::settingOutOfRange(
        QByteArray(reinterpret_cast<const char*>(&param), sizeof param), method);
    if (!bad.isEmpty()) {
        p.append(QStringLiteral("Error: %1\r\n")
                     .arg(adj::presetRefusal(QFileInfo(presetPath).completeBaseName(), bad)));
        return -3;
    }
    if (method >= 10 && count < 2) {
        AppPaths::logLine(QStringLiteral("Preset is for fusion method %1, but number of input "
                                         "images is %2")
                              .arg(method)
                              .arg(count));
        return -5;
    }
    presets << QVariantMap{{QStringLiteral("PresetName"), QFileInfo(presetPath).completeBaseName()},
                           {QStringLiteral("PresetMethod"), method},
                           {QStringLiteral("PresetParam"),
                            QByteArray(reinterpret_cast<const char*>(&param), sizeof param)},
                           {QStringLiteral("SettingType"), QStringLiteral("Preset")}};
    return 0;
}

// The results folder, the result's name and its type ("tif" unless "jpg" or
// "dng" is asked for); false without "OutputPath".
bool BatchProcess::Run::readOutput() {
    if (!s.contains(QStringLiteral("OutputPath"))) {
        AppPaths::logLine(QStringLiteral("No output path (-o)"));
        return false;
    }
    const QFileInfo output(s.value(QStringLiteral("OutputPath")).toString());
    p.resPath_ = output.absolutePath();
    root = output.completeBaseName();
    const bool typeGiven = s.contains(QStringLiteral("OutputFileType"));
    const QString given = s.value(QStringLiteral("OutputFileType")).toString();
    resultType = given;
    if (resultType != QLatin1String("tif") && resultType != QLatin1String("jpg") &&
        resultType != QLatin1String("dng"))
        resultType = QStringLiteral("tif");
    typeCode =
        resultType == QLatin1String("jpg") ? 1 : (resultType == QLatin1String("dng") ? 2 : 0);
    noteResultType(typeGiven && given != resultType ? QStringLiteral("-s ") + given
                                                    : output.fileName());
    return true;
}

// The result type stays as the run decides it, but a type the user asked
// for and does not get, by -s or by the extension of -o, is said.
void BatchProcess::Run::noteResultType(const QString& asked) {
    if (presets.isEmpty()) return;  // no rendering, no result file
    QString ext =
        asked.startsWith(QLatin1String("-s ")) ? QString() : QFileInfo(asked).suffix().toLower();
    if (ext == QLatin1String("tiff")) ext = QStringLiteral("tif");
    if (ext == QLatin1String("jpeg")) ext = QStringLiteral("jpg");
    const bool badType = asked.startsWith(QLatin1String("-s "));
    if (!badType && (ext.isEmpty() || ext == resultType)) return;
    const QString kind = typeCode == 1   ? QStringLiteral("JPEG")
                         : typeCode == 2 ? QStringLiteral("DNG")
                                         : QStringLiteral("TIFF");
    p.append(QStringLiteral("%1: writing %2, the result types are tif, jpg and dng\r\n")
                 .arg(asked, kind));
}

// The HDR file's type and extension; any other text asks for none.
void BatchProcess::Run::readHdrType() {
    hdrType = s.value(QStringLiteral("HdrOutputFileType")).toString();
    if (hdrType == QLatin1String("hdr") || hdrType == QLatin1String("exr"))
        hdrExt = hdrType;
    else if (hdrType == QLatin1String("dng16") || hdrType == QLatin1String("dng32"))
        hdrExt = QStringLiteral("dng");
    else if (hdrType == QLatin1String("tif16") || hdrType == QLatin1String("tif32"))
        hdrExt = QStringLiteral("tif");
    else
        hdrType.clear();
}

// The result's bit depth and the suffix of its name.
void BatchProcess::Run::readDepthAndSuffix() {
    if (s.contains(QStringLiteral("OutputBitDepth")))
        p.bpsOut_ = s.value(QStringLiteral("OutputBitDepth")).toInt();
    if (s.contains(QStringLiteral("OutputFileNameSuffix"))) {
        p.namingSuffix_ = s.value(QStringLiteral("OutputFileNameSuffix")).toString();
        root += p.namingSuffix_;
    }
}

// Alignment, noise reduction, ghost removal and finishing as asked for.
void BatchProcess::Run::readOptions() {
    const QVariantMap align = s.value(QStringLiteral("AlignmentSettings")).toMap();
    needAlign = align.value(QStringLiteral("NeedAlignment")).toInt() == 1;
    crop = align.value(QStringLiteral("Crop")).toInt() == 1;
    perspective = align.value(QStringLiteral("WithPerspectiveCorrection")).toInt() == 1;
    maxShift = align.contains(QStringLiteral("MaxAlignmentShift"))
                   ? align.value(QStringLiteral("MaxAlignmentShift")).toInt()
                   : 10;
    needNoise = s.value(QStringLiteral("NoiseSettings"))
                    .toMap()
                    .value(QStringLiteral("NeedNoiseReduction"))
                    .toInt() == 1;
    if (s.value(QStringLiteral("GhostingSettings"))
            .toMap()
            .value(QStringLiteral("NeedRemoveGhost"))
            .toInt() == 1) {
        p.needGhostRemoval_ = true;
        p.iDeghostingStrength_ = 70;
    }
    if (s.contains(QStringLiteral("FinishingSettings")))
        p.populateFinishingTouchData(s.value(QStringLiteral("FinishingSettings")).toMap());
}

// The shared steps read the command line's settings where the window's
// steps read its controls.
void BatchProcess::Run::shareOptions() {
    tvbatch::BatchOptions& o = c.options;
    o.saveAs = p.bpsOut_ == 16 ? 0 : 1;  // depth of renderings and of the saved result
    o.ghost = p.needGhostRemoval_;
    o.ghostStrength = p.iDeghostingStrength_;
    // A mask detected while rendering keeps the middle photograph by exposure.
    o.ghostBaseIndex = 2;
    o.ghostBaseItemCount = 5;
    o.mergeBasePhoto = false;
    o.whoNR = p.noiseRemovalAppliedToOption_;
    o.nrStrength = 100;  // slot 0 of the noise parameters is 1.0
    o.reduceCA = false;
    o.isRealisticLegacy = false;
    o.resizeOutput = false;
    o.jpegQuality = 100;
    o.finishingWhenSet = true;
    o.nbProc = p.nbProc_;
    c.finishing = {};
    if (p.needFinishing_) {
        c.finishing.contrastCurveLUT = p.contrastCurveLUT_;
        c.finishing.sharpenData = p.sharpenData_;
    }
    c.resPath = p.resPath_;
    c.lists.filteredPathList = photos;
    // The set buffer is cut to the set's size as soon as it is loaded, so a
    // floor under it only costs its clearing and, on small sets, most of the
    // run's memory.
    c.limits.bufferFloorBytes = 0;
}

void BatchProcess::Run::clearSet() {
    c.ghostingMaskInfo.clear();
    c.flip = c.bps = c.spp = c.kMax = c.jMax = c.iMax = 0;
}

// All photographs as one bracketed set: metadata, middle photograph,
// pixels, noise, alignment, merge and HDR file, then the rendering.
void BatchProcess::Run::processPhotographs() {
    p.append(QStringLiteral("> Loading %1 images starting from %2 \r\n")
                 .arg(count)
                 .arg(QFileInfo(photos.first()).fileName()));
    if (!photographsReadable()) return;
    readMetadata();
    pickMiddlePhotograph();
    startMetadataSession();
    checkDuplicateExposures();
    if (c.loadImagesBufData(count, 0, setType, p.orientation_, -1, nullptr) >= 1) return;
    loaded = true;
    // A JPEG set shot turned (orientation 6 or 8) was loaded turned upright:
    // every file written from it says so, or viewers would turn it again.
    if (setType == 2 && (p.orientation_ == 6 || p.orientation_ == 8) && storedTurned)
        p.orientation_ = 1;
    // Stage marks for timing a run (shown with TONVANTARA_DEBUG=1).
    AppPaths::debugLine(QStringLiteral("Photographs loaded"));
    noteEstimatedExposures();
    // A step that ran out of memory ends the set: what it left is not the
    // set the next steps are meant for.
    if (needNoise && !reduceNoise()) return;
    if (needAlign && !alignPhotographs()) return;
    if (count >= 2) {
        mergeAndWriteHdr();
        return;
    }
    // A merged HDR image is made of two photographs or more: with one, -h
    // gives no file. Said here when the rendering is still to come, else
    // in the line that ends the run.
    if (!hdrType.isEmpty() && !presets.isEmpty())
        p.append(QStringLiteral("## Note: %1\r\n").arg(oneNoHdr()));
    renderPresets();
}

QString BatchProcess::Run::oneNoHdr() {
    return QStringLiteral("one photograph: no HDR file is made (-h %1 needs two or more)")
        .arg(hdrType);
}

// The results' metadata copy needs a started exiftool with its modules
// compiled; that takes most of a second of one core, spent now, beside the
// processing, rather than after the result is written.
void BatchProcess::Run::startMetadataSession() {
    if (presets.isEmpty() || p.medianImagePath_.isEmpty()) return;
    auto session = std::make_unique<ExifToolSession>();
    const MetadataBuf meta = p.meta_;
    const bool started =
        startMetadataCopy(*session, p.medianImagePath_, [&meta](const QString& path) {
            // A small JPEG with the results' own EXIF block, as the JPEG
            // writer makes it.
            constexpr int kSide = 8;
            const ImageInfoRecord rec{kSide, kSide, 3, 8, 72, 72, 0, 0, 0, 0, 1, 0, 0};
            const std::vector<uint8_t> pixels(size_t(kSide * kSide * 3), 128);
            return WQwritejpg(QFile::encodeName(path).constData(), 90, &rec, kSide * 3, nullptr,
                              &meta, nullptr, 0, nullptr, 0, nullptr, pixels.data()) == kSide;
        });
    if (started) p.exifSession_ = std::move(session);
}

// Each photograph holds an image of the set's type with a readable header;
// the first that does not is named with the reason and ends the set.
bool BatchProcess::Run::photographsReadable() {
    for (const QString& photo : photos) {
        const QString why = readProblem(photo, setType);
        if (!why.isEmpty()) {
            p.append(QStringLiteral("## Error found when loading %1 - %2\r\n").arg(photo, why));
            return false;
        }
    }
    return true;
}

void BatchProcess::Run::renderPresets() {
    for (const QVariant& v : presets) renderPreset(v.toMap());
}

// Metadata pass, in list order.
void BatchProcess::Run::readMetadata() {
    relative.assign(size_t(count), 0.0f);
    for (int k = 0; k < count; ++k) {
        const QByteArray path = fsPath(photos.at(k));
        readInfoRecord(k, path);
        readExif(k, path);
    }
}

// The first photograph gives the profile, resolution and (TIFF) orientation;
// a later photograph with a profile of another length leaves the results
// without one.
void BatchProcess::Run::readInfoRecord(int k, const QByteArray& path) {
    int32_t iccLength = 0, xres = 72, orient = 0;
    if (setType == 1) {
        TiffInfo info{};
        getTiffInfo(path.constData(), &info);
        iccLength = info.v[TI_ICC_LENGTH];
        xres = info.v[TI_X_RESOLUTION];
        orient = info.v[TI_ORIENTATION];
    } else {
        ImageInfoRecord info{};
        infojpg(path.constData(), &info);
        iccLength = info.iccLength;
        xres = info.xResolution;
        if (k == 0) storedTurned = info.width > info.height;
    }
    if (k == 0) {
        if (iccLength > 0 && iccLength < (4 << 20)) {
            QByteArray icc(iccLength, 0);
            const int got =
                setType == 1
                    ? tif_profile(path.constData(), reinterpret_cast<uint8_t*>(icc.data()))
                    : jpg_profile(path.constData(), reinterpret_cast<uint8_t*>(icc.data()));
            if (got == iccLength) p.icc_ = icc;
        }
        p.dpi_ = xres;
        if (setType == 1 && orient >= 1 && orient <= 8) p.orientation_ = orient;
    } else if (iccLength != p.icc_.size()) {
        p.icc_.clear();  // differing profiles: the results carry none
    }
}

// The photograph's EXIF (a JPEG's orientation wins), its exposure, and for
// the first one its GPS and IPTC blocks.
void BatchProcess::Run::readExif(int k, const QByteArray& path) {
    ExifInfo exif{};
    MetadataBuf meta{};
    GpsBuf gps{};
    getExifData(path.constData(), setType - 1, &exif);
    metadataBufFromExifInfo(&exif, &meta, &gps);
    if (setType == 2 && exif.orientation >= 1 && exif.orientation <= 8)
        p.orientation_ = exif.orientation;
    const QByteArray record(reinterpret_cast<const char*>(&meta), sizeof meta);
    relativeEVfromExifBuf(&meta, &relative[size_t(k)]);
    if (k == 0) {
        p.gps_ = gps;
        const int len = meta.v[MB_IPTC_LENGTH];
        if (len > 0 && len < (16 << 20)) {
            QByteArray iptc(len, 0);
            if (read_iptc(path.constData(), len, meta.v[MB_IPTC_OFFSET],
                          reinterpret_cast<uint8_t*>(iptc.data())) >= 1)
                p.iptc_ = iptc;
        }
    }
    records.push_back(record);
    if (MetaData::scanExif(record) == 0)
        exposuresKnown = false;
    else
        c.arrDeltaT.push_back(record);
}

// The middle photograph by exposure gives the results' EXIF and the source
// of their metadata copy.
void BatchProcess::Run::pickMiddlePhotograph() {
    std::vector<int32_t> order(static_cast<size_t>(count));
    fClassementCroissant(count, relative.data(), order.data());
    int median = order[size_t(count / 2)];
    if (median < 0 || median >= count) median = 0;
    p.medianImagePath_ = photos.at(median);
    std::memcpy(&p.meta_, records[size_t(median)].constData(), sizeof p.meta_);
}

// Two photographs in a row with the same exposure make the exposures
// unknown.
void BatchProcess::Run::checkDuplicateExposures() {
    if (count < 2 || !exposuresKnown) return;
    for (qsizetype k = 1; k < c.arrDeltaT.size(); ++k) {
        const auto* a = reinterpret_cast<const int32_t*>(c.arrDeltaT[k - 1].constData());
        const auto* b = reinterpret_cast<const int32_t*>(c.arrDeltaT[k].constData());
        if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3] && a[5] == b[5])
            duplicate = true;
    }
    if (duplicate) exposuresKnown = false;
}

void BatchProcess::Run::noteEstimatedExposures() {
    if (exposuresKnown) return;
    p.append(QStringLiteral("%1 %2 - %3\r\n")
                 .arg(QStringLiteral("## Note:"),
                      duplicate ? QStringLiteral("Two or more photos in the bracketed set "
                                                 "have the same exposure information")
                                : QStringLiteral("Could not find EXIF data in source photos"),
                      QStringLiteral("Exposure Values will be estimated.")));
}

// The report line of a step of the set that ran out of memory.
void BatchProcess::Run::stepOutOfMemory(const QString& step) {
    ++errors;
    p.append(QStringLiteral("## Out of memory when %1%2\r\n")
                 .arg(step, tvbatch::needSuffix(tvbatch::takeMemoryShort())));
}

// False when memory ran out (the set ends).
bool BatchProcess::Run::reduceNoise() {
    p.append(QStringLiteral("> Reducing noise...\r\n"));
    tvbatch::takeMemoryShort();
    if (c.reduceNoiseSource(exposuresKnown ? 1 : 0, 0.0f) != -4) return true;
    stepOutOfMemory(QStringLiteral("reducing noise"));
    return false;
}

// An alignment that ran out of memory ends the set (false): the
// photographs may be partly resampled. Any other failure leaves them as
// they were; it is logged and the set goes on unaligned.
bool BatchProcess::Run::alignPhotographs() {
    p.append(QStringLiteral("> Aligning images...\r\n"));
    int io[2] = {crop ? 0 : 1, 0};
    const int r =
        rt_align(p.nbProc_, c.iMax * maxShift / 100, c.jMax * maxShift / 100, perspective ? 1 : 0,
                 c.kMax, c.iMax, c.jMax, c.spp, c.bps, io, c.imagesBufData.data(), nullptr);
    if (r == -4) {
        // Its work image is the least the alignment needs.
        tvbatch::takeMemoryShort();
        tvbatch::noteMemoryShort(int64_t(c.iMax) * c.jMax * c.spp * (c.bps / 8));
        stepOutOfMemory(QStringLiteral("aligning images"));
        return false;
    }
    if (r < 0) {
        AppPaths::logLine(
            QStringLiteral("Batch alignment could not proceed - returned code is:  %1").arg(r));
    } else if (crop && io[0] > 0 && io[1] > 0) {
        // The photographs now lie packed at the cropped size.
        c.iMax = io[0];
        c.jMax = io[1];
        c.imagesBufData.resize(size_t(c.iMax) * size_t(c.jMax) * size_t(c.spp) * size_t(c.bps / 8) *
                               size_t(c.kMax));
    }
    return true;
}

// The merged image, kept for the rendering and written when an HDR file is
// asked for.
void BatchProcess::Run::mergeAndWriteHdr() {
    c.hdrImageData = c.processGenerateHDR(exposuresKnown ? 1 : 0, 0.0f, int(p.icc_.size()),
                                          reinterpret_cast<const uint8_t*>(p.icc_.constData()));
    AppPaths::debugLine(QStringLiteral("Set merged"));
    // A merge that failed ends the set, whether or not an HDR file was
    // asked for: nothing may be rendered in its place (one photograph of
    // the set is not the set).
    if (c.hdrImageData.isEmpty()) {
        ++errors;
        const tvbatch::MemoryShort shortOf = tvbatch::takeMemoryShort();
        p.append(shortOf.noted ? QStringLiteral("## Out of memory when processing HDR merge%1\r\n")
                                     .arg(tvbatch::needSuffix(shortOf))
                               : QStringLiteral("## Error when processing HDR merge\r\n"));
        return;
    }
    if (hdrType.isEmpty()) {
        renderPresets();
        return;
    }
    // A Radiance or OpenEXR file never shares the rendering's extension, and
    // the rendering only reads the merged image: the file is written on a
    // thread of its own while the presets render. A TIFF or DNG file may
    // share it (the rendering's free name then depends on the file's), so it
    // is written first, on this thread.
    const QByteArray merged = c.hdrImageData;  // shared, read on both threads
    bool written = false;
    QStringList lines;
    const bool beside =
        hdrType == QLatin1String("hdr") || (hdrType == QLatin1String("exr") && !exrViaConverter());
    if (beside && !presets.isEmpty()) {
        StartedThread writer;
        p.holdReport();
        const bool started = writer.start([&] {
            // Whatever ends the writing, its lines and the report held
            // behind them go on.
            try {
                written = writeHdr(merged, &lines);
            } catch (const std::exception& e) {
                lines.append(QStringLiteral("## Error when processing HDR merge: ") +
                             QString::fromLocal8Bit(e.what()) + QStringLiteral("\r\n"));
            }
            p.releaseReport(lines);
        });
        if (!started) p.releaseReport({});
        if (started) {
            renderPresets();
            writer.join();
            if (written)
                ++results;
            else
                ++errors;
            return;
        }
    }
    if (writeHdr(merged, nullptr))
        ++results;
    else
        ++errors;
    renderPresets();
}

// True when the file was written; its report lines go to `lines` when given.
bool BatchProcess::Run::writeHdr(const QByteArray& merged, QStringList* lines) {
    const QString wanted = p.resPath_ + QLatin1Char('/') + root + QLatin1Char('.') + hdrExt;
    // The rendered picture keeps the name given with -o: when the HDR file
    // would take that very name, it takes the first numbered one instead.
    tvbatch::PendingResult pending(wanted, hdrExt == resultType && !presets.isEmpty() ? 1 : 0);
    const int code = colorProfileEnumFromProfileData(
        int32_t(p.icc_.size()), reinterpret_cast<const uint8_t*>(p.icc_.constData()));
    const auto append = [&](const QString& line) {
        if (lines)
            lines->append(line);
        else
            p.append(line);
    };
    if (!pending.ok()) {
        append(QStringLiteral("## Error when processing HDR merge: ") + pending.reason() +
               QStringLiteral("\r\n"));
        return false;
    }
    if (p.writeHdrFile(hdrType, pending.hiddenPath(), wanted, code, merged, lines) == 1) {
        if (!pending.publish().isEmpty()) return true;
        append(QStringLiteral("## Error when processing HDR merge: ") + pending.reason());
    }
    append(QStringLiteral("\r\n"));
    return false;
}

// One preset entry rendered (from the merged image, or from the photograph
// when there is none) and saved.
void BatchProcess::Run::renderPreset(const QVariantMap& entry) {
    const int method = entry.value(QStringLiteral("PresetMethod")).toInt();
    const QString name = entry.value(QStringLiteral("PresetName")).toString();
    if (method < 1 || method > 15 || name.isEmpty()) return;
    const bool fusion = method == 10 || method == 11 || method == 15;
    p.append(QStringLiteral("> %1%2 %3 ...\r\n")
                 .arg(fusion ? QStringLiteral("Fusing with") : QStringLiteral("Tone Mapping with"),
                      QStringLiteral(" Preset"), name));
    tvbatch::RenderingEntry rendering;
    rendering.presetMethod = method;
    rendering.presetName = name;
    rendering.settingType = entry.value(QStringLiteral("SettingType")).toString();
    rendering.presetParam = entry.value(QStringLiteral("PresetParam")).toByteArray();
    // Only the Natural and Interior fusions take the ghost mask; the others
    // fuse the photographs as they are, ghosts and all.
    if (p.needGhostRemoval_ && (method == 11 || method == 14))
        p.append(QStringLiteral("## Note: -g has no effect with %1: its fusion method takes no "
                                "ghost mask, so ghosts are not removed\r\n")
                     .arg(name));
    if (method == 2 && typeCode == 1 && !c.hdrImageData.isEmpty() &&
        renderBesideWriter(method, rendering))
        return;
    // The photograph alone is rendered only when it is the whole set.
    tvbatch::RenderResult image =
        count < 2 && !fusion
            ? p.renderPhotograph(rendering)
            : c.hdrProcessBracketWithPreset(rendering, exposuresKnown ? 0.0f : -1.0f, QString());
    if (!image.ok()) {
        renderingFailed(image, name);
        return;
    }
    ++results;
    saveRendering(method, rendering, image);
}

void BatchProcess::Run::renderingFailed(const tvbatch::RenderResult& image, const QString& name) {
    ++errors;
    tvbatch::MemoryShort shortOf = tvbatch::takeMemoryShort();
    if (image.code == -4 || shortOf.noted)
        // The run's one set, numbered from 1 as the batch window numbers its
        // sets.
        p.append(QStringLiteral("## Not enough memory to process bracketed set # %1%2\r\n")
                     .arg(1)
                     .arg(tvbatch::needSuffix(shortOf)));
    else
        p.append(tvbatch::renderingErrorLine(name, image.why));
}

// A Zode Zidezivava rendering of the merged image saved as JPEG: the JPEG
// is coded on a thread of its own, each row as soon as the rendering's
// threads have made it, instead of after the whole rendering on this one.
// The file and the report are those of renderPreset. False when the writer
// cannot be set up; the rendering then goes the usual way.
bool BatchProcess::Run::renderBesideWriter(int method, const tvbatch::RenderingEntry& rendering) {
    const int bits = c.toneMapOutputBits();
    tvbatch::RowHandoff handoff;
    if (!handoff.allocate(
            c.jMax, uint64_t(c.iMax) * uint64_t(c.jMax) * uint64_t(c.spp) * uint64_t(bits / 8)))
        return false;
    const QString path = p.resPath_ + QLatin1Char('/') + root + QLatin1Char('.') + resultType;
    int saved = -1;
    tvbatch::PendingResult pending(path);
    StartedThread writer;
    // A writer that fails leaves no file (saved stays -1), as one that
    // gives up does.
    if (!writer.start([&] {
            saved = p.writeResult(pending, typeCode, method, rendering.presetParam, bits,
                                  handoff.image, &handoff);
        }))
        return false;
    tvbatch::RenderResult image = c.hdrProcessBracketWithPreset(
        rendering, exposuresKnown ? 0.0f : -1.0f, QString(), &handoff);
    // A rendering that failed, or went the usual way, leaves rows missing:
    // the writer then gives up and leaves no file.
    handoff.close();
    writer.join();
    if (!image.ok()) {
        renderingFailed(image, rendering.presetName);
        return true;
    }
    ++results;
    if (!image.inHandoff) {
        saveRendering(method, rendering, image);
        return true;
    }
    AppPaths::debugLine(QStringLiteral("Rendered beside the JPEG writer"));
    saved = p.resultWritten(saved, pending);
    if (saved <= 0) {
        ++errors;
        --results;
        p.appendSaveError(path, saved);
    }
    return true;
}

void BatchProcess::Run::saveRendering(int method, const tvbatch::RenderingEntry& rendering,
                                      tvbatch::RenderResult& image) {
    const QString path = p.resPath_ + QLatin1Char('/') + root + QLatin1Char('.') + resultType;
    const int saved =
        p.saveResultImage(path, typeCode, method, rendering.presetParam, image.bits, image.image);
    if (saved <= 0) {
        // A result that is not written is a failed run, not a success.
        ++errors;
        --results;
        p.appendSaveError(path, saved);
    }
}

// The final report lines; 1 when the run gave everything it was asked for,
// else -6.
int BatchProcess::Run::end(const QElapsedTimer& timer) {
    // Photographs named on the command line that do not exist were left out
    // (each named on standard error): the report says how many were used.
    if (loaded && p.givenCount_ > count)
        p.append(
            QStringLiteral("## Note: %1 of the %2 photographs given %3; %4 did not exist%5\r\n")
                .arg(count)
                .arg(p.givenCount_)
                .arg(count >= 2 ? QStringLiteral("were merged") : QStringLiteral("was used"))
                .arg(p.givenCount_ - count)
                .arg(p.missing_.isEmpty() ? QString()
                                          : QStringLiteral(": ") + p.missing_.join(", ")));
    if (results == 0) {
        // With one photograph and no preset, nothing was asked for that the
        // run could make.
        const bool nothingToMake = loaded && count < 2 && presets.isEmpty() && !hdrType.isEmpty();
        p.append(QStringLiteral("*** Batch could not proceed") +
                 (nothingToMake
                      ? QStringLiteral(": %1, and no preset (-x) renders it").arg(oneNoHdr())
                      : QString()));
    } else {
        if (errors == 0 && p.warnings_ == 0)
            p.append(QStringLiteral("*** Batch successfully completed ***\r\n"));
        else
            p.append(QStringLiteral("*** Batch completed - %1 error(s)  %2 warning(s)\r\n")
                         .arg(errors)
                         .arg(p.warnings_));
        p.append(QStringLiteral("Results are in: %1").arg(p.resPath_));
    }
    AppPaths::debugLine(
        QStringLiteral("Batch took  %1  seconds").arg(double(timer.elapsed()) / 1000.0, 0, 'f', 2));
    c.imagesBufData.clear();
    c.hdrImageData.clear();
    if (results == 0 || errors > 0) {
        p.append(QStringLiteral("## The run ended without the result it was asked for\r\n"));
        return -6;
    }
    return 1;
}

}  // namespace batchtool
