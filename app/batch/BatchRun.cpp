// The bracketed batch run: results folder, folder passes, sets, renderings
// and the report.
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cstring>
#include <optional>

#include "BracketedRun.h"
#include "BatchInternal.h"
#include "FileUtils.h"
#include "StringUtils.h"
#include "Manip.h"
#include "MetaData.h"
#include "wq_align.h"
#include "wq_metadata.h"
#include "wq_radiance.h"
#include "wq_tiffinfo.h"
#include "wq_workdiv.h"

namespace tvbatch {

// How a file is shown in the report: its path under the source folder,
// else the whole path.
QString shownName(const QString& path, const QString& sourcePath) {
    const QString base = sourcePath.endsWith('/') ? sourcePath : sourcePath + '/';
    if (!sourcePath.isEmpty() && path.startsWith(base)) return path.mid(base.size());
    return path;
}

namespace {
QString shortRootName(const QString& root) {
    if (root == "Zizudir Evoziviz") return "Evoziviz";
    if (root == "Zode Zidezivava") return "Zidezivava";
    if (root == "Devareze Rivudorid") return "Rivudorid";
    if (root == "Ravu Radedovo") return "Radedovo";
    if (root == "Fusion/Natural") return "Natural";
    if (root == "Fusion/Intensive") return "Intensive";
    if (root == "Fusion/Interior") return "Interior";
    return QString();
}
// Names every file of the folder pass that no set uses, with why (no
// photograph, the file type filter, the frames of the advanced selection,
// unreadable, left over after the last whole set). These are notes: the
// run's sets decide its status line, which counts no warnings.
void reportUnusedFiles(const BatchOptions& options, const SetLists& lists, BatchReport& report) {
    qsizetype used = 0;
    for (int n : lists.bracketList) used += std::max(n, 0);
    used = std::min(used, lists.filteredPathList.size());
    const QSet<QString> inSets(lists.filteredPathList.begin(),
                               lists.filteredPathList.begin() + used);
    const QSet<QString> leftOver(lists.filteredPathList.begin() + used,
                                 lists.filteredPathList.end());
    const bool advanced = options.advancedBrackets && lists.hasAdvancedSelection;
    const QSet<QString> selected(lists.advancedSelectPathList.begin(),
                                 lists.advancedSelectPathList.end());
    static const char* const kFilterNames[] = {"All", "TIFF", "JPEG", "PSD", "RAW"};
    // Interleaved subfolders give the list as many files of each as the
    // smallest one holds: the files after those are the folder's too.
    const bool interleaved =
        options.processSubfolders && options.subfolderProcess == 1 && !options.sourcePath.isEmpty();
    QStringList files = lists.pathList;
    // The run refuses a folder holding a name that is not valid UTF-8 before
    // it makes a set; one given since is named too, never left out unsaid.
    QStringList refused;
    if (interleaved)
        for (const QString& sub : listSubfolders(options.sourcePath, &refused))
            files += listRegularFiles(sub, &refused);
    for (const QString& path : refused)
        report.append(fmt("## Note: %@ was not used - its name is not valid UTF-8\r\n",
                          {shownName(path, options.sourcePath)}));
    const QSet<QString> listed(lists.pathList.begin(), lists.pathList.end());
    QSet<QString> named;
    for (const QString& path : files) {
        if (inSets.contains(path) || named.contains(path)) continue;
        named.insert(path);
        const int code = determineTypeFichier(path);
        QString why;
        if (code < 1) {
            why = "it is not a photograph the batch reads";
        } else if (!listed.contains(path)) {
            why = "its subfolder holds more files than the smallest subfolder";
        } else if (!filterPasses(options.filter, code)) {
            why = fmt("the file type filter keeps %@ files only",
                      {kFilterNames[std::clamp(options.filter, 0, 4)]});
        } else {
            if (leftOver.contains(path)) {
                why = options.bracketsIndex > 0 && !advanced
                          ? fmt("left over after the last whole set of %d",
                                {QString::number(options.bracketsIndex + 1)})
                          : QString("left over after the last whole set");
            } else if (advanced && selected.contains(path)) {
                why = "its set holds a photograph the file type filter leaves out";
            } else if (advanced && options.advancedPartialSelect) {
                why = "not among the frames chosen in the advanced selection";
            } else if (advanced) {
                why = "in no set the automatic detection found";
            } else {
                why = "in no set";
            }
            // A photograph that cannot be read says so, whatever else kept
            // it out of the sets.
            if (const QString bad = photographProblem(path, code); !bad.isEmpty()) {
                why = bad + "; " + why;
            }
        }
        report.append(
            fmt("## Note: %@ was not used - %@\r\n", {shownName(path, options.sourcePath), why}));
    }
}

}  // namespace

QString BracketedRun::renderingLabel(const RenderingEntry& entry, int listCount) {
    if (entry.settingType == "Preset" || entry.settingType == "User Preset") {
        if (listCount < 2) return QString();
        QString name = entry.presetName;
        if (name.size() >= 2 && name[name.size() - 2] == ' ') name.remove(name.size() - 2, 1);
        name.replace(' ', '_');
        name.remove('/');
        return name;
    }
    if (entry.settingType == "Custom Settings") {
        const QString root = customSettingsRootName(entry.presetMethod);
        const QString shortName = shortRootName(root);
        const int from = int(root.size() + QString("Custom Settings").size() + 2);
        if (shortName.size() >= 2 && entry.presetName.size() > from)
            return shortName + entry.presetName.mid(from);
        return QString();
    }
    return QString();
}

QString BracketedRun::hdrFileName(int namingOption, const QString& zeroPad, int setNumber,
                                  const QString& suffix, const QString& ext, const QString& nomHDRI,
                                  int imageCount, const QString& fromImageName) {
    const QString num = QString::number(setNumber);
    switch (namingOption) {
        case 2:
        case 4:
            return zeroPad + num + suffix + ext;
        case 3:
        case 5:
            return nomHDRI + suffix + ext;
        default:
            return "Set" + zeroPad + num + QString::number(imageCount) + fromImageName + suffix +
                   ext;
    }
}

QString BracketedRun::resultFileName(int namingOption, const QString& zeroPad, int setNumber,
                                     const QString& label, const QString& suffix,
                                     const QString& ext, const QString& nomHDRI, int imageCount,
                                     const QString& fromImageName) {
    const QString num = QString::number(setNumber);
    switch (namingOption) {
        case 2:
            return zeroPad + num + label + suffix + ext;
        case 3:
        case 5:
            return nomHDRI + label + suffix + ext;
        case 4:
            return zeroPad + num + suffix + ext;
        default:
            return "Set" + zeroPad + num + label + QString::number(imageCount) + fromImageName +
                   suffix + ext;
    }
}

bool BracketedRun::stopCheck(RunCounts& counts) {
    if (stopBatch.load() == 0) return false;
    report.append("*** Batch stopped by user");
    counts.stopped = true;
    return true;
}

RunCounts BracketedRun::runBatch() {
    QElapsedTimer timer;
    timer.start();
    RunCounts counts;
    const QString resExt = options.saveAs == 2 ? ".jpg" : ".tif";
    const int jpegFlag = options.saveAs == 2 ? 1 : 0;
    const QString hdrExt = (options.saveHDR == 1 && options.generateHDR) ? ".exr" : ".hdr";
    openExrFlag = hdrExt == ".exr";
    if (stopBatch.load() != 0) return counts;

    QString zeroPad = "0";
    evSpacing_ = 0;
    std::vector<QString> folders;
    const bool perFolder = options.processSubfolders && options.subfolderProcess == 0;
    // The sets first: a name the listing cannot take stops the run before
    // anything is read or written (sets made around it would group other
    // photographs).
    auto refusedListing = [&](const QString& folder, const QStringList& refused) {
        report.append(fmt("## Error: %@ - Batch stopped\r\n",
                          {refusedFolderText(folder, refused).replace('\n', "\r\n")}));
        counts.errors = 1;
        counts.processed = 0;
        return counts;
    };
    if (perFolder) {
        if (lists.arrFolders.isEmpty() && !options.sourcePath.isEmpty()) {
            getAndSetPathListFromFolder(options.sourcePath, options, lists);
            if (!lists.refused.isEmpty()) return refusedListing(options.sourcePath, lists.refused);
        }
        for (const QString& f : lists.arrFolders) folders.push_back(f);
    } else {
        if (lists.pathList.isEmpty() && !options.sourcePath.isEmpty()) {
            int idx = options.bracketsIndex;
            getAndSetPathListFromFolder(options.sourcePath, options, lists, &idx);
            if (!lists.refused.isEmpty()) return refusedListing(options.sourcePath, lists.refused);
            options.bracketsIndex = idx;
        }
        folders.push_back(QString());
    }

    populateFinishingTouchData();
    if (options.processSubfolders || options.destinationCustom) {
        resPath = options.destPath;
    } else {
        const QString base = QDir(options.destPath).filePath("TonvantaraResults");
        QString candidate;
        for (int n = 1;; ++n) {
            candidate = base + QString::number(n);
            if (!QFileInfo(candidate).isDir()) break;
        }
        if (!QDir().mkpath(candidate) || !QFileInfo(candidate).isDir()) {
            report.append(QString("%1 %2 %3")
                              .arg("## Could not create directory", candidate, "- Batch stopped"));
            counts.errors = 1;
            counts.processed = 0;
            return counts;
        }
        resPath = candidate;
    }
    // Checked before any photograph is loaded, so that a missing or
    // read-only folder is not found only when the first result is saved.
    if (!resultsFolderUsable(resPath, report)) {
        counts.errors = 1;
        return counts;
    }

    for (size_t fi = 0; fi < folders.size(); ++fi) {
        if (perFolder) {
            QStringList refused;
            lists.pathList = listRegularFiles(folders[fi], &refused);
            lists.hasAdvancedSelection = false;
            // Each subfolder is a set of its own: the others go on, and the
            // set numbers stay those of their folders.
            if (!refused.isEmpty()) {
                report.append(fmt("## Error: %@ - this subfolder was not processed\r\n\r\n",
                                  {refusedFolderText(folders[fi], refused).replace('\n', "\r\n")}));
                ++counts.errors;
                continue;
            }
        }
        filterFileList(options, lists);
        const bool noSet = lists.bracketList.empty() || lists.bracketList[0] < 1;
        if (!noSet) reportUnusedFiles(options, lists, report);
        if (noSet) {
            QString text = "## The batch could not find bracketed images to process.";
            const int perSet = options.bracketsIndex + 1;
            if (!options.advancedBrackets && lists.pathList.size() >= 2 &&
                lists.pathList.size() < perSet && !options.processSubfolders)
                text =
                    fmt("## The number of images to process at a time is set to %d while the batch "
                        "found only %d images in the source location.",
                        {QString::number(perSet), QString::number(lists.pathList.size())});
            if (options.advancedBrackets)
                text = options.advancedPartialSelect
                           ? "## The batch could not find bracketed images to process with the "
                             "advanced selection."
                           : "## The batch automatic detection could not find bracketed images to "
                             "process.";
            if (options.processSubfolders)
                text =
                    "## The 'Process subfolders' option is checked, but the batch could not find "
                    "bracketed images to process in the subfolders.";
            report.append(text + "\r\n\r\n");
            reportUnusedFiles(options, lists, report);
            ++counts.errors;
            continue;
        }
        int start = 0;
        for (size_t i = 0; i < lists.bracketList.size(); ++i) {
            const int n = lists.bracketList[i];
            if (start + n > lists.filteredPathList.size()) break;
            // With subfolders (each on its own or interleaved) the sets are
            // numbered by the folder they come from, counted from 0.
            const int setNumber = options.processSubfolders ? int(fi) : int(i) + 1;
            if (setNumber > 9) zeroPad = QString();
            const bool stop =
                processSet(int(i), start, n, setNumber, counts, resExt, jpegFlag, hdrExt, zeroPad);
            start += n;
            if (stop) {
                imagesBufData.clear();
                imagesBufData.shrink_to_fit();
                qInfo("Batch took  %1.2f  seconds", timer.elapsed() / 1000.0);
                return counts;
            }
        }
    }
    imagesBufData.clear();
    imagesBufData.shrink_to_fit();
    qInfo("Batch took  %1.2f  seconds", timer.elapsed() / 1000.0);
    return counts;
}

void BracketedRun::endBatch(const RunCounts& counts) {
    if (counts.stopped || stopBatch.load() != 0) {
        stopBatch.store(0);
        return;
    }
    if (counts.processed < 1) {
        report.append("*** Batch could not proceed");
        return;
    }
    if (counts.errors > 0 || counts.warnings > 0)
        report.append(fmt("*** Batch completed - %d error(s)  %d warning(s)\r\n",
                          {QString::number(counts.errors), QString::number(counts.warnings)}));
    else
        report.append("*** Batch successfully completed ***\r\n");
    report.append(fmt("Results are in:\r%@\r\n", {resPath}));
}

// ---------------------------------------------------------------- one set

// One bracketed set, step by step. What a step finds (the set's file type,
// metadata, profile, exposure source and HDR file), the later steps read.
struct BracketedRun::SetSteps {
    SetSteps(BracketedRun& owner, int start, int n, int setNumber, RunCounts& counts,
             const QString& resExt, int jpegFlag, const QString& hdrExt, const QString& zeroPad)
        : run(owner),
          counts(counts),
          paths(owner.lists.filteredPathList.mid(start, n)),
          start(start),
          n(n),
          setNumber(setNumber),
          resExt(resExt),
          jpegFlag(jpegFlag),
          hdrExt(hdrExt),
          zeroPad(zeroPad),
          relEV(size_t(n), 0.0f) {}

