// The batch engine without windows: options, report, stop flag, the
// contrast curve, and the grouping of a folder's photographs into bracketed
// sets. The bracketed run (BracketedRun.h) and the single-photo run
// (SinglePhotoRun.h) build on these; the batch windows and batchrunner
// are two front ends of the same steps.
//
// Conventions:
//  - Every value that a step of the windows reads from a control lives in
//    an options struct (BatchOptions, ConvertOptions). A step reads the
//    field at the point where it needs the value, so a front end that
//    changes a field between steps (the windows keep their controls enabled
//    during a run) affects what follows; the struct is not locked, a front
//    end changes it only from one thread at a time.
//  - The report is a text that only grows. Every piece goes through
//    BatchReport::append, which keeps the whole text and hands the piece to
//    the sink (the windows copy the text into their view, batchrunner logs
//    the piece). Line ends are "\r\n" as the report format wants them.
//  - The stop request is one atomic int (StopFlag); the runs read it only at
//    their stop checks, so the step under way always completes first. A
//    window that closes asks with kStopClosing: an OpenEXR converter the
//    step waits on is ended at once, a metadata copy once it has had
//    kCopyGraceOnCloseMs (ResultMetadata.h); what either was making is not
//    kept.
//  - Paths are QString file-system paths; listings are sorted with
//    FileUtils::numericFileSort, never taken in the file system's order.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "PrivateFolders.h"
#include "RenderingFailures.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace tvbatch {

// ---- report and stop flag ----

// Receives each piece appended to a report, on the run's thread.
using ReportSink = std::function<void(const QString& piece)>;

class BatchReport {
  public:
    BatchReport() = default;
    explicit BatchReport(ReportSink sink) : sink_(std::move(sink)) {}
    void setSink(ReportSink sink) { sink_ = std::move(sink); }
    // Appends a piece and hands it to the sink.
    void append(const QString& piece);
    const QString& text() const { return text_; }
    void clear() { text_.clear(); }

  private:
    QString text_;
    ReportSink sink_;
};

// Non-zero once a stop was asked for. Written by any thread.
using StopFlag = std::atomic<int>;
// A stop asked for with the Stop button; one asked for by a window that
// closes.
constexpr int kStopAsked = 1;
constexpr int kStopClosing = 2;

// ---- rendering entries (the renderings list of the bracketed batch) ----

struct RenderingEntry {
    int presetMethod = 0;    // ProcessingMethod number; 0 = missing
    QString presetName;      // empty = missing
    QString settingType;     // "Preset", "User Preset" or "Custom Settings"
    QByteArray presetParam;  // TmParam, 240 bytes (shorter: all slots 0)
};

// ---- options of the bracketed batch (the window's controls) ----

struct BatchOptions {
    // Sources and destination.
    QString sourcePath;
    QString destPath;
    bool destinationCustom = false;     // optDestinationCustom
    bool processSubfolders = false;     // chkSubfolder
    int subfolderProcess = 0;           // cmbSubfolderProcess: 0 each on its own, 1 interleaved
    int filter = 0;                     // cmbFilter: 0 All, 1 TIFF, 2 JPEG, 3 PSD, 4 RAW
    int bracketsIndex = 2;              // cmbBrackets index: 0 All, k: k + 1 photos a set
    int bracketsItemCount = 10;         // items of cmbBrackets
    bool advancedBrackets = false;      // btnAdvancedBrackets (else standard sets)
    bool advancedPartialSelect = true;  // btnAdvancedPartialSelect (else auto detect)
    int framesNumberIndex = 0;          // cmbAdvancedFramesNumber: 2k + 3 frames
    std::vector<int> selectedFrames;    // selected rows of tblAdvancedFramesSelected
    int autoFrom = 3, autoTo = 9;       // detected set sizes
    bool autoEven = false;              // chkAdvancedAutoEven
    double autoTimeDiff = 2.0;          // T in seconds

