#include "SinglePhotoRun.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "BracketedRun.h"
#include "BatchDecode.h"
#include "BatchInternal.h"
#include "FileUtils.h"
#include "MergeToHDR.h"
#include "ResultMetadata.h"
#include "wq_blend.h"
#include "wq_ca.h"
#include "wq_evoziviz.h"
#include "wq_finishing.h"
#include "wq_hdr_noise.h"
#include "wq_jpeg.h"
#include "wq_metadata.h"
#include "wq_noise.h"
#include "wq_picture.h"
#include "wq_preview.h"
#include "wq_radedovo.h"
#include "wq_radiance.h"
#include "wq_raw.h"
#include "wq_rgbe.h"
#include "wq_rivudorid.h"
#include "wq_tiffwrite.h"
#include "wq_tonemap.h"
#include "wq_xmp.h"
#include "wq_zode.h"

namespace tvbatch {

int SinglePhotoRun::determineTypeFichier(const QString& path) {
    return FileUtils::determineTypeFichier(path);
}

bool SinglePhotoRun::convertible(int code) {
    return (code >= 1 && code <= 3) || (code >= 10 && code <= 101);
}

QStringList SinglePhotoRun::refusedPhotographs(const QString& folder) {
    QStringList refused, out;
    listRegularFiles(folder, &refused);
    // By the extension alone: the file cannot be opened by its name.
    for (const QString& shown : refused)
        if (convertible(FileUtils::fileTypeForExtension(shown))) out << shown;
    return out;
}

int SinglePhotoRun::hdrProcessingMethodFromTitle(const QString& title) {
    return customSettingsMethod(title);
}

QByteArray SinglePhotoRun::settingsOf(int method) const {
    const QByteArray& given = options.tmParam[method - 1];
    if (given.size() >= 240) return given;
    QByteArray defaults(240, '\0');
    def_param(method, reinterpret_cast<float*>(defaults.data()));
    return defaults;
}

std::vector<uint8_t> SinglePhotoRun::evozivizTonemapped(const int32_t* info,
                                                        std::vector<uint8_t>& input) {
    const int w = info[0], h = info[1], spp = info[2], bits = info[3];
    if (!largeEnough(1, w, h)) return {};
    const int outBits = options.saveLDR == 0 ? 16 : 8;
    const int kind = bits == 16 ? 1 : bits == 8 ? 2 : 0;
    TmParam settings;
    std::memset(&settings, 0, sizeof settings);
    if (settingsOf(1).size() >= 240) std::memcpy(&settings, settingsOf(1).constData(), 240);
    float expTable[256];
    exp_lut(expTable, -8);
    std::vector<float> gamma;
    if (bits == 8 || bits == 16) {
        gamma.assign(size_t(1) << bits, 0.0f);
        camcurve(0, int(gamma.size()), gamma.data());
    }
    const DimParam dim = dimFor(w, h, spp, bits, outBits);
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = options.nbProc;
    opt.requestType = 1;
    int64_t sizes[2] = {0, 0}, total = 0;
    mem4evoziviz(kind, &settings, sizes, &total, dim);
    const int64_t outSize = int64_t(outBits / 8) * w * h * spp;
    std::vector<uint8_t> work;
    if (total <= 0 || !allocZeroed(work, uint64_t(std::max(total, outSize)))) {
        report.append("## Error: Insufficient memory for Zizudir Evoziviz\r\n");
        return {};
    }
    float stats[10] = {};
    const int r = wq_tm_evoziviz(kind, &settings, nullptr, stats, expTable,
                                 gamma.empty() ? nullptr : gamma.data(), dim, opt, nullptr,
                                 input.data(), work.data());
    if (r < 0) {
        report.append(
            r == -4
                ? QString("## Error: Insufficient memory for Zizudir Evoziviz\r\n")
                : fmt("## Error when processing Zizudir Evoziviz - Returned error code is %d \r\n",
                      {QString::number(r)}));
        return {};
    }
    if (r == 0) {
        report.append("## Error when processing Zizudir Evoziviz - Returned error code is 0 \r\n");
        return {};
    }
    work.resize(size_t(outSize));
    work.shrink_to_fit();
    return work;
}

std::vector<uint8_t> SinglePhotoRun::zidezivavaTonemapped(const int32_t* info,
                                                          const std::vector<uint8_t>& input) {
    const int w = info[0], h = info[1], spp = info[2], bits = info[3];
    if (!largeEnough(2, w, h)) return {};
    const int outBits = options.saveLDR == 0 ? 16 : 8;
    float stats[10] = {};
    float expTable[256];
    exp_lut(expTable, -8);
    std::vector<uint8_t> rgbe;
    std::vector<float> table;
    const uint8_t* src = input.data();
    if (bits == 8 || bits == 16) {
        table.resize(size_t(1) << bits);
        if (!allocZeroed(rgbe, uint64_t(w) * h * 4)) return {};
        camcurve(0, int(table.size()), table.data());
        convert_to_rgbe(bits, w, h, spp, w * spp, 0, table.data(), input.data(), rgbe.data());
        src = rgbe.data();
    }
    logMinMaxMoy(w, h, expTable, src, stats);
    std::vector<uint8_t> out;
    if (!allocZeroed(out, uint64_t(outBits / 8) * w * h * spp)) {
        report.append("## Error: Insufficient memory for Zode Zidezivava\r\n");
        return {};
    }
    float settings[60] = {};
    if (settingsOf(2).size() >= 240) std::memcpy(settings, settingsOf(2).constData(), 240);
    const DimParam dim = dimFor(w, h, spp, 32, outBits);
    int r = tm_simple(settings, nullptr, stats, expTable, src, out.data(), dim, options.nbProc);
    // The operator is given the photograph as the conversion made it: a flat
    // picture may be the conversion's, and the refusal says so.
    if (r == -5 && src != input.data())
        r = converted_flat_code(bits, w, h, spp, w * spp, 0, table.data(), input.data());
    if (r < 0) {
        // The operator's refusals (a flat picture among them) in the words
        // every batch gives them.
        report.append(r == -4
                          ? QString("## Error: Insufficient memory for Zode Zidezivava\r\n")
                          : renderingErrorLine("Zode Zidezivava", renderingFailureReason(2, r)));
        return {};
    }
    return out;
}

std::vector<uint8_t> SinglePhotoRun::rivudoridTonemapped(const int32_t* info,
                                                         const std::vector<uint8_t>& input) {
    const int w = info[0], h = info[1], spp = info[2], bits = info[3];
    if (!largeEnough(3, w, h)) return {};
    const int outBits = options.saveLDR == 0 ? 16 : 8;
    const DimParam dim = dimFor(w, h, spp, bits, outBits);
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = options.nbProc;
    size_t extra = 0;
    if (mem4rivudorid(options.nbProc, &extra, 0, 0, 0, 0, dim) <= 0) extra = 0;
    const uint64_t outSize = uint64_t(outBits / 8) * w * h * spp;
    const uint64_t main = std::max<uint64_t>(outSize, uint64_t(w) * h * 4);
    std::vector<uint8_t> buf;
    if (!allocZeroed(buf, main + extra)) {
        report.append("## Error: Insufficient memory for Devareze Rivudorid\r\n");
        return {};
    }
    float settings[60] = {};
    if (settingsOf(3).size() >= 240) std::memcpy(settings, settingsOf(3).constData(), 240);
    const int r = wq_tm_rivudorid(nullptr, settings, nullptr, 0, nullptr, input.data(), dim, opt,
                                  extra, buf.data());
    if (r < 0) {
        report.append(fmt(
            "## Error when Tone Mapping with Devareze Rivudorid - Returned error code is %d \r\n",
            {QString::number(r)}));
        return {};
    }
    // Only the image bytes are kept.
    buf.resize(size_t(outSize));
    buf.shrink_to_fit();
    return buf;
}

std::vector<uint8_t> SinglePhotoRun::radedovoTonemapped(const int32_t* info,
                                                        const std::vector<uint8_t>& input) {
    const int w = info[0], h = info[1], spp = info[2], bits = info[3];
    if (!largeEnough(4, w, h)) return {};
    const int outBits = options.saveLDR == 0 ? 16 : 8;
    std::vector<uint8_t> out;
    if (!allocZeroed(out, uint64_t(outBits / 8) * w * h * spp)) {
        report.append("## Error: Insufficient memory for Ravu Radedovo\r\n");
        return {};
    }
    float settings[60] = {};
    if (settingsOf(4).size() >= 240) std::memcpy(settings, settingsOf(4).constData(), 240);
    const DimParam dim = dimFor(w, h, spp, bits, outBits);
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = options.nbProc;
    const int r = wq_tm_radedovo(0, settings, nullptr, nullptr, input.data(), out.data(), dim, opt);
    if (r < 0) {
        report.append(fmt("## Error when processing Ravu Radedovo - Returned error code is %d \r\n",
                          {QString::number(r)}));
        return {};
    }
    return out;
}

std::vector<uint8_t> SinglePhotoRun::originalFromHdr(const int32_t* info,
                                                     const std::vector<uint8_t>& rgbe) {
    const int w = info[0], h = info[1], bits = info[3];
    if (bits != 32 || rgbe.size() < size_t(w) * h * 4) return {};
    std::vector<uint8_t> out;
    if (!allocZeroed(out, uint64_t(w) * h * 3)) return {};
    float expTable[256];
    exp_lut(expTable, -8);
    float stats[10] = {};
    logMinMaxMoy(w, h, expTable, rgbe.data(), stats);
    const float scale = stats[0] > 0 ? 128.0f / stats[0] : 1.0f;
    // RgbeImage rows: w red, w green, w blue mantissas, then w exponents.
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = rgbe.data() + size_t(y) * w * 4;
        uint8_t* o = out.data() + size_t(y) * w * 3;
        for (int x = 0; x < w; ++x) {
            const int e = row[3 * w + x];
            if (e == 0) continue;
            const float f = expTable[e] * scale;
            for (int c = 0; c < 3; ++c) {
                const float v = 256.0f * std::pow(row[c * w + x] * f, 0.45f);
                o[3 * x + c] = uint8_t(std::min(255.0f, std::max(0.0f, v)));
            }
        }
    }
    return out;
}

