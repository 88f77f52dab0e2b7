// PSD and PSB reader: header and resources, ICC profile, the merged image.
#include <vector>

#include "fuzz_input.h"
#include "wq_psd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvfuzz::InputFile file(data, size);
    PsdInfo info{};
    if (getPsdInfo(file.path(), &info) <= 0) return 0;
    if (info.iccLength > 0 && int64_t(info.iccLength) <= int64_t(size)) {
        std::vector<uint8_t> profile(size_t(info.iccLength));
        psd_profile(file.path(), profile.data());
    }
    const int64_t pixels = int64_t(info.width) * info.height;
    if (pixels <= 0 || pixels > tvfuzz::kMaxPixels) return 0;
    // 3 samples of up to 2 bytes, or one RGBE pixel of 4 bytes.
    std::vector<uint8_t> out(size_t(pixels) * 6);
    load_psd(1, file.path(), &info, 0, out.data());
    return 0;
}
