/*
 * Turns the batch tool's arguments into a list of photographs, a nested map of settings and an
 * output path, or into an exit status with the text to print. parseArguments checks the raw bytes
 * and passes text to parseCommandLine, which first scans the options into local variables, then
 * checks paths, photographs and preset in that order, and fills the settings only once the last
 * check has passed. Two further functions mark a host's export folder as in use and end that use;
 * the number returned by the first is what the second takes.
 */
#include "BatchCommandLine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "FileUtils.h"
#include "HostExportFolders.h"
#include "PathBytes.h"

namespace batchtool {
namespace {

// A sink may be empty; the line is then dropped, where calling an empty function would throw.
void say(const LogSink& log, const QString& line) {
    if (log) log(line);
}

// The digits that follow "-i" as one count ("-i10" is ten); 0 when none.
int photoCount(const QString& opt) {
    int count = 0;
    // Starts after "-i" and stops at the first character that is not a digit: "-i12" goes 1, then
    // 1 * 10 + 2 = 12, and "-i3x" gives 3.
    for (qsizetype k = 2; k < opt.size() && opt.at(k).isDigit(); ++k) {
        count = count * 10 + opt.at(k).digitValue();
        // Checked after each digit, so count never exceeds 100000 before the next multiplication
        // and cannot overflow an int.
        if (count > 100000) return 100000;  // more than any command line holds
    }
    return count;
}

// strtol-like reading of a leading integer (0 when there is none), limited to
// the int range so that a huge number cannot overflow.
int toInt(const QString& text) {
    // Characters outside Latin-1 do not become digits here, so strtol stops at them. Text after
    // the number is ignored: "16bit" reads as 16, "abc" as 0.
    const QByteArray b = text.toLatin1();
    long v = std::strtol(b.constData(), nullptr, 10);
    v = std::clamp<long>(v, -2147483647L, 2147483647L);
    return int(v);
}

// The whole text as a decimal number, independent of the locale; false for
// anything else ("abc", "12x", "", "nan").
bool readNumber(const QString& text, bool whole, double* out) {
    bool ok = false;
    // A whole number is parsed as an integer, so "10.5" and "1e2" are refused there, while the
    // decimal reading takes both.
    const double v = whole ? double(text.toLongLong(&ok)) : text.toDouble(&ok);
    if (!ok || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// The values a numeric option takes. The contrast values become the curve's
// fractions -S/100, -D/100, L/100 and H/100, which keep the curve's points
// in order only from 0 to 1; the threshold is on the lightness scale 0..255;
// the shift is a percentage of the size, at least 1; amount and radius take
// the finishing window's ranges.
struct NumberRange {
    // The two characters after the dash: "-sr" is found as 's' and 'r'. Both bounds belong to the
    // range.
    char letter, variant;
    bool whole;
    double lo, hi;
};
// Each option that calls numberOk in parseCommandLine has its row here. The usage text repeats
// these bounds as fixed words, so a change of range has to be made in both places.
constexpr NumberRange kRanges[] = {
    {'a', 'm', true, 1, 100}, {'c', 'd', true, -100, 0}, {'c', 's', true, -100, 0},
    {'c', 'h', true, 0, 100}, {'c', 'l', true, 0, 100},  {'s', 'a', true, 0, 300},
    {'s', 't', true, 0, 255}, {'s', 'r', false, 0, 10},
};

// Null when the option has no row; numberOk takes that as nothing to check.
const NumberRange* rangeOf(QChar letter, QChar variant) {
    for (const NumberRange& r : kRanges)
        if (letter == QLatin1Char(r.letter) && variant == QLatin1Char(r.variant)) return &r;
    return nullptr;
}

const QStringList& hdrTypes() {
    // The error message for -h joins the first five names and adds the last one after "or", so it
    // covers exactly six. A longer list needs that message changed too.
    static const QStringList types = {"hdr", "exr", "tif16", "tif32", "dng16", "dng32"};
    return types;
}

// Why `path` cannot be the -o path: it must name a file, whose folder
// receives the results and whose name names them. Empty when it can.
QString outputProblem(const QString& path) {
    const QFileInfo fi(path);
    // The trailing slash is tested on its own because "out/" means a folder even when none exists
    // yet; isDir() catches an existing folder written without the slash.
    if (path.endsWith(QLatin1Char('/')) || fi.isDir()) return QStringLiteral("names a folder");
    // "out/.jpg" ends here: nothing stands before its last dot, so there is no name to give the
    // results.
    if (fi.completeBaseName().isEmpty()) return QStringLiteral("has no name before its extension");
    return QString();
}

// Past the end this gives a null character, which equals none of the option letters. A lone "-" is
// therefore reported as unknown without reading outside the string.
QChar charAt(const QString& s, int i) {
    return i < s.size() ? s.at(i) : QChar();
}

// The regular files of the folder `folder`, by their names' bytes, read
// with the system's own calls: a name that is not valid UTF-8 comes back as
// it is, for the caller to refuse, not as a U+FFFD stand-in. False when the
// folder cannot be read.
bool regularFiles(const QString& folder, std::vector<PathBytes::Entry>* files) {
    std::vector<PathBytes::Entry> entries;
    // On failure the caller's list is left untouched.
    if (!PathBytes::listFolder(folder, &entries)) return false;
    for (PathBytes::Entry& e : entries)
        if (e.kind == PathBytes::Entry::File) files->push_back(std::move(e));
    return true;
}

}  // namespace

// Serves both as the answer to --help and as the tail of the error texts. The statuses are listed
// as the low eight bits the shell sees: the parser's -2 appears as 254 and its -3 as 253.
QString usageText() {
    return QStringLiteral(
        "Usage: batchrunner [options] -iN photo1 ... photoN\n"
        "       batchrunner [options] -f folder\n"
        "Merges the photographs as one bracketed set, renders it with one preset and\n"
        "saves the result (and, with -h, the merged HDR image).\n"
        "\n"
        "Photographs:\n"
        "  -iN photo...    the next N arguments are the photographs (N: 1, 2, 10, ...)\n"
        "  -f folder       every regular file of the folder (wins over -iN)\n"
        "Preset and output:\n"
        "  -x preset.xmp   the preset file to render with\n"
        "  -o path         the result's file: its folder receives the results, its name\n"
        "                  names them (the extension is replaced by the result type)\n"
        "  -s type         result type: tif (default), jpg or dng\n"
        "  -bi 8|16        bits per channel of the result (default 8)\n"
        "  -ns suffix      added to the result's name\n"
        "  -h type         also save the merged HDR image: hdr, exr, tif16, tif32,\n"
        "                  dng16 or dng32 (-h alone, without -x, saves only that);\n"
        "                  one photograph is not merged and gives no HDR file (the\n"
        "                  report says so)\n"
        "Merge:\n"
        "  -a1, -a2, -a2n  align, with perspective correction (n: no crop)\n"
        "  -a3, -a3n       align without perspective correction (n: no crop)\n"
        "  -am N           align, searching at most N percent of the size (1 to 100,\n"
        "                  default 10)\n"
        "  -g              remove ghosts; Fusion Intensive and Average take no ghost\n"
        "                  mask and leave them (the report says so)\n"
        "  -no, -no1, -no2, -no9   reduce noise\n"
        "Finishing:\n"
        "  -ch N, -cl N    contrast curve: highlights, lights (0 to 100)\n"
        "  -cd N, -cs N    contrast curve: darks, shadows (-100 to 0)\n"
        "  -sa N           sharpening amount in percent (0 to 300)\n"
        "  -sr R           sharpening radius in pixels (0 to 10, default 1)\n"
        "  -st N           sharpening threshold in levels (0 to 255)\n"
        "  -p              accepted and ignored\n"
        "  --help          this text\n"
        "\n"
        "Exit status (as the shell shows it):\n"
        "  0    the run took place and gave its results (with one photograph no HDR\n"
        "       file: see the report)\n"
        "  1    unknown option, missing or refused value, no photographs and no -f,\n"
        "       an argument that is not valid UTF-8, a relative path run from a\n"
        "       folder whose name is not valid UTF-8\n"
        "  255  no output path (-o)\n"
        "  254  the -f folder does not exist, a photograph in it whose name is not\n"
        "       valid UTF-8, or no usable photograph\n"
        "  253  no -x and no -h, a preset that is not .xmp or cannot be read\n"
        "  252  out of memory before the run\n"
        "  251  a fusion preset with fewer than two photographs\n"
        "  250  the run ended without every result it was asked for (see the report)\n"
        "Set TONVANTARA_DEBUG=1 to see the diagnostic lines on standard error; they\n"
        "always go to the system log.\n");
}

// Wrong arguments give status 1 with a message in err, while the later refusals give a negative
// status and log their reason. With several mistakes at once, the first check to fail decides the
// status.
CommandLine parseCommandLine(const QStringList& args, const LogSink& log, const LogSink& debug) {
    CommandLine r;
    // Looked for before the scan, so --help wins wherever it stands, even where it would have been
    // the value of another option.
    if (args.contains(QStringLiteral("--help"))) {
        r.help = true;
        r.out = usageText();
        return r;
    }
    // The program's own name is not in args, hence the one added.
    say(debug, QStringLiteral("argc: %1").arg(args.size() + 1));

    // These starting values are the defaults: an option that is not given leaves its value here,
    // and it goes into the settings unchanged.
    int needAlignment = 0, alignmentType = 0, cropOff = 0, perspective = 1, maxShift = 10;
    int bitDepth = 8;
    int contrastH = 0, contrastL = 0, contrastD = 0, contrastS = 0;
    int sharpenA = 0, sharpenT = 0;
    float sharpenR = 1.0f;
    int needFinishing = 0, noise = 0, removeGhosts = 0;
    QStringList photoArgs;
    QString sourceFolder, presetPath, hdrType, outputPath, resultType, suffix;
    // Kept apart from the texts, because a text alone could not tell an option given with an empty
    // value from one not given.
    bool hasFolder = false, hasPreset = false, hasHdr = false, hasOutput = false, hasResult = false,
         hasSuffix = false;

    const int n = int(args.size());
    int i = 0;
    // Stays -1 when no word without a dash ended the options.
    int stop = -1;
    auto fail = [&](const QString& text) {
        r.status = 1;
        r.err = text + QLatin1Char('\n') + usageText();
        return r;
    };
    // An early exit with a negative status: its line is logged, the usage
    // follows on standard error.
    auto refuse = [&](int status, const QString& line) {
        say(log, line);
        r.status = status;
        r.err = usageText();
        return r;
    };
    QString photoOption;  // the -iN that gave the photographs
    auto unknown = [&](const QString& opt) {
        return fail(QStringLiteral("Unknown option \"%1\".\n").arg(opt));
    };
    // Each turn handles the option at i and moves on by step. For "-bi 16 -i2 a.tif b.tif", i goes
    // 0, 2, 5 and the loop ends with nothing left over.
    while (i < n) {
        const QString opt = args.at(i);
        if (!opt.startsWith(QLatin1Char('-'))) {
            stop = i;
            break;
        }
        const QChar letter = charAt(opt, 1);
        const QChar variant = charAt(opt, 2);
        say(debug, QStringLiteral("opt: %1 - argv[][2]: %2").arg(letter).arg(variant));
        // Only the presence of a next argument counts, not its look. That is what lets "-cd -20"
        // work, and it also means that an option following -x is taken as the preset's path.
        const bool hasValue = i + 1 < n;
        const QString value = hasValue ? args.at(i + 1) : QString();
        // A numeric option standing last has nothing to read: refused, as
        // an unknown option is.
        auto needNumber = [&]() -> bool { return hasValue; };
        auto missing = [&]() {
            return fail(QStringLiteral("Option \"%1\" needs a numeric value.\n").arg(opt));
        };
        // A value that is not a number, or lies outside what the option
        // takes, is refused before anything is read.
        double number = 0;
        // On success the value is left in number, which the option's case then reads, so this call
        // has to come first. For "-cd 20" the reading succeeds, but 20 is above the upper bound 0
        // and the option is refused.
        auto numberOk = [&]() {
            const NumberRange* range = rangeOf(letter, variant);
            return range == nullptr || (readNumber(value, range->whole, &number) &&
                                        number >= range->lo && number <= range->hi);
        };
        // Reached only after numberOk returned false, which it does only for an option with a row,
        // so range is not null here.
        auto outOfRange = [&]() {
            const NumberRange* range = rangeOf(letter, variant);
            // The user's value is filled in last; a "%3" inside it is then not mistaken for a
            // placeholder.
            return fail(QStringLiteral("Option \"%1\" takes %2 from %3 to %4, not \"%5\".\n")
                            .arg(opt, range->whole ? QStringLiteral("a whole number")
                                                   : QStringLiteral("a number"))
                            .arg(range->lo)
                            .arg(range->hi)
                            .arg(value));
        };
        // One for an option standing alone, two when it takes the next argument; -iN sets its own.
        int step = 1;
        // The first letter picks the case, and characters a case does not look at are ignored:
        // "-gx" acts as "-g".
        switch (letter.unicode()) {
            case 'a':
                if (variant == QLatin1Char('1')) {
                    needAlignment = 1;
                    alignmentType = 0;
                } else if (variant == QLatin1Char('2') || variant == QLatin1Char('3')) {
                    needAlignment = 1;
                    alignmentType = 1;
                    // For "-a3n" the result is type 1, perspective 0 and cropOff 1, which the
                    // settings store as Crop 0.
                    if (variant == QLatin1Char('3')) perspective = 0;
                    if (charAt(opt, 3) == QLatin1Char('n')) cropOff = 1;
                } else if (variant == QLatin1Char('m')) {
                    if (!needNumber()) return missing();
                    if (!numberOk()) return outOfRange();
                    needAlignment = 1;
                    // The conversion loses nothing, since the range table admits only whole
                    // numbers for this option.
                    maxShift = int(number);
                    step = 2;
                } else {
                    return unknown(opt);
                }
                say(debug,
                    QStringLiteral("alignType: %1   crop: %2  - perpspective: %3  maxShift: %4")
                        .arg(alignmentType)
                        .arg(1 - cropOff)
                        .arg(perspective)
                        .arg(maxShift));
                break;
            case 'b':
                if (variant != QLatin1Char('i')) return unknown(opt);
                if (!needNumber()) return missing();
                bitDepth = toInt(value);
                if (bitDepth != 8 && bitDepth != 16)
                    return fail(QStringLiteral("Option \"%1\" accepts only 8 or 16, not \"%2\".\n")
                                    .arg(opt, value));
                step = 2;
                break;
            case 'c': {
                // The pointer lets the four contrast options share one set of checks. It is tested
                // before the value, so "-cx" standing last is reported as unknown, not as lacking
                // a number.
                int* target = nullptr;
                if (variant == QLatin1Char('d')) target = &contrastD;
                if (variant == QLatin1Char('h')) target = &contrastH;
                if (variant == QLatin1Char('l')) target = &contrastL;
                if (variant == QLatin1Char('s')) target = &contrastS;
                if (target == nullptr) return unknown(opt);
                if (!needNumber()) return missing();
                if (!numberOk()) return outOfRange();
                *target = int(number);
                // Giving the option is enough to ask for finishing, even with the value 0.
                needFinishing = 1;
                step = 2;
                say(debug, QStringLiteral("contrast: %1 %2 %3 %4")
                               .arg(contrastH)
                               .arg(contrastL)
                               .arg(contrastD)
                               .arg(contrastS));
                break;
            }
            case 'f':
                // Standing last without a value, -f is passed over: hasFolder stays false and the
                // step of 2 ends the loop. -h, -ns, -o, -s and -x behave the same way.
                if (hasValue) {
                    sourceFolder = value;
                    hasFolder = true;
                }
                step = 2;
                break;
            case 'g':
                removeGhosts = 1;
                break;
            case 'h':
                if (hasValue) {
                    if (!hdrTypes().contains(value))
                        return fail(QStringLiteral("Option \"-h\" takes %1 or %2, not \"%3\".\n")
                                        .arg(hdrTypes().mid(0, 5).join(QStringLiteral(", ")),
                                             hdrTypes().last(), value));
                    hdrType = value;
                    hasHdr = true;
                }
                step = 2;
                break;
            case 'i': {
                const int count = photoCount(opt);
                // A later -iN replaces the photographs of an earlier one; they are not added up.
                photoArgs.clear();
                photoOption = opt;
                // Takes what is there when fewer than count arguments follow, and does not look
                // for dashes: "-i3 a.tif -h hdr" takes all three as photographs. The notes on
                // missing photographs then explain where the -h went.
                for (int k = 0; k < count && i + 1 + k < n; ++k) photoArgs << args.at(i + 1 + k);
                step = 1 + int(photoArgs.size());
                say(debug, QStringLiteral("case i:  cntPhotos: %1").arg(photoArgs.size()));
                break;
            }
            case 'n':
                if (variant == QLatin1Char('o')) {
                    const QChar d = charAt(opt, 3);
                    // 100 stands for -no alone and the digit is added to it, so -no2 gives 102.
                    // Another character after "-no" leaves 100.
                    noise = 100;
                    if (d == QLatin1Char('1') || d == QLatin1Char('2') || d == QLatin1Char('9'))
                        noise += d.digitValue();
                } else if (variant == QLatin1Char('s')) {
                    if (hasValue) {
                        suffix = value;
                        hasSuffix = true;
                    }
                    step = 2;
                } else {
                    return unknown(opt);
                }
                break;
            case 'o':
                if (hasValue) {
                    // Checked during the scan, so a path that cannot name the results is refused
                    // before the photographs are looked at.
                    const QString problem = outputProblem(value);
                    if (!problem.isEmpty())
                        return fail(QStringLiteral("Option \"-o\" takes the path of the result "
                                                   "file, such as out/result.jpg; \"%1\" %2.\n")
                                        .arg(value, problem));
                    outputPath = value;
                    hasOutput = true;
                }
                step = 2;
                break;
            case 'p':
                break;
            case 's':
                // Only 'a', 't' and 'r' after the "-s" make a numeric option; anything else sets
                // the result type.
                if (variant == QLatin1Char('a') || variant == QLatin1Char('t')) {
                    if (!needNumber()) return missing();
                    if (!numberOk()) return outOfRange();
                    (variant == QLatin1Char('a') ? sharpenA : sharpenT) = int(number);
                    needFinishing = 1;
                } else if (variant == QLatin1Char('r')) {
                    if (!needNumber()) return missing();
                    if (!numberOk()) return outOfRange();
                    sharpenR = float(number);
                    needFinishing = 1;
                } else if (hasValue) {
                    // Stored as typed: the type is not compared with a list here, unlike the one
                    // for -h.
                    resultType = value;
                    hasResult = true;
                }
                step = 2;
                break;
            case 'x':
                if (hasValue) {
                    presetPath = value;
                    hasPreset = true;
                }
                step = 2;
                break;
            default:
                return unknown(opt);
        }
        i += step;
    }

    // The command word: the first argument after the options, when no
    // photographs came with -iN. It is only logged.
    if (photoArgs.isEmpty()) {
        if (stop >= 0) {
            say(debug, QStringLiteral("command: %1").arg(args.at(stop)));
            say(debug, QStringLiteral("inputFileCount: %1").arg(n - stop - 1));
            // A command word with nothing after it is refused even when -f named a folder: in "-f
            // shots merge" stop is 2 and n is 3.
            if (stop == n - 1)
                return fail(QStringLiteral("At least one input file must be specified.\n"));
        }
        if (!hasFolder) return fail(QStringLiteral("No source folder provided\n"));
    }

    // A relative path is read against the working folder, which Qt turns
    // into text to make the path absolute: from a folder whose name is not
    // valid UTF-8 that would be another folder. Refused before anything is
    // read or written.
    std::vector<std::pair<QString, QString>> paths;  // option, path
    // With a folder the -iN photographs are not used, so their paths are not checked either.
    if (hasFolder)
        paths.emplace_back(QStringLiteral("-f"), sourceFolder);
    else
        for (const QString& p : photoArgs) paths.emplace_back(photoOption, p);
    if (hasPreset) paths.emplace_back(QStringLiteral("-x"), presetPath);
    if (hasOutput) paths.emplace_back(QStringLiteral("-o"), outputPath);
    for (const auto& [option, path] : paths) {
        QString problem;
        if (!PathBytes::absolutePath(path, nullptr, &problem))
            return fail(QStringLiteral("The path \"%1\" (%2) is relative, and %3: batchrunner "
                                       "cannot tell which file it names - give the path from / "
                                       "or run batchrunner from another folder.\n")
                            .arg(path, option, problem));
    }

    if (hasFolder) {
        say(debug,
            QStringLiteral("strSourceFolder: %1 %2").arg(sourceFolder.size()).arg(sourceFolder));
        const QFileInfo folder(sourceFolder);
        if (!folder.exists() || !folder.isDir())
            return refuse(-2, QStringLiteral("No source folder %1 (-f)").arg(sourceFolder));
        // The result of the listing is not looked at: a folder that cannot be read leaves found
        // empty, and the run is refused further down for having no photographs.
        std::vector<PathBytes::Entry> found;
        regularFiles(sourceFolder, &found);
        QStringList names;
        for (const PathBytes::Entry& file : found) {
            // Its path could not be named again from the text: refused
            // before anything is read, rather than left out of the set.
            if (!file.named)
                return refuse(-2, QStringLiteral("The photograph \"%1/%2\" in the source folder "
                                                 "(-f) has a name that is not valid UTF-8: "
                                                 "batchrunner cannot use it - rename it")
                                      .arg(sourceFolder, PathBytes::shown(file.name)));
            names << file.text;
        }
        // Sorting makes the order of the photographs independent of the order in which the folder
        // was listed. Two names that compare equal must give false here, as std::sort requires,
        // hence the strict "< 0".
        std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
            return FileUtils::numericFileSort(a, b) < 0;
        });
        for (const QString& name : names) {
            const QString full = sourceFolder + QLatin1Char('/') + name;
            say(debug, QStringLiteral("chemin %1: %2  -  FileType: NSFileTypeRegular")
                           .arg(r.photos.size())
                           .arg(full));
            // This is the Finder's own metadata file on macOS, a regular file that would otherwise
            // be counted as a photograph.
            if (name != QLatin1String(".DS_Store")) r.photos << full;
        }
    } else {
        // Numbers the log lines only, and counts missing photographs as well.
        int k = 0;
        for (const QString& p : photoArgs) {
            say(debug, QStringLiteral("%1  sourcePhoto: %2 %3").arg(k++).arg(p.size()).arg(p));
            if (QFileInfo::exists(p)) {
                r.photos << p;
                continue;
            }
            // Left out, as before, but named; an option taken for a
            // photograph says how it came to be one.
            r.missing << p;
            QString note = QStringLiteral("%1 does not exist: left out").arg(p);
            if (p.startsWith(QLatin1Char('-')))
                note += QStringLiteral(" (%1 takes the %2 arguments after it as photographs)")
                            .arg(photoOption)
                            .arg(photoCount(photoOption));
            r.notes += note + QLatin1Char('\n');
        }
    }
    // With -iN this counts the photographs named, found or not: three given with one missing make
    // 3 here, while photos holds 2. With a folder the two numbers are equal.
    r.givenCount = hasFolder ? int(r.photos.size()) : int(photoArgs.size());
    // With photographs from -iN, the arguments from the stop position on are
    // never read: said, as an option among them would otherwise be lost
    // without a word.
    if (!photoArgs.isEmpty() && stop >= 0)
        r.notes += QStringLiteral(
                       "Not read: %1 (after %2 and its photographs the options end at "
                       "\"%3\")\n")
                       .arg(args.mid(stop).join(QLatin1Char(' ')), photoOption, args.at(stop));
    // Comes before the preset checks, so a command line lacking both photographs and preset ends
    // with -2, not -3. It also catches the case where every named photograph was missing.
    if (r.photos.isEmpty())
        return refuse(-2, QStringLiteral("No input files received - %1").arg(r.photos.size()));