    BracketedRun& run;
    const BatchOptions& options() const { return run.options; }
    RunCounts& counts;
    const QStringList paths;
    const int start, n, setNumber;
    const QString& resExt;
    const int jpegFlag;
    const QString& hdrExt;
    const QString& zeroPad;

    int code = 0;          // file type of the first photograph
    int setErrors = 0;     // errors that drop the set before it is loaded
    int exposureFlag = 1;  // 1: the exposures come from the photographs' EXIF
    MetadataBuf meta{};
    GpsBuf gps{};
    QByteArray profile, iptc;
    int iccLength = 0, iptcLength = 0, dpi = 0, orientation = 0;
    int firstIcc = 0;
    int longest = 0;              // longest base name after the first photograph's
    std::vector<float> relEV;     // relative exposure value of each photograph
    QList<QByteArray> allBlocks;  // MetadataBuf of each photograph
    QVariantMap lensInfo;
    bool haveLensInfo = false;
    int lensIndex = -1;
    bool hdrNeeded = false;  // a rendering tone-maps the merged image
    QString hdrPath;
    bool merged = false;                      // the merge gave its image
    bool hdrIsTemporary = false;              // the HDR file serves the renderings only
    std::optional<PendingResult> hdrPending;  // the HDR file until it is published or goes

