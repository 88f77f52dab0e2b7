/*
 * Answers questions about tone-mapping parameter arrays, where the method code decides what each
 * slot means. Two slot tables drive the checks: core_slots feeds the comparison of HDR settings,
 * global_colour_slots the search for active colour settings. For a given method the two lists
 * share no slot, so a colour change leaves the HDR comparison untouched. A separate name table
 * translates between method codes and their written names. Nothing is kept between calls; the
 * arrays belong to the caller.
 */
#include "wq_settings.h"

#include <cstring>
#include <initializer_list>

namespace {

// def_param clears this many floats in the caller's array, and has_color_param reads up to slot
// 49, so shorter arrays would be overrun.
constexpr int kSlots = tv::kTmParamSlots;

// "Set" means not exactly 0; a NaN compares unequal to 0 and so counts as set.
bool is_set(float v) {
    return v != 0.0f;
}

struct MethodName {
    int32_t code;
    const char* name;
};

// Current names first, so that the first match of a code is its written name.
constexpr MethodName kNames[] = {
    {WQ_METHOD_ZIZUDIR_EVOZIVIZ, "Zizudir Evoziviz"},
    {WQ_METHOD_ZODE_ZIDEZIVAVA, "Zode Zidezivava"},
    {WQ_METHOD_DEVAREZE_RIVUDORID, "Devareze Rivudorid"},
    {WQ_METHOD_RAVU_RADEDOVO, "Ravu Radedovo"},
    {WQ_METHOD_FUSION_NATURAL, "Fusion/Natural"},
    {WQ_METHOD_FUSION_INTENSIVE, "Fusion/Intensive"},
    {WQ_METHOD_FUSION_2IMAGES, "Fusion/2 images"},
    {WQ_METHOD_AVERAGE, "Average"},
    {WQ_METHOD_FUSION_INTERIOR, "Fusion/Interior"},
    {WQ_METHOD_ZIZUDIR_EVOZIVIZ, "Contrast Evoziviz"},
    {WQ_METHOD_ZODE_ZIDEZIVAVA, "Smooth Adaptation"},
    {WQ_METHOD_FUSION_NATURAL, "Fusion/Adjust"},
    {WQ_METHOD_FUSION_INTERIOR, "Fusion/Realistic"},
    {WQ_METHOD_FUSION_INTERIOR, "Fusion/Real-Estate"},
};

// Global colour slots in the order has_color_param examines them:
// saturation, brightness, colour temperature. Empty for methods without them.
struct SlotList {
    // Number of valid entries at the front of s; the rest are zero and must not be read as slot 0.
    // Method 1 fills all nine in core_slots, so a longer list needs a larger array.
    int n;
    int s[9];
};

SlotList global_colour_slots(int32_t method) {
    switch (method) {
        case 1:
            return {3, {2, 8, 12}};
        case 2:
            return {3, {13, 0, 12}};
        case 3:
            return {3, {13, 8, 12}};
        case 10:
        case 15:
            return {3, {3, 6, 12}};
        case 11:
            return {3, {1, 6, 12}};
        case 12:
        case 13:
        case 14:
            return {3, {13, 6, 12}};
        default:
            return {0, {}};
    }
}

SlotList core_slots(int32_t method) {
    switch (method) {
        case 1:
            return {9, {0, 3, 4, 5, 6, 7, 16, 15, 17}};
        case 2:
            return {4, {1, 2, 3, 4}};
        case 3:
            return {6, {0, 1, 2, 3, 4, 15}};
        case 4:
            return {7, {0, 1, 2, 3, 4, 5, 15}};
        case 10:
        case 15:
            return {5, {0, 1, 2, 7, 8}};
        case 11:
            return {2, {0, 2}};
        default:
            return {0, {}};
    }
}

}  // namespace

