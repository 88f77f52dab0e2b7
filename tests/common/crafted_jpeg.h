// JPEG files for the tests of bad input: a textured photograph written by
// the engine's own writer (so the tests need no outside program to make
// one), and the same bytes with a frame header that lies about the size.
// Header-only; the including test links tv_io_files and tv_test_jpeg.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_jpeg.h"

namespace tvtest {

// Writes interleaved 8-bit RGB pixels as a baseline JPEG at 72 dpi; the
// number of rows written (h when it worked).
inline int write_rgb_jpeg(const std::filesystem::path& path, const std::vector<uint8_t>& px, int w,
                          int h, int quality) {
    ImageInfoRecord info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    info.bitsPerSample = 8;
    info.xResolution = info.yResolution = 72;
    info.orientation = 1;
    return WQwritejpg(path.c_str(), quality, &info, w * 3, nullptr, nullptr, nullptr, 0, nullptr, 0,
                      nullptr, px.data());
}

// A w x h RGB photograph of smooth gradients and fine texture (enough
// detail for every rendering method), brightness scaled by `gain` (a
// bracket is three gains), written as a baseline JPEG. Returns the writer's
// result (the height on success).
inline int write_test_jpeg(const std::filesystem::path& path, int w, int h, float gain = 1.0f,
                           int quality = 95) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const double base = 40.0 + 150.0 * (x + 2.0 * y + 40.0 * c) / (w + 2.0 * h + 80.0);
                const double texture = 25.0 * std::sin(0.9 * x + 1.7 * c) * std::cos(1.3 * y);
                const double v = (base + texture) * gain;
                px[(size_t(y) * w + x) * 3 + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    return write_rgb_jpeg(path, px, w, h, quality);
}

// The JPEG's bytes with the width and height of its first frame header
// (any SOFn, Huffman or arithmetic) replaced; unchanged when it has none.
inline std::vector<unsigned char> with_frame_size(std::vector<unsigned char> jpeg, uint16_t w,
                                                  uint16_t h) {
    size_t i = 2;
    while (i + 9 < jpeg.size() && jpeg[i] == 0xFF) {
        const unsigned marker = jpeg[i + 1];
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            jpeg[i + 5] = uint8_t(h >> 8), jpeg[i + 6] = uint8_t(h);
            jpeg[i + 7] = uint8_t(w >> 8), jpeg[i + 8] = uint8_t(w);
            break;
        }
        i += 2 + length;
    }
    return jpeg;
}

// A 640 x 480 photograph whose bottom half is black, carried by jpegtran
// into arithmetic coding (progressive when asked) as `path`: its coder
// leaves the trailing zero bytes out, so each scan's data ends before its
// last row, as in every valid arithmetic-coded file with a flat bottom.
// False when jpegtran is missing or fails.
inline bool write_black_bottom_arithmetic(const std::filesystem::path& path, bool progressive) {
    const int w = 640, h = 480;
    std::vector<uint8_t> px(size_t(w) * h * 3, 0);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                px[(size_t(y) * w + x) * 3 + c] = uint8_t((x * 5 + y * 3 + c * 70) & 0xFF);
    const std::filesystem::path plain = path.string() + ".baseline.jpg";
    if (write_rgb_jpeg(plain, px, w, h, 90) != h || !have_tool("jpegtran")) return false;
    std::vector<std::string> argv = {"jpegtran", "-arithmetic"};
    if (progressive) argv.push_back("-progressive");
    argv.insert(argv.end(), {"-outfile", path.string(), plain.string()});
    return run_tool(argv).exitCode == 0;
}

// Files that claim a frame of side x side over entropy-coded data its
// decoder does not read: bytes padded into the first scan or into marker
// segments, as many as the frame would need (a byte for
// tv::kJpegPixelsPerByte pixels) and more, then an end marker. The tables
// and frame are those of a small photograph in the coding asked for.
struct PaddedJpeg {
    std::string name;
    std::vector<unsigned char> bytes;
};

