// The application's document: one image (a 32-bit HDR image held as
// RgbeImage bytes, or an 8- or 16-bit bitmap) with its metadata, its
// statistics, the inputs of the merge that made it and the flags the
// windows read. Opening, saving and the commands extend it elsewhere; this
// class holds the state, the window bookkeeping and the end of its life.
//
// Conventions:
//  - GUI thread only. The raw conversion and the reductions run on the
//    document's own serial worker (`worker`), on copies of the fields;
//    their results come back to the GUI thread and are dropped when the
//    document is gone by then.
//  - Every field starts at zero or empty. An empty (null) QByteArray,
//    QString, image or map stands for "nothing"; setters replace, and the
//    document keeps what it was given until it is replaced or freed.
//  - The document owns the temporary source dump (`sourceImagesDumpPath`)
//    and uses a host's export folder (the folder of the first source file
//    when its name is "temp_lrexport2tonvantara_" plus 10 characters): it
//    deletes the dump in `freeMainObjects`, which the destructor calls, and
//    ends its use of the folder there. When no other document uses
//    photographs of that folder any more, the photographs the documents
//    opened from it go, and the folder once it is empty
//    (HostExportFolders): what else it holds (a result saved there, a
//    user's file, a folder mounted in it) stays, with the folder.
#pragma once

#include "Document.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <vector>

struct WQBitmap;
class IWQWindowController;
class SerialWorker;

class MyDocument : public Document {
    Q_OBJECT
  public:
    explicit MyDocument(QObject* parent = nullptr);
    ~MyDocument() override;

    // --- image ---
    const QByteArray& imageDataHDR() const { return imageDataHDR_; }
    void setImageDataHDR(const QByteArray& data) { imageDataHDR_ = data; }
    const std::shared_ptr<WQBitmap>& imageDataLDR() const { return imageDataLDR_; }
    void setImageDataLDR(std::shared_ptr<WQBitmap> bitmap) { imageDataLDR_ = std::move(bitmap); }
    bool hasImageData() const { return !imageDataHDR_.isNull() || imageDataLDR_ != nullptr; }
    int wImage() const { return wImage_; }
    int hImage() const { return hImage_; }
    void setW(int w) { wImage_ = w; }
    void setH(int h) { hImage_ = h; }
    int bps() const { return bps_; }
    void setBps(int v) { bps_ = v; }
    int spp() const { return spp_; }
    void setSpp(int v) { spp_ = v; }
    int isHdrType() const { return isHdrType_; }
    void setIsHdrType(int v) { isHdrType_ = v; }
    const QString& docType() const { return docType_; }
    void setDocType(const QString& v) { docType_ = v; }
    int isRaw() const { return isRaw_; }
    void setIsRaw(int v) { isRaw_ = v; }
    int dpi() const { return dpi_; }
    void setDPI(int v) { dpi_ = v; }
    int orientation() const { return orientation_; }
    void setOrientation(int v) { orientation_ = v; }
    int flipOrig() const { return flipOrig_; }
    void setFlipOrig(int v) { flipOrig_ = v; }

    // --- metadata ---
    const QByteArray& exifInfo() const { return exifInfo_; }
    void setExifInfo(const QByteArray& v) { exifInfo_ = v; }
    const QByteArray& gpsData() const { return gpsData_; }
    void setGpsData(const QByteArray& v) { gpsData_ = v; }
    const QByteArray& profileData() const { return profileData_; }
    void setProfileData(const QByteArray& v) { profileData_ = v; }
    int iccLength() const { return iccLength_; }
    void setIccLength(int v) { iccLength_ = v; }
    const QByteArray& iptcData() const { return iptcData_; }
    void setIptcData(const QByteArray& v) { iptcData_ = v; }
    int iptcLength() const { return iptcLength_; }
    void setIptcLength(int v) { iptcLength_ = v; }
    const QByteArray& xmpOrigData() const { return xmpOrigData_; }
    void setXmpOrigData(const QByteArray& v) { xmpOrigData_ = v; }
    int xmpOrigLength() const { return xmpOrigLength_; }
    void setXmpOrigLength(int v) { xmpOrigLength_ = v; }
    const QByteArray& xmpFinalData() const { return xmpFinalData_; }
    void setXmpFinalData(const QByteArray& v) { xmpFinalData_ = v; }
    int xmpFinalLength() const { return xmpFinalLength_; }
    void setXmpFinalLength(int v) { xmpFinalLength_ = v; }
    int processingMethod() const { return processingMethod_; }
    void setProcessingMethod(int v) { processingMethod_ = v; }

