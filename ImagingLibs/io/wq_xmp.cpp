/*
 * Writes a float settings array, indexed by slot number, as XMP packet text and reads such text
 * back into an array. Writing goes through embed_xmp, which picks a per-method element table and
 * sends each line to PacketWriter; block 0 measures, so callers size a buffer with one pass and
 * fill it with a second. Reading goes through get_settings_from_xmp, which finds the settings
 * namespace, maps the method name to a code, loads defaults and then overwrites the slots whose
 * tags it finds. The file functions wrap these two paths, and the write tables and read tables
 * must agree on slots and tag names.
 */
#include "wq_xmp.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "wq_log.h"
#include "wq_replace.h"
#include "wq_source_file.h"

namespace {

// Size of the settings array that callers pass in, and of the found flags that run parallel to it.
// The highest slot used by the tables here is 52, so the array must reach at least that far.
constexpr int kSlots = tv::kTmParamSlots;
constexpr int64_t kMaxLine = 127;  // with its line feed
// A preset is a few KB; anything this large is not one and is refused before
// it is read whole into memory.
constexpr int64_t kMaxPresetFile = int64_t(64) << 20;

constexpr std::string_view kHttpPrefix = "http://";
constexpr std::string_view kHttpsPrefix = "https://";
// The maker's web address; the only place it is spelled out. kSettingsNamespace
// in the header is built from the same parts.
constexpr std::string_view kMakerHost = "ns.kelvory.com/";
// In a written packet a two-digit block number follows this path directly, so the first block
// declares tonvantara_settings01. The assertion below stops the build if these parts and the
// header's constant drift apart.
constexpr std::string_view kSettingsPath = "tonvantara_settings";
static_assert(std::string_view(tv::kSettingsNamespace) ==
              "http://ns.kelvory.com/tonvantara_settings");

// insert_xmp searches for this same text without its closing quote and bracket, so a change here
// has to be repeated there or new packets can no longer take further blocks.
constexpr std::string_view kXmpMetaOpen = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>";
constexpr std::string_view kRdfUri = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kAuxUri = "http://ns.adobe.com/exif/1.0/aux/";

// ---------------------------------------------------------------- byte search

// First offset >= from where needle lies completely inside text[0..limit).
int64_t find(const char* text, int64_t limit, std::string_view needle, int64_t from) {
    const int64_t n = int64_t(needle.size());
    if (from < 0) from = 0;
    // An empty needle counts as not found. A start beyond the limit makes the difference negative
    // and also ends here, before it could turn into a huge size_t.
    if (n == 0 || limit - from < n) return -1;
    const void* hit = memmem(text + from, size_t(limit - from), needle.data(), size_t(n));
    return hit ? static_cast<const char*>(hit) - text : -1;
}

// The earlier of two patterns, or -1.
int64_t find_either(const char* text, int64_t limit, std::string_view a, std::string_view b,
                    int64_t from, int64_t* matchLength) {
    const int64_t pa = find(text, limit, a, from);
    const int64_t pb = find(text, limit, b, from);
    if (pa < 0 && pb < 0) return -1;
    // On a tie the first pattern wins. The length is stored only on success, so the caller's
    // variable keeps its old value when -1 is returned.
    if (pb < 0 || (pa >= 0 && pa <= pb)) {
        *matchLength = int64_t(a.size());
        return pa;
    }
    *matchLength = int64_t(b.size());
    return pb;
}

bool starts_with_at(const char* text, int64_t limit, int64_t pos, std::string_view s) {
    // The remaining length is checked before memcmp runs, so a position near the end of the text
    // gives false instead of a read past it.
    return pos >= 0 && pos <= limit && limit - pos >= int64_t(s.size()) &&
           std::memcmp(text + pos, s.data(), s.size()) == 0;
}

// "xmlns:wqtm=" + quote + scheme + host: the beginning of the settings
// namespace declaration, up to and including the slash after the host.
std::string settings_ns_beginning(char quote, std::string_view scheme) {
    // The text stops at the slash after the host, so the path and block number that follow do not
    // matter to a search: blocks 01 and 02 are both found by the same pattern.
    std::string s = "xmlns:wqtm=";
    s += quote;
    s += scheme;
    s += kMakerHost;
    return s;
}

std::string aux_ns_beginning(char quote) {
    std::string s = "xmlns:aux=";
    s += quote;
    s += kAuxUri;
    return s;
}

// The closing bracket is part of the pattern. A packet whose rdf:RDF tag declares further
// namespaces therefore does not match when insert_xmp looks for this tag.
std::string rdf_start_tag(char quote) {
    std::string s = "<rdf:RDF xmlns:rdf=";
    s += quote;
    s += kRdfUri;
    s += quote;
    s += '>';
    return s;
}

// ------------------------------------------------------------ number reading

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one number at p as scanf's "%f" does (leading white space, optional
// sign), in the C locale's form whatever the process locale is, never looking
// at end or beyond. Returns the position after the number, or null.
const char* read_number(const char* p, const char* end, float* value) {
    while (p < end && is_c_space(*p)) ++p;
    if (p >= end) return nullptr;
    bool negate = false;
    // from_chars takes a minus sign but no plus sign, so the sign is handled here. A second sign
    // is refused, because from_chars would otherwise accept the minus in "+-5" and return a number
    // where scanf fails.
    if (*p == '+' || *p == '-') {
        negate = *p == '-';
        ++p;
        if (p >= end || *p == '+' || *p == '-') return nullptr;
    }
    float v = 0.0f;
    auto [next, ec] = std::from_chars(p, end, v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // scanf gives infinity or zero here rather than failing.
        double d = 0.0;
        // The float overload leaves its result unset when the number is out of range, so the text
        // is parsed again as a double. For 1e-50 the float parse fails, the double parse succeeds,
        // and narrowing gives 0.
        auto r = std::from_chars(p, end, d, std::chars_format::general);
        if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return nullptr;
        v = float(d);
        next = r.ptr;
    } else if (ec != std::errc()) {
        return nullptr;
    }
    *value = negate ? -v : v;
    return next;
}

// ------------------------------------------------------------ packet writing

enum class Fmt { One, Six, Scaled, Pano, SmoothingMode, Smoothing };

// One line of the packet: the tag name without its prefix, the slot the value comes from, and how
// it is formatted.
struct Element {
    const char* name;
    int slot;
    Fmt fmt;
};

// Row order is the order of the lines in the packet. Slot numbers belong to the method, not to the
// tag: Brightness is slot 8 here, slot 0 for method 2 and slot 6 for method 10, so a row can't be
// copied between tables without checking its slot against the matching read table.
constexpr Element kElements1[] = {
    {"Strength", 1, Fmt::One},
    {"ToneCompression", 0, Fmt::One},
    {"DetailContrast", 6, Fmt::One},
    {"WhiteClip", 3, Fmt::Six},
    {"BlackClip", 4, Fmt::Six},
    {"SmoothingMode", 16, Fmt::SmoothingMode},
    {"Smoothing", 5, Fmt::Smoothing},
    {"Microsmoothing", 7, Fmt::One},
    {"HighlightsSmoothing", 9, Fmt::One},
    {"ShadowsSmoothing", 10, Fmt::One},
    {"ShadowsClipping", 11, Fmt::One},
    {"SaturationHighlights", 13, Fmt::One},
    {"SaturationShadows", 14, Fmt::One},
    {"IsPano360", 15, Fmt::Pano},
    {"Saturation", 2, Fmt::One},
    {"ColorTemperature", 12, Fmt::One},
    {"Brightness", 8, Fmt::One},
};
constexpr Element kElements2[] = {
    {"Compression", 1, Fmt::One}, {"Contrast", 2, Fmt::One},    {"WhiteClip", 3, Fmt::Six},
    {"BlackClip", 4, Fmt::Six},   {"Saturation", 13, Fmt::One}, {"ColorTemperature", 12, Fmt::One},
    {"Brightness", 0, Fmt::One},
};
// The white and black points use Scaled here and in the next table, and the read tables for
// methods 3 and 4 undo it with ScaledBack. Changing one side alone would shift both values on
// every save and load.
constexpr Element kElements3[] = {
    {"Strength", 0, Fmt::One},          {"ToneCompression", 1, Fmt::One},
    {"LightingEffect", 2, Fmt::One},    {"WhiteClip", 3, Fmt::Scaled},
    {"BlackClip", 4, Fmt::Scaled},      {"Luminance", 9, Fmt::One},
    {"IsPano360", 15, Fmt::Pano},       {"Saturation", 13, Fmt::One},
    {"ColorTemperature", 12, Fmt::One}, {"Brightness", 8, Fmt::One},
};
constexpr Element kElements4[] = {
    {"Strength", 0, Fmt::One},
    {"Lighting", 1, Fmt::One},
    {"Boost", 2, Fmt::One},
    {"Microcontrast", 5, Fmt::One},
    {"WhiteClip", 3, Fmt::Scaled},
    {"BlackClip", 4, Fmt::Scaled},
    {"IsPano360", 15, Fmt::Pano},
    {"Saturation", 13, Fmt::One},
    {"ColorTemperature", 12, Fmt::One},
    {"Brightness", 8, Fmt::One},
};
constexpr Element kElements10[] = {
    {"Strength", 0, Fmt::One},          {"ExposureBalance", 1, Fmt::One},
    {"ShadowsContrast", 2, Fmt::One},   {"WhiteClip", 4, Fmt::Six},
    {"BlackClip", 5, Fmt::Six},         {"IsPano360", 7, Fmt::Pano},
    {"Sharpness", 8, Fmt::One},         {"Saturation", 3, Fmt::One},
    {"ColorTemperature", 12, Fmt::One}, {"Brightness", 6, Fmt::One},
};
constexpr Element kElements11[] = {
    {"Strength", 0, Fmt::One},          {"Radius", 2, Fmt::One},     {"Saturation", 1, Fmt::One},
    {"ColorTemperature", 12, Fmt::One}, {"Brightness", 6, Fmt::One},
};
// Serves both method 13 and method 14; the two packets differ only in the method name and not in
// their elements.
constexpr Element kElements13[] = {
    {"Saturation", 13, Fmt::One},
    {"ColorTemperature", 12, Fmt::One},
    {"Brightness", 6, Fmt::One},
};
constexpr Element kElements15[] = {
    {"Highlights", 1, Fmt::One},        {"Shadows", 2, Fmt::One},    {"LocalContrast", 8, Fmt::One},
    {"DepthHighlights", 0, Fmt::One},   {"IsPano360", 7, Fmt::Pano}, {"Saturation", 3, Fmt::One},
    {"ColorTemperature", 12, Fmt::One}, {"Brightness", 6, Fmt::One},
};

struct ElementList {
    const Element* e;
    size_t n;
};

// The array length is deduced from the table, so rows can be added or removed without a count to
// keep in step.
template <size_t N>
constexpr ElementList list(const Element (&a)[N]) {
    return {a, N};
}

// Has to cover the same method numbers as read_items_of. For other numbers the empty list makes
// embed_xmp leave out the method name and the method's own elements, while the elements common to
// all methods are still written.
ElementList elements_of(int32_t method) {
    switch (method) {
        case 1:
            return list(kElements1);
        case 2:
            return list(kElements2);
        case 3:
            return list(kElements3);
        case 4:
            return list(kElements4);
        case 10:
            return list(kElements10);
        case 11:
            return list(kElements11);
        case 13:
        case 14:
            return list(kElements13);
        case 15:
            return list(kElements15);
        default:
            return {nullptr, 0};
    }
}

// Scale between the white and black points of methods 3 and 4 as stored in
// the block and as shown to the user and written.
constexpr double kClipShowExponent = 0.3263790046007694;
// The reciprocal of the exponent above, so that writing and reading cancel out. With 10 as the
// scale, 0 and 10 map to themselves, while a stored 1.0 is written as 10 * 0.1^0.3264 = 4.717 and
// reads back as about 1.0.
constexpr double kClipStoreExponent = 3.063922574380088;

// Indexed by the truncated value of slot 5, in the same order as the preset list in
// read_smoothing. The trailing spaces do no harm on reading, since that function compares only the
// beginning of the value.
const char* const kSmoothingPresets[] = {"Very High", "High    ", "Medium  ", "Low     ",
                                         "Very Low"};

// Whether v truncated to an integer is 1, without converting a NaN or a value
// outside int's range (which would be undefined).
bool truncates_to_one(float v) {
    return v >= 1.0f && v < 2.0f;
}

// Formats the packet line by line; in measuring mode it only counts.
class PacketWriter {
  public:
    // A null buffer selects measuring mode. Otherwise the buffer must hold the full length found
    // by a measuring pass; no terminating zero is written.
    explicit PacketWriter(char* out) : out_(out) {}