    bool process();
    void clearSetState();
    void checkFileTypes();
    void announce();
    void chooseExposureSource();
    void readMetadata();
    void readHeader(int j);
    void readExif(int j);
    void readLensInfo(const QString& path, MetadataBuf& block);
    void needsHdr();
    void pickMedian();
    void decideExposures();
    void nameSet();
    bool load();
    void noteEstimatedExposures();
    bool reduceNoise();
    bool align();
    void outOfMemory();
    void reloadMedianMetadata();
    bool mergeAndStopCheck();
    void mergeAndSaveHdr();
    // `why` receives the words of an OpenEXR save's failure, when it has any.
    bool saveHdr(const QByteArray& merged, QString* why);
    bool renderAndStopCheck();
    void render(const RenderingEntry& entry, int listCount, int fusionBits);
    void saveRendering(const RenderingEntry& entry, const QString& label, const QString& name,
                       int fusionBits, RenderResult& r);
    void removeTemporaryHdr();
};

bool BracketedRun::processSet(int setIndex, int start, int n, int setNumber, RunCounts& counts,
                              const QString& resExt, int jpegFlag, const QString& hdrExt,
                              QString& zeroPad) {
    (void)setIndex;
    SetSteps set(*this, start, n, setNumber, counts, resExt, jpegFlag, hdrExt, zeroPad);
    return set.process();
}

// The steps in order; true when a stop was asked for.
bool BracketedRun::SetSteps::process() {
    clearSetState();
    // The set's loading line comes first: what is said about the set
    // follows the line that names it.
    code = determineTypeFichier(paths[0]);
    announce();
    checkFileTypes();
    chooseExposureSource();
    readMetadata();
    needsHdr();
    pickMedian();
    if (hdrNeeded || options().generateHDR) decideExposures();
    nameSet();
    if (!load()) return false;
    noteEstimatedExposures();
    // A step that ran out of memory ends the set: what it left is not the
    // set the next steps are meant for.
    if (options().noiseReduction && !reduceNoise()) return false;
    if (options().align && !align()) return false;
    reloadMedianMetadata();
    if (mergeAndStopCheck()) return true;
    // Nothing is rendered from a set whose merge failed.
    if ((hdrNeeded || options().generateHDR) && !merged) {
        removeTemporaryHdr();
        return false;
    }
    if (!(options().generateHDR && options().skipTonemapping) && renderAndStopCheck()) return true;
    removeTemporaryHdr();
    return false;
}

// 1. Nothing of the previous set is carried over.
void BracketedRun::SetSteps::clearSetState() {
    run.nomHDRI_.clear();
    run.commonStr_.clear();
    run.fromImageName_.clear();
    run.ghostingMaskInfo.clear();
    run.flip = run.bps = run.spp = run.kMax = run.jMax = run.iMax = 0;
    run.hdrImageData.clear();
}

// 2. Photographs of different file types cannot be combined; the set goes
// through the metadata steps and is dropped before loading.
void BracketedRun::SetSteps::checkFileTypes() {
    for (int j = 1; j < n; ++j)
        if (determineTypeFichier(paths[j]) != code) {
            run.report.append(
                fmt("## Can not combine %d images in set # %d - Image files do not have the same "
                    "file extension.\r\n",
                    {QString::number(n), QString::number(setNumber)}));
            ++setErrors;
            ++counts.errors;
        }
}

// 3 and 4. The "from_" part of the names and the loading line.
void BracketedRun::SetSteps::announce() {
    QString first = baseName(paths[0]);
    if (first.size() > 16) first = first.left(16);
    run.fromImageName_ = fmt("from_%@", {first});
    if (code >= 10)
        run.report.append(fmt("> Loading and decoding %d RAW files starting from %@ \r\n",
                              {QString::number(n), fileName(paths[0])}));
    else
        run.report.append(fmt("> Loading %d images starting from %@ \r\n",
                              {QString::number(n), fileName(paths[0])}));
}

// 5. The exposures come from the EXIF unless the user said not to use it.
void BracketedRun::SetSteps::chooseExposureSource() {
    if (options().forceEV) exposureFlag = options().evCellTag == 1 ? 0 : 1;
    run.linear = 0;
    run.rawColorScalingNoHL = 0;
}

// 6. Metadata pass over the photographs in set order.
void BracketedRun::SetSteps::readMetadata() {
    run.arrDeltaT.clear();
    for (int j = 0; j < n; ++j) {
        readHeader(j);
        readExif(j);
    }
}

// The first photograph gives the profile, resolution, orientation and the
// name root; a later one with a profile of another length leaves the
// results without one, and its name narrows the common start of the names.
void BracketedRun::SetSteps::readHeader(int j) {
    const QString& path = paths[j];
    int32_t rec[13] = {};
    int icc = 0;
    if (code >= 1 && code <= 3) {
        readHeaderRecord(path, code, rec);
        icc = rec[6];
    } else if (code >= 10) {
        icc = builtInProfileLength(options().outColor);
    }
    if (j == 0) {
        firstIcc = icc;
        if (code >= 10)
            profile = builtInProfile(options().outColor);
        else
            profile = readProfile(path, code, icc);
        iccLength = profile.isEmpty() ? 0 : int(profile.size());
        dpi = rec[4];
        orientation = rec[10];
        run.nomfic0_ = baseName(path);
    } else {
        if (icc != firstIcc) iccLength = 0;
        const QString b = baseName(path);
        if (j == 1)
            run.commonStr_ = StringUtils::debutCommun(run.nomfic0_, b, 2);
        else if (!run.commonStr_.isEmpty())
            run.commonStr_ = StringUtils::debutCommun(run.commonStr_, b, 2);
        longest = std::max<int>(longest, int(b.size()));
    }
}

// The photograph's EXIF, exposure and (first photograph) GPS and IPTC; a
// photograph without exposure data makes the exposures unknown.
void BracketedRun::SetSteps::readExif(int j) {
    const QString& path = paths[j];
    MetadataBuf block;
    GpsBuf g;
    int orient = 0;
    retrieveExif(&block, &g, &orient, path, code);
    if (code == 2) orientation = orient;
    const QByteArray data(reinterpret_cast<const char*>(&block), sizeof block);
    allBlocks << data;
    relativeEVfromExifBuf(&block, &relEV[j]);
    if (j == 0) {
        run.gpsData = QByteArray(reinterpret_cast<const char*>(&g), sizeof g);
        iptc = readIptc(path, block.v, iptcLength);
        addKeyword(iptc, iptcLength);
    }
    const int scan = MetaData::scanExif(data);
    if (scan == 0) exposureFlag = 0;
    if (scan == 2) run.linear = 1;
    if (scan != 0) run.arrDeltaT << data;
    if (j == 0 && code >= 10 && options().lensCorrection) readLensInfo(path, block);
    meta = block;
}

// The lens of a raw set's first photograph, and whether the lens database
// knows exactly that lens.
void BracketedRun::SetSteps::readLensInfo(const QString& path, MetadataBuf& block) {
    const int32_t* v = block.v;
    lensInfo["FocalLength"] = v[MB_FOCAL_DEN] > 0 ? float(v[MB_FOCAL_NUM] / v[MB_FOCAL_DEN]) : 0.0f;
    lensInfo["Aperture"] =
        v[MB_FNUMBER_DEN] > 0 ? float(v[MB_FNUMBER_NUM] / v[MB_FNUMBER_DEN]) : 0.0f;
    QByteArray lens(reinterpret_cast<const char*>(mb_lens(&block)), 64);
    lens.append('\0');
    QByteArray model(reinterpret_cast<const char*>(mb_model(&block)), 64);
    model.append('\0');
    lensInfo["LensInfo"] = lens;
    lensInfo["CameraModel"] = model;
    haveLensInfo = true;
    const QVariantMap answer = MetaData::getMatchingAndCompatibleLensesForFile(path, lensInfo);
    if (answer.value("LensesFoundStatus").toString() == "UniqueExactMatch") lensIndex = 0;
}

// 7. A tone-mapping rendering needs the merged image.
void BracketedRun::SetSteps::needsHdr() {
    for (const RenderingEntry& e : options().renderings)
        if (e.presetMethod >= 1 && e.presetMethod <= 4) hdrNeeded = true;
}

// 8. The middle photograph by exposure gives the results' EXIF and the
// source of their metadata copy.
void BracketedRun::SetSteps::pickMedian() {
    std::vector<int32_t> order(n);
    fClassementCroissant(n, relEV.data(), order.data());
    int med = order[n / 2];
    if (med < 0 || med >= n) med = 0;
    run.medianImagePath = paths[med];
    run.exifSavedData = allBlocks[med];
}

// 9. Two photographs in a row with the same exposure make the exposures
// unknown; unknown exposures take the spacing the user chose, if any.
void BracketedRun::SetSteps::decideExposures() {
    int duplicates = 0;
    if (exposureFlag == 1 && run.arrDeltaT.size() >= 2) {
        for (int k = 1; k < run.arrDeltaT.size(); ++k) {
            const int32_t* a = reinterpret_cast<const int32_t*>(run.arrDeltaT[k - 1].constData());
            const int32_t* b = reinterpret_cast<const int32_t*>(run.arrDeltaT[k].constData());
            if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3] && a[5] == b[5])
                ++duplicates;
        }
    }
    if (exposureFlag == 0 || duplicates > 0) {
        exposureFlag = 0;
        if (options().forceEV) {
            const int a = options().evIndex;
            static const float frac[4] = {0.0f, 0.333f, 0.5f, 0.667f};
            run.evSpacing_ = float((a + 1) / 4) + frac[(a + 1) % 4];
        }
    }
    run.noteReason_ =
        duplicates > 0
            ? "Two or more photos in the bracketed set have the same exposure information"
            : "Could not find EXIF data in source photos";
}