extern "C" {

// Clearing first makes every slot not assigned below read as unset. No default lands in a slot of
// global_colour_slots, so fresh defaults carry no colour setting. An unknown code yields all zeros
// and still returns 0; only a null pointer gives -1.
int32_t def_param(int32_t method, float* p) {
    if (!p) return -1;
    std::memset(p, 0, sizeof(float) * kSlots);
    switch (method) {
        case 1:
            p[1] = 70.0f;
            p[3] = 0.25f;
            p[5] = 1.0f;
            p[7] = 2.0f;
            p[16] = 1.0f;
            break;
        case 3:
            p[0] = 50.0f;
            p[2] = 20.0f;
            p[3] = 0.6f;
            p[4] = 0.25f;
            break;
        case 4:
            p[0] = 50.0f;
            // The internal scale of the white point; shown and written as 4.000.
            p[3] = 0.6035908f;
            break;
        case 10:
            p[8] = 2.0f;
            break;
        case 11:
            p[2] = 70.0f;
            break;
        case 12:  // "Fusion/Auto" renders with the Interior defaults
        case 15:
            p[8] = 2.0f;
            p[9] = 1.0f;
            break;
        default:
            break;
    }
    return 0;
}

// Returns -1 also for methods without core slots, such as 12 to 14, so a caller must test for 1
// rather than for non-zero. Example: for method 11 only slots 0 and 2 count, so arrays differing
// just in slot 6 return 1.
int32_t has_same_hdr_settings(int32_t method, const float* a, const float* b) {
    if (!a || !b) return -1;
    const SlotList core = core_slots(method);
    if (core.n == 0) return -1;
    for (int i = 0; i < core.n; ++i) {
        // != is true when either side is NaN, which counts as a difference.
        if (!(a[core.s[i]] == b[core.s[i]])) return 0;
    }
    return 1;
}

// The result ranks the findings: 1 for a global colour setting, which hides any later one, 2 when
// only the slots from 21 up are set, 0 for none.
int32_t has_color_param(int32_t method, const float* p) {
    if (!p) return 0;
    const SlotList global = global_colour_slots(method);
    for (int i = 0; i < global.n; ++i)
        if (is_set(p[global.s[i]])) return 1;
    // The "Ravu Radedovo" renderer always finishes through the colour stage.
    if (method == WQ_METHOD_RAVU_RADEDOVO) return 1;
    // Three runs of nine slots: 21 to 29, 31 to 39 and 41 to 49.
    for (int first : {21, 31, 41})
        for (int k = first; k < first + 9; ++k)
            if (is_set(p[k])) return 2;
    return 0;
}

int32_t index_is_color_param(int32_t method, int32_t slot) {
    // Tested before the method, so these slots count as colour even for an unknown code.
    if (slot >= 21 && slot <= 49) return 1;
    // The order of the three does not matter here. Slot 0 shows why the method is needed: it is
    // colour for method 2 but not for method 1.
    int a = -1, b = -1, c = -1;
    switch (method) {
        case 1:
            a = 2, b = 8, c = 12;
            break;
        case 2:
            a = 0, b = 12, c = 13;
            break;
        case 3:
        case 4:
            a = 8, b = 12, c = 13;
            break;
        case 10:
        case 15:
            a = 3, b = 6, c = 12;
            break;
        case 11:
            a = 1, b = 6, c = 12;
            break;
        case 12:
        case 13:
        case 14:
            a = 6, b = 12, c = 13;
            break;
        default:
            return 0;
    }
    return (slot == a || slot == b || slot == c) ? 1 : 0;
}

// Unknown codes also return 1, as only the three listed methods are excluded.
int32_t method_has_settings(int32_t method) {
    return (method == WQ_METHOD_FUSION_AUTO || method == WQ_METHOD_FUSION_2IMAGES ||
            method == WQ_METHOD_AVERAGE)
               ? 0
               : 1;
}

// The result points to a string literal, so it must not be freed; an unknown code gives null.
const char* method_name(int32_t method) {
    if (method == WQ_METHOD_FUSION_AUTO) return "Fusion/Auto";
    for (const auto& m : kNames)
        if (m.code == method) return m.name;
    return nullptr;
}

// The match is exact and case-sensitive, and name needs no terminator because the lengths are
// compared before any bytes. Older spellings work too: "Fusion/Adjust" with length 13 gives the
// code that method_name writes as "Fusion/Natural".
int32_t method_from_name(const char* name, size_t length) {
    if (!name) return 0;
    for (const auto& m : kNames)
        if (std::strlen(m.name) == length && std::memcmp(m.name, name, length) == 0) return m.code;
    return 0;
}

}  // extern "C"
