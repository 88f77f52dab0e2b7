// The batch engine stays usable by batchrunner: a program linking
// tv_batch_core depends on QtCore, never on QtGui or QtWidgets.
#include "test_support.h"

TEST(BatchCoreLink, NeedsQtCoreButNoGuiLibrary) {
    TV_REQUIRE_TOOL("readelf");
    const tvtest::ToolResult r = tvtest::run_tool({"readelf", "-d", TV_PROBE});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("libQt6Core.so"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libQt6Gui"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("libQt6Widgets"), std::string::npos) << r.out;
}