// 10. The set's name: the sorted names joined without their common start,
// or "<first>And<n-1>more" when that would be long or unclear.
void BracketedRun::SetSteps::nameSet() {
    QStringList sorted = paths;
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        return fileName(a).compare(fileName(b), Qt::CaseInsensitive) < 0;
    });
    if (!run.commonStr_.isEmpty() && longest < run.commonStr_.size() + 8) {
        run.nomHDRI_ = baseName(sorted[0]);
        for (int k = 1; k < sorted.size(); ++k) {
            QString b = baseName(sorted[k]);
            if (b.startsWith(run.commonStr_)) b = b.mid(run.commonStr_.size());
            run.nomHDRI_ += "_" + b;
        }
    }
    if (n > 7 || run.nomHDRI_.isEmpty() || options().namingOption == 5)
        run.nomHDRI_ = QString("%1And%2more").arg(run.nomfic0_).arg(n - 1);
}

// 11. The pixels; false when the set is dropped (mixed file types are never
// decoded).
bool BracketedRun::SetSteps::load() {
    int loadErrors = 0;
    if (setErrors == 0)
        loadErrors = run.loadImagesBufData(n, start, code, orientation, lensIndex,
                                           haveLensInfo ? &lensInfo : nullptr);
    counts.errors += loadErrors;
    if (loadErrors + setErrors == 0) return true;
    // The lines above say why; this one says which set goes, so that a
    // reader sees the run went on with the others.
    run.report.append(fmt("## Set # %d (%d images starting from %@) was not processed\r\n",
                          {QString::number(setNumber), QString::number(n), fileName(paths[0])}));
    return false;
}

