/*
 * Works out what a set of chosen photographs is and says, without touching a widget.
 * checkSourceAndGetInfo reads each file in turn into a SourceInfo: the first photograph sets the
 * common facts, the later ones are compared with it, and the capture records then give the first
 * EVs. Other functions turn measured levels or a menu choice into EVs, judge whether the sizes can
 * be merged, and build names and text lines. For the report, lumaHistogram and percentiles reduce
 * pictures to a few brightness levels, analyseSourcePhotos turns these into sentences and
 * exclusion marks, and reportPage lays the sentences out as HTML. Nothing is kept between calls;
 * results travel in the returned values and in `info`.
 */
#include "LoadPhotosModel.h"

#include "FileUtils.h"
#include "ImageDecode.h"
#include "Manip.h"
#include "MetaData.h"
#include "StringUtils.h"

#include "wq_exif.h"
#include "wq_expo.h"
#include "wq_jpeg.h"
#include "wq_metadata.h"
#include "wq_psd.h"
#include "wq_raw.h"
#include "wq_tiffinfo.h"
#include "wq_tiffwrite.h"
#include "wq_workdiv.h"
#include "wq_xmp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace LoadPhotosModel {

// These are free functions without a QObject's own tr, so the context is named here. It has to
// stay equal to the context in the translation files, or the texts appear untranslated.
QString tr(const char* text) {
    return QCoreApplication::translate("LoadPhotosController", text);
}

namespace {

// Profiles, IPTC records and XMP packets larger than this are not read: a
// hostile length never sizes a buffer.
constexpr int kMaxBlockBytes = 16 << 20;

// Gives null when the bytes are too short for a whole record, so callers must test it unless they
// built the bytes with recordData. The pointer looks into `data` and lasts only as long as that
// array stays alive and unchanged.
const MetadataBuf* asRecord(const QByteArray& data) {
    return data.size() >= int(sizeof(MetadataBuf))
               ? reinterpret_cast<const MetadataBuf*>(data.constData())
               : nullptr;
}

// Copies the bytes, so the result outlives `meta`.
QByteArray recordData(const MetadataBuf& meta) {
    return QByteArray(reinterpret_cast<const char*>(&meta), sizeof meta);
}

// The C readers take a `const char*` path, so the name is turned into the file system's own
// encoding. Keep the returned array in a variable, or use it within one expression, since
// constData points into it.
QByteArray fsPath(const QString& path) {
    return QFile::encodeName(path);
}

QString extensionOf(const QString& path) {
    return QFileInfo(path).suffix();
}

// The display order of values, lowest first.
QList<int> ascendingOrder(const std::vector<float>& values) {
    // Element r of the result is the index of the value that belongs in row r. The vector has at
    // least one element, and the sort is skipped for an empty list, which returns an empty order.
    const int n = int(values.size());
    std::vector<int32_t> order(size_t(std::max(n, 1)), 0);
    if (n > 0) fClassementCroissant(n, values.data(), order.data());
    return QList<int>(order.begin(), order.begin() + n);
}

}  // namespace

// ---------------------------------------------------------------- EVs

float snapExifRatio(float x) {
    return MetaData::snapEvToThirds(x);
}

// Rounds the size of the value to a whole stop, a third, a half or two thirds, then puts the sign
// back, so negative and positive values round alike. The limits lie at or near the middle between
// neighbours: 1/6 between 0 and 1/3, 5/6 between 2/3 and 1. For -1.45, c = 1 and d = 0.45, which
// gives 1.5 and returns -1.5.
float snapEstimate(float b) {
    const float a = std::fabs(b);
    const float c = std::trunc(a);
    const float d = a - c;
    float v = c + 1.0f;
    if (d < 1.0f / 6.0f)
        v = c;
    else if (d < 0.4f)
        v = c + 1.0f / 3.0f;
    else if (d < 0.6f)
        v = c + 0.5f;
    else if (d < 5.0f / 6.0f)
        v = c + 2.0f / 3.0f;
    return b < 0 ? -v : v;
}

// Gives each photograph its EV relative to the one in the middle of the display order. Relative
// exposures 1, 4 and 16 have 4 as reference and become -2, 0 and +2. `evs` follows the input
// order, while `display` holds the order of the rows.
EvValues evsFromExif(const QList<QByteArray>& records) {
    EvValues out;
    const int n = int(records.size());
    if (n == 0) return out;
    std::vector<float> q(size_t(n), 0.0f);
    for (int i = 0; i < n; ++i)
        if (const MetadataBuf* m = asRecord(records[i])) relativeEVfromExifBuf(m, &q[size_t(i)]);
    out.display = ascendingOrder(q);
    // With an even count this takes the upper of the two middle photographs: index 2 of 4. A
    // middle value of zero, or one that is not a number, is replaced by 1 to keep the division
    // below meaningful.
    float ref = q[size_t(out.display[n / 2])];
    if (!(ref > 0)) ref = 1.0f;
    for (int i = 0; i < n; ++i) {
        const float x = std::log2(q[size_t(i)] / ref);
        // A photograph without exposure data has no ratio: it stays at 0
        // until the levels estimate it.
        out.evs << (std::isfinite(x) ? snapExifRatio(x) : 0.0f);
    }
    return out;
}

// The same result as evsFromExif, but from measured picture levels. Fewer than two levels leave
// nothing to compare, and the result stays empty.
EvValues evsFromAverages(const std::vector<int32_t>& levels) {
    EvValues out;
    const int n = int(levels.size());
    if (n < 2) return out;
    std::vector<int> codes(levels.begin(), levels.end());
    std::vector<float> times(size_t(n), 1.0f);
    // guess_ev works on the copies made above: `codes` goes in as int, and the exposure times come
    // back in `times`, which starts at 1, that is 0 stops.
    guess_ev(0, n, codes.data(), times.data(), 0.0f);
    std::vector<float> snapped(static_cast<size_t>(n), 0.0f);
    for (int i = 0; i < n; ++i) {
        // The logarithm needs a positive time; any other time counts as 0 stops, and so does a
        // result that is not finite.
        const float stops = times[size_t(i)] > 0 ? std::log2(times[size_t(i)]) : 0.0f;
        snapped[size_t(i)] = snapEstimate(std::isfinite(stops) ? stops : 0.0f);
    }
    out.display = ascendingOrder(snapped);
    const float ref = snapped[size_t(out.display[n / 2])];
    // Subtracting the middle value puts the middle row at 0. The difference of two snapped values
    // need not lie on the menu's steps itself: 1/2 less 1/3 leaves 1/6.
    for (int i = 0; i < n; ++i) out.evs << snapped[size_t(i)] - ref;
    return out;
}

