/*
 * Checks the tone mapping parameter block, a fixed array of float slots whose meaning depends on a
 * method code. def_param fills the block; other functions then compare two blocks for the same
 * core rendering or tell whether colour slots are set. The tests start from a method's defaults,
 * change individual slots and compare the answer with tables written out here. The last tests
 * cover the settings panel and the mapping between method codes and names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wq_settings.h"

namespace {

constexpr int kSlots = tv::kTmParamSlots;

// Every code a caller may pass, with the non-zero defaults it must get.
struct DefaultsCase {
    int32_t method;
    std::map<int, float> nonZero;
};

// Slots not listed must come out as 0. Codes without defaults of their own, including -1 and 201,
// still succeed and give an all-zero block.
const std::vector<DefaultsCase> kDefaults = {
    {0, {}},
    {1, {{1, 70.0f}, {3, 0.25f}, {5, 1.0f}, {7, 2.0f}, {16, 1.0f}}},
    {2, {}},
    {3, {{0, 50.0f}, {2, 20.0f}, {3, 0.6f}, {4, 0.25f}}},
    {4, {{0, 50.0f}, {3, 0.6035908f}}},
    {5, {}},
    {7, {}},
    {9, {}},
    {10, {{8, 2.0f}}},
    {11, {{2, 70.0f}}},
    {12, {{8, 2.0f}, {9, 1.0f}}},
    {13, {}},
    {14, {}},
    {15, {{8, 2.0f}, {9, 1.0f}}},
    {16, {}},
    {-1, {}},
    {201, {}},
};

TEST(SettingsBlock, DefaultsOfEveryMethodOverwriteTheWholeBlock) {
    for (const auto& c : kDefaults) {
        SCOPED_TRACE("method " + std::to_string(c.method));
        TmParam p;
        // Without stale values, a slot that def_param forgets to clear could pass by chance.
        std::fill(std::begin(p.slot), std::end(p.slot), 123.0f);  // stale content
        EXPECT_EQ(def_param(c.method, p.slot), 0);
        for (int k = 0; k < kSlots; ++k) {
            auto it = c.nonZero.find(k);
            EXPECT_EQ(p.slot[k], it == c.nonZero.end() ? 0.0f : it->second) << "slot " << k;
        }
    }
    EXPECT_EQ(def_param(1, nullptr), -1);
    EXPECT_EQ(sizeof(TmParam), size_t(tv::kTmParamBytes));
}

const std::map<int32_t, std::set<int>> kCoreSlots = {
    {1, {0, 3, 4, 5, 6, 7, 16, 15, 17}},
    {2, {1, 2, 3, 4}},
    {3, {0, 1, 2, 3, 4, 15}},
    {4, {0, 1, 2, 3, 4, 5, 15}},
    {10, {0, 1, 2, 7, 8}},
    {11, {0, 2}},
    {15, {0, 1, 2, 7, 8}},
};

// Results are 1 for the same core rendering and 0 for a different one. Changing slots one at a
// time tests both directions: a core slot must be noticed, and another slot must be ignored.
TEST(SettingsBlock, EveryCoreSlotAndOnlyACoreSlotChangesTheCoreRendering) {
    for (const auto& [method, core] : kCoreSlots) {
        TmParam a, b;
        def_param(method, a.slot);
        EXPECT_EQ(has_same_hdr_settings(method, a.slot, a.slot), 1) << "method " << method;
        for (int k = 0; k < kSlots; ++k) {
            b = a;
            b.slot[k] += 1.5f;
            const int expected = core.count(k) ? 0 : 1;
            EXPECT_EQ(has_same_hdr_settings(method, a.slot, b.slot), expected)
                << "method " << method << " slot " << k;
            // A NaN never compares equal, even against itself.
            b = a;
            b.slot[k] = std::numeric_limits<float>::quiet_NaN();
            // The block is compared with itself, so this fails if equality is decided by address
            // or raw bytes. A NaN outside the core slots still has no effect.
            EXPECT_EQ(has_same_hdr_settings(method, b.slot, b.slot), expected)
                << "NaN, method " << method << " slot " << k;
        }
    }
}

TEST(SettingsBlock, MethodsWithoutCoreSlotsGiveMinusOne) {
    TmParam a, b;
    def_param(1, a.slot);
    def_param(2, b.slot);
    // -1 means that the question has no answer for the method, so callers must not treat the
    // result as a plain true or false.
    for (int32_t m : {0, 5, 9, 12, 13, 14, 16, 201})
        EXPECT_EQ(has_same_hdr_settings(m, a.slot, b.slot), -1) << m;
    EXPECT_EQ(has_same_hdr_settings(1, nullptr, b.slot), -1);
}

struct ColourCase {
    const char* what;
    int32_t method;
    std::map<int, float> set;  // over the method's defaults
    int32_t expected;
};

// The result is 1 when a global colour slot is set, 2 when just individual colours are, and 0 when
// neither is. Global wins if both are set. Which slots are global depends on the method: slot 13
// counts for method 14 but not for method 1.
TEST(SettingsBlock, ColourTestFollowsGlobalThenIndividualSlots) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<ColourCase> cases = {
        {"all neutral", 10, {}, 0},
        {"one individual colour", 10, {{24, 5.0f}}, 2},
        {"individual and temperature", 10, {{24, 5.0f}, {12, 1.0f}}, 1},
        {"slot 29 counts", 10, {{29, 1.0f}}, 2},
        {"slot 39 counts", 1, {{39, 1.0f}}, 2},
        {"slot 49 counts", 15, {{49, -1.0f}}, 2},
        {"slot 30 does not", 1, {{30, 1.0f}}, 0},
        {"slot 50 does not", 1, {{50, 1.0f}}, 0},
        {"NaN counts as set", 2, {{13, nan}}, 1},
        {"Ravu always", 4, {}, 1},
        {"evoziviz brightness", 1, {{8, -3.0f}}, 1},
        {"evoziviz slot 13 is not global", 1, {{13, 4.0f}}, 0},
        {"zode brightness is slot 0", 2, {{0, 2.0f}}, 1},
        {"intensive saturation is slot 1", 11, {{1, 2.0f}}, 1},
        {"intensive slot 3 is not", 11, {{3, 2.0f}}, 0},
        {"average saturation", 14, {{13, 2.0f}}, 1},
        {"auto brightness", 12, {{6, 2.0f}}, 1},
        {"code 0 only individual", 0, {{2, 5.0f}, {12, 5.0f}}, 0},
        {"code 7 individual", 7, {{41, 5.0f}}, 2},
    };
    for (const auto& c : cases) {
        TmParam p;
        def_param(c.method, p.slot);
        for (auto [k, v] : c.set) p.slot[k] = v;
        EXPECT_EQ(has_color_param(c.method, p.slot), c.expected) << c.what;
    }
    EXPECT_EQ(has_color_param(1, nullptr), 0);
}

TEST(SettingsBlock, ColourSlotsOfEveryMethod) {
    const std::map<int32_t, std::set<int>> below21 = {
        {1, {2, 8, 12}},  {2, {0, 12, 13}}, {3, {8, 12, 13}},  {4, {8, 12, 13}},  {10, {3, 6, 12}},
        {15, {3, 6, 12}}, {11, {1, 6, 12}}, {12, {6, 12, 13}}, {13, {6, 12, 13}}, {14, {6, 12, 13}},
        {0, {}},          {7, {}},          {16, {}},
    };
    for (const auto& [method, slots] : below21) {
        // The loop runs one step beyond the block on both sides, so an index outside it must give
        // 0. Slot 30 counts as a colour slot here, although has_color_param does not react to it.
        for (int k = -1; k <= kSlots; ++k) {
            const int expected = (k >= 21 && k <= 49) || slots.count(k) ? 1 : 0;
            EXPECT_EQ(index_is_color_param(method, k), expected)
                << "method " << method << " slot " << k;
        }
    }
}

TEST(SettingsBlock, OnlyAutoTwoImagesAndAverageLackASettingsPanel) {
    // Codes without a method, such as -1 and 20, also answer 1; just 12 to 14 give 0.
    for (int32_t m = -1; m <= 20; ++m)
        EXPECT_EQ(method_has_settings(m), (m >= 12 && m <= 14) ? 0 : 1) << m;
}

TEST(SettingsBlock, MethodNamesAndOlderNames) {
    const std::vector<std::pair<int32_t, const char*>> written = {
        {1, "Zizudir Evoziviz"}, {2, "Zode Zidezivava"},  {3, "Devareze Rivudorid"},
        {4, "Ravu Radedovo"},    {10, "Fusion/Natural"},  {11, "Fusion/Intensive"},
        {12, "Fusion/Auto"},     {13, "Fusion/2 images"}, {14, "Average"},
        {15, "Fusion/Interior"},
    };
    for (auto [code, name] : written) {
        ASSERT_NE(method_name(code), nullptr) << code;
        EXPECT_STREQ(method_name(code), name);
        // Code 12 has a name but reading that name back gives 0, so the round trip is not exact
        // for it. 0 is also the answer for an unknown name.
        EXPECT_EQ(method_from_name(name, std::strlen(name)), code == 12 ? 0 : code) << name;
    }
    for (int32_t code : {0, 5, 6, 7, 8, 9, 16, -1}) EXPECT_EQ(method_name(code), nullptr) << code;

    // Older names are accepted when reading but are not what method_name returns. Matching is
    // case-sensitive and covers the full length, so a name one letter short or long gives 0.
    const std::vector<std::pair<const char*, int32_t>> older = {
        {"Contrast Evoziviz", 1}, {"Smooth Adaptation", 2},   {"Fusion/Adjust", 10},
        {"Fusion/Realistic", 15}, {"Fusion/Real-Estate", 15}, {"fusion/natural", 0},
        {"Fusion/Natura", 0},     {"Fusion/Naturals", 0},     {"", 0},
    };
    for (auto [name, code] : older)
        EXPECT_EQ(method_from_name(name, std::strlen(name)), code) << name;
    EXPECT_EQ(method_from_name(nullptr, 3), 0);
}

}  // namespace
