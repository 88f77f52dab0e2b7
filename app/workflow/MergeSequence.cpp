#include "MergeSequence.h"

#include "Keys.h"
#include "Alerts.h"
#include "AppPaths.h"
#include "FileUtils.h"
#include "wq_memory.h"
#include "ImageDecode.h"
#include "Manip.h"
#include "MetaData.h"
#include "NotificationCenter.h"
#include "ProcessUtils.h"
#include "TempFiles.h"
#include "ThreadStart.h"

#include "wq_align.h"
#include "wq_jpeg.h"
#include "wq_enhance.h"
#include "wq_merge_old.h"
#include "wq_noise.h"
#include "wq_parallel_rows.h"
#include "wq_raw.h"
#include "wq_rotate.h"
#include "wq_workdiv.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("PreprocessingController", text);
}

constexpr int64_t kEightBitLimit = 120000000;  // pixels of a set loaded at 16 bits

// Copies the centred w x h region of an image of iw x ih pixels (packed
// rows of `pixelBytes`) into a packed w x h destination; nothing when the
// image is smaller in either direction.
bool copyCentred(const uint8_t* src, int iw, int ih, int pixelBytes, uint8_t* dst, int w, int h) {
    if (iw < w || ih < h) return false;
    const int x0 = (iw - w) / 2, y0 = (ih - h) / 2;
    for (int y = 0; y < h; ++y)
        std::memcpy(dst + int64_t(y) * w * pixelBytes,
                    src + (int64_t(y0 + y) * iw + x0) * pixelBytes, size_t(w) * pixelBytes);
    return true;
}

// The alert of a photograph that gave no bitmap: its path, then the reason
// when one is known.
QString loadFailure(const QString& path, const QString& why) {
    const QString line = tr("Could not load file: ") + path;
    return why.isEmpty() ? line : line + "\n\n" + why;
}

// An angle as one of 0, 90, 180, 270.
int normalisedAngle(int a) {
    return ((a % 360) + 360) % 360;
}

// An alert's text with " (needs 1.2 GB)" when the need is known.
QString withNeed(const QString& text, int64_t need) {
    if (need <= 0) return text;
    return QString("%1 (%2)").arg(text, QString::fromStdString(tv::memory_need(need)));
}

// What the alignment holds at its peak beside the set: the work image of
// its resampling (one photograph at the full size, in 2 MiB pages), the
// feature and match lists of every tile of every photograph, and for each
// of its threads a grey tile and the detector's integral image of it. The
// same figure whichever of these ran short, so that the alert tells one
// need under every limit.
int64_t alignNeed(int64_t n, int64_t w, int64_t h, int spp, int bps, int threads) {
    constexpr int64_t kHuge = int64_t(2) << 20;
    const int64_t work = (w * h * spp * (bps / 8) + kHuge - 1) / kHuge * kHuge;
    const int64_t tw = std::min<int64_t>(w, 1024), th = std::min<int64_t>(h, 1024);
    const int64_t tiles = (w / tw + 1) * (h / th + 1);
    // 1,310 features and 40 border features a tile, each three ints and 64
    // floats; matches five numbers each, (w + h) / 16 a pair at most.
    const int64_t features = n * tiles * (1310 + 40) * (3 * 4 + 64 * 4);
    const int64_t matches = (n + 1) * ((w + h) / 16 + tiles) * 5 * 4;
    const int64_t scratch = int64_t(std::clamp(threads, 1, 32)) * (tw + 40) * (th + 40) * 5;
    return work + features + matches + scratch;
}

MergeSequence::StageObserver& stageObserver() {
    static MergeSequence::StageObserver observer;
    return observer;
}

}  // namespace

void MergeSequence::setStageObserver(StageObserver observer) {
    stageObserver() = std::move(observer);
}

void MergeSequence::markStage(const char* step) {
    if (const StageObserver& o = stageObserver()) o(step);
}

void MergeSequence::setImageDims(const QByteArray& record) {
    if (record.size() < 16) return;
    int32_t v[4];
    std::memcpy(v, record.constData(), sizeof v);
    setImageDims(v[0], v[1], v[2], v[3]);
}

void MergeSequence::setImageDims(int width, int height, int spp, int bps) {
    iMax_ = width;
    jMax_ = height;
    spp_ = spp;
    bps_ = bps;
}

