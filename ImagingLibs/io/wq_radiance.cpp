#include "wq_radiance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "wq_limits.h"
#include "wq_replace.h"
#include "wq_source_file.h"
#include "wq_log.h"

namespace {

// ---------------------------------------------------------------- files

struct File {
    FILE* f = nullptr;
    File() = default;
    explicit File(FILE* file) : f(file) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (f) fclose(f);
    }
    explicit operator bool() const { return f != nullptr; }
};

// ---------------------------------------------------------------- header

// Bytes of a header line kept for parsing; the rest of a longer line is
// consumed (a line is never split in two) and only checked for non-blanks.
constexpr size_t kLineKeep = 4096;

// Reads one whole line without its newline. False at end of file before any
// byte.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    bool any = false, excessNonBlank = false;
    int c;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < kLineKeep)
            line.push_back(static_cast<char>(c));
        else if (c != ' ' && c != '\t')
            excessNonBlank = true;
    }
    // Keeps a long blank-looking line from ending the header when its tail
    // holds text.
    if (excessNonBlank) line.push_back('x');
    return any;
}

bool is_end_of_header(const std::string& line) {
    // Line without its newline: an empty line is a lone newline.
    if (line.empty()) return true;
    return rgbe_end_of_header(line.c_str(), static_cast<int32_t>(line.size() + 1)) == 1;
}

inline bool c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// scanf-style "%d": leading white space, optional sign, digits; independent
// of the locale. Advances p on success.
bool scan_int(const char*& p, const char* end, int32_t& value) {
    while (p < end && c_space(*p)) ++p;
    if (p < end && *p == '+') ++p;
    const auto r = std::from_chars(p, end, value);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    return true;
}

// scanf-style "%f" into a float32, independent of the locale.
bool scan_float(const char* p, const char* end, float& value) {
    while (p < end && c_space(*p)) ++p;
    if (p < end && *p == '+') ++p;
    return std::from_chars(p, end, value, std::chars_format::general).ec == std::errc();
}

bool scan_literal(const char*& p, const char* end, std::string_view lit) {
    if (static_cast<size_t>(end - p) < lit.size() || std::string_view(p, lit.size()) != lit)
        return false;
    p += lit.size();
    return true;
}

// "-Y %d +X %d": height, then width.
bool parse_resolution(const std::string& line, int32_t& height, int32_t& width) {
    const char* p = line.c_str();
    const char* end = p + strlen(p);
    auto skip = [&] {
        while (p < end && c_space(*p)) ++p;
    };
    if (!scan_literal(p, end, "-Y")) return false;
    skip();
    if (!scan_int(p, end, height)) return false;
    skip();
    if (!scan_literal(p, end, "+X")) return false;
    skip();
    if (!scan_int(p, end, width)) return false;
    // A size the system never takes on is no usable resolution line; sizes
    // below 1 are left to the callers, which tell them apart.
    return width < 1 || height < 1 || tv::image_size_ok(width, height);
}

enum class HeaderStatus { Ok, NoEnd, NoResolution };

struct Header {
    int32_t lines = 0;  // header lines before the resolution line
    int32_t width = 0, height = 0;
};

// Reads the header and the resolution line; on return the file is at the
// first pixel byte. onLine sees every header line (without its newline).
template <class OnLine>
HeaderStatus read_header(FILE* f, Header& h, OnLine onLine) {
    std::string line;
    for (;;) {
        if (!read_line(f, line)) return HeaderStatus::NoEnd;
        if (h.lines < INT32_MAX) ++h.lines;
        onLine(line);
        if (is_end_of_header(line)) break;
    }
    if (!read_line(f, line)) return HeaderStatus::NoResolution;
    if (!parse_resolution(line, h.height, h.width)) return HeaderStatus::NoResolution;
    return HeaderStatus::Ok;
}

HeaderStatus read_header(FILE* f, Header& h) {
    return read_header(f, h, [](const std::string&) {});
}