    void put(std::string_view s) {
        // A piece that does not fit is dropped whole and only noted. end_line turns the note into
        // a failure of the packet, so callers can chain several puts without checking each one.
        if (len_ + s.size() > sizeof(line_)) {
            overflow_ = true;
            return;
        }
        std::memcpy(line_ + len_, s.data(), s.size());
        len_ += s.size();
    }

    // wq_log("%1.<precision>f") in the C locale's form.
    void put_fixed(double v, int precision) {
        // Large enough for the longest finite double: 309 digits before the point, a sign, the
        // point and the few decimals asked for here.
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, precision);
        if (r.ec != std::errc()) {
            overflow_ = true;
            return;
        }
        put(std::string_view(buf, size_t(r.ptr - buf)));
    }

    // Ends the line with a line feed, and with a second one for `blank`.
    void end_line(bool blank = false) {
        // The line feed is added before the length test because the limit includes it: 126
        // characters plus the feed pass, 127 plus the feed do not. The extra feed of a blank line
        // comes after the test and is not counted against the limit, though it is part of the
        // total.
        put("\n");
        if (overflow_ || int64_t(len_) > kMaxLine) tooLong_ = true;
        if (!tooLong_) {
            if (blank) put("\n");
            // Lines reach the buffer one at a time, so when a later line turns out too long the
            // earlier ones have already been copied. This is why callers measure first.
            if (out_) std::memcpy(out_ + total_, line_, len_);
            total_ += int64_t(len_);
        }
        len_ = 0;
        overflow_ = false;
    }