inline std::vector<PaddedJpeg> padded_jpegs(uint16_t side, bool arithmetic, bool progressive) {
    const int w = 64, h = 48;
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7 + i / 192 * 3) & 0xFF);
    const std::vector<unsigned char> head = with_frame_size(
        jpeg_up_to_scan(encode_jpeg(px, w, h, arithmetic, progressive)), side, side);
    const size_t pad = size_t(side) * side / size_t(tv::kJpegPixelsPerByte) + 4096;
    const std::string coding = std::string(arithmetic ? "arithmetic" : "Huffman") +
                               (progressive ? " progressive " : " sequential ") +
                               std::to_string(side) + ": ";
    auto closed = [](std::vector<unsigned char> f) {
        f.insert(f.end(), {0xFF, 0xD9});
        return f;
    };
    std::vector<PaddedJpeg> out;

    // Zero bytes fill the first scan.
    std::vector<unsigned char> f = head;
    f.insert(f.end(), pad, 0x00);
    out.push_back({coding + "zeros fill the first scan", closed(f)});

    // The same closed by a byte that is not zero: the zeros are no longer
    // trailing ones, and an arithmetic decoder skips them all.
    f.push_back(0x01);
    out.push_back({coding + "zeros and one other byte fill the first scan", closed(f)});

    // A restart after every MCU, each interval one zero byte.
    f = head;
    size_t at = 2;
    while (at + 4 <= f.size() && !(f[at] == 0xFF && f[at + 1] == 0xDA))
        at += 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
    f.insert(f.begin() + long(at), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x01});
    for (size_t k = 0; k < pad; ++k) f.insert(f.end(), {0x00, 0xFF, uint8_t(0xD0 + (k & 7))});
    out.push_back({coding + "one zero byte in each restart interval", closed(f)});

    // Comment segments after an empty scan.
    f = head;
    for (size_t left = pad; left > 0;) {
        const size_t n = left < 0xFFFD ? left : 0xFFFD;
        f.insert(f.end(), {0xFF, 0xFE, uint8_t((n + 2) >> 8), uint8_t(n + 2)});
        f.insert(f.end(), n, 'c');
        left -= n;
    }
    out.push_back({coding + "comment segments after an empty scan", closed(f)});

    // Every scan of the script, each empty, the DC refinement made one scan
    // a component, last, with the padding behind it: the scans cover the
    // frame, and the decoder reads a bit a block of that component, then
    // skips the rest. Only what it skips tells the data cannot hold the
    // frame, and it meets that behind a refinement scan.
    if (progressive) {
        const std::vector<unsigned char> small = encode_jpeg(px, w, h, arithmetic, true);
        auto skip_data = [&](size_t i) {
            while (i + 1 < small.size() && !(small[i] == 0xFF && small[i + 1] != 0 &&
                                             (small[i + 1] < 0xD0 || small[i + 1] > 0xD7)))
                ++i;
            return i;
        };
        f = head;
        std::vector<unsigned char> segments;
        size_t i = skip_data(head.size());
        while (i + 4 <= small.size() && small[i] == 0xFF && small[i + 1] != 0xD9) {
            const size_t n = size_t(small[i + 2]) << 8 | small[i + 3];
            segments.insert(segments.end(), small.begin() + long(i),
                            small.begin() + long(i + 2 + n));
            const bool sos = small[i + 1] == 0xDA;
            i += 2 + n;
            if (!sos) continue;
            i = skip_data(i);
            // The scan header's last bytes: Ss, Se, Ah and Al.
            const unsigned ss = segments[segments.size() - 3];
            const unsigned ah = segments[segments.size() - 1] >> 4;
            if (ss != 0 || ah == 0) f.insert(f.end(), segments.begin(), segments.end());
            segments.clear();
        }
        for (uint8_t id : {1, 2, 3})
            f.insert(f.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, id, 0x00, 0x00, 0x00, 0x10});
        f.insert(f.end(), pad, 0x00);
        f.push_back(0x01);
        out.push_back({coding + "padding behind a DC refinement, every scan empty", closed(f)});
    }
    return out;
}