void MergeSequence::separateSrc(const QVariantList& list) {
    filePaths_.clear();
    exifExpoArr_.clear();
    for (qsizetype k = 0; k + 1 < list.size(); k += 2) {
        filePaths_ << list[k].toString();
        exifExpoArr_ << list[k + 1].toByteArray();
    }
    deltaT_ = MetaData::getEV(exifExpoArr_);
}

QByteArray MergeSequence::deltaTData() const {
    return QByteArray(reinterpret_cast<const char*>(deltaT_.data()),
                      qsizetype(deltaT_.size() * sizeof(float)));
}

QString MergeSequence::shortName(const QString& name) {
    if (name.size() <= 21) return name;
    return name.left(7) + "..." + name.right(10);
}

int MergeSequence::photosToTreat(int n, int who) {
    if (who == 0) return n % 2 == 0 ? n / 2 : (n - 1) / 2;
    if (who == 1) return n % 2 == 0 ? n / 2 : (n + 1) / 2;
    return n;
}

int MergeSequence::thresholdForStrength(float strength) {
    const double s = double(strength);
    if (s < 25) return int(160.0 - 2.4 * s);
    if (s < 50) return int(130.0 - 1.2 * s);
    return int(95.0 - 0.5 * s);
}

int MergeSequence::determineTypeFichier(const QString& path) {
    return FileUtils::determineTypeFichier(path);
}

std::unique_ptr<WQBitmap> MergeSequence::bmpFromPSD(const QString& path) {
    return FileUtils::getBitmapFromPSD(path);
}

void MergeSequence::alert(const QString& title, const QString& message) {
    loadAlert_ = QStringList{title, message};
    if (showsAlerts_) Alerts::show(title, message, tr("OK"));
}

QString MergeSequence::outOfMemoryText(int64_t need) {
    return withNeed(tr("Insufficient memory to merge to HDR"), need);
}

void MergeSequence::noteOutOfMemory(int64_t need) {
    if (loadAlert_.isEmpty()) alert(tr("Error"), outOfMemoryText(need));
}

void MergeSequence::progress(const QString& text, float status) const {
    NotificationCenter::defaultCenter().post(NotificationName::kProgressReportUpdated, sender_,
                                             {{"progressText", text}, {"progressStatus", status}});
}

int MergeSequence::loadImagesBufData(const QStringList& paths, bool isGUI) {
    const int n = int(paths.size());
    if (n < 1) return -1;
    if (isRaw_) {
        const int cs = std::clamp(controls_.outColor, 0, 2);
        const QByteArray icc = Manip::profileData(cs);
        if (!icc.isEmpty()) {
            profileData_ = icc;
            iccLength_ = int(icc.size());
        } else {
            iccLength_ = 0;
        }
        if (cs == 2) trc_ = 1.8f;
    }
    filePaths_ = paths;
    isGUI_ = isGUI;
    loadAlert_.clear();
    const int outSpp = (spp_ == 4 || spp_ == 2) ? spp_ - 1 : spp_;
    const int outBits = (bps_ == 16 && int64_t(iMax_) * n * jMax_ > kEightBitLimit) ? 8 : bps_;
    // A set of JPEG photographs is decoded ahead on threads of its own while
    // this thread places each one in the set buffer, in the set's order
    // (its size and turn may depend on the photographs before it).
    std::unique_ptr<tv::DecodeAhead> ahead;
    bool allJpeg = n >= 2 && nbProc_ > 1;
    for (int i = 0; allJpeg && i < n; ++i) allJpeg = determineTypeFichier(paths[i]) == 2;
    if (allJpeg) {
        const int direct = loadJpegsInPlace(paths, outSpp, outBits);
        if (direct < 0) return -1;
        if (direct > 0) {
            spp_ = outSpp;
            bps_ = outBits;
            kMax_ = n;
            markStage("load");
            return 1;
        }
    }
    if (allJpeg) {
        const int threads = std::min({n, nbProc_, 4});
        const QStringList own = paths;  // read by the threads through const access only
        ahead = std::make_unique<tv::DecodeAhead>(
            n, threads, threads, [own](int j, QString* why) -> std::unique_ptr<WQBitmap> {
                return ImageDecode::readJpeg(own.at(j), why);
            });
    }
    QByteArray buf;
    for (int i = 0; i < n; ++i)
        if (!loadOne(i, n, outSpp, outBits, buf, ahead.get())) return -1;
    spp_ = outSpp;
    bps_ = outBits;
    kMax_ = n;
    imagesBufData_ = buf;
    markStage("load");
    return 1;
}

