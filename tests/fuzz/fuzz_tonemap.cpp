// Settings from a stranger through the renderer: the input is settings XMP,
// read into the 240-byte parameter block of the method it names, which then
// renders a small fixed image through hdr_process: tone mapping (methods 1
// to 4) an HDR image and an 8-bit photograph, fusion (10 to 15) a bracket of
// three photographs. Whatever the block holds (NaN, infinities, values far
// outside their controls), the renderer must return a code, never crash,
// hang or read outside its buffers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "wq_hdr_process.h"
#include "wq_rgbe.h"
#include "wq_settings.h"
#include "wq_xmp.h"

namespace {

constexpr int kWidth = 24, kHeight = 16, kPhotos = 3;

// The fixed pictures: smooth gradients with fine texture, over a range of
// about twelve stops for the HDR image.
struct Pictures {
    std::vector<uint8_t> rgbe;     // RgbeImage, kWidth x kHeight
    std::vector<uint8_t> bracket;  // kPhotos photographs, 8-bit RGB
    Pictures() {
        std::vector<float> rgb(size_t(kWidth) * kHeight * 3);
        bracket.resize(size_t(kPhotos) * kWidth * kHeight * 3);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) {
                    const size_t i = (size_t(y) * kWidth + x) * 3 + c;
                    const double t = (x + 2.0 * y) / (kWidth + 2.0 * kHeight);
                    const double texture = 0.2 * std::sin(1.3 * x + c) * std::cos(0.7 * y);
                    rgb[i] = float(std::exp2(12.0 * t - 6.0) * (1.0 + texture) * (0.8 + 0.1 * c));
                    for (int k = 0; k < kPhotos; ++k) {
                        const double v = 255.0 * (0.15 + 0.7 * t + texture) * (0.5 + 0.5 * k);
                        bracket[size_t(k) * kWidth * kHeight * 3 + i] = uint8_t(v < 0     ? 0
                                                                                : v > 255 ? 255
                                                                                          : v);
                    }
                }
        rgbe.resize(size_t(4) * kWidth * kHeight);
        float mn, mx, mean;
        fbuf2rgbe(kWidth, kHeight, 3, &mn, &mx, &mean, rgb.data(), rgbe.data());
    }
};

// One rendering of `source` (a copy: some methods work in it) with its own
// block, as a preview or a batch renders it.
void render(int32_t method, const TmParam& block, int32_t inputBits, int32_t photos,
            const std::vector<uint8_t>& source) {
    TmParam settings = block;
    std::vector<uint8_t> input = source;
    std::vector<uint8_t> out(size_t(3) * kWidth * kHeight, 0);
    // Large enough for every method: the source, 4 bytes a pixel, and the
    // pyramid-sized stores of the Devareze Rivudorid and the fusion.
    std::vector<uint8_t> cache(std::max<size_t>(size_t(16) * kWidth * kHeight * kPhotos, 65536), 0);
    float stats[10] = {};
    hdr_process(1, photos, kWidth, kHeight, 3, 3 * kWidth, inputBits, 8, method, &settings, nullptr,
                stats, 0, 0, 0, 0, cache.data(), nullptr, nullptr, input.data(), out.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Pictures pictures;
    if (size >= (size_t(1) << 20)) return 0;
    std::vector<char> text(data, data + size);
    text.push_back(0);
    const int32_t n = int32_t(text.size());
    const int32_t method = get_settings_from_xmp(-1, n, text.data(), nullptr, nullptr);
    if (method < 1 || method > 15) return 0;
    TmParam block;
    if (get_settings_from_xmp(method, n, text.data(), nullptr, block.slot) <= 0) return 0;
    if (method <= 4) {
        render(method, block, 32, 1, pictures.rgbe);
        std::vector<uint8_t> photo(pictures.bracket.begin() + kWidth * kHeight * 3,
                                   pictures.bracket.begin() + 2 * kWidth * kHeight * 3);
        render(method, block, 8, 1, photo);
    } else {
        render(method, block, 8, kPhotos, pictures.bracket);
    }
    return 0;
}