// Every padded form, in every coding, at both frame sides the bound is
// checked at (8192 and 16384).
inline std::vector<PaddedJpeg> all_padded_jpegs() {
    std::vector<PaddedJpeg> all;
    for (uint16_t side : {uint16_t(8192), uint16_t(16384)})
        for (bool arithmetic : {false, true})
            for (bool progressive : {false, true})
                for (PaddedJpeg& p : padded_jpegs(side, arithmetic, progressive))
                    all.push_back(std::move(p));
    return all;
}

// Files cut after a scan and closed with an end marker, which libjpeg reads
// without a warning (components never scanned come out grey, coefficients
// never sent flat): cut after every scan but the last of a file of one scan
// per component (made with jpegtran -scans) and of libjpeg's default
// progressive script, Huffman and arithmetic, the end marker right after
// the scan or behind a few stray bytes; and the whole files, behind the same
// stray bytes (`whole`). Empty when jpegtran is missing or fails.
struct ScanCutJpeg {
    std::string name;
    std::vector<unsigned char> bytes;
    bool whole;
};

// Where the entropy-coded data of each scan of a JPEG ends: the first
// marker other than a restart after its scan header.
inline std::vector<size_t> scan_ends(const std::vector<unsigned char>& f) {
    std::vector<size_t> ends;
    size_t i = 2;
    while (i + 4 <= f.size() && f[i] == 0xFF && f[i + 1] != 0xD9) {
        const size_t n = size_t(f[i + 2]) << 8 | f[i + 3];
        const bool sos = f[i + 1] == 0xDA;
        i += 2 + n;
        if (!sos) continue;
        while (i + 1 < f.size() &&
               !(f[i] == 0xFF && f[i + 1] != 0 && (f[i + 1] < 0xD0 || f[i + 1] > 0xD7)))
            ++i;
        ends.push_back(i);
    }
    return ends;
}

inline std::vector<ScanCutJpeg> scan_cut_jpegs(const std::filesystem::path& dir, int w = 64,
                                               int h = 48) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                px[(size_t(y) * w + x) * 3 + c] =
                    uint8_t((x * (3 + c) + y * (5 - c) + 40 * c) & 0xFF);
    const std::filesystem::path baseline = dir / "scan_cut_baseline.jpg";
    const std::filesystem::path script = dir / "one_scan_a_component.txt";
    if (write_rgb_jpeg(baseline, px, w, h, 90) != h || !have_tool("jpegtran")) return {};
    write_file(script, std::string("0;1;2;").data(), 6);
    std::vector<ScanCutJpeg> out;
    for (bool progressive : {false, true})
        for (bool arithmetic : {false, true}) {
            const std::filesystem::path made = dir / "scan_cut_made.jpg";
            std::vector<std::string> argv = {"jpegtran"};
            if (progressive)
                argv.push_back("-progressive");
            else
                argv.insert(argv.end(), {"-scans", script.string()});
            if (arithmetic) argv.push_back("-arithmetic");
            argv.insert(argv.end(), {"-outfile", made.string(), baseline.string()});
            if (run_tool(argv).exitCode != 0) return {};
            const std::vector<unsigned char> file = read_file(made);
            const std::vector<size_t> ends = scan_ends(file);
            const std::string kind =
                std::string(progressive ? "progressive" : "one scan a component") +
                (arithmetic ? ", arithmetic" : ", Huffman");
            for (size_t k = 0; k < ends.size(); ++k)
                for (bool stray : {false, true}) {
                    const bool whole = k + 1 == ends.size();
                    if (whole && !stray) continue;  // the file as made
                    std::vector<unsigned char> f(file.begin(), file.begin() + long(ends[k]));
                    if (stray) f.insert(f.end(), {0x12, 0x34, 0x56});
                    f.insert(f.end(), {0xFF, 0xD9});
                    out.push_back({kind +
                                       (whole ? ", whole"
                                              : ", cut after scan " + std::to_string(k + 1) +
                                                    " of " + std::to_string(ends.size())) +
                                       (stray ? ", stray bytes before the end marker" : ""),
                                   f, whole});
                }
        }
    return out;
}

