// The words for a rendering that refused a picture because of the picture
// itself, the same in every place that reports it: the batches, batchrunner,
// the live preview and Process.
#pragma once

#include <QString>

namespace tv {

// "the picture is flat: ...": why a picture without a range of brightness
// is refused, by the renderings and by the saves that map its range.
QString flatPictureWords();

// What an operator's result `code` says of the picture a rendering with
// `method` was given, for the codes whose meaning is the picture's: Zode
// Zidezivava's -5 (flat to within rounding), -3 (its brightness statistics
// are not finite numbers) and -6 to -11 (an 8- or 16-bit photograph with a
// range that its conversion made flat: the words say which tones it read as
// one, and where they lie at the photograph's depth). Empty for any other
// method or code: -5 of another method means something else.
QString pictureRefusalWords(int method, int code);

}  // namespace tv
