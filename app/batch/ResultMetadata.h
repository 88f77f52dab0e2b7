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
#include "MetadataCopying.h"

namespace tvbatch {

// What one metadata copy did, its causes in words and the windows' copy
// (MetadataCopying, shared with the document saves).
using MetadataCopying::copyProgramMetadata;
using MetadataCopying::MetadataCopy;
using MetadataCopying::metadataCopyProblem;
// Copies the metadata of the photograph `source` into the written file
// `dest` (the unfinished result, reached by its path).
using MetadataCopier = std::function<MetadataCopy(const QString& source, const QString& dest)>;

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
// A copy ended because its window closed leaves no result: the file goes
// unpublished, and the empty answer's `reason` says why.
QString publishWithMetadata(PendingResult& pending, const QString& source,
                            const MetadataCopier& copy,
                            const std::function<void(const QString&)>& append, int& warnings,
                            QString* reason);

// How long the metadata copy under way may go on once its window closes.
// A run stops after its step, and a result that is kept has its metadata:
// a working exiftool finishes well within this, one that stopped answering
// is ended then rather than at its quiet bound, and its result not kept.
constexpr int kCopyGraceOnCloseMs = 10000;
// The grace in force: kCopyGraceOnCloseMs, or the milliseconds set in the
// environment variable TV_CLOSE_GRACE_MS (as TV_TOOL_WAIT_MS sets the quiet
// bound), so that a test of a copy that finishes does not depend on how
// busy the machine is.
int copyGraceOnCloseMs();
// The end ask of a window run's metadata copy (copyProgramMetadata's
// `endAsked`): true once `stop` has held kStopClosing for
// copyGraceOnCloseMs() while this copy went on. Made anew for each copy.
std::function<bool()> copyEndOnClose(const StopFlag& stop);

}  // namespace tvbatch
