// The merge driver: one merge of a set of bracketed 8- or 16-bit
// photographs into an RgbeImage, with or without deghosting, and the
// reduction of chromatic aberrations and noise on the merged image.
//
// Use: configure (setImageDims, setImageCount, setDeltaT when the exposures
// are known, makeCurve + setCamCurve, setIndexBasePhoto or the ghosted
// masks), merge, then read the statistics and the ghosting-mask dictionary;
// one instance per merge. Runs on the caller's (worker) thread; progress is
// posted as "progressReportUpdated" through the default NotificationCenter
// on that thread, alerts go to the main thread (Alerts).
//
// Photographs: K images one after another, each H rows of W pixels of spp
// interleaved samples, 8 or 16 bits (host byte order).
// 1-bit masks: W x H bits, pixel p in byte p / 8 under bit 0x80 >> (p % 8).
#pragma once

#include <functional>

#include <QByteArray>
#include <QList>
#include <QVariantMap>

#include <cstdint>
#include <vector>

// The photograph of every ghost plane of a ghosting-mask dictionary (the
// merge's finalGhostingMaskInfo, a document's ghostingMaskInfo):
// "indexFixedExpo" holds one int32 per source photograph in a byte array,
// entry m naming the photograph used inside plane m, the entries past the
// last plane -1. Empty unless the dictionary holds both "ghostMask" and
// "indexFixedExpo"; a trailing part shorter than 4 bytes is not read.
QList<int32_t> ghostPlanePhotos(const QVariantMap& ghostingMaskInfo);

struct GhostRequest {
    int mode = 0;       // 0 no deghosting, 1 the user's regions, 2 automatic
    int threshold = 0;  // detection threshold of mode 2
};

class MergeToHDR {
  public:
    MergeToHDR() = default;

    // Width, height, samples per pixel and bits per sample from the first
    // four int32 of an image record (at least 16 bytes; the record is 52).
    void setImageDims(const QByteArray& imageInfoRecord);
    void setImageDims(int width, int height, int spp, int bps);
    void setImageCount(int count) { kMax_ = count; }
    // The relative exposure of each photograph (MetaData::getEV).
    void setDeltaT(const std::vector<float>& exposures) { deltaT_ = exposures; }
    void setIndexBasePhoto(int index) { indexBasePhoto_ = index; }
    int indexBasePhoto() const { return indexBasePhoto_; }
    // The user's deghosting regions (1-bit masks of the full size) and the
    // photograph to show inside each.
    void setGhostedMasks(const QList<QByteArray>& masks) { ghostedMasks_ = masks; }
    void setPhotoAssignedGhostedRects(const QList<int>& photos) { assigned_ = photos; }

    // Camera curve of N = 65536 (16 bits) or 256 entries: entry i is
    // (i / N)^exponent, entry 0 repeats entry 1. The batch flag changes nothing.
    QByteArray makeCurve(float exponent, int batch) const;
    // Stored for the callers; the engine applies its own response (2.2).
    void setCamCurve(const QByteArray& curve) { camCurve_ = curve; }
    QByteArray camCurve() const { return camCurve_; }
    void setProfileData(const QByteArray& icc) { profile_ = icc; }
    void setTrc(float trc) { trc_ = trc; }
    // Threads for the merge, the ghost detection and the deghosting blend.
    // 0 (the default) takes the "MaxNumberOfCores" setting, else the
    // processors on line; the result is the same for every count.
    void setThreads(int threads) { threads_ = threads; }

    // Merges the photographs. exposuresKnown > 0 uses setDeltaT's values;
    // otherwise evStep (above -0.5) lets the engine estimate them. Returns
    // the RgbeImage (4 x W x H bytes), or an empty array on failure
    // (inconsistent settings, too little data, memory, engine failure).
    QByteArray mergeImagesToHDR(int batch, const void* sourceImages, size_t sourceBytes,
                                int exposuresKnown, float evStep, const GhostRequest* ghost);
    // After an empty merge (or a reduction that ran out of memory) on this
    // thread: what the failed step needs as a whole, its engine's work
    // included, whichever of its buffers ran short; else -1.
    static int64_t lastMemoryShort();
    // The work the engine's chromatic-aberration correction and HDR noise
    // filter take of their own beside the caller's buffers, for a W x H
    // image.
    static int64_t caWorkBytes(int64_t w, int64_t h);
    static int64_t hdrNoiseWorkBytes(int64_t w, int64_t h);
    // After an empty merge on this thread: true when the merge showed its
    // own alert (the deghosting's), so the caller adds none.
    static bool lastMergeAlerted();
    // After a merge with automatic deghosting: true when the ghost
    // detection refused the set (not for memory: that ends the merge), so
    // that the set was merged whole, without ghost removal.
    bool mergedWithoutGhostRemoval() const { return withoutGhostRemoval_; }

