/*
 * Moves pixels between memory and plain PFM, PPM and PGM files, and leans on ImageMagick through
 * run_tool for other formats. save_png writes a PNM into the test's temporary folder and converts
 * it; read_rgb16 asks for the size first, then has the picture dumped as raw samples and checks
 * the byte count against that size. The row functions at the end measure such pictures. The
 * readers report bad input through an empty picture or false.
 */
#include "image_files.h"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace tvtest {

bool read_pfm(const fs::path& p, FloatImage& out) {
    out = FloatImage{};
    const std::vector<unsigned char> b = read_file(p);
    const std::string s(b.begin(), b.end());
    size_t pos = 0;
    auto skip_space = [&] {
        while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    };
    auto token = [&] {
        skip_space();
        const size_t start = pos;
        while (pos < s.size() && !std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
        return s.substr(start, pos - start);
    };
    if (token() != "PF") return false;
    for (;;) {
        skip_space();
        if (pos >= s.size() || s[pos] != '#') break;
        // A comment with no newline leaves pos at npos; the next token() then throws from substr
        // inside the try below, which gives false.
        pos = s.find('\n', pos);
    }
    int w = 0, h = 0;
    double scale = 0;
    try {
        w = std::stoi(token());
        h = std::stoi(token());
        scale = std::stod(token());
    } catch (const std::exception&) {
        return false;
    }
    ++pos;  // one white-space byte before the data
    // A pixel is three 4-byte floats, hence 12 bytes; a 2 x 3 picture needs 72 after the header.
    if (w <= 0 || h <= 0 || b.size() < pos + size_t(w) * h * 12) return false;
    out.w = w;
    out.h = h;
    out.rgb.resize(size_t(w) * h * 3);
    // Turns the rows over: with h = 3, the file's row 0 lands in row 2.
    for (int y = 0; y < h; ++y)
        std::memcpy(&out.rgb[size_t(h - 1 - y) * w * 3], &b[pos + size_t(y) * w * 12],
                    size_t(w) * 12);
    // A positive scale marks big-endian floats, swapped here for a little-endian host. The scale's
    // size is not applied to the samples.
    if (scale > 0)
        for (float& v : out.rgb)
            v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(v)));
    return true;
}

void write_pfm(const fs::path& p, const FloatImage& img) {
    const std::string head =
        "PF\n" + std::to_string(img.w) + " " + std::to_string(img.h) + "\n-1.0\n";
    std::vector<unsigned char> b(head.begin(), head.end());
    // Goes from the last row up, as PFM stores the bottom row first. The floats go out as they lie
    // in memory, so the -1.0 in the header holds on a little-endian host.
    for (int y = img.h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const uint8_t*>(&img.rgb[size_t(y) * img.w * 3]);
        b.insert(b.end(), row, row + size_t(img.w) * 12);
    }
    write_file(p, b);
}

Image8 read_pnm(const fs::path& p) {
    Image8 im;
    std::ifstream in(p, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> im.width >> im.height >> maxval;
    // Takes exactly one byte after maxval. Skipping all white space would also swallow first
    // samples that happen to be 10 or 32.
    in.get();
    if (!in || maxval != 255 || (magic != "P6" && magic != "P5")) return {};
    im.spp = magic == "P6" ? 3 : 1;
    im.px.resize(size_t(im.width) * size_t(im.height) * size_t(im.spp));
    in.read(reinterpret_cast<char*>(im.px.data()), std::streamsize(im.px.size()));
    if (!in) return {};
    return im;
}

void write_pnm(const fs::path& p, int width, int height, int spp, const uint8_t* px) {
    std::ofstream out(p, std::ios::binary);
    out << (spp == 3 ? "P6" : "P5") << "\n" << width << " " << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(px), std::streamsize(size_t(width) * height * spp));
}

fs::path visual_dir() {
    const auto d = build_dir() / "visual";
    fs::create_directories(d);
    return d;
}

fs::path save_png(const std::string& name, int width, int height, int spp, const uint8_t* px,
                  const TempDir& tmp) {
    const auto pnm = tmp / (name + (spp == 3 ? ".ppm" : ".pgm"));
    write_pnm(pnm, width, height, spp, px);
    const auto png = visual_dir() / (name + ".png");
    const auto r = run_tool({"convert", pnm.string(), png.string()});
    return r.exitCode == 0 ? png : fs::path();
}

Rgb16 read_rgb16(const fs::path& p, const TempDir& tmp) {
    Rgb16 img;
    // "[0]" picks the first image of a file that holds several, here and in the conversion, so
    // both speak of the same one.
    const ToolResult size = run_tool({"identify", "-format", "%w %h", p.string() + "[0]"});
    if (size.exitCode != 0 || std::sscanf(size.out.c_str(), "%d %d", &img.w, &img.h) != 2 ||
        img.w < 1 || img.h < 1)
        return {};
    const fs::path raw = tmp / (p.filename().string() + ".rgb16");
    if (run_tool({"convert", p.string() + "[0]", "-depth", "16", "-endian", "MSB",
                  "rgb:" + raw.string()})
            .exitCode != 0)
        return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(raw);
    // Three samples of two bytes make 6 bytes a pixel; any other total means the dump does not fit
    // the size read above.
    if (bytes.size() != size_t(img.w) * img.h * 6) return {};
    img.px.resize(bytes.size() / 2);
    // The high byte comes first, as "-endian MSB" asked: 0x12, 0x34 gives 0x1234. The uint8_t
    // casts keep a signed char from spreading its sign bit.
    for (size_t i = 0; i < img.px.size(); ++i)
        img.px[i] = uint16_t(uint8_t(bytes[2 * i]) << 8 | uint8_t(bytes[2 * i + 1]));
    return img;
}

RowFind black_rows(const Rgb16& p) {
    RowFind found;
    const size_t n = size_t(p.w) * 3;
    for (int y = 0; y < p.h; ++y) {
        const uint16_t* row = p.px.data() + size_t(y) * n;
        bool black = true;
        for (size_t i = 0; i < n && black; ++i) black = row[i] == 0;
        if (!black) continue;
        if (found.first < 0) found.first = y;
        ++found.count;
    }
    return found;
}

// Both pictures must have the same size, since b is indexed with a's width and height.
RowApart worst_row_apart(const Rgb16& a, const Rgb16& b) {
    RowApart worst;
    const size_t n = size_t(a.w) * 3;
    for (int y = 0; y < a.h; ++y) {
        double sum = 0;
        for (size_t i = size_t(y) * n; i < size_t(y + 1) * n; ++i)
            sum += std::abs(double(a.px[i]) - double(b.px[i]));
        // 257 is 65535 / 255, so a mean difference of 514 becomes 2.0.
        const double mean = sum / double(n) / 257.0;
        // The test on row lets row 0 in even at a mean of 0, so equal pictures give row 0; on a
        // tie the earlier row stays.
        if (worst.row < 0 || mean > worst.mean) worst = {mean, y};
    }
    return worst;
}

}  // namespace tvtest
