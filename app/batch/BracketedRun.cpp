/*
 * Takes a bracketed set from its files to a saved picture. The photographs are checked, decoded
 * and packed into one buffer, which can be denoised in place, merged into an image of four bytes a
 * pixel, or fused directly. Loading comes first, since it sets the dimensions, depth and
 * imagesBufData that the other steps read. Methods 1 to 4 render the merged image, while 10, 11,
 * 12, 14 and 15 work on the photographs, 10 and 15 reusing the ghost mask the merge left behind.
 * Memory shortages are noted through noteMemoryShort so that the report can give the need. Saving
 * resizes, finishes, encodes to a hidden file and then publishes it.
 */
#include "BracketedRun.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "BatchDecode.h"
#include "BatchInternal.h"
#include "FileUtils.h"
#include "Keys.h"
#include "Manip.h"
#include "MergeToHDR.h"
#include "MetaData.h"
#include "ResultMetadata.h"
#include "TempFiles.h"
#include "UserDefaults.h"
#include "wq_align.h"
#include "wq_blend.h"
#include "wq_enhance.h"
#include "wq_expo.h"
#include "wq_finishing.h"
#include "wq_fusion_average.h"
#include "wq_fusion_driver.h"
#include "wq_fusion_intensive.h"
#include "wq_ghost_detect.h"
#include "wq_hdr_process.h"
#include "wq_jpeg.h"
#include "wq_metadata.h"
#include "wq_noise.h"
#include "wq_parallel_rows.h"
#include "wq_picture.h"
#include "wq_preview.h"
#include "wq_psd.h"
#include "wq_radedovo.h"
#include "wq_radiance.h"
#include "wq_raw.h"
#include "wq_resample.h"
#include "wq_rgbe.h"
#include "wq_rivudorid.h"
#include "wq_tiffinfo.h"
#include "wq_tiffwrite.h"
#include "wq_tonemap.h"
#include "wq_workdiv.h"
#include "wq_xmp.h"
#include "wq_zode.h"
#include "wq_evoziviz.h"

namespace tvbatch {

// ---- small helpers shared by both runs ----

QString fileName(const QString& path) {
    return QFileInfo(path).fileName();
}
QString baseName(const QString& path) {
    return QFileInfo(path).completeBaseName();
}

// Both row strides are given in samples, not bytes, and without padding: 6000 pixels of 3 samples
// give 18000 whatever the depth. Every buffer handed to an operator with this record has to be
// packed that way.
DimParam dimFor(int w, int h, int spp, int inBits, int outBits) {
    return make_dim_param(w, h, spp, inBits, outBits, w * spp, w * spp);
}

// Gives back false instead of throwing, with the vector emptied and the wanted byte count noted
// for the report. A size the vector cannot represent counts as a shortage too, hence the second
// exception type. Callers can therefore test either the result or whether the vector is empty.
bool allocZeroed(std::vector<uint8_t>& v, uint64_t bytes) {
    try {
        v.assign(size_t(bytes), 0);
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    v.clear();
    // The count is held to the largest signed 64-bit value, because a bigger unsigned one would
    // turn negative in the note.
    noteMemoryShort(int64_t(std::min<uint64_t>(bytes, uint64_t(INT64_MAX))));
    return false;
}

// Returns the IPTC block of a file at the offset and length its metadata record gives, or an empty
// array. The array is one byte longer than the block, so callers go by `length`, which stays 0 on
// every failure, and not by the array's size.
QByteArray readIptc(const QString& path, const int32_t* meta, int& length) {
    length = 0;
    const int32_t len = meta[MB_IPTC_LENGTH], off = meta[MB_IPTC_OFFSET];
    const qint64 fileSize = QFileInfo(path).size();
    // Lengths read from files are bounded by the file before anything is
    // allocated; an IPTC block of more than 16 MB is not a real one.
    if (len <= 0 || off < 0 || qint64(len) + off > fileSize || len > (16 << 20)) return {};
    QByteArray buf(len + 1, '\0');
    const int r = read_iptc(QFile::encodeName(path).constData(), len, off,
                            reinterpret_cast<uint8_t*>(buf.data()));
    if (r <= 0) return {};
    length = len;
    return buf;
}

// Appends the user's keyword to the IPTC block, or starts a block when there is none. The text is
// reduced to Latin-1 and cut at 200 bytes. Block and length are replaced together and only when
// the writer succeeds, so a failure leaves the earlier block usable.
void addKeyword(QByteArray& iptc, int& length) {
    const UserDefaults& ud = UserDefaults::standard();
    if (!ud.hasKey(DefaultsKey::kTagKeyword)) return;
    const QByteArray kw = ud.stringForKey(DefaultsKey::kTagKeyword).toLatin1().left(200);
    if (kw.isEmpty()) return;
    // The room is exact, since the new length is taken from it: 5 bytes of overhead when a block
    // exists, 12 when one is started. A 10-byte keyword added to a 100-byte block makes 115 bytes;
    // on its own it makes 22.
    const int size = length > 0 ? int(kw.size()) + length + 5 : int(kw.size()) + 12;
    QByteArray out(size, '\0');
    const int r = add_iptc_keyword(
        length, length > 0 ? reinterpret_cast<const uint8_t*>(iptc.constData()) : nullptr,
        int(kw.size()), reinterpret_cast<const uint8_t*>(kw.constData()),
        reinterpret_cast<uint8_t*>(out.data()));
    if (r > 0) {
        iptc = out;
        length = size;
    }
}

// Fills `rec` for a TIFF (1), JPEG (2) or PSD (3) and returns 1 or more on success. The order of
// the fields depends on the type: after width and height, a JPEG record holds samples and then
// bits, the other two bits and then samples, which loadSet undoes when it reads them. Only the
// TIFF branch can fill `why`; for the others the caller words the returned code.
int readHeaderRecord(const QString& path, int code, int32_t rec[13], QString* why) {
    std::memset(rec, 0, 13 * sizeof(int32_t));
    const QByteArray p = QFile::encodeName(path);
    if (code == 1) {
        // The size, samples and depth are the ones the decoding gives, with
        // libtiff's defaults for tags the file leaves out, or its refusal;
        // the record's other fields (the profile's length the profile
        // reader goes by, the resolution) come from the engine's walk.
        getTiffInfo(p.constData(), reinterpret_cast<TiffInfo*>(rec));
        ImageDecode::TiffHeader header;
        if (!decodeTiffHeader(path, &header, why)) return -1;
        rec[TI_WIDTH] = header.width;
        rec[TI_HEIGHT] = header.height;
        rec[TI_BITS_PER_SAMPLE] = header.bitsPerSample;
        rec[TI_SAMPLES_PER_PIXEL] = header.samplesPerPixel;
        return 1;
    }
    if (code == 2) return infojpg(p.constData(), reinterpret_cast<ImageInfoRecord*>(rec));
    if (code == 3) return getPsdInfo(p.constData(), reinterpret_cast<PsdInfo*>(rec));
    return -1;
}

// Reads the embedded colour profile whose length the header record announced. A length above 64 MB
// or above the file's own size is refused before the buffer is made, so a damaged header cannot
// ask for a huge allocation. The spare zero byte is cut off again at the end, which leaves exactly
// `length` bytes.
QByteArray readProfile(const QString& path, int code, int length) {
    if (length <= 0 || length > (64 << 20) || length > QFileInfo(path).size()) return {};
    QByteArray buf(length + 1, '\0');
    const QByteArray p = QFile::encodeName(path);
    uint8_t* b = reinterpret_cast<uint8_t*>(buf.data());
    int r = 0;
    if (code == 1)
        r = tif_profile(p.constData(), b);
    else if (code == 2)
        r = jpg_profile(p.constData(), b);
    else if (code == 3)
        r = psd_profile(p.constData(), b);
    if (r <= 0) return {};
    buf.truncate(length);
    return buf;
}

int builtInProfileLength(int index) {
    return int(Manip::profileData(index).size());
}

QByteArray builtInProfile(int index) {
    return Manip::profileData(index);
}

// In place: sample i is read from bytes 2i and 2i + 1 before byte i is
// written, so no second image is needed when memory is short.
void reduceTo8Bits(std::vector<uint8_t>& img) {
    const size_t n = img.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        uint16_t v;
        std::memcpy(&v, img.data() + 2 * i, 2);
        // The high byte is kept without rounding, so 0x80FF becomes 0x80. Rounding up would take
        // 0xFFFF past the 8-bit range.
        img[i] = uint8_t(v >> 8);
    }
    img.resize(n);
}

// The list is emptied even when a file could not be deleted, so a second call does not try it
// again; the warning in the log is what remains of it. Calling this with nothing listed does
// nothing.
void TempPaths::removeAll() {
    for (const QString& p : paths)
        if (!p.isEmpty() && QFileInfo::exists(p) && !QFile::remove(p))
            qWarning().noquote() << QString("Tried but failed to remove temporary file: %1").arg(p);
    paths.clear();
}

// Creates the file and remembers it for removeAll. An empty result means the file could not be
// created, and nothing is recorded for it.
QString TempPaths::make(const QString& root) {
    const QString p = TempFiles::createUnique(TempFiles::workFolder(), root);
    if (!p.isEmpty()) paths << p;
    return p;
}

// ---- BracketedRun ----

BracketedRun::BracketedRun() = default;

// Turns the ghost strength into a detection threshold that falls as the strength rises, in three
// straight pieces that meet at their ends. Strength 0 gives 160, 25 gives 100, 50 gives 70 and 100
// gives 45, so the steepest change lies at the weak end. A new slope has to keep the values at 25
// and 50 equal on both sides, or the control would jump there.
int BracketedRun::ghostThreshold(int s) {
    if (s < 25) return int(160 - 2.4 * s);
    if (s < 50) return int(130 - 1.2 * s);
    return int(95 - 0.5 * s);
}

// Finds the photograph whose exposure lies nearest to `offset` EV from the middle one. The factors
// are ranked from the smallest up and turned into log2 distances from the middle factor. With
// factors 1, 4 and 0.25 the ranking is 2, 0, 1 and the distances -2, 0 and 2. The result is an
// index into the set as it was loaded, not a rank, and an empty set gives 0.
int BracketedRun::basePhotoIndex(const std::vector<float>& factors, int offset) {
    const int n = int(factors.size());
    if (n < 1) return 0;
    std::vector<int32_t> order(n);
    fClassementCroissant(n, factors.data(), order.data());
    const float med = factors[order[n / 2]];
    std::vector<float> rel(n);
    for (int k = 0; k < n; ++k)
        rel[k] = (med > 0 && factors[order[k]] > 0) ? float(std::log2(factors[order[k]] / med)) : 0;
    const float o = float(offset);
    // Offsets beyond the set's range take the end photograph, so -9 EV on a set that reaches -2
    // gives the one with the smallest factor. In between, the nearer neighbour wins and a tie goes
    // to the larger factor: +1 between 0 and +2 picks the photograph at +2.
    if (o <= rel[0]) return order[0];
    if (o >= rel[n - 1]) return order[n - 1];
    for (int k = 0; k + 1 < n; ++k)
        if (o >= rel[k] && o <= rel[k + 1])
            return (o - rel[k]) < (rel[k + 1] - o) ? order[k] : order[k + 1];
    return order[n - 1];
}

// The report line of a photograph that could not be loaded: its name as the
// report shows files, and the reason when one is known.
static QString loadErrorLine(const QString& name, const QString& why) {
    if (why.isEmpty()) return fmt("## Error found when loading %@ \r\n", {name});
    return fmt("## Error found when loading %@ - %@\r\n", {name, why});
}

QString rawFailureLine(const QString& name, const QString& why) {
    if (why.isEmpty()) return fmt("## Error - Could not load file %@\r\n", {name});
    return fmt("## Error - Could not load file %@ - %@\r\n", {name, why});
}

QString rawConversionFailure() {
    return QCoreApplication::translate(
        "RawController",
        "The raw data could not be converted (damaged data or not enough memory).");
}

// Why a header record could not be had, from the reader's code.
static QString headerProblem(int typeCode, int code) {
    // Code -4 has its own wording for JPEG, and it is tested before the texts that depend on the
    // type alone, as is -1. Any other failing code is described as a file of the wrong kind or
    // with a damaged header.
    if (code == -4 && typeCode == 2)
        return "the image is larger than the system takes or than the file can hold";
    if (code == -4)
        return "the image is larger than the system takes, or the file too short for it";
    if (code == -1) return "the file cannot be opened";
    if (typeCode == 1) return "it is not a TIFF file this program reads";
    if (typeCode == 2) return "it is not a JPEG file, or its header is damaged";
    if (typeCode == 3) return "it is not a PSD or PSB file this program reads";
    return QString();
}

// Returns an empty text for a file that can be taken, else the reason to show. Type codes of 10
// and above are raw files and have their own test; for the others it is enough that the header can
// be read, since nothing is decoded here.
QString photographProblem(const QString& path, int typeCode) {
    if (typeCode >= 10) return FileUtils::rawProblem(path);
    if (typeCode < 1) return "it is not a photograph the batch reads";
    int32_t rec[13];
    const int header = readHeaderRecord(path, typeCode, rec);
    return header >= 1 ? QString() : headerProblem(typeCode, header);
}

namespace {

// A decoded photograph turned upright for the set; null, with the reason,
// when memory runs out for the turned copy.
std::unique_ptr<WQBitmap> uprightPhotograph(const WQBitmap& bmp, int orientation, QString* why) {
    // An orientation of 8 turns the picture by 270 degrees and anything else by 90. The callers
    // get here only for orientations 6 and 8, because swapJpeg is set for no others.
    auto turned = Manip::ldrRotate(bmp, orientation == 8 ? 270 : 90);
    if (!turned && why) *why = outOfMemoryText({true, int64_t(bmp.pixels.size())});
    return turned;
}

}  // namespace

// The steps below end every allocation failure in their own out-of-memory
// result: a failure where no check was made would otherwise end the run.

int BracketedRun::loadImagesBufData(int n, int start, int typeFichier, int orientation,
                                    int lensCorrectionIndex, const QVariantMap* lensInfo) {
    try {
        return loadSet(n, start, typeFichier, orientation, lensCorrectionIndex, lensInfo);
    } catch (const std::bad_alloc&) {
        // The set buffer is released before the report line is composed, which itself needs
        // memory. The single error returned has the same meaning to the caller as an error count
        // from loadSet.
        imagesBufData.clear();
        imagesBufData.shrink_to_fit();
        noteMemoryShort();
        report.append(fmt("## Error: Could not allocate buffer %d x %d x %d-bit for %d images - %@",
                          {QString::number(iMax), QString::number(jMax), QString::number(bps),
                           QString::number(n), outOfMemoryText(takeMemoryShort())}));
        return 1;
    }
}

QByteArray BracketedRun::processGenerateHDR(int exposureFlag, float evSpacing, int iccLength,
                                            const uint8_t* profile) {
    // Drops a shortage left over from an earlier step, so that one found after the merge belongs
    // to the merge. An empty array is the failure result here.
    takeMemoryShort();
    try {
        return mergeSet(exposureFlag, evSpacing, iccLength, profile);
    } catch (const std::bad_alloc&) {
        noteMemoryShort();
        return {};
    }
}

// Has to succeed before rendering starts: the renderer writes its rows straight into `image` and
// checks its size without making it. The row count set here is the one complete() measures
// against.
bool RowHandoff::allocate(int64_t rows, uint64_t bytes) {
    rows_ = rows;
    return allocZeroed(image, bytes);
}

// Called as bands of rows get finished, in whatever order that happens. Only the unbroken run of
// rows from the top counts for the reader, so a band that comes early waits in pending_. If rows
// 64 to 128 arrive first, the prefix stays at 0; when 0 to 64 follows, it moves to 64 and then at
// once to 128.
void RowHandoff::rowsDone(int64_t first, int64_t end) {
    {
        const std::lock_guard lock(mutex_);
        pending_[first] = end;
        auto next = pending_.begin();
        while (next != pending_.end() && next->first == prefix_) {
            prefix_ = next->second;
            next = pending_.erase(next);
        }
    }
    // Waiters are woken after the lock is released, so they do not run straight into a mutex that
    // is still held.
    changed_.notify_all();
}

// Ends the waiting for rows that will not come. Without it, a writer asking for more rows than a
// failed rendering made would sleep for ever.
void RowHandoff::close() {
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

// Blocks until the first `rows` rows are ready and returns how many are. A result below the number
// asked for can only mean that the handoff was closed early, and callers treat that as failure.
int64_t RowHandoff::waitRows(int64_t rows) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return prefix_ >= rows || closed_; });
    return prefix_;
}

