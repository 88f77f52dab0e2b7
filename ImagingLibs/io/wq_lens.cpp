// Lens distortion correction with lensfun: lens lookup, exiftool's lens
// identification and the corrected, cropped image.
#include "wq_lens.h"

#include <lensfun.h>

#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include "wq_child.h"
#include "wq_log.h"

namespace {

// Its listing of one file is some tens of kilobytes.
constexpr size_t kExiftoolOutputMax = size_t(4) << 20;

const char kErrSeparator[] = "ERR: -102 Lens requested was the separator";
const char kErrDatabase[] = "ERR: -103 Can't load lens database";
const char kErrCamera[] = "ERR: -104 Cannot find a matching camera in database";
const char kErrBeyond[] =
    "ERR: -105 Requested lens number greater than the number of matching lenses";

bool hasDistortionCalibration(const lfLens* lens) {
    return lens && lens->CalibDistortion && lens->CalibDistortion[0];
}

// The default (first) string of a multi-language text: stable whatever the
// process locale is, so the listing and the later correction agree.
std::string mlText(lfMLstr s) {
    return s ? std::string(s) : std::string();
}

std::string lensLabel(const lfLens* lens) {
    return mlText(lens->Maker) + " / " + mlText(lens->Model);
}

struct DbDeleter {
    void operator()(lfDatabase* db) const { lf_db_destroy(db); }
};
struct LfFree {
    void operator()(const void* p) const { lf_free(const_cast<void*>(p)); }
};
using CameraList = std::unique_ptr<const lfCamera*, LfFree>;
using LensList = std::unique_ptr<const lfLens*, LfFree>;

struct ModifierDeleter {
    void operator()(lfModifier* m) const { lf_modifier_destroy(m); }
};

std::string formatErr(int code) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "ERR: %d", code);
    return buf;
}

bool apertureFits(const lfLens* lens, float aperture) {
    if (aperture == 0.0f || lens->MinAperture == 0.0f) return true;
    if (lens->MaxAperture != 0.0f)
        return lens->MinAperture <= aperture && aperture <= lens->MaxAperture;
    return std::fabs(aperture - lens->MinAperture) < 0.0001f;
}

bool focalFits(const lfLens* lens, float focal) {
    if (focal == 0.0f) return true;
    if (lens->MaxFocal != 0.0f) return lens->MinFocal <= focal && focal <= lens->MaxFocal;
    return std::fabs(focal - lens->MinFocal) < 0.00001f;
}

bool mountFits(const lfLens* lens, const lfCamera* camera) {
    if (!lens->Mounts || !camera->Mount) return false;
    for (char** m = lens->Mounts; *m; ++m)
        if (std::strcmp(*m, camera->Mount) == 0) return true;
    return false;
}

// The exact list: lenses found for text, kept only when the first one carries
// a distortion calibration.
LensList findExact(const lfDatabase* db, const lfCamera* camera, const char* maker,
                   const char* text, int flags) {
    LensList found(lf_db_find_lenses_hd(db, camera, maker, text, flags));
    if (found && hasDistortionCalibration(found.get()[0])) return found;
    return nullptr;
}

// Per-row bilinear resampling; writes the pixel and reports whether the
// source position fell outside the image in x and in y.
template <typename T>
void resampleRow(const T* src, T* dstRow, const float* coords, int64_t width, int64_t height,
                 int64_t rowLength, int64_t y, int64_t& left, int64_t& right, int64_t& top,
                 int64_t& bottom) {
    const float maxValue = sizeof(T) == 1 ? 255.0f : 65535.0f;
    const float rounding = sizeof(T) == 1 ? 0.5f : 0.0f;
    const int64_t w2 = width / 2, h2 = height / 2;
    for (int64_t x = 0; x < width; ++x) {
        const float sx = coords[2 * x], sy = coords[2 * x + 1];
        // Written as range tests on the float so that NaN or huge positions
        // (absurd focal lengths) count as outside before any int conversion;
        // for finite values this is ix < 0 || ix + 1 >= width with ix = (int)sx.
        const bool outX = !(sx > -1.0f && sx < static_cast<float>(width - 1));
        const bool outY = !(sy > -1.0f && sy < static_cast<float>(height - 1));
        T* d = dstRow + 3 * x;
        if (outX || outY) {
            d[0] = d[1] = d[2] = static_cast<T>(maxValue);
            if (outX) {
                if (x < w2 && x > left) left = x;
                if (x > w2 && x < right) right = x;
            }
            if (outY) {
                if (y < h2 && y > top) top = y;
                if (y > h2 && y < bottom) bottom = y;
            }
            continue;
        }
        const int64_t ix = static_cast<int64_t>(sx), iy = static_cast<int64_t>(sy);
        const float fx = std::max(0.0f, sx - static_cast<float>(ix));
        const float fy = std::max(0.0f, sy - static_cast<float>(iy));
        const T* p00 = src + iy * rowLength + 3 * ix;
        const T* p01 = p00 + rowLength;
        const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy);
        const float w01 = (1.0f - fx) * fy, w11 = fx * fy;
        for (int c = 0; c < 3; ++c) {
            const float v = w00 * p00[c] + w10 * p00[3 + c] + w01 * p01[c] + w11 * p01[3 + c];
            d[c] = static_cast<T>(std::min(v, maxValue) + rounding);
        }
    }
}

}  // namespace

