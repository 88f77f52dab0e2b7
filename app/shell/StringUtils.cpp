/*
 * Turns C strings into Qt texts, chooses the interface translation, finds the help text of a
 * control and trims help or document names. A help request goes through contextualHelpFor, which
 * takes the English text from contextualHelpEnglish, itself a linear search of helpTable, then
 * tidies its spacing and passes it to Qt's translator. The language choice is split so that the
 * decision works on an explicit list, and the locale is read in one separate wrapper. Nothing here
 * keeps state between calls except the constant table. Several functions return a null text for
 * "nothing found" and an empty one for "found, but blank", so isNull and isEmpty answer different
 * questions about their results.
 */
#include "StringUtils.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>

// Bytes are read in the system's encoding, not as UTF-8 by rule, so this suits text that comes
// from the platform. The table's own texts go through fromUtf8 instead.
QString strFromChar(const char* text) {
    if (!text) return QString();
    return QString::fromLocal8Bit(text);
}

// Only the first entry decides: {"es-ES", "fr-FR"} gives a null text although French comes second,
// because the user's first choice is then none of the application's translations. Region and
// script are ignored, since just the first two letters are compared: "fr-CA" gives "fr", and
// "DE-at" gives "de" after lower-casing.
QString StringUtils::preferredLanguageSupportedFrom(const QStringList& preferred) {
    // Must come before first(), which requires a list that is not empty.
    if (preferred.isEmpty()) return QString();
    const QString first = preferred.first();
    if (first.size() < 2) return QString();
    const QString two = first.left(2).toLower();
    // The comparison is against lower-case codes because the letters were lowered above. A further
    // translation has to be added here as two lower-case letters, otherwise its users get the null
    // text.
    if (two == "de" || two == "fr" || two == "ja") return two;
    return QString();
}

// Counts the equal leading characters, then applies the minimum. For "IMG_001" and "IMG_002" the
// count stops at 6: with a minLength of 3 the result is "IMG_00", with 7 it is a null text. Letter
// case counts, so "Img" and "IMG" share only "I". When one text is the whole beginning of the
// other, the shorter one is returned entire.
QString StringUtils::debutCommun(const QString& a, const QString& b, int minLength) {
    // The shorter length bounds the walk, so neither text is indexed past its end; it is 0 when
    // either text is empty, and the loop then does not run.
    const qsizetype n = std::min(a.size(), b.size());
    qsizetype k = 0;
    while (k < n && a[k] == b[k]) ++k;
    // A count equal to minLength is accepted. With a minLength of 0 or less this test cannot
    // refuse anything, which is the one way to reach the empty, non-null result below.
    if (k < minLength) return QString();
    // An empty common beginning that is long enough is an empty text, not
    // "none".
    return k == 0 ? QString("") : a.left(k);
}

// Takes the languages of the application's default locale, in order of preference, so a call to
// QLocale::setDefault changes the answer. The list is read anew at each call and not cached.
QString StringUtils::getPreferredLanguageSupported() {
    return preferredLanguageSupportedFrom(QLocale().uiLanguages());
}