int SinglePhotoRun::saveResultImage(const QString& path0, int imageType, int method,
                                    const int32_t* info, const uint8_t* profile,
                                    const void* exifInfo, const void* gpsBuf, int iptcLength,
                                    const uint8_t* iptc, std::vector<uint8_t>& resData,
                                    int sourceCode, const QString& sourcePath, QString* writtenPath,
                                    int* warnings) {
    if (!info) return -1;
    int32_t rec[13];
    std::memcpy(rec, info, sizeof rec);
    const QFileInfo fi(path0);
    QString path = fi.path() + "/" + fi.completeBaseName() + options.suffix +
                   (fi.suffix().isEmpty() ? "" : "." + fi.suffix());
    const int outBits = (options.saveLDR == 1 || options.saveLDR == 2) ? 8 : 16;
    rec[3] = outBits;
    if (rec[4] <= 71) rec[4] = rec[5] = 300;
    const int w = rec[0], h = rec[1], s = rec[2];
    if (int64_t(outBits / 8) * w * h * s > int64_t(resData.size())) return -1;
    TmParam settings;
    std::memset(&settings, 0, sizeof settings);
    int block = 0;
    if (method >= 1 && method <= 4 && settingsOf(method).size() >= 240) {
        block = method;
        std::memcpy(&settings, settingsOf(method).constData(), 240);
    }
    if (!finishing.contrastCurveLUT.empty() && finishing.sharpenData.size() == 3 &&
        (options.contrastPreset != "None" || options.sharpenPreset != "None")) {
        std::vector<uint8_t> hsl;
        if (allocZeroed(hsl, uint64_t(w) * h * 3) &&
            get_hsl(options.nbProc, w, h, s, 0, w * s, outBits, resData.data(), hsl.data()) > 0)
            post_adj(options.nbProc, w, h, s, 0, w * s, outBits, finishing.contrastCurveLUT.data(),
                     finishing.sharpenData.data(), hsl.data(), resData.data());
    }
    // Written under a hidden name, given its final one once whole.
    PendingResult pending(path);
    if (!pending.ok()) {
        report.append(fmt("\r\n## Could not write %@: %@", {path, pending.reason()}));
        return -1;
    }
    const QByteArray p = QFile::encodeName(pending.hiddenPath());
    // A JPEG holds 8 bits; a TIFF the depth of the result.
    const tv::PictureFormat format = imageType == 1  ? tv::PictureFormat::Jpeg
                                     : outBits == 16 ? tv::PictureFormat::Tiff16
                                                     : tv::PictureFormat::Tiff8;
    tv::PictureExtras extras;
    extras.quality = options.jpegQuality;
    extras.xResolution = rec[4];
    extras.yResolution = rec[5];
    extras.orientation = rec[10];
    extras.icc = rec[6] > 0 ? profile : nullptr;
    extras.iccLength = rec[6];
    extras.meta = static_cast<const MetadataBuf*>(exifInfo);
    extras.gps = static_cast<const GpsBuf*>(gpsBuf);
    extras.iptcLength = iptcLength;
    extras.iptc = iptc;
    extras.method = block;
    extras.settings = block ? &settings : nullptr;
    const tv::PictureRows rows{resData.data(), w, h, s, outBits, int64_t(outBits / 8) * w * s};
    // The writers leave errno as their failed write or creation set it.
    errno = 0;
    const int r = tv::write_picture(p.constData(), format, rows, extras);
    if (r <= 0) {
        const QString cause = systemError(errno);
        if (!cause.isEmpty()) report.append(fmt("\r\n## Could not write %@: %@", {path, cause}));
        return r;
    }
    // HDR sources have no metadata to copy.
    const bool copies =
        (sourceCode >= 1 && sourceCode <= 3) || (sourceCode >= 10 && sourceCode <= 99);
    int uncounted = 0;
    QString reason;
    const QString final = publishWithMetadata(
        pending, copies ? sourcePath : QString(),
        [this](const QString& source, const QString& dest) {
            return copyProgramMetadata(source, dest, copyEndOnClose(stopBatch));
        },
        [this](const QString& line) { report.append("\r\n" + line); },
        warnings != nullptr ? *warnings : uncounted, &reason);
    if (final.isEmpty()) {
        report.append(fmt("\r\n## Could not write %@: %@", {path, reason}));
        return -1;
    }
    if (writtenPath) *writtenPath = final;
    return r;
}

