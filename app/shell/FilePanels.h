// Where the program's open and save panels start, and what a save panel
// returns.
//
// A file panel left to itself opens in the program's working folder (the
// folder it was started from: a checkout, the home folder from a
// launcher), which belongs to nothing the user handles. Every panel of the
// program opens instead in the folder that belongs to what it handles,
// chosen here: a document's files in the document's folder (else the
// folder last used for them), presets in the presets folder, photographs
// in the folder they were last taken from. GUI thread.
#pragma once

#include <QString>
#include <QStringList>

class QFileDialog;

namespace FilePanels {

// The first of `places` that is an existing folder; a path that is no
// folder stands for the folder it lies in (a document's file, even one
// that has gone since); a relative or empty path names nothing. None: the
// home folder.
QString startFolder(const QStringList& places);
// The user presets folder (the folder the preset lists read), made when it
// is missing.
QString presetsFolder();

// Makes `panel` one of ours: the toolkit's own widgets (which tests and the
// program's colour scheme reach), opened in startFolder(places). A
// document's files: {the document's path, the folder last used for them};
// presets: {presetsFolder()}.
void prepare(QFileDialog& panel, const QStringList& places);

// Makes a save panel write the file its name field names. The panel's list
// keeps a file selected while code changes the field (a format pop-up that
// changes the extension), and the toolkit then returns, and asks about
// replacing, the selected file instead of the named one; a selected file
// the field no longer names is let go as the field changes.
void followNameField(QFileDialog& panel);

}  // namespace FilePanels