    void line(std::string_view s, bool blank = false) {
        put(s);
        end_line(blank);
    }

    // Once set, this stays set for the whole packet and the total stops growing, so the total
    // means something only while this is false.
    bool too_long() const { return tooLong_; }
    int64_t total() const { return total_; }

  private:
    char* out_;
    // Twice the permitted line length and more, so a line just over the limit is still assembled
    // and then rejected by its length.
    char line_[256];
    size_t len_ = 0;
    // Belongs to the current line and is cleared by end_line, whereas tooLong_ keeps the failure
    // until the writer is gone.
    bool overflow_ = false;
    bool tooLong_ = false;
    int64_t total_ = 0;
};

void put_element(PacketWriter& w, const Element& e, const float* s) {
    w.put("<wqtm:");
    w.put(e.name);
    w.put(">");
    const float v = s[e.slot];
    switch (e.fmt) {
        case Fmt::One:
            w.put_fixed(v, 1);
            break;
        case Fmt::Six:
            w.put_fixed(v, 6);
            break;
        case Fmt::Scaled:
            // The result is narrowed to float before formatting, so the printed digits are those
            // of the float value and not of the double.
            w.put_fixed(double(float(10.0 * std::pow(double(v) / 10.0, kClipShowExponent))), 3);
            break;
        case Fmt::Pano:
            // The space after No gives both answers the same width, so the length of the packet
            // does not depend on this setting.
            w.put(v > 0.0f ? "Yes" : "No ");
            break;
        case Fmt::SmoothingMode:
            w.put(truncates_to_one(v) ? "Slider" : "Light");
            break;
        case Fmt::Smoothing:
            // One element stands for two slots. In slider mode (slot 16 is 1) the number in slot
            // 17 is written, otherwise the name of the preset in slot 5. read_smoothing makes the
            // same choice on the way back, and the mode is written first in the table.
            if (truncates_to_one(s[16])) {
                w.put_fixed(s[17], 1);
            } else {
                // Light mode writes the preset of slot 5, truncated (so -0.5
                // is preset 0); a preset outside the five known ones is
                // written as the default preset ("High").
                const float p = s[5];
                // The range is tested on the float, before the conversion, so a NaN or a huge
                // value takes the default instead of being converted. A value of 2.7 becomes index
                // 2, "Medium".
                const int k = (p > -1.0f && p < 5.0f) ? int(p) : 1;
                w.put(kSmoothingPresets[k]);
            }
            break;
    }
    w.put("</wqtm:");
    w.put(e.name);
    w.put(">");
    w.end_line();
}

// Writes slots first to first + 7 as a comma-separated list on one line, which the line limit
// restricts. The longest name, TemperatureIndividualColors, uses 70 bytes for tags and line feed
// and 7 for commas. Eight values as wide as -100.0 bring that to 125 and fit; eight as wide as
// -1000.0 reach 133 and make the packet fail.
void put_individual_colours(PacketWriter& w, const char* name, const float* s, int first) {
    w.put("<wqtm:");
    w.put(name);
    w.put(">");
    for (int k = 0; k < 8; ++k) {
        if (k) w.put(",");
        w.put_fixed(s[first + k], 1);
    }
    w.put("</wqtm:");
    w.put(name);
    w.put(">");
    w.end_line();
}

// Lens texts come from foreign files; the characters that would break the
// packet's XML are escaped. An '&' that already begins an entity reference
// (as in a lens name taken from another XMP packet) is kept as it is.
// ASCII classes; the <cctype> ones follow the process locale.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Tests whether the '&' at index i starts something shaped like an entity reference: "&amp;",
// "&#39;" and "&#x27;" qualify, while "A & B" and "&#x;" do not. Names are checked for form only,
// not against a list of known entities. The scan is bounded by n because the text need not be
// zero-terminated.
bool begins_entity(const char* s, size_t n, size_t i) {
    size_t j = i + 1;
    if (j < n && s[j] == '#') {
        ++j;
        bool hex = j < n && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        size_t digits = 0;
        while (j < n && (hex ? is_hex(s[j]) : is_digit(s[j]))) ++j, ++digits;
        return digits > 0 && j < n && s[j] == ';';
    }
    if (j >= n || !is_alpha(s[j])) return false;
    while (j < n && (is_alpha(s[j]) || is_digit(s[j]))) ++j;
    return j < n && s[j] == ';';
}

// The escaped text shares one line with its tags. Those and the line feed take 22 bytes, which
// leaves 105 for the lens; a longer text makes embed_xmp fail instead of being cut. Escaping
// counts towards this, as a bare '&' grows to five bytes.
void put_lens(PacketWriter& w, const char* lens, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        switch (lens[i]) {
            case '<':
                w.put("&lt;");
                break;
            case '>':
                w.put("&gt;");
                break;
            case '&':
                w.put(begins_entity(lens, n, i) ? "&" : "&amp;");
                break;
            default:
                w.put(std::string_view(lens + i, 1));
                break;
        }
    }
}

// ------------------------------------------------------------ block reading

enum Conv { None, ColorSaturation, Gamma, ScaledBack };

