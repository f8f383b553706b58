// The logging set-up (the text for each level and file name, read by the kernel's configurator) and the
// clean-up of the Kerberos credential cache file, with real files.
#include <sys/stat.h>

#include <fstream>

#include "jobrun_fixture.h"

namespace {

// Takes exactly length bytes, so the comparison does not rely on a terminating null.
std::string textOf(const char *text, int32_t length) { return std::string(text, static_cast<size_t>(length)); }

// Expected texts are built as consoleHead, the level's logger piece, tail, an appender-ref and
// end.
const std::string consoleHead =
    "<?xml version=\"1.0\"?> <logging:configuration xmlns:logging=\"urn:vx:logging\">   <appender name=\"cons\" "
    "class=\"ConsoleAppender\">     <layout>       <param name=\"ConversionPattern\" value=\"%d %-5p (%F:%L) - "
    "%m\"/>     </layout>   </appender>";
const std::string tail = "   <!-- Everything else is INFO -->   <root>     <level value=\"INFO\"/>";
const std::string end = "   </root> </logging:configuration>";

class SetupTest : public JobRunTest {
protected:
    // mkdtemp replaces the six X's in place; each folder is recorded so TearDown removes it.
    std::string folder()
    {
        char pattern[] = "/tmp/jobrun-setup-XXXXXX";
        const char *made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        folders.push_back(made ? made : "");
        return folders.back();
    }
    void TearDown() override
    {
        for (const auto &f : folders)
            std::system(("rm -rf '" + f + "'").c_str());
        // KRB5CCNAME is unset so a case's value does not reach later tests.
        unsetenv("KRB5CCNAME");
        JobRunTest::TearDown();
    }
    std::vector<std::string> folders;
};

TEST_F(SetupTest, ConfigurationTextForEachLevel)
{
    struct Case {
        int32_t level;
        std::string loggerPiece;
    };
    // Level 0 adds no logger element, 1 sets App.vx.clustex to DEBUG, and 2 sets it to TRACE.
    const Case cases[] = {
        {0, ""},
        {1, "   <!-- Our stuff -->   <logger name=\"App.vx.clustex\">     <level value=\"DEBUG\"/>   </logger>"},
        {2, "   <!-- Our stuff -->   <logger name=\"App.vx.clustex\">     <level value=\"TRACE\"/>   </logger>"},
    };
    for (const auto &c : cases) {
        int32_t length = 0;
        // An empty file name gives only the console appender, as the expected text shows.
        char *text = buildLogText(context.pool, "", c.level, &length);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(textOf(text, length),
                  consoleHead + c.loggerPiece + tail + "     <appender-ref ref=\"cons\"/>" + end);
        poolFree(context.pool, text);
    }
}

// The kernel's configurator reads the text: the level reaches "App.vx.clustex", and a file name holding XML's
// special characters names exactly that file.
TEST_F(SetupTest, TheKernelReadsTheTextAndTheFileNameStaysWhole)
{
    // The name holds ", <, &, ' and >; the file read back below must be exactly this one.
    std::string file = folder() + "/a\"b<&'>.log";
    jobRunLog record;
    ASSERT_EQ(configureLogging(&context, &record, file.c_str(), 1), VX_OK);
    EXPECT_EQ(record.text, nullptr);   // freed once read
    vxLogger *clustexLogger = logGetLogger(log, u"App.vx.clustex", 14);
    // Level 1 reaches DEBUG but not TRACE.
    EXPECT_TRUE(jobRunLogEnabled(clustexLogger, VX_LOG_DEBUG));
    EXPECT_FALSE(jobRunLogEnabled(clustexLogger, VX_LOG_TRACE));
    JR_LOG(&context, VX_LOG_INFO, "a line for the file");
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line written by JR_LOG must appear in the file under the logger name
    // App.vx.clustex.Proxy.
    EXPECT_NE(content.find("App.vx.clustex.Proxy"), std::string::npos);
    EXPECT_NE(content.find("a line for the file"), std::string::npos);

    int32_t length = 0;
    char *text = buildLogText(context.pool, "x\"y.log", 0, &length);
    ASSERT_NE(text, nullptr);
    std::string built = textOf(text, length);
    // The double quote in the file name must appear escaped as &quot; inside the attribute.
    EXPECT_NE(built.find("<param name=\"File\" value=\"x&quot;y.log\"/>"), std::string::npos);
    EXPECT_NE(built.find("     <appender-ref ref=\"LOG\"/>" + end), std::string::npos);
    EXPECT_EQ(built.find("App.vx.clustex\""), std::string::npos);   // -file= alone: no logger element
    poolFree(context.pool, text);
}

// The cache goes only when its name is of the form the master makes and it lies in a folder of the user's own.
TEST_F(SetupTest, KerberosCacheCleanUp)
{
    std::string dir = folder();
    ASSERT_EQ(mkdir((dir + "/open").c_str(), 0755), 0);
    struct Case {
        std::string value;   // "-" leaves the variable unset
        const char *file;    // made before the clean-up
        bool deleted;
        std::u16string line;
    };
    const Case cases[] = {
        {"FILE:" + dir + "/krb5cc_zolgrid_1000_7", "krb5cc_zolgrid_1000_7", true, u""},
        {"FILE:" + dir + "/krb5cc_1000", "krb5cc_1000", false, u"JOBRUN: KRB5CCNAME does not contain krb5cc_zolgrid"},
        {"DIR:" + dir + "/krb5cc_zolgrid_2", "krb5cc_zolgrid_2", false,
         u"JOBRUN: KRB5CCNAME does not start with FILE:"},
        {"xFILE:" + dir + "/krb5cc_zolgrid_3", "krb5cc_zolgrid_3", false,
         u"JOBRUN: KRB5CCNAME does not start with FILE:"},
        {"FILE:" + dir + "/krb5cc_zolgrid_gone", nullptr, false, u""},
        {"FILE:" + dir + "/open/krb5cc_zolgrid_4", "open/krb5cc_zolgrid_4", false,
         u"JOBRUN: KRB5CCNAME is not in a folder of this user's own"},
        {"", nullptr, false, u"JOBRUN: KRB5CCNAME is zero length"},
        {"-", nullptr, false, u"JOBRUN: KRB5CCNAME not set"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Cleared on each case, so logged finds only the line this case produced.
        lines.clear();
        std::string path = c.file ? dir + "/" + c.file : "";
        if (c.file)
            std::ofstream(path) << "ticket";
        if (c.value == "-")
            unsetenv("KRB5CCNAME");
        else
            setenv("KRB5CCNAME", c.value.c_str(), 1);
        krb5DeleteCC(&context);
        if (c.file) {
            struct stat st;
            // A failing stat means the file is gone.
            EXPECT_EQ(stat(path.c_str(), &st) != 0, c.deleted);
        }
        // Drops the first five characters, the FILE: prefix: "FILE:/tmp/x" shows "/tmp/x"; the min
        // keeps short values in range, so "-" shows "".
        std::u16string shown(c.value.begin() + std::min<size_t>(5, c.value.size()), c.value.end());
        // A deleted cache logs Deleted >path<; a case with no reason of its own, such as the file
        // never made, logs Could not delete >path<; the others log their reason.
        std::u16string line = c.deleted        ? u"JOBRUN: Deleted >" + shown + u"<"
                              : c.line.empty() ? u"JOBRUN: Could not delete >" + shown + u"<"
                                               : c.line;
        EXPECT_TRUE(logged(line, VX_LOG_DEBUG));
    }
}

}  // namespace
