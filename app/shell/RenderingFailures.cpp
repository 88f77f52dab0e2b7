#include "RenderingFailures.h"

#include "wq_tonemap.h"

namespace tv {

namespace {

// The codes of a photograph with a range that its conversion made flat:
// which tones it read as one, at which depth.
struct MergedTones {
    int code;
    bool dark, saturated;
    int bits;
};
constexpr MergedTones kMergedTones[] = {
    {kZodeDarkTonesMerged16, true, false, 16},
    {kZodeSaturatedTonesMerged16, false, true, 16},
    {kZodeDarkAndSaturatedTonesMerged16, true, true, 16},
    {kZodeDarkTonesMerged8, true, false, 8},
    {kZodeSaturatedTonesMerged8, false, true, 8},
    {kZodeDarkAndSaturatedTonesMerged8, true, true, 8},
};

// Where the tones lie is said in grey samples; a colour's tone is its luma,
// and at 16 bits only the high bytes count: hence "about" there.
QString mergedTonesWords(const MergedTones& m) {
    const QString dark = m.bits == 16 ? "below about 1280 of 65535" : "below 5 of 255";
    const QString saturated = m.bits == 16 ? "from about 65024 of 65535 up" : "from 254 of 255 up";
    QString words = "the photograph has a range of brightness, but this method reads ";
    if (m.dark) words += "all its tones " + dark + " as one, the darkest of the others, ";
    if (m.dark && m.saturated) words += "and all ";
    if (!m.dark) words += "all its tones ";
    if (m.saturated) words += saturated + " as one, the brightest of the others, ";
    return words + "and what remains has no range";
}

}  // namespace

QString flatPictureWords() {
    return "the picture is flat: every pixel has the same brightness, so there is no range of "
           "brightness to map";
}

QString pictureRefusalWords(int method, int code) {
    // The Zode Zidezivava stretches between the darkest and the brightest
    // luminance: a picture whose pixels all share one, to within rounding,
    // has nothing to stretch. The rule is the operator's own, so every
    // caller refuses the same pictures.
    if (method != 2) return QString();
    if (code == -5) return flatPictureWords();
    if (code == -3) return "the picture's brightness statistics are not finite numbers (code -3)";
    // A photograph with a range whose conversion left none: the words say
    // what became of its tones, not that it is flat.
    for (const MergedTones& m : kMergedTones)
        if (m.code == code) return mergedTonesWords(m);
    return QString();
}

}  // namespace tv
