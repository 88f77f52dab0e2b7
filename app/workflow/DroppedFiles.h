// The local files of a drag, as the workflow windows that take dropped
// photographs read them, and the operation they offer for it.
#pragma once

#include <QDropEvent>
#include <QMimeData>
#include <QStringList>
#include <QUrl>

// The local paths a drag carries, in order; empty without file names.
inline QStringList droppedLocalPaths(const QMimeData* data) {
    QStringList paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& u : data->urls())
        if (u.isLocalFile()) paths << u.toLocalFile();
    return paths;
}

// Link when the source allows it, else copy, else none.
inline Qt::DropAction offeredDropAction(const QDropEvent* e) {
    if (e->possibleActions() & Qt::LinkAction) return Qt::LinkAction;
    if (e->possibleActions() & Qt::CopyAction) return Qt::CopyAction;
    return Qt::IgnoreAction;
}
