#include "PreviewRenderer.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "AppPaths.h"
#include "RenderingFailures.h"
#include "wq_blend.h"
#include "wq_hdr_process.h"
#include "wq_preview.h"
#include "wq_types.h"

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("WQPreviewController", text);
}

constexpr int kSlots = tv::kTmParamSlots;
constexpr int kLoupeSide = 400;
// The fewest rows a tone-mapping operator renders.
constexpr int kMinBandRows = 10;

// The render failed for want of memory.
void memoryAlert(PreviewRenderResult& r) {
    r.bitmap.clear();
    r.alertText = tr("Error");
    r.alertInformative = tr("Could not display Preview image due to insufficient memory.\r\n\r\n");
}

const float* slotsOf(const QByteArray& block) {
    return reinterpret_cast<const float*>(block.constData());
}

// A zeroed buffer of `length` bytes, cleared over `threads` threads, or
// false when memory runs out.
bool allocate(std::vector<uint8_t>& buffer, qint64 length, int threads) {
    try {
        buffer.resize(size_t(std::max<qint64>(length, 0)));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Methods without a work buffer have none to clear.
    if (!buffer.empty()) tv::clear_bytes(buffer.data(), buffer.size(), threads);
    return true;
}

// The statistics a render kept (ten floats) into `stats`; false when it
// kept none.
bool keptStats(const QByteArray& kept, float stats[10]) {
    if (kept.isNull() || kept.size() != 10 * qsizetype(sizeof(float))) return false;
    std::memcpy(stats, kept.constData(), 10 * sizeof(float));
    return true;
}

// The "Zode Zidezivava" refusals of a flat picture: flat itself (-5), or
// flat as the conversion of a photograph gives it (-6 to -11).
bool flatRefusal(int rc) {
    return rc == -5 || (rc <= kZodeDarkTonesMerged16 && rc >= kZodeDarkAndSaturatedTonesMerged8);
}

}  // namespace

HdrDispatcher engineDispatcher() {
    return [](int32_t nbProc, int32_t photoCount, int32_t width, int32_t height, int32_t spp,
              int32_t outputRowLength, int32_t inputBits, int32_t outputBits, int32_t method,
              TmParam* settings, const uint8_t* selectionMap, float* stats, int32_t useCache,
              int32_t fillCache, int32_t reuseStats, int32_t useStoredBlackWhite, uint8_t* cache,
              int32_t* photoIndexList, uint8_t* ghostMasks, void* source, void* destination,
              const RgbeConversionFigures* givenFigures, RgbeConversionFigures* usedFigures) {
        return hdr_process_figures(nullptr, nbProc, photoCount, width, height, spp, outputRowLength,
                                   inputBits, outputBits, method, settings, selectionMap, stats,
                                   useCache, fillCache, reuseStats, useStoredBlackWhite, cache,
                                   photoIndexList, ghostMasks, source, destination, givenFigures,
                                   usedFigures);
    };
}

PreviewRenderer::PreviewRenderer() : dispatch_(engineDispatcher()) {}