// Frames that give two components one id (1, 1, 3), which the standard
// forbids and libjpeg reads without a warning: a scan naming id 1 is taken
// for the first of the two, so the second (Cb) is never sent and comes out
// flat (a magenta cast). Made from jpegtran's files of every coding: one
// sequential scan a component (Cb's scan left out, or kept but naming 1),
// one interleaved sequential scan naming 1, 1, 3 (every component sent,
// refused all the same), a progressive script of a DC scan a component
// (Cb's scans left out), and libjpeg's default progressive script, whose
// interleaved DC scan names 1, 1, 3 and whose AC scans for Cb are left out
// (they could only name 1). `whole` is false for every one. Empty when
// jpegtran is missing or fails.
inline std::vector<ScanCutJpeg> duplicate_id_jpegs(const std::filesystem::path& dir, int w = 64,
                                                   int h = 48) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                px[(size_t(y) * w + x) * 3 + c] =
                    uint8_t((x * (3 + c) + y * (5 - c) + 40 * c) & 0xFF);
    const std::filesystem::path baseline = dir / "duplicate_id_baseline.jpg";
    if (write_rgb_jpeg(baseline, px, w, h, 90) != h || !have_tool("jpegtran")) return {};
    struct Form {
        const char* name;
        const char* script;  // jpegtran -scans; null: -progressive
        bool dropCb;         // scans naming Cb alone are left out, or name 1
    };
    const Form forms[] = {
        {"one sequential scan a component, Cb's left out", "0;1;2;", true},
        {"one sequential scan a component, Cb's naming 1", "0;1;2;", false},
        {"one interleaved sequential scan", "0,1,2;", true},
        {"progressive, a DC scan a component, Cb's scans left out",
         "0: 0 0 0 0; 1: 0 0 0 0; 2: 0 0 0 0; 0: 1 63 0 0; 1: 1 63 0 0; 2: 1 63 0 0;", true},
        {"progressive, interleaved DC scan naming 1, 1, 3, Cb's AC scans left out", nullptr, true},
    };
    std::vector<ScanCutJpeg> out;
    for (const Form& form : forms)
        for (bool arithmetic : {false, true}) {
            const std::filesystem::path made = dir / "duplicate_id_made.jpg";
            const std::filesystem::path script = dir / "duplicate_id_script.txt";
            std::vector<std::string> argv = {"jpegtran"};
            if (form.script) {
                write_file(script, form.script, std::char_traits<char>::length(form.script));
                argv.insert(argv.end(), {"-scans", script.string()});
            } else {
                argv.push_back("-progressive");
            }
            if (arithmetic) argv.push_back("-arithmetic");
            argv.insert(argv.end(), {"-outfile", made.string(), baseline.string()});
            if (run_tool(argv).exitCode != 0) return {};
            const std::vector<unsigned char> file = read_file(made);
            // Segment by segment up to the end marker: the frame's second id
            // becomes 1, and so does every selector of 2 in a scan naming
            // other components too; a scan of Cb alone is left out or names 1.
            std::vector<unsigned char> f(file.begin(), file.begin() + 2);
            size_t i = 2;
            while (i + 4 <= file.size() && file[i] == 0xFF && file[i + 1] != 0xD9) {
                const uint8_t code = file[i + 1];
                const size_t n = size_t(file[i + 2]) << 8 | file[i + 3];
                size_t end = i + 2 + n;
                if (code == 0xDA)
                    while (end + 1 < file.size() &&
                           !(file[end] == 0xFF && file[end + 1] != 0 &&
                             (file[end + 1] < 0xD0 || file[end + 1] > 0xD7)))
                        ++end;
                std::vector<unsigned char> seg(file.begin() + long(i), file.begin() + long(end));
                i = end;
                if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
                    if (seg[9] != 3 || seg[13] != 2) return {};
                    seg[13] = 1;
                } else if (code == 0xDA) {
                    const int inScan = seg[4];
                    if (inScan == 1 && seg[5] == 2 && form.dropCb) continue;
                    for (int k = 0; k < inScan; ++k)
                        if (seg[5 + 2 * k] == 2) seg[5 + 2 * k] = 1;
                }
                f.insert(f.end(), seg.begin(), seg.end());
            }
            f.insert(f.end(), {0xFF, 0xD9});
            out.push_back({std::string("component ids 1, 1, 3: ") + form.name +
                               (arithmetic ? ", arithmetic" : ", Huffman"),
                           f, false});
        }
    return out;
}