    // --- statistics and display ---
    float pixMin() const { return pixMin_; }
    void setPixMin(float v) { pixMin_ = v; }
    float pixMax() const { return pixMax_; }
    void setPixMax(float v) { pixMax_ = v; }
    float pixMoy() const { return pixMoy_; }
    void setPixMoy(float v) { pixMoy_ = v; }
    float estimatedDynamicRange() const { return estimatedDynamicRange_; }
    void setEstimatedDynamicRange(float v) { estimatedDynamicRange_ = v; }
    const QByteArray& histo32() const { return histo32_; }
    void setHisto32(const QByteArray& v) { histo32_ = v; }
    float exposureLevel() const { return exposureLevel_; }
    void setExposureLevel(float v) { exposureLevel_ = v; }
    const QImage& screenRepImage() const { return screenRepImage_; }
    void setScreenRepImage(const QImage& v) { screenRepImage_ = v; }

    // --- merge inputs ---
    const QByteArray& lowResSourceImages() const { return lowResSourceImages_; }
    void setLowResSourceImages(const QByteArray& v) { lowResSourceImages_ = v; }
    int bpsSourcePhotos() const { return bpsSourcePhotos_; }
    void setBpsSourcePhotos(int v) { bpsSourcePhotos_ = v; }
    int imagesCount() const { return imagesCount_; }
    void setImagesCount(int v) { imagesCount_ = v; }
    const QString& sourceImagesDumpPath() const { return sourceImagesDumpPath_; }
    void setSourceImagesDumpPath(const QString& v) { sourceImagesDumpPath_ = v; }
    const QByteArray& orderedPhotosArr() const { return orderedPhotosArr_; }
    void setOrderedPhotosArr(const QByteArray& v) { orderedPhotosArr_ = v; }
    const QStringList& sourceFilePaths() const { return sourceFilePaths_; }
    // Sources in a host's export folder (see above) are its photographs,
    // noted now by the files their paths lead to (HostExportFolders): the
    // document uses them until it is freed or takes other sources.
    void setSourceFilePaths(const QStringList& v);
    const QVariantMap& ghostingMaskInfo() const { return ghostingMaskInfo_; }
    void setGhostingMaskInfo(const QVariantMap& v) { ghostingMaskInfo_ = v; }
    const QByteArray& deltaT() const { return deltaT_; }
    void setDeltaT(const QByteArray& v) { deltaT_ = v; }
    const QByteArray& hslMap() const { return hslMap_; }
    void setHslMap(const QByteArray& v) { hslMap_ = v; }

    // --- state ---
    int isResult() const { return isResult_; }
    // 2 marks a document made by a merge: its image lies in no file, so it
    // has unsaved changes until it is saved (see Document::isDocumentEdited).
    void setIsResult(int v) {
        isResult_ = v;
        if (v == 2) setUnsavedContent(true);
    }
    int hdrProcessType() const { return hdrProcessType_; }
    // Stores the value and posts "RefreshStateShortcutButtons"
    // {ActiveDocumentState: "ChangedProcessStatus"} with the document as
    // sender, on every call.
    void setHdrProcessType(int v);
    // Window mode: 0 none, 1 a modal window of the document runs, 2 the
    // adjustments window is open.
    int noMenuAccess() const { return fenetreModaleEnCours_; }
    void setNoMenuAccess(int v) { fenetreModaleEnCours_ = v; }
    int isInvokedFromPsPlugin() const { return isInvokedFromPsPlugin_; }
    void setIsInvokedFromPsPlugin(int v) { isInvokedFromPsPlugin_ = v; }
    int deferAddingWQWinController() const { return deferAddingWQWinController_; }
    void setDeferAddingWQWinController(int v) { deferAddingWQWinController_ = v; }
    int keywordAdded() const { return keywordAdded_; }
    void setKeywordAdded(int v) { keywordAdded_ = v; }
    int postProcessingFusedResult() const { return postProcessingFusedResult_; }
    void setPostProcessingFusedResult(int v) { postProcessingFusedResult_ = v; }