// Built once, at the first call, and kept until the program ends, so the returned reference and
// the literals it points to stay valid for callers. Identifiers are matched exactly, including
// case and spaces, as in "Brightness Boost". Each text is also the key under which its translation
// is looked up, so rewording one here detaches it from its existing translations until these are
// updated too.
const std::vector<std::pair<const char*, const char*>>& StringUtils::helpTable() {
    // Compared in this order; the first equal identifier wins. Double spaces
    // after full stops are how the texts were written; contextualHelpFor
    // reduces them, except for "DeghostingStrength2".
    static const std::vector<std::pair<const char*, const char*>> table = {
        {"Process", "Process the entire image with your settings so that you can then save it."},
        {"Strength",
         "Strength affects the amount of enhancement given to contrast and detail in the image.  "
         "A value of 100 gives the greatest enhancement.  Moving the slider to the left gives a "
         "more natural effect.  The default value is 70."},
        {"Luminosity",
         "Tone Compression adjusts the dynamic range of the tone mapped image. Moving the slider "
         "to the right decreases the dynamic range, brightening the shadows and darkening the "
         "highlights. Moving to the left has the opposite effect, giving a more 'natural' look. "
         "(This setting was named 'Luminosity' in older Tonvantara versions.)"},
        {"Microcontrast",
         "Microcontrast accentuates the fine detail of the image.  Move the slider to the right "
         "for crisper texture, to the left for a softer look."},
        {"LightingAdjustments",
         "Lighting Adjustments sets how natural or how surreal the image looks.  Move the slider "
         "to the left for a more surreal, painterly look, to the right for a more natural one."},
        {"LightingSlider",
         "Moves between the lighting modes: to the left for a stronger, more dramatic effect, to "
         "the right for a more natural rendering of light."},
        {"LightingEffectsMode",
         "Choose one of the preset lighting effects, from natural to surreal.  Each mode sets "
         "how strongly the local contrast is pushed."},
        {"WhitePoint",
         "White Point sets the brightest value of the image.  Move the slider to the right to "
         "clip more highlights and brighten the image, to the left to keep more of them."},
        {"BlackPoint",
         "Black Point sets the darkest value of the image.  Move the slider to the right to deepen "
         "the blacks, to the left to open them up."},
        {"SatHL",
         "Saturation Highlights changes the colour saturation of the bright areas only.  Move "
         "the slider to the right for more vivid highlights."},
        {"SatSH",
         "Saturation Shadows changes the colour saturation of the dark areas only.  Move the "
         "slider to the left if the shadows look too colourful."},
        {"Microsmoothing",
         "Micro-smoothing smooths out the fine detail, which reduces noise and gives a cleaner "
         "look, especially in skies.  The default value is 0."},
        {"SmoothingHL",
         "Smooth Highlights reduces the contrast enhancement in the brightest areas, which helps "
         "against halos around bright skies and windows."},
        {"SmoothingSH",
         "Smooth Shadows reduces the contrast enhancement in the darkest areas, which keeps them "
         "clean and limits noise."},
        {"ClippingSH",
         "Shadows Clipping sets how much of the darkest tones is clipped to black.  Move the "
         "slider to the right to clip more."},
        {"360image",
         "Tick this box for 360-degree panoramas, so that the left and right edges of the image "
         "are processed as neighbours and no seam appears."},
        {"Brightness2",
         "Brightness adjusts the overall brightness of the image.  Move the slider to the right "
         "to brighten, to the left to darken."},
        {"Compression",
         "Compression sets how strongly the range of tones is compressed.  Move the slider to "
         "the right to bring out the shadows and highlights."},
        {"Contrast",
         "Contrast sets the difference between the dark and bright tones.  Move the slider to "
         "the right for more contrast."},
        {"WhiteClip",
         "White Clip sets the share of the brightest pixels that become pure white.  Raise it "
         "for a brighter image with more clipped highlights."},
        {"BlackClip",
         "Black Clip sets the share of the darkest pixels that become pure black.  Raise it for "
         "deeper blacks."},
        {"Strength3",
         "Strength sets the amount of the effect.  Move the slider to the right for a stronger "
         "effect, to the left for a more natural one."},
        {"ToneCompression",
         "Tone Compression compresses the tones of the image.  Move the slider to the right to "
         "brighten the shadows and darken the highlights."},
        {"LightingEffect",
         "Lighting Effect sets the strength of the local lighting.  Move the slider to the right "
         "for a more pronounced effect."},
        {"Luminance",
         "Luminance brightens or darkens the image as a whole.  Move the slider to the right to "
         "brighten it."},
        {"Strength4",
         "Strength sets how strongly the local contrast is enhanced.  Lower values give a more "
         "natural image."},
        {"Lighting",
         "Lighting sets how the light is spread over the image, from natural to dramatic."},
        {"Brightness Boost",
         "Brightness Boost brightens the mid-tones while keeping the highlights in check."},
        {"Microcontrast4",
         "Microcontrast brings out the finest detail.  Move the slider to the right for crisper "
         "texture."},
        {"AdjustAccentuation",
         "Accentuation sets how strongly the contrast and detail of the fused image are "
         "accentuated.  The default value is 0."},
        {"ExposureBalance",
         "Exposure Balance sets the weight of the darker and brighter photographs in the fused "
         "image.  Move the slider to the right for a brighter result."},
        {"AdjustShadows", "Adjusts the contrast of the shadows."},
        {"AdjustShadowsBrightness", "Adjusts the brightness of the shadows."},
        {"FusionLocalContrast",
         "Local Contrast sets how much of the local contrast of the photographs the fusion "
         "keeps.  Move the slider to the right for more depth."},
        {"IntensiveRadius",
         "Radius sets the size of the areas over which the fusion compares the photographs.  "
         "Larger values give smoother transitions."},
        {"IntensiveStrength",
         "Strength sets how strongly the best exposed parts of each photograph are favoured."},
        {"RealisticHL",
         "Highlights sets how strongly the bright areas are recovered from the darker "
         "photographs."},
        {"RealisticSH",
         "Shadows sets how strongly the dark areas are opened up from the brighter "
         "photographs."},
        {"RealisticDepth",
         "Depth sets the amount of local contrast that gives the image its depth."},
        {"Saturation",
         "Saturation sets the intensity of all colours.  Move the slider to the right for more "
         "vivid colours, to the left for more muted ones."},
        {"ColorTemperature",
         "Temperature shifts the colours towards blue (to the left) or towards yellow (to the "
         "right).  The default value is 0."},
        {"Brightness",
         "Brightness adjusts the overall brightness.  Move the slider to the right to brighten "
         "the image."},
        {"IndividualColorSaturation",
         "Changes the saturation of the chosen colour only.  Move the slider to the right for a "
         "more vivid colour."},
        {"IndividualColorHue",
         "Shifts the hue of the chosen colour only, towards its neighbouring colours."},
        {"IndividualColorBrightness",
         "Changes the brightness of the chosen colour only.  Move the slider to the right to "
         "brighten it."},
        {"BlendingOpacity",
         "Opacity sets how much of the chosen photograph is blended into the result.  At 100 "
         "only the photograph is seen."},
        {"BlendWith", "Choose the photograph that is blended with the tone mapped image."},
        {"AlignImages",
         "Tick to align the photographs before merging them, for brackets taken hand-held."},
        {"AlignCrop",
         "Crops the merged image to the area that all aligned photographs cover, so that no "
         "empty border remains."},
        {"AlignCrop2", "Tick to crop away the borders that alignment leaves uncovered."},
        {"AlignShift",
         "Aligns the photographs by horizontal and vertical shifts only; the fastest method, "
         "for photographs taken on a tripod."},
        {"AlignMatch",
         "Aligns the photographs by matching features, which also corrects rotation and small "
         "changes of scale."},
        {"AlignPerspective",
         "Aligns the photographs by matching features with a perspective correction, for "
         "photographs taken hand-held."},
        {"AlignmentShift", "Corrects the shifts between the photographs of the set."},
        {"AlignmentPreset", "Choose how the photographs are aligned before they are merged."},
        {"Deghost",
         "Tick to remove ghosts: moving people, cars or leaves that would otherwise appear "
         "several times in the merged image."},
        {"ReduceNoise", "Tick to reduce the noise of the photographs while they are merged."},
        {"RemoveCA",
         "Tick to reduce chromatic aberrations, the coloured fringes along high-contrast "
         "edges."},
        {"ShowHDR", "Tick to show the merged HDR image before it is tone mapped."},
        {"PresetButtons",
         "Click a preset to apply its settings to the image; you can then adjust them."},
        {"DeghostingMethodSelective",
         "Selective deghosting: mark the areas with ghosts yourself and choose the photograph "
         "used inside each of them."},
        {"DeghostingMethodAutomatic",
         "Automatic deghosting: the ghosts are detected and removed without your help."},
        {"DeghostingStrength",
         "Deghosting sets how many areas are treated as ghosts.  Stronger settings remove more "
         "ghosts but may introduce artifacts."},
        {"DeghostingStrength2",
         "Deghosting sets how 'aggressive' the ghost removal is.  Strong Deghosting settings "
         "remove more ghosts but increase the chance of introducing artifacts. Use a medium or "
         "mild Deghosting setting to preserve the quality of the merged HDR image."},
        {"SourcePhotosThumbnails",
         "The photographs of the set.  Click one to choose it for the selected area."},
        {"PreviewDeghosting",
         "Shows a preview of the merged image with the ghosts removed as you marked them."},
        {"LoadBracketedPhotos", "Load a set of bracketed exposures or a single photo"},
        {"LoadSingleFile", "Open a single photo or an HDR image to tone map it."},
        {"HdrRendering", "Adjust the image's tone and color with HDR settings and presets"},
        {"TonemapOnly", "Adjust the image's tone and color with HDR settings and presets"},
        {"Finish", "Finish the image: crop, straighten, sharpen and adjust its contrast curve."},
        {"RedoWithOtherSettings",
         "Go back to the adjustments and process the image again with other settings."},
        {"SaveFinalImage", "Save the final image as a JPEG, TIFF or other file."},
        {"SaveSettings", "Save the current settings as a preset for later images."},
        {"ViewSettings", "Show the settings stored with this image."},
        {"BatchBracketed",
         "Process many sets of bracketed photographs at once with the same settings."},
        {"BatchSingle", "Process many single photographs at once with the same settings."},
    };
    return table;
}