bool SinglePhotoRun::largeEnough(int method, int w, int h) {
    static const char* names[4] = {"Zizudir Evoziviz", "Zode Zidezivava", "Devareze Rivudorid",
                                   "Ravu Radedovo"};
    const QString line = tooSmallLine(method, names[method - 1], w, h);
    if (line.isEmpty()) return true;
    report.append("\r\n" + line);
    return false;
}

void SinglePhotoRun::writeXMP(const QString& path) {
    float zeros[60] = {};
    const float* s = zeros;
    // The block lives until the file is written: settingsOf() may make the
    // method's defaults on the spot.
    const QByteArray block =
        curMethod >= 1 && curMethod <= 4 ? settingsOf(curMethod) : QByteArray();
    if (block.size() >= 240) s = reinterpret_cast<const float*>(block.constData());
    write_xmp(QFile::encodeName(path).constData(), curMethod, s);
}

// ---------------------------------------------------------------- the run

// The run's steps around the files, with what they hand each other.
struct SinglePhotoRun::Steps {
    explicit Steps(SinglePhotoRun& owner) : run(owner) {}

    SinglePhotoRun& run;
    QElapsedTimer timer;
    RunCounts counts;
    QString destPath;
    QString presetName;
    QStringList files;
    bool settingsStored[4] = {false, false, false, false};  // per method, in this run