// A tag name with the conversion its value needs to reach the unit of the slot. A null name ends a
// list of candidates.
struct Candidate {
    const char* name;
    Conv conv;
};

// Describes how one slot is filled. The names are tried in order and the first tag present in the
// text wins, even if its value can't be read.
struct ReadItem {
    int slot;
    int kind;  // 0 number, 1 yes/no, 20 eight numbers, -1 smoothing of method 1
    Candidate names[2];
};

// Where two names are given, they are alternative spellings of one setting, and the conversion
// goes with the name: ColorSaturation and Gamma hold values on other scales than Saturation and
// Brightness. The row for slot 16 has no names because read_smoothing looks up its tags itself and
// also fills slots 5 and 17.
constexpr ReadItem kRead1[] = {
    {0, 0, {{"wqtm:Luminosity", None}, {"wqtm:ToneCompression", None}}},
    {1, 0, {{"wqtm:Strength", None}}},
    {2, 0, {{"wqtm:ColorSaturation", ColorSaturation}, {"wqtm:Saturation", None}}},
    {3, 0, {{"wqtm:WhiteClip", None}}},
    {4, 0, {{"wqtm:BlackClip", None}}},
    {16, -1, {}},
    {6, 0, {{"wqtm:Microcontrast", None}, {"wqtm:DetailContrast", None}}},
    {7, 0, {{"wqtm:NoiseSmoothing", None}, {"wqtm:Microsmoothing", None}}},
    {8, 0, {{"wqtm:Gamma", Gamma}, {"wqtm:Brightness", None}}},
    {9, 0, {{"wqtm:HighlightsSmoothing", None}}},
    {10, 0, {{"wqtm:ShadowsSmoothing", None}}},
    {11, 0, {{"wqtm:ShadowsClipping", None}}},
    {13, 0, {{"wqtm:SaturationHighlights", None}}},
    {14, 0, {{"wqtm:SaturationShadows", None}}},
    {15, 1, {{"wqtm:IsPano360", None}}},
    {12, 0, {{"wqtm:ColorTemperature", None}}},
};
constexpr ReadItem kRead2[] = {
    {1, 0, {{"wqtm:Compression", None}}}, {2, 0, {{"wqtm:Contrast", None}}},
    {3, 0, {{"wqtm:WhiteClip", None}}},   {4, 0, {{"wqtm:BlackClip", None}}},
    {13, 0, {{"wqtm:Saturation", None}}}, {12, 0, {{"wqtm:ColorTemperature", None}}},
    {0, 0, {{"wqtm:Brightness", None}}},
};
constexpr ReadItem kRead3[] = {
    {0, 0, {{"wqtm:Strength", None}}},
    {1, 0, {{"wqtm:ToneCompression", None}}},
    {2, 0, {{"wqtm:LightingEffect", None}}},
    {3, 0, {{"wqtm:WhiteClip", ScaledBack}}},
    {4, 0, {{"wqtm:BlackClip", ScaledBack}}},
    {15, 1, {{"wqtm:IsPano360", None}}},
    {13, 0, {{"wqtm:Saturation", None}}},
    {12, 0, {{"wqtm:ColorTemperature", None}}},
    {8, 0, {{"wqtm:Midtone", None}, {"wqtm:Brightness", None}}},
    {9, 0, {{"wqtm:Luminance", None}}},
};
constexpr ReadItem kRead4[] = {
    {0, 0, {{"wqtm:Strength", None}}},
    {1, 0, {{"wqtm:Lighting", None}}},
    {2, 0, {{"wqtm:Boost", None}}},
    {3, 0, {{"wqtm:WhiteClip", ScaledBack}}},
    {4, 0, {{"wqtm:BlackClip", ScaledBack}}},
    {5, 0, {{"wqtm:Microcontrast", None}}},
    {15, 1, {{"wqtm:IsPano360", None}}},
    {13, 0, {{"wqtm:Saturation", None}}},
    {12, 0, {{"wqtm:ColorTemperature", None}}},
    {8, 0, {{"wqtm:Brightness", None}}},
};
// Each slot here must match the one in kElements10, where the clip points sit in 4 and 5 and the
// panorama flag in 7, unlike in methods 1 to 4.
constexpr ReadItem kRead10[] = {
    {0, 0, {{"wqtm:Accentuation", None}, {"wqtm:Strength", None}}},
    {1, 0, {{"wqtm:BlendingPoint", None}, {"wqtm:ExposureBalance", None}}},
    {2, 0, {{"wqtm:ShadowsContrast", None}, {"wqtm:Shadows", None}}},
    {4, 0, {{"wqtm:WhiteClip", None}}},
    {5, 0, {{"wqtm:BlackClip", None}}},
    {7, 1, {{"wqtm:IsPano360", None}}},
    {8, 0, {{"wqtm:Sharpness", None}}},
    {3, 0, {{"wqtm:Saturation", None}}},
    {12, 0, {{"wqtm:ColorTemperature", None}}},
    {6, 0, {{"wqtm:MidtonesAdjustment", None}, {"wqtm:Brightness", None}}},
};
constexpr ReadItem kRead11[] = {
    {0, 0, {{"wqtm:Strength", None}}},   {2, 0, {{"wqtm:Radius", None}}},
    {1, 0, {{"wqtm:Saturation", None}}}, {12, 0, {{"wqtm:ColorTemperature", None}}},
    {6, 0, {{"wqtm:Brightness", None}}},
};
constexpr ReadItem kRead13[] = {
    {13, 0, {{"wqtm:Saturation", None}}},
    {12, 0, {{"wqtm:ColorTemperature", None}}},
    {6, 0, {{"wqtm:Brightness", None}}},
};
constexpr ReadItem kRead15[] = {
    {0, 0, {{"wqtm:DepthHighlights", None}}},   {1, 0, {{"wqtm:Highlights", None}}},
    {2, 0, {{"wqtm:Shadows", None}}},           {8, 0, {{"wqtm:LocalContrast", None}}},
    {7, 1, {{"wqtm:IsPano360", None}}},         {3, 0, {{"wqtm:Saturation", None}}},
    {12, 0, {{"wqtm:ColorTemperature", None}}}, {6, 0, {{"wqtm:Brightness", None}}},
};
// Read for each method after its own table. The three lists fill eight slots each, 21 to 28, 31 to
// 38 and 41 to 48, so no method table may use those slots.
constexpr ReadItem kReadCommon[] = {
    {21, 20, {{"wqtm:SaturationIndividualColors", None}}},
    {31, 20, {{"wqtm:TemperatureIndividualColors", None}}},
    {41, 20, {{"wqtm:BrightnessIndividualColors", None}}},
    {51, 0, {{"wqtm:BlendingOpacity", None}}},
    {52, 0, {{"wqtm:BlendWithEV", None}}},
};

