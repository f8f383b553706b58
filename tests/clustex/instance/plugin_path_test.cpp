// The plug-in path: trimming, the one trailing ';', the default, "!ZOLROOT" expansion and the length cut.
#include "clustex_fixture.h"

namespace {

struct pathCase {
    const char *root;     // nullptr: unset
    const char *path;     // nullptr: unset
    const char *expected;
};

using PluginPathTest = ClustexTest;

TEST_F(PluginPathTest, TrimsAndExpands)
{
    const pathCase cases[] = {
        {nullptr, "  /e/a;  ", "/e/a"},
        {nullptr, "/e/a;;", "/e/a;"},
        {nullptr, "/e/a", "/e/a"},
        {nullptr, "   ", ""},                           // blanks only: empty, not the default
        {nullptr, ";", ""},
        {nullptr, nullptr, "/core/zolmisc"},            // the default without a root
        {nullptr, "", "/core/zolmisc"},                 // set but empty: the default too
        {"/d/r", nullptr, "/d/r/core/zolmisc"},
        {"/d/r", "!ZOLROOT/p;!ZOLROOT/q", "/d/r/p;/d/r/q"},
        {"/d/r", "!zolroot/p", "!zolroot/p"},           // the marker is case-sensitive
        {"!ZOLROOT", "!ZOLROOT/a", "!ZOLROOT/a"},       // the replacement is not searched again
        {"/d/r", "x!ZOLROOT", "x/d/r"},
        {"", "!ZOLROOT/a", "/a"},
        {"/d/r", " !ZOLROOT ; ", "/d/r "},             // inner blanks stay, one ';' goes
    };
    for (const auto &c : cases) {
        c.root ? setenv("ZOLROOT", c.root, 1) : unsetenv("ZOLROOT");
        c.path ? setenv("ZOLGRIDPLUGINPATH", c.path, 1) : unsetenv("ZOLGRIDPLUGINPATH");
        gridParms *gp = clustex(kernel, errors);
        ASSERT_NE(gp, nullptr);
        EXPECT_EQ(bytes(gp->pluginPath), c.expected)
            << "root " << (c.root ? c.root : "unset") << ", path " << (c.path ? c.path : "unset");
        if (gp->pluginPath.text) {
            EXPECT_EQ(gp->pluginPath.text[gp->pluginPath.length], '\0');
        }
        destroy(gp);
    }
    EXPECT_EQ(live(), baseline);
}

TEST_F(PluginPathTest, ExpansionIsCutAt1023Characters)
{
    std::string root(600, 'r');
    setenv("ZOLROOT", root.c_str(), 1);
    setenv("ZOLGRIDPLUGINPATH", "!ZOLROOT;!ZOLROOT;!ZOLROOT", 1);
    gridParms *gp = clustex(kernel, errors);
    ASSERT_NE(gp, nullptr);
    std::string expected = root + ";" + root;
    EXPECT_EQ(bytes(gp->pluginPath), expected.substr(0, 1023));
    destroy(gp);

    // A text exactly at the limit is kept whole.
    std::string exact(1023, 'p');
    setenv("ZOLGRIDPLUGINPATH", exact.c_str(), 1);
    gp = clustex(kernel, errors);
    ASSERT_NE(gp, nullptr);
    EXPECT_EQ(bytes(gp->pluginPath), exact);
    destroy(gp);

    // A raw path of the full 1024 characters is cut by its last character.
    std::string full(1024, 'q');
    setenv("ZOLGRIDPLUGINPATH", full.c_str(), 1);
    gp = clustex(kernel, errors);
    ASSERT_NE(gp, nullptr);
    EXPECT_EQ(bytes(gp->pluginPath), full.substr(0, 1023));
    destroy(gp);
}

TEST_F(PluginPathTest, LogsTheSteps)
{
    setLevel(u"App.vx.clustex.init", VX_LOG_DEBUG);
    setenv("ZOLROOT", "/d/r", 1);
    setenv("ZOLGRIDPLUGINPATH", "  !ZOLROOT/p;", 1);
    gridParms *gp = clustex(kernel, errors);
    ASSERT_NE(gp, nullptr);
    destroy(gp);
    EXPECT_TRUE(logged(u"clustex: ZOLGRIDPLUGINPATH=!ZOLROOT/p;  "));
    EXPECT_TRUE(logged(u"clustex: default ZOLGRIDPLUGINPATH set to /d/r/p"));

    lines.clear();
    unsetenv("ZOLGRIDPLUGINPATH");
    gp = clustex(kernel, errors);
    ASSERT_NE(gp, nullptr);
    destroy(gp);
    EXPECT_TRUE(logged(u"clustex: Using default plugin path=!ZOLROOT/core/zolmisc"));
    EXPECT_TRUE(logged(u"clustex: default ZOLGRIDPLUGINPATH set to /d/r/core/zolmisc"));
}

}  // namespace
