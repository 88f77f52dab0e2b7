// The rendering state of one live preview: the reduced inputs, the kept
// renders and caches, and the render itself (the settings of the method and
// of every selection through the engine's dispatcher, or only the blend
// when nothing else changed).
//
// Threads: a PreviewRenderer belongs to the serial render queue of its
// preview controller. Every member is read and written by the job running
// on that queue and by nobody else, so renders never overlap and a rebuild
// never replaces an input that a render reads. Nothing here touches a view,
// a window or an alert: a render reports what the window must show (an
// alert text, the refreshing label) in its result, and the controller
// shows it on the GUI thread.
//
// Buffers: every input and cache is a QByteArray owned here; a setter
// replaces the old value. Lengths tie the caches to a render size: a kept
// image or core map of another length is never used.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wq_settings.h"
#include "wq_tonemap.h"
#include "wq_workdiv.h"

struct WQBitmap;

// The engine's dispatcher (hdr_process_figures without a progress
// callback), replaceable so a test can watch the calls.
using HdrDispatcher = std::function<int32_t(
    int32_t nbProc, int32_t photoCount, int32_t width, int32_t height, int32_t spp,
    int32_t outputRowLength, int32_t inputBits, int32_t outputBits, int32_t method,
    TmParam* settings, const uint8_t* selectionMap, float* stats, int32_t useCache,
    int32_t fillCache, int32_t reuseStats, int32_t useStoredBlackWhite, uint8_t* cache,
    int32_t* photoIndexList, uint8_t* ghostMasks, void* source, void* destination,
    const RgbeConversionFigures* givenFigures, RgbeConversionFigures* usedFigures)>;

// What a render is for (the render event of the preview's callers).
struct PreviewRenderEvent {
    enum Kind { Plain, Loupe, BrushStroke, ResizePreview };
    Kind kind = Plain;
    // Loupe: the crop moved (no cache is used).
    bool cropUpdate = false;
    // BrushStroke: the stroke's rectangle in base-size pixels (column start,
    // column end, row start, row end).
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

struct PreviewRenderResult {
    // The 8-bit bitmap (width x height x spp bytes, rows without padding);
    // empty when nothing was rendered.
    QByteArray bitmap;
    int width = 0, height = 0, spp = 0;
    // An alert the window must show ("Error" title), or empty.
    QString alertText;
    QString alertInformative;
    // The refreshing label was to be shown during this render.
    bool refreshLabelShown = false;
    // The dispatcher's result (0 when it was not called), or the refusal
    // of the whole photograph.
    int engineResult = 0;
    // The method rendered, and whether the refusal is the whole
    // photograph's: every render of this photograph by this method is
    // refused alike, whatever the size, the part or the settings.
    int method = 0;
    bool wholePhotographRefused = false;
};

// What the full-size rendering of a photograph (8- or 16-bit samples) by
// the "Zode Zidezivava" gives: its result (above 0 it renders, below 0 it
// is refused), and when it renders, its conversion figures and statistics.
// A reduction of the photograph has tones at the borders of its areas that
// the photograph does not have, and a part of it lacks the rest: either,
// judged by itself, could render a photograph that Process refuses, or
// refuse one that it renders. So the photograph is judged once, whole, and
// the preview, its parts and the thumbnails are converted and rendered with
// these figures and statistics, or refused with this result.
struct WholePhotograph {
    int result = 0;
    RgbeConversionFigures figures{};
    float stats[10] = {};
};

// The verdict on one photograph, shared by everything that renders it: the
// live preview with its loupe and the preset thumbnails each need it, and a
// measurement is a full-size rendering (about a second at 24 megapixels).
// Thread-safe: the first asker measures on its own thread; an asker that
// comes meanwhile waits for that measurement instead of making another.
class WholePhotographVerdict {
  public:
    using Measure = std::function<std::optional<WholePhotograph>()>;
    // The verdict, measured by `measure` unless it is known. A measurement
    // that gives none (no memory, a bad geometry) is not kept: the next
    // asker measures again.
    std::optional<WholePhotograph> get(const Measure& measure);

