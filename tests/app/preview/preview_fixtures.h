// Real documents for the preview tests: a Radiance file of
// ../shared/testdata/hdr, and the Venice bracket merged by the engine with
// the low-resolution copies the merge keeps for the preview.
#pragma once

#include <QByteArray>
#include <QList>
#include <QVariantMap>

#include <vector>

namespace previewtest {

struct Doc {
    int w = 0, h = 0, count = 1;
    QByteArray rgbe;
    QByteArray photos;  // the low-resolution copies, 8-bit, one after another
    std::vector<float> evs;
    // The image's mean as the document keeps it (hdrMinMax), which exposes
    // the "Original" of a single image.
    float average = 0.5f;
};

// The Venice bracket at full size merged by the merge driver with
// deghosting: automatic (no regions) or the user's regions, each a w x h
// 1-bit mask assigned to a photograph. `ghosts` is the merge's ghosting-mask
// dictionary, `full` the photographs one after another (the document's
// source dump).
struct DeghostedDoc {
    Doc doc;
    QVariantMap ghosts;
    QByteArray full;
};
DeghostedDoc mergeVeniceDeghosted(const QList<QByteArray>& regions = {},
                                  const QList<int>& photos = {});

// Empty rgbe when the file cannot be read.
Doc readHdr(const char* name);
// Empty rgbe when the bracket cannot be decoded or merged; `denom` reduces
// the photographs in the decoder.
Doc mergeVenice(int denom = 2);

}  // namespace previewtest
