// The rules of the Selected Photos dialog without its widgets: inspecting
// the chosen photographs and choosing the page, the exposure values of a
// bracketed set, the capture lines and the combined name, the merge size of
// photographs of different sizes, and the source report with the Real
// Estate filter. LoadPhotosController keeps the state and shows it.
//
// Conventions:
//  - A capture record is a MetadataBuf as data (240 bytes); a shorter one
//    reads as "no data".
//  - EV lists are in the input order; a display order lists input indices
//    from the darkest photograph to the brightest.
//  - Texts go through the "LoadPhotosController" translation context.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <vector>

namespace LoadPhotosModel {

QString tr(const char* text);

// ---------------------------------------------------------------- EVs

struct EvValues {
    QList<float> evs;    // input order
    QList<int> display;  // input indices, lowest exposure first
};
// Snaps log2 of an exposure ratio to whole stops and thirds or halves (the
// metadata ladder 0.3, 0.41, 0.58, 0.7).
float snapExifRatio(float log2Ratio);
// Snaps an estimate in stops (the ladder 1/6, 0.4, 0.6, 5/6).
float snapEstimate(float stops);
// EVs from the capture records' exposure time, f-number and ISO.
EvValues evsFromExif(const QList<QByteArray>& records);
// EVs from the photographs' average levels (mean luminance x 256); empty for
// fewer than two photographs.
EvValues evsFromAverages(const std::vector<int32_t>& levels);
// Whether the average levels replace the metadata EVs: not when several
// photographs share their metadata exposure and exactly that many have equal
// levels.
bool levelsReplaceMetadata(const std::vector<int32_t>& levels, int cntPhotosWithSameExpo);
// The items of the spacing menu, "Default" first.
QStringList spacingMenuItems();
// The spacing of menu item k (1..16) in stops; 0 for "Default".
float spacingForItem(int k);
// An even spacing s: the photograph in display row r gets (r - n/2) x s.
QList<float> evenlySpaced(const QList<int>& display, int n, float s);

// ---------------------------------------------------------------- inspection

struct InspectionResult {
    int errorCount = 0;
    QString errorTitle, errorMessage;
};

// The extensions compared without case; the first's against each other.
InspectionResult extensionTest(const QStringList& paths);
// True when a folder of the path ends in ".aplibrary".
bool draggedFromAperture(const QString& path);

// Everything the inspection learns of the photographs.
struct SourceInfo {
    QList<QByteArray> exifArr;       // one capture record per photograph
    QVariantList filePathsAndMeta;   // path, record, path, record...
    QList<QSize> imageDimensionArr;  // one size per photograph
    QByteArray rawInfoData;          // of the last raw photograph
    bool needsEvInput = false;
    int cntPhotosWithSameExpo = 0;
    int bps = 8, spp = 0, dpi = 0, orientation = 0, flip = 0;
    int iccLength = 0;
    QByteArray profileData, gpsData, iptcData, xmpData, exifInfo;
    int iptcLen = 0, xmpLen = 0;
    EvValues exifEvs;  // from the metadata (empty in a batch-preset run)
};
// Asked once per inspection for a JPEG that seems dragged from a photo
// library: (width, height) -> continue?
using LowResQuestion = std::function<bool(int width, int height)>;
// Reads every photograph's size, depth, metadata and profile. `fileType` is
// the group of the first photograph's extension ("JPG", "TIF", "PSD",
// "RAW", "HDR", or empty). In a batch-preset run no exposure data is
// examined.
InspectionResult checkSourceAndGetInfo(const QStringList& paths, const QString& fileType,
                                       bool batchPresetRun, const LowResQuestion& ask,
                                       SourceInfo& info);
// The page of one photograph of that group and depth.
QString tabForSinglePhoto(const QString& fileType, int bps);

// ---------------------------------------------------------------- names and lines

// "IMG_4501_2_3", "IMG_0001And7more"; `alphabeticalRoot` is the user
// default "DocumentNameRoot" 1.
QString combinedFileName(const QStringList& paths, bool alphabeticalRoot);
// "1/250 sec, f/8, ISO 200"; empty without exposure data.
QString captureLine(const QByteArray& record);
// A name longer than 21 characters as its first 8, "..." and its last 11.
QString displayedFileName(const QString& name);

// ---------------------------------------------------------------- merge size

struct SizeCheck {
    enum Kind { Invalid, Same, Rotated, Differ } kind = Invalid;
    QSize minority, majority;  // M and G
    int m = 0, g = 0;
    QSize first, smallest;
    QString message;
};
SizeCheck analyseSizes(const QList<QSize>& sizes);
// The texts of the multiple-size prompt for a set with only rotations.
QVariantMap dicoMultipleDim(const SizeCheck& check);
// Degrees per photograph for option 0 (right, 90) or 1 (left, 270).
QList<int> orientationTreatment(const QList<QSize>& sizes, QSize minority, int option);
// 13 int32: width, height, samples per pixel, bits per sample, nine zeros.
QByteArray imageInfoRecord(int width, int height, int spp, int bps);
// A copy of the record without exposure time whose exposure field is
// round(ev x 1000).
QByteArray recordWithEv(const QByteArray& record, float ev);
bool isPossiblePanorama(int width, int height);

// ---------------------------------------------------------------- report

// 256 luminance counts of an 8-bit image (samples `spp` apart).
std::vector<int32_t> lumaHistogram(const uint8_t* pixels, int width, int height, int spp,
                                   int rowBytes);
struct Percentiles {
    int p01 = 256, p1 = 256, p50 = 256, p99 = 256, p997 = 256, p999 = 256;
};
Percentiles percentiles(const std::vector<int32_t>& histo, int64_t total);

struct ReportPhoto {
    bool checked = true;
    bool hasHisto = false;
    std::vector<int32_t> histo;
    int64_t total = 0;
    QByteArray record;
};
struct Analysis {
    bool complete = false;  // false: the records did not match the checked count
    QVariantMap report;
    QList<int> exclusion;  // -1 keep, else the photograph's P99.7
};
Analysis analyseSourcePhotos(const QList<ReportPhoto>& photos);
QString htmlStart(bool dark);
// The report page, or an empty text when the report lacks either cover entry.
QString reportPage(const QVariantMap& report, bool dark);
QString fewPhotosPage(bool dark);

}  // namespace LoadPhotosModel
