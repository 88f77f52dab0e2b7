// The rules of the save panel's accessory that need no window: the size
// choices offered for a W x H result and the size a chosen item stands for.
#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

namespace SavePanelModel {

struct SizeItem {
    QString title;  // "<word> (<w> x <h>)"
    QString type;   // "Full", "Half", "LowRes1", "LowRes2", "LowRes3"
    int width = 0;
    int height = 0;
};

// {WidthLoRes1, HeightLoRes1, ... 3}: long sides 1280, 1024 and 800, the
// short side trunc(L x min / max) (portraits and squares: height L).
QVariantMap loResWithAndHeightFromOrig(int width, int height);
// Full Size, Half Size (integer halves), then each Low-res size that needs
// no enlargement; empty when a side is not above 0.
QList<SizeItem> sizeItems(int width, int height);
// The item of the stored type ("SaveWithSizeType"); the Full Size item (0)
// when that type is absent from the menu.
int preselectedIndex(const QList<SizeItem>& items, const QString& storedType);
// The choice that an item title stands for in a W x H menu: Half, a
// Low-res size or else Full; empty when the size found is not above 0.
QVariantMap sizeForTitle(const QString& title, int width, int height);

}  // namespace SavePanelModel