// The fewest bytes that can hold `height` scanlines of `width` pixels: flat
// rows take 4 bytes a pixel; a run-length row takes its 4-byte header and,
// in each of its four components, at least one 2-byte run packet per 127
// pixels. Used to refuse a resolution line that the file cannot back before
// anything is sized from it.
int64_t fewest_pixel_bytes(int64_t width, int64_t height) {
    const int64_t flat = 4 * width;
    int64_t row = flat;
    if (width <= 0x7FFF) row = std::min(flat, 4 + 8 * ((width + 126) / 127));
    return tv::checked_product({row, height});
}

// True when the bytes after the resolution line (f is there) can hold the
// pixels of width x height.
bool pixels_fit(FILE* f, int64_t width, int64_t height, int64_t fileSize) {
    const off_t at = ftello(f);
    const int64_t need = fewest_pixel_bytes(width, height);
    return at >= 0 && need >= 0 && fileSize - int64_t(at) >= need;
}

// Rational with denominator 100000 by truncation; values whose parts do not
// fit an int32 leave the elements alone.
void store_rational(float v, int32_t& num, int32_t& den) {
    const double d = v;
    if (d >= 1.0) {
        const double n = d * 100000.0;
        if (n > INT32_MAX) return;
        num = static_cast<int32_t>(n);
        den = 100000;
    } else if (d > 0.0) {
        const double q = (1.0 / d) * 100000.0;
        if (q > INT32_MAX) return;
        num = 100000;
        den = static_cast<int32_t>(q);
    }
}

// ---------------------------------------------------------------- pixels

enum class RowStatus { Ok, HeaderShort, BadMarker, BadWidth, BadPacket, EndOfFile };

// Decodes one run-length scanline (scanline header included) into the four
// component planes of a row-planar row of width w.
RowStatus decode_rle_row(FILE* f, int64_t w, uint8_t* row) {
    uint8_t head[4];
    if (fread(head, 1, 4, f) != 4) return RowStatus::HeaderShort;
    if (head[2] >= 0x80) return RowStatus::BadMarker;
    if ((int64_t(head[2]) << 8 | head[3]) != w) return RowStatus::BadWidth;
    for (int plane = 0; plane < 4; ++plane) {
        uint8_t* dst = row + plane * w;
        int64_t pos = 0;
        while (pos < w) {
            const int c = getc(f);
            if (c == EOF) return RowStatus::EndOfFile;
            if (c > 128) {
                const int64_t n = c - 128;
                if (pos + n > w) return RowStatus::BadPacket;
                const int v = getc(f);
                if (v == EOF) return RowStatus::EndOfFile;
                memset(dst + pos, v, static_cast<size_t>(n));
                pos += n;
            } else {
                const int64_t n = c;
                if (n == 0 || pos + n > w) return RowStatus::BadPacket;
                if (fread(dst + pos, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n))
                    return RowStatus::EndOfFile;
                pos += n;
            }
        }
    }
    return RowStatus::Ok;
}

// Looks at the first scanline header and returns to it. Widths below 8 and
// above 32767 are written flat; a narrow run-length file of an earlier
// writer is still recognised by its exact scanline header.
bool peek_rle(const uint8_t head[4], int64_t w) {
    if (head[0] != 2 || head[1] != 2 || head[2] >= 0x80) return false;
    if (w > 0x7FFF) return false;
    if (w < 8) return head[2] == 0 && head[3] == w;
    return true;
}

// Interleaved flat pixels to row-planar.
void spread_flat(const uint8_t* flat, int64_t w, uint8_t* row) {
    for (int64_t x = 0; x < w; ++x)
        for (int p = 0; p < 4; ++p) row[p * w + x] = flat[4 * x + p];
}

// ---------------------------------------------------------------- writing

// Run and dump packets of one component of n bytes, appended to out.
void code_plane(const uint8_t* b, int64_t n, std::vector<uint8_t>& out) {
    int64_t p = 0, L = 0;
    auto dump = [&](int64_t start, int64_t len) {
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), b + start, b + start + len);
    };
    while (p < n) {
        int64_t k = p + L;
        bool found = false;
        for (; k <= p + 127 && k + 1 < n; ++k) {
            if (b[k] == b[k + 1]) {
                found = true;
                break;
            }
        }
        if (found) {
            L = k - p;
            int64_t r = 1;
            while (r < 127 && k + r < n && b[k + r] == b[k]) ++r;
            if (r >= 5) {
                if (L > 0) dump(p, L);
                out.push_back(static_cast<uint8_t>(128 + r));
                out.push_back(b[k]);
                p = k + r;
                L = 0;
                continue;
            }
            L = std::min<int64_t>(L + r, 127);
        } else {
            L = std::min<int64_t>(127, n - p);
        }
        if (L >= 127 || p + L >= n) {
            dump(p, L);
            p += L;
            L = 0;
        }
    }
}