// 12. Exposures that will be estimated are noted in the report.
void BracketedRun::SetSteps::noteEstimatedExposures() {
    if (run.evSpacing_ == 0 && exposureFlag == 0)
        run.report.append(QString("%1 %2 - %3\r\n")
                              .arg("## Note:",
                                   run.noteReason_.isEmpty()
                                       ? "Could not find EXIF data in source photos"
                                       : run.noteReason_,
                                   "Exposure Values will be estimated."));
}

// The line of a set that a step of it could not have the memory for.
void BracketedRun::SetSteps::outOfMemory() {
    run.report.append(fmt("## Not enough memory to process bracketed set # %d%@\r\n",
                          {QString::number(setNumber), needSuffix(takeMemoryShort())}));
    ++counts.errors;
}

// 13. Noise reduction of the sources, in place; false when memory ran out.
bool BracketedRun::SetSteps::reduceNoise() {
    run.report.append("> Reducing noise...\r\n");
    takeMemoryShort();
    if (run.reduceNoiseSource(exposureFlag, run.evSpacing_) != -4) return true;
    outOfMemory();
    return false;
}

// 14. Alignment. Memory running out ends the set (false): the photographs
// may be partly resampled. Any other failure leaves them as they were; it
// is logged and the set goes on unaligned.
bool BracketedRun::SetSteps::align() {
    run.report.append("> Aligning images...\r\n");
    const int cropFlag = options().crop ? 0 : 1;
    int io[2] = {cropFlag, 0};
    const float shift = options().maxShiftPercent;
    const int r =
        rt_align(options().nbProc, int(run.iMax * shift / 100), int(run.jMax * shift / 100),
                 options().perspective ? 1 : 0, run.kMax, run.iMax, run.jMax, run.spp, run.bps, io,
                 run.imagesBufData.data(), nullptr);
    if (r == -4) {
        // Its work image is the least the alignment needs.
        takeMemoryShort();
        noteMemoryShort(int64_t(run.iMax) * run.jMax * run.spp * (run.bps / 8));
        outOfMemory();
        return false;
    }
    if (r < 0) {
        qWarning("Batch alignment could not proceed - returned code is:  %d", r);
    } else if (options().crop && io[0] >= 1 && io[1] >= 1 && io[0] <= run.iMax &&
               io[1] <= run.jMax) {
        run.iMax = io[0];
        run.jMax = io[1];
        run.imagesBufData.resize(size_t(int64_t(run.iMax) * run.jMax * run.spp * run.bps / 8) *
                                 run.kMax);
    }
    return true;
}

