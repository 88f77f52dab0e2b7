/*
 * Lists the settings held in a document's XMP block as pairs of labels, a bold name beside a plain
 * value. Loading builds a template window; the load hook then reads the block, turns it into rows
 * and creates labels sized by measuring their texts. The flag closesItself_ ties the steps
 * together: it is raised before the block is read and lowered once there are rows, so each early
 * return leaves it raised. Showing therefore has to load the window first and look at the flag
 * afterwards.
 */
#include "EmbeddedSettings.h"

#include "AppPaths.h"
#include "InspectionCommon.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "wq_xmp.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>

#include <algorithm>

namespace {
// The template row's frames: rows go downwards from them.
constexpr int kLabelX = 16, kLabelW = 180, kValueX = 204, kValueW = 120;
constexpr int kRowY = 48, kRowH = 16, kBottom = 20, kWidth = 340;
}  // namespace

EmbeddedSettings::EmbeddedSettings(QObject* parent) : IEmbeddedSettings(parent) {}

QWidget* EmbeddedSettings::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName("embeddedSettingsWindow");
    w->setWindowTitle(tr("HDR Settings - ") + Inspection::displayName(document()));
    txtMethod_ = new QLabel(w);
    txtMethod_->setObjectName("txtMethod");
    txtMethod_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    QFont big = txtMethod_->font();
    big.setBold(true);
    big.setPointSize(13);
    txtMethod_->setFont(big);
    txtMethod_->setGeometry(kLabelX, 14, kWidth - 2 * kLabelX, 22);
    // This pair marks the place of the first row. windowDidLoad empties both labels and lays newly
    // made ones from the same corner downwards.
    lblSettingName_ = new QLabel(w);
    lblSettingName_->setObjectName("lblSettingName");
    lblSettingName_->setGeometry(kLabelX, kRowY, kLabelW, kRowH);
    txtSettingValue_ = new QLabel(w);
    txtSettingValue_->setObjectName("txtSettingValue");
    txtSettingValue_->setGeometry(kValueX, kRowY, kValueW, kRowH);
    w->resize(kWidth, kRowY + kRowH + kBottom);
    return w;
}

void EmbeddedSettings::windowDidLoad() {
    titleWithDocumentName([](const QString& name) { return tr("HDR Settings - ") + name; });
    lblSettingName_->clear();
    txtSettingValue_->clear();
    rows_.clear();
    closesItself_ = true;
    const auto* doc = qobject_cast<const MyDocument*>(document());
    if (!doc) return;
    // The final XMP wins; the original one is read when the final one is empty.
    QByteArray xmp = !doc->xmpFinalData().isEmpty() ? doc->xmpFinalData() : doc->xmpOrigData();
    // This return also protects back() just below, which needs a non-empty array.
    if (xmp.isEmpty()) return;
    // The reader scans a NUL-terminated text.
    if (xmp.back() != '\0') xmp.append('\0');
    float settings[60] = {0};
    char lens[256] = {0};
    int method = doc->processingMethod();
    // A document opened from a file may not know the method its settings
    // name; the settings block itself says it, as when the document chose
    // to open this window.
    if (Inspection::methodName(method).isEmpty())
        method = get_settings_from_xmp(-1, int32_t(xmp.size()), xmp.constData(), lens, nullptr);
    const int r =
        get_settings_from_xmp(method, int32_t(xmp.size()), xmp.constData(), lens, settings);
    // A negative result is logged and ends the load with the flag still raised; 0 and above count
    // as read.
    if (r < 0) {
        AppPaths::logLine(QString("get_settings_from_xmp failed with error: %1").arg(r));
        return;
    }
    rows_ = Inspection::settingRows(method, settings);
    if (rows_.empty()) return;
    closesItself_ = false;
    txtMethod_->setText(Inspection::methodName(method));

    MiscUtils m;
    m.setColorSchemeForWindows({window()});
    const bool dark = m.isDark();
    const QColor back = dark ? m.backDarkColor() : m.backLightWindowColor();
    const QColor text = dark ? m.frontLightColor() : m.frontDarkColor();
    QFont bold = window()->font();
    bold.setPointSize(11);
    bold.setBold(true);
    QFont plain = bold;
    plain.setBold(false);
    // The columns and rows take what their longest texts need in the
    // system's font, never less than the template's frames.
    const QFontMetrics boldMetrics(bold), plainMetrics(plain);
    // The widths start at the template's and can only grow. A label that measures 200 gives labelW
    // = 206 instead of 180, and the values then start at 16 + 206 + 8 = 230 instead of 204.
    int labelW = kLabelW, valueW = kValueW;
    for (const auto& row : rows_) {
        labelW = std::max(labelW, boldMetrics.horizontalAdvance(row.label) + 6);
        valueW = std::max(valueW, plainMetrics.horizontalAdvance(row.value) + 6);
    }
    const int rowH = std::max({kRowH, boldMetrics.height() + 2, plainMetrics.height() + 2});
    const int valueX = kLabelX + labelW + (kValueX - kLabelX - kLabelW);
    const int width = std::max(kWidth, valueX + valueW + kLabelX);
    const int step = rowH + 15;
    const int n = int(rows_.size());
    // Rows are counted from top to top, so n rows take n - 1 steps and one row height. Three rows
    // of height 16 have a step of 31 and give 62 + 16 + 17 + 48 = 143.
    window()->resize(width, step * (n - 1) + rowH + 17 + kRowY);
    txtMethod_->setGeometry(kLabelX, 14, width - 2 * kLabelX, 22);
    for (int i = 0; i < n; ++i) {
        auto* label = new QLabel(rows_[size_t(i)].label, window());
        label->setObjectName(QString("settingLabel%1").arg(i));
        label->setGeometry(kLabelX, kRowY + i * step, labelW, rowH);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setFont(bold);
        auto* value = new QLabel(rows_[size_t(i)].value, window());
        value->setObjectName(QString("settingValue%1").arg(i));
        value->setGeometry(valueX, kRowY + i * step, valueW, rowH);
        value->setFont(plain);
        for (QLabel* l : {label, value}) {
            // Without a valid background colour the label stays unfilled and the window shows
            // through.
            l->setAutoFillBackground(back.isValid());
            QPalette pal = l->palette();
            if (back.isValid()) pal.setColor(QPalette::Window, back);
            l->setPalette(pal);
            Inspection::setTextColour(l, text);
        }
    }
    Inspection::setTextColour(txtMethod_, text);
}

void EmbeddedSettings::showWindow() {
    // Called for its effect: the window is loaded here, which runs windowDidLoad and settles
    // closesItself_ before it is tested.
    window();
    if (closesItself_) {
        // May release this controller: nothing of it is used afterwards.
        close();
        return;
    }
    IEmbeddedSettings::showWindow();
}