    // Processing.
    bool crop = true;                   // chkCrop
    bool align = false;                 // chkAlign
    bool perspective = false;           // chkPerspective
    float maxShiftPercent = 5.0f;       // getMaxShift
    bool noiseReduction = false;        // chkNR
    int whoNR = 0;                      // cmbWhoNR
    float nrStrength = 50;              // sldNR (0..100)
    bool reduceCA = false;              // chkCA
    bool ghost = false;                 // chkGhost
    int ghostStrength = 50;             // sldDeghostingStrength
    int ghostBaseIndex = 2;             // cmbDeghostingBaseExposure selected index
    int ghostBaseItemCount = 5;         // its item count
    bool generateHDR = false;           // chkGenerateHDR
    bool skipTonemapping = false;       // chkSkipTonemapping
    bool saveCustomSettings = false;    // chkSaveCustomSettings
    int saveAs = 0;                     // selSaveAs: 0 TIFF 16-bit, 1 TIFF 8-bit, 2 JPEG
    int saveHDR = 0;                    // selSaveHDR: 1 OpenEXR, else Radiance
    bool forceEV = false;               // chkForceEV
    int evCellTag = 0;                  // mtrEV selected cell tag (1: do not use exposure data)
    int evIndex = 3;                    // cmbEV index (3 = 1 EV)
    int outColor = 0;                   // cmbOutColor: 0 sRGB, 1 Adobe RGB, 2 ProPhoto RGB
    bool lensCorrection = false;        // chkLensCorrection
    int temperature = 0;                // _valTemperature (0 as shot)
    int jpegQuality = 95;               // stpQuality
    bool resizeOutput = false;          // chkResizeOutput
    int resizeToWidth = 0;              // txtResizeToWidth (longer side)
    int resizeToHeight = 0;             // txtResizeToHeight (shorter side)
    bool proportionalShortEdge = true;  // chkProportionalResizeShortEdge
    QString contrastPreset = "None";    // cmbContrastPreset title
    QString sharpenPreset = "None";     // cmbSharpenPreset title
    bool isRealisticLegacy = false;     // _isRealisticLegacy
    int namingOption = 1;               // _namingOption 1..5
    QString namingSuffix;               // _namingSuffix
    int nbProc = 4;                     // _nbProc
    // batchrunner's differences: its merge is handed no base photograph, and
    // its finishing runs whenever the finishing data is set (it has no menus).
    bool mergeBasePhoto = true;
    bool finishingWhenSet = false;

    std::vector<RenderingEntry> renderings;  // _listRequestedHdrProcesses
};

// ---- method names of custom settings ----

// The name of a method that custom settings render with (1 to 4, 10, 11,
// 15), as settings files spell it; empty for any other number.
QString customSettingsRootName(int method);
// The method of such a name (current names only, compared exactly); 0 for
// any other text, older names and the methods without settings included.
int customSettingsMethod(const QString& name);

// ---- contrast curve ----

// 65537 values through a monotone cubic Hermite curve of five points made
// from the four fractions (darkening of shadows and darks, brightening of
// lights and highlights). Entry i is for the level i / 65535.
std::vector<uint16_t> getContrastCurveLUT(float a, float b, float c, float d);
// Cubic Hermite value at x of the points x0, y0, x1, y1, ... with one slope
// per point; 0 (and a log line) when the arrays do not match.
float hermiteInterpolate(float x, const std::vector<float>& points,
                         const std::vector<float>& slopes);
// The 65536 identity values (entry i = i).
std::vector<uint16_t> identityCurveLUT();

// The finishing data of a preset pair: the 65536-entry contrast table (the
// builder's 65537th entry is dropped) and amount, radius, threshold.
struct FinishingData {
    std::vector<uint16_t> contrastCurveLUT;  // empty = not set
    std::vector<float> sharpenData;          // 3 values; empty = not set
};
// Fills `data` from the two titles; leaves it unchanged when both are
// "None". Returns true when the titles asked for finishing.
bool populateFinishingTouchData(const QString& contrastTitle, const QString& sharpenTitle,
                                FinishingData& data);

// ---- photograph lists and bracketed sets ----

// The listed photographs and their grouping: `filteredPathList` in set
// order, `bracketList` the count of each set (consecutive runs from the
// start; photographs after the last set belong to none).
struct SetLists {
    QStringList pathList;
    QStringList arrFolders;
    QStringList advancedSelectPathList;
    bool hasAdvancedSelection = false;
    QStringList filteredPathList;
    std::vector<int> bracketList;
    // What the listing could not take: the paths (their bytes shown as \xNN)
    // of files and folders whose names are not valid UTF-8. When there are
    // any, the folder is not listed at all (pathList and arrFolders empty):
    // sets made without them would silently group other photographs.
    QStringList refused;
};

// Metadata of one photograph as the grouping reads it: exposure value and
// seconds before `now`; has no data when `ok` is false.
struct ShotInfo {
    bool ok = false;
    float ev = 0;
    double seconds = 0;
};
// Reads a photograph's ShotInfo (tests replace it to feed synthetic shots).
using ShotReader = std::function<ShotInfo(const QString& path, int typeCode, time_t now)>;
ShotInfo readShotInfo(const QString& path, int typeCode, time_t now);