bool levelsReplaceMetadata(const std::vector<int32_t>& levels, int cntPhotosWithSameExpo) {
    // A count below 2 means that no equal exposures were counted, which includes sets whose
    // exposure data is missing, so the levels are used at once.
    if (cntPhotosWithSameExpo < 2) return true;
    int pairs = 0;
    for (size_t i = 0; i < levels.size(); ++i)
        for (size_t j = 0; j < levels.size(); ++j)
            if (i != j && levels[i] == levels[j]) ++pairs;
    return pairs + 1 != cntPhotosWithSameExpo;
}

// The position of an item is the number spacingForItem decodes. Items may not be added, removed or
// moved without changing that function too.
QStringList spacingMenuItems() {
    return {tr("Default"), "  1/3", "  1/2", "  2/3", "1",     "1 1/3", "1 1/2", "1 2/3", "2",
            "2 1/3",       "2 1/2", "2 2/3", "3",     "3 1/3", "3 1/2", "3 2/3", "4"};
}

// Decodes a position in spacingMenuItems. The items come in groups of four per stop, so k / 4 is
// the whole part and k % 4 picks the fraction: k = 6 gives 1 + 0.5 = 1.5, the item "1 1/2".
// "Default", or a negative index, gives 0.
float spacingForItem(int k) {
    static const float thirds[4] = {0.0f, 1.0f / 3.0f, 0.5f, 2.0f / 3.0f};
    if (k <= 0) return 0.0f;
    if (k <= 3) return thirds[k];
    return float(k / 4) + thirds[k % 4];
}

// Spreads the EVs along the display order, with 0 in row n / 2, and stores each under its
// photograph's input index. Five photographs at spacing 2 get -4, -2, 0, 2 and 4 from top to
// bottom; four get -4, -2, 0 and 2.
QList<float> evenlySpaced(const QList<int>& display, int n, float s) {
    QList<float> evs(n, 0.0f);
    for (int r = 0; r < n; ++r) {
        // Rows beyond the known order stand for the photograph of the same number, and an index
        // outside the set is passed over, so a short or stale order cannot write outside `evs`.
        const int photo = r < display.size() ? display[r] : r;
        if (photo >= 0 && photo < n) evs[photo] = float(r - n / 2) * s;
    }
    return evs;
}

// ---------------------------------------------------------------- inspection

InspectionResult extensionTest(const QStringList& paths) {
    // Compares every extension with the first, ignoring case: "JPG" and "jpg" agree, "jpg" and
    // "jpeg" do not. errorCount is the number of files that differ from the first, while the
    // message names only the first extension and the last differing one.
    InspectionResult r;
    if (paths.size() < 2) return r;
    const QString first = extensionOf(paths.first());
    QString lastMismatch;
    for (const QString& p : paths) {
        const QString e = extensionOf(p);
        if (e.compare(first, Qt::CaseInsensitive) != 0) {
            ++r.errorCount;
            lastMismatch = e;
        }
    }
    if (r.errorCount > 0) {
        r.errorTitle = tr("File Type Mismatch");
        r.errorMessage =
            tr("One of the files you selected has the extension %1 and another the extension %2.")
                .arg(first, lastMismatch);
    }
    return r;
}

// Looks at each folder of the path as well as the file name, because the library is itself a
// folder whose name ends in ".aplibrary" and the photographs lie deep inside it. The comparison is
// case-sensitive.
bool draggedFromAperture(const QString& path) {
    for (const QString& part : QDir::cleanPath(path).split('/', Qt::SkipEmptyParts))
        if (QFileInfo(part).suffix() == "aplibrary") return true;
    return false;
}

// Depth matters only for PSD and TIF: 8 or 16 bits open as an ordinary photograph, 32 bits as an
// HDR image, and other depths fall through to the browse page.
QString tabForSinglePhoto(const QString& type, int bps) {
    if (type == "JPG" || type == "RAW") return "TabSinglePhoto";
    if ((type == "PSD" || type == "TIF") && (bps == 8 || bps == 16)) return "TabSinglePhoto";
    if (type == "HDR") return "TabSingleHDR";
    if ((type == "PSD" || type == "TIF") && bps == 32) return "TabSingleHDR";
    return "TabBrowse";
}

