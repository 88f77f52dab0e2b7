/*
 * Turns control states and typed values into the words, label positions, names, temperatures and
 * sizes the batch sheets use. The functions keep no state and can be called in any order;
 * previewThreads alone reads a user setting. Both white-balance lookups search one table, so menu
 * index and value convert back and forth consistently.
 */
#include "BatchOptionsRules.h"

#include "Keys.h"
#include "UserDefaults.h"

#include <QCoreApplication>

#include <algorithm>

namespace batchwin {

namespace {

QString tr_(const char* text) {
    return QCoreApplication::translate("BatchController", text);
}

// The position is the menu index, so the order must match the menu: 5500 is index 2, 3800 is index
// 6.
constexpr int kWBValues[7] = {0, -1, 5500, 6500, 7500, 2850, 3800};

}  // namespace

QString deghostingWord(int v) {
    if (v < 1) return tr_("None");
    if (v < 20) return tr_("Very Mild");
    if (v < 40) return tr_("Mild");
    if (v < 60) return tr_("Medium");
    if (v < 80) return tr_("Strong");
    return tr_("Very Strong");
}

int deghostingLabelX(int v, int X, int W, int w) {
    if (v < 1) return X;
    if (v >= 80) return X + W - w;
    // v / 20 is an integer division that picks the fifth: v = 45, X = 10, W = 200, w = 40 gives (2
    // + 0.5) * 200 / 5 + 10 - 20 = 90.
    return int((v / 20 + 0.5) * W / 5.0 + X - w / 2.0);
}

int namingOptionFrom(int rowTag, bool shortName, bool numberEnds, bool concatenate) {
    if (rowTag != 0) return concatenate ? 3 : 5;
    // numberEnds counts only together with shortName; alone it still gives option 1.
    if (!shortName) return 1;
    return numberEnds ? 4 : 2;
}

QString namingSample(int option, const QString& suffix) {
    QString stem;
    switch (option) {
        case 1:
            stem = "Set01Evoziviz3from_IMG_3421";
            break;
        case 2:
            stem = "Set01Evoziviz";
            break;
        case 3:
            stem = "IMG_3421_2_3Evoziviz";
            break;
        case 4:
            stem = "Set01";
            break;
        case 5:
            stem = "IMG_3421And3moreEvoziviz";
            break;
        default:
            return QString();
    }
    return stem + suffix + ".jpg";
}

int temperatureForIndex(int index) {
    return index >= 0 && index < 7 ? kWBValues[index] : 0;
}

int indexWBfromTemperature(int value) {
    for (int i = 0; i < 7; ++i)
        if (kWBValues[i] == value) return i;
    return kWBCustom;
}

TemperatureCheck checkTemperature(const QString& typed, int index) {
    TemperatureCheck c;
    const int v = typed.trimmed().toInt();
    // This test must precede the lower limit, which would also catch 0. toInt gives 0 for text
    // that is no number or overflows, so "abc" under Custom is invalid, without an alert text.
    if (v < 1 && index > 1) {
        c.value = 5500;
        c.invalid = true;
    } else if (v <= 1999) {
        c.value = 2000;
        c.alert = tr_("Temperature can not be lower than 2000.  %1 has been replaced by "
                      "2000\r\n\r\n")
                      .arg(v);
    } else if (v > 50000) {
        c.value = 50000;
        c.alert = tr_("Temperature can not be higher than 50000.  %1 has been replaced by "
                      "50000\r\n\r\n")
                      .arg(v);
    } else {
        c.value = v;
    }
    c.text = QString::number(c.value);
    return c;
}

void previewSize(int w, int h, int viewWidth, int& qvW, int& qvH) {
    qvW = qvH = viewWidth;
    if (w < 1 || h < 1) return;
    // 6000 x 4000 in a view of 400 gives 400 x 266. The 64-bit product cannot overflow, and a very
    // narrow picture can get a side of 0.
    if (w > h)
        qvH = int(int64_t(h) * viewWidth / w);
    else
        qvW = int(int64_t(w) * viewWidth / h);
}

int previewThreads() {
    const qint64 cores = UserDefaults::standard().integerForKey(DefaultsKey::kMaxNumberOfCores, 0);
    return int(std::clamp<qint64>(cores, 1, 32));
}

}  // namespace batchwin
