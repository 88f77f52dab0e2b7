// The full-size rendering behind the Process button: the selected method at
// the document's own size, 16 bits a sample, with the settings of every
// selection, and the settings XMP the result carries. It works on a
// snapshot taken on the GUI thread, so it can run on any thread and reads
// nothing of the window or the document.
#pragma once

#include "ThreadStart.h"
#include "WQBitmap.h"
#include "wq_types.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace adj {

// Wall time of the steps of a rendering, for the debug log: each mark ends
// the step that ran since the previous mark (or since the clock started).
class StepTimes {
  public:
    StepTimes() { clock_.start(); }
    void mark(const char* step);
    // "step 12.3 ms, step 0.4 ms, ..."
    QString text() const;

  private:
    QElapsedTimer clock_;
    qint64 last_ = 0;
    QList<QPair<const char*, qint64>> steps_;
};

// The result's pixels, readied while the photographer tunes the settings:
// a fresh full-size block costs its first touch (on some virtual machines
// a quarter of a second for 24 megapixels at 16 bits), which Process then
// no longer waits for. The block is made zeroed on a thread of its own and
// held until a rendering of that size takes it or this goes.
class ReadyPixels {
  public:
    ReadyPixels() = default;
    ~ReadyPixels();
    ReadyPixels(const ReadyPixels&) = delete;
    ReadyPixels& operator=(const ReadyPixels&) = delete;

    // Starts readying `bytes` zeroed bytes, unless the machine's available
    // memory is short of several times that (the rendering itself needs
    // it) or a block is already there or on its way.
    void start(size_t bytes);
    // The block when it is `bytes` long (waiting for it if it is still
    // being readied), after which this holds none; else an empty vector.
    std::vector<uint8_t> take(size_t bytes);
    // The bytes of the block held or on its way.
    size_t bytes() const;

  private:
    void join();

    mutable std::mutex mutex_;
    StartedThread maker_;
    size_t wanted_ = 0;
    std::vector<uint8_t> pixels_;
};

struct FinalRenderInput {
    int method = 0;
    QByteArray settings;           // the method's 60 floats
    QList<QByteArray> selections;  // one settings block per selection, in order
    QByteArray selectionMap;       // w x h x 2 bytes at full size, or empty
    QVariantMap scalingInfo;       // the preview's {FloorForScaling, CeilForScaling}
    int w = 0, h = 0, spp = 0;
    int docType = 0;  // 0 HDR (RgbeImage bytes), 1 16-bit, 2 8-bit
    int nbProc = 1;
    QByteArray icc;
    QByteArray imageHDR;                       // docType 0
    std::shared_ptr<const WQBitmap> imageLDR;  // docType 1 and 2
    QByteArray xmpOrig;                        // the source's packet, or empty
    int imagesCount = 0;
    int bpsSourcePhotos = 8;
    float estimatedDynamicRange = 0;
    QString sourceDumpPath;
    QList<int32_t> fixedPhotoList;  // imagesCount entries, or empty (no ghost planes)
    QByteArray ghostMasks;          // the ghost planes going with that list
    bool panorama = false;
    bool reduceChromaticAberrations = false;
    // Blending with a source photograph: the rounded exposure value of each
    // photograph (float32 in document order), whether the exposures come
    // from one raw file (the blend then takes the document's own image) and
    // the HDR image's average.
    QByteArray evPerPhoto;
    bool exposuresFromSingleRaw = false;
    float pixMoy = 0;
    // Run on a thread of its own while the engine renders (from when the
    // result bitmap is made until the engine returns), so that the caller
    // can ready what it needs afterwards; may be empty, and is not run when
    // no thread can be started.
    std::function<void()> besideRendering;
    // Readied result pixels to take when their size is the result's; may be null.
    std::shared_ptr<ReadyPixels> readyPixels;
};

