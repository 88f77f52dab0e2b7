// Links the workflow room's core with the classes it holds, for the
// QtCore-only check.
#include "SavePanelModel.h"

int main(int argc, char**) {
    return SavePanelModel::sizeItems(argc * 1100, 800).isEmpty() ? 1 : 0;
}
