// JPEG reader: header and ICC profile from a file, and the in-memory decoder
// of thumbnails in its header, trimming and plain modes.
#include <vector>

#include "fuzz_input.h"
#include "wq_jpeg.h"

// Reads the same bytes through a file and from memory. The size reported by the in-memory header
// call decides whether pixels are decoded at all, and sizes the buffer for both decoding modes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX)) return 0;
    tvfuzz::InputFile file(data, size);
    ImageInfoRecord info{};
    if (infojpg(file.path(), &info) == 8 && info.iccLength > 0 &&
        int64_t(info.iccLength) <= int64_t(size)) {
        std::vector<uint8_t> profile(size_t(info.iccLength));
        jpg_profile(file.path(), profile.data());
    }
    int32_t w = 0, h = 0, c = 0;
    if (wqread_jpg_thumbnail(data, int32_t(size), 1, &w, &h, &c, nullptr, nullptr) <= 0) return 0;
    const int64_t pixels = int64_t(w) * h;
    if (w <= 0 || h <= 0 || c <= 0 || c > 4 || pixels > tvfuzz::kMaxPixels) return 0;
    std::vector<uint8_t> out(size_t(pixels) * size_t(c) + 64);
    for (int mode : {2, 3}) {
        int32_t height = h, width = w, comps = c;
        int32_t rowLength = mode == 3 ? w * c + 4 : 0;
        // Mode 3 gets rows 4 bytes longer than their samples, so the buffer is resized to match: a
        // width of 10 with 3 components gives rows of 34 bytes.
        if (mode == 3) out.resize(size_t(h) * size_t(rowLength));
        wqread_jpg_thumbnail(data, int32_t(size), mode, &width, &height, &comps,
                             mode == 3 ? &rowLength : nullptr, out.data());
    }
    return 0;
}
