// BatchProcess: batchrunner's engine object. One run treats all input
// photographs (TIFF or JPEG) as one bracketed set: it reads the preset file,
// reads the photographs' metadata, picks the middle photograph by exposure,
// loads the pixels, optionally reduces noise and aligns, merges the set into
// an HDR image (written as an HDR file on request), renders the preset once,
// finishes and saves the result. Every report line goes to the report sink
// as soon as it is formed (lines end "\r\n"). Before the set is loaded each
// photograph must hold an image of the set's type (the first photograph's)
// with a readable header, or the first that does not is named with the
// reason; when fewer photographs exist than were given (setGivenCount),
// the final lines are preceded by how many were used.
//
// runBatch() results: 1 the run took place and produced everything it was
// asked for; -1 no "OutputPath"; -3 the preset file cannot be parsed; -4 the
// metadata work buffers cannot be had; -5 a fusion preset with fewer than
// two photographs; -6 the run ended without a result it was asked for (the
// results folder is missing or not writable, a photograph is not a regular
// file, the set could not be loaded, a rendering or a save failed, the HDR
// file could not be written), with a report line saying why.
//
// Runs on the calling thread; engine calls start and join `nbProc` worker
// threads of their own. One object serves one run.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "BracketedRun.h"
#include "ExifToolSession.h"
#include "wq_metadata.h"

namespace batchtool {

class BatchProcess {
  public:
    BatchProcess();
    ~BatchProcess();
    BatchProcess(const BatchProcess&) = delete;
    BatchProcess& operator=(const BatchProcess&) = delete;

    void setBatchSettingsDico(const QVariantMap& settings) { batchSettingsDico_ = settings; }
    void setFilteredPathList(const QStringList& paths) { filteredPathList_ = paths; }
    void setResPath(const QString& path) { resPath_ = path; }
    // How many photographs the command line named, those that do not exist
    // (`missing`) included; when more than the list holds, the final report
    // says how many of them were used and names the others.
    void setGivenCount(int count, const QStringList& missing = {}) {
        givenCount_ = count;
        missing_ = missing;
    }
    // Receives every report piece (the default logs it as one line).
    void setReportSink(std::function<void(const QString&)> sink) { sink_ = std::move(sink); }

    int runBatch();

    // ---- steps (public for the tests) ----
    // Reads FinishingSettings into the contrast table and sharpening triple.
    void populateFinishingTouchData(const QVariantMap& finishing);
    bool needFinishing() const { return needFinishing_; }
    const std::vector<uint16_t>& contrastCurveLUT() const { return contrastCurveLUT_; }
    const std::vector<float>& sharpenData() const { return sharpenData_; }
    int bpsOut() const { return bpsOut_; }
    int nbProc() const { return nbProc_; }
    // The processor count clamped to 1..32 (1 when it cannot be read).
    static int processorCount();

  private:
    // The steps of runBatch with what they hand each other (BatchProcess.cpp).
    struct Run;

    void append(const QString& line);
    // The report line of a result that could not be saved, with the cause
    // the writer left.
    void appendSaveError(const QString& path, int code);
    // False, with a report line naming the cause, when the results folder
    // cannot take the results, the first photograph is not of a type the
    // tool reads (setType 0), or a photograph is not a regular file;
    // checked before anything is loaded.
    bool sourcesAndOutputUsable(int setType);
    // Writes `merged` at `path`; a failure's report lines go to `lines` when
    // given (the file is then written on another thread), else to the
    // report, and name the file `shown` (the result's name) where they name
    // one.
    int writeHdrFile(const QString& type, const QString& path, const QString& shown, int colorCode,
                     const QByteArray& merged, QStringList* lines = nullptr);
    // While the HDR file is written beside the rendering, the report's
    // pieces wait; releaseReport hands the writer's lines and then the
    // waiting pieces to the sink, so the report keeps the order of the steps.
    void holdReport();
    void releaseReport(const QStringList& first);
    void deliver(const QString& piece);
    // One photograph (no merged image): the operators take its 8- or 16-bit
    // pixels and convert them to an HDR image themselves.
    tvbatch::RenderResult renderPhotograph(const tvbatch::RenderingEntry& entry);
    int saveResultImage(const QString& path, int type, int method, const QByteArray& param, int bps,
                        std::vector<uint8_t>& image);
    // saveResultImage in two steps: the file (rows from `handoff` as they
    // come, when given; no report line, so it may run on a thread of its
    // own), then on the run's thread the stage mark, the metadata copy and
    // its report line.
    int writeResult(tvbatch::PendingResult& pending, int type, int method, const QByteArray& param,
                    int bps, std::vector<uint8_t>& image, tvbatch::RowHandoff* handoff = nullptr);
    int resultWritten(int r, tvbatch::PendingResult& pending);

    // The shared engine steps, their options, set state and report.
    std::unique_ptr<tvbatch::BracketedRun> ctl_;
    std::function<void(const QString&)> sink_;
    std::mutex reportMutex_;
    bool holdingReport_ = false;
    QStringList heldReport_;
    QVariantMap batchSettingsDico_;
    QStringList filteredPathList_;
    int givenCount_ = 0;
    QStringList missing_;
    QString resPath_, namingSuffix_, medianImagePath_;
    int bpsOut_ = 16;
    bool needGhostRemoval_ = false;
    int iDeghostingStrength_ = 0;
    int noiseRemovalAppliedToOption_ = 0;
    bool needFinishing_ = false;
    std::vector<uint16_t> contrastCurveLUT_;
    std::vector<float> sharpenData_;
    int nbProc_ = 1;
    // Metadata carried into every written file.
    MetadataBuf meta_{};
    GpsBuf gps_{};
    QByteArray icc_, iptc_;
    int dpi_ = 72, orientation_ = 1;
    // Results written without their metadata: each a warning of the final
    // line, which then is "Batch completed - N error(s)  M warning(s)"; the
    // exit status stays that of the results.
    int warnings_ = 0;
    // The exiftool of the run's metadata copies, started early.
    std::unique_ptr<ExifToolSession> exifSession_;
};

}  // namespace batchtool
