#include "RenderingFailures.h"

#include "wq_tonemap.h"

namespace tv {

namespace {

// Where the conversion of a photograph of `bits` reads its tones as one:
// below the dark figure, and from the saturated one up (grey samples; a
// colour's tone is its luma, hence "about" at 16 bits, where only the
// high bytes count).
struct MergedTones {
    bool dark, saturated;
    int bits;
};

bool mergedTones(int code, MergedTones& m) {
    switch (code) {
        case kZodeDarkTonesMerged16:
            m = {true, false, 16};
            return true;
        case kZodeSaturatedTonesMerged16:
            m = {false, true, 16};
            return true;
        case kZodeDarkAndSaturatedTonesMerged16:
            m = {true, true, 16};
            return true;
        case kZodeDarkTonesMerged8:
            m = {true, false, 8};
            return true;
        case kZodeSaturatedTonesMerged8:
            m = {false, true, 8};
            return true;
        case kZodeDarkAndSaturatedTonesMerged8:
            m = {true, true, 8};
            return true;
        default:
            return false;
    }
}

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
    if (MergedTones m; mergedTones(code, m)) return mergedTonesWords(m);
    return QString();
}

}  // namespace tv