// Type code of a path for the bracketed batch (1 TIFF, 2 JPEG, 3 PSD,
// 11..23 raw, 19 TIFF-based raw, 0 other).
int determineTypeFichier(const QString& path);
// Whether a type code passes the file-type filter item.
bool filterPasses(int filter, int typeCode);
// The regular files of a folder except ".DS_Store", sorted numerically. A
// name that is not valid UTF-8 cannot be a path of the program (as text it
// would name another file, maybe one that exists): its path, with its bytes
// shown as \xNN, goes to `refused` (when given) and never into the list.
QStringList listRegularFiles(const QString& folder, QStringList* refused = nullptr);
// The subfolders of a folder, sorted numerically; as listRegularFiles for
// names that are not valid UTF-8.
QStringList listSubfolders(const QString& folder, QStringList* refused = nullptr);
// The words for a folder that was not listed because of the names in
// `refused` (SetLists::refused): "The folder ... cannot be used ...".
QString refusedFolderText(const QString& folder, const QStringList& refused);

// getAndSetPathListFromFolder: lists `folder` into lists.pathList (and
// arrFolders) as the options say, then the advanced selection when it is on.
// With subfolders, the files of every subfolder are looked at too. A name
// the listing cannot take leaves the lists empty and goes to lists.refused.
// In interleaved mode `bracketsIndexOut` receives the index cmbBrackets
// should show (unchanged otherwise).
void getAndSetPathListFromFolder(const QString& folder, const BatchOptions& options,
                                 SetLists& lists, int* bracketsIndexOut = nullptr,
                                 const ShotReader& reader = readShotInfo);
// Rebuilds filteredPathList and bracketList.
void filterFileList(const BatchOptions& options, SetLists& lists);
void updateFileListPartialSelect(const BatchOptions& options, SetLists& lists);
void updateFileListAutoDetect(const BatchOptions& options, SetLists& lists,
                              const ShotReader& reader = readShotInfo, time_t now = 0);
// True when some value of the list is within 0.2 of x.
bool evAlreadyTaken(const std::vector<float>& list, float x);

// retrieveExif: fills a MetadataBuf (240 bytes), GpsBuf (96 bytes) and the
// orientation of a photograph of the given type code. Both buffers are
// cleared first, so a file without metadata leaves them zero.
void retrieveExif(void* metadataBuf, void* gpsBuf, int* orientation, const QString& path,
                  int typeCode);

// "%@" / "%d" formatting of the report texts, in order of the arguments.
QString fmt(const QString& format, const QStringList& args);

// The private folders' primitives, shared with the windowed program
// (PrivateFolders.h): the ending signals, the removal in a signal handler,
// the removal of what killed runs left, the folder lock.
using PrivateFolders::endingSignals;
using PrivateFolders::lockFolder;
using PrivateFolders::removeFolderAfterSignal;
using PrivateFolders::removeStaleFolders;

// A result file on its way to its name. It is written into a private
// folder of its own in the folder of `path` (".<root>-XXXXXX.tvpart", mode
// 0700, the root cut to 100 bytes on a character boundary), where only this
// run can add, replace or remove a file: the writers' own temporary files go
// there too. The folder is the replacing write's private folder
// (tv::PrivateFolder, wq_replace.h): the run holds a lock on it while the
// object lives; the folder and all in it go with the object, with
// PrivateFolders::removeAllAfterSignal() when a signal ends the run, and else with the next run
// that publishes into the same folder, which removes every such folder no living run holds (and
// never one that a living run holds), or with the windowed program's next start after a SIGKILL
// (the folder is noted as it is made).
//
// The writers and the metadata tool reach the file through the kept folder
// descriptor (hiddenPath() goes through /proc where it can), so a name
// swapped in the results folder meanwhile cannot redirect them. check() and
// publish() also refuse when the folder's name no longer leads to that
// folder or the written file is not a plain file: the run then ends with a
// reason, never a success.
//
// publish() gives the finished file the first free name: the path itself,
// else name_N.ext for the first N from 1 (with firstNumber 1 and up, the
// numbered names from that N only). A name is taken by linking the file to
// it, which never replaces a file: runs side by side never take the same
// name, and a final name only ever holds a whole file. Where the file system
// has no hard links, a rename that refuses to replace takes the name; where
// it has neither (FAT, shares through FUSE), the name is first created
// empty and exclusively, which reserves it, and the whole file is renamed
// over that reservation (never over a file that is not the empty
// reservation made by this call). Such a name holds the empty reservation
// for the moment between the two steps, which the caught signals wait for;
// only a SIGKILL just then can leave it empty. A file system without file
// modes or locks leaves the folder with the modes it gives, and unlocked:
// no other run then takes it as stale, since locking it fails for all.
class PendingResult {
  public:
    explicit PendingResult(const QString& path, int firstNumber = 0);
    ~PendingResult();
    PendingResult(const PendingResult&) = delete;
    PendingResult& operator=(const PendingResult&) = delete;

