// The bracketed batch: the engine steps of one set (load, noise reduction,
// merge, one rendering per preset entry, finishing and saving) and the run
// over folders of sets that writes the batch report.
//
// Use: fill `options` (and `lists` when the front end grouped the
// photographs itself), set a report sink, then call runBatch() on a worker
// thread. A front end may call the steps on their own instead (batchrunner
// does): each step reads the set state below and the options, appends its
// report lines and returns a code as documented.
//
// Codes: the loading step returns the number of errors it reported (0 =
// loaded). The rendering step returns RenderResult: an image, or a code (-4
// out of memory, 0 or another negative value any other failure). The saving
// step returns the writer's result (above 0 written), -4 without memory.
//
// Temporary files (the merged image when no HDR file is wanted, and the
// scratch files of the operators) are created exclusively (mode 0600) under
// names that cannot be guessed, and deleted on every way out of the step
// that made them.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "BatchCore.h"
#include "wq_jpeg.h"
#include "wq_limits.h"

namespace tvbatch {

// Thresholds of large images. Tests lower them so that the rules can be
// exercised without allocating their sizes.
struct LargeImageLimits {
    int64_t reduceTo8BitsPixels = 120000001;   // w x h x n from which 16-bit sets load at 8 bits
    int64_t bufferFloorBytes = 135489024;      // smallest set buffer
    double fusionScratchBytes = 8501000000.0;  // Fusion/Natural estimate that goes to disk
    // A Zizudir Evoziviz work buffer above this many bytes counts as out of
    // memory in memory mode (tests reach the pass with temporary files).
    int64_t evozivizMemoryBytes = INT64_MAX;
    // The most pixels a photograph may have: the engine's limit, the one
    // its readers and decoders refuse larger images by (wq_limits.h).
    int64_t maxPixels = tv::kMaxImagePixels;
};

// The rows of a rendering handed to its writer while they are being made:
// the rendering marks bands of rows done from its threads and closes the
// handoff when it ends, however it ends; the writer waits for rows from the
// top. `image` is allocated before either starts and holds the pixels.
class RowHandoff {
  public:
    // False when the image's bytes cannot be had.
    bool allocate(int64_t rows, uint64_t bytes);
    void rowsDone(int64_t first, int64_t end);
    // No more rows will come.
    void close();
    // Rows in place from the top once at least `rows` are; fewer when the
    // handoff was closed without them.
    int64_t waitRows(int64_t rows);
    bool complete();
    // A gate for the JPEG writer over this handoff.
    JpegRowGate gate();

    std::vector<uint8_t> image;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int64_t, int64_t> pending_;  // finished bands below which rows are missing
    int64_t prefix_ = 0, rows_ = 0;
    bool closed_ = false;
};

// One rendering: `image` of the output size, or `code` when empty; a
// rendering made into a RowHandoff leaves `image` empty and sets `inHandoff`.
struct RenderResult {
    std::vector<uint8_t> image;
    int code = 0;
    int bits = 0;  // bits per sample of image
    bool inHandoff = false;
    // Why the rendering failed, when the operator said (memory aside).
    QString why;
    bool ok() const { return !image.empty() || inHandoff; }
};

struct RunCounts {
    int processed = 0;
    int errors = 0;
    int warnings = 0;
    bool stopped = false;
    // The results that took their final names (paths), and the names of
    // those that a window closing during the run left unfinished, none of
    // which is left.
    QStringList written;
    QStringList notKept;
};

class BracketedRun {
  public:
    BracketedRun();

    BatchOptions options;
    BatchReport report;
    StopFlag stopBatch{0};
    LargeImageLimits limits;
    SetLists lists;

    // ---- set state (written by the run and the loading step) ----
    int iMax = 0, jMax = 0, spp = 0, bps = 0, kMax = 0;
    int flip = 0, linear = 0;
    float rawColorScalingNoHL = 0;
    std::vector<uint8_t> imagesBufData;
    QList<QByteArray> arrDeltaT;  // MetadataBuf of the photographs with exposure data
    QByteArray exifSavedData;     // MetadataBuf of the median photograph
    QByteArray gpsData;
    QString medianImagePath;
    QVariantMap ghostingMaskInfo;
    // When not empty, the tone-mapping steps render this RgbeImage (iMax x
    // jMax) instead of reading an HDR file (batchrunner keeps it in memory).
    QByteArray hdrImageData;
    bool openExrFlag = false;  // the HDR file of the set is OpenEXR
    FinishingData finishing;
    QString resPath;

