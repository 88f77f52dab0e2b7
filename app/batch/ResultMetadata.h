// A result's metadata, as every batch copies it: the batch windows and
// batchrunner hand their own copy (their tags differ) to publishWithMetadata,
// which gives the result its final name and accounts for the copy the same
// way for all of them: a result whose metadata could not be copied is still
// a result, named in the report with the cause in words, and counted as a
// warning of the run's final line.
#pragma once

#include <QString>

#include <functional>

#include "BatchCore.h"
#include "FileUtils.h"

namespace tvbatch {

// What one metadata copy did: the tool's status (0 copied) and, when it
// failed, why in words (the file may be named as the tool was given it).
struct MetadataCopy {
    int status = 0;
    QString problem;
    // Said even when the copy was made: a tool was ended on the way (it did
    // not answer) and a new one made the copy.
    QString ended;
};
// Copies the metadata of the photograph `source` into the written file
// `dest` (the unfinished result, reached by its path).
using MetadataCopier = std::function<MetadataCopy(const QString& source, const QString& dest)>;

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

// Gives `pending` its final name, once `copy` put the metadata of `source`
// into it (no copy when `source` is empty). The copy changes the file by its
// path, so it is made only while the file is still this run's. A copy that
// failed hands the report line "## Metadata not copied into <final name>:
// <cause>" to `append`, without its line end (each report places its lines
// its own way), and counts one in `warnings`; the cause names the file by its
// final name, never by the unfinished one the tool knew. The
// final name, or empty with `reason` set when the file is no longer this
// run's or cannot take its name (nothing is reported or counted then). A
// copy made after a tool was ended hands "## Metadata copied into <final
// name> by a new exiftool: <what ended the first>" and counts a warning too.
QString publishWithMetadata(PendingResult& pending, const QString& source,
                            const MetadataCopier& copy,
                            const std::function<void(const QString&)>& append, int& warnings,
                            QString* reason);

}  // namespace tvbatch
