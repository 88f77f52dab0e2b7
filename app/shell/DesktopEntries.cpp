/*
 * Finds installed applications through their desktop entry files and turns an entry into a
 * command. The folder list feeds the search, which reads each file and keeps those that match a
 * wanted type. Starting reads the chosen file again, splits its Exec value, puts the file path in
 * and launches the result detached. No state is kept between calls, so an entry changed on disk
 * counts from the next call.
 */
#include "DesktopEntries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTextStream>

namespace {

// Splits an Exec value into arguments: blanks separate them outside double
// quotes; inside quotes a backslash escapes the next character.
QStringList splitExec(const QString& exec) {
    // `any` records that quotes were opened, so that "" still yields an empty argument. A quoted
    // part joins the text it touches: a"b c"d becomes the single argument ab cd.
    QStringList args;
    QString cur;
    bool inQuotes = false, any = false;
    for (int i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (inQuotes) {
            if (c == '\\' && i + 1 < exec.size()) {
                cur += exec[++i];
            } else if (c == '"') {
                inQuotes = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            inQuotes = true;
            any = true;
        } else if (c == ' ' || c == '\t') {
            if (any || !cur.isEmpty()) args << cur;
            cur.clear();
            any = false;
        } else {
            cur += c;
        }
    }
    if (any || !cur.isEmpty()) args << cur;
    return args;
}

// The value of a key with the escapes of the format undone.
QString unescapeValue(const QString& v) {
    // Runs before splitExec, so an Exec value is unescaped twice: two backslashes and a $ inside
    // quotes become \$ here and $ there. An unknown escape loses its backslash, and a lone one at
    // the end stays.
    QString out;
    for (int i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            const QChar n = v[++i];
            out += n == 's' ? QChar(' ') : n == 'n' ? QChar('\n') : n == 't' ? QChar('\t') : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

}  // namespace

namespace DesktopEntries {

std::optional<DesktopEntry> read(const QString& path) {
    QFile f(path);
    // Entries are small; a huge file is not one.
    if (f.size() > 1 << 20 || !f.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
    QTextStream in(&f);
    bool inGroup = false, seen = false;
    DesktopEntry e;
    e.path = path;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        if (line.startsWith('[')) {
            // Any other group header switches reading off again; otherwise the Name and Exec of a
            // later action group would overwrite the entry's own.
            inGroup = line == "[Desktop Entry]";
            seen = seen || inGroup;
            continue;
        }
        if (!inGroup) continue;
        const int eq = line.indexOf('=');
        // Skips lines without "=" and lines with nothing before it.
        if (eq <= 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == "Name") {
            e.name = unescapeValue(value);
        } else if (key == "Exec") {
            e.exec = unescapeValue(value);
        } else if (key == "MimeType") {
            e.mimeTypes = value.split(';', Qt::SkipEmptyParts);
        } else if (key == "Hidden") {
            e.hidden = value == "true";
        }
    }
    if (!seen) return std::nullopt;
    return e;
}

QStringList applicationFolders() {
    QStringList bases;
    const QString home = qEnvironmentVariable("XDG_DATA_HOME");
    bases << (home.isEmpty() ? QDir::homePath() + "/.local/share" : home);
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty()) dirs = "/usr/local/share:/usr/share";
    for (const QString& d : dirs.split(':', Qt::SkipEmptyParts)) bases << d;
    QStringList folders;
    for (const QString& b : bases) folders << QDir::cleanPath(b + "/applications");
    // The first occurrence stays, which keeps the order of precedence entriesFor relies on.
    // cleanPath came first, so /usr/share and /usr/share/ count as one folder.
    folders.removeDuplicates();
    return folders;
}

QList<DesktopEntry> entriesFor(const QStringList& mimeTypes, const QStringList& folders) {
    QList<DesktopEntry> out;
    QSet<QString> names;
    for (const QString& folder : folders) {
        const QFileInfoList files =
            QDir(folder).entryInfoList({"*.desktop"}, QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo& fi : files) {
            if (names.contains(fi.fileName())) continue;
            // Noted before the file is read or judged: a hidden or unsuitable entry in an earlier
            // folder thus also masks its namesake in the later ones.
            names.insert(fi.fileName());
            const std::optional<DesktopEntry> e = read(fi.filePath());
            if (!e || e->hidden || e->exec.trimmed().isEmpty()) continue;
            bool opens = false;
            for (const QString& m : mimeTypes) opens = opens || e->mimeTypes.contains(m);
            if (opens) out << *e;
        }
    }
    return out;
}

QStringList commandFor(const DesktopEntry& entry, const QString& filePath) {
    QStringList out;
    bool usedFile = false;
    // The line is split before the path goes in, so blanks or quotes in the path cannot break it
    // up: --open=%f with /a b.png gives the one argument --open=/a b.png.
    for (const QString& arg : splitExec(entry.exec)) {
        if (arg == "%f" || arg == "%F" || arg == "%u" || arg == "%U") {
            out << filePath;
            usedFile = true;
            continue;
        }
        QString a;
        for (int i = 0; i < arg.size(); ++i) {
            // A % at the very end of an argument has no code after it and is kept as it stands.
            if (arg[i] != '%' || i + 1 >= arg.size()) {
                a += arg[i];
                continue;
            }
            const QChar code = arg[++i];
            if (code == '%') {
                a += '%';
            } else if (code == 'f' || code == 'F' || code == 'u' || code == 'U') {
                a += filePath;
                usedFile = true;
            }
            // Every other code (%i, %c, %k and the deprecated ones) is dropped.
        }
        // An argument that was nothing but a dropped code, such as %i, vanishes instead of
        // reaching the program as an empty one.
        if (!a.isEmpty()) out << a;
    }
    if (out.isEmpty()) return {};
    if (!usedFile) out << filePath;
    return out;
}

bool startWith(const QString& desktopFile, const QString& filePath) {
    const std::optional<DesktopEntry> e = read(desktopFile);
    if (!e || e->hidden) return false;
    QStringList cmd = commandFor(*e, filePath);
    if (cmd.isEmpty()) return false;
    // What remains in cmd after this is the argument list, passed on as it is with no shell to
    // interpret it.
    const QString program = cmd.takeFirst();
    return QProcess::startDetached(program, cmd);
}

}  // namespace DesktopEntries
