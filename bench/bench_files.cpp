// File writers and readers on a 3000 x 2000 photograph: the TIFF writer's
// single pass (and its 16-to-8 row conversion), the JPEG writer and the
// in-memory decoder, and the PSD reader's PackBits and raw paths.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wq_jpeg.h"
#include "wq_psd.h"
#include "wq_tiffwrite.h"

namespace {

constexpr int W = 3000, H = 2000;

// The process id in the name keeps simultaneous runs from overwriting each other's files. An unset
// or empty TMPDIR falls back to /tmp.
std::string temp_path(const char* name) {
    const char* t = getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/tv-bench-" + std::to_string(getpid()) + "-" + name;
}

std::vector<uint16_t> photo16() {
    std::vector<uint16_t> p(size_t(W) * H * 3);
    // `x` counts samples, not pixels. The product is computed as int and wraps to 16 bits: x =
    // 137, y = 0 gives 137 * 37 * 13 = 65897, stored as 361.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W * 3; ++x) p[size_t(y) * W * 3 + x] = uint16_t((x * 37 + y * 11) * 13);
    return p;
}

ImageInfoRecord info_for(int depth, int spp) {
    ImageInfoRecord i{};
    i.width = W;
    i.height = H;
    i.samplesPerPixel = spp;
    i.bitsPerSample = depth;
    i.xResolution = i.yResolution = 300;
    i.orientation = 1;
    return i;
}

void BM_Buf2tif16(benchmark::State& state) {
    const auto px = photo16();
    const ImageInfoRecord info = info_for(16, 3);
    const std::string path = temp_path("16.tif");
    // The row stride is in bytes: 3000 pixels of three 2-byte samples make W * 6 = 18000. Each
    // iteration writes the same path again, and the file is removed after the loop.
    for (auto _ : state)
        benchmark::DoNotOptimize(buf2tif(px.data(), &info, W * 6, nullptr, nullptr, nullptr, 0,
                                         nullptr, 0, nullptr, 0, nullptr, path.c_str()));
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()) * 2);
}
// Real time makes waiting on the file count, which processor time would leave out.
BENCHMARK(BM_Buf2tif16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Buf2tif16to8(benchmark::State& state) {
    const auto px = photo16();
    ImageInfoRecord info = info_for(8, 3);
    // The record describes the 8-bit file while the pixels passed in are still 16-bit; this flag
    // tells the writer so. The stride is accordingly that of an 8-bit row, 9000 bytes.
    info.from16Bits = 1;
    const std::string path = temp_path("8.tif");
    for (auto _ : state)
        benchmark::DoNotOptimize(buf2tif(px.data(), &info, W * 3, nullptr, nullptr, nullptr, 0,
                                         nullptr, 0, nullptr, 0, nullptr, path.c_str()));
    unlink(path.c_str());
    // Counts the 16-bit input, 36,000,000 bytes per pass, so the rate compares directly with the
    // plain 16-bit writer's.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()) * 2);
}
BENCHMARK(BM_Buf2tif16to8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteAndDecodeJpeg(benchmark::State& state) {
    const auto px16 = photo16();
    std::vector<uint8_t> px(px16.size());
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(px16[i] >> 8);
    const ImageInfoRecord info = info_for(8, 3);
    const std::string path = temp_path("j.jpg");
    // Argument 0 times the writer alone, argument 1 the writer and then the decoder on the file
    // just written.
    const bool decodeToo = state.range(0) != 0;
    std::vector<uint8_t> file, out(px.size());
    for (auto _ : state) {
        // The writer returns the number of rows written, so anything but H is a failure.
        if (WQwritejpg(path.c_str(), 90, &info, W * 3, nullptr, nullptr, nullptr, 0, nullptr, 0,
                       nullptr, px.data()) != H)
            state.SkipWithError("write failed");
        if (decodeToo) {
            // Loading the file back is kept off the clock, because the decoder works from memory
            // and only its own time should be added.
            state.PauseTiming();
            FILE* f = fopen(path.c_str(), "rb");
            fseek(f, 0, SEEK_END);
            file.resize(size_t(ftell(f)));
            fseek(f, 0, SEEK_SET);
            if (fread(file.data(), 1, file.size(), f) != file.size())
                state.SkipWithError("read failed");
            fclose(f);
            state.ResumeTiming();
            int32_t w, h, c;
            benchmark::DoNotOptimize(wqread_jpg_thumbnail(file.data(), int32_t(file.size()), 0, &w,
                                                          &h, &c, nullptr, out.data()));
        }
    }
    unlink(path.c_str());
}
BENCHMARK(BM_WriteAndDecodeJpeg)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends the low `n` bytes of `v`, highest first: a width of 3000 in four bytes becomes 0, 0, 11,
// 184.
void put_be(std::vector<uint8_t>& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// An 8-bit RGB document, raw or PackBits (rows of alternating literals and
// runs, as photographs give).
std::string make_psd(bool packbits) {
    std::vector<uint8_t> b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    put_be(b, 3, 2);
    put_be(b, H, 4);
    put_be(b, W, 4);
    put_be(b, 8, 2);
    put_be(b, 3, 2);
    // Three zero lengths stand for three empty sections, so the compression code and pixels follow
    // directly.
    put_be(b, 0, 4);
    put_be(b, 0, 4);
    put_be(b, 0, 4);
    put_be(b, packbits ? 1 : 0, 2);
    if (packbits) {
        // The packed rows come after a table of two bytes per row and channel, 2000 * 3 * 2 =
        // 12000 bytes.
        b.insert(b.end(), size_t(H) * 3 * 2, 0);
        for (int k = 0; k < 3; ++k)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; x += 100) {
                    // A count byte of 49 announces 50 literal bytes, and -49 below repeats the
                    // next byte 50 times. Each step thus packs 100 pixels into 53 bytes, and a row
                    // of 3000 into 1590; W must stay a multiple of 100 for rows to come out exact.
                    b.push_back(49);
                    for (int i = 0; i < 50; ++i) b.push_back(uint8_t(x + i + y + k));
                    b.push_back(uint8_t(-49));
                    b.push_back(uint8_t(y));
                }
    } else {
        for (size_t i = 0; i < size_t(W) * H * 3; ++i) b.push_back(uint8_t(i * 7));
    }
    const std::string path = temp_path(packbits ? "rle.psd" : "raw.psd");
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    return path;
}

void BM_LoadPsd(benchmark::State& state) {
    const std::string path = make_psd(state.range(0) != 0);
    PsdInfo info{};
    // The header is parsed once, outside the timing, and the same record serves every load.
    if (getPsdInfo(path.c_str(), &info) <= 0) state.SkipWithError("header");
    std::vector<uint8_t> out(size_t(W) * H * 3);
    for (auto _ : state) benchmark::DoNotOptimize(load_psd(1, path.c_str(), &info, 0, out.data()));
    unlink(path.c_str());
    // Counts decoded bytes, not file bytes, so the raw and PackBits rates are comparable although
    // the files differ in size.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_LoadPsd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