// 15. Every file written from here carries the middle photograph's EXIF
// and the first photograph's GPS.
void BracketedRun::SetSteps::reloadMedianMetadata() {
    if (run.exifSavedData.size() == int(sizeof meta))
        std::memcpy(&meta, run.exifSavedData.constData(), sizeof meta);
    if (run.gpsData.size() == int(sizeof gps))
        std::memcpy(&gps, run.gpsData.constData(), sizeof gps);
}

// 16. The merge step when a rendering or the HDR file needs it, then the
// stop check; true when a stop was asked for.
bool BracketedRun::SetSteps::mergeAndStopCheck() {
    if (hdrNeeded || options().generateHDR) mergeAndSaveHdr();
    if (!run.stopCheck(counts)) return false;
    removeTemporaryHdr();
    return true;
}

// The merged image written as the set's HDR file (OpenEXR or Radiance).
void BracketedRun::SetSteps::mergeAndSaveHdr() {
    if (options().generateHDR)
        run.report.append(
            fmt("> Merging %d source images into HDR file...\r\n", {QString::number(run.kMax)}));
    const QString name =
        hdrFileName(options().namingOption, zeroPad, setNumber, options().namingSuffix, hdrExt,
                    run.nomHDRI_, n, run.fromImageName_);
    // Written under a hidden name; a file asked for gets its final name once
    // whole, one that only serves the renderings stays hidden until it goes.
    PendingResult& pending = hdrPending.emplace(QDir(run.resPath).filePath(name));
    hdrPath = pending.hiddenPath();
    const QByteArray image =
        run.processGenerateHDR(exposureFlag, run.evSpacing_, iccLength,
                               reinterpret_cast<const uint8_t*>(profile.constData()));
    if (image.isEmpty()) {
        const MemoryShort shortOf = takeMemoryShort();
        if (shortOf.noted) {
            noteMemoryShort(shortOf.need);
            outOfMemory();
        } else {
            run.report.append("## Error when processing HDR merge\r\n");
            ++counts.errors;
        }
        return;
    }
    merged = true;
    QString why;
    const bool written = pending.ok() && saveHdr(image, &why);
    bool saved = written;
    if (saved && options().generateHDR) {
        hdrPath = pending.publish();
        saved = !hdrPath.isEmpty();
        if (saved) counts.written << hdrPath;
    }
    if (!saved && options().generateHDR && run.stopBatch.load() == kStopClosing)
        counts.notKept << name;
    if (saved) {
        hdrIsTemporary = !options().generateHDR;
        // A merged image written counts as processed, also when it only
        // serves the renderings.
        ++counts.processed;
    } else if (run.openExrFlag && pending.ok() && !written) {
        // The merge succeeded: it is the OpenEXR file that could not be saved.
        run.report.append("## Error when saving OpenEXR image" +
                          (why.isEmpty() ? QString() : ": " + why) + "\r\n");
        ++counts.errors;
    } else {
        run.report.append("## Error when processing HDR merge");
        ++counts.errors;
    }
}

