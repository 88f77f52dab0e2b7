/*
 * Turns white-balance choices into kelvin values, titles and per-photograph entries, and runs the
 * small raw conversion behind a preview. An entry is a QVariantMap: entriesFor builds the list in
 * load order and gives each photograph its exposure rank, applyToGroup rewrites title and
 * temperature, and photographsDiffer and entryForRow read the result. Nothing is kept between
 * calls, so the caller owns the list. convertPreview works on a copy of the caller's RawInfo bytes
 * and reports failure as an empty array.
 */
#include "RawWhiteBalance.h"

#include "Keys.h"
#include "UserDefaults.h"
#include "wq_raw.h"
#include "wq_rawconv.h"
#include "wq_rotate.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace RawWhiteBalance {

namespace {

QString trWb(const char* t) {
    return QCoreApplication::translate("RawWhiteBalance", t);
}

// The position is the menu index, so the order must match titles(). Custom has no slot here, which
// is why indexForTemperature answers 7 when nothing matches: 5500 gives 2, 5600 gives 7.
constexpr int kPresetTemperatures[7] = {0, -1, 5500, 6500, 7500, 2850, 3800};

}  // namespace

QStringList titles() {
    return {trWb("As Shot"), trWb("Auto"),     trWb("Daylight"),    trWb("Cloudy"),
            trWb("Shade"),   trWb("Tungsten"), trWb("Fluorescent"), trWb("Custom")};
}

QString multipleTitle() {
    return trWb("Multiple");
}

int temperatureForIndex(int index) {
    return index >= 0 && index < 7 ? kPresetTemperatures[index] : 0;
}

int indexForTemperature(int t) {
    for (int i = 0; i < 7; ++i)
        if (kPresetTemperatures[i] == t) return i;
    return 7;
}

// For typed numbers only: the special values 0 and -1 would both come out as 2000.
int clampTemperature(int k) {
    return std::clamp(k, 2000, 50000);
}

QString exposureLabel(double x, bool french) {
    const double a = std::fabs(x);
    const int i = int(a);
    const double f = a - i;
    // The fraction goes to the nearest of 0, 1/3, 1/2, 2/3 and 1. Step 4 carries into the whole
    // part: 1.8 has f = 0.8, so v = 1 + 1 and the label is "+2 EV".
    const int step = f < 0.3 ? 0 : f < 0.41 ? 1 : f < 0.58 ? 2 : f < 0.7 ? 3 : 4;
    static const double frac[5] = {0, 1.0 / 3, 0.5, 2.0 / 3, 1};
    double v = i + frac[step];
    if (x < 0) v = -v;
    const int D = int(v);
    // A negative whole part brings its own minus from "%d", so the sign stays empty: -1.5 gives
    // "-1 1/2 EV".
    QString sign = v > 0 ? "+" : v == 0 ? " " : "";
    // Between -1 and 0 the integer carries no minus: the sign shows it.
    if (v < 0 && D == 0) sign = "-";
    const QString integer = (D == 0 && step >= 1 && step <= 3) ? " " : QString::asprintf("%d", D);
    static const char* fracText[5] = {"", " 1/3", " 1/2", " 2/3", ""};
    return QString("%1%2%3 %4").arg(sign, integer, fracText[step], french ? "IL" : "EV");
}

QVariantList entriesFor(const std::vector<float>& e, const QString& title, int temperature,
                        bool french) {
    const int n = int(e.size());
    if (n < 1) return {};
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) order[size_t(i)] = i;
    // A stable sort keeps equal exposures in load order, so every photograph has its own
    // repeatable rank.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return e[size_t(a)] < e[size_t(b)]; });
    // With an even count this is the upper of the two middle photographs: index 2 of 4.
    const float ref = e[size_t(order[size_t(n / 2)])];
    QVariantList out;
    for (int i = 0; i < n; ++i) {
        const int pos = int(std::find(order.begin(), order.end(), i) - order.begin());
        // Stops are the base-2 logarithm of the ratio: 0.04 against 0.01 is +2. A zero or negative
        // exposure has no logarithm and is labelled as 0.
        const double x = ref > 0 && e[size_t(i)] > 0 ? std::log2(double(e[size_t(i)]) / ref) : 0;
        QVariantMap m;
        m["IndexOrderedByIncreasingEV"] = pos;
        // The reference photograph is not below itself, so it falls on the overexposed side and
        // group 1 leaves it out.
        m["ExposureSide"] = e[size_t(i)] < ref ? "IsUnderExposed" : "IsOverExposed";
        m["DisplayedEV"] = exposureLabel(x, french);
        m["WhiteBalance"] = title;
        m["Temperature"] = temperature;
        out << m;
    }
    return out;
}

