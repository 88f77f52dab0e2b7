// The category filter menu of the preset lists (the menu side of the preset
// catalogue, whose titles MiscUtilsPresets::categoryMenuTitlesFrom gives).
#pragma once

#include <QVariantList>

class QMenu;

namespace PresetCategoryMenu {

// A new menu titled "Preset Filter" (the caller owns it): "All Styles",
// "Compact List", the styles, the method families, "Fusion" when an entry
// has it and the other categories of the entries, with separators between
// the groups. Items carry no action and no shortcut; each item's data is
// its category (its text doubles any "&" so that it shows as written).
QMenu* createCategoryMenuFrom(const QVariantList& entries);

}  // namespace PresetCategoryMenu