// Searches the table row by row without touching the text, so double spaces are still in the
// result. A null identifier gives an empty text, whereas an identifier that is empty but not null
// is searched for like any other, matches no row and gives a null text.
QString StringUtils::contextualHelpEnglish(const QString& identifier) {
    if (identifier.isNull()) return QStringLiteral("");
    for (const auto& row : helpTable())
        if (identifier == QLatin1String(row.first)) return QString::fromUtf8(row.second);
    // Null rather than empty, so a caller can tell an unknown identifier from a null one with
    // isNull.
    return QString();
}

// Unlike contextualHelpEnglish, this gives the same empty, non-null text for null and unknown
// identifiers, so a caller need only test for emptiness.
QString StringUtils::contextualHelpFor(const QString& identifier) {
    if (identifier.isNull()) return QStringLiteral("");
    // These two identifiers have no row in the table; without this branch they would come back
    // empty from the lookup below. Their text is put together from two separately translated
    // paragraphs.
    if (identifier == "SelectiveTool1" || identifier == "SelectiveTool2") {
        // The two sentences differ in one verb, "unmark" against "remove". Each is kept as a
        // complete literal, so a translation can phrase the whole sentence and the word is not
        // pasted into a shared frame.
        const QString first =
            identifier == "SelectiveTool1"
                ? QCoreApplication::translate(
                      "StringUtils",
                      "Use the contextual menu to unmark a selection or change the preferred "
                      "photo taken for the selection.")
                : QCoreApplication::translate(
                      "StringUtils",
                      "Use the contextual menu to remove a selection or change the preferred "
                      "photo taken for the selection.");
        // Both paragraphs are passed to a single arg call, which fills the two places in one pass.
        // With two chained calls, a "%2" or similar inside the first translated paragraph would
        // itself be taken for a place to fill.
        return QStringLiteral("%1\n\n%2")
            .arg(first, QCoreApplication::translate(
                            "StringUtils",
                            "The contextual menu is accessible by control-clicking inside the "
                            "selection."));
    }
    // A copy that may be changed, since the spacing is reduced in place below; the table keeps its
    // text as written.
    QString english = contextualHelpEnglish(identifier);
    // Tests isEmpty, not isNull, so the null text of an unknown identifier is turned into an empty
    // one here and never reaches the translator.
    if (english.isEmpty()) return QStringLiteral("");
    // Current typography: one space after a full stop (the table's two
    // spaces stay only where the text is shown as written).
    if (identifier != "DeghostingStrength2") english.replace(".  ", ". ");
    // Runs after the spacing is reduced, so the translation key is the reduced text: "in the
    // image.  A value" is looked up as "in the image. A value", while "DeghostingStrength2" is
    // looked up with its double spaces. Translation catalogues must hold exactly these forms under
    // the context "StringUtils"; when there is no match, Qt returns the English text. The
    // temporary UTF-8 bytes live until the call returns, so the pointer stays valid throughout.
    return QCoreApplication::translate("StringUtils", english.toUtf8().constData());
}

// For "One sentence here. Two here. Three." the walk meets stops at positions 34 and 27, and the
// text is cut to its first 28 characters, "One sentence here. Two here." Words after the last full
// stop are dropped along with the last sentence. Each '.' counts, including one inside a number or
// an abbreviation.
QString StringUtils::removeLastSentenceFrom(const QString& text) {
    // Walks back from the last character counting full stops; the text ends
    // after the second one found at position 11 or beyond.
    if (text.size() < 12) return text;
    int stops = 0;
    // Position 11 is the lowest one examined, so a shortened result has at least 12 characters and
    // a very short opening sentence is not left standing alone. The index is signed, as the size
    // is, so it can count down without wrapping.
    for (qsizetype i = text.size() - 1; i >= 11; --i) {
        if (text.at(i) == QLatin1Char('.')) {
            // The i + 1 keeps the full stop found and leaves out the spaces after it, so the
            // result ends cleanly in a full stop.
            if (++stops == 2) return text.left(i + 1);
        }
    }
    // Reached with fewer than two stops in the examined range, and the text is then returned
    // whole. "Short. Then more." is such a case: its stop at 16 is counted, but the one at 5 lies
    // below position 11.
    return text;
}
