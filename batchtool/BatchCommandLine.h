// batchrunner's command line: the options read into the batch settings
// dictionary, the input photographs collected, the preset argument checked,
// and the Lightroom export folder removed after the run.
//
// Conventions:
//  - Options begin with "-" and are read from the first argument until the
//    first argument that does not begin with "-"; an option's value is
//    always the next argument, whatever it looks like.
//  - "-iN" reads every digit after "i" as the count ("-i10" takes ten).
//  - "--help" anywhere gives the usage text for standard output and no run.
//  - Start-up errors go to standard error (the `err` text of the result),
//    followed by the usage text; before them, and also when the run may
//    start, `notes` names every -iN path left out because it does not exist
//    and the arguments that -iN's photographs keep from being read; the lines that say why a start
//    cannot go on go to the log sink, the parser's diagnostic lines to the debug sink. Nothing here
//    reads a photograph.
//  - Exit statuses: 0 go on with the run; 1 unknown option, a numeric
//    option without its value or with a value that is not a number or lies
//    outside its range, -bi other than 8 or 16, an -h type other than hdr,
//    exr, tif16, tif32, dng16 and dng32, an -o path that names a folder or
//    has no name, a command word that is the last argument, no photographs
//    and no -f, an argument that is not valid UTF-8, a relative path (-f,
//    -iN, -x, -o) when the working folder's name is not valid UTF-8; -2 the
//    -f path is not a folder, a photograph of the -f folder whose name is
//    not valid UTF-8, no usable photograph; -3 no -x and no -h, or a -x path whose
//    extension is not "xmp" in any case. The shell sees a negative status
//    modulo 256 (-2 as 254).
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>

#include "PrivateFolders.h"

namespace batchtool {

using LogSink = std::function<void(const QString&)>;

struct CommandLine {
    int status = 0;        // 0: the run may start; else main's exit status
    bool help = false;     // "--help": print `out` and exit 0, no run
    QString out;           // text for standard output (the usage for --help)
    QString notes;         // for standard error first, whatever the status: the
                           // -iN paths left out, the arguments not read
    QString err;           // for standard error after the log lines (empty when
                           // none): the reason of an early exit, the usage
    int givenCount = 0;    // photographs given (the -iN paths, or the -f files)
    QStringList missing;   // the -iN paths left out because they do not exist
    QVariantMap settings;  // the batch settings dictionary
    QStringList photos;    // the input photographs, in order
    QString outputPath;    // the -o path (empty when not given)
};

// Reads `args` (without the program name). `log` receives the lines that say
// why the start cannot go on, `debug` the diagnostic lines; null discards
// them.
CommandLine parseCommandLine(const QStringList& args, const LogSink& log = nullptr,
                             const LogSink& debug = nullptr);

// As parseCommandLine, from the arguments as main received them (argv[1] to
// argv[argc - 1]). Paths are carried as UTF-8 text from here on, so an
// argument whose bytes are not valid UTF-8 is refused (status 1) before
// anything is read or written: decoded it would name another path, with
// U+FFFD in place of its bytes. The same holds for the working folder
// under a relative path (see PathBytes).
CommandLine parseArguments(int argc, const char* const* argv, const LogSink& log = nullptr,
                           const LogSink& debug = nullptr);

// The synopsis: every option with its values and the exit statuses.
QString usageText();

// The run's use of the host's export folder, begun as the run takes its
// photographs `photos`: the folder that holds the first one, when that
// folder's own name contains "lrexport2tonvantara" in any case; the
// photographs in it are noted by the files their paths lead to
// (HostExportFolders::beginUse). 0 when it is no such folder.
int takeLightroomExportFolder(const QStringList& photos);
// Ends the run's use `use` (HostExportFolders::endUse): the photographs the
// run took from the folder go, and the folder once nothing else is left;
// a result of this run or an earlier one, a user's file, a link and a
// folder mounted there stay. Logs the removal, what kept the folder and
// why, or the failure; nothing for a folder that was gone already. NotUsed
// for 0.
PrivateFolders::HostFolderEnd removeLightroomExportFolder(int use, const LogSink& log = nullptr);

}  // namespace batchtool