bool RowHandoff::complete() {
    const std::lock_guard lock(mutex_);
    return prefix_ >= rows_;
}

// Wraps the wait as a plain function pointer with its object, the form the picture writer takes.
// The gate keeps the address of this handoff, which therefore has to outlive the writing.
JpegRowGate RowHandoff::gate() {
    return {[](void* self, int32_t rows) {
                return int32_t(static_cast<RowHandoff*>(self)->waitRows(rows));
            },
            this};
}

RenderResult BracketedRun::hdrProcessBracketWithPreset(const RenderingEntry& entry, float evInfo,
                                                       const QString& hdrFileName,
                                                       RowHandoff* handoff) {
    // As with the merge, old shortages are cleared first. An allocation that fails inside the
    // rendering unwinds and releases its buffers before code -4 is returned.
    takeMemoryShort();
    try {
        return renderSet(entry, evInfo, hdrFileName, handoff);
    } catch (const std::bad_alloc&) {
        noteMemoryShort();
        RenderResult res;
        res.code = -4;
        return res;
    }
}

// Returns 0 when the set is loaded, otherwise the number of errors reported. The first pass reads
// headers alone and goes through the whole set, so the user sees every bad file at once. The
// second pass decodes and stops at its first failure. imagesBufData and kMax are replaced at the
// very end, while the dimensions and depth are already set when decoding begins.
int BracketedRun::loadSet(int n, int start, int typeFichier, int orientation,
                          int lensCorrectionIndex, const QVariantMap* lensInfo) {
    // The requested stretch has to lie inside the filtered list, because both passes index the
    // list without further checks.
    if (n < 1 || start < 0 || start + n > lists.filteredPathList.size()) return 1;
    int errors = 0;
    bool swapJpeg = false;
    int w0 = 0, h0 = 0, spp0 = 0, bps0 = 0;
    // The first photograph whose header could be read sets the size the
    // others must have: a bad first photograph is reported on its own, not
    // through the good ones that follow it.
    bool haveReference = false;
    // Checking pass.
    for (int j = 0; j < n; ++j) {
        const QString path = lists.filteredPathList[start + j];
        const QString name = fileName(path);
        // A file that cannot be loaded is named as the report's notes name
        // files (its path under the source folder), raw or not.
        const QString shown = shownName(path, options.sourcePath);
        int w = 0, h = 0, s = 0, b = 0;
        if (typeFichier >= 10) {
            RawInfo raw;
            // The record and colour information are zeroed before the reader sees them, with the
            // first colour value at 1. The decoding pass prepares them in the same way, so both
            // calls start from the same state.
            ColorSpaceInfo cs;
            std::memset(&raw, 0, sizeof raw);
            std::memset(&cs, 0, sizeof cs);
            cs.v[0] = 1.0f;
            const int r = get_raw_info(QFile::encodeName(path).constData(), &cs, &raw);
            if (r == -1300) {
                report.append(
                    fmt("## Error - DNG file %@ created with image processing operations not yet "
                        "supported by Tonvantara\r\n",
                        {shown}));
                ++errors;
                continue;
            }
            if (r == -2) {
                report.append(
                    fmt("## Error - RAW file %@ is in a format not supported by Tonvantara \r\n",
                        {shown}));
                ++errors;
                continue;
            }
            // A file that cannot be read, or was stripped or cut short, is
            // refused with the reason it gets when opened alone.
            const QString why = FileUtils::rawProblem(path);
            if (r < 0 || !why.isEmpty()) {
                report.append(rawFailureLine(shown, why));
                ++errors;
                continue;
            }
            w = raw.v[0];
            h = raw.v[1];
            s = 3;
            b = 16;
        } else {
            // Type codes below 10 all go through the header reader. Its own reason, when it gives
            // one, is preferred to the general text for the code.
            int32_t rec[13];
            QString why;
            const int header = readHeaderRecord(path, typeFichier, rec, &why);
            if (header < 1) {
                report.append(
                    loadErrorLine(shown, why.isEmpty() ? headerProblem(typeFichier, header) : why));
                ++errors;
                continue;
            }
            w = rec[0];
            h = rec[1];
            if (typeFichier == 2) {
                s = rec[2];
                b = rec[3];
                // A camera turned on its side stores a landscape picture with orientation 6 or 8,
                // and the decoding pass turns it upright. The size is therefore compared as it
                // will be afterwards: 6000 x 4000 counts as 4000 x 6000.
                if ((orientation == 6 || orientation == 8) && w > h) swapJpeg = true;
                if (swapJpeg) std::swap(w, h);
            } else {
                b = rec[2];
                s = rec[3];
            }
        }
        // The product is taken in 64 bits, since 70000 x 70000 is already beyond a 32-bit number.
        // The limit is applied here, before any pixels are decoded.
        if (int64_t(w) * h > limits.maxPixels) {
            report.append(loadErrorLine(shown, fmt("%d x %d pixels is more than the batch takes",
                                                   {QString::number(w), QString::number(h)})));
            ++errors;
            continue;
        }
        if (!haveReference) {
            haveReference = true;
            w0 = w;
            h0 = h;
            spp0 = s;
            bps0 = b;
            continue;
        }
        if (w == w0 && h == h0) {
            // The set takes the largest sample count found, so a grey photograph among colour ones
            // does not make the whole set grey. The copying step later spreads its grey over the
            // colour samples.
            spp0 = std::max(spp0, s);
            if (b == bps0) {
                if (b != 8 && b != 16) {
                    report.append(
                        fmt("## Unsupported Bit Depth - Source bracketed photo %@  has  %d "
                            "Bits/Channel but only 8 and 16 Bits/Channel are supported\r\n",
                            {name, QString::number(b)}));
                    ++errors;
                }
            } else {
                report.append(
                    fmt("## Inconsistent image information - Bit Depth of first image in bracketed "
                        "set is  %d  but is  %d  for image file: %@\r\n",
                        {QString::number(bps0), QString::number(b), name}));
                ++errors;
            }
        } else {
            report.append(
                fmt("## Inconsistent image information - Dimension of first image in bracketed set "
                    "is  %d x %d   but is  %d x %d  for image file: %@\r\n",
                    {QString::number(w0), QString::number(h0), QString::number(w),
                     QString::number(h), name}));
            ++errors;
        }
    }
    // Nothing has been decoded or reserved so far, which keeps a set with a bad file cheap to
    // refuse. It also means that `errors` is 0 throughout the decoding pass, so its failures
    // return 1.
    if (errors > 0) return errors;
    if ((bps0 != 8 && bps0 != 16) || w0 < 1 || h0 < 1 || spp0 < 1) {
        report.append(
            fmt("## Unsupported Bit Depth - Source bracketed photo %@  has  %d Bits/Channel but "
                "only 8 and 16 Bits/Channel are supported\r\n",
                {fileName(lists.filteredPathList[start]), QString::number(bps0)}));
        return 1;
    }
    // From here the members describe the files, while `samples` and `bits` describe what the
    // buffer will hold. spp and bps are switched over only after the loop, because each decoded
    // photograph is still compared with the depth of the files.
    iMax = w0;
    jMax = h0;
    spp = spp0;
    bps = bps0;
    // The alpha channel is left out of the set: 4 samples become 3 and 2 become 1.
    const int samples = (spp == 4 || spp == 2) ? spp - 1 : spp;
    // A 16-bit set is stored in 8 bits once its total pixel count reaches the limit, which halves
    // the buffer. All photographs count: five of 6000 x 4000 are 120 million pixels. The product
    // is made in 64 bits for that reason.
    const int bits =
        (bps == 16 && int64_t(iMax) * jMax * n >= limits.reduceTo8BitsPixels) ? 8 : bps;
    std::vector<uint8_t> buffer;
    int64_t photoBytes = 0;
    // JPEG photographs are decoded ahead on threads while this thread
    // reserves the set buffer and copies each one in, in the set's order.
    // The threads read their own copy of the paths through const access
    // only, so no thread detaches a list another one reads.
    const QStringList paths = lists.filteredPathList;
    // Declared after the path list and the other locals its threads read by reference, so it is
    // destroyed before them on every return. Moving it above them would let a thread read a list
    // that is already gone.
    std::unique_ptr<DecodeAhead> ahead;
    bool bufferFailed = false;
    const bool bufferAhead = typeFichier == 2 && n >= 2 && options.nbProc > 1;
    if (bufferAhead) {
        // At most four photographs are decoded at a time, since each finished one stands in memory
        // beside the set buffer. A set of 9 on 8 processors gets 4 threads, a set of 2 gets 2.
        const int threads = std::min({n, options.nbProc, 4});
        ahead = std::make_unique<DecodeAhead>(
            n, threads, threads, [&](int j, QString* why) -> std::unique_ptr<WQBitmap> {
                auto bmp = decodeBitmap(paths.at(start + j), typeFichier, why);
                if (bmp && swapJpeg && bmp->width > bmp->height)
                    bmp = uprightPhotograph(*bmp, orientation, why);
                return bmp;
            });
        photoBytes = int64_t(iMax) * jMax * samples * bits / 8;
        // A failure is only remembered here and reported when the first photograph is in hand, at
        // the same place as for sets whose buffer is reserved later. A first photograph that
        // cannot be decoded is then named as the problem before memory is.
        bufferFailed = !allocZeroed(buffer, std::max<uint64_t>(uint64_t(photoBytes) * n,
                                                               uint64_t(limits.bufferFloorBytes)));
    }
    // Decoding pass.
    for (int j = 0; j < n; ++j) {
        const QString path = lists.filteredPathList[start + j];
        std::unique_ptr<WQBitmap> bmp;
        QString why;
        if (typeFichier >= 10) {
            RawInfo raw;
            ColorSpaceInfo cs;
            std::memset(&raw, 0, sizeof raw);
            std::memset(&cs, 0, sizeof cs);
            cs.v[0] = 1.0f;
            // The record from the checking pass was local to it, so the header is read again; the
            // converter takes it as raw bytes.
            get_raw_info(QFile::encodeName(path).constData(), &cs, &raw);
            QVariantMap dico{{"ConversionType", 0},
                             {"Temperature", options.temperature},
                             {"OutputColorSpace", options.outColor},
                             {"FlipNeeded", 1},
                             {"HighlightRecoveryNeeded", 0}};
            // The shared lens information is copied before the index is written into it, so the
            // caller's map stays as it was.
            if (lensInfo) {
                QVariantMap li = *lensInfo;
                li["LensCorrectionIndex"] = lensCorrectionIndex;
                dico["LensCorrectionInfo"] = li;
            }
            QByteArray rawData(reinterpret_cast<const char*>(&raw), sizeof raw);
            errno = 0;
            bmp = FileUtils::bmpFromRAW(path, rawData, dico);
            // Arms the brightening of the upper exposures that renderSet applies once to a raw
            // set. Each newly converted set needs it again, because renderSet puts the value back
            // to 0 after use.
            rawColorScalingNoHL = 1.0f;
        } else {
            if (ahead) {
                bmp = ahead->take(j, &why);
                // Under memory pressure a decode can fail only for what the
                // threads beside it held at that moment: the set goes on
                // decoding one photograph at a time here, and this one is
                // tried again that way before it counts as unreadable.
                if (!bmp) {
                    // Ending the read-ahead gives back what its threads held. The reason of the
                    // failed try is cleared with it, so that a second failure is reported with its
                    // own cause.
                    ahead.reset();
                    why.clear();
                }
            }
            if (!ahead) {
                // errno is cleared so that the ENOMEM test below can only see what this decoding
                // left, not an older failure.
                errno = 0;
                bmp = decodeBitmap(path, typeFichier, &why);
                if (bmp && swapJpeg && bmp->width > bmp->height)
                    bmp = uprightPhotograph(*bmp, orientation, &why);
            }
        }
        // A bitmap without pixels is treated like a missing one, since the copying below would
        // read from an empty buffer.
        if (!bmp || bmp->pixels.empty()) {
            // A decoder that gave no reason (one that ran out of memory
            // midway) still leaves a line that says why.
            if (bmp)
                why = "the image holds no pixels";
            else if (typeFichier >= 10)
                why = rawConversionFailure();
            else if (why.isEmpty())
                why = errno == ENOMEM ? systemError(ENOMEM) : "the photograph could not be decoded";
            report.append(loadErrorLine(shownName(path, options.sourcePath), why));
            return errors + 1;
        }
        if (typeFichier >= 10) {
            // The size that counts is the one the raw conversion delivers, not the one in the
            // header: the converter may turn the picture, and the buffer for the set is measured
            // from this result just below.
            if (j == 0) {
                iMax = bmp->width;
                jMax = bmp->height;
            } else if (int64_t(bmp->width) * bmp->height > int64_t(iMax) * jMax) {
                // The set buffer was sized from the first conversion; a larger
                // one would not fit, so it is refused.
                report.append(
                    fmt("## Inconsistent image information - Dimension of first image in bracketed "
                        "set is  %d x %d   but is  %d x %d  for image file: %@\r\n",
                        {QString::number(iMax), QString::number(jMax), QString::number(bmp->width),
                         QString::number(bmp->height), fileName(path)}));
                return errors + 1;
            } else {
                iMax = bmp->width;
                jMax = bmp->height;
            }
        }
        // For raw files only the depth is compared here, their size having been handled above. For
        // the rest, a decoded size that differs from the header would put the photograph across
        // the bounds of its slot.
        if ((typeFichier < 10 && (bmp->width != iMax || bmp->height != jMax)) ||
            bmp->bitsPerSample != bps) {
            qWarning(
                "loadImagesBufData - inconsistent image information  %d x %d  %d  %d vs %d x %d  "
                "%d  %d",
                iMax, jMax, spp, bps, bmp->width, bmp->height, bmp->samplesPerPixel,
                bmp->bitsPerSample);
            if (bmp->bitsPerSample == bps)
                report.append(
                    fmt("## Inconsistent image information - Dimension of first image in bracketed "
                        "set is  %d x %d   but is  %d x %d  for image file: %@\r\n",
                        {QString::number(iMax), QString::number(jMax), QString::number(bmp->width),
                         QString::number(bmp->height), fileName(path)}));
            else
                report.append(fmt(
                    "## Inconsistent image information - Bit Depth of first image in bracketed set "
                    "is  %d  but is  %d  for image file: %@\r\n",
                    {QString::number(bps), QString::number(bmp->bitsPerSample), fileName(path)}));
            return errors + 1;
        }
        if (j == 0) {
            // Each photograph gets a slot of this many bytes: 6000 x 4000 with 3 samples of 8 bits
            // takes 72,000,000, and a set of five 360,000,000. Photograph j starts at j times
            // that, which is how every later step finds it.
            photoBytes = int64_t(iMax) * jMax * samples * bits / 8;
            const uint64_t want =
                std::max<uint64_t>(uint64_t(photoBytes) * n, uint64_t(limits.bufferFloorBytes));
            if (bufferAhead ? bufferFailed : !allocZeroed(buffer, want)) {
                // The need is noted again with the set's own figure, because decoding between the
                // reservation and this line may have noted a smaller one. It is taken back at once
                // for the text of the report.
                noteMemoryShort(int64_t(want));
                report.append(
                    fmt("## Error: Could not allocate buffer %d x %d x %d-bit for %d images - %@",
                        {QString::number(iMax), QString::number(jMax), QString::number(bits),
                         QString::number(n), outOfMemoryText(takeMemoryShort())}));
                qWarning("Batch could not allocate buffer %d x %d x %d-bit for %d images", iMax,
                         jMax, bps, n);
                return errors + 1;
            }
        }
        // The photograph's own colour samples, whatever the set holds: a
        // grey frame in a colour set gives its grey to all three.
        const int bmpColour = bmp->hasAlpha ? bmp->samplesPerPixel - 1 : bmp->samplesPerPixel;
        // Each row is copied on its own: bands of rows go to the threads
        // (the photographs decoded ahead arrive together, and one thread
        // copying them in turn held up the set).
        const int64_t inRow = int64_t(bmp->rowBytes);
        // The input row length comes from the decoder and may include padding, while the output
        // rows are packed: 6000 pixels of 3 samples in 8 bits make 18000 bytes. Bands cover
        // separate rows, so the threads write without a lock.
        const int64_t outRow = int64_t(bmp->width) * samples * (bits / 8);
        uint8_t* const photo = buffer.data() + photoBytes * j;
        const WQBitmap& in = *bmp;
        tv::parallel_rows(tv::threads_for(options.nbProc, int64_t(in.width) * in.height, 1 << 16),
                          0, in.height, [&](int64_t y0, int64_t y1) {
                              read_loaded_nsbir(typeFichier, in.width, int(y1 - y0),
                                                in.bitsPerSample, bmpColour, in.bitsPerPixel(),
                                                int(in.rowBytes), 0, bits, samples, 0,
                                                in.pixels.data() + y0 * inRow, photo + y0 * outRow);
                          });
    }
    // From now on the members describe the buffer, without alpha and in the stored depth. Later
    // steps compute their offsets from them.
    spp = samples;
    bps = bits;
    kMax = n;
    // Cuts off what the minimum buffer size added, so the vector's size is exactly the
    // photographs. The previous set stays in place until the swap and is released when this
    // function returns.
    buffer.resize(size_t(photoBytes) * n);
    buffer.shrink_to_fit();
    imagesBufData.swap(buffer);
    return 0;
}

