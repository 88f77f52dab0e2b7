// The bracketed batch run: results folder, folder passes, sets, renderings
// and the report.
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

#include "BracketedRun.h"
#include "BatchInternal.h"
#include "FileUtils.h"
#include "Manip.h"
#include "MetaData.h"
#include "wq_align.h"
#include "wq_metadata.h"
#include "wq_radiance.h"
#include "wq_tiffinfo.h"
#include "wq_workdiv.h"

namespace tvbatch {

namespace {
QString rootNameForMethod(int method) {
    switch (method) {
        case 1:
            return "Zizudir Evoziviz";
        case 2:
            return "Zode Zidezivava";
        case 3:
            return "Devareze Rivudorid";
        case 4:
            return "Ravu Radedovo";
        case 10:
            return "Fusion/Natural";
        case 11:
            return "Fusion/Intensive";
        case 15:
            return "Fusion/Interior";
        default:
            return QString();
    }
}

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
        const QString root = rootNameForMethod(entry.presetMethod);
        const QString shortName = shortRootName(root);
        const int from = int(root.size() + QString("Custom Settings").size() + 2);
        if (shortName.size() >= 2 && entry.presetName.size() > from)
            return shortName + entry.presetName.mid(from);
        return QString();
    }
    return QString();
}

QString BracketedRun::hdrFileName(int namingOption, const QString& zeroPad, int setNumber,
                                     const QString& suffix, const QString& ext,
                                     const QString& nomHDRI, int imageCount,
                                     const QString& fromImageName) {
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
    if (stopBatch.load() == 1) return counts;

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

    QString zeroPad = "0";
    evSpacing_ = 0;
    std::vector<QString> folders;
    const bool perFolder = options.processSubfolders && options.subfolderProcess == 0;
    if (perFolder) {
        if (lists.arrFolders.isEmpty() && !options.sourcePath.isEmpty())
            lists.arrFolders = listSubfolders(options.sourcePath);
        for (const QString& f : lists.arrFolders) folders.push_back(f);
    } else {
        if (lists.pathList.isEmpty() && !options.sourcePath.isEmpty()) {
            int idx = options.bracketsIndex;
            getAndSetPathListFromFolder(options.sourcePath, options, lists, &idx);
            options.bracketsIndex = idx;
        }
        folders.push_back(QString());
    }
    for (size_t fi = 0; fi < folders.size(); ++fi) {
        if (perFolder) {
            lists.pathList = listRegularFiles(folders[fi]);
            lists.hasAdvancedSelection = false;
        }
        filterFileList(options, lists);
        if (lists.bracketList.empty() || lists.bracketList[0] < 1) {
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
            ++counts.errors;
            continue;
        }
        int start = 0;
        for (size_t i = 0; i < lists.bracketList.size(); ++i) {
            const int n = lists.bracketList[i];
            if (start + n > lists.filteredPathList.size()) break;
            const int setNumber = perFolder ? int(fi) : int(i) + 1;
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

bool BracketedRun::processSet(int setIndex, int start, int n, int setNumber, RunCounts& counts,
                                 const QString& resExt, int jpegFlag, const QString& hdrExt,
                                 QString& zeroPad) {
    (void)setIndex;
    const QStringList paths = lists.filteredPathList.mid(start, n);
    nomHDRI_.clear();
    commonStr_.clear();
    fromImageName_.clear();
    ghostingMaskInfo.clear();
    flip = bps = spp = kMax = jMax = iMax = 0;
    hdrImageData.clear();
    int setErrors = 0;
    const int setPosition = setNumber;

    const int code = determineTypeFichier(paths[0]);
    for (int j = 1; j < n; ++j)
        if (determineTypeFichier(paths[j]) != code) {
            report.append(
                fmt("## Can not combine %d images in set # %d - Image files do not have the same "
                    "file extension.\r\n",
                    {QString::number(n), QString::number(setPosition)}));
            ++setErrors;
            ++counts.errors;
        }
    QString first = baseName(paths[0]);
    if (first.size() > 16) first = first.left(16);
    fromImageName_ = fmt("from_%@", {first});
    if (code >= 10)
        report.append(fmt("> Loading and decoding %d RAW files starting from %@ \r\n",
                          {QString::number(n), fileName(paths[0])}));
    else
        report.append(fmt("> Loading %d images starting from %@ \r\n",
                          {QString::number(n), fileName(paths[0])}));
    int exposureFlag = 1;
    if (options.forceEV) exposureFlag = options.evCellTag == 1 ? 0 : 1;
    linear = 0;
    rawColorScalingNoHL = 0;

    // Metadata pass.
    MetadataBuf meta;
    GpsBuf gps;
    std::memset(&meta, 0, sizeof meta);
    std::memset(&gps, 0, sizeof gps);
    QByteArray profile, iptc;
    int iccLength = 0, iptcLength = 0, dpi = 0, orientation = 0;
    int firstIcc = 0;
    int longest = 0;
    std::vector<float> relEV(n, 0.0f);
    QList<QByteArray> allBlocks;
    arrDeltaT.clear();
    QVariantMap lensInfo;
    bool haveLensInfo = false;
    int lensIndex = -1;
    for (int j = 0; j < n; ++j) {
        const QString& path = paths[j];
        int32_t rec[13] = {};
        int icc = 0;
        if (code >= 1 && code <= 3) {
            readHeaderRecord(path, code, rec);
            icc = rec[6];
        } else if (code >= 10) {
            icc = builtInProfileLength(options.outColor);
        }
        if (j == 0) {
            firstIcc = icc;
            if (code >= 10)
                profile = builtInProfile(options.outColor);
            else
                profile = readProfile(path, code, icc);
            iccLength = profile.isEmpty() ? 0 : int(profile.size());
            dpi = rec[4];
            orientation = rec[10];
            nomfic0_ = baseName(path);
        } else {
            if (icc != firstIcc) iccLength = 0;
            const QString b = baseName(path);
            if (j == 1)
                commonStr_ = debutCommun(nomfic0_, b, 2);
            else if (!commonStr_.isEmpty())
                commonStr_ = debutCommun(commonStr_, b, 2);
            longest = std::max<int>(longest, int(b.size()));
        }
        MetadataBuf block;
        GpsBuf g;
        int orient = 0;
        retrieveExif(&block, &g, &orient, path, code);
        if (code == 2) orientation = orient;
        const QByteArray data(reinterpret_cast<const char*>(&block), sizeof block);
        allBlocks << data;
        relativeEVfromExifBuf(&block, &relEV[j]);
        if (j == 0) {
            gpsData = QByteArray(reinterpret_cast<const char*>(&g), sizeof g);
            iptc = readIptc(path, block.v, iptcLength);
            addKeyword(iptc, iptcLength);
        }
        const int scan = MetaData::scanExif(data);
        if (scan == 0) exposureFlag = 0;
        if (scan == 2) linear = 1;
        if (scan != 0) arrDeltaT << data;
        if (j == 0 && code >= 10 && options.lensCorrection) {
            const int32_t* v = block.v;
            lensInfo["FocalLength"] =
                v[MB_FOCAL_DEN] > 0 ? float(v[MB_FOCAL_NUM] / v[MB_FOCAL_DEN]) : 0.0f;
            lensInfo["Aperture"] =
                v[MB_FNUMBER_DEN] > 0 ? float(v[MB_FNUMBER_NUM] / v[MB_FNUMBER_DEN]) : 0.0f;
            QByteArray lens(reinterpret_cast<const char*>(mb_lens(&block)), 64);
            lens.append('\0');
            QByteArray model(reinterpret_cast<const char*>(mb_model(&block)), 64);
            model.append('\0');
            lensInfo["LensInfo"] = lens;
            lensInfo["CameraModel"] = model;
            haveLensInfo = true;
            const QVariantMap answer =
                MetaData::getMatchingAndCompatibleLensesForFile(path, lensInfo);
            if (answer.value("LensesFoundStatus").toString() == "UniqueExactMatch") lensIndex = 0;
        }
        meta = block;
    }
    bool hdrNeeded = false;
    for (const RenderingEntry& e : options.renderings)
        if (e.presetMethod >= 1 && e.presetMethod <= 4) hdrNeeded = true;
    {
        std::vector<int32_t> order(n);
        fClassementCroissant(n, relEV.data(), order.data());
        int med = order[n / 2];
        if (med < 0 || med >= n) med = 0;
        medianImagePath = paths[med];
        exifSavedData = allBlocks[med];
    }
    float& evSpacing = evSpacing_;
    if (hdrNeeded || options.generateHDR) {
        int duplicates = 0;
        if (exposureFlag == 1 && arrDeltaT.size() >= 2) {
            for (int k = 1; k < arrDeltaT.size(); ++k) {
                const int32_t* a = reinterpret_cast<const int32_t*>(arrDeltaT[k - 1].constData());
                const int32_t* b = reinterpret_cast<const int32_t*>(arrDeltaT[k].constData());
                if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3] && a[5] == b[5])
                    ++duplicates;
            }
        }
        if (exposureFlag == 0 || duplicates > 0) {
            exposureFlag = 0;
            if (options.forceEV) {
                const int a = options.evIndex;
                static const float frac[4] = {0.0f, 0.333f, 0.5f, 0.667f};
                evSpacing = float((a + 1) / 4) + frac[(a + 1) % 4];
            }
        }
        noteReason_ =
            duplicates > 0
                ? "Two or more photos in the bracketed set have the same exposure information"
                : "Could not find EXIF data in source photos";
    }
    // Set name.
    {
        QStringList sorted = paths;
        std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
            return fileName(a).compare(fileName(b), Qt::CaseInsensitive) < 0;
        });
        if (!commonStr_.isEmpty() && longest < commonStr_.size() + 8) {
            nomHDRI_ = baseName(sorted[0]);
            for (int k = 1; k < sorted.size(); ++k) {
                QString b = baseName(sorted[k]);
                if (b.startsWith(commonStr_)) b = b.mid(commonStr_.size());
                nomHDRI_ += "_" + b;
            }
        }
        if (n > 7 || nomHDRI_.isEmpty() || options.namingOption == 5)
            nomHDRI_ = QString("%1And%2more").arg(nomfic0_).arg(n - 1);
    }
    // Load.
    // A set of mixed file types is dropped without decoding it.
    if (setErrors > 0) return false;
    const int loadErrors = loadImagesBufData(n, start, code, orientation, lensIndex,
                                             haveLensInfo ? &lensInfo : nullptr);
    counts.errors += loadErrors;
    if (loadErrors + setErrors > 0) return false;
    if (evSpacing == 0 && exposureFlag == 0)
        report.append(QString("%1 %2 - %3\r\n")
                          .arg("## Note:",
                               noteReason_.isEmpty() ? "Could not find EXIF data in source photos"
                                                     : noteReason_,
                               "Exposure Values will be estimated."));
    if (options.noiseReduction) {
        report.append("> Reducing noise...\r\n");
        reduceNoiseSource(exposureFlag, evSpacing);
    }
    if (options.align) {
        report.append("> Aligning images...\r\n");
        const int cropFlag = options.crop ? 0 : 1;
        int io[2] = {cropFlag, 0};
        const float shift = options.maxShiftPercent;
        const int r = rt_align(options.nbProc, int(iMax * shift / 100), int(jMax * shift / 100),
                               options.perspective ? 1 : 0, kMax, iMax, jMax, spp, bps, io,
                               imagesBufData.data(), nullptr);
        if (r < 0) {
            qWarning("Batch alignment could not proceed - returned code is:  %d", r);
        } else if (options.crop && io[0] >= 1 && io[1] >= 1 && io[0] <= iMax && io[1] <= jMax) {
            iMax = io[0];
            jMax = io[1];
            imagesBufData.resize(size_t(int64_t(iMax) * jMax * spp * bps / 8) * kMax);
        }
    }
    if (exifSavedData.size() == int(sizeof meta))
        std::memcpy(&meta, exifSavedData.constData(), sizeof meta);
    if (gpsData.size() == int(sizeof gps)) std::memcpy(&gps, gpsData.constData(), sizeof gps);

    QString hdrPath;
    bool hdrIsTemporary = false;
    auto removeTemporaryHdr = [&]() {
        if (hdrIsTemporary && !hdrPath.isEmpty() && QFileInfo::exists(hdrPath) &&
            !QFile::remove(hdrPath))
            report.append(fmt("> Could not remove %@ \r\n", {hdrPath}));
        hdrIsTemporary = false;
    };
    if (hdrNeeded || options.generateHDR) {
        if (options.generateHDR)
            report.append(
                fmt("> Merging %d source images into HDR file...\r\n", {QString::number(kMax)}));
        const QString name = hdrFileName(options.namingOption, zeroPad, setNumber,
                                         options.namingSuffix, hdrExt, nomHDRI_, n, fromImageName_);
        hdrPath = uniquePath(QDir(resPath).filePath(name));
        QByteArray merged =
            processGenerateHDR(exposureFlag, evSpacing, iccLength,
                               reinterpret_cast<const uint8_t*>(profile.constData()));
        if (!merged.isEmpty()) {
            bool ok;
            if (openExrFlag) {
                ok = FileUtils::saveAsExr(merged, iMax, jMax, hdrPath) == 0;
            } else {
                char profileName[33] = {};
                if (iccLength > 0)
                    get_profile_name(iccLength,
                                     reinterpret_cast<const uint8_t*>(profile.constData()),
                                     profileName);
                ok = wq_io_rgbe_write(QFile::encodeName(hdrPath).constData(), iMax, jMax, &meta,
                                      profileName,
                                      reinterpret_cast<const uint8_t*>(merged.constData())) > 0;
            }
            if (ok) {
                hdrIsTemporary = !options.generateHDR;
                if (options.generateHDR) ++counts.processed;
            } else {
                QFile::remove(hdrPath);  // no half-written file is left as a result
                report.append("## Error when processing HDR merge");
                ++counts.errors;
            }
        }
        if (stopCheck(counts)) {
            removeTemporaryHdr();
            return true;
        }
    } else if (stopCheck(counts)) {
        return true;
    }

    if (!(options.generateHDR && options.skipTonemapping)) {
        const int fusionBits = bps == 16 ? 16 : (options.saveAs == 0 ? 16 : 8);
        const int listCount = int(options.renderings.size());
        for (int e = 0; e < listCount; ++e) {
            const RenderingEntry entry = options.renderings[e];
            if (entry.presetMethod < 1 || entry.presetMethod > 15 || entry.presetName.isEmpty())
                continue;
            const QString root = rootNameForMethod(entry.presetMethod);
            const QString label = renderingLabel(entry, listCount);
            const QString name =
                resultFileName(options.namingOption, zeroPad, setNumber, label,
                               options.namingSuffix, resExt, nomHDRI_, n, fromImageName_);
            const bool fusion =
                root == "Fusion/Natural" || root == "Fusion/Intensive" || root == "Fusion/Interior";
            report.append(fmt("> %@%@ %@ ...\r\n",
                              {fusion ? "Fusing with" : "Tone Mapping with",
                               entry.settingType == "Preset" ? " Preset" : " ", entry.presetName}));
            RenderResult r =
                hdrProcessBracketWithPreset(entry, exposureFlag == 1 ? evSpacing : -1, hdrPath);
            if (!r.ok()) {
                const int c = r.code >= 0 ? -1 : r.code;
                if (c == -4)
                    report.append(fmt("## Not enough memory to process bracketed set # %d\r\n",
                                      {QString::number(setPosition)}));
                else
                    report.append(fmt("## Error when rendering with %@\r\n", {entry.presetName}));
                ++counts.errors;
            } else {
                const int bits =
                    entry.presetMethod < 10 ? (options.saveAs == 0 ? 16 : 8) : fusionBits;
                QString written;
                const int w = saveResultImage(
                    QDir(resPath).filePath(name), jpegFlag, entry.presetMethod, entry.presetParam,
                    dpi, orientation, iccLength,
                    reinterpret_cast<const uint8_t*>(profile.constData()), &meta, &gps, iptcLength,
                    reinterpret_cast<const uint8_t*>(iptc.constData()), r.bits > 0 ? r.bits : bits,
                    r.image, &written);
                if (w > 0) {
                    ++counts.processed;
                } else {
                    // A result that could not be written is a failure.
                    report.append(saveError.isEmpty()
                                      ? fmt("## Could not save %@\r\n", {name})
                                      : fmt("## Could not save %@: %@\r\n", {name, saveError}));
                    ++counts.errors;
                }
                if (options.saveCustomSettings && entry.settingType == "Custom Settings" &&
                    !label.isEmpty())
                    writeXMP(QDir(resPath).filePath(label + ".xmp"), entry.presetMethod,
                             entry.presetParam);
            }
            if (stopCheck(counts)) {
                removeTemporaryHdr();
                return true;
            }
        }
    }
    removeTemporaryHdr();
    return false;
}

}  // namespace tvbatch
