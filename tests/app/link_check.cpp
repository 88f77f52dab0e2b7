// What batchrunner is built from must stay free of windows: the program
// TV_LINKED (a probe linking one core library, or batchrunner itself)
// depends on QtCore, never on QtGui or QtWidgets.
#include "test_support.h"

TEST(QtCoreOnlyLink, NeedsQtCoreButNoGuiLibrary) {
    TV_REQUIRE_TOOL("readelf");
    const tvtest::ToolResult r = tvtest::run_tool({"readelf", "-d", TV_LINKED});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("libQt6Core.so"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libQt6Gui"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libQt6Widgets"), std::string::npos) << r.out;
}
