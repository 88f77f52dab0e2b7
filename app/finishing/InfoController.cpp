/*
 * Builds the properties window as a two-column grid of captions and values, then fills the values
 * from the document. The object names set in loadWindow are the link between the two steps:
 * windowDidLoad finds each label again through field() and writes a text formatted by the
 * Inspection helpers. Capture data come from fixed places in the document's metadata block, the
 * dynamic range from its log histogram. Rows without data show a dash, or stay blank for the
 * dynamic range.
 */
#include "InfoController.h"

#include "InspectionCommon.h"
#include "InspectionModel.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "WQBitmap.h"

#include <QGridLayout>
#include <QLabel>

#include <cstring>

namespace {
// Where the capture data sit in the 240-byte metadata block.
constexpr int kModelOffset = 92, kModelLength = 64;
// The date begins right after the model, 92 + 64 = 156, and ends before byte 176, so both fields
// lie within the 240 bytes windowDidLoad requires.
constexpr int kDateOffset = 156, kDateLength = 20;
}  // namespace

InfoController::InfoController(QObject* parent) : IInfoController(parent) {
    setClosesOnEscape(true);
}

// The name must be one that loadWindow gave to a label; findChild returns null for any other.
QLabel* InfoController::field(const QString& name) {
    return window()->findChild<QLabel*>(name);
}

QWidget* InfoController::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName("imagePropertyWindow");
    w->setWindowTitle(tr("Image Properties - ") + Inspection::displayName(document()));
    auto* grid = new QGridLayout(w);
    grid->setContentsMargins(20, 16, 24, 18);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    const struct {
        const char* caption;
        const char* name;
    } rows[] = {
        {"Width:", "txtWidth"},       {"Height:", "txtHeight"},     {"Color depth:", "txtDepth"},
        {"Exposure:", "txtExposure"}, {"Aperture:", "txtAperture"}, {"ISO:", "txtISO"},
        {"Camera:", "txtModel"},      {"Date:", "txtDate"},         {"Dynamic range:", "txtDR"},
    };
    int r = 0;
    for (const auto& row : rows) {
        auto* caption = new QLabel(tr(row.caption), w);
        caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // This caption alone is named, because windowDidLoad has to find it again to recolour it.
        if (std::strcmp(row.name, "txtDR") == 0) caption->setObjectName("lblDR");
        auto* value = new QLabel(w);
        value->setObjectName(row.name);
        value->setMinimumWidth(200);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(caption, r, 0);
        grid->addWidget(value, r, 1);
        ++r;
    }
    return w;
}

double InfoController::getDR() const {
    const auto* doc = qobject_cast<const MyDocument*>(document());
    if (!doc) return 0;
    return Inspection::getDR(doc->histo32(), doc->pixMin(), doc->pixMax());
}

void InfoController::windowDidLoad() {
    MiscUtils().setColorSchemeForWindows({window()});
    titleWithDocumentName([](const QString& name) { return tr("Image Properties - ") + name; });
    const auto* doc = qobject_cast<const MyDocument*>(document());
    if (!doc) return;
    const bool is32 = doc->bps() == 32;
    // Without a bitmap the sample count is 0, which depthBits takes as three samples: a 16-bit
    // document then reads as 48 bits.
    const int spp = doc->imageDataLDR() ? doc->imageDataLDR()->samplesPerPixel : 0;
    field("txtWidth")->setText(QString::number(doc->wImage()));
    field("txtHeight")->setText(QString::number(doc->hImage()));
    field("txtDepth")->setText(Inspection::depthText(Inspection::depthBits(doc->bps(), spp)));
    double dr = 0;
    const QByteArray& exif = doc->exifInfo();
    // The size test guards both the copy of the leading integers and the text fields further into
    // the block.
    if (is32 || doc->isResult() || exif.size() < 240) {
        // The histogram is logarithmic from pixMin upwards, so a range exists only when pixMin is
        // above 0; otherwise dr stays 0 and its row blank.
        if (is32 && doc->pixMin() > 0) dr = getDR();
        for (const char* n : {"txtExposure", "txtAperture", "txtISO", "txtModel", "txtDate"})
            field(n)->setText("-");
    } else {
        int32_t v[6];
        // Copies the first 24 bytes as six integers in the machine's byte order; memcpy needs no
        // alignment of the byte array.
        std::memcpy(v, exif.constData(), sizeof v);
        field("txtExposure")->setText(Inspection::exposureText(v[0], v[1]));
        field("txtAperture")->setText(Inspection::apertureText(v[2], v[3]));
        field("txtISO")->setText(Inspection::isoText(v[5]));
        field("txtModel")
            ->setText(Inspection::asciiField(exif.constData() + kModelOffset, kModelLength));
        field("txtDate")->setText(
            Inspection::asciiField(exif.constData() + kDateOffset, kDateLength));
    }
    if (dr != 0) {
        field("txtDR")->setText(Inspection::dynamicRangeText(dr));
        // The caption follows the scheme's text colour so it reads on both.
        MiscUtils m;
        Inspection::setTextColour(window()->findChild<QLabel*>("lblDR"),
                                  m.isDark() ? m.frontLightColor() : m.frontDarkColor());
    } else {
        field("txtDR")->setText("");
    }
}