struct ReadList {
    const ReadItem* r;
    size_t n;
};

template <size_t N>
constexpr ReadList rlist(const ReadItem (&a)[N]) {
    return {a, N};
}

// The counterpart of elements_of. An empty list is harmless to the caller, which then reads just
// the common items.
ReadList read_items_of(int32_t method) {
    switch (method) {
        case 1:
            return rlist(kRead1);
        case 2:
            return rlist(kRead2);
        case 3:
            return rlist(kRead3);
        case 4:
            return rlist(kRead4);
        case 10:
            return rlist(kRead10);
        case 11:
            return rlist(kRead11);
        case 13:
        case 14:
            return rlist(kRead13);
        case 15:
            return rlist(kRead15);
        default:
            return {nullptr, 0};
    }
}

float convert(Conv c, float v) {
    switch (c) {
        case ColorSaturation:
            return v / 5.0f - 10.0f;
        case Gamma:
            return v <= 1.0f ? float(-20.0 * std::log(double(v)) / std::log(8.0))
                             : float(-10.0 * std::log(double(v)) / std::log(2.0));
        case ScaledBack:
            return float(10.0 * std::pow(double(v) / 10.0, kClipStoreExponent));
        case None:
            break;
    }
    return v;
}

// Position of the value of tag `name` in text[0..length), or -1. The tag is
// the name followed by '>' (form 1) or '=' (form 2); the match must end before
// the last byte of the range. *stop receives where the search stopped.
int64_t find_tag_value(const char* text, int64_t length, std::string_view name, int32_t form,
                       int64_t* stop) {
    char pattern[64];
    if (name.size() + 1 > sizeof(pattern)) return -1;
    std::memcpy(pattern, name.data(), name.size());
    // The delimiter is part of the pattern so that a short name does not match a longer one:
    // "wqtm:Saturation>" passes over "wqtm:SaturationHighlights>".
    pattern[name.size()] = form == 1 ? '>' : '=';
    const std::string_view pat(pattern, name.size() + 1);
    const int64_t at = find(text, length - 1, pat, 0);
    if (at < 0) {
        *stop = length;
        return -1;
    }
    *stop = at;
    // The attribute form skips one more character for the opening quote, whichever kind it is. The
    // result can then equal the length of the range, so callers must test bounds before reading
    // there.
    return at + int64_t(pat.size()) + (form == 2 ? 1 : 0);
}

// The tag search with an optional conversion of the value read.
int32_t search_tag(int32_t slot, std::string_view name, int32_t kind, const char* text,
                   int32_t form, int64_t length, int32_t* found, float* out, Conv conv) {
    // A slot that is already filled is left alone, which is what lets callers try several names
    // for it in turn.
    if (found[slot]) return 0;
    if (kind != 0 && kind != 1 && kind != 20) return int32_t(length);
    int64_t stop = 0;
    const int64_t v = find_tag_value(text, length, name, form, &stop);
    if (v < 0) return int32_t(stop);
    const char* end = text + length;
    const char* p = text + v;
    if (kind == 0) {
        float x = 0.0f;
        // If no number starts at the value, one more try is made a character later, which steps
        // over a single stray character such as a quote. If both fail, the slot keeps what it held
        // before.
        if (read_number(p, end, &x) || (p + 1 < end && read_number(p + 1, end, &x)))
            out[slot] = convert(conv, x);
    } else if (kind == 1) {
        // The comparison is case-sensitive, and whatever is not "Yes" counts as no.
        out[slot] = starts_with_at(text, length, v, "Yes") ? 1.0f : 0.0f;
    } else {
        float x[8];
        const char* q = p;
        int k = 0;
        for (; k < 8 && q; ++k) {
            q = read_number(q, end, &x[k]);
            // A comma must follow each of the first seven numbers directly; after the eighth,
            // nothing is required. A missing comma or number ends the loop with q null.
            if (q && k < 7) q = (q < end && *q == ',') ? q + 1 : nullptr;
        }
        // The list is taken whole or not at all: with fewer than eight readable numbers, all eight
        // slots keep their previous values.
        if (q) std::memcpy(out + slot, x, sizeof(x));
    }
    // Set even when the value was unreadable, so the tag's presence decides and no alternative
    // name is tried afterwards.
    found[slot] = 1;
    return int32_t(stop);
}

// Smoothing of "Zizudir Evoziviz": the mode decides how Smoothing is read.
void read_smoothing(const char* text, int64_t length, int32_t form, int32_t* found, float* out) {
    int64_t stop = 0;
    // When the mode tag is absent or holds another word, slot 16 keeps the value it had on entry,
    // and that value picks the branch below. The caller must therefore have loaded the defaults
    // first.
    int64_t v = find_tag_value(text, length, "wqtm:SmoothingMode", form, &stop);
    if (v >= 0) {
        if (starts_with_at(text, length, v, "Light"))
            out[16] = 0.0f;
        else if (starts_with_at(text, length, v, "Slider"))
            out[16] = 1.0f;
    }
    found[16] = 1;
    if (out[16] == 1.0f) {
        // In slider mode the Smoothing tag holds a number and goes to slot 17; in light mode the
        // same tag holds a preset name whose index goes to slot 5.
        search_tag(17, "wqtm:Smoothing", 0, text, form, length, found, out, None);
    } else if (out[16] == 0.0f) {
        v = find_tag_value(text, length, "wqtm:Smoothing", form, &stop);
        if (v < 0) return;
        static constexpr std::string_view kPresets[] = {"Very High", "High", "Medium", "Low",
                                                        "Very Low"};
        for (int k = 0; k < 5; ++k) {
            // Only the beginning is compared, so the padded "High    " of the writer matches
            // "High". No preset name is the beginning of another, so the order matters only as the
            // index stored in slot 5.
            if (starts_with_at(text, length, v, kPresets[k])) {
                out[5] = float(k);
                break;
            }
        }
        found[5] = 1;
    }
}