namespace {

// Size, depth and colour facts of one photograph.
struct PhotoFacts {
    // readFacts and the raw branch of checkSourceAndGetInfo fill this by position, so the order of
    // the fields is part of their code. `ok` comes last and stays false until a header has been
    // read.
    int width = 0, height = 0, bps = 0, spp = 0, dpi = 0, orientation = 0, iccLength = 0;
    bool ok = false;
};

// `meta` must already be filled, since JPG and PSD take their orientation from the capture record
// and only TIF takes it from the file's own tags. Any reader that fails, or an unknown type,
// returns facts with `ok` false.
PhotoFacts readFacts(const QString& path, const QString& type, const MetadataBuf& meta) {
    PhotoFacts f;
    const QByteArray p = fsPath(path);
    if (type == "TIF") {
        TiffInfo info{};
        if (getTiffInfo(p.constData(), &info) < 1) return f;
        // The size, samples and depth the set is judged by are the shared
        // reader's, with libtiff's defaults for tags the file leaves out,
        // as the merge decodes them; the walk gives the rest.
        ImageDecode::TiffReadOptions options;
        options.floats = true;
        options.headerForOtherDepths = true;
        ImageDecode::TiffHeader header;
        if (!ImageDecode::readTiffHeader(path, &header, nullptr, options)) return f;
        f = {header.width,
             header.height,
             header.bitsPerSample,
             header.samplesPerPixel,
             info.v[TI_X_RESOLUTION],
             info.v[TI_ORIENTATION],
             info.v[TI_ICC_LENGTH],
             true};
    } else if (type == "JPG") {
        ImageInfoRecord info{};
        // The return value doubles as the bit depth and as the sign of success: anything below 1
        // is a failure.
        const int depth = infojpg(p.constData(), &info);
        if (depth < 1) return f;
        f = {info.width,
             info.height,
             depth,
             info.samplesPerPixel,
             info.xResolution,
             meta.v[MB_ORIENTATION],
             info.iccLength,
             true};
    } else if (type == "PSD") {
        PsdInfo info{};
        if (getPsdInfo(p.constData(), &info) < 1) return f;
        f = {info.width,          info.height,
             info.bitsPerChannel, info.channels,
             info.xResolution,    meta.v[MB_ORIENTATION],
             info.iccLength,      true};
    }
    return f;
}

// The capture record of a raw file from what the raw decoder tells of it.
MetadataBuf recordFromRawInfo(const RawInfo& ri) {
    // Starts from zeros, so whatever the decoder does not know reads as missing in the record.
    MetadataBuf m{};
    // The decoder's whole numbers count hundred-thousandths: an exposure of 800 is stored as
    // 800/100000, which captureLine shows as 1/125. A value of zero or less leaves 0/0, the mark
    // of a missing value. The denominator has to follow its numerator directly in the record.
    auto rational = [&](int numIndex, int value) {
        if (value > 0) {
            m.v[numIndex] = value;
            m.v[numIndex + 1] = 100000;
        }
    };
    rational(MB_EXPOSURE_NUM, ri.v[7]);
    rational(MB_FNUMBER_NUM, ri.v[8]);
    rational(MB_FOCAL_NUM, ri.v[11]);
    rational(MB_FPXRES_NUM, ri.v[13]);
    m.v[MB_ISO] = ri.v[9];
    m.v[MB_FOCAL_35MM] = ri.v[12];
    m.v[MB_FPRES_UNIT] = ri.v[14];
    m.v[MB_THUMB_OFFSET] = ri.v[16];
    m.v[MB_THUMB_LENGTH] = ri.v[17];
    // The texts are copied as bytes over the integer slots, with the record's own field lengths,
    // so source and target must keep the same layout.
    std::memcpy(&m.v[MB_MODEL], &ri.v[35], MB_MODEL_BYTES);
    std::memcpy(&m.v[MB_CAPTURE_TIME], &ri.v[51], MB_CAPTURE_TIME_BYTES);
    std::memcpy(&m.v[MB_LENS], &ri.v[56], MB_LENS_BYTES);
    m.v[MB_MODEL + MB_MODEL_BYTES / 4 - 1] &= 0x00ffffff;  // keep the texts terminated
    return m;
}

// The readers are not told how large the buffer is, so `length` has to be the one found in the
// header of this same file. A length outside the limit, a type without a reader or a failed read
// gives an empty array.
QByteArray readProfile(const QString& path, const QString& type, int length) {
    if (length < 1 || length > kMaxBlockBytes) return {};
    QByteArray buf(length, '\0');
    const QByteArray p = fsPath(path);
    auto* out = reinterpret_cast<uint8_t*>(buf.data());
    int got = 0;
    if (type == "TIF")
        got = tif_profile(p.constData(), out);
    else if (type == "JPG")
        got = jpg_profile(p.constData(), out);
    else if (type == "PSD")
        got = psd_profile(p.constData(), out);
    return got > 0 ? buf : QByteArray();
}

// Compares the stored fractions, not their values, so 1/50 and 2/100 count as different exposures.
bool sameExposure(const MetadataBuf& a, const MetadataBuf& b) {
    return a.v[MB_EXPOSURE_NUM] == b.v[MB_EXPOSURE_NUM] &&
           a.v[MB_EXPOSURE_DEN] == b.v[MB_EXPOSURE_DEN] &&
           a.v[MB_FNUMBER_NUM] == b.v[MB_FNUMBER_NUM] &&
           a.v[MB_FNUMBER_DEN] == b.v[MB_FNUMBER_DEN] && a.v[MB_ISO] == b.v[MB_ISO];
}

InspectionResult failure(const QString& title, const QString& message) {
    return {1, title, message};
}

}  // namespace

