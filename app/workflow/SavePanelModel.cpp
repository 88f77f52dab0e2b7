/*
 * Turns an image's dimensions into the save panel's size choices and turns a chosen title back
 * into dimensions. sizeForTitle rebuilds the list that sizeItems made and compares titles, so both
 * calls need the same width, height and interface language. No state is kept between calls.
 */
#include "SavePanelModel.h"

#include "Keys.h"
#include <QCoreApplication>

#include <algorithm>

namespace {

// Translations are looked up under this context, so changing the string would lose them.
QString tr(const char* text) {
    return QCoreApplication::translate("WQWindowController", text);
}

QString sizeTitle(const QString& word, int w, int h) {
    return QString("%1 (%2 x %3)").arg(word).arg(w).arg(h);
}

}  // namespace

namespace SavePanelModel {

QVariantMap loResWithAndHeightFromOrig(int width, int height) {
    const float r = float(std::min(width, height)) / float(std::max(width, height));
    const int sides[3] = {1280, 1024, 800};
    QVariantMap table;
    for (int i = 0; i < 3; ++i) {
        const int l = sides[i];
        // For 3000 x 2000, r is about 0.667 and the sizes are 1280 x 853, 1024 x 682 and 800 x
        // 533.
        const int s = int(float(l) * r);
        const bool landscape = width > height;
        table[QString("WidthLoRes%1").arg(i + 1)] = landscape ? l : s;
        table[QString("HeightLoRes%1").arg(i + 1)] = landscape ? s : l;
    }
    return table;
}

QList<SizeItem> sizeItems(int width, int height) {
    QList<SizeItem> items;
    if (width <= 0 || height <= 0) return items;
    items.push_back({sizeTitle(tr("Full Size"), width, height), "Full", width, height});
    items.push_back(
        {sizeTitle(tr("Half Size"), width / 2, height / 2), "Half", width / 2, height / 2});
    const QVariantMap lo = loResWithAndHeightFromOrig(width, height);
    for (int i = 1; i <= 3; ++i) {
        const int w = lo.value(QString("WidthLoRes%1").arg(i)).toInt();
        const int h = lo.value(QString("HeightLoRes%1").arg(i)).toInt();
        // 1100 x 700 skips LowRes1 but keeps LowRes2 (1024 x 651), so an item's position doesn't
        // give its number.
        if (width >= w && height >= h)
            items.push_back({sizeTitle(tr("Low-res"), w, h), QString("LowRes%1").arg(i), w, h});
    }
    return items;
}

int preselectedIndex(const QList<SizeItem>& items, const QString& storedType) {
    for (int i = 0; i < items.size(); ++i)
        if (items[i].type == storedType) return i;
    return 0;
}

QVariantMap sizeForTitle(const QString& title, int width, int height) {
    SizeItem found{QString(), "Full", width, height};
    for (const SizeItem& item : sizeItems(width, height))
        if (item.title == title && item.type != "Full") found = item;
    // Half of a 1-pixel side is 0, which ends here as an empty map.
    if (found.width <= 0 || found.height <= 0) return {};
    return {{"WidthForSaving", found.width},
            {"HeightForSaving", found.height},
            {DefaultsKey::kSaveWithSizeType, found.type}};
}

}  // namespace SavePanelModel