    bool checkFolders();
    void chooseRendering();
    bool listFiles();
    bool makeResultsFolder();
    bool resultsFolderUsable();
    bool stopCheck();
    RunCounts finish();
};

// One file's turn: read, loaded, cleaned up, rendered and saved.
struct SinglePhotoRun::FileTurn {
    FileTurn(Steps& steps, int index, const QString& name)
        : steps(steps), run(steps.run), index(index), name(name) {}

    Steps& steps;
    SinglePhotoRun& run;
    const int index;
    const QString name;
    QString curFic, saveFileName;
    int code = 0;  // file type (determineTypeFichier)
    MetadataBuf meta{};
    GpsBuf gps{};
    int32_t rec[13] = {};  // header record
    QByteArray profile, iptc;
    int iptcLength = 0;
    RawInfo raw{};
    std::vector<uint8_t> image;
    int w = 0, h = 0, bits = 0, spp = 0;

    bool take();
    bool readHeader();
    void readPhotoHeader();
    bool readRawHeader();
    void readRadianceHeader();
    bool loadPixels();
    bool loadRadiance();
    bool loadExr();
    bool loadBitmap();
    std::unique_ptr<WQBitmap> convertRaw();
    bool copyPixels(const WQBitmap& bmp);
    bool writeTemporaryCopy();
    bool reduceAberrations();
    bool reduceNoise();
    bool outOfMemoryFor(const char* step, int64_t need);
    void render();
    void announceRendering();
    std::vector<uint8_t> tonemapped(int32_t* info);
    void blendWithSource(const int32_t* info, int saveLDR, std::vector<uint8_t>& result);
    void save(int32_t* info, int saveLDR, std::vector<uint8_t>& result);
    void fail(const QString& line);
};

RunCounts SinglePhotoRun::runBatch() {
    Steps steps(*this);
    steps.timer.start();
    stopBatch.store(0);
    steps.destPath =
        options.destinationCreateInSourceFolder ? options.sourcePath : options.destPath;
    report.clear();
    if (!steps.checkFolders()) return steps.finish();
    populateFinishingTouchData(options.contrastPreset, options.sharpenPreset, finishing);
    steps.chooseRendering();
    if (!steps.listFiles() || !steps.makeResultsFolder() || !steps.resultsFolderUsable())
        return steps.finish();
    for (int i = 0; i < steps.files.size(); ++i) {
        FileTurn turn(steps, i, steps.files[i]);
        // A file passed over (not a photograph, an unreadable raw file)
        // goes without a stop check.
        if (!turn.take()) continue;
        if (steps.stopCheck()) break;
    }
    return steps.finish();
}

// The source folder and the destination must be there; false (with the
// report's reason) otherwise.
bool SinglePhotoRun::Steps::checkFolders() {
    if (run.options.sourcePath.isEmpty()) {
        run.report.append("Source folder not found - Cannot run batch.\r\n\r\n");
        return false;
    }
    if (destPath.isEmpty()) {
        run.report.append(
            "The selected custom location is empty.\r\n\r\nPlease choose another destination "
            "location or check the 'Created in Source Folder' option.\r\n\r\n");
        return false;
    }
    if (!QFileInfo(destPath).isDir()) {
        run.report.append(
            "The selected Custom Location doesn't seem to exist.\r\n\r\nPlease choose another "
            "destination location or check the 'Created in Source Folder' option.\r\n\r\n");
        return false;
    }
    return true;
}

// The method: the preset's (its settings become the method's), or the one
// the custom settings name.
void SinglePhotoRun::Steps::chooseRendering() {
    ConvertOptions& options = run.options;
    if (options.processPreset) {
        const int m = options.preset.presetMethod;
        if (m >= 1 && m <= 9) {
            run.curMethod = m;
            presetName = options.preset.presetName;
            if (m <= 4) options.tmParam[m - 1] = options.preset.presetParam;
        }
    } else if (options.processCustomSettings) {
        run.curMethod = hdrProcessingMethodFromTitle(options.customSettingsTitle);
    }
}

// The selected files, else all listed ones; false when there are none. A
// run over the whole folder names the photographs it cannot convert by
// their names (an error each), and converts the others.
bool SinglePhotoRun::Steps::listFiles() {
    const ConvertOptions& options = run.options;
    files = options.selectedFiles.isEmpty() ? options.fileList : options.selectedFiles;
    if (options.selectedFiles.isEmpty()) {
        for (const QString& path : refusedPhotographs(options.sourcePath)) {
            run.report.append(
                fmt("## Error: %@ was not converted - its name is not valid UTF-8, and the batch "
                    "cannot find a file again by a name it cannot keep\r\n",
                    {QFileInfo(path).fileName()}));
            ++counts.errors;
        }
    }
    if (files.isEmpty()) {
        // The window lists the folder; a front end without a list gets the
        // folder's files in numeric order.
        for (const QString& p : listRegularFiles(options.sourcePath)) files << fileName(p);
    }
    if (files.isEmpty()) {
        run.report.append("Did not find any    files\r\n");
        return false;
    }
    return true;
}