void splitMakerModel(const char* text, std::string& maker, std::string& model) {
    maker.clear();
    model.clear();
    if (!text) return;
    const char* sep = std::strpbrk(text, " \t");
    if (!sep || sep == text) {
        model = text;
        return;
    }
    maker.assign(text, sep);
    while (*sep == ' ' || *sep == '\t') ++sep;
    model = sep;
}

std::string lensExiftoolPath() {
    auto executable = [](const std::string& p) { return access(p.c_str(), X_OK) == 0; };
    if (const char* dir = std::getenv("TV_RESOURCES_DIR"); dir && *dir) {
        std::string p = std::string(dir) + "/metadata/exiftool";
        return executable(p) ? p : std::string();
    }
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        const size_t slash = exe.rfind('/');
        if (slash != std::string::npos) {
            std::string p = exe.substr(0, slash) + "/resources/metadata/exiftool";
            if (executable(p)) return p;
        }
    }
    if (executable("/usr/bin/exiftool")) return "/usr/bin/exiftool";
    return std::string();
}

std::string lensIdFromExiftool(const std::string& toolPath, const std::string& path) {
    if (toolPath.empty() || path.empty()) return std::string();
    // A file name that starts with a dash would be read as an option.
    const std::string arg = path[0] == '-' ? "./" + path : path;

    // Through the one child start: the tool takes none of the caller's
    // signal state or descriptors along, ends with this process, and is
    // waited for while it makes progress (one that stops answering is
    // killed; the lookup then goes on without its answer).
    const tv::ChildRun run = tv::run_child({toolPath, arg}, kExiftoolOutputMax);
    if (!run.started) {
        wq_log("exiftool could not be started: %s: lens id not read\n",
               std::strerror(run.error != 0 ? run.error : EAGAIN));
        return std::string();
    }
    if (!run.ended) {
        wq_log("exiftool did not answer: lens id not read\n");
        return std::string();
    }
    // A tool that could not run (not executable, refused by a limit, ended
    // by a signal) is told apart from a lens without an id; what it printed
    // before is still read.
    if (WIFSIGNALED(run.status))
        wq_log("exiftool was ended by signal %d\n", WTERMSIG(run.status));
    else if (WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0)
        wq_log("exiftool could not run to its end (exit status %d)\n", WEXITSTATUS(run.status));
    std::string value;
    size_t at = 0;
    while (at < run.out.size()) {
        size_t eol = run.out.find('\n', at);
        if (eol == std::string::npos) eol = run.out.size();
        std::string s = run.out.substr(at, eol - at);
        at = eol + 1;
        if (s.size() > 255) s.resize(255);
        const size_t colon = s.find(':');
        if (colon == std::string::npos) continue;
        size_t keyEnd = colon;
        while (keyEnd > 0 && (s[keyEnd - 1] == ' ' || s[keyEnd - 1] == '\t')) --keyEnd;
        if (keyEnd != 7 || strncasecmp(s.c_str(), "lens id", 7) != 0) continue;
        size_t v = colon + 1;
        while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
        value = s.substr(v, 1024);
        wq_log("Lens id: %s\n", value.c_str());
    }
    return value;
}