void applyToGroup(QVariantList& entries, int group, const QString& title, int temperature) {
    for (QVariant& v : entries) {
        QVariantMap m = v.toMap();
        const QString side = m.value("ExposureSide").toString();
        const bool match =
            group == 0 || (group == 2 && (side == "IsOverExposed" || side == "IsNormalExposure")) ||
            (group == 1 && side == "IsUnderExposed");
        if (!match) continue;
        m["WhiteBalance"] = title;
        m["Temperature"] = temperature;
        // toMap() returned a copy, so the change reaches the list only through this assignment.
        v = m;
    }
}

// Comparing neighbours is enough, since a list whose neighbours all agree is uniform. Lists of
// zero or one entry give false.
bool photographsDiffer(const QVariantList& entries) {
    for (qsizetype i = 1; i < entries.size(); ++i) {
        const QVariantMap a = entries[i - 1].toMap(), b = entries[i].toMap();
        if (a.value("WhiteBalance") != b.value("WhiteBalance") ||
            a.value("Temperature").toInt() != b.value("Temperature").toInt())
            return true;
    }
    return false;
}

QVariantMap entryForRow(const QVariantList& entries, int row) {
    for (const QVariant& v : entries)
        if (v.toMap().value("IndexOrderedByIncreasingEV").toInt() == row) return v.toMap();
    return {};
}

QSize previewSize(int d, int rw, int rh) {
    if (d < 1 || rw < 1 || rh < 1) return {d, d};
    // The 64-bit product cannot overflow before the division. Side 320 with a 6000 x 4000 raw
    // gives 320 x 213.
    if (rw > rh) return {d, int(int64_t(d) * rh / rw)};
    return {int(int64_t(d) * rw / rh), d};
}

QString lensPlaceholder() {
    return trWb("--- Select a compatible lens ---");
}

QStringList lensMenuItems(const QStringList& exact, const QStringList& compatible) {
    QStringList items = exact;
    if (exact.isEmpty()) items << lensPlaceholder();
    if (!compatible.isEmpty()) items << QString();
    items << compatible;
    return items;
}

// The index counts the whole menu, placeholder and separator included: with no exact match and
// compatible lenses A and B, choosing B stores 3.
int lensIndexOnConfirm(bool boxOn, int selected, const QStringList& items) {
    if (!boxOn || selected < 0 || selected >= items.size()) return -1;
    if (items[selected] == lensPlaceholder() || items[selected].isEmpty()) return -1;
    return selected;
}

QByteArray convertPreview(const QString& path, const QByteArray& rawInfo, QSize size, int outColor,
                          int temperature, QSize* actual) {
    if (size.width() < 10 || size.height() < 10) return {};
    if (rawInfo.size() < qsizetype(sizeof(RawInfo))) return {};
    RawInfo info;
    std::memcpy(&info, rawInfo.constData(), sizeof info);
    const int flip = info.v[18];
    const bool turn = flip == 4 || flip == 5 || flip == 6;
    int w = size.width(), h = size.height();
    // The conversion runs before the turn, so an upright request of 213 x 320 with code 6 is
    // passed as 320 x 213. The buffer holds the same number of bytes either way.
    info.v[2] = turn ? h : w;
    info.v[3] = turn ? w : h;
    RawConvParams p{{2, outColor, temperature, 0}};
    QByteArray px;
    try {
        px = QByteArray(qsizetype(w) * h * 3, '\0');
    } catch (const std::bad_alloc&) {
        return {};
    }
    const UserDefaults& d = UserDefaults::standard();
    const int threads =
        int(std::clamp<qint64>(d.integerForKey(DefaultsKey::kMaxNumberOfCores, 1), 1, 32));
    const int rows =
        raw_convert(threads, QFile::encodeName(path).constData(), &p, &info, 0, 0, px.data());
    if (rows < 1) return {};
    // A preview is written at the asked size (lowered to the image's).
    int cw = info.v[2], ch = info.v[3];
    if (cw < 1 || ch < 1) return {};
    if (turn) {
        QByteArray out(qsizetype(cw) * ch * 3, '\0');
        const int angle = flip == 6 ? 90 : flip == 4 ? -90 : 270;
        // The turn exchanges the sides, so cw and ch are swapped only after wq_rotate has read the
        // unturned size.
        if (wq_rotate(angle, cw, ch, 3, 8, px.constData(), out.data()) < 1) return {};
        std::swap(cw, ch);
        px = out;
    } else {
        // Drops the unused tail when the conversion came out smaller than the buffer allocated for
        // the asked size.
        px.truncate(qsizetype(cw) * ch * 3);
    }
    if (actual) *actual = QSize(cw, ch);
    return px;
}

}  // namespace RawWhiteBalance
