#include "RenderingFailures.h"

namespace tv {

QString flatPictureWords() {
    return "the picture is flat: every pixel has the same brightness, so there is no range of "
           "brightness to map";
}

QString pictureRefusalWords(int method, int code) {
    // The Zode Zidezivava stretches between the darkest and the brightest
    // luminance: a picture whose pixels all share one, to within rounding,
    // has nothing to stretch. The rule is the operator's own, so every
    // caller refuses the same pictures.
    if (method == 2 && code == -5) return flatPictureWords();
    if (method == 2 && code == -3)
        return "the picture's brightness statistics are not finite numbers (code -3)";
    return QString();
}

}  // namespace tv
