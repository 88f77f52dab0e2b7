// Paths as the system hands them over: the bytes of the command line, of the
// working folder and of a folder's entry names, turned into the program's
// paths (text) in this one place.
//
// The program keeps every path as text, and Qt gives a path back to the
// system as the UTF-8 bytes of that text. Only bytes that are valid UTF-8
// come back as they were: Qt decodes any other byte as U+FFFD, which names
// another file, one that may exist. So a name whose bytes are not valid
// UTF-8 is never turned into text here; the caller refuses it, in words
// that name it (see shown()), before anything is read or written.
//
// Conventions:
//  - Valid UTF-8 is RFC 3629's: no overlong forms, no surrogates, nothing
//    above U+10FFFF.
//  - A leading U+FEFF is part of a name and stays in its text (Qt's own
//    decoding drops it, which would name another file).
//  - The folder functions read a folder's names with the system's own
//    calls, so a name that is not valid UTF-8 comes back as bytes to be
//    refused, never as a stand-in.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

namespace PathBytes {

// Whether `bytes` are valid UTF-8.
bool isUtf8(QByteArrayView bytes);

// `bytes` as text for a message: each byte that is no part of a valid UTF-8
// character is shown as \xNN. Never a path.
QString shown(QByteArrayView bytes);

// The text of `bytes` when they are valid UTF-8; false otherwise, and
// `text` is left as it was.
bool toText(QByteArrayView bytes, QString* text);

// The working folder as text. False, with `problem` (words that name it:
// "the working folder \"/a/caf\\xe9\" has a name that is not valid UTF-8"),
// when its name is not valid UTF-8 or it cannot be read: then no relative
// path can be resolved against it.
bool workingFolder(QString* folder, QString* problem);

// `path` (text) made absolute against the working folder; an absolute path
// is given back as it is. False, with `problem` as workingFolder() says,
// when `path` is relative and the working folder cannot serve. `absolute`
// may be null (only the check).
bool absolutePath(const QString& path, QString* absolute, QString* problem);

// A command-line argument that names a path: its text made absolute. False,
// with `problem` (words that name the argument), when its bytes are not
// valid UTF-8, or when it is relative and the working folder cannot serve.
bool fromArgument(QByteArrayView bytes, QString* path, QString* problem);

// One entry of a folder.
struct Entry {
    enum Kind { File, Folder, Other };  // Other: links, devices, sockets, pipes
    QByteArray name;                    // the name's bytes
    bool named = false;                 // the name is valid UTF-8
    QString text;                       // its text (empty when not named)
    Kind kind = Other;                  // as lstat gives it: a link is Other
};

// The entries of `folder` but "." and "..", in the system's order. False,
// with errno set, when the folder cannot be read.
bool listFolder(const QString& folder, std::vector<Entry>* entries);

}  // namespace PathBytes