  private:
    std::mutex mutex_;  // held while measuring
    std::optional<WholePhotograph> verdict_;
};

// The shared verdict of `photograph`, a document's image: the same holder
// for every caller as long as that bitmap lives (a document's bitmap is
// replaced, never changed in place), another for another bitmap; null for
// none. Thread-safe.
std::shared_ptr<WholePhotographVerdict> sharedVerdictFor(
    const std::shared_ptr<const WQBitmap>& photograph);

class PreviewRenderer {
  public:
    PreviewRenderer();

    // Geometry of the document and of the base preview.
    int wOrig = 0, hOrig = 0, rowStrideOrig = 0, spp = 3;
    int iDocType = 0;  // 0 RgbeImage, 1 16-bit, 2 8-bit
    int bpsIn = 32;
    int kMax = 1;
    int bpsSourcePhotos = 8;
    float pixMoy = 0;
    int nbProc = 1;
    int curMethod = 1;
    float estimatedDynamicRange = 0;
    QByteArray listEvPerPhoto;  // kMax float32
    int basePreviewW = 0, basePreviewH = 0;
    int tm3BasePreviewW = 0, tm3BasePreviewH = 0;

    // The document's deghosting planes (engine layout) and their photographs.
    QByteArray ghostMask;
    QList<int> indexFixedExpo;

    // Inputs at the base sizes and for the loupe.
    QByteArray basePreviewHdrInput, basePreviewTm3HdrInput;
    QByteArray basePreviewSourcePhotos, basePreviewTm3SourcePhotos;
    QByteArray basePreviewGhostMask;
    QByteArray loupeHdrInput, loupeSourcePhotos, loupeGhostMask;
    // The full-size source photographs, read once from the document's dump;
    // the read failed (no loupe for the fusion methods from then on).
    QByteArray sourcePhotosBuf;
    bool allocSourceBufFailed = false;

    // The last request.
    QByteArray baseHdrRenderingParamData;
    bool isSameCoreHdrParam = false;
    bool needsBlendingOnly = false;
    bool isInit = false;
    // The user default "RefreshContinuouslyV6" is present and 0.
    bool refreshOnlyOnRelease = false;
    int selectiveAdjustmentType = 0;
    QList<QByteArray> selectionParametersList;
    QByteArray localAdjustmentMap;

    // Caches.
    QByteArray hdrRenderedPreview, hdrRenderedLoupe;
    QByteArray coreRenderedMapPreview, coreRenderedMapLoupe;
    QByteArray savedLumParamData;
    // The conversion figures of a photograph document's base preview, kept
    // with its statistics by the last whole "Zode Zidezivava" render: its
    // parts (the loupe's crop, a band) are converted with them while the
    // whole photograph has no verdict (wholePhotograph). Cleared with
    // savedLumParamData.
    std::optional<RgbeConversionFigures> savedConversionFigures;
    float percentileWhitePoint = 0;
    QByteArray radedovoParams;  // the saved "Ravu Radedovo" block, or empty
    int radedovoMajorDim = 0;
    float tm3DR = 0;

    // The whole photograph of a photograph document, once measured; reset
    // when the preview is set up again (the document's image may then be
    // another).
    std::optional<WholePhotograph> wholePhotograph;
    // The verdict on the document's photograph shared with the preset
    // thumbnails (sharedVerdictFor), or null: then the preview measures it
    // for itself.
    std::shared_ptr<WholePhotographVerdict> sharedVerdict;
    // Sets wholePhotograph on the document's full-size image (rows of
    // rowStrideOrig samples) while the method is the "Zode Zidezivava",
    // unless it is known already: the shared verdict, measured here only
    // when nobody has measured it; nothing for an HDR document or an image
    // shorter than its geometry.
    void judgeWholePhotograph(const QByteArray& image);
    // Takes `verdict` as the shared one; a verdict of another photograph
    // than the last forgets wholePhotograph.
    void shareVerdict(std::shared_ptr<WholePhotographVerdict> verdict);

    void setDispatcher(HdrDispatcher dispatcher) { dispatch_ = std::move(dispatcher); }

    // Renders the last request for `event`.
    PreviewRenderResult render(const PreviewRenderEvent& event);

