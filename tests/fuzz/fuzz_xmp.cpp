// Settings XMP reader: every mode of the packet reader over the input made
// NUL-terminated, the block count, and the preset-file reader.
#include <vector>

#include "fuzz_input.h"
#include "wq_xmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= (size_t(1) << 24)) return 0;
    std::vector<char> text(data, data + size);
    text.push_back(0);
    const int32_t n = int32_t(text.size());
    char lens[64] = {};
    float out[60];
    get_settings_from_xmp(100, n, text.data(), lens, nullptr);
    const int32_t method = get_settings_from_xmp(-1, n, text.data(), nullptr, nullptr);
    get_settings_from_xmp(0, n, text.data(), nullptr, out);
    if (method > 0) get_settings_from_xmp(method, n, text.data(), nullptr, out);
    wqsettings_occurences_in_xmp(n, text.data());
    tvfuzz::InputFile file(data, size);
    parse_xmp(file.path(), -1, nullptr);
    parse_xmp(file.path(), 0, out);
    return 0;
}