// Denoises part of the set in place, chosen by exposure. Returns 0 on success or when there is
// nothing to do, -1 when no working size can be had and -4 when memory runs out. It belongs
// between loading and merging, because the merge and the fusions read the same buffer.
int BracketedRun::reduceNoiseSource(int exposureFlag, float evSpacing) {
    const int n = kMax;
    if (n < 1 || imagesBufData.empty()) return 0;
    std::vector<float> factors;
    if (exposureFlag) {
        factors = MetaData::getEV(arrDeltaT);
    }
    // Without a usable exposure time for every photograph, the exposures are estimated from the
    // mean level of each one and the given spacing. The estimate is needed only to rank them.
    if (int(factors.size()) != n) {
        std::vector<int> levels(n, 0);
        factors.assign(n, 0.0f);
        mean_levels(n, iMax, jMax, iMax * spp, spp, bps, imagesBufData.data(), levels.data());
        guess_ev(0, n, levels.data(), factors.data(), evSpacing);
    }
    std::vector<int32_t> order(n);
    fClassementCroissant(n, factors.data(), order.data());
    // The photographs with the smallest factors come first in `order`, so the count decides how
    // far up the reduction reaches. Choice 0 takes the lower half without the middle one, choice 1
    // includes it, and any other value takes all. For 5 photographs that is 2, 3 or 5; for 4 it is
    // 2, 2 or 4.
    int treated = n;
    if (options.whoNR == 0)
        treated = n / 2;
    else if (options.whoNR == 1)
        treated = (n % 2 == 0) ? n / 2 : n / 2 + 1;
    // From five threads on the tiles are smaller, as each thread needs working memory for a tile
    // of its own.
    const int tile = options.nbProc < 5 ? 1024 : 512;
    const int64_t photoBytes = int64_t(iMax) * jMax * spp * bps / 8;
    std::vector<uint8_t> work, out;
    // Each thread has a tile's working memory of its own. Where that cannot
    // be had, fewer threads work; never fewer than two, which cut the
    // photograph into the same tiles as more (one thread cuts it otherwise,
    // and the picture would change with the memory left).
    int threads = std::max(1, options.nbProc);
    int32_t workSize = mem4denoise(iMax, jMax, tile, threads);
    if (workSize <= 0) return -1;
    // The step's need is what its fewest threads take: the same whichever
    // try ran short, and whatever the limit.
    const int32_t leastWork = mem4denoise(iMax, jMax, tile, std::min(threads, 2));
    if (leastWork <= 0) return -1;
    const int64_t need = int64_t(leastWork) + photoBytes;
    // The thread count is halved until the working memory fits: 12 goes to 6, 3 and then 2. The
    // size has to be asked for anew each time, since it depends on the thread count. A failure at
    // two threads, or at one from the start, ends the loop with `work` empty.
    while (!allocZeroed(work, uint64_t(workSize)) && threads > 2) {
        threads = std::max(2, threads / 2);
        workSize = mem4denoise(iMax, jMax, tile, threads);
        if (workSize <= 0) return -1;
    }
    // A set left with some photographs unreduced is not the set asked for.
    const bool had = !work.empty() && allocZeroed(out, uint64_t(photoBytes));
    takeMemoryShort();  // the tries' own shortfalls are not the step's need
    if (!had) {
        noteMemoryShort(need);
        return -4;
    }
    for (int t = 0; t < treated; ++t) {
        uint8_t* photo = imagesBufData.data() + photoBytes * order[t];
        NoiseReductionParams params;
        nr_def(&params);
        // The defaults are filled in first, and then the strength goes over the first value of the
        // block: 100 in the settings becomes 1.0 and 50 becomes 0.5.
        reinterpret_cast<float*>(&params)[0] = options.nrStrength / 100.0f;
        // The working memory is shared by all photographs in turn. Clearing it lets each one start
        // from the same state as the first, so a result does not depend on what was treated before
        // it.
        std::fill(work.begin(), work.end(), 0);
        const int r = denoise2(iMax, jMax, spp, iMax * spp, bps, tile, threads, &params,
                               work.data(), photo, out.data());
        if (r == -4) {
            noteMemoryShort(need);
            return -4;
        }
        // The reduced picture is made in a separate buffer and copied over the photograph
        // afterwards, so the operator does not read rows it has already replaced.
        if (r >= 0) std::memcpy(photo, out.data(), size_t(photoBytes));
    }
    return 0;
}