struct FinalRenderResult {
    // 0 or more on success; -4 no memory, -5 a fusion without source dump,
    // -6 an unreadable or truncated dump, else the engine's code.
    int code = 0;
    // With -4: what the rendering needed as a whole (its input, its result
    // and the operator's work where known), for the alert.
    int64_t need = 0;
    std::unique_ptr<WQBitmap> bitmap;
    // The settings XMP for the document (methods with settings only).
    bool hasXmp = false;
    QByteArray xmp;
    int xmpLength = 0;
    StepTimes times;
};

using ProgressPost = std::function<void(const QString& text, double status)>;

// Blends the source photographs (or the document's own image) of `in` into
// a rendered 16-bit result at the opacities of `block` (the method's 60
// floats, then `selections` blocks). `whitePoint` is the log-luminance
// percentile a "Zizudir Evoziviz" rendering measured. `dump` holds the
// source photographs when they are already in memory, else it is read when
// needed. Returns the blend's code, or 0 when there is nothing to blend or
// the blend is skipped.
int blendWithSources(const FinalRenderInput& in, const float* block, int selections,
                     const uint8_t* map, float whitePoint, QByteArray dump, WQBitmap& result);

// The 8-bit picture of an RgbeImage that the blend takes as the document's
// own image: each colour (256 x (value x f)^0.45) clamped to 0..255, black
// where the exponent is 0. Rows of w x spp bytes.
QByteArray rgbeToBlendPicture(const QByteArray& rgbe, int w, int h, int spp, float f);

// Readies a freshly allocated buffer of `size` bytes that is about to be
// written whole: from 32 MiB on it asks for huge pages and has the kernel
// map the range at once. Only the cost of the first touch changes (a fault
// every 4 KiB is expensive on virtual machines: a fresh 144 MB result took
// 0.8 s to zero, 25 ms with huge pages), never the contents.
void prepareFreshBuffer(void* data, size_t size);

// The document window's 8-bit picture of a result, `b.width` pixels a row
// into `bits` (rows `bytesPerLine` apart): grey for one or two samples,
// else the first three; the high byte of 16-bit samples. Rows are split
// over `threads`.
void resultScreenRows(const WQBitmap& b, uint8_t* bits, qsizetype bytesPerLine, int threads);

// Renders `in`; `progress` (may be empty) gets the step texts.
FinalRenderResult renderFinal(const FinalRenderInput& in, const ProgressPost& progress = {});

// The settings XMP of a result: the source packet with one more settings
// block, or a packet of its own. False for methods without settings or when
// the packet cannot be made.
bool finalSettingsXmp(int method, const QByteArray& settings, const QByteArray& xmpOrig,
                      QByteArray* xmp, int* length);

// The alert text of a failed rendering with `method`: a memory failure
// states its need when it is known, a refusal of the picture itself (a flat
// picture for "Zode Zidezivava") its cause, any other failure its code.
QString processFailureMessage(int method, int code, int64_t need = 0);

// The progress text of a method's rendering.
QString processProgressText(int method);

// The engine's progress report of a method's rendering, posted as
// "progressReportUpdated" from the rendering's threads: "Zizudir Evoziviz",
// "Devareze Rivudorid" and the exposure fusions 10 and 15; null for the
// methods whose operators report nothing.
WQProgressCallback processProgressCallback(int method);

// The file path a result takes: the source's folder and name without
// extension, plus a suffix. `kind` 2 uses `userSuffix`; otherwise a preset
// name wins, then kind 0 gives "_hdr" or "_fused" and any other kind the
// method's own suffix. Empty for an untitled document.
QString resultFilePath(const QString& fileName, int method, const QString& presetName,
                       bool suffixWanted, int kind, const QString& userSuffix);

// The preset file of a "SetPresetForBatch" run: in the host's output
// folder (the folder of `outputPath` when that names a file), the typed
// name as one path component with an "xmp" extension. Empty without an
// output path.
QString batchPresetPath(const QString& outputPath, const QString& name);

}  // namespace adj
