// The engine room of a merge, without windows: the photographs' inputs
// (size, paths, capture records and relative exposures), their loading into
// one buffer (raw conversion, orientation, alpha and depth), noise
// reduction and alignment of the set, the merge with its statistics, the
// exposure order, and the dump of the full-size sources. The merge options
// window (PreprocessingController) owns one and drives it from its worker.
//
// Conventions:
//  - One thread at a time: the merge worker, or the GUI thread while no
//    worker runs. Progress goes out as "progressReportUpdated" with the
//    progress sender on the calling thread; alerts go through Alerts (shown
//    on the GUI thread, the caller waiting).
//  - The buffer: all photographs one after another, each width x height
//    pixels of interleaved samples (3 or 1), 8 or 16 bits in host order.
//    Every size product is computed in 64 bits and checked before use.
#pragma once

#include "DecodeAhead.h"
#include "MergeToHDR.h"
#include "WQBitmap.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <future>
#include <memory>
#include <vector>

// The option window's controls as the worker reads them (the window is
// ordered out while the worker runs, so a copy taken at the start is what
// the worker would read).
struct MergeControls {
    bool align = false, crop = true, perspective = false;
    int maxShift = 12;  // the shift slider's value, percent
    bool noise = false;
    int whoNR = 0;              // 0 the darker half, 1 the darker half and the middle, 2 all
    float nrStrength = 100.0f;  // the noise slider, percent
    bool ghost = false, ca = false, showHDR = false;
    int outColor = 1;  // raw output colour space: 0 sRGB, 1 Adobe RGB, 2 ProPhoto RGB
};

// What a merge hands to the document.
struct MergeOutcome {
    QByteArray radianceMap;  // empty: the merge failed
    float imMin = 0, imMax = 0, imMoy = 0;
    QVariantMap ghostingMaskInfo;
    QByteArray histo32;
    bool hasDynamicRange = false;
    float dynamicRange = 0;
    // An empty merge whose own alert has been shown already.
    bool alerted = false;
};

class MergeSequence {
  public:
    MergeSequence() = default;
    // Waits for a dump still being written; a dump nobody took is removed.
    ~MergeSequence();
    MergeSequence(const MergeSequence&) = delete;
    MergeSequence& operator=(const MergeSequence&) = delete;

    // ---- inputs ----
    // The first four int32 of an image record: width, height, samples per
    // pixel, bits per sample.
    void setImageDims(const QByteArray& imageInfoRecord);
    void setImageDims(int width, int height, int spp, int bps);
    // Alternating path (text) and 240-byte capture record, two entries a
    // photograph: fills the paths, the records and the relative exposures.
    void separateSrc(const QVariantList& pathsAndRecords);
    void setMultipleOrientationTreatment(const QList<int>& angles) { orientations_ = angles; }
    void setIsRaw(bool raw) { isRaw_ = raw; }
    void setTrc(float trc) { trc_ = trc; }
    void setLensCorrectionInfo(const QVariantMap& lens) { lens_ = lens; }
    const QVariantMap& lensCorrectionInfo() const { return lens_; }
    void setValTemperature(int kelvin) { valTemperature_ = kelvin; }
    void setWhiteBalanceInfoPerPhoto(const QVariantList& info) { wbPerPhoto_ = info; }
    int valTemperature() const { return valTemperature_; }
    const QVariantList& whiteBalanceInfoPerPhoto() const { return wbPerPhoto_; }
    void setNbProc(int threads) { nbProc_ = threads; }
    void setControls(const MergeControls& c) { controls_ = c; }
    const MergeControls& controls() const { return controls_; }
    // The sender of the progress reports (the merge controller).
    void setProgressSender(const void* sender) { sender_ = sender; }
    // Off: the loader's alerts are kept (loadAlert) for the caller to show
    // on the GUI thread instead of being shown from the loading thread.
    void setShowsAlerts(bool show) { showsAlerts_ = show; }
    // The alert of the last failed load {title, message}; empty when none.
    QStringList loadAlert() const { return loadAlert_; }
    // Ends the set for memory (a buffer or a thread the road could not
    // have): the alert "Insufficient memory to merge to HDR" with what was
    // missing when known (`need` bytes; 0 or less: unknown). Nothing is
    // shown when a step already said why it ended.
    void noteOutOfMemory(int64_t need);
    // "Insufficient memory to merge to HDR", with " (needs 1.2 GB)" when
    // `need` is known.
    static QString outOfMemoryText(int64_t need);