int32_t processImage(const lfCamera* camera, const lfLens* lens, int32_t* width, int32_t* height,
                     int32_t* rowLength, int32_t pad, float aperture, float focalLength,
                     int32_t spp, int32_t bps, const uint8_t* source, uint8_t* destination) {
    if (!camera || !lens || !width || !height || !rowLength || !source || !destination) return -1;
    const int64_t w = *width, h = *height, rl = *rowLength;
    if (w < 1 || h < 1) return -1;
    if (spp != 3) {
        wq_log("processImage requires spp to be 3\n");
        return -101;
    }
    if (bps != 8 && bps != 16) return -2;
    if (rl < 3 * w) return -1;

    const float f = focalLength > 0.0f ? focalLength : lens->MinFocal;
    const float a = aperture > 0.0f ? aperture : lens->MinAperture;
    wq_log("processImage %d x %d  bps: %d  Aperture: %1.2f  Focal: %1.2f \n", *width, *height, bps,
           static_cast<double>(aperture), static_cast<double>(focalLength));

    std::unique_ptr<lfModifier, ModifierDeleter> mod(
        lf_modifier_new(lens, camera->CropFactor, *width, *height));
    if (!mod) {
        wq_log("Warning: failed to create modifier\n");
        return -100;
    }
    // The lens's own type as target: distortion is corrected, the projection kept.
    lf_modifier_initialize(mod.get(), lens, LF_PF_U8, f, a, 0.0f, 0.0f, lens->Type,
                           LF_MODIFY_DISTORTION | LF_MODIFY_GEOMETRY, 0);

    std::vector<float> coords;
    try {
        coords.resize(static_cast<size_t>(2 * w + 4));
    } catch (const std::bad_alloc&) {
        return -4;
    }

    int64_t left = -1, right = w, top = -1, bottom = h;
    for (int64_t y = 0; y < h; ++y) {
        lf_modifier_apply_geometry_distortion(mod.get(), 0.0f, static_cast<float>(y), *width, 1,
                                              coords.data());
        if (bps == 8)
            resampleRow<uint8_t>(source, destination + y * rl, coords.data(), w, h, rl, y, left,
                                 right, top, bottom);
        else
            resampleRow<uint16_t>(reinterpret_cast<const uint16_t*>(source),
                                  reinterpret_cast<uint16_t*>(destination) + y * rl, coords.data(),
                                  w, h, rl, y, left, right, top, bottom);
    }

    const int64_t newW = right - left - 1, newH = bottom - top - 1;
    int64_t newRl = 3 * newW;
    if (pad) newRl = (newRl + 3) & ~int64_t(3);
    newRl = std::min(rl, newRl);
    const int64_t bytes = bps / 8;
    if (top >= 0)
        std::memmove(destination, destination + (top + 1) * rl * bytes,
                     static_cast<size_t>(newH * rl * bytes));
    // Rows are packed also when only the row length shrinks, so that the row
    // length written back always describes the layout in destination. Each
    // row copies no more than what is left of its old row from column
    // left + 1, so the last row never reads past the buffer.
    if (newW != w || newRl != rl) {
        const int64_t from = 3 * (left + 1);
        const int64_t count = std::min(newRl, rl - from);
        for (int64_t y = 0; y < newH; ++y)
            std::memmove(destination + y * newRl * bytes, destination + (y * rl + from) * bytes,
                         static_cast<size_t>(count * bytes));
    }
    *width = static_cast<int32_t>(newW);
    *height = static_cast<int32_t>(newH);
    *rowLength = static_cast<int32_t>(newRl);
    return 1;
}