// Merges the loaded set and returns four bytes a pixel, or an empty array on failure. It reads
// imagesBufData with the dimensions loadSet left. Its lasting side effect is ghostingMaskInfo,
// which methods 10 and 15 look for, so a fusion that is to share this mask has to run after the
// merge.
QByteArray BracketedRun::mergeSet(int exposureFlag, float evSpacing, int iccLength,
                                  const uint8_t* profile) {
    const bool ca = options.reduceCA;
    MergeToHDR merge;
    merge.setThreads(options.nbProc);
    merge.setImageDims(iMax, jMax, spp, bps);
    merge.setImageCount(kMax);
    std::vector<float> factors;
    if (exposureFlag) {
        factors = MetaData::getEV(arrDeltaT);
        merge.setDeltaT(factors);
    }
    // The camera curve is built for a gamma of 2.2 unless the photographs' profile yields a
    // positive one of its own.
    float gamma = 2.2f;
    if (iccLength > 0 && profile) {
        float g = 0;
        if (trc_from_profile(profile, iccLength, &g) > 0 && g > 0) gamma = g;
    }
    merge.setCamCurve(merge.makeCurve(gamma, 1));
    GhostRequest ghost;
    const int s = options.ghostStrength;
    // Strength 0 switches the removal off even when the option is set. The same test guards the
    // keeping of the mask and the ghost handling of the fusions, and the three have to agree.
    ghost.mode = (options.ghost && s >= 1) ? 2 : 0;
    ghost.threshold = ghostThreshold(s);
    // A base photograph can be chosen only when every photograph has an exposure. The menu index
    // becomes an EV offset by subtracting half the item count: with 19 items, index 9 is 0 EV and
    // index 11 is +2 EV.
    if (options.mergeBasePhoto && exposureFlag && int(factors.size()) == kMax)
        merge.setIndexBasePhoto(
            basePhotoIndex(factors, options.ghostBaseIndex - options.ghostBaseItemCount / 2));
    QByteArray merged = merge.mergeImagesToHDR(1, imagesBufData.data(), imagesBufData.size(),
                                               exposureFlag, evSpacing, &ghost);
    if (merged.isEmpty()) {
        // A negative value means the merge failed for a reason other than memory; nothing is noted
        // then, and the caller does not blame memory.
        if (const int64_t need = MergeToHDR::lastMemoryShort(); need >= 0) noteMemoryShort(need);
        return {};
    }
    if (merge.mergedWithoutGhostRemoval())
        report.append(
            "## Note: Ghosts could not be detected - the set was merged without ghost removal\r\n");
    // A reduction that ran out of memory ends the set as a failed merge
    // does: the merged image without it is not the one asked for.
    if (ca && !merge.reduceCAorNoise(merged, true, 1, 0)) {
        noteMemoryShort(std::max<int64_t>(MergeToHDR::lastMemoryShort(), 0));
        return {};
    }
    if (options.ghost && s >= 1) ghostingMaskInfo = merge.finalGhostingMaskInfo();
    return merged;
}

