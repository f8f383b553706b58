// Loggers: enabling by own and inherited level, writing, and the configurator on the runner's XML.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "kernel_fixture.h"

namespace {

// One captured line; the message is copied with the length passed in and is not treated as
// terminated.
struct Line {
    std::u16string logger;
    int32_t level;
    std::u16string message;
};

// Capture callback: data is the fixture's vector, set with setCapture in SetUp, so each captured
// write appends one Line in the order written.
void captureLine(void *data, const char16_t *logger, int32_t level, const char16_t *message, int32_t length)
{
    static_cast<std::vector<Line> *>(data)->push_back({logger, level, std::u16string(message, static_cast<size_t>(length))});
}

// The text the job runner builds, piece by piece.
const char *const uri = "urn:vx:logging";
// Opens a configuration with a console appender named cons and leaves the document open; the
// pieces join in a fixed order: a head, the optional logger piece, rootHead, one appender-ref,
// then end, which closes root and the document.
std::string consoleHead()
{
    return std::string("<?xml version=\"1.0\"?> <logging:configuration xmlns:logging=\"") + uri +
           "\">   <appender name=\"cons\" class=\"ConsoleAppender\">     <layout>       <param "
           "name=\"ConversionPattern\" value=\"%d %-5p (%F:%L) - %m\"/>     </layout>   </appender>";
}
// The same opening with a file appender named LOG; Append false empties the file when configured,
// and the pattern adds [%t] and %c, the thread and logger fields the file test looks for.
std::string fileHead(const std::string &file)
{
    return std::string("<?xml version=\"1.0\"?> <logging:configuration xmlns:logging=\"") + uri +
           "\">   <!-- Appender that writes to the file -->   <appender name=\"LOG\" class=\"FileAppender\">       "
           "<param name=\"File\" value=\"" +
           file +
           "\"/>       <param name=\"Append\" value=\"false\"/>       <param name=\"ImmediateFlush\" "
           "value=\"true\"/>       <layout>           <param name=\"ConversionPattern\" value=\"%d %-5p [%t] %c "
           "(%F:%L) - %m\"/>       </layout>   </appender>";
}
// The optional element giving App.vx.clustex its own level; without it only the root's INFO
// applies.
std::string loggerPiece(const char *level)
{
    return std::string("   <!-- Our stuff -->   <logger name=\"App.vx.clustex\">     <level value=\"") + level +
           "\"/>   </logger>";
}
const std::string rootHead = "   <!-- Everything else is INFO -->   <root>     <level value=\"INFO\"/>";
const std::string refLog = "     <appender-ref ref=\"LOG\"/>";
const std::string refCons = "     <appender-ref ref=\"cons\"/>";
const std::string end = "   </root> </logging:configuration>";

// A reader that hands the whole text over in one read that also ends the data.
struct OneShotReader {
    // The table-holding vxLogReader comes first, so the pointer handed to logConfigure can be cast
    // back to the whole OneShotReader in each callback.
    vxLogReader reader;
    std::string text;
    // Counts opens; configure expects exactly one for each configuration.
    int opened = 0;
};
vxStatus readerOpen(void *r)
{
    ++reinterpret_cast<OneShotReader *>(r)->opened;
    return VX_OK;
}
vxStatus readerInfo(void *, void *, void *, void *, void *, int32_t *info)
{
    *info = 62;
    return VX_OK;
}
// Returns the whole text and VX_E_END_OF_DATA in the same call, so the service has to keep the
// text of a read that also ends the data.
vxStatus readerRead(void *r, const char **text, int64_t *length)
{
    auto *reader = reinterpret_cast<OneShotReader *>(r);
    *text = reader->text.c_str();
    *length = static_cast<int64_t>(reader->text.size());
    return VX_E_END_OF_DATA;
}
const vxLogReaderTable readerTable = {readerOpen, readerInfo, readerRead, nullptr};

class LoggingTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        log = kernel->ops->logService(kernel);
        // Sends every written line to lines, so tests can read back logger, level and message.
        log->ops->setCapture(log, captureLine, &lines);
    }
    // Names go in with an explicit length in units, counted here from the terminated literal.
    vxLogger *get(const char16_t *name) { return logGetLogger(log, name, static_cast<int32_t>(std::u16string(name).size())); }
    vxStatus configure(const std::string &xml)
    {
        // The reader lives on the stack only for this call, so logConfigure has to be done with it
        // when it returns.
        OneShotReader reader{{&readerTable, {}}, xml};
        vxStatus status = logConfigure(log, &reader.reader);
        EXPECT_EQ(reader.opened, 1);
        return status;
    }
    void write(vxLogger *logger, int32_t level, const char16_t *format, ...)
    {
        va_list args;
        va_start(args, format);
        char16_t *message = loggerFormatV(logger, 0, format, 0, args);
        va_end(args);
        ASSERT_NE(message, nullptr);
        // The "42" and "src/grid.cpp" passed here are what the file pattern prints as
        // (src/grid.cpp:42).
        loggerWrite(logger, level, nullptr, nullptr, nullptr, "42", "src/grid.cpp", VX_ENC_UTF16, message, nullptr);
    }
    vxLogService *log = nullptr;
    std::vector<Line> lines;
};