    // ---- steps ----
    int loadImagesBufData(int n, int start, int typeFichier, int orientation,
                          int lensCorrectionIndex, const QVariantMap* lensInfo);
    // 0; -4 when memory ran out (noted, the set no longer the one asked
    // for); -1 without a working size for the set.
    int reduceNoiseSource(int exposureFlag, float evSpacing);
    QByteArray processGenerateHDR(int exposureFlag, float evSpacing, int iccLength,
                                  const uint8_t* profile);
    // With `handoff`, a Zode Zidezivava rendering from hdrImageData without
    // blending goes into handoff->image, its rows handed on as they are made
    // (the result then has inHandoff set); every other rendering ignores it.
    RenderResult hdrProcessBracketWithPreset(const RenderingEntry& entry, float evInfo,
                                             const QString& hdrFileName,
                                             RowHandoff* handoff = nullptr);
    RenderResult processToneMap(const QString& hdrPath, int scratchDisk, const QByteArray& params);
    RenderResult processTM2to4(const QString& hdrPath, const QByteArray& params, int method,
                               RowHandoff* handoff = nullptr);
    // Output bits of renderings of methods below 10.
    int toneMapOutputBits() const { return options.saveAs == 0 ? 16 : 8; }
    void populateFinishingTouchData();
    // Writes and publishes: the result under the first free name from
    // `path` (given back in `writtenPath`), or nothing under any name. The
    // median photograph's metadata goes into it first when medianImagePath
    // is set (publishWithMetadata: a copy that fails is a report line and
    // one more in `warnings`).
    int saveResultImage(const QString& path, int resImageType, int method, const QByteArray& param,
                        int dpi, int orientation, int iccLength, const uint8_t* profile,
                        const void* exifInfo, const void* gpsBuf, int iptcLength,
                        const uint8_t* iptc, int bits, std::vector<uint8_t>& resData,
                        QString* writtenPath = nullptr, RowHandoff* handoff = nullptr,
                        int* warnings = nullptr);
    // Writes into `pending` only; the caller adds to it (the metadata) and
    // publishes it.
    int writeResultImage(PendingResult& pending, int resImageType, int method,
                         const QByteArray& param, int dpi, int orientation, int iccLength,
                         const uint8_t* profile, const void* exifInfo, const void* gpsBuf,
                         int iptcLength, const uint8_t* iptc, int bits,
                         std::vector<uint8_t>& resData, RowHandoff* handoff = nullptr);
    void writeXMP(const QString& path, int method, const QByteArray& param);
    // The system's reason for the last failed saveResultImage ("No space
    // left on device"), empty when it failed for no reason of the system.
    QString saveError;

    // ---- the run ----
    RunCounts runBatch();
    // The final status lines of the window's end handler (appended).
    void endBatch(const RunCounts& counts);

    // ---- naming (static tables of the run) ----
    static QString renderingLabel(const RenderingEntry& entry, int listCount);
    static QString hdrFileName(int namingOption, const QString& zeroPad, int setNumber,
                               const QString& suffix, const QString& ext, const QString& nomHDRI,
                               int imageCount, const QString& fromImageName);
    static QString resultFileName(int namingOption, const QString& zeroPad, int setNumber,
                                  const QString& label, const QString& suffix, const QString& ext,
                                  const QString& nomHDRI, int imageCount,
                                  const QString& fromImageName);
    // Threshold of the automatic deghosting for a strength.
    static int ghostThreshold(int strength);
    // Index of the photograph kept inside the ghost mask: factors in any
    // order, `offset` in EV relative to the median (n / 2 in order).
    static int basePhotoIndex(const std::vector<float>& factors, int offset);

  private:
    // The steps of one set with what they hand each other (BatchRun.cpp).
    struct SetSteps;
    bool processSet(int setIndex, int start, int n, int setNumber, RunCounts& counts,
                    const QString& resExt, int jpegFlag, const QString& hdrExt, QString& zeroPad);
    bool stopCheck(RunCounts& counts);
    // The steps' work; the public steps turn an allocation failure into
    // their out-of-memory result.
    int loadSet(int n, int start, int typeFichier, int orientation, int lensCorrectionIndex,
                const QVariantMap* lensInfo);
    QByteArray mergeSet(int exposureFlag, float evSpacing, int iccLength, const uint8_t* profile);
    RenderResult renderSet(const RenderingEntry& entry, float evInfo, const QString& hdrFileName,
                           RowHandoff* handoff);
    QString nomHDRI_, commonStr_, fromImageName_, nomfic0_, noteReason_;
    float evSpacing_ = 0;  // exposure spacing of the run, kept from set to set
};

// Shared by both runs: the file name of a path with or without extension.
QString fileName(const QString& path);
QString baseName(const QString& path);

}  // namespace tvbatch
