#include "SinglePhotoRun.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "BracketedRun.h"
#include "BatchDecode.h"
#include "BatchInternal.h"
#include "FileUtils.h"
#include "wq_blend.h"
#include "wq_ca.h"
#include "wq_evoziviz.h"
#include "wq_finishing.h"
#include "wq_hdr_noise.h"
#include "wq_jpeg.h"
#include "wq_metadata.h"
#include "wq_noise.h"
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

int SinglePhotoRun::hdrProcessingMethodFromTitle(const QString& title) {
    static const char* titles[] = {"Zizudir Evoziviz", "Zode Zidezivava", "Devareze Rivudorid",
                                   "Ravu Radedovo",    "Fusion/Natural",  "Fusion/Intensive",
                                   "Fusion/Interior"};
    static const int methods[] = {1, 2, 3, 4, 10, 11, 15};
    for (int i = 0; i < 7; ++i)
        if (title == titles[i]) return methods[i];
    return 0;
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
    const int outBits = options.saveLDR == 0 ? 16 : 8;
    float stats[10] = {};
    float expTable[256];
    exp_lut(expTable, -8);
    std::vector<uint8_t> rgbe;
    const uint8_t* src = input.data();
    if (bits == 8 || bits == 16) {
        std::vector<float> table(size_t(1) << bits);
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
    const int r =
        tm_simple(settings, nullptr, stats, expTable, src, out.data(), dim, options.nbProc);
    if (r < 0) {
        report.append(
            fmt("## Error when processing Zode Zidezivava - Returned error code is %d \r\n",
                {QString::number(r)}));
        return {};
    }
    return out;
}

std::vector<uint8_t> SinglePhotoRun::rivudoridTonemapped(const int32_t* info,
                                                            const std::vector<uint8_t>& input) {
    const int w = info[0], h = info[1], spp = info[2], bits = info[3];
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
                                       int sourceCode, const QString& sourcePath,
                                       QString* writtenPath) {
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
    path = uniquePath(path);
    if (path.isEmpty()) return -1;
    const QByteArray p = QFile::encodeName(path);
    const int rowLength = outBits / 8 * w * s;
    int r;
    if (imageType == 1)
        r = WQwritejpg(p.constData(), options.jpegQuality, reinterpret_cast<ImageInfoRecord*>(rec),
                       rowLength, rec[6] > 0 ? profile : nullptr,
                       static_cast<const MetadataBuf*>(exifInfo),
                       static_cast<const GpsBuf*>(gpsBuf), iptcLength, iptc, block,
                       block ? &settings : nullptr, resData.data());
    else
        r = buf2tif(resData.data(), reinterpret_cast<ImageInfoRecord*>(rec), rowLength,
                    rec[6] > 0 ? profile : nullptr, static_cast<const MetadataBuf*>(exifInfo),
                    static_cast<const GpsBuf*>(gpsBuf), iptcLength, iptc, block,
                    block ? &settings : nullptr, 0, nullptr, p.constData());
    if (r > 0) {
        if (writtenPath) *writtenPath = path;
        if (!sourcePath.isEmpty() &&
            ((sourceCode >= 1 && sourceCode <= 3) || (sourceCode >= 10 && sourceCode <= 99)))
            FileUtils::copyMetadataFrom(sourcePath, path);
    } else {
        QFile::remove(path);
    }
    return r;
}

void SinglePhotoRun::writeXMP(const QString& path) {
    float zeros[60] = {};
    const float* s = zeros;
    if (curMethod >= 1 && curMethod <= 4 && settingsOf(curMethod).size() >= 240)
        s = reinterpret_cast<const float*>(settingsOf(curMethod).constData());
    write_xmp(QFile::encodeName(path).constData(), curMethod, s);
}

RunCounts SinglePhotoRun::runBatch() {
    QElapsedTimer timer;
    timer.start();
    RunCounts counts;
    stopBatch.store(0);
    QString destPath =
        options.destinationCreateInSourceFolder ? options.sourcePath : options.destPath;
    report.clear();
    auto finish = [&]() {
        if (counts.processed <= 0) {
            report.append("*** Batch could not proceed\r\n");
        } else if (!counts.stopped) {
            if (counts.errors > 0)
                report.append(fmt("*** Batch completed - %d error(s)  %d warning(s)\r\n",
                                  {QString::number(counts.errors), "0"}));
            else
                report.append("*** Batch successfully completed ***\r\n");
            report.append(fmt("Results are in:\r%@\r\n", {resPath}));
        }
        qInfo("Batch Single Photo took  %1.2f  seconds", timer.elapsed() / 1000.0);
        return counts;
    };
    if (options.sourcePath.isEmpty()) {
        report.append("Source folder not found - Cannot run batch.\r\n\r\n");
        return finish();
    }
    if (destPath.isEmpty()) {
        report.append(
            "The selected custom location is empty.\r\n\r\nPlease choose another destination "
            "location or check the 'Created in Source Folder' option.\r\n\r\n");
        return finish();
    }
    if (!QFileInfo(destPath).isDir()) {
        report.append(
            "The selected Custom Location doesn't seem to exist.\r\n\r\nPlease choose another "
            "destination location or check the 'Created in Source Folder' option.\r\n\r\n");
        return finish();
    }
    populateFinishingTouchData(options.contrastPreset, options.sharpenPreset, finishing);
    QString presetName;
    if (options.processPreset) {
        const int m = options.preset.presetMethod;
        if (m >= 1 && m <= 9) {
            curMethod = m;
            presetName = options.preset.presetName;
            if (m <= 4) options.tmParam[m - 1] = options.preset.presetParam;
        }
    } else if (options.processCustomSettings) {
        curMethod = hdrProcessingMethodFromTitle(options.customSettingsTitle);
    }
    QStringList files = options.selectedFiles.isEmpty() ? options.fileList : options.selectedFiles;
    if (files.isEmpty()) {
        // The window lists the folder; a front end without a list gets the
        // folder's files in numeric order.
        for (const QString& p : listRegularFiles(options.sourcePath)) files << fileName(p);
    }
    if (files.isEmpty()) {
        report.append("Did not find any    files\r\n");
        return finish();
    }
    if (options.destinationCustom) {
        resPath = destPath;
    } else {
        const QString base = QDir(destPath).filePath("TonvantaraConversion");
        QString candidate;
        for (int n = 1;; ++n) {
            candidate = base + QString::number(n);
            if (!QFileInfo(candidate).isDir()) break;
        }
        if (!QDir().mkpath(candidate) || !QFileInfo(candidate).isDir()) {
            report.append(
                QString("%1 %2 %3")
                    .arg("## Could not create directory", candidate, "- Batch stopped.\r\n"));
            counts.errors = 1;
            return finish();
        }
        resPath = candidate;
    }
    bool settingsStored[4] = {false, false, false, false};
    for (int i = 0; i < files.size(); ++i) {
        const QString name = files[i];
        const QString curFic = QDir(options.sourcePath).filePath(name);
        QString saveFileName = QDir(resPath).filePath(QFileInfo(name).completeBaseName());
        const int code = determineTypeFichier(curFic);
        if (code <= 0) continue;
        MetadataBuf meta;
        GpsBuf gps;
        std::memset(&meta, 0, sizeof meta);
        std::memset(&gps, 0, sizeof gps);
        int32_t rec[13] = {};
        QByteArray profile, iptc;
        int iptcLength = 0;
        RawInfo raw;
        std::memset(&raw, 0, sizeof raw);
        bool endTurn = false;
        // Header, profile and metadata.
        if (code >= 1 && code <= 3) {
            readHeaderRecord(curFic, code, rec);
            profile = readProfile(curFic, code, rec[6]);
            retrieveExif(&meta, &gps, nullptr, curFic, code);
            rec[10] = 1;
        } else if (code >= 10 && code <= 99) {
            profile = builtInProfile(options.outColor);
            ColorSpaceInfo cs;
            std::memset(&cs, 0, sizeof cs);
            const int r = get_raw_info(QFile::encodeName(curFic).constData(), &cs, &raw);
            if (r < 0) {
                if (r == -1300)
                    report.append(
                        fmt("## Error - DNG file %@ created with image processing operations not "
                            "yet supported by Tonvantara\r\n",
                            {name}));
                else if (r == -2)
                    report.append(fmt(
                        "## Error - RAW file %@ is in a format not supported by Tonvantara \r\n",
                        {name}));
                else
                    report.append(fmt("## Error - Could not load file %@\r\n", {name}));
                continue;
            }
            retrieveExif(&meta, &gps, nullptr, curFic, code);
            rec[10] = 1;
        } else if (code == 100) {
            int32_t dims[3] = {0, 0, 0};
            rgbe_dim(QFile::encodeName(curFic).constData(), dims);
            rec[0] = dims[0];
            rec[1] = dims[1];
            extract_rgbe_exif(QFile::encodeName(curFic).constData(), &meta);
            if (meta.v[MB_COLOR_SPACE] >= 0 && meta.v[MB_COLOR_SPACE] <= 2)
                profile = builtInProfile(meta.v[MB_COLOR_SPACE]);
        }
        rec[6] = profile.size();
        if (code >= 1 && code <= 99) {
            iptc = readIptc(curFic, meta.v, iptcLength);
            addKeyword(iptc, iptcLength);
        }
        // Pixels.
        std::vector<uint8_t> image;
        int w = 0, h = 0, bits = 0, spp = 0;
        if (code == 100) {
            w = rec[0];
            h = rec[1];
            const int32_t size[2] = {w, h};
            if (w >= 1 && h >= 1 &&
                allocZeroed(image,
                            uint64_t(std::max<int64_t>(pyram_len(w, h), int64_t(w) * h)) * 4)) {
                bits = decomp_rle(QFile::encodeName(curFic).constData(), size, image.data()) > 0
                           ? 32
                           : 0;
                spp = 3;
            } else if (w < 1 || h < 1) {
                report.append(fmt("## Could not load %@ \r\n", {name}));
                ++counts.errors;
                endTurn = true;
            }
            if (!endTurn && bits == 0 && !image.empty()) {
                // A Radiance file whose pixels cannot be decoded would render
                // a black image from the zero-filled buffer: it is reported.
                report.append(fmt("## Could not load %@ \r\n", {name}));
                ++counts.errors;
                endTurn = true;
            }
        } else if (code == 101) {
            int ew = 0, eh = 0;
            QByteArray px = FileUtils::loadExr(curFic, &ew, &eh);
            if (px.isEmpty()) {
                report.append(fmt("## Could not load %@ \r\n", {name}));
                ++counts.errors;
                endTurn = true;
            } else {
                w = ew;
                h = eh;
                bits = 32;
                spp = 3;
                if (allocZeroed(image,
                                uint64_t(std::max<int64_t>(pyram_len(w, h), int64_t(w) * h)) * 4))
                    std::memcpy(image.data(), px.constData(), size_t(w) * h * 4);
            }
        } else {
            std::unique_ptr<WQBitmap> bmp;
            if (code >= 10) {
                report.append(fmt("> Converting RAW file %@...\r\n", {name}));
                QVariantMap dico{{"ConversionType", 0},
                                 {"Temperature", options.colorTemperature},
                                 {"OutputColorSpace", options.outColor},
                                 {"FlipNeeded", 1},
                                 {"HighlightRecoveryNeeded", 0}};
                QByteArray rawData(reinterpret_cast<const char*>(&raw), sizeof raw);
                bmp = FileUtils::bmpFromRAW(curFic, rawData, dico);
            } else {
                bmp = decodeBitmap(curFic, code);
            }
            if (!bmp) {
                report.append(fmt("## Could not load %@ \r\n", {name}));
                ++counts.errors;
                endTurn = true;
            } else {
                w = bmp->width;
                h = bmp->height;
                bits = bmp->bitsPerSample;
                int readSpp = code == 2                  ? rec[2]
                              : (code == 1 || code == 3) ? rec[3]
                                                         : bmp->samplesPerPixel;
                if (readSpp < 1) readSpp = bmp->samplesPerPixel;
                spp = readSpp == 4 ? 3 : readSpp == 2 ? 1 : readSpp;
                if (bits != 8 && bits != 16 && bits != 32) {
                    report.append(fmt("## Unsupported Bit Depth: %d  for file: %@\r\n",
                                      {QString::number(bits), name}));
                    ++counts.errors;
                    endTurn = true;
                } else if (spp != 3) {
                    report.append(
                        fmt("## Only RGB color images are supported - found number of samples per "
                            "pixel is %d  for file: %@\r\n",
                            {QString::number(readSpp), name}));
                    ++counts.errors;
                    endTurn = true;
                } else {
                    uint64_t size =
                        bits == 32 ? uint64_t(w) * h * 4 : uint64_t(w) * h * 3 * bits / 8;
                    if (curMethod == 1)
                        size = std::max<uint64_t>(size, uint64_t(pyram_len(w, h)) * 4);
                    if (!allocZeroed(image, size)) {
                        report.append(
                            fmt("## Insufficient memory to load input file %@ \r\n", {name}));
                        ++counts.errors;
                        endTurn = true;
                    } else if (bits == 32) {
                        std::vector<float> rgb(size_t(w) * h * 3);
                        const float* src = reinterpret_cast<const float*>(bmp->pixels.data());
                        for (size_t k = 0; k < size_t(w) * h; ++k)
                            for (int c = 0; c < 3; ++c)
                                rgb[k * 3 + c] = src[k * bmp->samplesPerPixel + c];
                        float mn, mx, mean;
                        fbuf2rgbe(w, h, 3, &mn, &mx, &mean, rgb.data(), image.data());
                    } else if (code >= 10) {
                        std::memcpy(image.data(), bmp->pixels.data(),
                                    std::min(bmp->pixels.size(), size_t(w) * h * 3 * bits / 8));
                    } else {
                        read_loaded_nsbir(code, w, h, bits, std::min(bmp->samplesPerPixel, 3),
                                          bmp->bitsPerPixel(), int(bmp->rowBytes), 0, bits, 3, 0,
                                          bmp->pixels.data(), image.data());
                    }
                }
            }
        }
        if (!endTurn && image.empty()) {
            report.append(fmt("## Insufficient memory to load input file %@ \r\n", {name}));
            ++counts.errors;
            endTurn = true;
        }
        if (!endTurn && curMethod == 1) {
            // The method's working copy of the pixels, as a temporary file
            // created exclusively and removed after the rendering.
            TempPaths temp;
            const QString t = temp.make(QString("com.kelvory.tonvantara.batch%1.temp").arg(i));
            QFile f(t);
            const size_t bytes = bits == 32 ? size_t(w) * h * 4 : size_t(w) * h * 3 * bits / 8;
            if (t.isEmpty() || !f.open(QIODevice::WriteOnly) ||
                f.write(reinterpret_cast<const char*>(image.data()), qint64(bytes)) !=
                    qint64(bytes)) {
                report.append("## Could not write temporary file for Zizudir Evoziviz\r\n");
                ++counts.errors;
                endTurn = true;
            }
            f.close();
            temp.removeAll();
        }
        if (!endTurn && options.reduceCA) {
            std::vector<uint8_t> buf;
            if (allocZeroed(buf, uint64_t(w) * h * (bits == 16 ? 6 : bits == 32 ? 4 : 3))) {
                report.append("Reducing chromatic aberrations...\r\n");
                const int stride = bits == 32 ? w * 4 : w * 3 * bits / 8;
                if (ca_correct(w, h, stride, bits, nullptr, image.data(), 0, buf.data()) > 0)
                    std::memcpy(image.data(), buf.data(), size_t(stride) * h);
            }
        }
        if (!endTurn && options.noiseReduction) {
            std::vector<uint8_t> out;
            const uint64_t size = uint64_t(w) * h * (bits == 32 ? 4 : 3 * bits / 8);
            if (allocZeroed(out, size)) {
                int r = -1;
                if (bits == 32) {
                    r = denoise1(int(options.nrStrength), w, h, 0, 3, 32, image.data(), out.data());
                } else {
                    const int tile = options.nbProc < 5 ? 1024 : 512;
                    std::vector<uint8_t> work;
                    const int32_t ws = mem4denoise(w, h, tile, options.nbProc);
                    if (ws > 0 && allocZeroed(work, uint64_t(ws))) {
                        report.append("Reducing noise...\r\n");
                        NoiseReductionParams params;
                        nr_def(&params);
                        reinterpret_cast<float*>(&params)[0] = options.nrStrength / 100.0f;
                        r = denoise2(w, h, 3, w * 3, bits, tile, options.nbProc, &params,
                                     work.data(), image.data(), out.data());
                    } else {
                        r = -4;
                    }
                }
                if (r >= 0) std::memcpy(image.data(), out.data(), size_t(size));
            }
        }
        if (!endTurn && stopBatch.load() == 0 && curMethod >= 1 && curMethod <= 4) {
            int32_t info[13] = {w,
                                h,
                                3,
                                bits,
                                rec[4],
                                rec[5],
                                rec[6],
                                0,
                                0,
                                0,
                                code == 100 || code == 101 ? rec[10] : 1,
                                0,
                                0};
            const int saveLDR = options.saveLDR;
            saveFileName += saveLDR == 2 ? ".jpg" : ".tif";
            static const char* titles[4] = {
                "Tone Mapping with Zizudir Evoziviz", "Tone Mapping with Zode Zidezivava",
                "Tone Mapping with Devareze Rivudorid", "Tone Mapping with Ravu Radedovo"};
            if (!presetName.isEmpty() && options.processPreset)
                report.append(fmt("%@ %@: %@", {"Tone Mapping with Preset", presetName, name}));
            else
                report.append(fmt("%@: %@", {titles[curMethod - 1], name}));
            if (!settingsStored[curMethod - 1]) {
                settingsStored[curMethod - 1] = true;
                if (options.saveCustomSettings && options.processCustomSettings) {
                    static const char* files[4] = {"ZizudirEvoziviz.xmp", "ZodeZidezivava.xmp",
                                                   "DevarezeRivudorid.xmp", "RavuRadedovo.xmp"};
                    writeXMP(QDir(resPath).filePath(files[curMethod - 1]));
                }
            }
            std::vector<uint8_t> result;
            if (curMethod == 1)
                result = evozivizTonemapped(info, image);
            else if (curMethod == 2)
                result = zidezivavaTonemapped(info, image);
            else if (curMethod == 3)
                result = rivudoridTonemapped(info, image);
            else
                result = radedovoTonemapped(info, image);
            if (result.empty()) {
                ++counts.errors;
                report.append("\r\n");
            } else {
                const QByteArray& s = settingsOf(curMethod);
                if (s.size() >= 240 && reinterpret_cast<const float*>(s.constData())[51] > 0) {
                    std::vector<uint8_t> source = bits == 32 ? originalFromHdr(info, image) : image;
                    if (!source.empty()) {
                        DimParam d = dimFor(w, h, 3, bits == 32 ? 8 : bits, saveLDR == 0 ? 16 : 8);
                        wq_blend(options.nbProc, 1, reinterpret_cast<const TmParam*>(s.constData()),
                                 nullptr, nullptr, source.data(), d, result.data());
                    }
                }
                const int r = saveResultImage(
                    saveFileName, saveLDR == 2 ? 1 : 0, curMethod, info,
                    reinterpret_cast<const uint8_t*>(profile.constData()), &meta, &gps, iptcLength,
                    reinterpret_cast<const uint8_t*>(iptc.constData()), result, code, curFic);
                report.append("\r\n");
                if (r > 0) {
                    ++counts.processed;
                } else {
                    // A file that could not be written is not a processed one.
                    report.append(
                        fmt("\r\n## Error when renderig file - error code returned is: %d\r\n",
                            {QString::number(r)}));
                    ++counts.errors;
                }
            }
        }
        if (stopBatch.load() != 0) {
            report.append("*** Batch stopped by user\r\n");
            stopBatch.store(0);
            counts.stopped = true;
            break;
        }
    }
    return finish();
}

}  // namespace tvbatch
