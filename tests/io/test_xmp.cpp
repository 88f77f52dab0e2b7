/*
 * Checks that a block of settings, held as an array of float slots, survives the trip into XMP
 * text and back. The helpers at the top do the work: embed measures and then writes a packet, read
 * and count hand the text to the reader in a heap buffer of exact size, and carried_slots is the
 * table of what each method's text should hold. The tests build on these to cover packets in
 * memory, blocks inserted into a foreign packet, packets at an offset in a file, preset files and
 * TIFF results. A method code selects the tags, adding 200 to it leaves out the outer wrapper, and
 * block 0 means measure only. The last tests compare against xmllint and exiftool, so the text has
 * to hold up outside this reader too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "wq_exif.h"
#include "wq_tiffwrite.h"
#include "wq_xmp.h"

namespace {

constexpr int kSlots = tv::kTmParamSlots;
// These methods write a wqtm:Method element, so the reader can tell from the text alone which one
// it has. The codes missing here, such as 7 or 12, write a block without that element and read
// back as -5.
const std::vector<int32_t> kNamedMethods = {1, 2, 3, 4, 10, 11, 13, 14, 15};

// Measures, then writes into a buffer with guard bytes behind the measured
// length, and checks that exactly the measured bytes were written.
std::string embed(int32_t block, int32_t method, const float* s, const char* lens = nullptr,
                  int32_t lensLength = -1) {
    // A length of -1 means "take it from the string". An explicit length lets a caller pass lens
    // text that has no NUL at its end.
    if (lens && lensLength < 0) lensLength = int32_t(std::strlen(lens));
    if (!lens) lensLength = 0;
    // Block 0 with a null buffer returns the length that the real call below must match exactly.
    const int32_t n = embed_xmp(0, method, s, lensLength, lens, nullptr);
    EXPECT_GT(n, 0) << "method " << method;
    if (n <= 0) return {};
    // The 16 extra bytes hold 0x7f, a value the packet text does not use, so a write past the end
    // shows up as a changed byte.
    std::vector<char> buf(size_t(n) + 16, '\x7f');
    EXPECT_EQ(embed_xmp(block, method, s, lensLength, lens, buf.data()), n) << "method " << method;
    for (size_t i = size_t(n); i < buf.size(); ++i)
        EXPECT_EQ(buf[i], '\x7f') << "wrote past the measured length";
    std::string text(buf.data(), size_t(n));
    // The measured length leaves out any terminator, and a NUL inside the text would make C string
    // readers stop early.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    return text;
}

// The text in a heap buffer of exactly its length plus the NUL, so that
// AddressSanitizer catches any read beyond it.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    std::memcpy(buf.get(), text.data(), text.size());
    buf[text.size()] = '\0';
    return buf;
}

// The length passed on includes the NUL, because the reader rejects text whose last byte is not
// one. The first argument doubles as a mode: a method code reads that method's slots, -1 only
// names the method, 0 accepts a block without one, and 100 fetches the lens text. A positive
// result is success, 0 means no block was found, and -5 means a block whose method is absent or
// not the expected one.
int32_t read(int32_t expected, const std::string& text, float* out, char* lens = nullptr) {
    const auto buf = exact_copy(text);
    return get_settings_from_xmp(expected, int32_t(text.size() + 1), buf.get(), lens, out);
}

int32_t count(const std::string& text) {
    const auto buf = exact_copy(text);
    return wqsettings_occurences_in_xmp(int32_t(text.size() + 1), buf.get());
}

std::string fixture(const std::string& name) {
    auto b = tvtest::read_file(tvtest::fixtures() / name);
    return std::string(b.begin(), b.end());
}

// Which slots each method writes, and how they come back.
enum class Kind { Exact, Scaled, Pano };
// Exact slots must come back as the same float. Scaled slots pass through a conversion and a
// rounded decimal, so they are compared within 2e-3. Pano slots are written as Yes or No, so only
// 0 and 1 can return.
struct Carried {
    int slot;
    Kind kind;
};

// The round trip tests take this table as the truth, so a tag added to or dropped from the writer
// needs the same change here. Slots left out are expected back at the method's default, not at the
// value that was put in.
std::vector<Carried> carried_slots(int32_t method) {
    std::vector<Carried> c;
    auto add = [&](std::initializer_list<int> slots, Kind k = Kind::Exact) {
        for (int s : slots) c.push_back({s, k});
    };
    switch (method) {
        case 1:
            // Slot 5 is missing for method 1 because it is carried only in light smoothing mode,
            // while slot 17 is carried only in slider mode. The tests that use this table set slot
            // 16 to 1 to select the slider.
            add({0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17}), add({15}, Kind::Pano);
            break;
        case 2:
            add({0, 1, 2, 3, 4, 12, 13});
            break;
        case 3:
            add({0, 1, 2, 8, 9, 12, 13}), add({3, 4}, Kind::Scaled), add({15}, Kind::Pano);
            break;
        case 4:
            add({0, 1, 2, 5, 8, 12, 13}), add({3, 4}, Kind::Scaled), add({15}, Kind::Pano);
            break;
        case 10:
            add({0, 1, 2, 3, 4, 5, 6, 8, 12}), add({7}, Kind::Pano);
            break;
        case 11:
            add({0, 1, 2, 6, 12});
            break;
        case 13:
        case 14:
            add({6, 12, 13});
            break;
        case 15:
            add({0, 1, 2, 3, 6, 8, 12}), add({7}, Kind::Pano);
            break;
        default:
            break;
    }
    // Three groups of eight follow for every method: s = 21 adds slots 21, 31 and 41, and s = 28
    // adds 28, 38 and 48. Slots 29, 30, 39 and 40 lie between the groups and are not carried.
    for (int s = 21; s <= 28; ++s) add({s, s + 10, s + 20});
    add({51, 52});
    return c;
}

TEST(SettingsXmp, MeasuredLengthIsWrittenLengthForEveryMethodAndForm) {
    for (int32_t method = 0; method <= 16; ++method) {
        for (int32_t offset : {0, 200}) {
            if (method == 0 && offset == 200) continue;  // 200 itself is a wrapped code
            for (const char* lens :
                 {static_cast<const char*>(nullptr), "EF 24-70mm f/2.8 <II> & Co"}) {
                SCOPED_TRACE("method " + std::to_string(method + offset) +
                             (lens ? " with lens" : ""));
                TmParam p;
                def_param(method, p.slot);
                // The shift runs from 0 down to -75 in steps of 12.5 and repeats after seven
                // slots. The numbers thus differ in sign and digit count, which would expose a
                // measuring pass that assumed a fixed width.
                for (int k = 0; k < kSlots; ++k) p.slot[k] += float(k % 7) * -12.5f;
                const int32_t lensLength = lens ? int32_t(std::strlen(lens)) : 0;
                if (method == 0 && !lens) continue;  // the bare wrapper is checked below
                // Block 7 is printed as 07. Block -3 falls back to 01, the same as block 1.
                for (int32_t block : {1, 7, -3}) {
                    const std::string t = embed(block, method + offset, p.slot, lens, lensLength);
                    // Codes from 201 up give the form meant for insertion into an existing packet,
                    // which must not bring a second xmpmeta element with it.
                    if (offset == 0) {
                        EXPECT_EQ(t.rfind("<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n", 0), 0u);
                        EXPECT_TRUE(t.ends_with("</rdf:RDF>\n</x:xmpmeta>\n"));
                    } else {
                        EXPECT_EQ(t.find("xmpmeta"), std::string::npos);
                    }
                    if (method >= 1) {
                        EXPECT_NE(t.find(block == 7 ? "tonvantara_settings07'>"
                                                    : "tonvantara_settings01'>"),
                                  std::string::npos);
                    }
                    // The lens length counts the raw characters, while the text holds them
                    // escaped: each angle bracket grows from one byte to four and the ampersand to
                    // five. The measured length has to include that growth.
                    if (lens) {
                        EXPECT_NE(
                            t.find("<aux:Lens>EF 24-70mm f/2.8 &lt;II&gt; &amp; Co</aux:Lens>\n"),
                            std::string::npos);
                    }
                }
                // Without wrapper the packet is 128 bytes shorter (lines 1, 2, 18, 19).
                if (offset == 0 && method >= 1) {
                    EXPECT_EQ(embed_xmp(0, method, p.slot, lensLength, lens, nullptr) - 128,
                              embed_xmp(0, method + 200, p.slot, lensLength, lens, nullptr));
                }
            }
        }
    }
    // Block 0 only measures, even when given a buffer.
    TmParam p;
    def_param(1, p.slot);
    // The buffer is far smaller than the packet, so even a partial write in measuring mode would
    // change it.
    char untouched[8] = "abcdefg";
    EXPECT_GT(embed_xmp(0, 1, p.slot, 0, nullptr, untouched), 0);
    EXPECT_STREQ(untouched, "abcdefg");
    // A bare wrapper: lines 1, 2, 18 and 19 only.
    EXPECT_EQ(embed_xmp(0, 0, nullptr, 0, nullptr, nullptr), 128);
}

TEST(SettingsXmp, WriterRefusesWhatItCannotWriteSafely) {
    TmParam p;
    def_param(1, p.slot);
    char out[4096];
    // Three calls that contradict themselves: a real block number without a buffer, a method
    // without slots, and a lens length without lens text.
    EXPECT_EQ(embed_xmp(1, 1, p.slot, 0, nullptr, nullptr), -1);
    EXPECT_EQ(embed_xmp(0, 1, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(embed_xmp(0, 0, p.slot, 5, nullptr, nullptr), -1);
    // A three-digit block number would write one byte more than was measured.
    EXPECT_EQ(embed_xmp(100, 1, p.slot, 0, nullptr, out), -1);
    // 99 is the largest block number that still fits the two digits the measuring pass counts on.
    EXPECT_NE(embed(99, 1, p.slot).find("settings99'>"), std::string::npos);
    // A value far outside its control's range would make a line longer than
    // 127 characters.
    p.slot[21] = 3e38f;
    EXPECT_EQ(embed_xmp(0, 1, p.slot, 0, nullptr, nullptr), -3);
    // 120 characters of lens text and 21 of tags make 141, again over the limit of 127.
    const std::string longLens(120, 'L');
    // Slot 21 has to go back to its default first, or the -3 below would still come from the
    // oversized number and say nothing about the lens text.
    def_param(1, p.slot);
    EXPECT_EQ(embed_xmp(0, 1, p.slot, int32_t(longLens.size()), longLens.c_str(), nullptr), -3);
    // The lens text is bounded by its length even without a NUL.
    const char noNul[4] = {'A', 'B', 'C', 'D'};
    EXPECT_NE(embed(1, 0, nullptr, noNul, 3).find("<aux:Lens>ABC</aux:Lens>"), std::string::npos);
}

// Settings of `method` with a distinct value in every slot its text
// carries; the other slots hold values that must not come back.
TmParam distinct_settings(int32_t method) {
    TmParam in;
    // Values from 1000 up are far from what the tests expect back. If the writer carried a slot
    // that the table leaves out, the comparison with the default would fail.
    for (int k = 0; k < kSlots; ++k) in.slot[k] = 1000.0f + float(k);
    for (const auto& c : carried_slots(method)) {
        switch (c.kind) {
            case Kind::Exact:
                // Each result is a multiple of 0.5, which one decimal place holds exactly: slot 0
                // gives -20.5, slot 13 gives -1.0 and slot 52 gives 57.5. No two slots share a
                // value, so swapped tags are noticed.
                in.slot[c.slot] = float(c.slot) * 1.5f - 20.5f;
                break;
            case Kind::Scaled:
                in.slot[c.slot] = c.slot == 3 ? 3.0f : 1.0f;
                break;
            case Kind::Pano:
                // 1 is the value that Yes reads back as, so even this slot can be compared for
                // equality.
                in.slot[c.slot] = 1.0f;
                break;
        }
    }
    // The formula above would give slot 16 the value 3.5, but its text is only a mode name and
    // cannot return that number.
    if (method == 1) in.slot[16] = 1.0f;  // slider smoothing carries slot 17
    return in;
}

// What the reader gave back: every carried slot as written, every other
// slot at the method's default.
void expect_read_back(int32_t method, const TmParam& in, const TmParam& back) {
    TmParam defaults;
    def_param(method, defaults.slot);
    std::vector<bool> isCarried(kSlots, false);
    for (const auto& c : carried_slots(method)) {
        isCarried[size_t(c.slot)] = true;
        if (c.kind == Kind::Scaled)
            EXPECT_NEAR(back.slot[c.slot], in.slot[c.slot], 2e-3) << "slot " << c.slot;
        else
            EXPECT_EQ(back.slot[c.slot], in.slot[c.slot]) << "slot " << c.slot;
    }
    // The slots that were not carried matter as much: the reader has to fill them from the
    // method's defaults instead of leaving them alone.
    for (int k = 0; k < kSlots; ++k)
        if (!isCarried[size_t(k)]) {
            EXPECT_EQ(back.slot[k], defaults.slot[k]) << "slot " << k;
        }
}

TEST(SettingsXmp, EveryMethodRoundTrips) {
    for (int32_t method : kNamedMethods) {
        SCOPED_TRACE("method " + std::to_string(method));
        const TmParam in = distinct_settings(method);
        TmParam back;
        const std::string t = embed(1, method, in.slot);
        ASSERT_GT(read(method, t, back.slot), 0);
        expect_read_back(method, in, back);
        // The method must also be recognised without being told what to expect, and with no slot
        // array supplied.
        EXPECT_EQ(read(-1, t, nullptr), method);
        EXPECT_EQ(count(t), 1);
    }
}

TEST(SettingsXmp, TextOfDefaultsAndSpecialValues) {
    // The expected lines fix the number of decimals for each tag and the blank that pads "No " to
    // the length of "Yes". The round trip tests would not notice a change in either.
    TmParam p, back;
    def_param(1, p.slot);
    std::string t = embed(1, 1, p.slot);
    for (const char* line :
         {"<wqtm:Version>6.0</wqtm:Version>\n", "<wqtm:Method>Zizudir Evoziviz</wqtm:Method>\n",
          "<wqtm:SmoothingMode>Slider</wqtm:SmoothingMode>\n",
          "<wqtm:Smoothing>0.0</wqtm:Smoothing>\n", "<wqtm:WhiteClip>0.250000</wqtm:WhiteClip>\n",
          "<wqtm:BlackClip>0.000000</wqtm:BlackClip>\n", "<wqtm:IsPano360>No </wqtm:IsPano360>\n",
          "<wqtm:Strength>70.0</wqtm:Strength>\n", "</rdf:Description>\n\n</rdf:RDF>\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line;

    def_param(4, p.slot);
    t = embed(1, 4, p.slot);
    // Method 4 does not write slot 3 as it stands. The text says 4.000 while the slot reads back
    // as about 0.6036, so the two scales must not be mixed up when values are compared.
    EXPECT_NE(t.find("<wqtm:WhiteClip>4.000</wqtm:WhiteClip>\n"), std::string::npos);
    EXPECT_NE(t.find("<wqtm:BlackClip>0.000</wqtm:BlackClip>\n"), std::string::npos);
    ASSERT_GT(read(4, t, back.slot), 0);
    EXPECT_NEAR(back.slot[3], 0.6035908f, 1e-6);

    def_param(10, p.slot);
    // A flag of 0.5 counts as set and is written as Yes. The fraction is lost, and 1.0 comes back.
    p.slot[7] = 0.5f;
    t = embed(1, 10, p.slot);
    EXPECT_NE(t.find("<wqtm:IsPano360>Yes</wqtm:IsPano360>\n"), std::string::npos);
    ASSERT_GT(read(10, t, back.slot), 0);
    EXPECT_EQ(back.slot[7], 1.0f);
}

TEST(SettingsXmp, LightSmoothingPresetsRoundTrip) {
    // The index is the value of slot 5, so 0 stands for "Very High" and 4 for "Very Low". The
    // trailing blanks belong to the text and have to match.
    const char* texts[] = {"Very High", "High    ", "Medium  ", "Low     ", "Very Low"};
    for (int k = 0; k < 5; ++k) {
        TmParam p, back;
        def_param(1, p.slot);
        p.slot[16] = 0.0f;
        p.slot[5] = float(k);
        p.slot[17] = 9.0f;  // not carried in light mode
        const std::string t = embed(1, 1, p.slot);
        EXPECT_NE(t.find("<wqtm:SmoothingMode>Light</wqtm:SmoothingMode>"), std::string::npos);
        EXPECT_NE(t.find(std::string("<wqtm:Smoothing>") + texts[k] + "</wqtm:Smoothing>\n"),
                  std::string::npos);
        ASSERT_GT(read(1, t, back.slot), 0);
        EXPECT_EQ(back.slot[16], 0.0f);
        EXPECT_EQ(back.slot[5], float(k));
        // The 9.0 was dropped by the writer, so the reader leaves this slot at its default of 0.
        EXPECT_EQ(back.slot[17], 0.0f);
    }
}

// Slot 16 and slot 5 are truncated as integers; odd values never reach an
// undefined conversion.
TEST(SettingsXmp, SmoothingTextOfUnusualSlotValues) {
    struct Case {
        float mode, preset;
        const char* modeText;
        const char* smoothing;
    };
    const float nan = std::nanf("");
    // Truncation goes toward zero: mode 1.9 becomes 1 and selects the slider, preset 4.99 becomes
    // 4, and -0.5 becomes 0, hence "Very High". Presets outside 0 to 4 after truncation, and NaN,
    // fall back to "High". A mode that is NaN or too large for an integer gives Light. In slider
    // mode the smoothing text is a number rather than a preset name.
    const std::vector<Case> cases = {
        {1.9f, 0.0f, "Slider", "0.0"},       {0.5f, 2.0f, "Light", "Medium  "},
        {-0.5f, 3.0f, "Light", "Low     "},  {nan, 4.0f, "Light", "Very Low"},
        {3e38f, 0.0f, "Light", "Very High"}, {0.0f, -0.5f, "Light", "Very High"},
        {0.0f, 4.99f, "Light", "Very Low"},  {0.0f, 5.0f, "Light", "High    "},
        {0.0f, nan, "Light", "High    "},    {0.0f, -3e38f, "Light", "High    "},
    };
    for (const auto& c : cases) {
        TmParam p;
        def_param(1, p.slot);
        p.slot[16] = c.mode;
        p.slot[5] = c.preset;
        const std::string t = embed(1, 1, p.slot);
        EXPECT_NE(
            t.find(std::string("<wqtm:SmoothingMode>") + c.modeText + "</wqtm:SmoothingMode>\n"),
            std::string::npos)
            << c.mode;
        EXPECT_NE(t.find(std::string("<wqtm:Smoothing>") + c.smoothing + "</wqtm:Smoothing>\n"),
                  std::string::npos)
            << c.mode << " " << c.preset;
    }
}

TEST(SettingsXmp, BlocksWithoutMethod) {
    TmParam p, back;
    def_param(12, p.slot);
    p.slot[21] = 4.5f;
    const std::string t = embed(1, 12, p.slot);
    EXPECT_NE(t.find("<wqtm:Version>6.0</wqtm:Version>"), std::string::npos);
    EXPECT_EQ(t.find("wqtm:Method"), std::string::npos);
    EXPECT_NE(t.find("<wqtm:SaturationIndividualColors>4.5,0.0,"), std::string::npos);
    // 7 is none of the values a successful read of this text would store, so it shows whether the
    // failed read below touched the array.
    std::fill(std::begin(back.slot), std::end(back.slot), 7.0f);
    // Even the code the text was written with is refused, because nothing in the text names a
    // method to compare it with.
    EXPECT_EQ(read(12, t, back.slot), -5);
    EXPECT_EQ(read(-1, t, nullptr), -5);
    EXPECT_EQ(back.slot[0], 7.0f) << "a failed read leaves the block untouched";
    // Mode 0 accepts a block without a method but does not fetch its numbers: every slot becomes
    // 0, even slot 21, which the text gives as 4.5.
    const int32_t r = read(0, t, back.slot);
    // The result depends on the length handed in, which includes the NUL, and is 11 less than
    // that. Callers may test it for being positive but not compare it with a constant.
    EXPECT_EQ(r, int32_t(t.size() + 1) - 11);
    for (float v : back.slot) EXPECT_EQ(v, 0.0f);
    // Codes 5 to 9 and above 15 write the same shape.
    EXPECT_EQ(embed(1, 7, p.slot), t);
    EXPECT_EQ(embed(1, 16, p.slot), t);
}

TEST(SettingsXmp, OlderNamesInElementForm) {
    const std::string t = fixture("settings_legacy_evoziviz.xmp");
    TmParam back;
    EXPECT_EQ(read(-1, t, nullptr), 1);
    ASSERT_GT(read(1, t, back.slot), 0);
    const std::map<int, float> expected = {
        {0, 5.0f},                             // Luminosity is tried before ToneCompression
        {1, 85.0f}, {2, 5.0f},                 // ColorSaturation 75
        {3, 0.5f},  {4, 0.125f}, {5, 3.0f},    // "Low"
        {6, 3.0f},  {7, 4.0f},   {8, -10.0f},  // Gamma 2
        {15, 1.0f}, {16, 0.0f},
    };
    // Slots that the map does not name must be 0, so a legacy tag that lands in the wrong slot
    // fails here too.
    for (int k = 0; k < kSlots; ++k) {
        auto it = expected.find(k);
        if (it == expected.end())
            EXPECT_EQ(back.slot[k], 0.0f) << "slot " << k;
        else
            EXPECT_NEAR(back.slot[k], it->second, 1e-5) << "slot " << k;
    }

    // Gamma below 1 uses the other base.
    std::string gamma = t;
    // The 15 characters replaced are the 12 of the opening tag and the 3 of "2.0". If the fixture
    // lost this tag, find would return npos and replace would throw, so the check cannot pass by
    // accident.
    gamma.replace(gamma.find("<wqtm:Gamma>2.0"), 15, "<wqtm:Gamma>0.5");
    ASSERT_GT(read(1, gamma, back.slot), 0);
    // Gamma 2 gave -10 above. A rule symmetric around 1 would turn 0.5 into +10, whereas the value
    // expected here is 6.6666667.
    EXPECT_NEAR(back.slot[8], 6.6666667f, 1e-5);
}

TEST(SettingsXmp, AttributeFormWithSecureSchemeAndOlderName) {
    const std::string t = fixture("settings_attributes_interior.xmp");
    TmParam back;
    EXPECT_EQ(read(-1, t, nullptr), 15);
    // Counting is stricter than reading: the same block that yields its method and its values does
    // not add to the count.
    EXPECT_EQ(count(t), 0) << "https blocks are not counted";
    ASSERT_GT(read(15, t, back.slot), 0);
    // Slot 9 is expected here although method 15 does not write it in carried_slots. The reader
    // accepts more tags for a method than the writer produces.
    const std::map<int, float> expected = {
        {0, 4.5f},  {1, -3.0f},  {2, 12.5f}, {3, 1.5f},   {6, 3.5f},   {7, 1.0f},  {8, 6.0f},
        {9, 1.0f},  {12, -2.5f}, {21, 1.0f}, {22, 2.0f},  {23, 3.0f},  {24, 4.0f}, {25, 5.0f},
        {26, 6.0f}, {27, 7.0f},  {28, 8.0f}, {51, 40.0f}, {52, -1.5f},
    };
    for (int k = 0; k < kSlots; ++k) {
        auto it = expected.find(k);
        EXPECT_EQ(back.slot[k], it == expected.end() ? 0.0f : it->second) << "slot " << k;
    }
    // Our own element output rewritten into attributes reads the same.
    TmParam p, fromAttr;
    def_param(3, p.slot);
    // The slots are taken from the single values and from each group of eight, and each gets its
    // own value, so a tag that works in only one of the two forms is noticed.
    for (int k : {0, 1, 2, 8, 9, 12, 13, 21, 35, 48, 51}) p.slot[k] = float(k) + 0.5f;
    std::string el = embed(1, 3, p.slot);
    // Each element becomes name="value" in the same place, after the end of the opening tag. The
    // result is no longer valid XML, which does not matter because the reader searches the text
    // for tags and does not parse a tree.
    std::string attr = std::regex_replace(
        el, std::regex("<(wqtm:[A-Za-z0-9]+)>([^<]*)</wqtm:[A-Za-z0-9]+>"), "$1=\"$2\"");
    // If the pattern matched nothing, both reads would get the same text and the comparison at the
    // end would prove nothing.
    ASSERT_NE(attr, el);
    ASSERT_GT(read(3, el, back.slot), 0);
    ASSERT_GT(read(3, attr, fromAttr.slot), 0);
    EXPECT_EQ(std::memcmp(back.slot, fromAttr.slot, sizeof(back.slot)), 0);
}

TEST(SettingsXmp, TwoBlocksOlderFusionNames) {
    const std::string t = fixture("settings_legacy_natural_two_blocks.xmp");
    // Both blocks are counted, but reading stops at the first one, which names method 10. Asking
    // for method 2 therefore gives -5.
    EXPECT_EQ(count(t), 2);
    EXPECT_EQ(read(-1, t, nullptr), 10);
    TmParam back;
    EXPECT_EQ(read(2, t, back.slot), -5) << "the first block decides";
    ASSERT_GT(read(10, t, back.slot), 0);
    EXPECT_EQ(back.slot[0], 10.0f) << "Accentuation wins over Strength";
    EXPECT_EQ(back.slot[1], -4.0f) << "BlendingPoint wins over a later block's ExposureBalance";
    EXPECT_EQ(back.slot[2], 6.0f);
    EXPECT_EQ(back.slot[6], 2.5f);
    EXPECT_EQ(back.slot[8], 3.0f);
    for (int k = 31; k <= 38; ++k)
        EXPECT_EQ(back.slot[k], 0.0f) << "three of eight numbers change nothing";
}

TEST(SettingsXmp, ForeignXmpWithoutOurBlock) {
    TV_REQUIRE_TESTDATA();
    const auto dir = tvtest::shared_testdata() / "xmp";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".xmp") continue;
        ++files;
        SCOPED_TRACE(entry.path().filename().string());
        auto b = tvtest::read_file(entry.path());
        const std::string t(b.begin(), b.end());
        TmParam out;
        // The 3s must still be there after the read: a packet without a settings block returns 0
        // and leaves the array as it was.
        std::fill(std::begin(out.slot), std::end(out.slot), 3.0f);
        EXPECT_EQ(read(-1, t, nullptr), 0);
        EXPECT_EQ(read(1, t, out.slot), 0);
        EXPECT_EQ(out.slot[0], 3.0f);
        EXPECT_EQ(count(t), 0);
        EXPECT_EQ(parse_xmp(entry.path().c_str(), -1, out.slot), 0);
        char lens[64] = {};
        // The lens is looked up separately from the settings, so it can be found in packets that
        // hold no block of ours.
        read(100, t, nullptr, lens);
        if (entry.path().filename() == "exiftool_XMP2.xmp")
            EXPECT_STREQ(lens, "18.0 - 55.0mm");
        else
            EXPECT_EQ(lens[0], '\0');
    }
    // An empty folder would skip the loop and let the test pass without checking a single file.
    EXPECT_GT(files, 0);
}

TEST(SettingsXmp, LensMode) {
    struct Case {
        const char* what;
        std::string text;
        std::string lens;
    };
    const std::string ns =
        "<rdf:Description rdf:about='' xmlns:aux=\"http://ns.adobe.com/exif/1.0/aux/\"";
    // The reader's buffer is taken to be 64 bytes: 63 characters and the NUL fit, while 64
    // characters give an empty result rather than a shortened one. Other cases fix that the aux
    // namespace must be declared, that aux:Lens must not match the start of aux:LensInfo, and that
    // a value without its closing tag is dropped.
    const std::vector<Case> cases = {
        {"element", embed(1, 0, nullptr, "Lens twenty chars ok"), "Lens twenty chars ok"},
        {"63 characters", embed(1, 0, nullptr, std::string(63, 'x').c_str()), std::string(63, 'x')},
        {"64 characters copy nothing", embed(1, 0, nullptr, std::string(64, 'x').c_str()), ""},
        {"attribute", ns + " aux:Lens=\"70-200mm f/4\" aux:LensID='1'/>", "70-200mm f/4"},
        {"attribute ends at the double quote only", ns + " aux:Lens=\"it's\"/>", "it's"},
        {"LensInfo is another tag", ns + "><aux:LensInfo>1</aux:LensInfo><aux:Lens>X</aux:Lens>",
         "X"},
        {"empty value", ns + "><aux:Lens></aux:Lens>", ""},
        {"unterminated", ns + "><aux:Lens>abc", ""},
        {"tag at the very end", ns + "><aux:Lens>", ""},
        {"no aux namespace", "<x:xmpmeta><aux:Lens>abc</aux:Lens></x:xmpmeta>", ""},
        {"too short", "<aux:Lens>abc</aux:Lens>", ""},
    };
    for (const auto& c : cases) {
        char lens[65];
        std::memset(lens, 0, sizeof(lens));
        // The byte after the 64 the reader may use is a guard, checked again after the call.
        lens[64] = '#';
        read(100, c.text, nullptr, lens);
        // The search for the end is limited to 64 bytes, so a missing NUL fails the comparison and
        // does not run on past the buffer.
        EXPECT_EQ(std::string(lens, strnlen(lens, 64)), c.lens) << c.what;
        EXPECT_EQ(lens[64], '#') << c.what;
    }
}

// Every prefix of a real packet, in every mode, NUL-terminated or not: the
// reader returns a code and never reads beyond the given bytes (checked by
// AddressSanitizer in CI).
TEST(SettingsXmp, TruncatedAndUnterminatedTextsNeverOverread) {
    TmParam p;
    def_param(1, p.slot);
    // The second block has no wrapper and names method 10, since 210 is 10 plus 200. The cuts
    // therefore also pass through a place where one block is complete and the next has only begun.
    const std::string full = embed(1, 1, p.slot, "EF-S 17-55mm") + embed(2, 210, p.slot);
    for (size_t len = 0; len <= full.size(); ++len) {
        const std::string cut = full.substr(0, len);
        // Not NUL-terminated: exactly len bytes on the heap.
        if (len > 0) {
            // The allocation is exactly len bytes with no spare byte for a NUL. As the last byte
            // is never a NUL, each mode has to refuse the text with -3 before it searches.
            std::unique_ptr<char[]> raw(new char[len]);
            std::memcpy(raw.get(), cut.data(), len);
            char lens[64] = {};
            TmParam out;
            for (int32_t mode : {100, -1, 0, 1, 10})
                EXPECT_EQ(get_settings_from_xmp(mode, int32_t(len), raw.get(), lens, out.slot), -3)
                    << len;
            EXPECT_EQ(wqsettings_occurences_in_xmp(int32_t(len), raw.get()), -3);
        }
        char lens[64] = {};
        TmParam out;
        const int32_t m = read(-1, cut, nullptr);
        // 0 stands for a cut before the block is recognised, -5 for a block whose method is not
        // readable yet, and 1 for a method found. 10 must never appear, because the first block
        // decides.
        EXPECT_TRUE(m == 0 || m == 1 || m == -5) << len << ": " << m;
        const int32_t r = read(1, cut, out.slot);
        EXPECT_TRUE(r == 0 || r == -5 || r > 0) << len;
        read(100, cut, nullptr, lens);
        const int32_t c = count(cut);
        EXPECT_TRUE(c >= 0 && c <= 2);
    }
    // Empty or missing text.
    TmParam out;
    char lens[64];
    // Missing text is reported as -3. A missing output is -1, and which output is required depends
    // on the mode: lens mode needs the lens buffer, while a method code needs the slots.
    EXPECT_EQ(get_settings_from_xmp(1, 0, "", nullptr, out.slot), -3);
    EXPECT_EQ(get_settings_from_xmp(1, 5, nullptr, nullptr, out.slot), -3);
    EXPECT_EQ(get_settings_from_xmp(100, 1, "", nullptr, nullptr), -1);
    EXPECT_EQ(get_settings_from_xmp(1, 1, "", lens, nullptr), -1);
    EXPECT_EQ(wqsettings_occurences_in_xmp(0, ""), -3);
}

TEST(SettingsXmp, TagSearch) {
    std::string text =
        "<wqtm:A>1.5</wqtm:A><wqtm:C>1,2,3,4,5,6,7</wqtm:C><wqtm:D> "
        "2.5</wqtm:D><wqtm:E>x3</wqtm:E>";
    text.push_back('\0');
    TmParam out{};
    int32_t found[60] = {};
    const int32_t n = int32_t(text.size());
    // The arguments are the slot, the tag, the kind of value, the text, the form (1 for elements,
    // 2 for attributes), the text length, the found flags and the slots. The result 1 is the index
    // of the tag name just behind the opening bracket at index 0.
    EXPECT_EQ(searchForTag(0, "wqtm:A", 0, text.data(), 1, n, found, out.slot), 1)
        << "where the tag begins";
    EXPECT_EQ(out.slot[0], 1.5f);
    EXPECT_EQ(found[0], 1);
    // The found flag is still set, so the second search returns 0 without reading. This is how the
    // first of several names for one slot wins over later ones.
    out.slot[0] = 9.0f;
    EXPECT_EQ(searchForTag(0, "wqtm:A", 0, text.data(), 1, n, found, out.slot), 0)
        << "already found";
    EXPECT_EQ(out.slot[0], 9.0f);
    // A tag that is absent returns the end of the text, which is not an error, and its flag stays
    // 0.
    EXPECT_EQ(searchForTag(1, "wqtm:B", 0, text.data(), 1, n, found, out.slot), n);
    EXPECT_EQ(found[1], 0);
    // Kind 20 expects eight numbers. Finding the tag sets the flag although the list is one short,
    // and none of the seven numbers is stored.
    EXPECT_GT(searchForTag(21, "wqtm:C", 20, text.data(), 1, n, found, out.slot), 0);
    EXPECT_EQ(found[21], 1);
    for (int k = 21; k < 29; ++k) EXPECT_EQ(out.slot[k], 0.0f) << "seven numbers change nothing";
    // The blank in front of the number is skipped.
    searchForTag(2, "wqtm:D", 0, text.data(), 1, n, found, out.slot);
    EXPECT_EQ(out.slot[2], 2.5f);
    searchForTag(3, "wqtm:E", 0, text.data(), 1, n, found, out.slot);
    EXPECT_EQ(out.slot[3], 3.0f) << "read once more one character later";
    searchForTag(4, "wqtm:A", 0, text.data(), 2, n, found, out.slot);
    EXPECT_EQ(found[4], 0) << "attribute form looks for '='";
    searchForTag(5, "wqtm:A", 7, text.data(), 1, n, found, out.slot);
    EXPECT_EQ(found[5], 0) << "unknown kind";
    // Eight values starting at slot 53 would run to slot 60, one past the last slot, as the next
    // line shows. The range is checked before anything is stored.
    EXPECT_EQ(searchForTag(53, "wqtm:C", 20, text.data(), 1, n, found, out.slot), -1);
    EXPECT_EQ(searchForTag(60, "wqtm:A", 0, text.data(), 1, n, found, out.slot), -1);
    // Only forms 1 and 2 exist.
    EXPECT_EQ(searchForTag(0, "wqtm:A", 0, text.data(), 3, n, found, out.slot), -1);
}

// The rdf:RDF line is followed by two line feeds, and a block is inserted between them. The tests
// below also cut this text at the end of that tag, so changes here affect their expected values.
const std::string kForeignPacket =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='hand-made'>\n"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n\n"
    "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>\n"
    "<dc:format>image/tiff</dc:format>\n"
    "</rdf:Description>\n"
    "</rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end='w'?>";

// Inserts as the result writer does: measure, copy, count, insert.
int32_t insert(std::string& packet, int32_t method, const float* s) {
    // With block 0 the packet itself is not needed, only the size of the block to come.
    const int32_t n = insert_xmp(0, method, s, int32_t(packet.size()), 0, nullptr);
    EXPECT_GT(n, 0);
    std::vector<char> buf(packet.size() + size_t(n) + 8, '\x7f');
    std::memcpy(buf.data(), packet.data(), packet.size());
    const int32_t c = count(packet);
    // A new block takes the number after those already present, so one block gives 2 and nineteen
    // give 20. With none, or with more than nineteen, the number is 1.
    const int32_t block = (c >= 1 && c <= 19) ? c + 1 : 1;
    const int32_t r = insert_xmp(block, method, s, int32_t(packet.size()), n, buf.data());
    for (size_t i = packet.size() + size_t(n); i < buf.size(); ++i) EXPECT_EQ(buf[i], '\x7f');
    // The result is the number of bytes added, so the new packet is the old length plus r. On
    // failure the packet keeps its former text.
    if (r > 0) packet.assign(buf.data(), packet.size() + size_t(r));
    return r;
}

TEST(SettingsXmp, InsertIntoAForeignPacket) {
    std::string packet = kForeignPacket;
    TmParam a, b, back;
    def_param(3, a.slot);
    a.slot[0] = 61.5f;
    def_param(10, b.slot);
    b.slot[0] = -7.5f;
    ASSERT_GT(insert(packet, 3, a.slot), 0);
    EXPECT_EQ(count(packet), 1);
    EXPECT_NE(
        packet.find("ns#'>\n<rdf:Description "
                    "rdf:about=''\nxmlns:wqtm='http://ns.kelvory.com/tonvantara_settings01'>"),
        std::string::npos)
        << "the block goes between the two line feeds";
    EXPECT_EQ(read(-1, packet, nullptr), 3);
    ASSERT_GT(read(3, packet, back.slot), 0);
    EXPECT_EQ(back.slot[0], 61.5f);

    ASSERT_GT(insert(packet, 10, b.slot), 0);
    EXPECT_EQ(count(packet), 2);
    EXPECT_NE(packet.find("tonvantara_settings02'>"), std::string::npos);
    // Insertion happens right behind the rdf:RDF tag, ahead of older blocks. Together with the
    // rule that the first block decides, this makes the latest settings the ones that are read.
    EXPECT_EQ(read(-1, packet, nullptr), 10) << "the newest block comes first";
    // Everything behind the insertion point must have moved as a whole, down to the closing
    // xpacket line.
    EXPECT_TRUE(
        packet.ends_with("<dc:format>image/tiff</dc:format>\n</rdf:Description>\n</rdf:RDF>\n</"
                         "x:xmpmeta>\n<?xpacket end='w'?>"));

    // Without the tool only this extra check is left out, and the rest of the test still counts.
    if (tvtest::have_tool("xmllint")) {
        tvtest::TempDir dir;
        tvtest::write_file(dir / "packet.xmp", packet.data(), packet.size());
        auto r = tvtest::run_tool({"xmllint", "--noout", (dir / "packet.xmp").string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
}

TEST(SettingsXmp, InsertRefusals) {
    TmParam p;
    def_param(1, p.slot);
    const int32_t n = insert_xmp(0, 1, p.slot, 0, 0, nullptr);
    // An inserted block is the same text as the form without wrapper, so its length must agree
    // with code 201.
    ASSERT_EQ(n, embed_xmp(0, 201, p.slot, 0, nullptr, nullptr));
    auto attempt = [&](std::string packet, int32_t blockLength) {
        std::vector<char> buf(packet.begin(), packet.end());
        // The buffer has room for the packet, the announced block and one more byte. The copy
        // taken next covers that room too, so a refused call may not write there either.
        buf.resize(packet.size() + size_t(std::max(blockLength, 0)) + 1, '\0');
        const std::vector<char> before = buf;
        const int32_t r = insert_xmp(1, 1, p.slot, int32_t(packet.size()), blockLength, buf.data());
        if (r < 0) {
            EXPECT_EQ(buf, before) << "a failed insertion leaves the packet unchanged";
        }
        return r;
    };
    // Our own packets carry their rdf:RDF tag at offset 37.
    const std::string own = embed(1, 1, p.slot);
    // The wrapper line takes 36 characters and its line feed one more, which puts the tag at
    // offset 37. The refusal returns the negated packet size.
    EXPECT_EQ(attempt(own, n), -int32_t(own.size()));
    EXPECT_EQ(attempt(kForeignPacket.substr(0, 34), n), -34);
    EXPECT_EQ(attempt(std::string(130, ' ') + "<x:xmpmeta", n), -140);
    // This text is only 96 bytes long, 36 of tag and 60 blanks, yet the result is -130. The size
    // of a negative result is therefore not always the packet length.
    EXPECT_EQ(attempt("<x:xmpmeta xmlns:x='adobe:ns:meta/'>" + std::string(60, ' '), n), -130);
    EXPECT_EQ(attempt(kForeignPacket, n + 1), -1) << "block length that does not match";
    EXPECT_EQ(attempt(kForeignPacket, n - 1), -1);
    // The head ends directly behind the rdf:RDF tag, so the characters appended below are all that
    // follows the insertion point: two are refused and three are enough.
    const std::string head = kForeignPacket.substr(0, kForeignPacket.find("ns#'>") + 5);
    EXPECT_EQ(attempt(head + "\nx", n), -1) << "fewer than 3 bytes after the insertion point";
    EXPECT_EQ(attempt(head + "\nxy", n), n);
    EXPECT_EQ(insert_xmp(1, 1, p.slot, 200, n, nullptr), -1);
}

TEST(SettingsXmp, ExtractFromAPlaceInAFile) {
    tvtest::TempDir dir;
    TmParam p;
    def_param(11, p.slot);
    const std::string packet = embed(1, 11, p.slot);
    // The packet starts at offset 100 and is followed by other bytes, so both the offset and the
    // length given to the reader matter. In the calls below the length comes before the offset.
    const std::string file = std::string(100, 'J') + packet + "tail";
    tvtest::write_file(dir / "f.bin", file.data(), file.size());
    const std::string path = (dir / "f.bin").string();
    std::vector<char> buf(packet.size() + 1, '\0');
    EXPECT_EQ(extract_xmp(path.c_str(), int32_t(packet.size()), 100, buf.data()), 11);
    // A packet that ends with the file is inside it; one byte more is not.
    const int32_t whole = int32_t(file.size()) - 100;
    std::vector<char> big(size_t(whole) + 2, '\0');
    EXPECT_EQ(extract_xmp(path.c_str(), whole, 100, big.data()), 11);
    EXPECT_EQ(extract_xmp(path.c_str(), whole + 1, 100, big.data()), 0);
    EXPECT_EQ(extract_xmp(path.c_str(), whole - 1, 100, big.data()), 11);
    // A range outside the file gives 0, like a packet without settings. A file that is missing or
    // empty gives -1.
    EXPECT_EQ(extract_xmp(path.c_str(), 10, -5, buf.data()), 0);
    EXPECT_EQ(extract_xmp((dir / "missing").c_str(), 10, 0, buf.data()), -1);
    tvtest::write_file(dir / "empty", "", 0);
    EXPECT_EQ(extract_xmp((dir / "empty").c_str(), 0, 0, buf.data()), -1);
}

// A TIFF result carries its settings packet last; reopening it must find
// the packet's method again, or the document loses its settings.
TEST(SettingsXmp, ATiffResultGivesItsMethodBack) {
    tvtest::TempDir dir;
    TmParam p;
    def_param(2, p.slot);
    const uint8_t px[4 * 3 * 3] = {10, 20, 30, 40, 50, 60};
    ImageInfoRecord info{};
    info.width = 4;
    info.height = 3;
    info.samplesPerPixel = 3;
    info.bitsPerSample = 8;
    info.xResolution = info.yResolution = 300;
    info.orientation = 1;
    const std::string path = (dir / "result.tif").string();
    ASSERT_GT(buf2tif(px, &info, 12, nullptr, nullptr, nullptr, 0, nullptr, 2, &p, 0, nullptr,
                      path.c_str()),
              0);
    ExifInfo exif{};
    ASSERT_GE(getExifData(path.c_str(), EXIF_KIND_TIFF, &exif), 0);
    // The reader of the file's metadata supplies the packet's length and offset, and extract_xmp
    // takes both as they are. An offset that was slightly wrong would show up below as a wrong
    // method.
    ASSERT_GT(exif.xmpLength, 0);
    std::vector<char> buf(size_t(exif.xmpLength) + 1, '\0');
    EXPECT_EQ(extract_xmp(path.c_str(), exif.xmpLength, exif.xmpOffset, buf.data()), 2);
}

TEST(SettingsXmp, PresetFilesOfEveryMethod) {
    tvtest::TempDir dir;
    for (int32_t method = 1; method <= 15; ++method) {
        SCOPED_TRACE("method " + std::to_string(method));
        TmParam p, back;
        def_param(method, p.slot);
        p.slot[12] = 2.5f;
        p.slot[51] = 30.0f;
        const std::string path = (dir / ("m" + std::to_string(method) + ".xmp")).string();
        // Replaces whatever was there.
        tvtest::write_file(path, std::string(10000, 'z').data(), 10000);
        ASSERT_EQ(write_xmp(path.c_str(), method, p.slot), 1);
        auto bytes = tvtest::read_file(path);
        // A preset file is the text of block 1 with its wrapper and nothing else, not even a final
        // NUL.
        const std::string expected = embed(1, method, p.slot);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
        const bool named =
            std::find(kNamedMethods.begin(), kNamedMethods.end(), method) != kNamedMethods.end();
        // The methods without a name are written successfully but cannot be recognised again.
        EXPECT_EQ(parse_xmp(path.c_str(), -1, back.slot), named ? method : -5);
        if (named) {
            ASSERT_GT(parse_xmp(path.c_str(), method, back.slot), 0);
            EXPECT_EQ(back.slot[51], 30.0f);
        }
    }
    TmParam p;
    def_param(1, p.slot);
    // Presets accept only codes 1 to 15. 201 is valid for embed_xmp, but its text has no wrapper
    // and would not stand alone as a file.
    for (int32_t bad : {0, 16, -1, 201}) {
        const std::string path = (dir / "bad.xmp").string();
        EXPECT_EQ(write_xmp(path.c_str(), bad, p.slot), -2);
        // The code is checked before the file is opened, so a refusal leaves no empty file behind.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_EQ(write_xmp((dir / "no" / "such" / "dir.xmp").c_str(), 1, p.slot), -1);
    EXPECT_EQ(parse_xmp((dir / "missing.xmp").c_str(), -1, p.slot), -1);
    tvtest::write_file(dir / "empty.xmp", "", 0);
    // An empty preset file counts as one without settings and gives 0, whereas extract_xmp reports
    // an empty file as -1.
    EXPECT_EQ(parse_xmp((dir / "empty.xmp").c_str(), -1, p.slot), 0);
}

// A German user must still write "0.5", and read it back.
TEST(SettingsXmp, NumbersIgnoreTheProcessLocale) {
    // setlocale returns a pointer to storage that a later call may overwrite, so the name has to
    // be copied before the locale changes.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "locale de_DE.UTF-8 is missing (scripts/install-deps.sh)";
    char probe[16];
    std::snprintf(probe, sizeof(probe), "%.1f", 0.5);
    // The probe shows that the locale really prints a comma. Without it, the checks on the text
    // could pass under a locale that uses a point anyway.
    const bool commaLocale = std::string(probe) == "0,5";
    TmParam p, back;
    def_param(1, p.slot);
    p.slot[3] = 0.5f;
    p.slot[8] = -12.5f;
    p.slot[21] = 1.5f;
    p.slot[22] = 2.5f;
    const std::string t = embed(1, 1, p.slot);
    const int32_t r = read(1, t, back.slot);
    // The locale is restored before the first ASSERT, because a failing ASSERT leaves the function
    // at once and later tests would then run with the German locale.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_TRUE(commaLocale) << "de_DE.UTF-8 should use a decimal comma";
    EXPECT_NE(t.find("<wqtm:WhiteClip>0.500000</wqtm:WhiteClip>"), std::string::npos);
    EXPECT_NE(t.find("<wqtm:SaturationIndividualColors>1.5,2.5,0.0,"), std::string::npos);
    ASSERT_GT(r, 0);
    EXPECT_EQ(std::memcmp(p.slot, back.slot, sizeof(p.slot)), 0);
}

// Pairs (name, value) of every wqtm element of a packet we wrote.
std::vector<std::pair<std::string, std::string>> wqtm_elements(const std::string& text,
                                                               const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    // The back reference \1 makes the closing tag repeat the name of the opening one, and [^<]*
    // keeps to elements that hold plain text. The prefix is a parameter because exiftool prints
    // the same tags under XMP-wqtm.
    const std::regex re("<" + prefix + ":([A-Za-z0-9]+)>([^<]*)</" + prefix + ":\\1>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        out.emplace_back((*it)[1].str(), (*it)[2].str());
    return out;
}

TEST(SettingsXmp, PresetsReadByOutsideTools) {
    TV_REQUIRE_TOOL("xmllint");
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    for (int32_t method : kNamedMethods) {
        SCOPED_TRACE("method " + std::to_string(method));
        TmParam p;
        def_param(method, p.slot);
        // Adding the slot number and a half moves the exact slots away from their defaults. The
        // scaled and Yes/No slots stay at their defaults.
        for (const auto& c : carried_slots(method))
            if (c.kind == Kind::Exact) p.slot[c.slot] += float(c.slot) + 0.5f;
        // The loop above also shifted slot 16, which would no longer truncate to 1, so the slider
        // is selected again.
        if (method == 1) p.slot[16] = 1.0f;
        const std::string path = (dir / "preset.xmp").string();
        ASSERT_EQ(write_xmp(path.c_str(), method, p.slot), 1);
        auto lint = tvtest::run_tool({"xmllint", "--noout", path});
        EXPECT_EQ(lint.exitCode, 0) << lint.err;

        auto bytes = tvtest::read_file(path);
        const auto ours = wqtm_elements(std::string(bytes.begin(), bytes.end()), "wqtm");
        auto et = tvtest::run_tool({"exiftool", "-X", "-XMP:all", path});
        ASSERT_EQ(et.exitCode, 0) << et.err;
        auto theirs = wqtm_elements(et.out, "XMP-wqtm");
        // Equal counts come first: the loop below only looks up our own names and would not notice
        // extra elements on the other side.
        ASSERT_EQ(ours.size(), theirs.size()) << et.out;
        std::sort(theirs.begin(), theirs.end());
        for (const auto& [name, value] : ours) {
            auto it =
                std::lower_bound(theirs.begin(), theirs.end(), std::make_pair(name, std::string()));
            ASSERT_TRUE(it != theirs.end() && it->first == name) << name;
            EXPECT_EQ(it->second, value) << name;
        }
    }
}

// A result's settings after the metadata copy: the copier writes the whole
// packet anew with the tags in alphabetical order, Method among them. Every
// value must come back, for every method, from the result and from a
// settings packet the copier wrote out itself.
TEST(SettingsXmp, SettingsReadBackWhereverTheCopierPutsThem) {
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    // The photograph the result copies from, carrying XMP of its own as
    // photographs from editors do.
    const std::string source = (dir / "source.jpg").string();
    // exiftool edits the photograph in place, so it works on a copy and the shared fixture stays
    // as it is.
    std::filesystem::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", source);
    ASSERT_EQ(
        tvtest::run_tool({"exiftool", "-q", "-overwrite_original", "-XMP-dc:Title=Bracket", source})
            .exitCode,
        0);
    const uint8_t px[4 * 3 * 3] = {10, 20, 30, 40, 50, 60};
    ImageInfoRecord info{};
    info.width = 4;
    info.height = 3;
    info.samplesPerPixel = 3;
    info.bitsPerSample = 8;
    info.xResolution = info.yResolution = 300;
    info.orientation = 1;
    for (int32_t method : kNamedMethods) {
        SCOPED_TRACE("method " + std::to_string(method));
        TmParam in = distinct_settings(method);
        const std::string result = (dir / ("result" + std::to_string(method) + ".tif")).string();
        ASSERT_GT(buf2tif(px, &info, 12, nullptr, nullptr, nullptr, 0, nullptr, method, &in, 0,
                          nullptr, result.c_str()),
                  0);
        // The program's copy: the source's EXIF and XMP into the result.
        const auto copy = tvtest::run_tool({"exiftool", "-overwrite_original", "-tagsfromfile",
                                            source, "-exif:all", "-xmp:all", result});
        ASSERT_EQ(copy.exitCode, 0) << copy.err;
        ExifInfo exif{};
        ASSERT_GE(getExifData(result.c_str(), EXIF_KIND_TIFF, &exif), 0);
        ASSERT_GT(exif.xmpLength, 0);
        std::vector<char> packet(size_t(exif.xmpLength) + 1, '\0');
        ASSERT_EQ(extract_xmp(result.c_str(), exif.xmpLength, exif.xmpOffset, packet.data()),
                  method);
        // The buffer was one byte longer than the packet and filled with zeros, so the string ends
        // at the packet's end at the latest.
        const std::string text(packet.data());
        // The copier did reorder: a tag that sorts before Method stands
        // before it.
        ASSERT_NE(text.find("Bracket"), std::string::npos) << text;
        // This confirms that the case under test really occurs. If exiftool kept the writer's
        // order, the read below would pass without showing that values in front of Method are
        // found. A missing ColorTemperature fails here as well, since npos is larger than any
        // position.
        ASSERT_LT(text.find("wqtm:ColorTemperature"), text.find("wqtm:Method")) << text;
        TmParam back;
        ASSERT_GT(read(method, text, back.slot), 0);
        expect_read_back(method, in, back);

        // A settings file the copier wrote anew, given a title.
        const std::string preset = (dir / ("preset" + std::to_string(method) + ".xmp")).string();
        // The preset takes the other route: exiftool rewrites a file that write_xmp made, and no
        // TIFF is involved.
        ASSERT_EQ(write_xmp(preset.c_str(), method, in.slot), 1);
        const auto edit = tvtest::run_tool(
            {"exiftool", "-q", "-overwrite_original", "-XMP-dc:Title=Preset", preset});
        ASSERT_EQ(edit.exitCode, 0) << edit.err;
        const auto bytes = tvtest::read_file(preset);
        const std::string rewritten(bytes.begin(), bytes.end());
        ASSERT_NE(rewritten.find("Preset"), std::string::npos) << rewritten;
        ASSERT_LT(rewritten.find("wqtm:ColorTemperature"), rewritten.find("wqtm:Method"));
        TmParam again;
        // The method has to be found from the file alone before its values are asked for, and
        // naming it needs no slot array.
        ASSERT_EQ(parse_xmp(preset.c_str(), -1, nullptr), method);
        ASSERT_GT(parse_xmp(preset.c_str(), method, again.slot), 0);
        expect_read_back(method, in, again);
    }
}

}  // namespace