bool BracketedRun::SetSteps::saveHdr(const QByteArray& merged, QString* why) {
    // The converter is ended as the window closes.
    if (run.openExrFlag) {
        const int status = FileUtils::saveAsExr(merged, run.iMax, run.jMax, hdrPath, why, [this] {
            return run.stopBatch.load() == kStopClosing;
        });
        if (status > 0 && why->isEmpty())
            *why = QStringLiteral(
                       "the OpenEXR converter wq_exr2 failed with exit status %1 (its words are "
                       "in the log)")
                       .arg(status);
        return status == 0;
    }
    char profileName[33] = {};
    if (iccLength > 0)
        get_profile_name(iccLength, reinterpret_cast<const uint8_t*>(profile.constData()),
                         profileName);
    return wq_io_rgbe_write(QFile::encodeName(hdrPath).constData(), run.iMax, run.jMax, &meta,
                            profileName, reinterpret_cast<const uint8_t*>(merged.constData())) > 0;
}

// 17. One rendering per entry of the list, each followed by the stop check;
// true when a stop was asked for.
bool BracketedRun::SetSteps::renderAndStopCheck() {
    const int fusionBits = run.bps == 16 ? 16 : (options().saveAs == 0 ? 16 : 8);
    const int listCount = int(options().renderings.size());
    for (int e = 0; e < listCount; ++e) {
        const RenderingEntry entry = options().renderings[e];
        if (entry.presetMethod < 1 || entry.presetMethod > 15 || entry.presetName.isEmpty())
            continue;
        render(entry, listCount, fusionBits);
        if (run.stopCheck(counts)) {
            removeTemporaryHdr();
            return true;
        }
    }
    return false;
}