// A progressive arithmetic-coded JPEG of w x h with `scans` scans (191 to
// 2648): the first DC scan of a textured picture as libjpeg codes it, then
// scans without data (the decoder supplies zero bits): the DC refinement,
// then each AC coefficient of each component alone, refined bit by bit
// from as high a bit as the count needs (a scan for every bit of every
// coefficient at most). jpegtran's scripts stop at 100 scans, so the file is
// made here.
inline std::vector<unsigned char> many_scan_jpeg(int scans, int w = 64, int h = 48) {
    if (scans < 191 || scans > 191 + 189 * 13) return {};
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7 + i / 192 * 3) & 0xFF);
    const std::vector<unsigned char> coded = encode_jpeg(px, w, h, true, true);
    const std::vector<unsigned char> head = jpeg_up_to_scan(coded);
    size_t end = head.size();  // the first scan's data ends at the next marker
    while (end + 1 < coded.size() && !(coded[end] == 0xFF && coded[end + 1] != 0)) ++end;
    std::vector<unsigned char> f(coded.begin(), coded.begin() + long(end));
    auto scan = [&](std::vector<uint8_t> ids, int ss, int se, int ah, int al) {
        const size_t n = 6 + 2 * ids.size();
        f.insert(f.end(), {0xFF, 0xDA, uint8_t(n >> 8), uint8_t(n), uint8_t(ids.size())});
        for (uint8_t id : ids) f.insert(f.end(), {id, 0x00});
        f.insert(f.end(), {uint8_t(ss), uint8_t(se), uint8_t(ah << 4 | al)});
    };
    scan({1, 2, 3}, 0, 0, 1, 0);
    int left = scans - 191;  // scans beyond one a coefficient
    for (uint8_t c = 1; c <= 3; ++c)
        for (int k = 1; k < 64; ++k) {
            const int bits = std::min(13, left);
            left -= bits;
            scan({c}, k, k, 0, bits);
            for (int b = bits; b > 0; --b) scan({c}, k, k, b, b - 1);
        }
    f.insert(f.end(), {0xFF, 0xD9});
    return f;
}

// Runs `read` in a child process allowed `bytes` of address space beyond
// what this process holds and `seconds` of time: read's result (0..255) as
// the child's exit status, or -1 when the child was stopped by a signal (the
// time ran out, or it crashed).
// With `bytes` negative the child has no address-space limit; with `peakKb`
// it receives the child's peak resident size (kB).
#ifdef __SANITIZE_ADDRESS__
// The sanitized debug build decodes several times slower: its guard against
// a hang is as much longer.
inline constexpr unsigned kBoundedSeconds = 150;
#else
inline constexpr unsigned kBoundedSeconds = 30;
#endif
inline int run_bounded(const std::function<int()>& read, long long bytes = 1LL << 30,
                       unsigned seconds = kBoundedSeconds, long* peakKb = nullptr) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0 && bytes < 0) {
        alarm(seconds);
        _exit(read() & 0xFF);
    }
    if (pid == 0) {
        long long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const rlim_t most = rlim_t(pages * sysconf(_SC_PAGESIZE) + bytes);
        const rlimit limit = {most, most};
        setrlimit(RLIMIT_AS, &limit);
        alarm(seconds);
        _exit(read() & 0xFF);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
    if (peakKb) *peakKb = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tvtest