// Stops at the first photograph that does not fit. `info` may then be partly filled: the first
// photograph's facts are written during the loop, but the lists and EVs only at the end, so a
// caller should use `info` only when errorCount is 0.
InspectionResult checkSourceAndGetInfo(const QStringList& paths, const QString& type,
                                       bool batchPresetRun, const LowResQuestion& ask,
                                       SourceInfo& info) {
    // The loop only ever sets this to true, so a value left from an earlier inspection must be
    // cleared first.
    info.needsEvInput = false;
    QList<QByteArray> exifArr;
    QVariantList pathsAndMeta;
    QList<QSize> dims;
    bool lowResAsked = false;
    bool firstUsesBuiltInProfile = false;

    for (int k = 0; k < paths.size(); ++k) {
        const QString& path = paths[k];
        const QString name = QFileInfo(path).fileName();
        // The list alternates path and record: photograph k has its path at 2k and its record at
        // 2k + 1. It must get both or neither.
        pathsAndMeta << path;
        // New zeroed records for each photograph, so one without EXIF data does not inherit the
        // values of the one before.
        MetadataBuf meta{};
        GpsBuf gps{};
        ExifInfo exif{};
        PhotoFacts facts;
        if (type == "JPG" || type == "TIF" || type == "PSD") {
            const int kind = type == "JPG" ? 1 : type == "PSD" ? 2 : 0;
            if (getExifData(fsPath(path).constData(), kind, &exif) > 0)
                metadataBufFromExifInfo(&exif, &meta, &gps);
        } else if (type == "RAW") {
            RawInfo ri{};
            ColorSpaceInfo cs{};
            const int r = get_raw_info(fsPath(path).constData(), &cs, &ri);
            // Overwritten by each raw file, so after the loop the data is that of the last one;
            // `flip` below behaves the same way.
            info.rawInfoData = QByteArray(reinterpret_cast<const char*>(&ri), sizeof ri);
            if (r == kRawNotRaw)
                return failure(tr("Unsupported File Format"),
                               tr("The RAW file %1 is in a format not yet supported by Tonvantara.")
                                   .arg(name));
            if (r < 0) return failure(tr("Unsupported File Format"), QString());
            meta = recordFromRawInfo(ri);
            info.flip = ri.v[18];
            // A result that is not negative is the bit depth. Raw files do not go through
            // readFacts, so all their facts are set here, with the resolution left at 0.
            facts = {ri.v[0], ri.v[1], r, 3, 0, 1, 560, true};
        }
        const QByteArray record = recordData(meta);
        pathsAndMeta << record;
        exifArr << record;
        // One photograph without usable exposure data is enough to ask for EVs for the whole set.
        // A batch preset run leaves the flag false.
        if (!batchPresetRun && MetaData::scanExif(record) == 0) info.needsEvInput = true;

        if (type == "JPG" || type == "TIF" || type == "PSD") {
            facts = readFacts(path, type, meta);
            // A file whose header cannot be read would give no size to merge
            // or show: refuse it by name.
            if (!facts.ok)
                return failure(tr("Unsupported File Format"),
                               tr("The file %1 could not be read.").arg(name));
        }
        if (type == "JPG" && !lowResAsked && draggedFromAperture(path)) {
            // Set before asking, so the question comes once for the set, with the size of the
            // first photograph found in such a library, and not once per file.
            lowResAsked = true;
            // A refusal, or no way to ask, ends the inspection with errorCount 1 and no texts. The
            // caller can tell it by that from a failure that has something to report.
            if (!ask || !ask(facts.width, facts.height)) return {1, QString(), QString()};
        }
        if (type == "TIF" && facts.bps == 32 && (facts.spp < 1 || facts.spp > 4))
            return failure(tr("Unsupported File Format"),
                           tr("The file %1  has %2 channels, which Tonvantara doesn't support.")
                               .arg(name)
                               .arg(facts.spp));
        // One size per photograph in input order, so the index matches that of exifArr.
        dims << QSize(facts.width, facts.height);

        if (k == 0) {
            info.dpi = facts.dpi;
            info.orientation = facts.orientation;
            info.bps = facts.bps > 0 ? facts.bps : 8;
            info.spp = facts.spp;
            info.iccLength = facts.iccLength;
            info.profileData.clear();
            // A JPEG that embeds no profile but names one of two colour spaces in its EXIF data
            // gets the matching built-in profile, and iccLength becomes the length of that
            // profile.
            if (type == "JPG" && facts.iccLength == 0 &&
                (exif.colorSpace == 1 || exif.colorSpace == 2)) {
                const QByteArray icc = Manip::profileData(exif.colorSpace == 1 ? 0 : 1);
                info.iccLength = int(icc.size());
                if (!icc.isEmpty()) info.profileData = icc;
                firstUsesBuiltInProfile = true;
            } else if (type != "RAW" && facts.iccLength > 0) {
                // iccLength keeps the value from the header even when the profile cannot be read
                // or is over the limit, so test profileData before using the bytes.
                info.profileData = readProfile(path, type, facts.iccLength);
            }
            info.gpsData = QByteArray(reinterpret_cast<const char*>(&gps), sizeof gps);
            // Length and data are reset first and set together only after a successful read, so a
            // length above 0 means that the block is there.
            info.iptcLen = 0;
            info.iptcData.clear();
            const int iptcLength = meta.v[MB_IPTC_LENGTH];
            if (iptcLength > 0 && iptcLength <= kMaxBlockBytes) {
                QByteArray buf(iptcLength, '\0');
                if (read_iptc(fsPath(path).constData(), iptcLength, meta.v[MB_IPTC_OFFSET],
                              reinterpret_cast<uint8_t*>(buf.data())) > 0) {
                    info.iptcLen = iptcLength;
                    info.iptcData = buf;
                }
            }
            info.xmpLen = 0;
            info.xmpData.clear();
            const int xmpLength = meta.v[MB_XMP_LENGTH];
            if (xmpLength > 0 && xmpLength <= kMaxBlockBytes) {
                // One byte more than the packet, left at zero, so that the XMP text is terminated.
                // xmpLen does not count it: xmpData is one byte longer than xmpLen.
                QByteArray buf(xmpLength + 1, '\0');
                if (extract_xmp(fsPath(path).constData(), xmpLength, meta.v[MB_XMP_OFFSET],
                                buf.data()) >= 0) {
                    info.xmpLen = xmpLength;
                    info.xmpData = buf;
                }
            }
            info.exifInfo = record;
        } else {
            // A different resolution is no reason to refuse the set; 0 then means that there is no
            // common one. Once 0 it stays 0, since a later file either matches it or sets it to 0
            // again.
            if (facts.dpi != info.dpi) info.dpi = 0;
            // Only the lengths are compared, and 0 marks a set whose profiles differ. When the
            // first JPEG uses a built-in profile the test is skipped for the rest: they report the
            // length embedded in the file, often 0, which would wrongly cancel the profile chosen
            // above.
            if (facts.iccLength != info.iccLength && !(type == "JPG" && firstUsesBuiltInProfile))
                info.iccLength = 0;
            // Samples and depth must agree across the set, so unlike resolution and profile a
            // difference here ends the inspection.
            if (facts.spp != info.spp)
                return failure(tr("Inconsistent Colors"),
                               tr("One of the images you selected is a color image and another is "
                                  "greyscale."));
            if (facts.bps != info.bps)
                return failure(tr("Inconsistent Bit-Depth"),
                               tr("One of the images you selected is %1 Bits/Channel and another "
                                  "is %2 Bits/Channel.")
                                   .arg(info.bps)
                                   .arg(facts.bps));
        }
    }

    int matches = 0;
    if (!batchPresetRun) {
        // Equal exposures are looked for only when every photograph has exposure data; otherwise
        // EVs are needed anyway.
        if (!info.needsEvInput) {
            for (int i = 0; i + 1 < exifArr.size(); ++i)
                for (int j = i + 1; j < exifArr.size(); ++j)
                    if (sameExposure(*asRecord(exifArr[i]), *asRecord(exifArr[j]))) {
                        ++matches;
                        // Each photograph counts once, however many later ones equal it, so a
                        // group of three equal exposures gives 2 matches and the count stored
                        // below becomes 3.
                        break;
                    }
            if (matches > 0) info.needsEvInput = true;
        }
        // Worked out even when the user still has to enter EVs, so the dialog has values to start
        // from.
        info.exifEvs = evsFromExif(exifArr);
    } else {
        info.exifEvs = {};
    }
    // 0 covers three cases: no two exposures equal, exposure data missing, or a batch preset run.
    // levelsReplaceMetadata treats them alike.
    info.cntPhotosWithSameExpo = matches > 0 && info.needsEvInput ? matches + 1 : 0;
    info.exifArr = exifArr;
    info.filePathsAndMeta = pathsAndMeta;
    info.imageDimensionArr = dims;
    return {};
}