    float imMin() const { return imMin_; }
    float imMax() const { return imMax_; }
    float imMoy() const { return imMoy_; }
    // {"ghostMask": n planes, "indexFixedExpo": K int32} of the last merge
    // with deghosting; empty before one.
    QVariantMap finalGhostingMaskInfo() const { return ghostInfo_; }
    void setFinalGhostingMaskInfo(const QVariantMap& info) { ghostInfo_ = info; }

    // Reduces chromatic aberrations (reduceCA non-zero) and then noise
    // (strength above 0) of a merged image in place; leaves it unchanged
    // when a step fails or the data is not 4 x W x H bytes. False when
    // memory ran out (the image is not the one asked for; the need is in
    // lastMemoryShort()); outside a batch an alert says so too, with that
    // need (memoryAlertText()).
    bool reduceCAorNoise(QByteArray& rgbe, bool batch, int reduceCA, int noiseStrength);
    // Outside a batch, whether reduceCAorNoise shows its memory alert itself
    // (the default). A caller that gives back what it holds first shows
    // memoryAlertText() once it has.
    void setShowsAlerts(bool show) { showsAlerts_ = show; }
    // The memory alert's text of the last reduction that ran out of memory
    // ("Insufficient memory for chromatic aberrations reduction (needs
    // 1.2 GB)"); empty when none did.
    QString memoryAlertText() const { return memoryAlert_; }

    // For tests: called with "chromatic aberrations reduction" or "HDR
    // noise reduction" as each reduction starts; a std::bad_alloc it throws
    // is memory running out in that step.
    using StepObserver = std::function<void(const char* step)>;
    static void setStepObserver(StepObserver observer);

  private:
    int iMax_ = 0, jMax_ = 0, spp_ = 3, bps_ = 8, kMax_ = 0;
    int threads_ = 0;
    std::vector<float> deltaT_;
    int indexBasePhoto_ = -1;
    QList<QByteArray> ghostedMasks_;
    QList<int> assigned_;
    float imMin_ = 0, imMax_ = 0, imMoy_ = 0;
    QVariantMap ghostInfo_;
    QByteArray camCurve_, profile_;
    float trc_ = 0;
    bool withoutGhostRemoval_ = false;
    bool showsAlerts_ = true;
    QString memoryAlert_;
    // reduceCAorNoise's steps: kReduced, or the step that ran out of memory.
    enum { kReduced = 0, kCAShort = 1, kNoiseShort = 2 };
    int reductionSteps(QByteArray& rgbe, bool batch, int reduceCA, int strength);
};

extern "C" {
// The engine's progress callback of a merge: posts "progressReportUpdated"
// {progressText, progressDescription: "none", progressStatus: fraction x 100}.
void UpdateProgressMergeToHDR(int32_t* cancel, float fraction);

// Progress callbacks of the other long engine operations, callable from any
// thread (the merge worker, the processing worker, the engine's own
// threads). Each posts "progressReportUpdated" {progressText, progressStatus:
// fraction x 100} with no sender on the calling thread and never sets the
// abort flag, so nothing is stopped through them.
// "Aligning source images..." (the alignment of a merge).
void UpdateProgressAlign(int32_t* cancel, float fraction);
// "Fusing images..." (exposure fusion).
void UpdateProgressFusionProc(int32_t* cancel, float fraction);
// "Tone Mapping with Zizudir Evoziviz..."
void UpdateProgressZizudirEvozivizProc(int32_t* cancel, float fraction);
// "Tone Mapping with Devareze Rivudorid..."
void UpdateProgressDevarezeRivudoridProc(int32_t* cancel, float fraction);
}