// ---- one rendering ----

RenderResult BracketedRun::renderSet(const RenderingEntry& entry, float evInfo,
                                     const QString& hdrFileName, RowHandoff* handoff) {
    // Renders one preset from the merged image or from the photographs. Success is code 1 with the
    // image in res.image, or in the handoff when rows were passed on as they came. Inside, each
    // operator's answer is first brought to one scale, 1 or more for success, so that blending and
    // the final check can treat all methods alike.
    RenderResult res;
    const int method = entry.presetMethod;
    const QString small = tooSmallLine(method, entry.presetName, iMax, jMax);
    if (!small.isEmpty()) {
        report.append(small);
        res.code = -1;
        return res;
    }
    // Settings that are absent or too short leave the block at zero, which also means an opacity
    // of 0 and therefore no blending.
    TmParam settings;
    std::memset(&settings, 0, sizeof settings);
    if (entry.presetParam.size() >= int(sizeof settings))
        std::memcpy(&settings, entry.presetParam.constData(), sizeof settings);
    // A 16-bit set keeps its depth through the fusion methods. Tone mapping, and fusion of an
    // 8-bit set, follow the output depth chosen for the run. The buffer sizes and the final size
    // check all derive from this one value.
    const int outBits = (method >= 10 && bps == 16) ? 16 : toneMapOutputBits();
    const int64_t outSize = int64_t(iMax) * jMax * spp * outBits / 8;
    const DimParam dim = dimFor(iMax, jMax, spp, bps, outBits);
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = options.nbProc;
    const float opacity = settings.slot[51];
    std::vector<float> factors;
    std::vector<int32_t> order;
    // The exposures are used only if there is one for each photograph. `order` is filled only
    // then, so code that indexes it has to stand behind haveEv.
    const bool haveEv = evInfo >= 0 && arrDeltaT.size() == kMax;
    if (haveEv) {
        factors = MetaData::getEV(arrDeltaT);
        order.resize(kMax);
        fClassementCroissant(kMax, factors.data(), order.data());
        // The upper exposures of a raw set are adjusted in place, from the middle rank up: ranks
        // 2, 3 and 4 of five. Setting the factor to 0 afterwards keeps the next rendering of the
        // same set from applying it again to pixels already changed. A slot is measured with 3
        // samples here, which is what the raw path of loadSet stores.
        if (rawColorScalingNoHL > 0 &&
            (opacity > 0 || method == 10 || method == 12 || method == 14 || method == 15)) {
            const int64_t photoBytes = int64_t(iMax) * jMax * 3 * bps / 8;
            for (int k = kMax / 2; k < kMax; ++k)
                enhanceRawConvertedImage(options.nbProc, iMax, jMax, bps,
                                         imagesBufData.data() + photoBytes * order[k],
                                         rawColorScalingNoHL, 2.0f);
            rawColorScalingNoHL = 0;
        }
    }
    std::vector<uint8_t> out;
    int code = 0;
    QString why;  // the operator's reason, when it gave one
    // These three write directly into a buffer of the final size. The other methods bring their
    // own or need a larger one.
    if (method == 11 || method == 12 || method == 14) {
        if (!allocZeroed(out, uint64_t(outSize))) {
            res.code = -4;
            return res;
        }
    }
    // Nothing changes a Zode Zidezivava rendering without blending after it
    // is made: its rows can go to the writer as they come.
    if (handoff && method == 2 && !(opacity > 0) && !hdrImageData.isEmpty())
        return processTM2to4(hdrFileName, entry.presetParam, method, handoff);
    if (method >= 1 && method <= 4) {
        RenderResult r = method == 1 ? processToneMap(hdrFileName, 0, entry.presetParam)
                                     : processTM2to4(hdrFileName, entry.presetParam, method);
        if (r.ok()) {
            out.swap(r.image);
            code = 1;
        } else {
            // The tone mapping failures are reduced to code 0 here, so the shortage is noted now;
            // the final check, which looks for -4, would no longer see it.
            if (r.code == -4) noteMemoryShort();
            why = r.why;
            code = 0;
        }
    } else if (method == 10 || method == 15) {
        // Fusion needs at least two photographs. When it is skipped, `out` stays empty, and that
        // is what makes the rendering fail at the end.
        if (options.isRealisticLegacy || kMax < 2) {
            code = 0;
        } else {
            if (method == 15) settings.slot[9] = 1.0f;
            const int pano = int(settings.slot[7]);
            // A value of -1 means that no photograph is fixed. The first entries are replaced only
            // when ghosts are to be removed.
            std::vector<int32_t> fixedExpo(kMax, -1);
            std::vector<uint8_t> detected;
            const uint8_t* ghostPlanes = nullptr;
            QByteArray planes;
            if (options.ghost && options.ghostStrength >= 1) {
                const QList<int32_t> idx = ghostPlanePhotos(ghostingMaskInfo);
                if (!idx.isEmpty()) {
                    // `planes` is declared outside this block because ghostPlanes points into it
                    // until the fusion has run. The same holds for `detected` in the other branch.
                    planes = ghostingMaskInfo.value("ghostMask").toByteArray();
                    std::copy_n(idx.begin(), std::min<qsizetype>(kMax, idx.size()),
                                fixedExpo.begin());
                    ghostPlanes = reinterpret_cast<const uint8_t*>(planes.constData());
                } else {
                    // Without its mask the fusion would leave the ghosts in:
                    // memory running out for it ends the rendering.
                    if (!allocZeroed(detected, uint64_t(iMax) * jMax / 8 + 1)) {
                        noteMemoryShort(int64_t(iMax) * jMax / 8 + 1);
                        res.code = -4;
                        return res;
                    }
                    float params[8] = {float(ghostThreshold(options.ghostStrength))};
                    std::vector<float> dt = factors;
                    if (dt.empty()) dt.assign(kMax, 0.0f);
                    wq_ghost_detect_set_threads(std::max(1, options.nbProc));
                    const int found =
                        wq_ghost_detect(params, kMax, iMax, jMax, spp, bps, haveEv ? -1.0f : 0.0f,
                                        0, dt.data(), imagesBufData.data(), detected.data());
                    if (found == -4) {
                        noteMemoryShort(int64_t(iMax) * jMax * 4 / 3);
                        res.code = -4;
                        return res;
                    }
                    if (found < 0)
                        report.append(
                            "## Note: Ghosts could not be detected - the photographs were fused "
                            "without ghost removal\r\n");
                    // With known exposures the photograph the user chose as base is fixed,
                    // otherwise the first one of the set.
                    fixedExpo[0] = haveEv
                                       ? basePhotoIndex(factors, options.ghostBaseIndex -
                                                                     options.ghostBaseItemCount / 2)
                                       : 0;
                    ghostPlanes = detected.data();
                }
            }
            bool scratch = false;
            if (method == 10) {
                // An estimate of the memory the fusion takes, in floating point so that it cannot
                // overflow. For three 16-bit photographs of 3 samples it is 3 x (6 + 2) + 19 = 43
                // bytes a pixel, or about 1032 million bytes at 6000 x 4000. At or above the
                // limit, the version with temporary files is used from the start.
                const double need =
                    (double(kMax) * (bps / 8.0 * spp + 2) + 19) * double(jMax) * double(iMax);
                if (need >= limits.fusionScratchBytes) {
                    qWarning(
                        "memory needed: %zu - will use virtual memory to process %d x %d image "
                        "with Fusion/Natural",
                        size_t(need / 1000000), iMax, jMax);
                    scratch = true;
                }
            }
            // The fusion works in the output buffer at the length of its pyramid, in 16-bit
            // samples, and leaves the picture at the front. The buffer is cut to the picture's
            // size after a successful run.
            const uint64_t workBytes = pyram_len2(iMax, jMax) * uint64_t(spp) * 2;
            std::vector<uint8_t> interior;
            if (!allocZeroed(out, workBytes) ||
                (method == 15 && !allocZeroed(interior, uint64_t(iMax) * spp * jMax * 2))) {
                res.code = -4;
                return res;
            }
            if (!scratch) {
                // The operator gets a copy, so that a second try and the blending start from the
                // settings as the preset gave them.
                TmParam s2 = settings;
                code =
                    hdr_fusion5(nullptr, &s2, nullptr, kMax, 16, 16, opt, dim, pano,
                                interior.empty() ? nullptr : interior.data(), imagesBufData.data(),
                                fixedExpo.data(), ghostPlanes, 0, out.data());
                interior.clear();
                // Method 10 has a second way when memory runs out midway. Method 15 has none,
                // because the version with temporary files is called without its interior buffer.
                if (code == -4 && method == 10) scratch = true;
            }
            if (scratch) {
                // The encoded names have to stay alive during the call, since the options hold
                // bare pointers to their characters. Code -3 stands for temporary files that could
                // not be created, and those that were are removed on either path.
                TempPaths temps;
                const QString src = temps.make("com.kelvory.tonvantara.source.temp");
                const QString f1 = temps.make("com.kelvory.tonvantara.fusion1.temp");
                const QString f2 = temps.make("com.kelvory.tonvantara.fusion2.temp");
                if (src.isEmpty() || f1.isEmpty() || f2.isEmpty()) {
                    code = -3;
                } else {
                    const QByteArray s = QFile::encodeName(src), a = QFile::encodeName(f1),
                                     b = QFile::encodeName(f2);
                    optimParam o2 = opt;
                    o2.scratchDisk = 1;
                    o2.sourceFile = s.constData();
                    o2.tempPath1 = a.constData();
                    o2.tempPath2 = b.constData();
                    // The first try may have left part of a picture behind, so the buffer is
                    // cleared before the second one.
                    std::fill(out.begin(), out.end(), 0);
                    TmParam s2 = settings;
                    code = wq_fusion5(nullptr, &s2, nullptr, kMax, 16, 16, o2, dim, pano, nullptr,
                                      imagesBufData.data(), fixedExpo.data(), ghostPlanes, 0,
                                      out.data());
                }
                temps.removeAll();
            }
            if (code >= 0) out.resize(size_t(outSize));
        }
    } else if (method == 11) {
        code = wq_combi_intensive(options.nbProc, &settings, nullptr, kMax, nullptr,
                                  imagesBufData.data(), dim, out.data());
    } else if (method == 12) {
        std::vector<uint8_t> work;
        if (!allocZeroed(work, uint64_t(iMax) * jMax * 2)) {
            // The shortage has already been noted by the allocation. Code 0 is a failure for this
            // method, which the test further down leaves out of the methods whose 0 means success.
            code = 0;
        } else {
            code = hsauto(kMax, iMax, jMax, iMax * spp, 0, bps, outBits, spp, work.data(),
                          imagesBufData.data(), out.data());
        }
    } else if (method == 14) {
        code = moyenne(options.nbProc, &settings, nullptr, kMax, imagesBufData.data(), out.data(),
                       dim);
    } else {
        if (method == 13) why = renderingFailureReason(method, 0);
        code = 0;
    }
    if (code >= 1 || (code >= 0 && method >= 10 && method != 12)) {
        if (code == 0) code = 1;  // the fusion operators answer 0 or more on success
    }
    // Blends the source photographs into the finished rendering when the preset gives an opacity.
    // It comes last because it works on the complete picture in `out`, and its answer replaces the
    // operator's. Without exposures a single photograph is passed.
    if (opacity > 0 && code >= 1 && !out.empty() && kMax >= 1) {
        std::vector<float> evs;
        if (haveEv) {
            // The exposures are given relative to the photograph of middle rank and rounded to
            // thirds of an EV: a factor four times the middle one is +2. A factor of 0 gives 0,
            // which avoids the logarithm of zero.
            const float med = factors[order[kMax / 2]];
            for (int k = 0; k < kMax; ++k)
                evs.push_back(med > 0 && factors[k] > 0
                                  ? MetaData::snapEvToThirds(float(std::log2(factors[k] / med)))
                                  : 0.0f);
        }
        code = wq_blend(options.nbProc, haveEv ? kMax : 1, &settings, haveEv ? evs.data() : nullptr,
                        nullptr, imagesBufData.data(), dim, out.data());
    }
    // The size is checked along with the code, because a skipped fusion or an unknown method has
    // its 0 raised to 1 above while `out` is still empty. Such a rendering ends with code 0 here.
    // A general reason is looked up only if the operator gave none, and memory is left to its own
    // note.
    if (code < 1 || out.size() < size_t(outSize)) {
        if (code == -4) noteMemoryShort(outSize);
        res.code = (code < 1) ? code : 0;
        if (method >= 1 && method <= 4) res.code = 0;
        res.why = why;
        if (why.isEmpty() && code < 0 && code != -4) res.why = renderingFailureReason(method, code);
        return res;
    }
    out.resize(size_t(outSize));
    res.image.swap(out);
    res.bits = outBits;
    res.code = 1;
    return res;
}