// ---------------------------------------------------------------- names and lines

QString combinedFileName(const QStringList& paths, bool alphabeticalRoot) {
    // A single file keeps its own name and an empty list gives an empty one. With more files, the
    // sort ignores case and the first name in that order leads the result.
    QStringList bases;
    for (const QString& p : paths) bases << QFileInfo(p).completeBaseName();
    if (bases.isEmpty()) return QString();
    if (bases.size() == 1) return bases.first();
    QStringList sorted = bases;
    std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    if (alphabeticalRoot) return sorted.first();
    QString common = StringUtils::debutCommun(bases[0], bases[1], 2);
    for (int i = 2; i < bases.size() && !common.isNull(); ++i)
        common = StringUtils::debutCommun(common, bases[i], 2);
    qsizetype longest = 0;
    for (const QString& b : bases) longest = std::max(longest, b.size());
    // Names are strung together only when what follows the common start is short and the files are
    // few. With the common start "IMG_00", the files IMG_0012, IMG_0013 and IMG_0014 become
    // "IMG_0012_13_14". Otherwise the last line counts the rest: ten files give
    // "IMG_0012And9more".
    if (!common.isNull() && longest - common.size() <= 7 && bases.size() <= 7) {
        QString name = sorted.first();
        for (int i = 1; i < sorted.size(); ++i) name += "_" + sorted[i].mid(common.size());
        return name;
    }
    return QString("%1And%2more").arg(sorted.first()).arg(bases.size() - 1);
}

// Builds the line with shutter time, aperture and ISO. A fraction counts as present only when both
// its numbers are positive. With none of the three present the line is empty; with some of them,
// the missing ones leave their place blank.
QString captureLine(const QByteArray& data) {
    const MetadataBuf* m = asRecord(data);
    if (!m) return QString();
    const int tn = m->v[MB_EXPOSURE_NUM], td = m->v[MB_EXPOSURE_DEN];
    const int fn = m->v[MB_FNUMBER_NUM], fd = m->v[MB_FNUMBER_DEN];
    const int iso = m->v[MB_ISO];
    const bool hasTime = tn > 0 && td > 0, hasF = fn > 0 && fd > 0, hasIso = iso > 0;
    if (!hasTime && !hasF && !hasIso) return QString();
    QString time, fnum, isoText;
    if (hasTime) {
        const double t = double(tn) / td;
        if (t < 1.0) {
            // Below one second the time is turned over and rounded: 10/1250 gives 1250 / 10 = 125,
            // shown as "1/125".
            time = "1/" + QString::asprintf("%1.0f", double(td) / tn);
        } else if (t == std::floor(t)) {
            time = QString::asprintf("%1.0f", t);
        } else {
            // Two decimals are tried first and a closing zero is dropped: 1.25 stays "1.25", while
            // 2.5 first gives "2.50" and then "2.5".
            time = QString::asprintf("%1.2f", t);
            if (time.endsWith('0')) time = QString::asprintf("%1.1f", t);
        }
    }
    if (hasF) {
        const double n = double(fn) / fd;
        // Apertures within a tenth of a whole number lose their decimal: 7.97 shows as 8 and 4.05
        // as 4, but 2.8 keeps its decimal.
        const double frac = n - std::floor(n);
        fnum = frac > 0.1 && frac < 0.9 ? QString::asprintf("%1.1f", n)
                                        : QString::asprintf("%1.0f", std::round(n));
    }
    if (hasIso) isoText = QString::number(iso);
    return QString("%1 %2, f/%3, ISO %4").arg(time, tr("sec"), fnum, isoText);
}

// Keeps the first 8 and last 11 characters, so the number and extension at the end stay visible:
// "Sunset_over_harbour_001.tif" becomes "Sunset_o...our_001.tif". A shortened name has 22
// characters, so names of up to 21 are left whole.
QString displayedFileName(const QString& name) {
    if (name.size() <= 21) return name;
    return QString("%1...%2").arg(name.left(8), name.right(11));
}

// ---------------------------------------------------------------- merge size

