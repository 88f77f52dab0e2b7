/*
 * Turns the raw bytes of file names and arguments into text without silently altering them.
 * characterLength() decides what is valid UTF-8: toText() refuses anything else, while shown()
 * escapes the bad bytes for messages. fromArgument() decodes first and then makes the path
 * absolute against the working folder, and listFolder() keeps the raw name of an entry even when
 * it has no text.
 */
#include "PathBytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStringDecoder>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace PathBytes {
namespace {

// The length of the valid UTF-8 character at `p` (of `n` bytes left), 0
// when none starts there.
qsizetype characterLength(const unsigned char* p, qsizetype n) {
    const unsigned c = p[0];
    if (c < 0x80) return 1;
    // The bound is tested before the byte is read, so a character cut off at the end counts as
    // invalid.
    auto tail = [&](qsizetype k, unsigned lo, unsigned hi) {
        return k < n && p[k] >= lo && p[k] <= hi;
    };
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (c >= 0xc2 && c <= 0xdf) return tail(1, 0x80, 0xbf) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        // E0: no overlong form; ED: no surrogate.
        const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        return tail(1, lo, hi) && tail(2, 0x80, 0xbf) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        // F0: no overlong form; F4: nothing above U+10FFFF.
        const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        return tail(1, lo, hi) && tail(2, 0x80, 0xbf) && tail(3, 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

// Valid bytes as text, a leading U+FEFF kept.
QString decode(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

}  // namespace

bool isUtf8(QByteArrayView bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    for (qsizetype k = 0; k < n;) {
        const qsizetype length = characterLength(p + k, n - k);
        if (length == 0) return false;
        k += length;
    }
    return true;
}

QString shown(QByteArrayView bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype n = bytes.size();
    QString out;
    for (qsizetype k = 0; k < n;) {
        if (const qsizetype length = characterLength(p + k, n - k); length > 0) {
            out += decode(bytes.sliced(k, length));
            k += length;
            continue;
        }
        // One bad byte is written and skipped, then reading resumes at the next: E2 82 41 becomes
        // \xe2\x82A, since 41 cannot complete the character.
        out += QStringLiteral("\\x%1").arg(uint(p[k]), 2, 16, QLatin1Char('0'));
        ++k;
    }
    return out;
}

bool toText(QByteArrayView bytes, QString* text) {
    if (!isUtf8(bytes)) return false;
    *text = decode(bytes);
    return true;
}

bool workingFolder(QString* folder, QString* problem) {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
        *problem = QStringLiteral("the working folder cannot be read (%1)")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const QByteArray bytes(cwd);
    std::free(cwd);
    // Linux gives "(unreachable)/..." for a folder outside this process's
    // root: no path leads there.
    if (!bytes.startsWith('/')) {
        *problem = QStringLiteral("the working folder \"%1\" cannot be reached").arg(shown(bytes));
        return false;
    }
    if (!toText(bytes, folder)) {
        *problem = QStringLiteral("the working folder \"%1\" has a name that is not valid UTF-8")
                       .arg(shown(bytes));
        return false;
    }
    return true;
}

bool absolutePath(const QString& path, QString* absolute, QString* problem) {
    // An absolute path succeeds even where the working folder cannot be read.
    if (path.startsWith(QLatin1Char('/'))) {
        if (absolute != nullptr) *absolute = path;
        return true;
    }
    QString folder;
    if (!workingFolder(&folder, problem)) return false;
    // The root folder already ends in a slash: a.jpg becomes /a.jpg there, and /home/a.jpg in
    // /home.
    if (absolute != nullptr)
        *absolute =
            folder.endsWith(QLatin1Char('/')) ? folder + path : folder + QLatin1Char('/') + path;
    return true;
}

bool fromArgument(QByteArrayView bytes, QString* path, QString* problem) {
    QString text;
    if (!toText(bytes, &text)) {
        *problem = QStringLiteral("\"%1\" is not valid UTF-8").arg(shown(bytes));
        return false;
    }
    QString why;
    if (!absolutePath(text, path, &why)) {
        *problem = QStringLiteral("\"%1\" is a relative path, and %2").arg(text, why);
        return false;
    }
    return true;
}

bool listFolder(const QString& folder, std::vector<Entry>* entries) {
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr) return false;
    // readdir() returns null both at the end and on an error; errno alone tells them apart, so it
    // is cleared beforehand.
    errno = 0;
    while (const struct dirent* e = ::readdir(dir)) {
        Entry entry;
        entry.name = QByteArray(e->d_name);
        if (entry.name == "." || entry.name == "..") continue;
        entry.named = toText(entry.name, &entry.text);
        struct stat st {};
        // Links are not followed: a symbolic link keeps the entry's initial kind, as does an entry
        // whose fstatat() fails.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode)) entry.kind = Entry::File;
            if (S_ISDIR(st.st_mode)) entry.kind = Entry::Folder;
        }
        entries->push_back(std::move(entry));
        // fstatat() may have set errno, which would make a normal end look like a failure.
        errno = 0;
    }
    // Saved because closedir() may change errno, which the caller can read after a false; entries
    // appended before the error stay in the list.
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0;
}

}  // namespace PathBytes