std::vector<std::string> getOrProcessWithMatchingLensesImpl(
    const char* path, const char* cameraModel, const char* lensText, float aperture,
    float focalLength, int32_t lensNumber, int32_t* width, int32_t* height, int32_t* rowLength,
    int32_t pad, int32_t spp, int32_t bps, const uint8_t* source, uint8_t* destination) {
    const char* model = cameraModel ? cameraModel : "";
    const char* lensTxt = lensText ? lensText : "";
    wq_log("Model: %s  Lens info: %s  (Aperture: %1.2f  Focal Length: %1.2f)  lensNum: %d\n", model,
           lensTxt, static_cast<double>(aperture), static_cast<double>(focalLength), lensNumber);

    std::unique_ptr<lfDatabase, DbDeleter> db(lf_db_new());
    if (!db || lf_db_load(db.get()) != LF_NO_ERROR) return {kErrDatabase};

    // An empty model would match every camera of the database.
    CameraList cameras;
    if (*model) {
        cameras.reset(
            lf_db_find_cameras_ext(db.get(), nullptr, model, LF_SEARCH_SORT_AND_UNIQUIFY));
        if (!cameras) {
            std::string maker, rest;
            splitMakerModel(model, maker, rest);
            if (!maker.empty())
                cameras.reset(lf_db_find_cameras_ext(db.get(), maker.c_str(), rest.c_str(),
                                                     LF_SEARCH_SORT_AND_UNIQUIFY));
        }
    }
    if (!cameras || !cameras.get()[0]) return {kErrCamera};
    const lfCamera* camera = cameras.get()[0];

    LensList exact;
    if (*lensTxt)
        exact = findExact(db.get(), camera, nullptr, lensTxt, LF_SEARCH_SORT_AND_UNIQUIFY);
    if (!exact && path && *path) {
        const std::string id = lensIdFromExiftool(lensExiftoolPath(), path);
        if (!id.empty()) {
            LensList found(lf_db_find_lenses_hd(db.get(), camera, nullptr, id.c_str(), 0));
            if (found) {
                if (hasDistortionCalibration(found.get()[0])) exact = std::move(found);
            } else {
                std::string maker, rest;
                splitMakerModel(id.c_str(), maker, rest);
                if (!maker.empty())
                    exact = findExact(db.get(), camera, maker.c_str(), rest.c_str(), 0);
            }
        }
    }

    // The list is built the same way in both modes so that a lens number
    // picked from the listing names the same lens when the correction runs.
    std::vector<std::string> result;
    std::vector<const lfLens*> numbered;  // lens of each entry number; null at the separator
    result.push_back(exact ? "OK: Exact match" : "OK: No exact matches");
    int32_t exactCount = 0;
    if (exact)
        for (const lfLens** l = exact.get(); *l; ++l, ++exactCount) {
            result.push_back(lensLabel(*l));
            numbered.push_back(*l);
        }
    result.push_back("-");
    numbered.push_back(nullptr);

    std::vector<std::string> compatible;
    if (const lfLens* const* all = lf_db_get_lenses(db.get()))
        for (const lfLens* const* l = all; *l; ++l) {
            if (!apertureFits(*l, aperture) || !focalFits(*l, focalLength) ||
                !hasDistortionCalibration(*l) || !mountFits(*l, camera))
                continue;
            std::string label = lensLabel(*l);
            if (std::find(result.begin(), result.end(), label) != result.end()) continue;
            compatible.push_back(std::move(label));
            numbered.push_back(*l);
        }

    if (lensNumber < 0) {
        result.insert(result.end(), compatible.begin(), compatible.end());
        return result;
    }
    if (lensNumber == exactCount) return {kErrSeparator};
    if (static_cast<size_t>(lensNumber) >= numbered.size()) return {kErrBeyond};
    const int32_t rc =
        processImage(camera, numbered[static_cast<size_t>(lensNumber)], width, height, rowLength,
                     pad, aperture, focalLength, spp, bps, source, destination);
    if (rc < 0) return {formatErr(rc)};
    return {lensNumber < exactCount ? "OK: Processed image" : "OK"};
}

bool getMatchingLenses(const char* path, const char* cameraModel, const char* lensText, char* out,
                       int32_t* capacity, float aperture, float focalLength) {
    if (!out || !capacity) return false;
    if (*capacity <= 2) {
        if (*capacity > 0)
            std::memset(out, 0, static_cast<size_t>(*capacity));
        else
            *capacity = 0;
        return false;
    }
    const std::vector<std::string> list =
        getOrProcessWithMatchingLensesImpl(path, cameraModel, lensText, aperture, focalLength, -1,
                                           nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
    wq_log("getOrProcessWithMatchingLensesImpl returned vector of size: %ld\n",
           static_cast<long>(list.size()));

    static const char hex[] = "0123456789abcdef";
    int64_t remaining = *capacity;
    int64_t pos = 0;
    bool all = true;
    for (const std::string& entry : list) {
        const int64_t len = static_cast<int64_t>(entry.size());
        if (2 * len + 2 >= remaining) {
            out[pos++] = 0;
            all = false;
            break;
        }
        for (unsigned char c : entry) {
            out[pos++] = hex[c >> 4];
            out[pos++] = hex[c & 15];
        }
        out[pos++] = 0;
        remaining -= 2 * len + 1;
    }
    if (all) out[pos++] = 0;
    *capacity = static_cast<int32_t>(pos);
    return all;
}

int32_t lensCorrectionWithLens(const char* path, const char* cameraModel, const char* lensText,
                               int32_t lensNumber, int32_t geometry[3], int32_t pad, float aperture,
                               float focalLength, int32_t spp, int32_t bps, const void* source,
                               void* destination) {
    // A negative number would ask for the listing, which reports "OK" without
    // touching the image.
    if (!geometry || lensNumber < 0) return -1;
    int32_t g[3] = {geometry[0], geometry[1], geometry[2]};
    const std::vector<std::string> list = getOrProcessWithMatchingLensesImpl(
        path, cameraModel, lensText, aperture, focalLength, lensNumber, &g[0], &g[1], &g[2], pad,
        spp, bps, static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination));
    if (list.empty()) return -1;
    const std::string& first = list.front();
    if (first.compare(0, 2, "OK") == 0) {
        geometry[0] = g[0];
        geometry[1] = g[1];
        geometry[2] = g[2];
        return 1;
    }
    const int code = first.size() > 5 ? std::atoi(first.c_str() + 5) : 0;
    return code != 0 ? code : -1;
}