// Reads an HDR file into an RgbeImage; empty on failure (with the line).
// The OpenEXR converter is ended once `endAsked` holds (the window closes).
static QByteArray loadHdrFile(const QString& path, bool exr, int& w, int& h, BatchReport& report,
                              bool reportErrors, const std::function<bool()>& endAsked) {
    // Both branches return four bytes a pixel with the size in `w` and `h`, so the callers need
    // not know which kind of file it was.
    if (exr) {
        QString why;
        QByteArray data = FileUtils::loadExr(path, &w, &h, &why, endAsked);
        // A converter that could not run is named, not the file.
        if (data.isEmpty() && reportErrors)
            report.append(
                why.isEmpty()
                    ? fmt("## Error code %d - Could not load image file  %@ \r\n", {"-1", path})
                    : fmt("## Could not load image file  %@ - %@ \r\n", {path, why}));
        return data;
    }
    int32_t dims[3] = {0, 0, 0};
    const QByteArray p = QFile::encodeName(path);
    // The dimensions are checked before they are multiplied, as they come from the file and set
    // the size of the buffer.
    if (rgbe_dim(p.constData(), dims) < 1 || dims[0] < 1 || dims[1] < 1) {
        if (reportErrors)
            report.append(
                fmt("## Error: Could not read image information for file  %@ \r\n", {path}));
        return {};
    }
    w = dims[0];
    h = dims[1];
    QByteArray data;
    try {
        data = QByteArray(qsizetype(w) * h * 4, '\0');
    } catch (const std::bad_alloc&) {
        return {};
    }
    const int32_t size[2] = {w, h};
    const int r = decomp_rle(p.constData(), size, reinterpret_cast<uint8_t*>(data.data()));
    if (r < 1) {
        if (reportErrors)
            report.append(fmt("## Error code %d - Could not load image file  %@ \r\n",
                              {QString::number(r), path}));
        return {};
    }
    return data;
}

namespace {

// The merged image as a Radiance file for the pass with temporary files,
// which reads its source from a file (batchrunner keeps the image in
// memory only). The file lies in a folder of its own, created exclusively
// and readable by its owner alone, beside the other temporary files; the
// destructor removes both.
class RadianceSource {
  public:
    RadianceSource() = default;
    // Copying is ruled out because the destructor of each copy would delete the same file and
    // folder.
    RadianceSource(const RadianceSource&) = delete;
    RadianceSource& operator=(const RadianceSource&) = delete;
    ~RadianceSource() {
        if (!file_.isEmpty()) QFile::remove(file_);
        if (!folder_.isEmpty()) QDir().rmdir(folder_);
    }
    // The path of the written file; empty when it could not be written.
    QString write(const QByteArray& rgbe, int w, int h) {
        QByteArray templ = QFile::encodeName(
            QDir(TempFiles::workFolder()).filePath("com.kelvory.tonvantara.tmsource.XXXXXX"));
        if (!mkdtemp(templ.data())) return {};  // mode 0700
        // mkdtemp writes the real name into the template, so it is read back from there. The
        // folder is remembered before anything is written, and the destructor then removes it
        // after a failed write as well.
        folder_ = QFile::decodeName(templ);
        file_ = QDir(folder_).filePath("source.hdr");
        // The source has to hold four bytes for each pixel, and the writer has to report every row
        // as written. A partly written file is not handed on, since the operator would take it for
        // the whole image.
        if (rgbe.size() < qsizetype(w) * h * 4 ||
            wq_io_rgbe_write(QFile::encodeName(file_).constData(), w, h, nullptr, "",
                             reinterpret_cast<const uint8_t*>(rgbe.constData())) != h)
            return {};
        return file_;
    }

  private:
    QString folder_, file_;
};

}  // namespace

