#include "PresetCategoryMenu.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>

#include "MiscUtilsPresets.h"

namespace PresetCategoryMenu {

QMenu* createCategoryMenuFrom(const QVariantList& entries) {
    auto* menu = new QMenu(QCoreApplication::translate("MiscUtils", "Preset Filter"));
    for (const QString& title : MiscUtilsPresets::categoryMenuTitlesFrom(entries)) {
        if (title.isEmpty())
            menu->addSeparator();
        else {
            // "&" would mark a keyboard mnemonic ("Black & White"): doubled
            // for the display; the category itself is the item's data.
            QAction* item = menu->addAction(QString(title).replace("&", "&&"));
            item->setData(title);
        }
    }
    return menu;
}

}  // namespace PresetCategoryMenu