    // False, with error() the system's reason, when no file can be made in
    // the folder.
    bool ok() const { return dirFd_ >= 0; }
    int error() const { return error_; }
    // Why the file could not be made or published: the system's text, or
    // that the unfinished file was replaced meanwhile.
    QString reason() const;
    // Where the writer puts the file.
    const QString& hiddenPath() const { return hidden_; }
    // The private folder under its name in the results folder.
    const QString& folderPath() const { return folder_; }
    // True when the written file is still this run's: its folder's name
    // still leads to the folder made for it, and the file is a plain file.
    // Called before anything else reads or changes the file by its path.
    bool check();
    // The finished file under the first free name; that name, or empty
    // with reason() set (the file then still goes with the object).
    QString publish();

    // For tests: called at the start of every check(), as if another user
    // changed the results folder between the write and the publication.
    static void setCheckHook(std::function<void(const PendingResult&)> hook);
    // For tests: called with the reserved name's path just after a
    // reservation is made, as if another user changed it before the rename.
    static void setReservationHook(std::function<void(const QString&)> hook);

  private:
    bool make(const QByteArray& folder, const QByteArray& root, const QByteArray& ext);
    // 0 once the file is under `to`; EEXIST when the name is taken; else
    // the system's reason.
    int renameOverReservation(const QByteArray& to);
    void drop();
    QString path_, hidden_, folder_;
    QByteArray dirName_, fileName_;
    tv::PrivateFolder private_;
    int parentFd_ = -1, dirFd_ = -1;
    unsigned long long dev_ = 0, ino_ = 0;
    int firstNumber_ = 0;
    int error_ = 0;
    QString why_;  // the program's own words for a refusal of its own
    bool replaced_ = false;
};

// The bytes of `text` (UTF-8) cut to at most `maxBytes`, never inside a
// character.
QByteArray cutUtf8(const QByteArray& text, int maxBytes);

// ---- checks made before any photograph is loaded ----

// Why the results cannot go into `folder`: it does not exist, is not a
// folder, or no file can be created in it (the system's reason, found by
// creating and removing a private file there). Empty when they can.
QString outputFolderProblem(const QString& folder);
// False, with the report line "## The results folder <folder> cannot be
// used: <cause> - Batch stopped", when `folder` cannot take the results.
bool resultsFolderUsable(const QString& folder, BatchReport& report);

// The smallest width and height a processing method renders: the Zizudir
// Evoziviz's solver needs 10 pixels a side, the pyramid fusions (Natural,
// Interior) 4; every method needs at least two pixels, since a single one
// has no contrast to map.
int minimumSide(int method);
// The report line for photographs of w x h that are too small for `method`
// (named `methodName`); empty when they are not.
QString tooSmallLine(int method, const QString& methodName, int w, int h);
// "the picture is flat: ...", shared with the windows.
using tv::flatPictureWords;
// Why a rendering with `method` failed, from the operator's result `code`
// (memory aside, which has its own line): the meaning of the code as the
// operator documents it, else the code itself.
QString renderingFailureReason(int method, int code);
// "## Error when rendering with <methodName>: <why>" and the line end; the
// reason is left out when `why` is empty.
QString renderingErrorLine(const QString& methodName, const QString& why);

// The system's text for an errno value, for report lines ("No space left
// on device"); empty for 0.
QString systemError(int code);

// A step of a run that finds memory short (a buffer that cannot be had, an
// operator that answers -4) notes it on its own thread, with what it needed
// where that is known, so that the line reporting the step's failure says
// so even where the step's result code does not carry it.
struct MemoryShort {
    bool noted = false;
    int64_t need = 0;  // bytes; 0 when unknown
};
// Notes a shortfall; of several, the largest need is kept.
void noteMemoryShort(int64_t need = 0);
// What was noted on this thread since the last take; clears the note.
MemoryShort takeMemoryShort();
// "needs 45.6 MB" or "needs 1.6 GB"; empty for 0.
QString memoryNeedText(int64_t need);
// "out of memory (needs 45.6 MB)", or "out of memory" when the need is
// unknown.
QString outOfMemoryText(const MemoryShort& m);
// " (needs 45.6 MB)" for a line that already says memory ran out; empty
// when the need is unknown.
QString needSuffix(const MemoryShort& m);

}  // namespace tvbatch