// The results go to the custom location itself, or to the first free
// "TonvantaraConversion<N>" folder of the destination; false when it cannot
// be made.
bool SinglePhotoRun::Steps::makeResultsFolder() {
    if (run.options.destinationCustom) {
        run.resPath = destPath;
        return true;
    }
    const QString base = QDir(destPath).filePath("TonvantaraConversion");
    QString candidate;
    for (int n = 1;; ++n) {
        candidate = base + QString::number(n);
        if (!QFileInfo(candidate).isDir()) break;
    }
    if (!QDir().mkpath(candidate) || !QFileInfo(candidate).isDir()) {
        run.report.append(
            QString("%1 %2 %3")
                .arg("## Could not create directory", candidate, "- Batch stopped.\r\n"));
        counts.errors = 1;
        return false;
    }
    run.resPath = candidate;
    return true;
}

// Checked before any photograph is loaded, so that a folder that cannot
// take the results is not found only when the first result is saved.
bool SinglePhotoRun::Steps::resultsFolderUsable() {
    if (tvbatch::resultsFolderUsable(run.resPath, run.report)) return true;
    counts.errors = 1;
    return false;
}

// After each file's turn: true (and the request taken back) when a stop
// was asked for.
bool SinglePhotoRun::Steps::stopCheck() {
    if (run.stopBatch.load() == 0) return false;
    run.report.append("*** Batch stopped by user\r\n");
    run.stopBatch.store(0);
    counts.stopped = true;
    return true;
}

// The final status lines (none after a stop).
RunCounts SinglePhotoRun::Steps::finish() {
    if (counts.processed <= 0) {
        run.report.append("*** Batch could not proceed\r\n");
    } else if (!counts.stopped) {
        if (counts.errors > 0 || counts.warnings > 0)
            run.report.append(
                fmt("*** Batch completed - %d error(s)  %d warning(s)\r\n",
                    {QString::number(counts.errors), QString::number(counts.warnings)}));
        else
            run.report.append("*** Batch successfully completed ***\r\n");
        run.report.append(fmt("Results are in:\r%@\r\n", {run.resPath}));
    }
    qInfo("Batch Single Photo took  %1.2f  seconds", timer.elapsed() / 1000.0);
    return counts;
}

// ---------------------------------------------------------------- one file

// The turn's steps in order; false when the file is passed over before its
// pixels are read (no stop check follows then).
bool SinglePhotoRun::FileTurn::take() {
    takeMemoryShort();  // a need noted for an earlier file is not this one's
    curFic = QDir(run.options.sourcePath).filePath(name);
    saveFileName = QDir(run.resPath).filePath(QFileInfo(name).completeBaseName());
    code = determineTypeFichier(curFic);
    if (code <= 0) return false;
    if (!readHeader()) return false;
    if (!loadPixels()) return true;
    if (run.curMethod == 1 && !writeTemporaryCopy()) return true;
    if (run.options.reduceCA && !reduceAberrations()) return true;
    if (run.options.noiseReduction && !reduceNoise()) return true;
    if (run.stopBatch.load() == 0 && run.curMethod >= 1 && run.curMethod <= 4) render();
    return true;
}

// Header, profile and metadata, then the IPTC block with the keyword;
// false for a camera raw file that cannot be read (reported).
bool SinglePhotoRun::FileTurn::readHeader() {
    if (code >= 1 && code <= 3) {
        readPhotoHeader();
    } else if (code >= 10 && code <= 99) {
        if (!readRawHeader()) return false;
    } else if (code == 100) {
        readRadianceHeader();
    }
    rec[6] = profile.size();
    if (code >= 1 && code <= 99) {
        iptc = readIptc(curFic, meta.v, iptcLength);
        addKeyword(iptc, iptcLength);
    }
    return true;
}

void SinglePhotoRun::FileTurn::readPhotoHeader() {
    readHeaderRecord(curFic, code, rec);
    profile = readProfile(curFic, code, rec[6]);
    retrieveExif(&meta, &gps, nullptr, curFic, code);
    rec[10] = 1;
}

// A raw file gets the chosen built-in profile.
bool SinglePhotoRun::FileTurn::readRawHeader() {
    profile = builtInProfile(run.options.outColor);
    ColorSpaceInfo cs;
    std::memset(&cs, 0, sizeof cs);
    const int r = get_raw_info(QFile::encodeName(curFic).constData(), &cs, &raw);
    if (r < 0) {
        if (r == -1300)
            run.report.append(
                fmt("## Error - DNG file %@ created with image processing operations not "
                    "yet supported by Tonvantara\r\n",
                    {name}));
        else if (r == -2)
            run.report.append(fmt(
                "## Error - RAW file %@ is in a format not supported by Tonvantara \r\n", {name}));
        else
            run.report.append(rawFailureLine(name, FileUtils::rawProblem(curFic)));
        return false;
    }
    // Stripped or cut short: refused for that reason, as when it is opened
    // alone, rather than converted from whatever follows its end.
    if (const QString why = FileUtils::rawProblem(curFic); !why.isEmpty()) {
        run.report.append(rawFailureLine(name, why));
        return false;
    }
    retrieveExif(&meta, &gps, nullptr, curFic, code);
    rec[10] = 1;
    return true;
}