void BracketedRun::SetSteps::render(const RenderingEntry& entry, int listCount, int fusionBits) {
    const QString root = customSettingsRootName(entry.presetMethod);
    const QString label = renderingLabel(entry, listCount);
    const QString name =
        resultFileName(options().namingOption, zeroPad, setNumber, label, options().namingSuffix,
                       resExt, run.nomHDRI_, n, run.fromImageName_);
    const bool fusion =
        root == "Fusion/Natural" || root == "Fusion/Intensive" || root == "Fusion/Interior";
    run.report.append(fmt("> %@%@ %@ ...\r\n",
                          {fusion ? "Fusing with" : "Tone Mapping with",
                           entry.settingType == "Preset" ? " Preset" : " ", entry.presetName}));
    RenderResult r =
        run.hdrProcessBracketWithPreset(entry, exposureFlag == 1 ? run.evSpacing_ : -1, hdrPath);
    if (r.ok()) {
        saveRendering(entry, label, name, fusionBits, r);
        return;
    }
    const int c = r.code >= 0 ? -1 : r.code;
    const MemoryShort shortOf = takeMemoryShort();
    if (c == -4 || shortOf.noted)
        run.report.append(fmt("## Not enough memory to process bracketed set # %d%@\r\n",
                              {QString::number(setNumber), needSuffix(shortOf)}));
    else
        run.report.append(renderingErrorLine(entry.presetName, r.why));
    ++counts.errors;
}

// The rendering saved with the set's metadata, and its custom settings
// beside it when asked for.
void BracketedRun::SetSteps::saveRendering(const RenderingEntry& entry, const QString& label,
                                           const QString& name, int fusionBits, RenderResult& r) {
    const int bits = entry.presetMethod < 10 ? (options().saveAs == 0 ? 16 : 8) : fusionBits;
    QString written;
    const int w = run.saveResultImage(
        QDir(run.resPath).filePath(name), jpegFlag, entry.presetMethod, entry.presetParam, dpi,
        orientation, iccLength, reinterpret_cast<const uint8_t*>(profile.constData()), &meta, &gps,
        iptcLength, reinterpret_cast<const uint8_t*>(iptc.constData()), r.bits > 0 ? r.bits : bits,
        r.image, &written, nullptr, &counts.warnings);
    if (w > 0) {
        ++counts.processed;
        counts.written << written;
    } else {
        // A result that could not be written is a failure.
        run.report.append(run.saveError.isEmpty()
                              ? fmt("## Could not save %@\r\n", {name})
                              : fmt("## Could not save %@: %@\r\n", {name, run.saveError}));
        ++counts.errors;
        if (run.stopBatch.load() == kStopClosing) counts.notKept << name;
    }
    if (options().saveCustomSettings && entry.settingType == "Custom Settings" && !label.isEmpty())
        run.writeXMP(QDir(run.resPath).filePath(label + ".xmp"), entry.presetMethod,
                     entry.presetParam);
}

// An HDR file that only served the renderings is deleted.
void BracketedRun::SetSteps::removeTemporaryHdr() {
    // An unpublished one goes with its private folder.
    hdrPending.reset();
    hdrIsTemporary = false;
}

}  // namespace tvbatch