// Method names as the reader compares them (prefixes, in this order).
struct NameCode {
    std::string_view name;
    int32_t code;
};
// Several names may lead to one code, as older and newer names or variants of a method do here. A
// name missing from this list yields code 0, so what method_name returns for a written method has
// to begin with an entry that has the same code.
constexpr NameCode kReadNames[] = {
    {"Contrast Evoziviz", 1}, {"Smooth Adaptation", 2},   {"Zizudir Evoziviz", 1},
    {"Zode Zidezivava", 2},   {"Devareze Rivudorid", 3},  {"Ravu Radedovo", 4},
    {"Fusion/Adjust", 10},    {"Fusion/Natural", 10},     {"Fusion/Intensive", 11},
    {"Fusion/Realistic", 15}, {"Fusion/Real-Estate", 15}, {"Fusion/Interior", 15},
    {"Average", 14},          {"Fusion/2 images", 13},
};

// Copies at most 63 bytes and adds no terminating zero, so the caller must pass a cleared buffer
// of at least 64 bytes. The return value is 0 without the aux namespace and otherwise a position
// in the text; it does not tell whether a lens was copied.
int32_t read_lens(int64_t size, const char* text, char* lens) {
    // The namespace declaration searched for is 44 characters long, so with the terminating zero
    // no shorter text can contain it.
    if (size < 45) return 0;
    int64_t nsLen = 0;
    const int64_t ns =
        find_either(text, size, aux_ns_beginning('\''), aux_ns_beginning('"'), 0, &nsLen);
    if (ns < 0) return 0;
    constexpr std::string_view kTag = "aux:Lens";
    int64_t at = ns + nsLen;
    char form = 0;
    for (;;) {
        at = find(text, size, kTag, at);
        if (at < 0) return int32_t(size);
        const int64_t after = at + int64_t(kTag.size());
        // Longer names such as aux:LensInfo begin with the same letters. Only '=' or '>' right
        // after the name marks the wanted tag; otherwise the search goes on one character further.
        if (after < size && (text[after] == '=' || text[after] == '>')) {
            form = text[after];
            at = after;
            break;
        }
        at += 1;
    }
    const int64_t start = form == '=' ? at + 2 : at + 1;
    if (start >= size) return int32_t(at);
    // The end must lie within the 64 positions from the value's first
    // character on, so values of 1 to 63 characters qualify.
    const int64_t window = std::min<int64_t>(size, start + 64);
    int64_t end = -1;
    if (form == '=') {
        const void* q = std::memchr(text + start, '"', size_t(window - start));
        if (q) end = static_cast<const char*>(q) - text;
    } else {
        const int64_t e = find(text, size, "</aux:Lens", start);
        // A closing tag beyond the window means the text is too long, and it is then left out
        // entirely instead of being shortened.
        if (e >= 0 && e < window) end = e;
    }
    if (end <= start) return int32_t(end < 0 ? start : end);
    std::memcpy(lens, text + start, size_t(end - start));
    return int32_t(end);
}

}  // namespace

namespace tv {

std::string xpacket_wrapped(const char* packet, size_t n) {
    // A null packet is treated as an empty one, which yields the two xpacket lines with nothing
    // between them.
    std::string body(packet ? packet : "", packet ? n : 0);
    const size_t first = body.find_first_not_of(" \t\r\n");
    // Text that already has a header, even after leading white space, is returned unchanged, so
    // wrapping twice is harmless.
    if (first != std::string::npos && body.compare(first, 15, "<?xpacket begin") == 0) return body;
    while (!body.empty() && (body.back() == '\0' || body.back() == ' ')) body.pop_back();
    // The begin attribute holds the byte-order mark in UTF-8; the id is the
    // one the XMP specification fixes.
    std::string out = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n";
    out += body;
    if (!body.empty() && body.back() != '\n') out += '\n';
    out += "<?xpacket end='w'?>";
    return out;
}

}  // namespace tv