// Runs method 1 on the merged image, in memory with scratchDisk 0 or through temporary files with
// 1. When the first way runs out of memory, the function calls itself once with 1; that call
// cannot recurse, as the retry requires scratchDisk to be 0. The result has the announced depth
// either way.
RenderResult BracketedRun::processToneMap(const QString& hdrPath, int scratchDisk,
                                          const QByteArray& params) {
    RenderResult res;
    TmParam settings;
    std::memset(&settings, 0, sizeof settings);
    if (params.size() >= int(sizeof settings))
        std::memcpy(&settings, params.constData(), sizeof settings);
    const TmParam settingsCopy = settings;  // the operator may write its settings
    float expTable[256];
    exp_lut(expTable, -8);
    const int announced = toneMapOutputBits();
    // In memory the operator renders straight to 8 bits unless the 16-bit format was chosen, while
    // the pass with temporary files works in 16 bits whatever is saved.
    const int outBits = (scratchDisk == 0 && options.saveAs != 0) ? 8 : 16;
    const DimParam dim = dimFor(iMax, jMax, spp, 32, outBits);
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = options.nbProc;
    opt.scratchDisk = scratchDisk;
    opt.requestType = 1;
    const bool inMemory = !hdrImageData.isEmpty();
    QByteArray pixels;
    TempPaths temps;
    QByteArray tmpNames[6];
    const QByteArray src = QFile::encodeName(hdrPath);
    if (scratchDisk) {
        if (openExrFlag && !inMemory) return res;
        for (int i = 0; i < 6; ++i) {
            const QString p = temps.make(QString("com.kelvory.tonvantara.tm%1.temp").arg(10 + i));
            if (p.isEmpty()) {
                temps.removeAll();
                report.append(fmt(
                    "## Error when processing Zizudir Evoziviz - Returned error code is %d \r\n",
                    {"-3"}));
                return res;
            }
            tmpNames[i] = QFile::encodeName(p);
        }
        // The options keep pointers into tmpNames, so the array must not change or go out of scope
        // before the operator has returned.
        opt.uncompFileIn = tmpNames[0].constData();
        opt.tempPath1 = tmpNames[1].constData();
        opt.tempPath2 = tmpNames[2].constData();
        opt.tempPath3 = tmpNames[3].constData();
        opt.tempPath4 = tmpNames[4].constData();
        opt.tempPath5 = tmpNames[5].constData();
    }
    // Lives to the end of the function, because its destructor deletes the file the operator reads
    // from.
    RadianceSource radiance;
    QByteArray radiancePath;
    if (inMemory && scratchDisk) {
        // The operator reads its source from a Radiance file in this mode.
        radiancePath = QFile::encodeName(radiance.write(hdrImageData, iMax, jMax));
        if (radiancePath.isEmpty()) {
            temps.removeAll();
            report.append(
                fmt("## Error when processing Zizudir Evoziviz - Returned error code is %d \r\n",
                    {"-10"}));
            return res;
        }
        opt.sourceFile = radiancePath.constData();
    } else if (inMemory) {
        pixels = hdrImageData;
    } else if (openExrFlag) {
        int w = 0, h = 0;
        pixels = FileUtils::loadExr(hdrPath, &w, &h, nullptr,
                                    [this] { return stopBatch.load() == kStopClosing; });
        // The output was measured for the size of the set, so a file of another size is refused
        // before rendering.
        if (pixels.isEmpty() || w != iMax || h != jMax) return res;
    } else {
        opt.sourceFile = src.constData();
    }
    int64_t sizes[2] = {0, 0}, total = 0;
    hdr_mem4evoziviz(0, &settings, sizes, &total, dim);
    const int64_t outSize = int64_t(iMax) * jMax * spp * outBits / 8;
    // With temporary files the operator keeps only its split part and the
    // output in memory: the larger of the split offset and 6 bytes a pixel.
    if (scratchDisk) total = std::max<int64_t>(sizes[0], int64_t(iMax) * jMax * 6);
    std::vector<uint8_t> work;
    // Starts as -4, so a limit exceeded or a failed allocation takes the same path below as an
    // operator that ran out of memory itself.
    int r = -4;
    const bool overLimit = scratchDisk == 0 && total > limits.evozivizMemoryBytes;
    // The buffer serves as both working memory and output, hence the larger of the two sizes. The
    // picture comes to lie at the front, and the rest is cut off after success.
    if (total > 0 && !overLimit && allocZeroed(work, uint64_t(std::max(total, outSize)))) {
        float stats[10] = {};
        r = hdr_tm_evoziviz(0, &settings, nullptr, stats, expTable, nullptr, dim, opt, nullptr,
                            pixels.isEmpty() ? nullptr : pixels.constData(), work.data());
        // -2 also stands for a colour-stage thread that could not be started,
        // which under a limit on the address space is the room for its
        // stack: the calling thread renders alone then (the same pixels).
        if (r == -2 && opt.nbProc > 1) {
            opt.nbProc = 1;
            std::fill(work.begin(), work.end(), 0);
            std::fill(std::begin(stats), std::end(stats), 0.0f);
            TmParam again = settingsCopy;
            r = hdr_tm_evoziviz(0, &again, nullptr, stats, expTable, nullptr, dim, opt, nullptr,
                                pixels.isEmpty() ? nullptr : pixels.constData(), work.data());
        }
    }
    // The temporary files go before the result is looked at, so success, failure and the second
    // pass all leave none behind.
    temps.removeAll();
    if (r >= 0) {
        try {
            // Giving back the spare memory may itself need a smaller copy. If that fails, it
            // counts as a shortage and leads to the second pass like any other.
            work.resize(size_t(outSize));
            work.shrink_to_fit();
        } catch (const std::bad_alloc&) {
            r = -4;
        }
    }
    if (r > 0) {
        // The pass with temporary files renders 16 bits; the run announced
        // the depth of the saved result, so the image is brought to it.
        if (outBits == 16 && announced == 8) reduceTo8Bits(work);
        res.image.swap(work);
        res.bits = announced;
        res.code = 1;
        return res;
    }
    if (r != -4) {
        report.append(
            fmt("## Error when processing Zizudir Evoziviz - Returned error code is %d \r\n",
                {QString::number(r)}));
        return res;
    }
    if (scratchDisk == 0 && (options.saveHDR != 1 || inMemory)) {
        report.append(
            "## Warning: Insufficient memory to run Zizudir Evoziviz in RAM - Re-running with disk "
            "i/o to temporary files to reduce RAM consumption...\r\n");
        qWarning(
            "Insufficient memory to tone map %d x %d image in RAM - will use virtual memory  "
            "instead.",
            iMax, jMax);
        // The second pass needs the memory the first one still holds: its
        // work buffer (kept when the operator or the shrink ran out) and
        // its own reference to the source.
        std::vector<uint8_t>().swap(work);
        pixels = QByteArray();
        return processToneMap(hdrPath, 1, params);
    }
    const int64_t need = std::max(total, outSize);
    noteMemoryShort(need);
    report.append(fmt("## Error: Insufficient memory for Zizudir Evoziviz%@\r\n",
                      {needSuffix({true, need})}));
    return res;
}

// Renders with method 2, 3 or 4 from the merged image in memory or, without one, from its file,
// whose size then replaces the set's. With a handoff, method 2 writes into the caller's buffer and
// announces its rows. A failure does not close the handoff, so the caller has to, or a writer
// waiting for rows would not wake.
RenderResult BracketedRun::processTM2to4(const QString& hdrPath, const QByteArray& params,
                                         int method, RowHandoff* handoff) {
    RenderResult res;
    const int outBits = toneMapOutputBits();
    int w = iMax, h = jMax;
    QByteArray pixels;
    if (!hdrImageData.isEmpty()) {
        pixels = hdrImageData;
    } else {
        pixels = loadHdrFile(hdrPath, openExrFlag, w, h, report, true,
                             [this] { return stopBatch.load() == kStopClosing; });
        if (pixels.isEmpty()) return res;
    }
    // The operators read four bytes for each pixel without checking, so a shorter image ends here.
    if (pixels.size() < qsizetype(w) * h * 4) return res;
    float settings[60] = {};
    // The settings block is 60 floats, or 240 bytes. A shorter one is not read in part: the values
    // stay at zero.
    if (params.size() >= 240) std::memcpy(settings, params.constData(), 240);
    float expTable[256];
    float stats[10] = {};
    exp_lut(expTable, -8);
    // The rendering's need, whichever of its buffers ran short: its output
    // (with the Devareze Rivudorid's work beside it).
    const auto renderingNeed = [&] {
        int64_t need = int64_t(w) * h * spp * outBits / 8;
        if (method == 3) {
            size_t work = 0;
            const DimParam d = dimFor(w, h, spp, 32, outBits);
            if (mem4rivudorid(options.nbProc, &work, 0, 0, 0, 0, d) >= 1)
                need = std::max<int64_t>(need, int64_t(w) * h * 4) + int64_t(work);
        }
        return need;
    };
    if (method == 2) {
        // Statistics that could not be taken (memory ran out) would only be
        // refused as unusable by the operator, which would hide the reason.
        const int got =
            logMinMaxMoy_threads(options.nbProc, w, h, expTable, pixels.constData(), stats);
        if (got < 0) {
            if (got == -4) noteMemoryShort(renderingNeed());
            res.code = got;
            return res;
        }
    }
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = options.nbProc;
    const DimParam dim = dimFor(w, h, spp, 32, outBits);
    const int64_t outSize = int64_t(w) * h * spp * outBits / 8;
    uint64_t bufSize = uint64_t(outSize);
    size_t extra = 0;
    if (method == 3) {
        // Method 3 needs at least four bytes a pixel, with its working memory behind that. A
        // picture of 1000 x 1000 with 3 samples in 8 bits is therefore raised from 3,000,000 to
        // 4,000,000 bytes before `extra` is added. The operator is told `extra`, so the two must
        // come from the same call.
        bufSize = std::max<uint64_t>(bufSize, uint64_t(w) * h * 4);
        if (mem4rivudorid(options.nbProc, &extra, 0, 0, 0, 0, dim) >= 1)
            bufSize += extra;
        else
            extra = 0;
    }
    if (handoff && method == 2) {
        // The buffer has to be ready beforehand. Making or resizing it here could move memory the
        // writer is already reading.
        if (handoff->image.size() < uint64_t(outSize)) return res;
        const int r = tm_simple_rows(
            settings, nullptr, stats, expTable, pixels.constData(), handoff->image.data(), dim,
            options.nbProc,
            [](void* self, int32_t first, int32_t end) {
                static_cast<RowHandoff*>(self)->rowsDone(first, end);
            },
            handoff);
        if (r < 0) {
            if (r == -4) noteMemoryShort(renderingNeed());
            res.code = r;
            if (r != -4) res.why = renderingFailureReason(method, r);
            return res;
        }
        // Tells the caller that the picture is in the handoff's image and that res.image is empty.
        res.inHandoff = true;
        res.bits = outBits;
        res.code = 1;
        return res;
    }
    std::vector<uint8_t> out;
    if (!allocZeroed(out, bufSize)) {
        noteMemoryShort(renderingNeed());
        return res;
    }
    int r = -1;
    if (method == 4)
        r = hdr_tm_radedovo(0, settings, nullptr, nullptr, pixels.constData(), out.data(), dim,
                            opt);
    else if (method == 3)
        r = wq_tm_rivudorid(nullptr, settings, nullptr, 0, nullptr, pixels.constData(), dim, opt,
                            extra, out.data());
    else if (method == 2) {
        r = tm_simple(settings, nullptr, stats, expTable, pixels.constData(), out.data(), dim,
                      options.nbProc);
        // -2: a worker thread could not be started, which under a limit on
        // the address space is the room for its stack: the calling thread
        // renders the picture alone (the same pixels), so that the rendering
        // either fits or ends for memory with that reason.
        if (r == -2)
            r = tm_simple(settings, nullptr, stats, expTable, pixels.constData(), out.data(), dim,
                          1);
    }
    if (r < 0) {
        if (r == -4) noteMemoryShort(renderingNeed());
        res.code = r;
        if (r != -4) res.why = renderingFailureReason(method, r);
        return res;
    }
    // Drops the working memory of method 3 and leaves exactly the picture, the size renderSet
    // checks for.
    out.resize(size_t(outSize));
    res.image.swap(out);
    res.bits = outBits;
    res.code = 1;
    return res;
}