SizeCheck analyseSizes(const QList<QSize>& sizes) {
    // An empty list, or any size that is not positive, returns the check as it was constructed,
    // before anything is judged.
    SizeCheck c;
    const int n = int(sizes.size());
    if (n == 0) return c;
    for (const QSize& s : sizes)
        if (s.width() <= 0 || s.height() <= 0) return c;
    c.first = sizes.first();
    c.smallest = sizes.first();
    // The smallest width and the smallest height are taken separately, so the result may be the
    // size of no photograph: 6000 x 4000 and 4000 x 6000 give 4000 x 4000.
    for (const QSize& s : sizes) c.smallest = c.smallest.boundedTo(s);
    if (n == 1) {
        c.kind = SizeCheck::Same;
        return c;
    }
    bool rotation = false, differ = false;
    QSize a, b;
    // Compares each size with the one before. A turned photograph lets the search go on, while a
    // real difference ends it, so `a` and `b` hold the pair that decided the outcome. Equal sizes
    // are passed first, which keeps squares from counting as turned.
    for (int k = 1; k < n; ++k) {
        const QSize prev = sizes[k - 1], cur = sizes[k];
        if (cur == prev) continue;
        a = prev;
        b = cur;
        if (cur == prev.transposed()) {
            rotation = true;
            continue;
        }
        differ = true;
        break;
    }
    if (!rotation && !differ) {
        c.kind = SizeCheck::Same;
        return c;
    }
    // Both sizes are counted over the whole set, not just from where they met. On a tie the later
    // size, `b`, becomes the minority.
    const int i = int(std::count(sizes.begin(), sizes.end(), a));
    const int j = int(std::count(sizes.begin(), sizes.end(), b));
    c.minority = i < j ? a : b;
    c.majority = i < j ? b : a;
    c.m = std::min(i, j);
    c.g = std::max(i, j);
    const QString first = c.m < 2 ? tr("One of the photos is") : tr("Some of the photos are");
    QString second;
    // Fewer photographs counted than given means that a third size occurs, so the sentence must
    // not speak of "the others".
    if (c.m + c.g < n)
        second = c.g == 1 ? tr("while another photo is") : tr("while other photos are");
    else
        second = n == 2 ? tr("while the other is") : tr("while the others are");
    // No-break spaces keep width, x and height together on one line.
    const QString x = QString(QChar(0x00A0)) + "x" + QChar(0x00A0);
    c.message = QString("%1 %2%3%4 %5 %6%7%8.")
                    .arg(first)
                    .arg(c.minority.width())
                    .arg(x)
                    .arg(c.minority.height())
                    .arg(second)
                    .arg(c.majority.width())
                    .arg(x)
                    .arg(c.majority.height());
    c.kind = differ ? SizeCheck::Differ : SizeCheck::Rotated;
    return c;
}

// Expects a check that analyseSizes found to be Rotated: the options speak of turning the
// photographs of the minority size.
QVariantMap dicoMultipleDim(const SizeCheck& c) {
    const QString x = QString(QChar(0x00A0)) + "x" + QChar(0x00A0);
    const QString photos = c.m > 1 ? tr("photos") : tr("photo");
    auto option = [&](const QString& side) {
        return QString("%1 %2%3%4 %5 %6")
            .arg(tr("Rotate"))
            .arg(c.minority.width())
            .arg(x)
            .arg(c.minority.height())
            .arg(photos, side);
    };
    return {{"Heading", tr("The source images contain both landscape-oriented and "
                           "portrait-oriented photos. What would you like to do?")},
            {"Message", c.message},
            {"Option1", option(tr("to the right"))},
            {"Option2", option(tr("to the left"))},
            {"Option3", tr("Don't rotate, and crop photos to smaller width and height")}};
}

// One angle per photograph in input order: 90 for option 0, 270 for any other option, and 0 for
// sizes other than the minority's. The answer not to rotate must therefore be dealt with before
// calling this.
QList<int> orientationTreatment(const QList<QSize>& sizes, QSize minority, int option) {
    QList<int> out;
    for (const QSize& s : sizes) out << (s == minority ? (option == 0 ? 90 : 270) : 0);
    return out;
}

QByteArray imageInfoRecord(int width, int height, int spp, int bps) {
    // Thirteen 32-bit numbers, of which only the first four are filled. Readers depend on this
    // order and on the full length of 52 bytes.
    int32_t rec[13] = {width, height, spp, bps, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return QByteArray(reinterpret_cast<const char*>(rec), sizeof rec);
}

// Replaces the exposure time by an EV in thousandths: -1.333 is stored as -1333. The time becomes
// 0/0, which the other functions here read as missing; the remaining fields are kept. Bytes too
// short for a record start from an empty one.
QByteArray recordWithEv(const QByteArray& record, float ev) {
    MetadataBuf m{};
    if (const MetadataBuf* r = asRecord(record)) m = *r;
    m.v[MB_EXPOSURE_NUM] = 0;
    m.v[MB_EXPOSURE_DEN] = 0;
    m.v[MB_USER_EV] = int32_t(std::lround(double(ev) * 1000.0));
    return recordData(m);
}

bool isPossiblePanorama(int width, int height) {
    // The height is tested first to avoid a division by zero. 6000 x 3000 gives 2.0 and counts,
    // 6000 x 4000 gives 1.5 and does not, and an upright picture never does.
    return height > 0 && float(width) / float(height) >= 1.9f;
}

// ---------------------------------------------------------------- report

std::vector<int32_t> lumaHistogram(const uint8_t* px, int width, int height, int spp,
                                   int rowBytes) {
    std::vector<int32_t> h(256, 0);
    if (!px || width < 1 || height < 1 || spp < 1) return h;
    // Picks the samples for the three weights: 0, 1 and 2 for three samples, and sample 0 each
    // time for a single one, so grey pictures go through the same formula.
    const int mid = (spp - 1) / 2, last = spp - 1;
    for (int y = 0; y < height; ++y) {
        // Rows are found by `rowBytes`, not by width times samples, since they may be padded; the
        // 64-bit product keeps large pictures from overflowing.
        const uint8_t* row = px + int64_t(y) * rowBytes;
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = row + int64_t(x) * spp;
            // The weights add up to 256, so the shift by 8 brings the sum back to 0 to 255: white
            // gives 255 * 256 >> 8 = 255, the last bin.
            ++h[size_t((54 * p[0] + 183 * p[mid] + 19 * p[last]) >> 8)];
        }
    }
    return h;
}

// For each share, finds the lowest level at which the running count reaches that share of the
// pixels. With 1000 pixels the median is the first level where the sum reaches 500.
Percentiles percentiles(const std::vector<int32_t>& histo, int64_t total) {
    Percentiles p;
    const double levels[6] = {0.1, 1, 50, 99, 99.7, 99.9};
    int* out[6] = {&p.p01, &p.p1, &p.p50, &p.p99, &p.p997, &p.p999};
    for (int k = 0; k < 6; ++k) {
        // Rounded down, so the target can be 0, as for 0.1 % of 500 pixels; level 0 then matches
        // at once. A target beyond the sum of the histogram leaves the field at its initial value.
        const int64_t target = int64_t(std::floor(double(total) * levels[k] / 100.0));
        int64_t sum = 0;
        for (size_t b = 0; b < histo.size() && b < 256; ++b) {
            sum += histo[b];
            if (sum >= target) {
                *out[k] = int(b);
                break;
            }
        }
    }
    return p;
}

