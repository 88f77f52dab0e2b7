/*
 * Builds the documents the preview tests run on: one read from a Radiance file, one merged by a
 * direct call to the merge function, and one merged through the merge driver with deghosting. Each
 * path sets the size first and then fills a buffer of four bytes a pixel, and the two merges also
 * keep exposure offsets and reduced photographs. A step that fails leaves rgbe empty, so a caller
 * has to test that before it uses anything else.
 */
#include "preview_fixtures.h"

#include <cstring>
#include <string>

#include "MergeToHDR.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_hdr_merge.h"
#include "wq_preview.h"
#include "wq_radiance.h"
#include "wq_resample.h"
#include "wq_rgbe.h"

namespace previewtest {

namespace {

// The low-resolution copies of the three photographs (8-bit RGB, one after
// the other) the merge keeps for the preview, into d.photos.
void keepLowResolutionCopies(Doc& d, const uint8_t* photos) {
    int lw = 0, lh = 0;
    levelForTargetDim(1024, d.w, d.h, &lw, &lh);
    const qint64 one = qint64(lw) * lh * 3;
    d.photos = QByteArray(one * 3, '\0');
    for (int k = 0; k < 3; ++k) {
        // When the chosen level is the document's own size, one reduced photograph is as long as a
        // full one, so the same offset serves source and target. Otherwise the source advances by
        // the full size and the target by the reduced one.
        if (lw == d.w && lh == d.h)
            std::memcpy(d.photos.data() + one * k, photos + one * k, size_t(one));
        else
            wq_downsample(d.w, d.h, 3 * d.w, lw, lh, 3 * lw, 3, WQ_SAMPLES_U8,
                          photos + size_t(3) * d.w * d.h * k, d.photos.data() + one * k);
    }
}

}  // namespace

Doc readHdr(const char* name) {
    Doc d;
    const std::string path = (tvtest::shared_testdata() / "hdr" / name).string();
    int32_t dim[3] = {};
    if (rgbe_dim(path.c_str(), dim) < 0) return d;
    d.w = dim[0], d.h = dim[1];
    d.rgbe = QByteArray(qint64(4) * d.w * d.h, '\0');
    // Anything but the full height counts as a failed read. Clearing the buffer keeps a partly
    // filled one from passing for a document.
    if (wq_io_read_rgbe(d.w, d.h, path.c_str(), reinterpret_cast<uint8_t*>(d.rgbe.data())) != d.h) {
        d.rgbe.clear();
        return d;
    }
    float lo = 0, hi = 0;
    hdrMinMax(d.w, d.h, reinterpret_cast<uint8_t*>(d.rgbe.data()), &lo, &hi, &d.average);
    return d;
}

Doc mergeVenice(int denom) {
    Doc d;
    std::vector<uint8_t> photos;
    const std::string err = tvtest::decode_bracket(
        tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb",
        {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}, denom, photos, d.w, d.h);
    if (!err.empty()) return {};
    d.count = 3;
    std::vector<float> times = {1 / 80.f, 1 / 320.f, 1 / 20.f};
    // Stops relative to the first photograph: 1/320 s is a quarter of 1/80 s, so -2, and 1/20 s is
    // four times it, so +2. The order must match the file list.
    d.evs = {0, -2, 2};
    std::vector<float> lut(256);
    HdrMergeStats stats{};
    // The merge gets a copy through a writable pointer, so the reduced photographs below come from
    // the decoded pixels whatever it does to its input.
    std::vector<uint8_t> src = photos;
    d.rgbe = QByteArray(qint64(4) * d.w * d.h, '\0');
    if (wq_hdr_merge(nullptr, 0, 3, d.w, d.h, 3, -1.0f, 8, 0, lut.data(), times.data(), src.data(),
                     &stats, reinterpret_cast<uint8_t*>(d.rgbe.data())) != d.h)
        return {};
    // The low-resolution copies the merge keeps for the preview.
    keepLowResolutionCopies(d, photos.data());
    return d;
}

DeghostedDoc mergeVeniceDeghosted(const QList<QByteArray>& regions, const QList<int>& photos) {
    DeghostedDoc out;
    Doc& d = out.doc;
    std::vector<uint8_t> src;
    const std::string err =
        tvtest::decode_bracket(tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb",
                               {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}, 1, src, d.w, d.h);
    if (!err.empty()) return {};
    d.count = 3;
    d.evs = {0, -2, 2};
    out.full = QByteArray(reinterpret_cast<const char*>(src.data()), qint64(src.size()));
    MergeToHDR m;
    m.setImageDims(d.w, d.h, 3, 8);
    m.setImageCount(3);
    m.setDeltaT({1 / 80.f, 1 / 320.f, 1 / 20.f});
    GhostRequest g{2, 70};
    // Without regions the request stays {2, 70}; with them it becomes {1, 0}, and the masks and
    // their photographs are handed over together.
    if (!regions.isEmpty()) {
        g = {1, 0};
        m.setGhostedMasks(regions);
        m.setPhotoAssignedGhostedRects(photos);
    }
    std::vector<uint8_t> copy = src;
    d.rgbe = m.mergeImagesToHDR(1, copy.data(), copy.size(), 1, 0.0f, &g);
    out.ghosts = m.finalGhostingMaskInfo();
    if (d.rgbe.size() != qint64(4) * d.w * d.h || out.ghosts.isEmpty()) return {};
    float lo = 0, hi = 0;
    hdrMinMax(d.w, d.h, reinterpret_cast<uint8_t*>(d.rgbe.data()), &lo, &hi, &d.average);
    keepLowResolutionCopies(d, src.data());
    return out;
}

}  // namespace previewtest