    // --- windows ---
    // Index of the "HDRViewer" controller (last match), or -1.
    int hasHDRViewer() const { return hasWinCtrl("HDRViewer"); }
    // Closes the viewer at `index` (as hasHDRViewer gave it).
    void removeHDRViewer(int index);
    // The document window's controller (nib "MyDocument", last match), or
    // null.
    IWQWindowController* wqController() const;
    // Closes and removes the "Progress" window; with a non-zero flag it
    // first stops that window observing "progressReportUpdated".
    void removeProgress(int stopObserving);
    // Gives the image to the document window's image view.
    void afficheImage(const QImage& image);
    // Index of the largest of several image sizes (earliest on ties); -1
    // for none or when every size is empty, 0 for a single one.
    static int indexBestRep(const std::vector<QSize>& sizes);

    // Reads the file as the document type (see DocumentOpening).
    bool readFromURL(const QString& path, const QString& typeName) override;
    // Resets the per-window state and creates the document window (unless
    // deferred) through ShellControllers.
    void makeWindowControllers() override;

    // The serial worker of the document's background work, created on
    // first use (GUI thread). The destructor stops and joins it before
    // anything else the document owns goes, and drops its pending results.
    SerialWorker& worker();

    // Deletes the source dump and a host export folder, then drops every
    // object field (number fields keep their values). Safe to call twice.
    void freeMainObjects();
    // Puts the workflow shortcuts window behind the open document windows
    // and the Selected Photos dialog.
    static void putOpenDocsInFront();

    // Name of a host's temporary export folder: this prefix followed by 10
    // characters (35 in all).
    static constexpr const char* kExportFolderPrefix = "temp_lrexport2tonvantara_";
    static constexpr int kExportFolderNameLength = 35;
    static bool isHostExportFolderName(const QString& folderName);

  signals:
    // An opening that ends after readFromURL returned (a raw photograph
    // converted in the background) ended: `opened` when the document has
    // its picture, false when the opening failed (before its alert shows).
    void openingEnded(bool opened);

  private:
    QByteArray imageDataHDR_;
    std::shared_ptr<WQBitmap> imageDataLDR_;
    int wImage_ = 0, hImage_ = 0, bps_ = 0, spp_ = 0, isHdrType_ = 0;
    QString docType_;
    int isRaw_ = 0, dpi_ = 0, orientation_ = 0, flipOrig_ = 0;

    QByteArray exifInfo_, gpsData_, profileData_, iptcData_, xmpOrigData_, xmpFinalData_;
    int iccLength_ = 0, iptcLength_ = 0, xmpOrigLength_ = 0, xmpFinalLength_ = 0;
    int processingMethod_ = 0;

    float pixMin_ = 0, pixMax_ = 0, pixMoy_ = 0, estimatedDynamicRange_ = 0, exposureLevel_ = 0;
    QByteArray histo32_;
    QImage screenRepImage_;

    QByteArray lowResSourceImages_;
    int bpsSourcePhotos_ = 0, imagesCount_ = 0;
    QString sourceImagesDumpPath_;
    QByteArray orderedPhotosArr_;
    QStringList sourceFilePaths_;
    int hostExportUse_ = 0;
    QVariantMap ghostingMaskInfo_;
    QByteArray deltaT_, hslMap_;

    int isResult_ = 0, hdrProcessType_ = 0, fenetreModaleEnCours_ = 0;
    int isInvokedFromPsPlugin_ = 0, deferAddingWQWinController_ = 0, keywordAdded_ = 0;
    int postProcessingFusedResult_ = 0;

    std::unique_ptr<SerialWorker> worker_;
};