// A Radiance file gives its size, its EXIF and the profile its colour space
// names.
void SinglePhotoRun::FileTurn::readRadianceHeader() {
    int32_t dims[3] = {0, 0, 0};
    rgbe_dim(QFile::encodeName(curFic).constData(), dims);
    rec[0] = dims[0];
    rec[1] = dims[1];
    extract_rgbe_exif(QFile::encodeName(curFic).constData(), &meta);
    if (meta.v[MB_COLOR_SPACE] >= 0 && meta.v[MB_COLOR_SPACE] <= 2)
        profile = builtInProfile(meta.v[MB_COLOR_SPACE]);
}

// The pixels by file type; false (reported and counted) when the file
// gives none or memory runs out.
bool SinglePhotoRun::FileTurn::loadPixels() {
    const bool loaded = code == 100 ? loadRadiance() : code == 101 ? loadExr() : loadBitmap();
    if (!loaded) return false;
    if (image.empty()) {
        fail(fmt("## Insufficient memory to load input file %@%@ \r\n",
                 {name, needSuffix(takeMemoryShort())}));
        return false;
    }
    return true;
}

// A Radiance file whose pixels cannot be decoded would render a black image
// from the zero-filled buffer: it is reported. An image without memory is
// left empty for the caller.
bool SinglePhotoRun::FileTurn::loadRadiance() {
    w = rec[0];
    h = rec[1];
    const int32_t size[2] = {w, h};
    if (w < 1 || h < 1) {
        fail(fmt("## Could not load %@ \r\n", {name}));
        return false;
    }
    if (!allocZeroed(image, uint64_t(std::max<int64_t>(pyram_len(w, h), int64_t(w) * h)) * 4))
        return true;
    bits = decomp_rle(QFile::encodeName(curFic).constData(), size, image.data()) > 0 ? 32 : 0;
    spp = 3;
    if (bits == 0) {
        fail(fmt("## Could not load %@ \r\n", {name}));
        return false;
    }
    return true;
}

bool SinglePhotoRun::FileTurn::loadExr() {
    int ew = 0, eh = 0;
    QString why;
    // The converter is ended as the window closes.
    QByteArray px = FileUtils::loadExr(curFic, &ew, &eh, &why,
                                       [this] { return run.stopBatch.load() == kStopClosing; });
    if (px.isEmpty()) {
        // A converter that could not run is named, not the file.
        fail(why.isEmpty() ? fmt("## Could not load %@ \r\n", {name})
                           : fmt("## Could not load %@ - %@ \r\n", {name, why}));
        return false;
    }
    w = ew;
    h = eh;
    bits = 32;
    spp = 3;
    if (allocZeroed(image, uint64_t(std::max<int64_t>(pyram_len(w, h), int64_t(w) * h)) * 4))
        std::memcpy(image.data(), px.constData(), size_t(w) * h * 4);
    return true;
}

// TIFF, JPEG and PSD files, and camera raw files through the raw
// conversion: 8, 16 or 32 bits, three colour samples.
bool SinglePhotoRun::FileTurn::loadBitmap() {
    QString why;
    const std::unique_ptr<WQBitmap> bmp =
        code >= 10 ? convertRaw() : decodeBitmap(curFic, code, &why);
    if (!bmp && code >= 10) why = rawConversionFailure();
    if (!bmp) {
        // The decoder's reason follows the name where it gave one, as the
        // set runs report it.
        fail(why.isEmpty() ? fmt("## Could not load %@ \r\n", {name})
                           : fmt("## Could not load %@ - %@\r\n", {name, why}));
        return false;
    }
    w = bmp->width;
    h = bmp->height;
    bits = bmp->bitsPerSample;
    int readSpp = code == 2 ? rec[2] : (code == 1 || code == 3) ? rec[3] : bmp->samplesPerPixel;
    if (readSpp < 1) readSpp = bmp->samplesPerPixel;
    spp = readSpp == 4 ? 3 : readSpp == 2 ? 1 : readSpp;
    // A depth the reader only names comes without pixels (32-bit integers).
    if ((bits != 8 && bits != 16 && bits != 32) || bmp->pixels.empty()) {
        fail(fmt("## Unsupported Bit Depth: %d  for file: %@\r\n", {QString::number(bits), name}));
        return false;
    }
    if (spp != 3) {
        fail(
            fmt("## Only RGB color images are supported - found number of samples per "
                "pixel is %d  for file: %@\r\n",
                {QString::number(readSpp), name}));
        return false;
    }
    return copyPixels(*bmp);
}

std::unique_ptr<WQBitmap> SinglePhotoRun::FileTurn::convertRaw() {
    run.report.append(fmt("> Converting RAW file %@...\r\n", {name}));
    QVariantMap dico{{"ConversionType", 0},
                     {"Temperature", run.options.colorTemperature},
                     {"OutputColorSpace", run.options.outColor},
                     {"FlipNeeded", 1},
                     {"HighlightRecoveryNeeded", 0}};
    QByteArray rawData(reinterpret_cast<const char*>(&raw), sizeof raw);
    return FileUtils::bmpFromRAW(curFic, rawData, dico);
}