// Works in two passes: the first gathers percentiles, exposures and the darkest and brightest
// photograph, the second writes the sentences. `exclusion` has one entry per checked photograph:
// -1 keeps it, any other value marks it as too dark and is its 99.7 % level.
Analysis analyseSourcePhotos(const QList<ReportPhoto>& photos) {
    Analysis a;
    const int n = int(photos.size());
    int m = 0;
    for (const ReportPhoto& p : photos)
        if (p.checked) ++m;
    a.exclusion = QList<int>(m, -1);
    std::vector<Percentiles> recs;
    std::vector<double> values;
    std::vector<bool> candidate;
    double n0 = 0;
    int iso0 = 0;
    bool apertureChanged = false, isoChanged = false;
    // Positions in `recs`: `d` is the photograph with the lowest median, `b` the one with the
    // highest, and `c` the brightest of those judged too dark. -1 means none yet.
    int d = -1, b = -1, c = -1;
    for (const ReportPhoto& photo : photos) {
        if (!photo.checked || !photo.hasHisto) continue;
        const int s = int(recs.size());
        if (const MetadataBuf* meta = asRecord(photo.record)) {
            const int tn = meta->v[MB_EXPOSURE_NUM], td = meta->v[MB_EXPOSURE_DEN];
            const int fn = meta->v[MB_FNUMBER_NUM], fd = meta->v[MB_FNUMBER_DEN];
            const double t = td > 0 ? double(tn) / td : 0;
            const double f = fd > 0 ? double(fn) / fd : 0;
            const int iso = meta->v[MB_ISO];
            // The first photograph sets the aperture and ISO the others are compared with.
            // `values` stays empty until a photograph has a full exposure, so until then each one
            // takes over as the reference.
            if (values.empty()) {
                n0 = f;
                iso0 = iso;
            } else {
                if (f != n0) apertureChanged = true;
                if (iso != iso0) isoChanged = true;
            }
            if (td > 0 && t > 0 && fd > 0) {
                // Aperture squared over time, scaled by ISO / 100: f/8 at 1/125 s and ISO 200
                // gives 64 * 125 * 2 = 16000. One stop more exposure halves the value, so ratios
                // between photographs can be read as stops.
                double ev = f * f / t;
                if (iso > 0) ev *= iso / 100.0;
                values.push_back(ev);
            }
        }
        const Percentiles p = percentiles(photo.histo, photo.total);
        recs.push_back(p);
        if (d < 0 || p.p50 < recs[size_t(d)].p50) d = s;
        if (b < 0 || p.p50 > recs[size_t(b)].p50) b = s;
        // Too dark means that 99 % of the pixels lie at or below 59 and 99.7 % below 120, so a few
        // bright spots do not rescue a photograph.
        const bool dark = p.p99 <= 59 && p.p997 < 120;
        candidate.push_back(dark);
        if (dark) {
            if (s < a.exclusion.size()) a.exclusion[s] = p.p997;
            if (c < 0 || p.p997 > recs[size_t(c)].p997) c = s;
        }
    }
    // Some checked photograph has no histogram yet. Positions in `recs` would then not match those
    // of the checked photographs, so no marks or sentences are given and `complete` stays false.
    if (int(recs.size()) != m) {
        a.exclusion.clear();
        return a;
    }
    a.complete = true;
    QVariantMap& report = a.report;

    // Advice on shooting needs the exposure of every checked photograph; one without it would
    // distort the spacing.
    if (!values.empty() && m >= 2 && int(values.size()) == m) {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        int equal = 0;
        double sum = 0;
        // In sorted order, neighbouring values give the ratio of one step. Equal neighbours are
        // counted apart and left out of the mean, and a value of 0, as from a zero aperture, is
        // never divided by.
        for (size_t i = 1; i < sorted.size(); ++i) {
            if (sorted[i] == sorted[i - 1])
                ++equal;
            else if (sorted[i - 1] > 0)
                sum += sorted[i] / sorted[i - 1];
        }
        if (m == n && n - 1 - equal > 0) {
            // The mean step in stops: values 500, 2000 and 8000 give ratios 4 and 4, a mean of 4
            // and so 2 stops, which needs no advice. It is judged only when the whole set is
            // checked, and leaving out every second photograph is suggested only from five
            // upwards.
            const double h = std::log2(sum / (n - 1 - equal));
            if (h < 0.6 && n >= 5)
                report["RecommendationSpacing"] =
                    tr("The spacing between the exposures is quite small. You can deselect every "
                       "second exposure to speed up processing times.");
            else if (h > 2.5)
                report["RecommendationSpacing"] =
                    tr("The spacing between the exposures is larger than recommended. We suggest "
                       "setting the EV spacing to 2 or less for best results.");
        }
        if (apertureChanged)
            report["RecommendationShootingMode"] = tr(
                "It seems that the Aperture isn't the same for all photos. For good HDR results, "
                "set your camera to Aperture Priority or Manual mode, so that only the shutter "
                "speed changes between the photos. If the Aperture changes, the depth of field "
                "changes as well, and the merged image won't be sharp.");
        else if (isoChanged)
            report["RecommendationShootingMode"] =
                tr("It seems that the ISO changed between the photos. For good HDR results, set "
                   "your camera to Aperture Priority, or Manual mode, so that only the shutter "
                   "speed changes between the photos.");
        if (iso0 > 800 && !isoChanged)
            report["RecommendationISO"] = tr("The photos were taken at ISO %1.  To limit noise, we "
                                             "recommend you keep the ISO under 800.")
                                              .arg(iso0);
    }
    // With nothing checked the analysis counts as complete but has no sentences, and reportPage
    // turns that into an empty page. The lines below index `recs` and need at least one entry.
    if (recs.empty()) return a;

    // Settles equal medians: the darkest is then the one with the lower highlights, and the
    // brightest the one with the higher shadows, that is the photographs that reach furthest at
    // each end.
    for (int k = 0; k < int(recs.size()); ++k) {
        if (k != d && recs[size_t(k)].p50 == recs[size_t(d)].p50 &&
            recs[size_t(k)].p997 < recs[size_t(d)].p997)
            d = k;
        if (k != b && recs[size_t(k)].p50 == recs[size_t(b)].p50 &&
            recs[size_t(k)].p1 > recs[size_t(b)].p1)
            b = k;
    }
    // True when the ISO varied or is already 400 or more; the advice below then asks only for
    // longer exposures and does not suggest raising the ISO.
    const bool isoAdvice = isoChanged || iso0 >= 400;
    const QString para = "<p style='padding-top: 3px; padding-bottom: 0; margin-bottom: 0;'>%1</p>";
    // The shadows are judged by the brightest photograph. A 1 % level of 0 means that at least a
    // hundredth of it is still black, 1 to 25 is doubtful, and above 25 the dark parts are
    // covered.
    const int p1 = recs[size_t(b)].p1;
    if (p1 <= 0)
        report["ReportCoverHL"] =
            tr("The most overexposed photo may not cover the darkest parts of the scene.") +
            para.arg(isoAdvice ? tr("You will probably need to add photos with longer exposures to "
                                    "brighten the dark parts of the scene.")
                               : tr("You will probably need to increase the ISO or add photos with "
                                    "longer exposures to brighten the dark parts of the scene."));
    else if (p1 <= 25)
        report["ReportCoverHL"] =
            tr("The most overexposed photo may not cover the darkest parts of the scene very "
               "well.") +
            para.arg(isoAdvice ? tr("If the merged image is too dark, try adding photos with "
                                    "longer exposures.")
                               : tr("If the merged image is too dark, try adding photos with "
                                    "longer exposures, or set the ISO to 400."));
    else
        report["ReportCoverHL"] = m < 4
                                      ? tr("The overexposed photo covers the darkest parts of the "
                                           "scene well.")
                                      : tr("The overexposed photos cover the darkest parts of the "
                                           "scene well.");

    // The highlights are judged by the darkest photograph. A 99.7 % level up to 249 covers them;
    // above that, a 99 % level below 255 is partial cover, and 255 means that about a hundredth of
    // the picture or more is at full white. Levels of 252 and 240 fall in the middle case.
    const Percentiles& dr = recs[size_t(d)];
    if (dr.p997 <= 249)
        report["ReportCoverSH"] = m < 4 ? tr("The underexposed photo covers the brightest parts "
                                             "of the scene well.")
                                        : tr("The underexposed photos cover the brightest parts "
                                             "of the scene well.");
    else if (dr.p99 < 255)
        report["ReportCoverSH"] = m < 4 ? tr("The underexposed photo doesn't cover the brightest "
                                             "parts of the scene very well.")
                                        : tr("The underexposed photos do not cover the brightest "
                                             "parts of the scene very well.");
    else
        report["ReportCoverSH"] = tr("None of the photos cover the brightest parts of the scene. ");

    // Looks at whether the set can do without the photographs marked too dark. If one of the
    // others keeps its 99.7 % level below 250, it covers the highlights, and the marks stand
    // without a further sentence.
    if (c >= 0) {
        bool someoneCovers = false, someoneBelow250 = false;
        for (size_t k = 0; k < recs.size(); ++k) {
            if (candidate[k]) continue;
            if (recs[k].p997 < 250) someoneCovers = true;
            if (recs[k].p99 < 250) someoneBelow250 = true;
        }
        if (!someoneCovers) {
            // Here the marks stand too, either because another photograph nearly covers the
            // highlights or because even the best dark one stays below 61. The sentence replaces
            // the one stored above under the same key.
            if (someoneBelow250 || recs[size_t(c)].p997 < 61) {
                report["ReportCoverHL"] =
                    c == d ? tr("The underexposed photo is too dark. Tonvantara won't be able to "
                                "use it.")
                           : tr("The underexposed photos are too dark. Tonvantara won't be able to "
                                "use them.");
            } else {
                // No other photograph holds the highlights, so the brightest of the dark ones is
                // kept in the merge by clearing its mark, and the user is only warned.
                a.exclusion[c] = -1;
                report["ReportTooDark"] =
                    c == d ? tr("The underexposed photo seems to be quite dark, too dark for good "
                                "results.")
                           : tr("The underexposed photos seem to be quite dark, too dark for good "
                                "results.");
            }
        }
    }
    return a;
}

