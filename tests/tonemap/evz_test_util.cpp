/*
 * Wraps the general tone-mapping helpers for these tests and loads Radiance files at a bounded
 * width. Loading sizes the file first, since the read needs a buffer allocated for those
 * dimensions, then resamples only images that are too wide.
 */
#include "evz_test_util.h"

#include <gtest/gtest.h>

#include "image_files.h"
#include "tm_test_util.h"
#include "wq_radiance.h"
#include "wq_resample.h"

namespace evztest {

DimParam geometry(int w, int h, int inBits, int outBits) {
    return tmtest::geometry(w, h, inBits, outBits);
}

HdrImage load_hdr(const std::string& name, int maxWidth) {
    HdrImage img;
    const std::string path = (tvtest::shared_testdata() / "hdr" / name).string();
    int32_t dims[3] = {0, 0, 0};
    if (rgbe_dim(path.c_str(), dims) < 0) {
        ADD_FAILURE() << "cannot size " << path;
        return img;
    }
    std::vector<uint8_t> full(size_t(4) * dims[0] * dims[1]);
    if (wq_io_read_rgbe(dims[0], dims[1], path.c_str(), full.data()) < 0) {
        ADD_FAILURE() << "cannot read " << path;
        return img;
    }
    if (dims[0] <= maxWidth) {
        img.w = dims[0], img.h = dims[1], img.rgbe = std::move(full);
        return img;
    }
    img.w = maxWidth;
    // Multiplies in 64 bits before dividing, rounding down: 1024 x 676 at width 800 gives 528
    // rows.
    img.h = int(int64_t(dims[1]) * maxWidth / dims[0]);
    img.rgbe.assign(size_t(4) * img.w * img.h, 0);
    if (wq_downsample(dims[0], dims[1], 0, img.w, img.h, 0, 3, WQ_SAMPLES_RGBE, full.data(),
                      img.rgbe.data()) <= 0) {
        ADD_FAILURE() << "cannot downsample " << path;
        // Drops the size and buffer already set, so that callers see width 0, not a black image.
        img = HdrImage{};
    }
    return img;
}

std::filesystem::path save_look(const std::string& name, int w, int h, const uint8_t* rgb) {
    return tmtest::save_png(tvtest::build_dir() / "looks" / (name + ".png"), w, h, rgb);
}

}  // namespace evztest