// The decoded pixels into the image buffer: 32-bit ones as an RgbeImage,
// the others as three interleaved samples.
bool SinglePhotoRun::FileTurn::copyPixels(const WQBitmap& bmp) {
    uint64_t size = bits == 32 ? uint64_t(w) * h * 4 : uint64_t(w) * h * 3 * bits / 8;
    if (run.curMethod == 1) size = std::max<uint64_t>(size, uint64_t(pyram_len(w, h)) * 4);
    if (!allocZeroed(image, size)) {
        fail(fmt("## Insufficient memory to load input file %@%@ \r\n",
                 {name, needSuffix(takeMemoryShort())}));
        return false;
    }
    if (bits == 32) {
        std::vector<float> rgb(size_t(w) * h * 3);
        const float* src = reinterpret_cast<const float*>(bmp.pixels.data());
        for (size_t k = 0; k < size_t(w) * h; ++k)
            for (int c = 0; c < 3; ++c) rgb[k * 3 + c] = src[k * bmp.samplesPerPixel + c];
        float mn, mx, mean;
        fbuf2rgbe(w, h, 3, &mn, &mx, &mean, rgb.data(), image.data());
    } else if (code >= 10) {
        std::memcpy(image.data(), bmp.pixels.data(),
                    std::min(bmp.pixels.size(), size_t(w) * h * 3 * bits / 8));
    } else {
        read_loaded_nsbir(
            code, w, h, bits, bmp.hasAlpha ? bmp.samplesPerPixel - 1 : bmp.samplesPerPixel,
            bmp.bitsPerPixel(), int(bmp.rowBytes), 0, bits, 3, 0, bmp.pixels.data(), image.data());
    }
    return true;
}

// The method's working copy of the pixels, as a temporary file created
// exclusively and removed after the rendering; false (reported) when it
// cannot be written.
bool SinglePhotoRun::FileTurn::writeTemporaryCopy() {
    TempPaths temp;
    const QString t = temp.make(QString("com.kelvory.tonvantara.batch%1.temp").arg(index));
    QFile f(t);
    const size_t bytes = bits == 32 ? size_t(w) * h * 4 : size_t(w) * h * 3 * bits / 8;
    bool written = true;
    if (t.isEmpty() || !f.open(QIODevice::WriteOnly) ||
        f.write(reinterpret_cast<const char*>(image.data()), qint64(bytes)) != qint64(bytes)) {
        fail("## Could not write temporary file for Zizudir Evoziviz\r\n");
        written = false;
    }
    f.close();
    temp.removeAll();
    return written;
}

// A reduction the user asked for that runs out of memory ends the file's
// turn with the step's need: the image without it is not the one asked
// for, and rendering it would publish it as a success. False then.
bool SinglePhotoRun::FileTurn::outOfMemoryFor(const char* step, int64_t need) {
    takeMemoryShort();
    fail(fmt("## Insufficient memory to %@ of file %@ (%@)\r\n",
             {QString::fromLatin1(step), name, memoryNeedText(need)}));
    return false;
}

bool SinglePhotoRun::FileTurn::reduceAberrations() {
    std::vector<uint8_t> buf;
    // The correction first uses its output as w x h float scratch: 4 bytes a
    // pixel at least, also for 8-bit images.
    const uint64_t bytes = uint64_t(w) * h * (bits == 16 ? 6 : 4);
    const int64_t need = int64_t(bytes) + MergeToHDR::caWorkBytes(w, h);
    if (!allocZeroed(buf, bytes)) return outOfMemoryFor("reduce chromatic aberrations", need);
    run.report.append("Reducing chromatic aberrations...\r\n");
    const int stride = bits == 32 ? w * 4 : w * 3 * bits / 8;
    const int r = ca_correct(w, h, stride, bits, nullptr, image.data(), 0, buf.data());
    if (r == -4) return outOfMemoryFor("reduce chromatic aberrations", need);
    if (r > 0) std::memcpy(image.data(), buf.data(), size_t(stride) * h);
    return true;
}

// Noise reduction in place: the HDR filter for an RgbeImage, the tiled one
// for 8 and 16 bits; the image stays as it was when the filter refuses it
// (a flat or tiny picture), and the turn ends when memory runs out.
bool SinglePhotoRun::FileTurn::reduceNoise() {
    const ConvertOptions& options = run.options;
    std::vector<uint8_t> out;
    const uint64_t size = uint64_t(w) * h * (bits == 32 ? 4 : 3 * bits / 8);
    const int tile = options.nbProc < 5 ? 1024 : 512;
    const int32_t ws = bits == 32 ? 0 : mem4denoise(w, h, tile, options.nbProc);
    const int64_t need =
        int64_t(size) + (bits == 32 ? MergeToHDR::hdrNoiseWorkBytes(w, h) : std::max(ws, 0));
    if (!allocZeroed(out, size)) return outOfMemoryFor("reduce noise", need);
    int r = -1;
    if (bits == 32) {
        r = denoise1(int(options.nrStrength), w, h, 0, 3, 32, image.data(), out.data());
    } else if (ws > 0) {
        std::vector<uint8_t> work;
        if (!allocZeroed(work, uint64_t(ws))) return outOfMemoryFor("reduce noise", need);
        run.report.append("Reducing noise...\r\n");
        NoiseReductionParams params;
        nr_def(&params);
        reinterpret_cast<float*>(&params)[0] = options.nrStrength / 100.0f;
        r = denoise2(w, h, 3, w * 3, bits, tile, options.nbProc, &params, work.data(), image.data(),
                     out.data());
    }
    if (r == -4) return outOfMemoryFor("reduce noise", need);
    if (r >= 0) std::memcpy(image.data(), out.data(), size_t(size));
    return true;
}

