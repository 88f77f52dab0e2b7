// The conversion of one camera raw file opened on its own: the raw is
// identified, converted with the user's single-raw settings
// ("SingleRawProcessingOptions", the defaults when there are none), enhanced, optionally turned
// into four derived exposures for the fusion previews, cleaned of chromatic aberrations and noise,
// and given the ICC profile of its output colour space and its capture record.
//
// One object serves one conversion on one thread (the document's raw
// worker): create, setFilePath, processRawConversionOutsideUI, read the
// results. No window is ever built. Progress goes out as
// "progressReportUpdated" {progressText, progressStatus -1} with the
// converter as sender, on the calling thread.
#pragma once

#include "RawInterfaces.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <memory>

class RawController : public IRawController {
  public:
    RawController();

    void setFilePath(const QString& path) override { filePath_ = path; }
    void processRawConversionOutsideUI() override;
    // True when a converted bitmap was produced.
    bool runRawProcessing();

    std::shared_ptr<WQBitmap> rawProcessedRep() const override { return rawProcessedRep_; }
    QByteArray profileData() const override { return profileData_; }
    QByteArray exifInfo() const override { return exifInfo_; }
    QByteArray derivedFakeExposures() const override { return derivedFakeExposures_; }
    int exposureCount() const override { return exposureCount_; }
    QString failureReason() const override { return failureReason_; }

    // ---- rules ----
    // "MaxNumberOfCores" clamped to 1..32 (absent: 1).
    static int threadCount();
    // The temperature of a white-balance choice ("WB"); `current` when the
    // choice is unknown, "Temperature" for Custom.
    static int temperatureForWB(int wb, int customTemperature, int current);
    // The conversion request of the options, or an empty map when there
    // are no options.
    static QVariantMap conversionRequest(const QVariantMap& options, int temperature);
    // The single-raw options the Selected Photos dialog stores when none
    // were chosen: no fusion, no reductions, sRGB, the white balance as shot.
    static QVariantMap defaultOptions();
    // The 240-byte capture record made from a 288-byte RawInfo.
    static QByteArray metadataFromRawInfo(const QByteArray& rawInfo);
    // The Rec. 709 transfer curve applied to linear 16-bit samples in place.
    static void applyTransferCurve(uint16_t* samples, int64_t count);
    int nbProc() const { return nbProc_; }

  private:
    void progress(const QString& text) const;

    QString filePath_;
    int nbProc_ = 1;
    int valTemperature_ = 0;
    bool isRunOutsideUI_ = false;
    std::shared_ptr<WQBitmap> rawProcessedRep_;
    QByteArray derivedFakeExposures_, exifInfo_, profileData_;
    int exposureCount_ = 0;
    QString failureReason_;
};
