// Links one room's core library (tv_<room>_core, named by the build) with
// everything it brings in, for the QtCore-only check. While a core holds no
// class it uses QtCore only; a room whose core gains classes gives its check
// a probe that uses them, as shell_core_probe.cpp does.
#include <QString>

int main(int argc, char**) {
    return int(QString::number(argc).size()) - 1;
}