TEST_F(LoggingTest, OwnLevelThenInheritedThenRoot)
{
    vxLogger *area = get(u"App.vx.clustex.init");
    // The same name gives the same logger, and a name that is only a prefix gives a different one.
    EXPECT_EQ(area, get(u"App.vx.clustex.init"));
    EXPECT_NE(area, get(u"App.vx.clustex.ini"));
    // Nothing set: the root's default, INFO.
    EXPECT_EQ(area->level, 0);
    EXPECT_EQ(area->inheritedLevel, 0);
    EXPECT_FALSE(loggerIsEnabled(area, VX_LOG_DEBUG));
    EXPECT_TRUE(loggerIsEnabled(area, VX_LOG_INFO));

    // Name lengths count UTF-16 units: App.vx.clustex is 14.
    ASSERT_EQ(log->ops->setLevel(log, u"App.vx.clustex", 14, VX_LOG_DEBUG), VX_OK);
    EXPECT_EQ(area->inheritedLevel, VX_LOG_DEBUG);
    EXPECT_TRUE(loggerIsEnabled(area, VX_LOG_DEBUG));
    EXPECT_FALSE(loggerIsEnabled(area, VX_LOG_TRACE));

    // The nearest ancestor wins; a logger made later inherits at once.
    ASSERT_EQ(log->ops->setLevel(log, u"App.vx", 6, VX_LOG_ERROR), VX_OK);
    // App.vx.clustex is nearer to init than App.vx, so init keeps DEBUG; App.vx.other has only
    // App.vx set above it and takes ERROR as soon as it is made.
    EXPECT_EQ(area->inheritedLevel, VX_LOG_DEBUG);
    EXPECT_EQ(get(u"App.vx.other")->inheritedLevel, VX_LOG_ERROR);

    // A logger's own level overrides whatever it inherits.
    ASSERT_EQ(log->ops->setLevel(log, u"App.vx.clustex.init", 19, VX_LOG_TRACE), VX_OK);
    EXPECT_EQ(area->level, VX_LOG_TRACE);
    EXPECT_TRUE(loggerIsEnabled(area, VX_LOG_TRACE));
    // Setting 0 clears App.vx.clustex's level, so init falls back to the next ancestor that has a
    // level, App.vx at ERROR.
    ASSERT_EQ(log->ops->setLevel(log, u"App.vx.clustex", 14, 0), VX_OK);
    EXPECT_EQ(area->inheritedLevel, VX_LOG_ERROR);

    // An empty name of length 0 addresses the root, so a logger with no ancestor level takes ALL.
    ASSERT_EQ(log->ops->setLevel(log, u"", 0, VX_LOG_ALL), VX_OK);
    EXPECT_TRUE(loggerIsEnabled(get(u"Elsewhere"), VX_LOG_ALL));
}

TEST_F(LoggingTest, GetLoggersAndWriteReachTheCapture)
{
    // Each request is a name, its length in units and a zero field; logGetLoggers fills out in the
    // same order as the requests.
    vxLoggerRequest requests[2] = {{u"App.vx.clustex.jobs", 19, 0}, {u"App.vx.clustex.stat", 19, 0}};
    vxLogger *out[2] = {};
    ASSERT_EQ(logGetLoggers(log, requests, 2, out), VX_OK);
    EXPECT_EQ(out[0], get(u"App.vx.clustex.jobs"));
    // %x prints 0x81ffe803u in lowercase hex after the literal 0x.
    write(out[1], VX_LOG_DEBUG, u"getJobStatus: Exit, status=0x%x (%s)", 0x81ffe803u, u"Job failed to run");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].logger, u"App.vx.clustex.stat");
    EXPECT_EQ(lines[0].level, VX_LOG_DEBUG);
    EXPECT_EQ(lines[0].message, u"getJobStatus: Exit, status=0x81ffe803 (Job failed to run)");
}