// Writes rows of an RgbeImage in the scanline form of the width. Returns the
// rows written or the failure code. Both writers report a failed flat row
// with the same line, so that callers recognise it whichever wrote it.
int32_t write_rows(FILE* f, int64_t w, int64_t rows, const uint8_t* rgbe) {
    const bool rle = w >= 8 && w <= 0x7FFF;
    std::vector<uint8_t> buf;
    try {
        buf.reserve(static_cast<size_t>(rle ? 4 + 8 * w : 4 * w));
    } catch (const std::bad_alloc&) {
        return -4;
    }
    for (int64_t y = 0; y < rows; ++y) {
        const uint8_t* row = rgbe + 4 * w * y;
        buf.clear();
        if (rle) {
            buf.push_back(2);
            buf.push_back(2);
            buf.push_back(static_cast<uint8_t>(w >> 8));
            buf.push_back(static_cast<uint8_t>(w & 0xFF));
            for (int p = 0; p < 4; ++p) code_plane(row + p * w, w, buf);
            if (fwrite(buf.data(), 1, buf.size(), f) != buf.size()) return -1;
        } else {
            buf.resize(static_cast<size_t>(4 * w));
            for (int64_t x = 0; x < w; ++x)
                for (int p = 0; p < 4; ++p) buf[4 * x + p] = row[p * w + x];
            if (fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
                wq_log("wq_io_rgbe_write uncompressed failed on line %lld\n",
                       static_cast<long long>(y));
                return -2;
            }
        }
    }
    return static_cast<int32_t>(rows);
}

void append_number(std::string& s, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
}

// printf "%.<precision>f" without the locale.
void append_fixed(std::string& s, double v, int precision) {
    char buf[512];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    if (r.ec == std::errc()) s.append(buf, r.ptr);
}

// Text of at most n bytes, up to its first NUL or newline: a newline inside a
// value would start a header line of its own.
std::string_view header_text(const char* text, size_t n) {
    size_t len = 0;
    while (len < n && text[len] != '\0' && text[len] != '\n') ++len;
    return std::string_view(text, len);
}

std::string header_of(int32_t width, int32_t height, const MetadataBuf* meta, const char* profile) {
    std::string h = "#?RADIANCE\n";
    if (meta) {
        const std::string_view model = header_text(mb_model(meta), MB_MODEL_BYTES);
        if (!model.empty()) h.append("CAMERA=").append(model).push_back('\n');
        const std::string_view date = header_text(mb_capture_time(meta), MB_CAPTURE_TIME_BYTES);
        if (!date.empty()) h.append("CAPDATE=").append(date).push_back('\n');
    }
    if (profile && profile[0] > 0 && static_cast<unsigned char>(profile[0]) < 0x80)
        h.append("ICC_PROFILE=").append(header_text(profile, 32)).push_back('\n');
    if (meta) {
        const int32_t* v = meta->v;
        auto rational = [&](const char* key, int num, int precision) {
            if (v[num] >= 1 && v[num + 1] >= 1) {
                const float q = static_cast<float>(v[num]) / static_cast<float>(v[num + 1]);
                h.append(key);
                append_fixed(h, q, precision);
                h.push_back('\n');
            }
        };
        auto integer = [&](const char* key, int i) {
            if (v[i] >= 1) {
                h.append(key);
                append_number(h, v[i]);
                h.push_back('\n');
            }
        };
        rational("SHUTTER=", MB_EXPOSURE_NUM, 6);
        rational("APERTURE=", MB_FNUMBER_NUM, 2);
        integer("ISO=", MB_ISO);
        rational("FOCAL_LENGTH=", MB_FOCAL_NUM, 2);
        integer("35MM_EQUIV=", MB_FOCAL_35MM);
        rational("FOCAL_PLANE_XRESOLUTION=", MB_FPXRES_NUM, 2);
        integer("FOCAL_PLANE_RESOLUTIONUNIT=", MB_FPRES_UNIT);
    }
    h.append("Generated with Tonvantara Pro 6.2 for Linux\n");
    h.append("FORMAT=32-bit_rle_rgbe\n\n");
    h.append("-Y ");
    append_number(h, height);
    h.append(" +X ");
    append_number(h, width);
    h.push_back('\n');
    return h;
}

}  // namespace