// The rendering with the run's method, blended with the source when its
// settings ask for it, then saved.
void SinglePhotoRun::FileTurn::render() {
    // The image record of the rendering and saving steps.
    int32_t info[13] = {
        w, h, 3, bits, rec[4], rec[5], rec[6], 0, 0, 0, code == 100 || code == 101 ? rec[10] : 1,
        0, 0};
    const int saveLDR = run.options.saveLDR;
    saveFileName += saveLDR == 2 ? ".jpg" : ".tif";
    announceRendering();
    std::vector<uint8_t> result = tonemapped(info);
    if (result.empty()) {
        ++steps.counts.errors;
        run.report.append("\r\n");
        return;
    }
    blendWithSource(info, saveLDR, result);
    save(info, saveLDR, result);
}

// The rendering line, and the method's custom settings written beside the
// results the first time the method renders in this run.
void SinglePhotoRun::FileTurn::announceRendering() {
    static const char* titles[4] = {
        "Tone Mapping with Zizudir Evoziviz", "Tone Mapping with Zode Zidezivava",
        "Tone Mapping with Devareze Rivudorid", "Tone Mapping with Ravu Radedovo"};
    if (!steps.presetName.isEmpty() && run.options.processPreset)
        run.report.append(fmt("%@ %@: %@", {"Tone Mapping with Preset", steps.presetName, name}));
    else
        run.report.append(fmt("%@: %@", {titles[run.curMethod - 1], name}));
    if (steps.settingsStored[run.curMethod - 1]) return;
    steps.settingsStored[run.curMethod - 1] = true;
    if (run.settingsRendered) run.settingsRendered(run.curMethod, run.settingsOf(run.curMethod));
    if (run.options.saveCustomSettings && run.options.processCustomSettings) {
        static const char* files[4] = {"ZizudirEvoziviz.xmp", "ZodeZidezivava.xmp",
                                       "DevarezeRivudorid.xmp", "RavuRadedovo.xmp"};
        run.writeXMP(QDir(run.resPath).filePath(files[run.curMethod - 1]));
    }
}

std::vector<uint8_t> SinglePhotoRun::FileTurn::tonemapped(int32_t* info) {
    switch (run.curMethod) {
        case 1:
            return run.evozivizTonemapped(info, image);
        case 2:
            return run.zidezivavaTonemapped(info, image);
        case 3:
            return run.rivudoridTonemapped(info, image);
        default:
            return run.radedovoTonemapped(info, image);
    }
}

// The source blended over the rendering at the settings' opacity.
void SinglePhotoRun::FileTurn::blendWithSource(const int32_t* info, int saveLDR,
                                               std::vector<uint8_t>& result) {
    const QByteArray& s = run.settingsOf(run.curMethod);
    if (s.size() < 240 || reinterpret_cast<const float*>(s.constData())[51] <= 0) return;
    std::vector<uint8_t> source = bits == 32 ? originalFromHdr(info, image) : image;
    if (source.empty()) return;
    DimParam d = dimFor(w, h, 3, bits == 32 ? 8 : bits, saveLDR == 0 ? 16 : 8);
    wq_blend(run.options.nbProc, 1, reinterpret_cast<const TmParam*>(s.constData()), nullptr,
             nullptr, source.data(), d, result.data());
}

// A result that could not be written is not a processed one.
void SinglePhotoRun::FileTurn::save(int32_t* info, int saveLDR, std::vector<uint8_t>& result) {
    QString written;
    const int r =
        run.saveResultImage(saveFileName, saveLDR == 2 ? 1 : 0, run.curMethod, info,
                            reinterpret_cast<const uint8_t*>(profile.constData()), &meta, &gps,
                            iptcLength, reinterpret_cast<const uint8_t*>(iptc.constData()), result,
                            code, curFic, &written, &steps.counts.warnings);
    run.report.append("\r\n");
    if (r > 0) {
        ++steps.counts.processed;
        steps.counts.written << written;
    } else {
        if (run.stopBatch.load() == kStopClosing) {
            const QFileInfo fi(saveFileName);
            steps.counts.notKept << fi.completeBaseName() + run.options.suffix + "." + fi.suffix();
        }
        run.report.append(fmt("\r\n## Error when renderig file - error code returned is: %d\r\n",
                              {QString::number(r)}));
        ++steps.counts.errors;
    }
}

void SinglePhotoRun::FileTurn::fail(const QString& line) {
    run.report.append(line);
    ++steps.counts.errors;
}

}  // namespace tvbatch
