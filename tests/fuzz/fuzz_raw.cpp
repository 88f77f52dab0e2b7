// Raw identification through libraw: the records get_raw_info fills.
#include "fuzz_input.h"
#include "wq_raw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvfuzz::InputFile file(data, size);
    ColorSpaceInfo cs{};
    RawInfo info{};
    get_raw_info(file.path(), &cs, &info);
    return 0;
}
