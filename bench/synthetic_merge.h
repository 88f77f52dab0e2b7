// The synthetic 24 MP bracket (synthetic_bracket.h) merged once into an
// RgbeImage, with the low-resolution copies of its photographs that the
// preview and the preset panel start from. Made on first use and kept.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

#include "synthetic_bracket.h"
#include "wq_hdr_merge.h"
#include "wq_preview.h"
#include "wq_resample.h"

namespace tvbench {

struct MergedDocument {
    QByteArray rgbe, photos;  // the 24 MP RgbeImage; the low-resolution photographs
};

// Empty when the merge fails.
inline const MergedDocument& merged_document() {
    static const MergedDocument d = [] {
        MergedDocument r;
        const int w = kW, h = kH, n = kN;
        std::vector<uint8_t> photos = make_photographs();
        std::vector<float> times(kTimes, kTimes + n);
        std::vector<float> lut(256);
        HdrMergeStats stats{};
        r.rgbe = QByteArray(qint64(4) * w * h, '\0');
        std::vector<uint8_t> src = photos;
        if (wq_hdr_merge(nullptr, 0, n, w, h, 3, -1.0f, 8, 0, lut.data(), times.data(), src.data(),
                         &stats, reinterpret_cast<uint8_t*>(r.rgbe.data())) != h)
            return MergedDocument{};
        int lw = 0, lh = 0;
        levelForTargetDim(1024, w, h, &lw, &lh);
        const qint64 one = qint64(lw) * lh * 3;
        r.photos = QByteArray(one * n, '\0');
        for (int k = 0; k < n; ++k)
            wq_downsample(w, h, 3 * w, lw, lh, 3 * lw, 3, WQ_SAMPLES_U8,
                          photos.data() + size_t(3) * w * h * k, r.photos.data() + one * k);
        return r;
    }();
    return d;
}

}  // namespace tvbench