TEST_F(LoggingTest, RunnerConsoleConfigurationSetsLevels)
{
    for (const char *level : {"TRACE", "DEBUG"}) {
        ASSERT_EQ(configure(consoleHead() + loggerPiece(level) + rootHead + refCons + end), VX_OK) << level;
        vxLogger *proxy = get(u"App.vx.clustex.Proxy");
        // The logger element sets App.vx.clustex, so Proxy inherits TRACE or DEBUG depending on
        // the round, while Other sees only the root's INFO.
        EXPECT_EQ(proxy->inheritedLevel, level[0] == 'T' ? VX_LOG_TRACE : VX_LOG_DEBUG);
        EXPECT_EQ(loggerIsEnabled(proxy, VX_LOG_TRACE), level[0] == 'T');
        EXPECT_TRUE(loggerIsEnabled(proxy, VX_LOG_DEBUG));
        EXPECT_FALSE(loggerIsEnabled(get(u"Other"), VX_LOG_DEBUG));
    }
    // Without the logger element the root's INFO holds everywhere; a new configuration replaces the old.
    ASSERT_EQ(configure(consoleHead() + rootHead + refCons + end), VX_OK);
    // The loop's last round left DEBUG enabled, so false here shows that the new configuration
    // dropped the earlier logger level.
    EXPECT_FALSE(loggerIsEnabled(get(u"App.vx.clustex.Proxy"), VX_LOG_DEBUG));
    EXPECT_TRUE(loggerIsEnabled(get(u"App.vx.clustex.Proxy"), VX_LOG_INFO));
}

TEST_F(LoggingTest, RunnerFileConfigurationWritesThePatternToTheFile)
{
    // mkstemp makes a unique file, which is closed and then refilled through a stream to check
    // that configuring empties it.
    char path[] = "/tmp/vxmain-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream stale(path);
        stale << "old content\n";   // Append is false: the file starts empty
    }
    ASSERT_EQ(configure(fileHead(path) + loggerPiece("DEBUG") + rootHead + refLog + end), VX_OK);
    vxLogger *proxy = get(u"App.vx.clustex.Proxy");
    // %.*s with 5 keeps only the first five units of the text.
    write(proxy, VX_LOG_INFO, u"JOBRUN: Running as %.*s", 5, u"alice and more");
    write(proxy, VX_LOG_DEBUG, u"%hs", "second");
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    std::remove(path);
    // Each line: a 23-character time stamp, the padded level, [thread], the logger, (file:line) and the message.
    std::vector<std::string> got;
    std::string line;
    while (std::getline(content, line))
        got.push_back(line);
    ASSERT_EQ(got.size(), 2u) << content.str();
    const char *const expected[2] = {" INFO  [", " DEBUG ["};
    const char *const tails[2] = {"] App.vx.clustex.Proxy (src/grid.cpp:42) - JOBRUN: Running as alice",
                                  "] App.vx.clustex.Proxy (src/grid.cpp:42) - second"};
    for (int i = 0; i < 2; ++i) {
        // 31 covers the 23-character stamp and the 8 characters after it; the stamp holds '-' at
        // index 4 and ',' at index 19, and %-5p pads INFO to five before " [".
        ASSERT_GT(got[i].size(), 31u);
        EXPECT_EQ(got[i][4], '-');
        EXPECT_EQ(got[i][19], ',');
        EXPECT_EQ(got[i].substr(23, 8), expected[i]) << got[i];
        // The first ']' closes the thread field, so the tail compared from there does not depend
        // on the thread's id.
        size_t close = got[i].find(']');
        ASSERT_NE(close, std::string::npos);
        EXPECT_EQ(got[i].substr(close), tails[i]);
    }
    // A file-only configuration without a logger element keeps the root at INFO.
    ASSERT_EQ(configure(fileHead("/dev/null") + rootHead + refLog + end), VX_OK);
    // A logger fetched before reconfiguring still follows the levels of the new configuration.
    EXPECT_FALSE(loggerIsEnabled(proxy, VX_LOG_DEBUG));
}

TEST_F(LoggingTest, BadConfigurationsChangeNothing)
{
    ASSERT_EQ(log->ops->setLevel(log, u"App", 3, VX_LOG_TRACE), VX_OK);
    // Unterminated text, an unknown level name and a reference to an undefined appender each fail
    // with VX_E_BAD_FORMAT.
    EXPECT_EQ(configure("<logging:configuration"), VX_E_BAD_FORMAT);
    EXPECT_EQ(configure(consoleHead() + "<root><level value=\"LOUD\"/></root></logging:configuration>"), VX_E_BAD_FORMAT);
    EXPECT_EQ(configure(consoleHead() + rootHead + "<appender-ref ref=\"nope\"/>" + end), VX_E_BAD_FORMAT);
    // App.x still inherits the TRACE set on App before the failures, so none of them changed any
    // level.
    EXPECT_TRUE(loggerIsEnabled(get(u"App.x"), VX_LOG_TRACE));
    // Any prefix, or none, names the same elements.
    EXPECT_EQ(configure("<cfg:configuration xmlns:cfg=\"urn:x\"><cfg:root><cfg:level value=\"WARN\"/></cfg:root>"
                        "</cfg:configuration>"),
              VX_OK);
    // A configuration that loads also replaces the level set with setLevel, so App.x falls to the
    // root's WARN and INFO is off.
    EXPECT_FALSE(loggerIsEnabled(get(u"App.x"), VX_LOG_INFO));
}

}  // namespace