    // ---- loading and preparing (worker) ----
    // 1 success; -1 a photograph could not be read or the buffer not be
    // made (an alert said which); -4 no memory for the raw record.
    int loadImagesBufData(const QStringList& paths, bool isGUI);
    // False when memory ran out (an alert said so): the photographs are no
    // longer the set to merge.
    bool doNR(bool isGUI);
    bool doAlign(bool isGUI);
    static int determineTypeFichier(const QString& path);
    static std::unique_ptr<WQBitmap> bmpFromPSD(const QString& path);

    // ---- merging (worker) ----
    // The merge of the loaded set with `request` (mode 2 with the base
    // photograph `indexBasePhoto`, -1 the middle exposure), its statistics,
    // its histogram and dynamic range.
    MergeOutcome merge(const GhostRequest& request, int indexBasePhoto,
                       const QList<QByteArray>& ghostedMasks = {},
                       const QList<int>& photoAssignedGhostedRects = {});

    // ---- hand-over (GUI thread, after the worker) ----
    // One int32 photograph index a photograph, by ascending exposure.
    QByteArray exposureOrder() const;
    // {wImage, hImage, sppImage, bpsImage, imagesCount}.
    QVariantMap imageDimsDico() const;
    // The 52-byte image record of the buffer.
    QByteArray imageInfoRecord() const;
    // Brightens the brighter half of converted raw photographs in place.
    void enhanceRawPhotos();
    // Writes the buffer to a new file "com.kelvory.tonvantara.source.temp"
    // (a random number appended when taken) in the system temporary folder,
    // mode 0600; the path, or a null text when the write failed (logged;
    // the partial file is removed).
    QString writeSourceDump() const;
    static QString writeSourceDump(const QByteArray& data);
    // The same dump written on a thread of its own from the buffer as it is
    // now (call it once the photographs will not change any more), while the
    // merge or the window goes on; takeSourceDump waits for it and hands
    // its path over (writing it then when none was started).
    void startSourceDump();
    QString takeSourceDump();
    void releaseImagesBuf() { imagesBufData_ = QByteArray(); }

    // ---- timing marks ----
    // Timing tools (bench_merge_road) learn where the road's time goes:
    // the observer is called with a step's name as the step ends, on the
    // thread that did it. Set it while no merge runs; none by default.
    using StageObserver = std::function<void(const char* step)>;
    static void setStageObserver(StageObserver observer);
    static void markStage(const char* step);

    // ---- rules ----
    // The detection threshold of automatic deghosting for a strength.
    static int thresholdForStrength(float strength);
    // How many photographs (darkest first) noise reduction treats.
    static int photosToTreat(int count, int whoNR);
    // A file name for a progress line: longer than 21 characters, its
    // first 7, "..." and its last 10.
    static QString shortName(const QString& fileName);

    // ---- state ----
    int wImage() const { return iMax_; }
    int hImage() const { return jMax_; }
    int spp() const { return spp_; }
    int bps() const { return bps_; }
    int imagesCount() const { return kMax_; }
    float trc() const { return trc_; }
    bool isRaw() const { return isRaw_; }
    float rawColorScalingNoHL() const { return rawColorScalingNoHL_; }
    const QByteArray& profileData() const { return profileData_; }
    int iccLength() const { return iccLength_; }
    const QStringList& filePaths() const { return filePaths_; }
    const QList<QByteArray>& exifExpoArr() const { return exifExpoArr_; }
    const std::vector<float>& deltaT() const { return deltaT_; }
    QByteArray deltaTData() const;
    const QByteArray& imagesBufData() const { return imagesBufData_; }

  private:
    void progress(const QString& text, float status) const;
    // JPEG photographs decoded on threads straight into the set buffer when
    // that gives what loadOne would: 1 loaded, -1 failed (alert given), 0
    // not this way (nothing changed).
    int loadJpegsInPlace(const QStringList& paths, int outSpp, int outBits);
    bool loadOne(int i, int n, int outSpp, int outBits, QByteArray& buf, tv::DecodeAhead* ahead);

    int iMax_ = 0, jMax_ = 0, spp_ = 3, bps_ = 8, kMax_ = 0, nbProc_ = 1;
    QStringList filePaths_;
    QList<QByteArray> exifExpoArr_;
    std::vector<float> deltaT_;
    QByteArray imagesBufData_;
    float trc_ = 2.2f;
    bool isRaw_ = false;
    int flip_ = 0;
    float rawColorScalingNoHL_ = 0;
    QByteArray profileData_;
    int iccLength_ = 0;
    QVariantMap lens_;
    int valTemperature_ = 0;
    QVariantList wbPerPhoto_;
    QList<int> orientations_;
    MergeControls controls_;
    const void* sender_ = nullptr;
    bool isGUI_ = true;
    bool showsAlerts_ = true;
    QStringList loadAlert_;
    std::future<QString> pendingDump_;

    void alert(const QString& title, const QString& message);
};
