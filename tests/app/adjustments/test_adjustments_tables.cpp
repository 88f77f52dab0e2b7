// The adjustments window's tables and rules without a window: slot
// conversions, the slot rules of the pipeline, validation against the
// slider ranges, the shared colour sliders, the method menu, the processor
// count, the nib names, host settings texts and the edit history.
#include <gtest/gtest.h>

#include "AdjustmentsTables.h"
#include "FinalRendering.h"
#include "SettingsHistory.h"
#include "SettingsRangeCheck.h"
#include "test_support.h"
#include "wq_settings.h"
#include "wq_xmp.h"

#include <QStringList>

#include <cmath>
#include <filesystem>

namespace {

// Reads a slot straight out of the raw bytes with no bounds check, so the block must hold at least
// (slot + 1) * 4 bytes. Where a size is in doubt, the tests assert it first.
float at(const QByteArray& b, int slot) {
    return reinterpret_cast<const float*>(b.constData())[slot];
}

// Gives back a changed copy. QByteArray shares its bytes between copies until one is written to,
// so the detach keeps the caller's block as it was; several tests go on using the block they
// passed in. The slot must lie inside the block.
QByteArray withSlot(QByteArray b, int slot, float v) {
    b.detach();
    reinterpret_cast<float*>(b.data())[slot] = v;
    return b;
}

// Controls speak in slider positions or displayed text, while the block holds the engine's value.
// The table goes from control to setting, and the checks after it go back again.
TEST(AdjustmentsTables, SlotConversions) {
    struct Case {
        int method, slot;
        const char* type;
        double input;
        float stored;
    };
    // The clip curve stores 10 * (position / 100) ^ kValPower. With the power near 3.064, position
    // 30 gives 10 * 0.3 ^ 3.064, about 0.25, and position 100 gives 10. Displayed text for methods
    // 3 and 4 runs on a tenth of the slider's scale, so text 4 is position 40.
    const Case cases[] = {
        {1, 3, "SliderMoving", 30, 0.25f},   // clip curve
        {4, 3, "SliderStopped", 100, 10.f},  // the top of the curve
        {4, 3, "SliderMoving", 0, 0.f},
        {2, 4, "SliderMoving", 25, 2.5f},  // method 2's clips: tenths
        {2, 4, "DisplayedText", 2.5, 2.5f},
        {1, 3, "DisplayedText", 0.25, 0.25f},  // method 1 shows the setting itself
        {3, 3, "DisplayedText", 4, float(10.0 * std::pow(0.4, adj::kValPower))},
        {4, 3, "DisplayedText", 4, float(10.0 * std::pow(0.4, adj::kValPower))},
        {1, 1, "SliderMoving", 70, 70.f},  // every other slot one to one
        {10, 4, "SliderMoving", 3.5, 3.5f},
        {4, 3, "SliderDoubleClicked", 0.6f, 0.6f},  // a number is the setting
    };
    for (const Case& c : cases) {
        // No case expects -1, so a conversion that reports success without writing its result is
        // caught.
        float v = -1;
        ASSERT_TRUE(adj::settingValueFromControl(c.method, c.slot, c.type, c.input, false, &v));
        EXPECT_NEAR(v, c.stored, 1e-5) << c.method << "/" << c.slot << " " << c.type;
    }
    // The two text cases above compute their expected value from kValPower and would move along
    // with it. This literal pins the power itself.
    EXPECT_NEAR(10.0 * std::pow(0.4, adj::kValPower), 0.6036, 1e-4);

    // Back to slider and text.
    EXPECT_NEAR(adj::sliderFromSetting(1, 3, 0.25f), 30, 1e-4);
    // Method 1 shows the stored value as text although its slider runs on the curve, so the same
    // 0.25 is position 30 but text 0.25.
    EXPECT_FLOAT_EQ(float(adj::textFromSetting(1, 3, 0.25f)), 0.25f);
    // One setting, two scales: 0.6036 is position 40 on the slider and 4 in the text field.
    EXPECT_NEAR(adj::sliderFromSetting(4, 3, 0.6035908f), 40, 1e-4);
    EXPECT_NEAR(adj::textFromSetting(4, 3, 0.6035908f), 4, 1e-5);
    EXPECT_NEAR(adj::textFromSetting(3, 3, 10.0f * float(std::pow(0.4, adj::kValPower))), 4, 1e-5);
    EXPECT_DOUBLE_EQ(adj::sliderFromSetting(2, 4, 2.5f), 25);
    EXPECT_DOUBLE_EQ(adj::textFromSetting(2, 4, 2.5f), 2.5);

    // Outside 1..19 or 0..59 there is no setting.
    float v = 0;
    // Methods 0 and 20 and slot 60 lie one step outside the limits, so an off-by-one in any of
    // these bounds shows here.
    EXPECT_FALSE(adj::settingValueFromControl(0, 1, "SliderMoving", 1, false, &v));
    EXPECT_FALSE(adj::settingValueFromControl(20, 1, "SliderMoving", 1, false, &v));
    EXPECT_FALSE(adj::settingValueFromControl(1, 60, "SliderMoving", 1, false, &v));
}

TEST(AdjustmentsTables, BlendingOpacityAndSmoothingModeRules) {
    float v = 0;
    // Slot 51 is kept off one end of its range, and the flag picks which: false turns 100 into 99,
    // true turns 0 into 1. With the flag true, 100 passes unchanged, as the method 10 case shows.
    ASSERT_TRUE(adj::settingValueFromControl(1, 51, "SliderMoving", 100, false, &v));
    EXPECT_EQ(v, 99);
    ASSERT_TRUE(adj::settingValueFromControl(1, 51, "DisplayedText", 0, true, &v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(adj::settingValueFromControl(10, 51, "SliderMoving", 100, true, &v));
    EXPECT_EQ(v, 100);
    // The value shown follows the same two limits as the value stored, so the field and the
    // setting agree.
    EXPECT_EQ(adj::shownBlendingOpacity(100, false), 99);
    EXPECT_EQ(adj::shownBlendingOpacity(0, true), 1);

    // "LightingEffectsMode" checked means the preset buttons: slot 16 is 0.
    ASSERT_TRUE(adj::settingValueFromControl(1, 16, "CheckBox", 1, false, &v));
    EXPECT_EQ(v, 0);
    ASSERT_TRUE(adj::settingValueFromControl(1, 16, "CheckBox", 0, false, &v));
    EXPECT_EQ(v, 1);
    // Only method 1's slot 16 is inverted.
    ASSERT_TRUE(adj::settingValueFromControl(3, 16, "CheckBox", 1, false, &v));
    EXPECT_EQ(v, 1);
}

TEST(AdjustmentsTables, ValidationKeepsDefaultsAndClampsToTheSliders) {
    // 240 bytes are 60 slots of four-byte floats.
    QByteArray preset(240, '\0');
    // All writes through this pointer must come before the block is first copied. Later copies may
    // share these bytes, and a write through a raw pointer does not detach them.
    auto* p = reinterpret_cast<float*>(preset.data());
    for (int i = 0; i < 60; ++i) p[i] = 7;  // every slot set
    p[1] = 250;                             // Strength beyond 100
    p[3] = 50;                              // white clip beyond the curve's top
    p[21] = -30;                            // a colour below -10
    // Validation is given the method because the same bytes mean different things under different
    // methods. The method decides which slots have controls, their ranges and the defaults.
    const QByteArray out = adj::validatedPresetData(preset, 1);
    const QByteArray def = adj::defaultBlock(1);
    // Asserted, not merely expected, because the reads below index into the bytes unchecked.
    ASSERT_EQ(out.size(), 240);
    // Slots without a control keep the method's default.
    for (int slot : {18, 19, 20, 29, 30, 39, 40, 49, 50, 53, 55, 59})
        EXPECT_EQ(at(out, slot), at(def, slot)) << slot;
    EXPECT_EQ(at(out, 1), 100);
    // The limit is a slider position, not a stored value: 50 lies past the top of the curve, and
    // the top, position 100, converts to 10. Going through the curve can cost a rounding error,
    // hence the tolerance.
    EXPECT_NEAR(at(out, 3), 10, 1e-5);
    EXPECT_EQ(at(out, 21), -10);
    EXPECT_EQ(at(out, 6), 7);   // in range
    EXPECT_EQ(at(out, 15), 7);  // a check box takes the value
    // A block of another method: method 2 has no slot 6 control.
    EXPECT_EQ(at(adj::validatedPresetData(preset, 2), 6), 0);
    // Short data and methods outside the table come back unchanged.
    EXPECT_EQ(adj::validatedPresetData("short", 1), QByteArray("short"));
    // Method 12 has no control table, so there are no ranges to check against and even the
    // out-of-range values stay.
    EXPECT_EQ(adj::validatedPresetData(preset, 12), preset);
    // A value that is not a number never survives, whether its control is a
    // slider (slot 0) or a check box (slot 15): the method's default instead.
    for (int slot : {0, 15})
        for (float v : {std::nanf(""), HUGE_VALF, -HUGE_VALF}) {
            // Only one slot is spoilt, so the default found there must have been put back. The
            // infinities are not clamped to the nearest bound as a finite 250 is; they are treated
            // like NaN.
            const QByteArray bad = withSlot(adj::defaultBlock(1), slot, v);
            EXPECT_EQ(at(adj::validatedPresetData(bad, 1), slot), at(def, slot))
                << slot << " " << v;
        }
}

TEST(AdjustmentsTables, EverySliderDefaultLiesInItsRangeAndMatchesTheEngine) {
    for (int m : adj::methods()) {
        const QByteArray def = adj::defaultBlock(m);
        for (const adj::ControlRow& row : adj::controlRows(m)) {
            // Other kinds of control have no position to compare with a range.
            if (row.kind != adj::ControlKind::Slider) continue;
            const adj::SliderRange* r = adj::sliderRange(m, row.slot);
            // Stops here if a slider row has no range, since the pointer is read on the next
            // lines.
            ASSERT_NE(r, nullptr) << m << "/" << row.slot;
            EXPECT_LT(r->min, r->max);
            EXPECT_GE(r->def, r->min) << m << "/" << row.slot;
            EXPECT_LE(r->def, r->max) << m << "/" << row.slot;
            // The engine's default stands where the slider's default is.
            EXPECT_NEAR(adj::sliderFromSetting(m, row.slot, at(def, row.slot)), r->def, 0.01)
                << m << "/" << row.slot;
        }
    }
    // The engine's defaults survive validation whole.
    for (int m : adj::methods())
        EXPECT_EQ(adj::validatedPresetData(adj::defaultBlock(m), m), adj::defaultBlock(m)) << m;
}

// One slider on screen stands for a different slot in each method, so an edit must look up the
// slot by method and chosen colour. Colour 0 means the whole image.
TEST(AdjustmentsTables, SharedColourSlidersEditEachMethodsOwnSlot) {
    const struct {
        int method, slot;
    } saturation[] = {{1, 2}, {2, 13}, {3, 13}, {4, 13}, {10, 3}, {11, 1}, {15, 3}};
    for (auto c : saturation) {
        EXPECT_EQ(adj::indexColorSetting("Saturation", c.method, 0), c.slot) << c.method;
        // The lookup must also work backwards: the slot found has to lead to the row of the very
        // slider that was moved.
        const adj::ControlRow* row = adj::controlFor(c.method, c.slot);
        ASSERT_NE(row, nullptr) << c.method;
        EXPECT_STREQ(row->control, "sldGlobalSaturation");
    }
    // Method 12 has no table, hence no control.
    EXPECT_TRUE(adj::controlRows(12).empty());
    EXPECT_EQ(adj::controlFor(12, 13), nullptr);
    // The individual colours follow the colour chosen.
    EXPECT_EQ(adj::indexColorSetting("Saturation", 1, 1), 21);
    // Saturation of colour 1 is slot 21 and Hue of colour 8 is slot 38, which fits a run from 20
    // for Saturation and from 30 for Hue, with the colour number added.
    EXPECT_EQ(adj::indexColorSetting("Hue", 1, 8), 38);
    // Hue exists per colour but not for the whole image, so colour 0 has no slot and gives -1.
    // Callers must check for this before using the result as an index.
    EXPECT_EQ(adj::indexColorSetting("Hue", 1, 0), -1);
    EXPECT_EQ(adj::indexColorSetting("Temperature", 4, 3), -1);
    // No method has a control for the reserved slots.
    for (int m : adj::methods())
        for (int slot : {18, 19, 20, 29, 30, 39, 40, 49, 50, 53, 54, 55, 56, 57, 58, 59})
            EXPECT_EQ(adj::controlFor(m, slot), nullptr) << m << "/" << slot;
    EXPECT_EQ(adj::controlFor(4, 6), nullptr);  // "nothing for key: Param6"
}

TEST(AdjustmentsTables, MethodMenuAndNames) {
    // A first argument of 1 gives the four tone mapping titles alone. With 3, a separator and five
    // fusion titles follow, which makes ten.
    EXPECT_EQ(adj::methodMenuTitles(1, false, false),
              (QStringList{"Zizudir Evoziviz", "Devareze Rivudorid", "Ravu Radedovo",
                           "Zode Zidezivava"}));
    const QStringList several = adj::methodMenuTitles(3, false, false);
    // Asserted first because the next checks index into the list.
    ASSERT_EQ(several.size(), 10);
    EXPECT_EQ(several[4], QString(22, '-'));
    EXPECT_EQ(several.last(), "Fusion/2 images");
    // Either flag removes one title from the ten. For the first flag the title that goes is the
    // two-image fusion, as checked below.
    EXPECT_EQ(adj::methodMenuTitles(3, true, false).size(), 9);
    EXPECT_EQ(adj::methodMenuTitles(3, false, true).size(), 9);
    EXPECT_FALSE(adj::methodMenuTitles(3, true, false).contains("Fusion/2 images"));
    // The hyphen item and unknown titles choose method 1.
    EXPECT_EQ(adj::methodForTitle(QString(22, '-')), 1);
    EXPECT_EQ(adj::methodForTitle("Fusion/Interior"), 15);
    // Numbers without a method give an empty name, which callers can use to tell them apart.
    EXPECT_TRUE(adj::methodName(12).isEmpty());

    EXPECT_EQ(adj::nibNameForType(0), "SettingsAdjustments");
    EXPECT_EQ(adj::nibNameForType(1), "PreviewAndAdjust");
    EXPECT_EQ(adj::nibNameForType(2), "BatchSettingsAdjustment");

    // The count is held to 1..32, so zero and negative numbers still leave one processor to work
    // with.
    EXPECT_EQ(adj::clampedProcessorCount(0), 1);
    EXPECT_EQ(adj::clampedProcessorCount(-3), 1);
    EXPECT_EQ(adj::clampedProcessorCount(8), 8);
    EXPECT_EQ(adj::clampedProcessorCount(64), 32);
}

// Builds "method:v0:v1:...", so the text has one item more than the values asked for. Slot 1 is
// 55.5, a value the check can recognise after parsing. A bad text replaces item 3, which is slot
// 2, so it needs at least three values.
QString hostText(int method, int values, const QString& bad = {}) {
    QStringList items{QString::number(method)};
    for (int k = 0; k < values; ++k) items << (k == 1 ? "55.5" : "0");
    if (!bad.isEmpty()) items[3] = bad;
    return items.join(':');
}

TEST(AdjustmentsTables, HostSettingsTextsAreCheckedBeforeUse) {
    int m = 0;
    QByteArray block;
    // The method and 60 values make 61 items. With 59 values one slot would have no value, so the
    // text is refused; a surplus item, as in the next line, does no harm and the block still has
    // 60 slots.
    EXPECT_FALSE(adj::parseHostSettings(hostText(1, 59), false, &m, &block));  // 60 items
    ASSERT_TRUE(adj::parseHostSettings(hostText(3, 61), false, &m, &block));   // 62 items
    EXPECT_EQ(m, 3);
    ASSERT_EQ(block.size(), 240);
    EXPECT_FLOAT_EQ(at(block, 1), 55.5f);
    EXPECT_FALSE(adj::parseHostSettings(hostText(7, 60), false, &m, &block));   // no method 7
    EXPECT_FALSE(adj::parseHostSettings(hostText(12, 60), false, &m, &block));  // nor 12
    EXPECT_TRUE(adj::parseHostSettings(hostText(10, 60), false, &m, &block));
    EXPECT_FALSE(adj::parseHostSettings(hostText(10, 60), true, &m, &block));  // tone mapping only
    // The whole item has to be a number: a valid start such as 1.5 does not save it.
    EXPECT_FALSE(adj::parseHostSettings(hostText(1, 60, "1.5x"), false, &m, &block));
    EXPECT_FALSE(adj::parseHostSettings(hostText(1, 60, "nan"), false, &m, &block));
    // Dropping the first two characters removes "1:", so only the method item is bad here.
    EXPECT_FALSE(adj::parseHostSettings("x:" + hostText(1, 60).mid(2), false, &m, &block));
}

TEST(SettingsHistory, RedoSurvivesANewChange) {
    SettingsHistory h;
    // Entries differ by method and by slot 1, which serves as a label to recognise them by later.
    auto entry = [](int m, float v) {
        return SettingsHistoryEntry{m, withSlot(adj::defaultBlock(m), 1, v), "p"};
    };
    EXPECT_FALSE(h.canUndo());
    h.addDone(entry(1, 10));
    // The first entry is the starting state. Undo needs an earlier one to go back to, so it takes
    // two entries.
    EXPECT_FALSE(h.canUndo());
    h.addDone(entry(1, 20));
    ASSERT_TRUE(h.canUndo());
    EXPECT_FALSE(h.canRedo());

    // Undo has two halves: the target says what to restore, and the commit moves the history. Here
    // the target is the entry before the current one, 10, while 20 goes over to the redo side on
    // commit.
    auto u = h.undoTarget();
    ASSERT_TRUE(u);
    EXPECT_EQ(at(u->settings, 1), 10);
    h.commitUndo();
    EXPECT_FALSE(h.canUndo());
    EXPECT_TRUE(h.canRedo());

    // Most histories drop the redo entries at this point; this one keeps them. Done is now 10, 30
    // and the entry with 20 still waits.
    h.addDone(entry(3, 30));  // a new change
    EXPECT_TRUE(h.canRedo());
    auto r = h.redoTarget();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, 1);
    EXPECT_EQ(at(r->settings, 1), 20);
    // The redone entry is put after the new change, so done reads 10, 30, 20 and nothing is lost.
    h.commitRedo();
    EXPECT_FALSE(h.canRedo());
    ASSERT_EQ(h.done().size(), 3u);
    EXPECT_EQ(at(h.done().back().settings, 1), 20);
    EXPECT_FALSE(SettingsHistory().redoTarget());
}

// A change that leaves the settings as they were is no step, whoever
// records it; the same settings under another method are one.
TEST(SettingsHistory, UnchangedSettingsMakeNoStep) {
    SettingsHistory h;
    // The same bytes are recorded several times below, so that first the name and then the method
    // is the single thing that differs.
    const QByteArray b = withSlot(adj::defaultBlock(1), 1, 10);
    h.addDone({1, b, "Detailed"});
    h.addDone({1, b, "Detailed"});
    h.addDone({1, b, ""});  // a reset with nothing to reset drops the name only
    // Method and settings decide whether an entry is new; the preset name does not count, so three
    // calls leave one entry.
    EXPECT_FALSE(h.canUndo());
    EXPECT_EQ(h.done().size(), 1u);
    h.addDone({3, b, ""});
    EXPECT_TRUE(h.canUndo());
    // Moving slot 1 from 10 to 11 under the same method is a real change and makes the third
    // entry.
    h.addDone({3, withSlot(b, 1, 11), ""});
    EXPECT_EQ(h.done().size(), 3u);
}

}  // namespace

TEST(FinalRendering, ResultNamesFollowTheSuffixSettings) {
    struct Case {
        const char* file;
        int method;
        const char* preset;
        bool wanted;
        // Chooses the source of the suffix. 0 gives the preset name, or a plain "hdr" or "fused"
        // without one; 1 gives the preset name, or the method's name without one; 2 gives the
        // user's own text, joined without an underscore.
        int kind;
        const char* user;
        const char* expected;
    };
    // The result has no extension, and just the last one is cut, so my.beach.tif keeps "my.beach".
    // A slash in a method name becomes a hyphen, while slashes in a preset name are dropped. An
    // empty source path gives an empty result.
    const Case cases[] = {
        {"/p/beach.hdr", 1, "Grunge", true, 1, "", "/p/beach_Grunge"},
        {"/p/beach.hdr", 10, "", true, 1, "", "/p/beach_Fusion-Natural"},
        {"/p/beach.hdr", 2, "", true, 0, "", "/p/beach_hdr"},
        {"/p/beach.hdr", 14, "", true, 0, "", "/p/beach_fused"},
        {"/p/beach.hdr", 3, "Grunge", true, 0, "", "/p/beach_Grunge"},
        {"/p/beach.hdr", 4, "Grunge", true, 2, "-final", "/p/beach-final"},
        {"/p/beach.hdr", 4, "Grunge", false, 1, "", "/p/beach"},
        {"/p/my.beach.tif", 15, "", true, 1, "", "/p/my.beach_Fusion-Interior"},
        // A suffix never leads out of the folder.
        {"/p/beach.hdr", 1, "../x/y", true, 1, "", "/p/beach_..xy"},
        {"", 1, "Grunge", true, 1, "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(adj::resultFilePath(c.file, c.method, c.preset, c.wanted, c.kind, c.user),
                  QString(c.expected))
            << c.file << " " << c.method << " " << c.preset;
}

TEST(FinalRendering, SettingsXmpIsAddedToTheSourcePacketOrMadeAnew) {
    float s[60], s2[60];
    def_param(1, s);
    def_param(2, s2);
    const QByteArray settings(reinterpret_cast<const char*>(s), sizeof s);
    const QByteArray settings2(reinterpret_cast<const char*>(s2), sizeof s2);
    QByteArray xmp;
    int len = 0;
    ASSERT_TRUE(adj::finalSettingsXmp(1, settings, {}, &xmp, &len));
    // A new packet ends in a zero byte that the length leaves out, so the size is one more than
    // the length.
    EXPECT_EQ(len + 1, xmp.size());
    EXPECT_EQ(xmp.back(), '\0');
    QByteArray again = xmp;
    EXPECT_EQ(wqsettings_occurences_in_xmp(int32_t(again.size()), again.constData()), 1);
    EXPECT_TRUE(xmp.startsWith("<?xpacket begin"));
    // A later rendering of that result adds block 2 to its packet.
    const QByteArray source = xmp.left(len);
    QByteArray second;
    int len2 = 0;
    ASSERT_TRUE(adj::finalSettingsXmp(2, settings2, source, &second, &len2));
    // Unlike a new packet, an extended one comes without a zero byte, so length and size are
    // equal. Code that handles both cases must not assume a terminator.
    EXPECT_EQ(len2, second.size());
    EXPECT_TRUE(second.startsWith("<?xpacket begin"));
    // The new block has to go inside the packet, before its closing instruction, not after it.
    EXPECT_TRUE(second.endsWith("<?xpacket end='w'?>"));
    // The counting function takes the text as a C string with its size, so the terminator is added
    // by hand here.
    second.append('\0');
    EXPECT_EQ(wqsettings_occurences_in_xmp(int32_t(second.size()), second.constData()), 2)
        << second.constData();
    // Methods without settings give none.
    EXPECT_FALSE(adj::finalSettingsXmp(13, settings, {}, &xmp, &len));
    EXPECT_FALSE(adj::finalSettingsXmp(14, settings, {}, &xmp, &len));
    // 100 bytes hold only 25 slots, too few for a full block.
    EXPECT_FALSE(adj::finalSettingsXmp(1, settings.left(100), {}, &xmp, &len));
}

// The output may name a folder or a file in it; both give the same folder. Slashes and leading
// dots are removed from the preset name, so "../../etc/x" becomes "etcx". The text after a last
// dot counts as an extension, which is why "Sunset 1.5" loses its ".5", while an existing .XMP is
// kept in its own case.
TEST(FinalRendering, BatchPresetFilesStayInTheHostsFolder) {
    const struct {
        const char* output;
        const char* name;
        const char* expected;
    } cases[] = {
        {"/out/folder", "Grunge", "/out/folder/Grunge.xmp"},
        {"/out/folder/result.tif", "Grunge", "/out/folder/Grunge.xmp"},
        {"/out/folder", "", "/out/folder/Untitled HDR preset.xmp"},
        {"/out/folder", "Sunset 1.5", "/out/folder/Sunset 1.xmp"},
        {"/out/folder", "Mine.XMP", "/out/folder/Mine.XMP"},
        {"/out/folder", "../../etc/x", "/out/folder/etcx.xmp"},
        {"/out/folder", ".hidden", "/out/folder/hidden.xmp"},
        {"", "Grunge", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(adj::batchPresetPath(c.output, c.name), QString(c.expected)) << c.name;
}

// Settings read from a preset are refused, named, when no control could
// give them; every built-in preset and every slider's own bounds pass.
TEST(SettingsRangeCheck, ValuesNoControlGivesAreNamed) {
    const std::filesystem::path presets =
        tvtest::fixtures() / ".." / ".." / "resources" / "presets";
    int read = 0;
    for (const auto& e : std::filesystem::directory_iterator(presets)) {
        if (e.path().extension() != ".xmp") continue;
        // The first call, with -1 and no buffer, just finds out the method. The second needs that
        // method to fill the block.
        const int method = parse_xmp(e.path().c_str(), -1, nullptr);
        QByteArray block(240, '\0');
        ASSERT_GT(parse_xmp(e.path().c_str(), method, reinterpret_cast<float*>(block.data())), 0)
            << e.path();
        // An empty string means every setting was accepted; otherwise the result names the one
        // refused.
        EXPECT_EQ(adj::settingOutOfRange(block, method), QString()) << e.path();
        ++read;
    }
    // With no preset files the loop would pass without checking anything.
    EXPECT_GT(read, 0) << "no built-in preset found in " << presets;
    for (int method : adj::methods()) {
        const QByteArray def = adj::defaultBlock(method);
        EXPECT_EQ(adj::settingOutOfRange(def, method), QString()) << method;
        for (const adj::ControlRow& row : adj::controlRows(method)) {
            const adj::SliderRange* r = adj::sliderRange(method, row.slot);
            if (!r) continue;
            // The bounds are slider positions, so they are converted before going into the block;
            // on the clip curve position 100 is stored as 10. The range check must accept the
            // converted value in spite of float rounding.
            for (double pos : {r->min, r->max}) {
                float v = 0;
                ASSERT_TRUE(adj::settingValueFromControl(method, row.slot, "SliderStopped", pos,
                                                         false, &v));
                EXPECT_EQ(adj::settingOutOfRange(withSlot(def, row.slot, v), method), QString())
                    << method << " slot " << row.slot << " at " << pos;
            }
        }
    }
    const QByteArray def = adj::defaultBlock(11);
    // Taken from the table, so the expected name follows the table's wording.
    const QString radius = adj::controlFor(11, 2)->settingName;
    // Slot 2 accepts 80 and refuses 250, both infinitely large and merely huge values, and NaN.
    // Slot 18 has no control and so no range, which lets 1e30 pass, but NaN is still refused there
    // and named by slot number.
    struct Case {
        int slot;
        float value;
        QString named;
    } cases[] = {
        {2, std::nanf(""), radius},
        {2, INFINITY, radius},
        {2, 1e30f, radius},
        {2, -1e30f, radius},
        {2, 250.0f, radius},
        {2, 80.0f, QString()},
        {18, std::nanf(""), "slot 18"},
        {18, 1e30f, QString()},  // no control: never read
    };
    for (const Case& c : cases)
        EXPECT_EQ(adj::settingOutOfRange(withSlot(def, c.slot, c.value), 11), c.named)
            << c.slot << " = " << c.value;
    EXPECT_EQ(adj::presetRefusal("Mine", radius), "The preset Mine cannot be used: its setting " +
                                                      radius + " holds a value outside its range.");
}
