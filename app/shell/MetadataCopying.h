// A metadata copy into a written file as the program's saves make it, and
// why one failed in words: the batch windows and batchrunner name the cause
// in their reports, Save As in a notice.
#pragma once

#include <QString>

#include <functional>

#include "FileUtils.h"

namespace MetadataCopying {

// What one metadata copy did: the tool's status (0 copied) and, when it
// failed, why in words (the file may be named as the tool was given it).
struct MetadataCopy {
    int status = 0;
    QString problem;
    // Said even when the copy was made: a tool was ended on the way (it did
    // not answer) and a new one made the copy.
    QString ended;
    // The copy was ended as the caller asked (its window closed).
    bool endAsked = false;
};
// Why the copy that exiftool answered with `a` into `dest` failed, in words:
// the signal that ended it, the reason it could not start, or what it said,
// with the system's reason in front when it could not write and did not say
// why (found by making a file as large beside `dest`). When it succeeded,
// what it still said, if anything.
QString metadataCopyProblem(const FileUtils::ExifToolAnswer& a, const QString& dest);

// The windows' copy: FileUtils::copyMetadataFrom with the cause in words;
// exiftool is ended once `endAsked` holds (the window closes).
MetadataCopy copyProgramMetadata(const QString& source, const QString& dest,
                                 const std::function<bool()>& endAsked = {});

}  // namespace MetadataCopying