    // The kept "Ravu Radedovo" points apply to `settings` (slots 0 to 5
    // equal, floor and ceiling ordered).
    bool hasSavedRadedovoScaling(const QByteArray& settings) const;
    // {FloorForScaling, CeilForScaling}, or empty.
    QVariantMap getScalingInfo(const QByteArray& settings) const;

    // Byte lengths by method, for a render of w x h.
    qint64 coreMapLength(int method, int w, int h) const;
    qint64 workBufferLength(int method, int w, int h) const;

    // The render size of the current method outside the loupe.
    int renderWidth(bool loupe) const;
    int renderHeight(bool loupe) const;

  private:
    // `r` refused with code rc, its alert in the words of the refusal.
    void refuse(PreviewRenderResult& r, int rc, int w, int h) const;
    // The whole picture's "Zode Zidezivava" statistics into `stats`: those
    // the preview keeps, else those of the base preview's input; false when
    // there are none (the whole picture is refused).
    bool wholePictureStats(float stats[10]);
    // For a photograph document, its whole picture's statistics into
    // `stats` and its conversion figures, kept or measured together on the
    // base preview's input; none when the whole picture is refused.
    std::optional<RgbeConversionFigures> wholePhotographFigures(float stats[10]);
    // The statistics of the whole base preview as its render measures them
    // into `stats`, and for a photograph document its conversion figures
    // into `figures`; false when that render is refused.
    bool measureBasePreview(float stats[10], RgbeConversionFigures* figures);

    HdrDispatcher dispatch_;
    // The work buffer of the last render, kept so that the next one clears
    // memory already mapped instead of faulting in fresh pages on every
    // thread that touches it.
    std::vector<uint8_t> work_;
    // Likewise the separate output of methods 3, 10 and 15 and the private
    // copy of the photographs or HDR input for the methods that change it.
    std::vector<uint8_t> output_;
    std::vector<char> sourceCopy_;
    // The engine's own working buffers, kept between renders for the same
    // reason; a render far larger than a preview's does not stay. A copy of
    // the renderer starts with none.
    struct EngineMemory {
        EngineMemory() = default;
        EngineMemory(const EngineMemory&) {}
        EngineMemory& operator=(const EngineMemory&) { return *this; }
        tv::KeptMemory kept{size_t(256) << 20};
    };
    EngineMemory engineMemory_;
};

// The whole photograph `image` (w x h pixels of spp 8- or 16-bit samples,
// rows of rowSamples samples) measured by a full-size rendering through
// `dispatch` on `threads` threads. None when it cannot be measured (a bad
// geometry, no memory): then nobody knows more than before.
std::optional<WholePhotograph> measureWholePhotograph(const HdrDispatcher& dispatch, int threads,
                                                      int w, int h, int spp, qint64 rowSamples,
                                                      int bits, const QByteArray& image);

// The engine's dispatcher itself.
HdrDispatcher engineDispatcher();

// The kept "Ravu Radedovo" block applies to `settings`, and the points it
// gives ({FloorForScaling, CeilForScaling}, or empty); for callers that
// hold a copy of the block outside the render queue.
bool savedRadedovoScalingApplies(const QByteArray& radedovoParams, const QByteArray& settings);
QVariantMap radedovoScalingInfo(const QByteArray& radedovoParams, const QByteArray& settings);

// Plane `index` of a set of 1-bit planes laid out as the engine lays them
// (pixel p of plane m at bit p + m x w x h, most significant bit first),
// as a plane of its own of ceil(w x h / 8) bytes; empty when the mask is too
// short to hold it.
QByteArray extractBitPlane(const QByteArray& mask, int w, int h, int index);

// Appends `plane` (w x h bits) to `planes` at bit index x w x h.
void appendBitPlane(QByteArray& planes, const QByteArray& plane, int w, int h, int index);

// The renderer's full-size ghost mask made into w x h planes, one per
// photograph up to the first without a fixed exposure, each through
// `resize` (full-size plane in, w x h plane out, empty on failure). Empty
// when no plane was made or the last resize failed; *resizeFailed then
// tells a failed resize from a mask too short for its planes.
QByteArray resizedGhostMaskPlanes(const PreviewRenderer& r, int w, int h,
                                  const std::function<QByteArray(const QByteArray&)>& resize,
                                  bool* resizeFailed);