    // Either option is enough: -h alone still has the merged image to save.
    if (!hasPreset && !hasHdr)
        return refuse(-3, QStringLiteral(
                              "No preset file - use option -x to pass the xmp or XMP preset file"));
    if (hasPreset) {
        // Only the extension is looked at, in capitals or not, so "look.XMP" passes. The file
        // itself is not opened here.
        const QString ext = QFileInfo(presetPath).suffix();
        if (ext.compare(QLatin1String("xmp"), Qt::CaseInsensitive) != 0)
            return refuse(-3, QStringLiteral("Invalid preset file: %1 (%2) - file passed with -x "
                                             "option needs to have XMP extension")
                                  .arg(presetPath, ext));
    }

    // Built in a local map and handed to the result at the end, so none of the refusals above
    // returns partly filled settings.
    QVariantMap s;
    s[QStringLiteral("AlignmentSettings")] =
        QVariantMap{{QStringLiteral("NeedAlignment"), needAlignment},
                    {QStringLiteral("AlignmentType"), alignmentType},
                    {QStringLiteral("Crop"), 1 - cropOff},
                    {QStringLiteral("WithPerspectiveCorrection"), perspective},
                    {QStringLiteral("MaxAlignmentShift"), maxShift}};
    // The noise number is split up again here: 102 gives a need of 1 and a Who of 2, while 100 and
    // 109 both give a Who of 0.
    s[QStringLiteral("NoiseSettings")] = QVariantMap{
        {QStringLiteral("NeedNoiseReduction"), noise > 99 ? 1 : 0},
        {QStringLiteral("NoiseReductionWho"), noise == 101 ? 1 : (noise == 102 ? 2 : 0)},
        {QStringLiteral("NoiseReductionStrength"), 0}};
    s[QStringLiteral("GhostingSettings")] =
        QVariantMap{{QStringLiteral("NeedRemoveGhost"), removeGhosts},
                    {QStringLiteral("GhostingReductionType"), 1},
                    {QStringLiteral("GhostingDetection"), 0},
                    {QStringLiteral("SetInLightroomPlugin"), QStringLiteral("Yes")}};
    s[QStringLiteral("FinishingSettings")] = QVariantMap{
        {QStringLiteral("NeedFinishing"), needFinishing}, {QStringLiteral("ContrastH"), contrastH},
        {QStringLiteral("ContrastL"), contrastL},         {QStringLiteral("ContrastD"), contrastD},
        {QStringLiteral("ContrastS"), contrastS},         {QStringLiteral("SharpenA"), sharpenA},
        {QStringLiteral("SharpenR"), sharpenR},           {QStringLiteral("SharpenT"), sharpenT}};
    s[QStringLiteral("OutputBitDepth")] = bitDepth;
    // The preset, output path, file type, suffix and HDR type are stored only when given, so a
    // missing key means the option was not used. The groups above and the bit depth are always
    // there.
    if (hasPreset) s[QStringLiteral("PresetPath")] = presetPath;
    if (hasOutput) {
        s[QStringLiteral("OutputPath")] = outputPath;
        // One arg() call fills both places, as it replaces every occurrence of the same marker.
        say(debug, QStringLiteral("outputPath char:  %1   - NSString: %1").arg(outputPath));
    }
    if (hasResult) s[QStringLiteral("OutputFileType")] = resultType;
    if (hasSuffix) {
        s[QStringLiteral("OutputFileNameSuffix")] = suffix;
        say(debug, QStringLiteral("suffix: %1").arg(suffix));
    }
    if (hasHdr) s[QStringLiteral("HdrOutputFileType")] = hdrType;
    r.settings = s;
    r.outputPath = outputPath;
    return r;
}

// Converts the arguments one by one and stops at the first that is not valid UTF-8. That happens
// before any option is read, so such an argument is refused even next to --help.
CommandLine parseArguments(int argc, const char* const* argv, const LogSink& log,
                           const LogSink& debug) {
    QStringList args;
    // Starts at 1 to leave out the program's name, so the number in the message below is the
    // argument's place on the command line.
    for (int k = 1; k < argc; ++k) {
        const QByteArrayView bytes(argv[k]);
        QString text;
        if (!PathBytes::toText(bytes, &text)) {
            // Decoded, the argument would name another path (U+FFFD in
            // place of its bytes), one a run could read or write instead.
            CommandLine r;
            r.status = 1;
            r.err = QStringLiteral(
                        "Argument %1, \"%2\", is not valid UTF-8: batchrunner keeps "
                        "paths as UTF-8 text and cannot use a path whose name is not "
                        "valid UTF-8 - rename it.\n\n")
                        .arg(k)
                        .arg(PathBytes::shown(bytes)) +
                    usageText();
            return r;
        }
        args << text;
    }
    return parseCommandLine(args, log, debug);
}

// Returns 0 when there are no photographs or their folder does not carry the export name;
// otherwise it returns the number beginUse gives, to be kept for removeLightroomExportFolder after
// the run. Only the first photograph decides the folder, though the whole list is passed on.
int takeLightroomExportFolder(const QStringList& photos) {
    if (photos.isEmpty()) return 0;
    // absolutePath() gives the folder holding the photograph, also for a relative path, so there
    // is a folder name to test even for a bare "a.tif".
    const QFileInfo photo(photos.first());
    const QString folder = photo.absolutePath();
    // Only the folder's own name counts: a user's folder that merely lies
    // below such a name is never touched.
    const QString name = QFileInfo(folder).fileName();
    // The mark may stand anywhere in the name, in any case: "LRExport2Tonvantara_7/a.tif" matches.
    // For "lrexport2tonvantara/old/a.tif" the name tested is "old", and the result is 0.
    if (!name.contains(QLatin1String("lrexport2tonvantara"), Qt::CaseInsensitive)) return 0;
    return HostExportFolders::beginUse(folder, photos);
}

// Takes the number that takeLightroomExportFolder returned, and passes on how the use ended.
PrivateFolders::HostFolderEnd removeLightroomExportFolder(int use, const LogSink& log) {
    // The program's one removal of a host's folder, the windowed program's
    // too.
    return HostExportFolders::endUse(use, log);
}

}  // namespace batchtool