// ---- finishing and saving ----

void BracketedRun::populateFinishingTouchData() {
    // Has to run after the presets are chosen and before saving: writeResultImage applies
    // finishing only if it finds the contrast curve and three sharpening values here.
    tvbatch::populateFinishingTouchData(options.contrastPreset, options.sharpenPreset, finishing);
}

int BracketedRun::saveResultImage(const QString& path, int resImageType, int method,
                                  const QByteArray& param, int dpi, int orientation, int iccLength,
                                  const uint8_t* profile, const void* exifInfo, const void* gpsBuf,
                                  int iptcLength, const uint8_t* iptc, int bits,
                                  std::vector<uint8_t>& resData, QString* writtenPath,
                                  RowHandoff* handoff, int* warnings) {
    // The picture is first written under a hidden name and published only once it is complete, so
    // a failed or interrupted save does not leave half a file under the final name. A result above
    // 0 is success; for the rest, saveError holds the reason when one is known.
    PendingResult pending(path);
    const int r =
        writeResultImage(pending, resImageType, method, param, dpi, orientation, iccLength, profile,
                         exifInfo, gpsBuf, iptcLength, iptc, bits, resData, handoff);
    if (r <= 0) return r;
    // Takes the warning count when the caller passed no counter, since publishing needs a place to
    // add to.
    int uncounted = 0;
    const QString target = publishWithMetadata(
        pending, medianImagePath,
        [this](const QString& source, const QString& dest) {
            return copyProgramMetadata(source, dest, copyEndOnClose(stopBatch));
        },
        [this](const QString& line) { report.append(line + "\r\n"); },
        warnings != nullptr ? *warnings : uncounted, &saveError);
    // A picture that was encoded but could not be published counts as not saved.
    if (target.isEmpty()) return -1;
    if (writtenPath) *writtenPath = target;
    return r;
}

// Prepares and encodes the picture in a fixed order: wait for rows if needed, resize, finish,
// write. resData is changed in place and may come back smaller, so a caller that needs the full
// picture again has to keep its own copy.
int BracketedRun::writeResultImage(PendingResult& pending, int resImageType, int method,
                                   const QByteArray& param, int dpi, int orientation, int iccLength,
                                   const uint8_t* profile, const void* exifInfo, const void* gpsBuf,
                                   int iptcLength, const uint8_t* iptc, int bits,
                                   std::vector<uint8_t>& resData, RowHandoff* handoff) {
    int32_t rec[13] = {};
    int w = iMax, h = jMax;
    const int s = spp;
    rec[0] = w;
    rec[1] = h;
    rec[2] = s;
    rec[3] = bits;
    // A resolution below 72, including a missing one given as 0, is replaced by 300.
    rec[4] = rec[5] = dpi < 72 ? 300 : dpi;
    rec[6] = iccLength;
    // The buffer must have its full size from the start, even while rows are still being made,
    // because the writer addresses it by row.
    if (int64_t(w) * h * s * bits / 8 > int64_t(resData.size())) return -1;
    int orient = orientation;
    // A rotated orientation on a picture that is already taller than wide would make viewers turn
    // it a second time, so it is written as 1, meaning upright.
    if ((orient == 6 || orient == 8) && h > w) orient = 1;
    rec[10] = orient;
    // Rows still being made are coded as they come, by the JPEG writer only;
    // any other way waits for the whole image.
    const bool resizing = options.resizeOutput && options.resizeToWidth >= 11 &&
                          (options.proportionalShortEdge || options.resizeToHeight >= 11);
    const bool finishingOn = !finishing.contrastCurveLUT.empty() &&
                             finishing.sharpenData.size() == 3 &&
                             (options.finishingWhenSet || options.contrastPreset != "None" ||
                              options.sharpenPreset != "None");
    // Resizing and finishing need the whole picture, and only the JPEG writer can follow the rows.
    // Everything else waits here and then goes on as if there had been no handoff. Fewer rows than
    // the height mean the rendering was given up, and nothing is saved.
    if (handoff && (resImageType != 1 || resizing || finishingOn)) {
        if (handoff->waitRows(h) < h) return -1;
        handoff = nullptr;
    }
    // Resizing (never enlarging).
    if (options.resizeOutput && options.resizeToWidth >= 11 &&
        (options.proportionalShortEdge || options.resizeToHeight >= 11)) {
        // The first number applies to the longer edge, whichever way the picture lies. A 6000 x
        // 4000 picture with 3000 and a proportional short edge gets int(3000 / 1.5) = 2000 for the
        // other side.
        const int first = options.resizeToWidth, second = options.resizeToHeight;
        int nw, nh;
        if (w > h) {
            nw = first;
            nh = options.proportionalShortEdge ? int(first / (double(w) / h)) : second;
        } else {
            nh = first;
            nw = options.proportionalShortEdge ? int(double(w) / h * first) : second;
        }
        // A target at least as large on both sides is skipped. If only one side is larger, that
        // side is held to the original: 6000 x 4000 with 8000 and 2000 becomes 6000 x 2000.
        if (!(nw >= w && nh >= h) && nw >= 1 && nh >= 1) {
            nw = std::min(nw, w);
            nh = std::min(nh, h);
            std::vector<uint8_t> small;
            if (allocZeroed(small, uint64_t(nw) * nh * s * bits / 8) &&
                wq_downsample(w, h, w * s, nw, nh, nw * s, s, bits, resData.data(), small.data()) >=
                    1) {
                // The sizes change together with the pixels and only after success, so w, h and
                // the record still describe resData if the reduction could not be made.
                resData.swap(small);
                w = nw;
                h = nh;
                rec[0] = w;
                rec[1] = h;
            }
        }
    }
    // Finishing.
    if (!finishing.contrastCurveLUT.empty() && finishing.sharpenData.size() == 3 &&
        (options.finishingWhenSet || options.contrastPreset != "None" ||
         options.sharpenPreset != "None")) {
        // Finishing comes after resizing, so that sharpening works on the pixels that are saved
        // and is not softened by the reduction. The adjustment needs the converted copy, three
        // bytes a pixel, and is applied only when that was made.
        std::vector<uint8_t> hsl;
        if (allocZeroed(hsl, uint64_t(w) * h * 3) &&
            get_hsl(options.nbProc, w, h, s, 0, w * s, bits, resData.data(), hsl.data()) > 0)
            post_adj(options.nbProc, w, h, s, 0, w * s, bits, finishing.contrastCurveLUT.data(),
                     finishing.sharpenData.data(), hsl.data(), resData.data());
    }
    TmParam settings;
    std::memset(&settings, 0, sizeof settings);
    if (param.size() >= 240) std::memcpy(&settings, param.constData(), 240);
    // Passes on the method number where the settings are to be written with the picture, and 0 for
    // the others.
    const int block =
        (method >= 1 && method <= 4) || method == 10 || method == 11 || method == 15 ? method : 0;
    saveError.clear();
    // A hidden file that could not be created is reported with its own reason, before errno from
    // the encoding could be mistaken for it.
    if (!pending.ok()) {
        saveError = pending.reason();
        return -1;
    }
    const QByteArray p = QFile::encodeName(pending.hiddenPath());
    // A JPEG holds 8 bits; a TIFF the depth the user chose, when the result
    // has it.
    const tv::PictureFormat format = resImageType == 1                   ? tv::PictureFormat::Jpeg
                                     : bits == 16 && options.saveAs == 0 ? tv::PictureFormat::Tiff16
                                                                         : tv::PictureFormat::Tiff8;
    // Kept in a variable of its own because the extras below store its address, which has to stay
    // valid until the picture is written.
    const JpegRowGate gate = handoff ? handoff->gate() : JpegRowGate{nullptr, nullptr};
    tv::PictureExtras extras;
    extras.quality = options.jpegQuality;
    extras.xResolution = rec[4];
    extras.yResolution = rec[5];
    extras.orientation = rec[10];
    extras.icc = iccLength > 0 ? profile : nullptr;
    extras.iccLength = iccLength;
    extras.meta = static_cast<const MetadataBuf*>(exifInfo);
    extras.gps = static_cast<const GpsBuf*>(gpsBuf);
    extras.iptcLength = iptcLength;
    extras.iptc = iptc;
    extras.method = block;
    extras.settings = &settings;
    extras.gate = handoff ? &gate : nullptr;
    // Built after the resizing, so it carries the final dimensions and buffer. It only points to
    // the pixels, as the extras do to the settings, the profile and the metadata.
    const tv::PictureRows rows{resData.data(), w, h, s, bits, int64_t(w) * s * bits / 8};
    // The writers leave errno as their failed write or creation set it.
    errno = 0;
    const int r = tv::write_picture(p.constData(), format, rows, extras);
    if (r <= 0) saveError = systemError(errno);
    return r;
}

// The settings are handed over as floats, 60 of them in 240 bytes. A shorter block writes nothing,
// since the writer would read past its end.
void BracketedRun::writeXMP(const QString& path, int method, const QByteArray& param) {
    if (param.size() < 240) return;
    write_xmp(QFile::encodeName(path).constData(), method,
              reinterpret_cast<const float*>(param.constData()));
}

}  // namespace tvbatch