extern "C" {

// Builds a whole packet, or for method numbers above 200 just the inner part: 203 writes method 3
// without the xmpmeta and RDF lines. Block 0 only measures and returns the length; other block
// numbers write to out, which must have that much room. An effective method below 1 leaves out the
// settings, so a packet can carry a lens alone. The result is the length without a terminating
// zero, -1 for bad arguments or -3 for a line that is too long.
int32_t embed_xmp(int32_t block, int32_t method, const float* settings, int32_t lensLength,
                  const char* lens, char* out) {
    const bool writing = block != 0;
    const bool wrapper = method <= 200;
    const int32_t effective = wrapper ? method : method - 200;
    if (writing && !out) return -1;
    if (lensLength > 0 && !lens) return -1;
    if (effective >= 1 && !settings) return -1;
    // The number is printed with two digits; a measuring pass prints 01, so a
    // three-digit number would write more than was measured.
    if (block > 99) return -1;
    // Measuring has no block number of its own and prints 01, which has the same width as the
    // other numbers allowed here.
    const int printed = block > 0 ? block : 1;

    PacketWriter w(writing ? out : nullptr);
    if (wrapper) {
        w.line(kXmpMetaOpen);
        w.line(rdf_start_tag('\''), true);
    }
    if (lensLength > 0) {
        w.line("<rdf:Description rdf:about=''");
        w.put("xmlns:aux='");
        w.put(kAuxUri);
        w.put("'>");
        w.end_line();
        w.put("<aux:Lens>");
        // The text ends at a zero byte or after lensLength bytes, whichever comes first, so a
        // fixed-size field without terminator can be passed.
        put_lens(w, lens, strnlen(lens, size_t(lensLength)));
        w.put("</aux:Lens>");
        w.end_line();
        w.line("</rdf:Description>", true);
    }
    if (effective >= 1) {
        w.line("<rdf:Description rdf:about=''");
        w.put("xmlns:wqtm='");
        w.put(kHttpPrefix);
        w.put(kMakerHost);
        w.put(kSettingsPath);
        char num[16];
        std::snprintf(num, sizeof(num), "%02d'>", printed);
        w.put(num);
        w.end_line();
        w.line("<wqtm:Version>6.0</wqtm:Version>");
        const ElementList el = elements_of(effective);
        // The Method line is tied to the table: without it the reader finds no method name and
        // returns -5 for a specific method.
        if (el.n) {
            w.put("<wqtm:Method>");
            w.put(method_name(effective));
            w.put("</wqtm:Method>");
            w.end_line();
            for (size_t i = 0; i < el.n; ++i) put_element(w, el.e[i], settings);
        }
        put_individual_colours(w, "SaturationIndividualColors", settings, 21);
        put_individual_colours(w, "TemperatureIndividualColors", settings, 31);
        put_individual_colours(w, "BrightnessIndividualColors", settings, 41);
        w.put("<wqtm:BlendingOpacity>");
        w.put_fixed(settings[51], 1);
        w.put("</wqtm:BlendingOpacity>");
        w.end_line();
        w.put("<wqtm:BlendWithEV>");
        w.put_fixed(settings[52], 1);
        w.put("</wqtm:BlendWithEV>");
        w.end_line();
        w.line("</rdf:Description>", true);
    }
    if (wrapper) {
        w.line("</rdf:RDF>");
        w.line("</x:xmpmeta>");
    }
    // One test at the end is enough because the writer remembers a failure in an earlier line. In
    // writing mode the buffer may hold part of a packet by then.
    if (w.too_long()) return -3;
    return int32_t(w.total());
}

int32_t searchForTag(int32_t slot, const char* name, int32_t kind, const char* text, int32_t form,
                     int32_t length, int32_t* found, float* out) {
    if (!name || !text || !found || !out) return -1;
    // Kind 20 fills eight slots from the given one on, so the last slot it may start at is kSlots
    // - 8.
    if (slot < 0 || slot >= kSlots || (kind == 20 && slot > kSlots - 8)) return -1;
    if (form != 1 && form != 2) return -1;
    // An empty range is answered here, before the search subtracts one from the length.
    if (length < 1) return found[slot] ? 0 : length;
    return search_tag(slot, name, kind, text, form, length, found, out, None);
}

// The value of expected selects the task: 100 copies the lens name, -1 returns the code of the
// method found, and other values read that method's settings into out. On success the last case
// returns the position of the Method tag. Text without the settings namespace gives 0, a missing
// or different method -5, and text that is empty or not zero-terminated -3. The size includes the
// terminating zero.
int32_t get_settings_from_xmp(int32_t expected, int32_t size, const char* text, char* lens,
                              float* out) {
    if (!text || size < 1) return -3;
    if (expected == 100 ? !lens : (expected != -1 && !out)) return -1;
    if (text[size - 1] != '\0') return -3;
    if (expected == 100) return read_lens(size, text, lens);
    if (size < 36) return 0;

    const int64_t n = size;
    int64_t nsLen = 0;
    int64_t ns = find_either(text, n, settings_ns_beginning('\'', kHttpPrefix),
                             settings_ns_beginning('"', kHttpPrefix), 0, &nsLen);
    if (ns < 0) {
        const std::string https = settings_ns_beginning('\'', kHttpsPrefix);
        ns = find(text, n, https, 0);
        nsLen = int64_t(https.size());
    }
    if (ns < 0) return 0;
    const int64_t p = ns + nsLen;

    constexpr std::string_view kMethodTag = "wqtm:Method";
    const int64_t m = find(text, n, kMethodTag, p);
    // A settings block without a method name is acceptable only to a caller that asked for method
    // 0, who gets an array of zeros.
    if (m < 0) {
        if (expected != 0) return -5;
        std::memset(out, 0, sizeof(float) * kSlots);
        return int32_t(p + 11 < n ? n - 11 : p);
    }
    const int64_t afterTag = m + int64_t(kMethodTag.size());
    // The character after the Method tag decides between element form, <wqtm:Method>name, and
    // attribute form, wqtm:Method="name". The result applies to all tags read afterwards, so a
    // block that mixes both forms is read only in the form of its Method tag.
    const int32_t form = (afterTag < n && text[afterTag] == '=') ? 2 : 1;
    const int64_t valuePos = afterTag + (form == 2 ? 2 : 1);
    int32_t code = 0;
    for (const auto& nc : kReadNames) {
        if (starts_with_at(text, n, valuePos, nc.name)) {
            code = nc.code;
            break;
        }
    }
    if (expected == -1) return code;
    if (code != expected) return -5;

    // Runs before the tags are read, because a tag that is missing or unreadable leaves its slot
    // untouched and read_smoothing looks at the value of slot 16.
    def_param(expected, out);
    int32_t found[kSlots] = {};
    // The tags are read wherever they stand in the element that declares the
    // namespace, from its start tag on: a metadata copy may write them in
    // another order (alphabetically, Method among them).
    int64_t element = ns;
    while (element > 0 && text[element] != '<') --element;
    const char* range = text + element;
    const int64_t length = n - element;
    const ReadList items = read_items_of(expected);
    // The method's own items come first, then the common ones. For a method without a table the
    // count is 0, so the null pointer of its list is not followed.
    for (int pass = 0; pass < 2; ++pass) {
        const ReadItem* r = pass == 0 ? items.r : kReadCommon;
        const size_t count = pass == 0 ? items.n : std::size(kReadCommon);
        for (size_t i = 0; i < count; ++i) {
            if (r[i].kind == -1) {
                read_smoothing(range, length, form, found, out);
                continue;
            }
            for (const Candidate& c : r[i].names) {
                // Stops at the end of the candidates or as soon as one name has filled the slot,
                // so the earlier name has priority when the text holds both.
                if (!c.name || found[r[i].slot]) break;
                search_tag(r[i].slot, c.name, r[i].kind, range, form, length, found, out, c.conv);
            }
        }
    }
    return int32_t(m);
}

// Counts the namespace declarations in both quote styles. Each written block has one declaration,
// so the result can tell a caller how many blocks a packet holds. Text that is not zero-terminated
// gives -3.
int32_t wqsettings_occurences_in_xmp(int32_t size, const char* text) {
    if (!text || size < 1 || text[size - 1] != '\0') return -3;
    const std::string a = settings_ns_beginning('\'', kHttpPrefix);
    const std::string b = settings_ns_beginning('"', kHttpPrefix);
    const int64_t len = int64_t(a.size());
    int32_t count = 0;
    for (int64_t i = 0; i + len + 1 <= size;) {
        if (starts_with_at(text, size, i, a) || starts_with_at(text, size, i, b)) {
            ++count;
            // Both patterns have the same length, so one step past the match suits either, and a
            // match is not counted twice.
            i += len;
        } else {
            ++i;
        }
    }
    return count;
}

// Inserts a settings block right after the RDF start tag, ahead of the blocks already there. The
// caller first asks for the size with block 0, then passes it as blockLength with a buffer that
// has room for packetLength + blockLength bytes. Success returns the block's length; a missing
// start tag returns the negated packet length.
int32_t insert_xmp(int32_t block, int32_t method, const float* settings, int32_t packetLength,
                   int32_t blockLength, char* packet) {
    // The block goes without wrapper: method + 200 (kept from overflowing).
    method = method > INT32_MAX - 200 ? INT32_MAX - 200 : method;
    if (block == 0) return embed_xmp(0, method + 200, settings, 0, nullptr, nullptr);
    if (!packet) return -1;
    if (packetLength < 35) return -34;
    const int64_t n = packetLength;
    int64_t len = 0;
    const int64_t meta = find_either(packet, n - 1, "<x:xmpmeta xmlns:x='adobe:ns:meta/",
                                     "<x:xmpmeta xmlns:x=\"adobe:ns:meta/", 0, &len);
    if (meta < 0) return -packetLength;
    if (packetLength < 131) return -130;
    // The search starts at offset 65, so the packet must carry its xpacket header. In the bare
    // output of embed_xmp the RDF tag stands at offset 37; the 54 bytes that xpacket_wrapped puts
    // in front move it to 91.
    const int64_t rdf =
        find_either(packet, n - 1, rdf_start_tag('\''), rdf_start_tag('"'), 65, &len);
    if (rdf < 0) return -packetLength;
    int64_t e = rdf + len;
    // With two line feeds after the tag, e moves from the first to the second, so the block goes
    // between them and each side keeps a line break. The test against n keeps both look-ahead
    // reads inside the packet.
    if (e + 2 < n) {
        if (packet[e + 1] == '\n') ++e;
        if (packet[e + 1] == '\n') ++e;
    }
    const int64_t tail = n - e;
    if (tail < 3) return -1;
    // The block must fit the room the caller made for it: measure before
    // anything in the packet moves.
    const int32_t d = embed_xmp(0, method + 200, settings, 0, nullptr, nullptr);
    if (d <= 0) return d;
    // Moving the tail by any other distance than the block's real length would leave a gap or
    // overwrite text, so a size measured for another method or other settings is refused.
    if (d != blockLength) return -1;
    std::vector<char> saved;
    try {
        // The block is written over the tail, so the tail is copied out first. Doing this before
        // the first change means that running out of memory leaves the packet as it was.
        saved.assign(packet + e, packet + n);
    } catch (const std::bad_alloc&) {
        return -4;
    }
    const int32_t written = embed_xmp(block, method + 200, settings, 0, nullptr, packet + e);
    // After a failed write the tail goes back to its old place, which restores the original
    // packet; after a successful one it follows the block.
    std::memcpy(packet + e + (written > 0 ? blockLength : 0), saved.data(), saved.size());
    return written;
}

// Reads length bytes at offset into the buffer, which needs one more byte for the terminating
// zero, and returns the method code found there. A range outside the file or a short read gives 0,
// the same as a packet without settings; -1 means the file could not be opened or is empty.
int32_t extract_xmp(const char* path, int32_t length, int32_t offset, char* buffer) {
    if (!path || !buffer) return -1;
    FILE* f = tv::open_source(path);
    if (!f) return -1;
    int32_t result = 0;
    off_t fileSize = -1;
    if (fseeko(f, 0, SEEK_END) == 0) fileSize = ftello(f);
    if (fileSize <= 0) {
        result = -1;
    } else if (offset >= 0 && length >= 0 && length < INT32_MAX &&
               // A packet may end exactly at the end of the file: the TIFF
               // writer puts a result's packet last.
               int64_t(offset) + int64_t(length) <= int64_t(fileSize) &&
               fseeko(f, offset, SEEK_SET) == 0) {
        if (std::fread(buffer, 1, size_t(length), f) == size_t(length)) {
            buffer[length] = '\0';
            result = get_settings_from_xmp(-1, length + 1, buffer, nullptr, nullptr);
        }
    }
    std::fclose(f);
    return result;
}

// Reads a whole preset file and hands it to get_settings_from_xmp, whose result it returns. Its
// own failures are -1 for bad arguments or a file that can't be opened, -2 for a short read and -4
// for a file that is too large or does not fit in memory.
int32_t parse_xmp(const char* path, int32_t expected, float* out) {
    if (!path) return -1;
    if (expected != -1 && !out) return -1;
    FILE* f = tv::open_source(path);
    if (!f) return -1;
    int32_t result = -1;
    off_t len = -1;
    if (fseeko(f, 0, SEEK_END) == 0) len = ftello(f);
    if (len >= 0 && fseeko(f, 0, SEEK_SET) == 0) {
        if (int64_t(len) > kMaxPresetFile) {
            result = -4;
        } else {
            std::vector<char> text;
            try {
                // The extra byte stays zero and serves as the terminator the reader insists on. It
                // also means that an empty vector can only stand for a failed allocation, even
                // when the file itself is empty.
                text.assign(size_t(len) + 1, '\0');
            } catch (const std::bad_alloc&) {
                text.clear();
            }
            if (text.empty()) {
                result = -4;
            } else if (std::fread(text.data(), 1, size_t(len), f) != size_t(len)) {
                result = -2;
            } else {
                result =
                    get_settings_from_xmp(expected, int32_t(len + 1), text.data(), nullptr, out);
            }
        }
    }
    std::fclose(f);
    return result;
}

// Returns 1 on success, -2 for a method outside 1 to 15, -1 for missing arguments or a file that
// can't be opened, -4 when memory runs out and -3 when building or storing the packet fails.
int32_t write_xmp(const char* path, int32_t method, const float* settings) {
    if (method < 1 || method > 15) return -2;
    if (!path || !settings) return -1;
    // Build the packet before the file is touched, so a failure here leaves
    // an existing preset as it was.
    const int32_t n = embed_xmp(0, method, settings, 0, nullptr, nullptr);
    if (n <= 0) return -3;
    std::vector<char> packet;
    try {
        packet.assign(size_t(n) + 1, '\0');
    } catch (const std::bad_alloc&) {
        return -4;
    }
    // The second pass must give the measured length exactly, since that many bytes go to the file.
    // Block 1 prints the same 01 as the measuring pass.
    if (embed_xmp(1, method, settings, 0, nullptr, packet.data()) != n) return -3;
    // Written whole beside the old preset and renamed over it: a full disk
    // or a size limit leaves the old file (or the file a link leads to)
    // whole, and the link a link.
    tv::ReplacingFile file(path);
    if (!file.stream()) return -1;
    // Writes n bytes and not the whole vector, which keeps the spare zero at its end out of the
    // file.
    if (std::fwrite(packet.data(), 1, size_t(n), file.stream()) != size_t(n)) return -3;
    // The new file takes the place of the old one only here, so the returns above leave without
    // replacing the preset.
    if (!file.commit()) return -3;
    return 1;
}

}  // extern "C"