extern "C" {

int32_t rgbe_end_of_header(const char* line, int32_t bufferLength) {
    if (!line || bufferLength < 1) return 0;
    if (line[0] == '\0' || line[0] == '\n') return 1;
    if (line[0] != ' ' && line[0] != '\t') return 0;
    for (int32_t i = 1; i < bufferLength && line[i] != '\0'; ++i)
        if (line[i] != ' ' && line[i] != '\t' && line[i] != '\n') return 0;
    return 1;
}

int32_t rgbe_dim(const char* path, int32_t out[3]) {
    if (!path || !out) return -1;
    File f(tv::open_source(path));
    if (!f) return -1;
    struct stat st;
    if (fstat(fileno(f.f), &st) != 0) return -1;
    Header h;
    const HeaderStatus hs = read_header(f.f, h);
    if (hs == HeaderStatus::NoEnd) return -2;
    if (hs == HeaderStatus::NoResolution || h.width <= 0 || h.height <= 0) return -3;
    if (!pixels_fit(f.f, h.width, h.height, st.st_size)) return -4;
    out[0] = h.width;
    out[1] = h.height;
    out[2] = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
    return h.lines;
}

int32_t extract_rgbe_exif(const char* path, MetadataBuf* meta) {
    if (!path || !meta) return -1;
    int32_t* v = meta->v;
    v[MB_COLOR_SPACE] = -1;
    File f(tv::open_source(path));
    if (!f) return -1;
    auto onLine = [&](const std::string& line) {
        // Text up to the first NUL, as the values are C strings.
        const std::string_view s(line.c_str());
        auto value = [&](std::string_view key, std::string_view& rest) {
            if (s.substr(0, key.size()) != key) return false;
            rest = s.substr(key.size());
            return true;
        };
        auto copy_text = [&](std::string_view text, char* dst, size_t room) {
            if (text.empty()) return;
            memset(dst, 0, room);
            memcpy(dst, text.data(), std::min(text.size(), room));
        };
        std::string_view rest;
        if (value("CAMERA=", rest)) copy_text(rest, mb_model(meta), MB_MODEL_BYTES);
        if (value("CAPDATE=", rest)) copy_text(rest, mb_capture_time(meta), MB_CAPTURE_TIME_BYTES);
        if (value("ICC_PROFILE=", rest)) {
            if (rest.starts_with("sRGB"))
                v[MB_COLOR_SPACE] = 0;
            else if (rest.starts_with("Adobe RGB"))
                v[MB_COLOR_SPACE] = 1;
            else if (rest.starts_with("ProPhoto RGB"))
                v[MB_COLOR_SPACE] = 2;
        }
        float fv = 0.0f;
        if (value("SHUTTER=", rest) && scan_float(rest.data(), rest.data() + rest.size(), fv))
            store_rational(fv, v[MB_EXPOSURE_NUM], v[MB_EXPOSURE_DEN]);
        if (value("APERTURE=", rest) && scan_float(rest.data(), rest.data() + rest.size(), fv))
            store_rational(fv, v[MB_FNUMBER_NUM], v[MB_FNUMBER_DEN]);
        if (value("FOCAL_LENGTH=", rest) && scan_float(rest.data(), rest.data() + rest.size(), fv))
            store_rational(fv, v[MB_FOCAL_NUM], v[MB_FOCAL_DEN]);
        if (value("ISO=", rest)) {
            const char* p = rest.data();
            int32_t iso = 0;
            if (scan_int(p, p + rest.size(), iso)) v[MB_ISO] = iso;
        }
    };
    Header h;
    if (read_header(f.f, h, onLine) == HeaderStatus::NoEnd) return -1;
    return h.lines;
}

int32_t wq_io_read_rgbe(int32_t width, int32_t height, const char* path, uint8_t* rgbe) {
    if (!path || !rgbe || width < 0 || height < 0) return -1;
    const int64_t w = width;
    std::vector<uint8_t> flat;
    File f(tv::open_source(path));
    if (!f) {
        wq_log("wq_io_read_rgbe - could not open input Radiance file\n");
        return -1;
    }
    Header h;
    if (read_header(f.f, h) != HeaderStatus::Ok) return -1;
    if (h.width != width || h.height != height) {
        wq_log("wq_io_read_rgbe - dim found in Radiance file is %d x %d  while should be %d x %d\n",
               h.width, h.height, width, height);
        return -200;
    }
    if (height < 1) return 0;
    const long start = ftell(f.f);
    uint8_t head[4];
    if (start < 0 || fread(head, 1, 4, f.f) != 4 || fseek(f.f, start, SEEK_SET) != 0) return -1;

    if (peek_rle(head, w)) {
        for (int64_t y = 0; y < height; ++y) {
            switch (decode_rle_row(f.f, w, rgbe + 4 * w * y)) {
                case RowStatus::Ok:
                    break;
                case RowStatus::BadMarker:
                    return -201;
                case RowStatus::BadWidth:
                    return -4;
                case RowStatus::BadPacket:
                    return -202;
                case RowStatus::HeaderShort:
                case RowStatus::EndOfFile:
                    return -1;
            }
        }
    } else {
        // Sized only now: the width is the header's, which is bounded.
        try {
            flat.resize(static_cast<size_t>(4 * w));
        } catch (const std::bad_alloc&) {
            return -4;
        }
        for (int64_t y = 0; y < height; ++y) {
            if (fread(flat.data(), 1, flat.size(), f.f) != flat.size()) return -1;
            spread_flat(flat.data(), w, rgbe + 4 * w * y);
        }
    }
    return height;
}

int32_t wq_io_read_preview_rgbe(int32_t width, int32_t height, int32_t previewWidth,
                                int32_t previewHeight, const char* path, uint8_t* rgbe) {
    if (!path || !rgbe) return -1;
    if (previewWidth < 1 || previewHeight < 1 || previewWidth > width || previewHeight > height)
        return -1;
    const int64_t w = width, pw = previewWidth;
    File f(tv::open_source(path));
    if (!f) {
        wq_log("wq_io_read_preview_rgbe - could not open input Radiance file\n");
        return -1;
    }
    Header h;
    if (read_header(f.f, h) != HeaderStatus::Ok) return -1;
    if (h.width != width || h.height != height) return -200;
    // The buffers follow the header's size, which is bounded, never the
    // caller's alone.
    std::vector<uint8_t> row;
    std::vector<int64_t> cols;
    try {
        row.resize(static_cast<size_t>(4 * w));
        cols.resize(static_cast<size_t>(pw));
    } catch (const std::bad_alloc&) {
        wq_log("wq_io_read_preview_rgbe - out of memory\n");
        return -4;
    }
    const long start = ftell(f.f);
    uint8_t head[4];
    if (start < 0 || fread(head, 1, 4, f.f) != 4 || fseek(f.f, start, SEEK_SET) != 0) {
        wq_log("wq_io_read_preview_rgbe - fread failed\n");
        return -2;
    }

    const float sx = static_cast<float>(width) / static_cast<float>(previewWidth);
    const float sy = static_cast<float>(height) / static_cast<float>(previewHeight);
    for (int64_t k = 0; k < pw; ++k)
        cols[k] = std::min<int64_t>(static_cast<int64_t>(static_cast<float>(k) * sx), w - 1);
    auto source_row = [&](int64_t i) {
        return std::min<int64_t>(static_cast<int64_t>(static_cast<float>(i) * sy), height - 1);
    };
    int64_t next = 0;  // next preview row to fill
    auto take = [&](int64_t y) {
        while (next < previewHeight && source_row(next) == y) {
            uint8_t* dst = rgbe + 4 * pw * next;
            for (int p = 0; p < 4; ++p)
                for (int64_t k = 0; k < pw; ++k) dst[p * pw + k] = row[p * w + cols[k]];
            ++next;
        }
    };

    const bool rle = peek_rle(head, w);
    std::vector<uint8_t> flat;
    for (int64_t y = 0; y < height; ++y) {
        if (rle) {
            switch (decode_rle_row(f.f, w, row.data())) {
                case RowStatus::Ok:
                    break;
                case RowStatus::HeaderShort:
                    wq_log("wq_io_read_preview_rgbe - fread failed for row: %lld\n",
                           static_cast<long long>(y));
                    return -2;
                case RowStatus::BadMarker:
                    return -201;
                case RowStatus::BadWidth:
                    return -4;
                case RowStatus::BadPacket:
                    return -202;
                case RowStatus::EndOfFile:
                    wq_log("wq_io_read_preview_rgbe - EOF for row: %lld\n",
                           static_cast<long long>(y));
                    return -5;
            }
        } else {
            if (next >= previewHeight) break;
            if (flat.empty()) flat.resize(static_cast<size_t>(4 * w));
            if (fread(flat.data(), 1, flat.size(), f.f) != flat.size()) {
                wq_log("wq_io_read_preview_rgbe - fread failed for row: %lld\n",
                       static_cast<long long>(y));
                return -2;
            }
            if (source_row(next) != y) continue;
            spread_flat(flat.data(), w, row.data());
        }
        take(y);
    }
    return previewHeight;
}

int32_t wq_io_rgbe_write(const char* path, int32_t width, int32_t height, const MetadataBuf* meta,
                         const char* profileName, const uint8_t* rgbe) {
    if (!path || !rgbe || width < 1 || height < 1) return -1;
    std::string header;
    try {
        header = header_of(width, height, meta, profileName);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    tv::ReplacingFile out(path);
    if (!out.stream()) return -1;
    if (fwrite(header.data(), 1, header.size(), out.stream()) != header.size()) return -1;
    const int32_t rows = write_rows(out.stream(), width, height, rgbe);
    if (rows < 0) return rows;
    if (!out.commit()) return -1;
    return rows;
}

int32_t wq_write_strip_rgbe(const char* path, int32_t stripIndex, int32_t stripHeight,
                            int32_t width, int32_t height, int32_t /*unused*/,
                            const uint8_t* strip) {
    if (!path || !strip || width < 1 || height < 1 || stripHeight < 1 || stripIndex < 0) return -1;
    const int64_t first = int64_t(stripIndex) * stripHeight;
    if (first >= height) return -1;
    const int64_t rows = std::min<int64_t>(stripHeight, height - first);

    if (stripIndex == 0) {
        std::string header =
            "#?RADIANCE\n# Generated by Tonvantara Pro v4.1 for Linux\n"
            "FORMAT=32-bit_rle_rgbe\n\n-Y ";
        append_number(header, height);
        header.append(" +X ");
        append_number(header, width);
        header.push_back('\n');
        tv::ReplacingFile out(path);
        if (!out.stream()) return -1;
        if (fwrite(header.data(), 1, header.size(), out.stream()) != header.size()) return -1;
        const int32_t n = write_rows(out.stream(), width, rows, strip);
        if (n < 0) return n;
        if (!out.commit()) return -1;
        return n;
    }

    // A later strip is appended; when it fails the file is cut back to the
    // strips written before, so it never ends inside a row.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    File f(fdopen(fd, "ab"));
    if (!f) {
        close(fd);
        return -1;
    }
    // Unbuffered, so that nothing of a failed row is still pending when the
    // file is cut back.
    setvbuf(f.f, nullptr, _IONBF, 0);
    const int32_t n = write_rows(f.f, width, rows, strip);
    if (n < 0 && ftruncate(fd, st.st_size) != 0)
        wq_log("wq_write_strip_rgbe - could not remove a partly written strip\n");
    return n;
}

}  // extern "C"