std::optional<WholePhotograph> measureWholePhotograph(const HdrDispatcher& dispatch, int threads,
                                                      int w, int h, int spp, qint64 rowSamples,
                                                      int bits, const QByteArray& image) {
    if ((bits != 8 && bits != 16) || w < 1 || h < 1 || spp < 1 || rowSamples < qint64(w) * spp)
        return std::nullopt;
    const qint64 rowBytes = qint64(w) * spp * bits / 8;
    if (image.size() < rowSamples * (h - 1) * bits / 8 + rowBytes) return std::nullopt;
    // The rendering Process makes, at full size, with the method's own
    // settings: whether a photograph is flat does not depend on them.
    std::vector<float> settings(kSlots, 0.0f);
    def_param(WQ_METHOD_ZODE_ZIDEZIVAVA, settings.data());
    std::vector<uint8_t> out;
    std::vector<char> packed;
    try {
        out.resize(size_t(w) * h * spp);
        // The engine reads rows without padding.
        if (rowSamples != qint64(w) * spp) {
            packed.resize(size_t(rowBytes) * h);
            for (int y = 0; y < h; ++y)
                std::memcpy(packed.data() + rowBytes * y,
                            image.constData() + rowSamples * y * bits / 8, size_t(rowBytes));
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    // The method converts a photograph into buffers of its own and only
    // reads it.
    void* source = packed.empty() ? const_cast<char*>(image.constData()) : packed.data();
    WholePhotograph whole;
    RgbeConversionFigures used{};
    whole.result =
        dispatch(std::max(threads, 1), 1, w, h, spp, w * spp, bits, 8, WQ_METHOD_ZODE_ZIDEZIVAVA,
                 reinterpret_cast<TmParam*>(settings.data()), nullptr, whole.stats, 0, 0, 0, 0,
                 nullptr, nullptr, nullptr, source, out.data(), nullptr, &used);
    // Only a rendering or a refusal of the picture is a verdict; a lack of
    // memory or a bad argument says nothing of the photograph.
    if (whole.result < 0 && !flatRefusal(whole.result) && whole.result != -3) return std::nullopt;
    whole.figures = used;
    return whole;
}

void PreviewRenderer::judgeWholePhotograph(const QByteArray& image) {
    // Measured only for the method that needs it: a full-size rendering
    // takes about a second for 24 megapixels.
    if (wholePhotograph || iDocType == 0 || curMethod != WQ_METHOD_ZODE_ZIDEZIVAVA) return;
    const auto measure = [&] {
        return measureWholePhotograph(dispatch_, nbProc, wOrig, hOrig, spp, rowStrideOrig, bpsIn,
                                      image);
    };
    wholePhotograph = sharedVerdict ? sharedVerdict->get(measure) : measure();
}

void PreviewRenderer::shareVerdict(std::shared_ptr<WholePhotographVerdict> verdict) {
    if (verdict == sharedVerdict) return;
    sharedVerdict = std::move(verdict);
    wholePhotograph.reset();
}

std::optional<WholePhotograph> WholePhotographVerdict::get(const Measure& measure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!verdict_) verdict_ = measure();
    return verdict_;
}

std::shared_ptr<WholePhotographVerdict> sharedVerdictFor(
    const std::shared_ptr<const WQBitmap>& photograph) {
    if (!photograph) return nullptr;
    struct Entry {
        // Compared by owner: a bitmap gone keeps its control block here, so
        // a new bitmap at the same address is never taken for it.
        std::weak_ptr<const WQBitmap> photograph;
        std::shared_ptr<WholePhotographVerdict> verdict;
    };
    static std::mutex mutex;
    static std::vector<Entry> entries;
    std::lock_guard<std::mutex> lock(mutex);
    // The verdicts of bitmaps gone go with them.
    std::erase_if(entries, [](const Entry& e) { return e.photograph.expired(); });
    for (const Entry& e : entries)
        if (!e.photograph.owner_before(photograph) && !photograph.owner_before(e.photograph))
            return e.verdict;
    try {
        entries.push_back({photograph, std::make_shared<WholePhotographVerdict>()});
    } catch (const std::bad_alloc&) {
        return nullptr;  // each asker measures for itself, as without sharing
    }
    return entries.back().verdict;
}

int PreviewRenderer::renderWidth(bool loupe) const {
    if (loupe) return kLoupeSide;
    return curMethod == WQ_METHOD_DEVAREZE_RIVUDORID ? tm3BasePreviewW : basePreviewW;
}

int PreviewRenderer::renderHeight(bool loupe) const {
    if (loupe) return kLoupeSide;
    return curMethod == WQ_METHOD_DEVAREZE_RIVUDORID ? tm3BasePreviewH : basePreviewH;
}

qint64 PreviewRenderer::coreMapLength(int method, int w, int h) const {
    const qint64 n = qint64(w) * h;
    switch (method) {
        case 1:
            return 4 * n;
        case 3:
            return 4 * qint64(pyram_len2(w, h));
        case 4:
        case 10:
        case 11:
        case 15:
            return n * spp;
        default:
            return 0;
    }
}

qint64 PreviewRenderer::workBufferLength(int method, int w, int h) const {
    const qint64 n = qint64(w) * h;
    switch (method) {
        case 1: {
            const qint64 input = iDocType == 0 ? 4 * n : n * spp * bpsIn / 8;
            return std::max({4 * (3 * n / 2), input, coreMapLength(1, w, h)});
        }
        case 3:
            return 4 * qint64(pyram_len2(w, h));
        case 4:
        case 10:
            return coreMapLength(method, w, h);
        case 11:
            return std::max(n * kMax, coreMapLength(11, w, h));
        case 12:
            return 2 * n;
        case 15:
            return 2 * n * spp;
        default:
            return 0;
    }
}

bool PreviewRenderer::hasSavedRadedovoScaling(const QByteArray& settings) const {
    return savedRadedovoScalingApplies(radedovoParams, settings);
}

QVariantMap PreviewRenderer::getScalingInfo(const QByteArray& settings) const {
    return radedovoScalingInfo(radedovoParams, settings);
}

bool savedRadedovoScalingApplies(const QByteArray& radedovoParams, const QByteArray& settings) {
    if (radedovoParams.size() < tv::kTmParamBytes || settings.size() < tv::kTmParamBytes)
        return false;
    const float* saved = slotsOf(radedovoParams);
    const float* given = slotsOf(settings);
    if (!(saved[18] >= 0) || saved[18] < saved[17]) return false;
    for (int i = 0; i <= 5; ++i)
        if (!(saved[i] == given[i])) return false;
    return true;
}

QVariantMap radedovoScalingInfo(const QByteArray& radedovoParams, const QByteArray& settings) {
    if (settings.size() < tv::kTmParamBytes ||
        !savedRadedovoScalingApplies(radedovoParams, settings))
        return {};
    const float* saved = slotsOf(radedovoParams);
    return {{"FloorForScaling", saved[17]}, {"CeilForScaling", saved[18]}};
}

PreviewRenderResult PreviewRenderer::render(const PreviewRenderEvent& event) {
    PreviewRenderResult r;
    if (baseHdrRenderingParamData.size() < tv::kTmParamBytes) return r;
    const int method = curMethod;
    const bool loupe = event.kind == PreviewRenderEvent::Loupe;
    const bool cropUpdate = loupe && event.cropUpdate;
    // The methods without a core map of their own render strokes whole.
    const bool brush = event.kind == PreviewRenderEvent::BrushStroke && method != 13 &&
                       method != 14 && event.x1 >= event.x0 && event.y1 >= event.y0;
    const int w = renderWidth(loupe), h = renderHeight(loupe);
    if (w < 1 || h < 1) return r;
    const qint64 pixels = qint64(w) * h;
    const qint64 imageBytes = pixels * spp;

    // Settings of the method, then of every selection that applies.
    const bool withSelections =
        !selectionParametersList.isEmpty() && localAdjustmentMap.size() == 2 * pixels;
    std::vector<float> settings(slotsOf(baseHdrRenderingParamData),
                                slotsOf(baseHdrRenderingParamData) + kSlots);
    if (withSelections) {
        int count = 0;
        for (const QByteArray& block : selectionParametersList) {
            if (block.size() < tv::kTmParamBytes) continue;
            settings.insert(settings.end(), slotsOf(block), slotsOf(block) + kSlots);
            ++count;
        }
        settings[55] = float(count);
    }
    QByteArray selectionMap = withSelections ? localAdjustmentMap : QByteArray();
    const uint8_t* map =
        withSelections ? reinterpret_cast<const uint8_t*>(selectionMap.constData()) : nullptr;
    float stats[10] = {};

    r.width = w, r.height = h, r.spp = spp;
    r.method = method;
    // A photograph judged whole and refused: every render of it by this
    // method, the preview at any size, the loupe and a band, is refused in
    // the words of the full-size rendering, before any work.
    const bool judgedPhotograph =
        method == WQ_METHOD_ZODE_ZIDEZIVAVA && iDocType != 0 && wholePhotograph.has_value();
    if (judgedPhotograph && wholePhotograph->result < 0) {
        // The refreshing label shown for this render goes with its result.
        r.refreshLabelShown = !isInit && refreshOnlyOnRelease;
        refuse(r, wholePhotograph->result, w, h);
        r.wholePhotographRefused = true;
        return r;
    }
    try {
        r.bitmap = QByteArray(imageBytes, '\0');
    } catch (const std::bad_alloc&) {
        r.alertText = tr("Error");
        r.alertInformative =
            tr("Could not initiliaze bitmap for Preview image %1 x %2").arg(w).arg(h);
        return r;
    }
    uint8_t* bitmap = reinterpret_cast<uint8_t*>(r.bitmap.data());

    bool needsBlend = settings[51] > 0;
    for (size_t b = kSlots; b < settings.size(); b += kSlots) needsBlend |= settings[b + 51] > 0;

    QByteArray& kept = loupe ? hdrRenderedLoupe : hdrRenderedPreview;
    QByteArray& keptCore = loupe ? coreRenderedMapLoupe : coreRenderedMapPreview;
    const bool blendOnly =
        needsBlend && !cropUpdate && needsBlendingOnly && kept.size() == imageBytes;
    if (blendOnly) {
        std::memcpy(bitmap, kept.constData(), size_t(imageBytes));
    } else {
        bool useStoredBW = false;
        if (method == WQ_METHOD_RAVU_RADEDOVO) {
            const QVariantMap scaling = getScalingInfo(
                QByteArray(reinterpret_cast<const char*>(settings.data()), tv::kTmParamBytes));
            if (scaling.contains("FloorForScaling") && scaling.contains("CeilForScaling")) {
                settings[17] = scaling.value("FloorForScaling").toFloat();
                settings[18] = scaling.value("CeilForScaling").toFloat();
                useStoredBW = true;
            } else {
                settings[17] = settings[18] = 0;
            }
        }

        std::vector<uint8_t>& output = output_;
        const bool separateOutput = method == 3 || method == 10 || method == 15;
        if (separateOutput) {
            const qint64 len =
                method == 3 ? 4 * pixels : 2 * qint64(spp) * qint64(pyram_len2(w, h));
            if (!allocate(output, len, nbProc)) {
                memoryAlert(r);
                return r;
            }
        }
        uint8_t* out = separateOutput ? output.data() : bitmap;

        r.refreshLabelShown = !isInit && refreshOnlyOnRelease;

        const qint64 coreLength = coreMapLength(method, w, h);
        bool reuseStats = false, useCache = false, fillCache = false;
        if (!cropUpdate && isSameCoreHdrParam) {
            if (method == 2 && savedLumParamData.size() == 40) {
                reuseStats = true;
            } else if (coreLength > 0 && keptCore.size() == coreLength) {
                useCache = true;
            }
        }
        // The band under a stroke is part of the kept picture: it takes the
        // picture's statistics, whatever changed, so that it matches the
        // rows around it (a band of one sky has no range of its own).
        if (brush && method == 2 && savedLumParamData.size() == 40) reuseStats = true;
        // Every render that does not read the core map fills it: the work
        // buffer is kept as the next core map, so it must hold one.
        if (!useCache && (method == 1 || method == 3 || method == 4)) fillCache = true;

        // Inputs.
        QByteArray source;
        int inputBits = bpsIn;
        std::vector<int32_t> photoIndexes;
        QByteArray ghosts;
        if (method <= 9) {
            source = loupe ? loupeHdrInput
                           : (method == 3 ? basePreviewTm3HdrInput : basePreviewHdrInput);
        } else {
            source = loupe ? loupeHdrInput : basePreviewSourcePhotos;
            inputBits = 8;
            photoIndexes.assign(size_t(kMax), -1);
            const QByteArray& reduced = loupe ? loupeGhostMask : basePreviewGhostMask;
            if (!ghostMask.isEmpty() && !indexFixedExpo.isEmpty() && !reduced.isEmpty()) {
                ghosts = reduced;
                for (int i = 0; i < kMax; ++i)
                    photoIndexes[size_t(i)] = i < indexFixedExpo.size() ? indexFixedExpo[i] : 0;
            }
        }
        // The input must hold what the dispatcher reads: a render of the
        // wrong size would read past it.
        const qint64 needed =
            method <= 9 ? (iDocType == 0 ? 4 * pixels : imageBytes * bpsIn / 8) : imageBytes * kMax;
        if (source.size() < needed) return {};

        std::vector<uint8_t>& work = work_;
        if (!allocate(work, workBufferLength(method, w, h), nbProc)) {
            memoryAlert(r);
            return r;
        }
        if (method == WQ_METHOD_FUSION_INTERIOR) settings[14] = estimatedDynamicRange;
        if (method == WQ_METHOD_FUSION_INTENSIVE && wOrig > 0) {
            const float ratio = float(loupe ? kLoupeSide : basePreviewW) / float(wOrig);
            if (!loupe) {
                const int rr = int(settings[2] * ratio);
                settings[2] = float(ratio * float(rr) - float(rr) > 0.5f ? rr + 1 : rr);
            }
            const int k = int(5 * ratio);
            int k2 = k + 1;
            if (ratio * float(k) - float(k) > 0.5f) ++k2;
            settings[3] = float(std::max(k2, 2));
        }
        if (useCache) {
            std::memcpy(work.data(), keptCore.constData(), size_t(coreLength));
            if (method == 3) settings[18] = tm3DR;
        }
        if (method == 1 || (method == 2 && reuseStats)) {
            keptStats(savedLumParamData, stats);
            stats[6] = percentileWhitePoint;
        }
        // A part of a photograph (the loupe's crop, the band under a stroke)
        // is converted with the whole picture's figures and rendered with
        // its statistics, whatever moved or changed: converted by itself it
        // would give its clipped sky or black the brightest or darkest
        // mid-tone of the part, and show a sky and a grey beside it, or black
        // and a dark grey, as one grey where the preview shows two.
        const bool photographPart = method == 2 && iDocType != 0 && (loupe || brush);
        std::optional<RgbeConversionFigures> givenFigures;
        if (judgedPhotograph) {
            // The preview at any size is converted and rendered as the whole
            // photograph is, like its parts: a reduction has tones at the
            // borders of flat areas that the photograph has not, and by its
            // own figures and statistics could render what Process does not.
            givenFigures = wholePhotograph->figures;
            std::memcpy(stats, wholePhotograph->stats, sizeof stats);
            reuseStats = true;
        } else if (photographPart) {
            givenFigures = wholePhotographFigures(stats);
            if (givenFigures) reuseStats = true;
        }
        RgbeConversionFigures usedFigures{};

        // A brush stroke renders only its rows, on the kept image.
        int rows = h, y0 = 0;
        uint8_t* outRows = out;
        uint8_t* workRows = work.empty() ? nullptr : work.data();
        const uint8_t* mapRows = map;
        // The fusions other than "Interior" (slot 9), "Intensive", "Two
        // Images" and "Average" only read their photographs: they render
        // from the shared input rather than from a private copy of it.
        const bool readsSourceOnly =
            (method == 10 && settings[9] != 1.0f) || method == 11 || method == 13 || method == 14;
        char* sourceRows = const_cast<char*>(std::as_const(source).constData());
        if (!readsSourceOnly) {
            // The others change their photographs: a private copy, in memory
            // kept from the last render.
            try {
                sourceCopy_.assign(source.constData(), source.constData() + source.size());
            } catch (const std::bad_alloc&) {
                memoryAlert(r);
                return r;
            }
            sourceRows = sourceCopy_.data();
        }
        if (brush) {
            const int x0 = std::max(0, event.x0), x1 = std::min(w - 1, event.x1);
            y0 = std::max(0, event.y0);
            int y1 = std::min(h - 1, event.y1);
            if (y1 < y0 || x1 < x0 || hdrRenderedPreview.size() != imageBytes) return {};
            // The operators refuse a band of fewer rows than they filter
            // over: a thin lasso or a brush step at the picture's edge
            // renders a band widened to that height within the picture.
            y1 = std::min(h - 1, std::max(y1, y0 + kMinBandRows - 1));
            y0 = std::max(0, std::min(y0, y1 - kMinBandRows + 1));
            std::memcpy(out, hdrRenderedPreview.constData(), size_t(imageBytes));
            settings[56] = float(x0);
            settings[57] = float(x1);
            rows = y1 - y0 + 1;
            const qint64 rowOffset = qint64(y0) * w;
            if (map) mapRows = map + 2 * rowOffset;
            outRows = out + rowOffset * spp;
            if (useCache && workRows)
                workRows += rowOffset * ((method == 1 || method == 3) ? 4 : spp);
            if (method <= 9) sourceRows += rowOffset * (iDocType == 0 ? 4 : spp * bpsIn / 8);
        }

        engineMemory_.kept.setThreads(nbProc);
        const tv::KeptMemory::Use keptBuffers(engineMemory_.kept);
        const auto dispatchRows = [&] {
            return dispatch_(nbProc, kMax, w, rows, spp, w * spp, inputBits, 8, method,
                             reinterpret_cast<TmParam*>(settings.data()), mapRows, stats, useCache,
                             fillCache, reuseStats, useStoredBW, workRows,
                             photoIndexes.empty() ? nullptr : photoIndexes.data(),
                             ghosts.isEmpty() ? nullptr : reinterpret_cast<uint8_t*>(ghosts.data()),
                             sourceRows, outRows, givenFigures ? &*givenFigures : nullptr,
                             &usedFigures);
        };
        int rc = dispatchRows();
        // A part of the picture (the loupe's crop, a band) that is flat by
        // its own statistics or pixels, a clipped sky or a black night, is
        // no flat picture: the picture is judged whole, and the part renders
        // with the whole picture's statistics, as the preview around it.
        // Nothing was written on the refusal, so the render starts again.
        // A part of a photograph was given the whole picture's figures and
        // statistics above; it went without them only because the whole
        // picture is refused, and then the part is refused with it.
        if (flatRefusal(rc) && method == 2 && !reuseStats && (loupe || brush) && !photographPart &&
            wholePictureStats(stats)) {
            reuseStats = true;
            rc = dispatchRows();
        }
        r.engineResult = rc;
        if (rc == -4) {
            memoryAlert(r);
            return r;
        }
        if (rc < 0) {
            refuse(r, rc, w, h);
            AppPaths::logLine(QString::asprintf(
                "hdr_process %d %d x %d %d rowOut: %d  bpsIn: %d  method: %d  isMapped? %d "
                "needsMapped? %d hasStats? %d -> returned: %d - lenCoreRenderedMap: %lld",
                kMax, w, rows, spp, w * spp, inputBits, method, int(useCache), int(fillCache),
                int(reuseStats), rc, static_cast<long long>(coreLength)));
            return r;
        }
        if (brush) std::fill(settings.begin() + 56, settings.begin() + 60, 0.0f);
        kept = QByteArray(reinterpret_cast<const char*>(out), imageBytes);
        // Only a whole render leaves a whole core map.
        if (coreLength > 0 && !useCache && !brush && qint64(work.size()) >= coreLength)
            keptCore = QByteArray(reinterpret_cast<const char*>(work.data()), coreLength);
        if (method == WQ_METHOD_RAVU_RADEDOVO) {
            const int majorDim = loupe ? kLoupeSide : std::max(basePreviewW, basePreviewH);
            const QByteArray first(reinterpret_cast<const char*>(settings.data()),
                                   tv::kTmParamBytes);
            if (majorDim >= 751 && settings[18] > 0 && !hasSavedRadedovoScaling(first)) {
                radedovoParams = first;
                radedovoMajorDim = majorDim;
            }
        }
        if (separateOutput) std::memcpy(bitmap, out, size_t(imageBytes));
        if (method == 1 || (method == 2 && !reuseStats)) {
            if (!loupe) savedLumParamData = QByteArray(reinterpret_cast<const char*>(stats), 40);
            percentileWhitePoint = stats[6];
        }
        // The figures of the whole base preview go with its statistics; the
        // statistics of another method have none.
        if (!loupe && !brush && method == 2 && iDocType != 0)
            savedConversionFigures = usedFigures;
        else if (!loupe && method == 1)
            savedConversionFigures.reset();
        if (method == 3 && !isSameCoreHdrParam) tm3DR = settings[18];
    }

    if (needsBlend) {
        const QByteArray* blendSource = nullptr;
        if (!loupe) {
            blendSource = (method == 3 && basePreviewTm3SourcePhotos.size() == imageBytes * kMax)
                              ? &basePreviewTm3SourcePhotos
                              : &basePreviewSourcePhotos;
        } else {
            blendSource = (method >= 10 || iDocType != 0) ? &loupeHdrInput : &loupeSourcePhotos;
        }
        // A source of another size would be read past its end.
        if (blendSource && blendSource->size() >= imageBytes * kMax) {
            std::vector<float> evs(size_t(kMax), 0.0f);
            std::memcpy(evs.data(), listEvPerPhoto.constData(),
                        size_t(std::min<qint64>(listEvPerPhoto.size(), qint64(kMax) * 4)));
            DimParam d;
            init_dim_param(&d);
            d.width = w, d.height = h, d.samplesPerPixel = spp;
            d.inBits = 8, d.outBits = 8;
            d.inRowLength = d.outRowLength = w * spp;
            const int rc = wq_blend(nbProc, kMax, reinterpret_cast<const TmParam*>(settings.data()),
                                    evs.data(), map, blendSource->constData(), d, bitmap);
            if (rc <= 0)
                AppPaths::logLine(QString::asprintf(
                    "*** wq_blend image %d x %d  rendered with method %d returned error:%d ", w, h,
                    method, rc));
        }
    }
    return r;
}

void PreviewRenderer::refuse(PreviewRenderResult& r, int rc, int w, int h) const {
    r.bitmap.clear();
    r.engineResult = rc;
    r.alertText = tr("Error");
    // A refusal that says what is wrong with the picture (a flat picture
    // for Zode Zidezivava) is told in the words Process and the batches
    // give for it, in place of the bare code and of the method's number,
    // which would only stand between the picture and its reason.
    const QString words = tv::pictureRefusalWords(curMethod, rc);
    r.alertInformative =
        words.isEmpty()
            ? tr("Could not render Preview image %1 x %2 (rendering: %3) - Error Code: %4")
                  .arg(w)
                  .arg(h)
                  .arg(curMethod)
                  .arg(rc)
            : tr("Could not render Preview image %1 x %2 - %3").arg(w).arg(h).arg(words);
}

bool PreviewRenderer::wholePictureStats(float stats[10]) {
    if (keptStats(savedLumParamData, stats)) {
        stats[6] = percentileWhitePoint;
        return true;
    }
    RgbeConversionFigures figures{};
    return measureBasePreview(stats, &figures);
}

std::optional<RgbeConversionFigures> PreviewRenderer::wholePhotographFigures(float stats[10]) {
    if (savedConversionFigures && keptStats(savedLumParamData, stats)) {
        stats[6] = percentileWhitePoint;
        return savedConversionFigures;
    }
    RgbeConversionFigures figures{};
    if (!measureBasePreview(stats, &figures)) return std::nullopt;
    return figures;
}

bool PreviewRenderer::measureBasePreview(float stats[10], RgbeConversionFigures* figures) {
    // No whole render has kept them yet (the loupe renders before the
    // preview after a change of method): the statistics of the base
    // preview, taken as its render takes them. A whole picture that is
    // flat is refused here too.
    const int w = basePreviewW, h = basePreviewH;
    const qint64 pixels = qint64(w) * h;
    QByteArray source = basePreviewHdrInput;
    if (w < 1 || h < 1 || source.size() < (iDocType == 0 ? 4 * pixels : pixels * spp * bpsIn / 8))
        return false;
    std::vector<float> settings(slotsOf(baseHdrRenderingParamData),
                                slotsOf(baseHdrRenderingParamData) + kSlots);
    settings[55] = 0;
    std::vector<uint8_t> out;
    if (!allocate(out, pixels * spp, 1)) return false;
    float own[10] = {};
    const int rc =
        dispatch_(nbProc, kMax, w, h, spp, w * spp, bpsIn, 8, WQ_METHOD_ZODE_ZIDEZIVAVA,
                  reinterpret_cast<TmParam*>(settings.data()), nullptr, own, 0, 0, 0, 0, nullptr,
                  nullptr, nullptr, source.data(), out.data(), nullptr, figures);
    if (rc < 0) return false;
    std::memcpy(stats, own, sizeof own);
    return true;
}

QByteArray extractBitPlane(const QByteArray& mask, int w, int h, int index) {
    if (w < 1 || h < 1 || index < 0) return {};
    const qint64 n = qint64(w) * h;
    const qint64 first = n * index;
    if (qint64(mask.size()) * 8 < first + n) return {};
    QByteArray plane((n + 7) / 8, '\0');
    const auto* src = reinterpret_cast<const uint8_t*>(mask.constData());
    auto* dst = reinterpret_cast<uint8_t*>(plane.data());
    for (qint64 p = 0; p < n; ++p) {
        const qint64 k = first + p;
        if (src[k >> 3] & (0x80 >> (k & 7))) dst[p >> 3] = uint8_t(dst[p >> 3] | (0x80 >> (p & 7)));
    }
    return plane;
}

QByteArray resizedGhostMaskPlanes(const PreviewRenderer& r, int w, int h,
                                  const std::function<QByteArray(const QByteArray&)>& resize,
                                  bool* resizeFailed) {
    *resizeFailed = false;
    QByteArray planes;
    int made = 0;
    bool lastOk = false;
    for (int i = 0; i < r.kMax && i < r.indexFixedExpo.size(); ++i) {
        const int fixed = r.indexFixedExpo[i];
        if (fixed < 0 || fixed >= r.kMax) break;
        const QByteArray plane = extractBitPlane(r.ghostMask, r.wOrig, r.hOrig, i);
        if (plane.isEmpty()) {
            AppPaths::logLine(QString::asprintf(
                "inconsistent length at %d  - ghostMask:  %d  while  %lld  expected", i,
                int(r.ghostMask.size()),
                static_cast<long long>((qint64(r.wOrig) * r.hOrig * (i + 1) + 7) / 8)));
            break;
        }
        const QByteArray small = resize(plane);
        lastOk = !small.isEmpty();
        if (!lastOk) {
            *resizeFailed = true;
            break;
        }
        appendBitPlane(planes, small, w, h, i);
        ++made;
    }
    return made > 0 && lastOk ? planes : QByteArray();
}

void appendBitPlane(QByteArray& planes, const QByteArray& plane, int w, int h, int index) {
    const qint64 n = qint64(w) * h;
    const qint64 first = n * index;
    const qint64 bytes = (first + n + 7) / 8;
    if (planes.size() < bytes) planes.append(QByteArray(bytes - planes.size(), '\0'));
    const auto* src = reinterpret_cast<const uint8_t*>(plane.constData());
    auto* dst = reinterpret_cast<uint8_t*>(planes.data());
    for (qint64 p = 0; p < n && (p >> 3) < plane.size(); ++p) {
        const qint64 k = first + p;
        if (src[p >> 3] & (0x80 >> (p & 7))) dst[k >> 3] = uint8_t(dst[k >> 3] | (0x80 >> (k & 7)));
    }
}
