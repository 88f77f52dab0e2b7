// Text helpers: preferred language, the contextual help table, sentence
// trimming.
#include "StringUtils.h"
#include "test_support.h"

#include <set>

namespace {

// The first entry of the list alone decides, and the answer is its lower-case two-letter code or
// an empty string. {"pt-BR", "fr"} gives "" although "fr" is supported, so there is no falling
// through to later entries. {"en-GB", "de"} gives "" the same way, "DE" comes back as "de", and a
// one-letter entry or an empty list gives "".
TEST(StringUtils, PreferredLanguageTable) {
    const struct {
        QStringList langs;
        const char* want;
    } cases[] = {
        {{"fr-CA", "en-US"}, "fr"}, {{"pt-BR", "fr"}, ""}, {{"DE"}, "de"},
        {{"ja-JP"}, "ja"},          {{"j"}, ""},           {{}, ""},
        {{"en-GB", "de"}, ""},
    };
    // QString's == treats null and empty strings as equal, so a row wanting "" passes with either.
    for (const auto& c : cases)
        EXPECT_EQ(StringUtils::preferredLanguageSupportedFrom(c.langs), QString(c.want))
            << c.langs.join(',').toStdString();
}

// The check runs one way: each identifier listed here must be in the table, but a table row
// missing from this list fails nothing. A new control therefore needs its identifier added here to
// be covered.
TEST(StringUtils, HelpTableHoldsAClearTextForEveryIdentifier) {
    const char* ids[] = {"Process",
                         "Strength",
                         "Luminosity",
                         "Microcontrast",
                         "LightingAdjustments",
                         "LightingSlider",
                         "LightingEffectsMode",
                         "WhitePoint",
                         "BlackPoint",
                         "SatHL",
                         "SatSH",
                         "Microsmoothing",
                         "SmoothingHL",
                         "SmoothingSH",
                         "ClippingSH",
                         "360image",
                         "Brightness2",
                         "Compression",
                         "Contrast",
                         "WhiteClip",
                         "BlackClip",
                         "Strength3",
                         "ToneCompression",
                         "LightingEffect",
                         "Luminance",
                         "Strength4",
                         "Lighting",
                         "Brightness Boost",
                         "Microcontrast4",
                         "AdjustAccentuation",
                         "ExposureBalance",
                         "AdjustShadows",
                         "FusionLocalContrast",
                         "IntensiveRadius",
                         "IntensiveStrength",
                         "RealisticHL",
                         "RealisticSH",
                         "RealisticDepth",
                         "Saturation",
                         "ColorTemperature",
                         "Brightness",
                         "IndividualColorSaturation",
                         "IndividualColorHue",
                         "IndividualColorBrightness",
                         "BlendingOpacity",
                         "BlendWith",
                         "AlignImages",
                         "AlignCrop",
                         "AlignCrop2",
                         "AlignShift",
                         "AlignMatch",
                         "AlignPerspective",
                         "AlignmentShift",
                         "AlignmentPreset",
                         "Deghost",
                         "ReduceNoise",
                         "RemoveCA",
                         "ShowHDR",
                         "PresetButtons",
                         "DeghostingMethodSelective",
                         "DeghostingMethodAutomatic",
                         "DeghostingStrength",
                         "DeghostingStrength2",
                         "SourcePhotosThumbnails",
                         "PreviewDeghosting",
                         "LoadBracketedPhotos",
                         "LoadSingleFile",
                         "HdrRendering",
                         "TonemapOnly",
                         "Finish",
                         "RedoWithOtherSettings",
                         "SaveFinalImage",
                         "SaveSettings",
                         "ViewSettings",
                         "BatchBracketed",
                         "BatchSingle"};
    // Catches an entry dropped from the list by accident. Adding or removing an identifier means
    // changing this number too, or the test stops here before looking at any text.
    ASSERT_EQ(std::size(ids), 76u);
    std::set<std::string> tableIds;
    // insert() reports false in .second when the key is already in the set, so filling the set for
    // the lookups below also finds duplicate rows.
    for (const auto& row : StringUtils::helpTable()) {
        EXPECT_TRUE(tableIds.insert(row.first).second) << "twice: " << row.first;
    }
    for (const char* id : ids) {
        const QString text = StringUtils::contextualHelpEnglish(id);
        EXPECT_TRUE(tableIds.count(id)) << id;
        // A sentence or two: starts with a capital, is not a stub.
        ASSERT_GE(text.size(), 20) << id;
        // at(0) needs a non-empty string. The ASSERT on the length leaves the test before this
        // line is reached with a shorter text, so it must stay an ASSERT and stay first.
        EXPECT_TRUE(text.at(0).isUpper()) << id;
        EXPECT_FALSE(StringUtils::contextualHelpFor(id).isEmpty()) << id;
    }
}

// Pins exact wording and spacing, where the previous test asks only that a text exists.
TEST(StringUtils, ContextualHelpSpacingAndFixedTexts) {
    const QString strength = StringUtils::contextualHelpFor("Strength");
    EXPECT_TRUE(strength.startsWith("Strength affects the amount of enhancement"));
    // Sentences in this text are parted by one space, as in "image. A value of 100".
    EXPECT_FALSE(strength.contains(".  "));
    EXPECT_TRUE(strength.contains("image. A value of 100"));
    // This text keeps two spaces after its full stop, so collapsing double spaces in every text
    // would break it.
    EXPECT_TRUE(
        StringUtils::contextualHelpFor("DeghostingStrength2").contains("removal is.  Strong"));
    EXPECT_EQ(StringUtils::contextualHelpFor("AdjustShadows"),
              "Adjusts the contrast of the shadows.");
    // Two identifiers share one text, so an edit to one must reach the other.
    EXPECT_EQ(StringUtils::contextualHelpFor("HdrRendering"),
              StringUtils::contextualHelpFor("TonemapOnly"));
    EXPECT_EQ(StringUtils::contextualHelpFor("LoadBracketedPhotos"),
              "Load a set of bracketed exposures or a single photo");
    EXPECT_TRUE(StringUtils::contextualHelpFor("NoSuchControl").isEmpty());
    EXPECT_TRUE(StringUtils::contextualHelpFor(QString()).isEmpty());
    // The English lookup tells an unknown identifier (null result) from a null identifier
    // (non-null result). contextualHelpFor gives an empty string for both, so isEmpty() there
    // cannot tell them apart.
    EXPECT_TRUE(StringUtils::contextualHelpEnglish("NoSuchControl").isNull());
    EXPECT_FALSE(StringUtils::contextualHelpEnglish(QString()).isNull());
    EXPECT_EQ(StringUtils::contextualHelpFor("SelectiveTool2"),
              "Use the contextual menu to remove a selection or change the preferred photo taken "
              "for the selection.\n\nThe contextual menu is accessible by control-clicking inside "
              "the selection.");
    EXPECT_TRUE(StringUtils::contextualHelpFor("SelectiveTool1")
                    .startsWith("Use the contextual menu to unmark"));
}

// The cut takes the space before the last sentence along with it: 29 characters become 22, ending
// in the full stop of "Second one."
TEST(StringUtils, RemoveLastSentence) {
    EXPECT_EQ(StringUtils::removeLastSentenceFrom("First one. Second one. Third."),
              "First one. Second one.");
    // Having two sentences is not enough for a cut: this 12-character text comes back whole.
    EXPECT_EQ(StringUtils::removeLastSentenceFrom("Short. Text."), "Short. Text.");
    EXPECT_EQ(StringUtils::removeLastSentenceFrom("Tiny."), "Tiny.");
    // Without a full stop there is nothing to cut at, and the text is returned unchanged rather
    // than emptied, though it is longer than the one trimmed above.
    EXPECT_EQ(StringUtils::removeLastSentenceFrom("No full stop in this text at all"),
              "No full stop in this text at all");
    EXPECT_EQ(strFromChar("abc"), "abc");
    // A null pointer is accepted and gives an empty string, so callers may pass one on unchecked.
    EXPECT_TRUE(strFromChar(nullptr).isEmpty());
}

}  // namespace