int MergeSequence::loadJpegsInPlace(const QStringList& paths, int outSpp, int outBits) {
    const int n = int(paths.size());
    if (outBits != 8 || (outSpp != 1 && outSpp != 3) || n < 1) return 0;
    for (int a : orientations_)
        if (orientations_.size() == n && normalisedAngle(a) != 0) return 0;
    // Every frame the same, that of the set either way round (the one-by-one
    // road turns the set's size to the first photograph's and copies each
    // photograph whole into its slot, which is what decoding into the slot
    // gives).
    int w = 0, h = 0;
    for (int i = 0; i < n; ++i) {
        ImageInfoRecord info{};
        if (infojpg(QFile::encodeName(paths[i]).constData(), &info) != 8) return 0;
        if (info.samplesPerPixel != outSpp) return 0;
        if (i == 0) {
            w = info.width;
            h = info.height;
        } else if (info.width != w || info.height != h) {
            return 0;
        }
    }
    int W = iMax_, H = jMax_;
    if ((w > h) != (W > H)) std::swap(W, H);
    if (W != w || H != h || w < 1 || h < 1) return 0;
    const int64_t slotBytes = int64_t(w) * h * outSpp;
    const int64_t total = int64_t(n) * slotBytes;
    if (total < 1 || total >= int64_t(std::numeric_limits<qsizetype>::max() / 2)) return 0;
    QByteArray buf;
    try {
        // Not zeroed: every slot is decoded into whole, by the thread that
        // decodes its photograph (which touches its pages first).
        buf = QByteArray(qsizetype(total), Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
        return 0;  // the one-by-one road says so
    }
    tv::advise_huge_pages(buf.data(), size_t(total), size_t(32) << 20);
    char* base = buf.data();
    std::vector<int> result(size_t(n), 0);
    std::vector<char> done(size_t(n), 0);
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<int> next{0};
    const QStringList own = paths;  // read by the threads through const access only
    const auto work = [&] {
        for (int j; (j = next.fetch_add(1)) < n;) {
            int rc = -1;
            try {
                rc = ImageDecode::readJpegInto(
                    own.at(j), reinterpret_cast<uint8_t*>(base) + j * slotBytes, w, h, outSpp);
            } catch (...) {
                rc = -1;  // nothing may leave a thread
            }
            {
                std::lock_guard<std::mutex> g(lock);
                result[size_t(j)] = rc;
                done[size_t(j)] = 1;
            }
            changed.notify_all();
        }
    };
    std::vector<StartedThread> threads;
    const int count = std::min({n, std::max(1, nbProc_), 4});
    threads.reserve(size_t(count));
    for (int t = 0; t < count; ++t) {
        StartedThread thread;
        if (!thread.start(work)) break;
        threads.push_back(std::move(thread));
    }
    if (threads.empty()) work();
    // The photographs' progress lines, in the set's order, as they come.
    int failed = -1, other = -1;
    for (int i = 0; i < n; ++i) {
        if (isGUI_ && failed < 0 && other < 0)
            progress(
                QString("%1 %2...").arg(tr("Loading"), shortName(QFileInfo(paths[i]).fileName())),
                -1.0f);
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return done[size_t(i)] != 0; });
        if (failed < 0 && other < 0) {
            if (result[size_t(i)] < 0) failed = i;
            if (result[size_t(i)] == 0) other = i;
        }
    }
    for (StartedThread& t : threads) t.join();
    if (failed >= 0) {
        // The decoder's own reason, read again for the one file that failed.
        QString why;
        ImageDecode::readJpeg(paths[failed], &why);
        alert(tr("Error"), loadFailure(paths[failed], why));
        return -1;
    }
    if (other >= 0) return 0;  // a file changed since its header was read
    iMax_ = W;
    jMax_ = H;
    imagesBufData_ = buf;
    return 1;
}