// Leaves the body element open; reportPage and fewPhotosPage add their text and close it.
QString htmlStart(bool dark) {
    const QString body =
        QString("body { %1 %2 }")
            .arg(
                "padding-top: 0; margin-top:1px; padding-left: 4px; padding-right: 3px; "
                "font-size: 9pt; font-family: tahoma, verdana; ",
                dark ? "background-color: #494949; color: #F2F2F2; "
                     : "background-color: #fff; color: black; ");
    const QString style =
        body +
        " p {\tmargin:0; padding-bottom: 5pt;}  ul {margin:0; padding:0; padding-top: "
        "4pt;}  ul.list li {padding-bottom: 9pt; padding-left: 0px; margin-left: 15px; "
        "margin-bottom: 0; list-style-position: outside; list-style-type: circle;} ";
    return QString("<head><style type='text/css'> %1 </style></head><body>").arg(style);
}

QString reportPage(const QVariantMap& report, bool dark) {
    // Without both cover sentences there was no finished analysis, so an empty string is returned
    // instead of a page with a heading and no findings.
    if (!report.contains("ReportCoverSH") || !report.contains("ReportCoverHL")) return QString();
    QString page = QString("%1 <p style='padding-top: 10px;'>%2</p><ul class='list'>")
                       .arg(htmlStart(dark),
                            tr("Based on an analysis of the selected photos, it appears that:"));
    // The list fixes the order of the sentences on the page, since a QVariantMap would give them
    // sorted by key. A new report key appears only once it is added here.
    for (const char* key :
         {"ReportCoverSH", "ReportCoverHL", "ReportTooDark", "RecommendationSpacing",
          "RecommendationShootingMode", "RecommendationISO"})
        if (report.contains(key)) page += QString("<li>%1</li>").arg(report.value(key).toString());
    return page + "</ul>" + "</body></html>";
}

QString fewPhotosPage(bool dark) {
    return QString("%1 <p>%2</p> %3")
        .arg(htmlStart(dark), tr("Please select at least two photos to check their exposures."),
             "</body></html>");
}

}  // namespace LoadPhotosModel