bool MergeSequence::loadOne(int i, int n, int outSpp, int outBits, QByteArray& buf,
                            tv::DecodeAhead* ahead) {
    const QString path = filePaths_.value(i, QString());
    const QString file = QFileInfo(path).fileName();
    const int type = determineTypeFichier(path);
    if (isGUI_)
        progress(
            QString("%1 %2...").arg(type >= 10 ? tr("Converting") : tr("Loading"), shortName(file)),
            -1.0f);
    const int added = orientations_.size() == n ? orientations_[i] : 0;

    std::unique_ptr<WQBitmap> bmp;
    bool turnRaw = false;
    QString why;  // the reason a photograph gave no bitmap, when one is known
    if (type == 3) {
        bmp = bmpFromPSD(path);
        if (!bmp)
            why = tr("It is not a PSD or PSB file this program reads, or its image is too large.");
    } else if (type > 0 && type < 10) {
        bmp = ahead       ? ahead->take(i, &why)
              : type == 1 ? ImageDecode::readTiff(path, &why)
                          : ImageDecode::readJpeg(path, &why);
        if (bmp && added == 0 && (bmp->width > bmp->height) != (iMax_ > jMax_))
            std::swap(iMax_, jMax_);
    } else if (type >= 10) {
        RawInfo info{};
        // A raw file that cannot be read, is no raw photograph or was
        // stripped is refused for that reason, as when it is opened alone.
        QByteArray identified;
        why = FileUtils::rawProblem(path, &identified);
        if (why.isEmpty()) {
            std::memcpy(&info, identified.constData(), sizeof info);
            int temperature = valTemperature_;
            if (wbPerPhoto_.size() == n)
                temperature = wbPerPhoto_[i].toMap().value("Temperature").toInt();
            QVariantMap dico{{"ConversionType", 0},
                             {"Temperature", temperature},
                             {"OutputColorSpace", controls_.outColor},
                             {"FlipNeeded", 0},
                             {"HighlightRecoveryNeeded", 0}};
            if (!lens_.isEmpty()) dico["LensCorrectionInfo"] = lens_;
            QByteArray rawInfo(reinterpret_cast<const char*>(&info), sizeof info);
            int64_t need = 0;
            bmp = FileUtils::bmpFromRAW(path, rawInfo, dico, &need);
            if (rawInfo.size() >= qsizetype(sizeof info))
                std::memcpy(&info, rawInfo.constData(), sizeof info);
            flip_ = info.v[18];
            rawColorScalingNoHL_ = 1.0f;
            if (!bmp && need > 0) {
                // A step asked for (the lens correction) that memory did not
                // allow ends the set: the memory alert, with its need.
                noteOutOfMemory(need);
                return false;
            }
            if (!bmp)
                why =
                    tr("The raw data could not be converted (damaged data or not enough "
                       "memory).");
        }
        turnRaw = flip_ == 4 || flip_ == 5 || flip_ == 6;
    }
    if (!bmp) {
        alert(tr("Error"), loadFailure(path, why));
        return false;
    }
    if (bmp->width != iMax_ || bmp->height != jMax_)
        AppPaths::logLine(QString("image dim set to %1 x %2  but current image is %3 x %4")
                              .arg(iMax_)
                              .arg(jMax_)
                              .arg(bmp->width)
                              .arg(bmp->height));
    if (i == 0 && type >= 10 && (!lens_.isEmpty() || bmp->width != iMax_ || bmp->height != jMax_)) {
        iMax_ = turnRaw ? bmp->height : bmp->width;
        jMax_ = turnRaw ? bmp->width : bmp->height;
    }
    const int pixelBytes = outSpp * (outBits / 8);
    const int64_t slotBytes = int64_t(iMax_) * jMax_ * pixelBytes;
    if (i == 0) {
        const int64_t total = int64_t(n) * slotBytes;
        bool ok = iMax_ > 0 && jMax_ > 0 && total > 0 &&
                  total < int64_t(std::numeric_limits<qsizetype>::max() / 2);
        if (ok) {
            // Not zeroed here: every slot is written whole below (or zeroed
            // where a photograph leaves part of it), by the threads that
            // place the photographs, which then touch its pages first.
            try {
                buf = QByteArray(qsizetype(total), Qt::Uninitialized);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
            if (ok) tv::advise_huge_pages(buf.data(), size_t(total), size_t(32) << 20);
        }
        if (!ok) {
            AppPaths::logLine(
                QString("PreprocessingController could not allocate buffer %1 x %2 x %3-bit for %4 "
                        "images")
                    .arg(iMax_)
                    .arg(jMax_)
                    .arg(bps_)
                    .arg(n));
            alert("Error", QString("Could not allocate buffer %1 x %2 x %3-bit for %4 images")
                               .arg(iMax_)
                               .arg(jMax_)
                               .arg(outBits)
                               .arg(n));
            return false;
        }
    }
    uint8_t* slot = reinterpret_cast<uint8_t*>(buf.data()) + int64_t(i) * slotBytes;
    const int rawAngle = flip_ == 4 ? -90 : flip_ == 5 ? 270 : flip_ == 6 ? 90 : 0;
    const int angle = normalisedAngle(added + (turnRaw ? rawAngle : 0));
    const bool sameSize = bmp->width == iMax_ && bmp->height == jMax_;
    const int colorSamples = bmp->hasAlpha ? bmp->samplesPerPixel - 1 : bmp->samplesPerPixel;
    // The copy writes every sample of the slot only from 16 bits, or from
    // 8 bits to 8 bits; anything else starts from a black slot.
    const bool wholeCopy = bmp->bitsPerSample == 16 || (bmp->bitsPerSample == 8 && outBits == 8);
    if (angle == 0 && sameSize) {
        if (!wholeCopy) std::memset(slot, 0, size_t(slotBytes));
        // In bands of rows on the threads: each row is copied alone.
        const int64_t inRow = int64_t(bmp->rowBytes), outRow = int64_t(iMax_) * pixelBytes;
        const uint8_t* in = bmp->pixels.data();
        const int type8 = type, w = bmp->width, bits = bmp->bitsPerSample,
                  bpp = bmp->bitsPerPixel();
        tv::parallel_rows(std::max(1, nbProc_), 0, bmp->height, [&](int64_t y0, int64_t y1) {
            read_loaded_nsbir(type8, w, int(y1 - y0), bits, colorSamples, bpp, int(inRow), 0,
                              outBits, outSpp, 0, in + y0 * inRow, slot + y0 * outRow);
        });
        return true;
    }
    // Through a picture of the photograph's own size: turned, then its
    // centred merge-size region copied into the slot.
    std::vector<uint8_t> tmp, turned;
    try {
        tmp.assign(size_t(int64_t(bmp->width) * bmp->height * pixelBytes), 0);
        if (angle != 0) turned.assign(tmp.size(), 0);
    } catch (const std::bad_alloc&) {
        alert(tr("Error"), loadFailure(path, tr("There is not enough memory to turn it.")));
        return false;
    }
    read_loaded_nsbir(type, bmp->width, bmp->height, bmp->bitsPerSample, colorSamples,
                      bmp->bitsPerPixel(), int(bmp->rowBytes), 0, outBits, outSpp, 0,
                      bmp->pixels.data(), tmp.data());
    int w = bmp->width, h = bmp->height;
    bmp.reset();
    const uint8_t* pic = tmp.data();
    if (angle == 90 || angle == 270) {
        wq_rotate(angle, w, h, outSpp, outBits, tmp.data(), turned.data());
        std::swap(w, h);
        pic = turned.data();
    } else if (angle == 180) {
        // Two quarter turns.
        wq_rotate(90, w, h, outSpp, outBits, tmp.data(), turned.data());
        wq_rotate(90, h, w, outSpp, outBits, turned.data(), tmp.data());
    }
    if (!copyCentred(pic, w, h, pixelBytes, slot, iMax_, jMax_)) {
        std::memset(slot, 0, size_t(slotBytes));
        AppPaths::logLine(QString("photograph %1 is smaller than %2 x %3: its slot stays black")
                              .arg(i + 1)
                              .arg(iMax_)
                              .arg(jMax_));
    }
    return true;
}

bool MergeSequence::doNR(bool isGUI) {
    const int n = kMax_;
    if (n < 1 || imagesBufData_.isEmpty()) return true;
    const int64_t photoBytes = int64_t(iMax_) * jMax_ * spp_ * (bps_ / 8);
    std::vector<int32_t> order(size_t(n), 0);
    fClassementCroissant(n, deltaT_.data(), order.data());
    const int m = std::min(n, photosToTreat(n, controls_.whoNR));
    const int tile = nbProc_ < 5 ? 1024 : 512;
    const int32_t mem = mem4denoise(iMax_, jMax_, tile, nbProc_);
    if (mem < 0) return true;
    // A set left with some photographs unreduced is not the set asked for:
    // memory running out ends the merge, with what the step needs (a
    // photograph reduced beside its original and the filter's work).
    const int64_t need = photoBytes + int64_t(mem) + int64_t(sizeof(float));
    const auto outOfMemory = [this, need] {
        alert(tr("Error"),
              withNeed(tr("Insufficient memory to reduce noise on the source photos"), need));
        return false;
    };
    std::vector<uint8_t> dst;
    std::vector<float> work;
    try {
        dst.assign(size_t(photoBytes), 0);
        work.assign(size_t(mem) / sizeof(float) + 1, 0.0f);
        markStage("noise reduction buffers");
    } catch (const std::bad_alloc&) {
        return outOfMemory();
    }
    uint8_t* buf = reinterpret_cast<uint8_t*>(imagesBufData_.data());
    for (int k = 0; k < m; ++k) {
        const int p = order[size_t(k)];
        if (p < 0 || p >= n) continue;
        if (isGUI)
            progress(QString("%1 %2...")
                         .arg(tr("Reducing noise on"),
                              shortName(QFileInfo(filePaths_.value(p)).fileName())),
                     -1.0f);
        NoiseReductionParams params;
        nr_def(&params);
        reinterpret_cast<float*>(&params)[0] = controls_.nrStrength / 100.0f;
        std::fill(work.begin(), work.end(), 0.0f);
        uint8_t* photo = buf + int64_t(p) * photoBytes;
        const int r = denoise2(iMax_, jMax_, spp_, iMax_ * spp_, bps_, tile, nbProc_, &params,
                               work.data(), photo, dst.data());
        if (r == -4) return outOfMemory();
        if (r >= 0) std::memcpy(photo, dst.data(), size_t(photoBytes));
    }
    markStage("noise reduction");
    return true;
}

bool MergeSequence::doAlign(bool) {
    if (imagesBufData_.isEmpty()) return true;
    const float s = float(std::max(1, controls_.maxShift)) / 100.0f;
    int io[2] = {controls_.crop ? 0 : 1, 0};
    const int r = rt_align(nbProc_, int(float(iMax_) * s), int(float(jMax_) * s),
                           controls_.perspective ? 1 : 0, kMax_, iMax_, jMax_, spp_, bps_, io,
                           imagesBufData_.data(), UpdateProgressAlign);
    // Memory running out may leave the photographs partly resampled: the
    // merge ends. Any other failure leaves them as they were, unaligned.
    if (r == -4) {
        alert(tr("Error"), withNeed(tr("Insufficient memory to align the source photos"),
                                    alignNeed(kMax_, iMax_, jMax_, spp_, bps_, nbProc_)));
        return false;
    }
    if (r < 0) {
        AppPaths::logLine(QString("Alignment could not proceed - returned code is:  %1").arg(r));
        return true;
    }
    if (controls_.crop && io[0] > 0 && io[1] > 0) {
        iMax_ = io[0];
        jMax_ = io[1];
        // The photographs now lie packed at the cropped size.
        imagesBufData_.truncate(qsizetype(int64_t(kMax_) * iMax_ * jMax_ * spp_ * (bps_ / 8)));
    }
    markStage("alignment");
    return true;
}

MergeOutcome MergeSequence::merge(const GhostRequest& request, int indexBasePhoto,
                                  const QList<QByteArray>& masks, const QList<int>& assigned) {
    MergeOutcome out;
    MergeToHDR m;
    m.setImageDims(iMax_, jMax_, spp_, bps_);
    m.setImageCount(kMax_);
    m.setDeltaT(deltaT_);
    m.setCamCurve(m.makeCurve(trc_ > 0 ? trc_ : 2.2f, 0));
    m.setGhostedMasks(masks);
    m.setPhotoAssignedGhostedRects(assigned);
    if (request.mode == 2) m.setIndexBasePhoto(indexBasePhoto);
    out.radianceMap = m.mergeImagesToHDR(0, imagesBufData_.constData(),
                                         size_t(imagesBufData_.size()), 1, 0.0f, &request);
    out.imMin = m.imMin();
    out.imMax = m.imMax();
    out.imMoy = m.imMoy();
    out.ghostingMaskInfo = m.finalGhostingMaskInfo();
    markStage(request.mode == 0 ? "merge" : "merge with deghosting");
    if (out.radianceMap.isEmpty()) {
        // The merge says nothing of its own but where the deghosting failed:
        // a merge that ended for any other buffer must not end in silence.
        const int64_t need = MergeToHDR::lastMemoryShort();
        if (MergeToHDR::lastMergeAlerted()) {
            out.alerted = true;
        } else if (need >= 0) {
            alert(tr("Error"), outOfMemoryText(need));
        }
        return out;
    }
    out.histo32 = Manip::getHisto32(out.radianceMap, iMax_, jMax_, out.imMin, out.imMax, nbProc_);
    markStage("histogram");
    if (out.histo32.size() == 262144) {
        float stats[4] = {out.imMin, out.imMax, 0, 0};
        stats_from_histo32(iMax_, jMax_, reinterpret_cast<const int*>(out.histo32.constData()),
                           stats);
        out.hasDynamicRange = true;
        out.dynamicRange = stats[3];
    }
    markStage("statistics");
    return out;
}

QByteArray MergeSequence::exposureOrder() const {
    const int n = int(deltaT_.size());
    QByteArray order(qsizetype(n) * 4, '\0');
    if (n > 0) fClassementCroissant(n, deltaT_.data(), reinterpret_cast<int32_t*>(order.data()));
    return order;
}

QVariantMap MergeSequence::imageDimsDico() const {
    return {{"wImage", iMax_},
            {"hImage", jMax_},
            {"sppImage", spp_},
            {"bpsImage", bps_},
            {"imagesCount", kMax_}};
}

QByteArray MergeSequence::imageInfoRecord() const {
    int32_t rec[13] = {iMax_, jMax_, spp_, bps_, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return QByteArray(reinterpret_cast<const char*>(rec), sizeof rec);
}

void MergeSequence::enhanceRawPhotos() {
    if (!(rawColorScalingNoHL_ > 0) || imagesBufData_.isEmpty() || spp_ != 3) return;
    const QByteArray order = exposureOrder();
    const auto* idx = reinterpret_cast<const int32_t*>(order.constData());
    const int64_t photoBytes = int64_t(iMax_) * jMax_ * 3 * (bps_ / 8);
    for (int k = kMax_ / 2; k < kMax_; ++k) {
        const int p = idx[k];
        if (p < 0 || p >= kMax_) continue;
        enhanceRawConvertedImage(nbProc_, iMax_, jMax_, bps_,
                                 imagesBufData_.data() + int64_t(p) * photoBytes,
                                 rawColorScalingNoHL_, 2.0f);
    }
}

MergeSequence::~MergeSequence() {
    if (pendingDump_.valid()) {
        // Nothing may leave a destructor: a dump that failed left no file.
        try {
            const QString path = pendingDump_.get();
            if (!path.isEmpty()) QFile::remove(path);
        } catch (const std::exception&) {
        }
    }
}

void MergeSequence::startSourceDump() {
    if (pendingDump_.valid()) return;
    // The thread holds its own reference to the bytes: the buffer may be
    // released meanwhile, never changed (a change would copy it first).
    const QByteArray data = imagesBufData_;
    try {
        pendingDump_ = std::async(std::launch::async, [data] {
            // A dump that memory did not allow is no dump (the document
            // goes on without one), never an error for whoever takes it.
            QString path;
            try {
                path = writeSourceDump(data);
                markStage("source dump written");
            } catch (const std::bad_alloc&) {
                if (!path.isEmpty()) QFile::remove(path);
                path = QString();
            }
            return path;
        });
    } catch (const std::system_error&) {
        // No thread: takeSourceDump writes it.
    }
}

QString MergeSequence::takeSourceDump() {
    if (!pendingDump_.valid()) return writeSourceDump();
    return pendingDump_.get();
}

QString MergeSequence::writeSourceDump() const {
    return writeSourceDump(imagesBufData_);
}

QString MergeSequence::writeSourceDump(const QByteArray& data) {
    const QString path =
        TempFiles::createNamed(TempFiles::systemFolder(), "com.kelvory.tonvantara.source.temp");
    if (path.isEmpty()) {
        AppPaths::logLine("Could not create the file of the source photographs");
        return QString();
    }
    QFile f(path);
    const bool ok = f.open(QIODevice::WriteOnly) && f.write(data) == data.size() && f.flush();
    f.close();
    if (!ok || f.error() != QFileDevice::NoError) {
        AppPaths::logLine("Could not write the file of the source photographs " + path);
        QFile::remove(path);
        return QString();
    }
    return path;
}
