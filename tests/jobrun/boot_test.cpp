// The boot loader, each route and failure with real files in temporary folders: the probe program boots in a
// folder of its own with the environment each case gives it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

using Env = std::map<std::string, std::string>;
using Result = std::map<std::string, std::string>;

// Each test gets a fresh temporary root with a copy of the probe in root/prog, so the probe's
// program folder is root/prog and the program-folder route looks in root/prog/core/zolext.
class BootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/jobrun-boot-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern then holds the path of the folder it
        // made.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        program = make("prog") + "/boot_probe";
        // The probe is copied rather than linked, so the folder the running program sits in is
        // root/prog and not the build folder.
        ASSERT_EQ(system(("cp '" JOBRUN_BOOT_PROBE "' '" + program + "'").c_str()), 0);
    }
    // This removes the whole root, with every link, cage and replica a test made; the result of rm
    // is not checked.
    void TearDown() override { system(("rm -rf '" + root + "'").c_str()); }

    std::string make(const std::string &name)
    {
        std::string path = root + "/" + name;
        // mkdir's result is ignored, so make also returns the path of a folder that already
        // exists, as with prog in programFolderHolds.
        mkdir(path.c_str(), 0755);
        return path;
    }
    // A folder holding a link named file to the library.
    std::string libraryFolder(const std::string &name, const std::string &file, const char *library = VXMAIN_LIBRARY)
    {
        std::string folder = make(name);
        EXPECT_EQ(symlink(library, (folder + "/" + file).c_str()), 0);
        return folder;
    }
    // Puts a link named vxmain.so to the given library in prog/core/zolext, where the
    // program-folder route looks when no other route is set.
    void programFolderHolds(const char *library)
    {
        // prog/core is made first because mkdir does not create missing parents.
        make("prog/core");
        EXPECT_EQ(symlink(library, (make("prog/core/zolext") + "/vxmain.so").c_str()), 0);
    }

    Result boot(const Env &env, const std::vector<std::string> &arguments = {})
    {
        // Each call runs a new process, so a boot sees only this env and these arguments; a
        // nonzero exit fails the test and shows the probe's output.
        ProgramRun run = runProgram(program, arguments, env);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const std::string &text = run.output;
        Result result;
        size_t start = 0;
        // Splits the output into key=value lines at the first '=': "error=a=b" gives key "error"
        // and value "a=b". A later line with the same key replaces an earlier one.
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            size_t equals = line.find('=');
            if (equals != std::string::npos)
                result[line.substr(0, equals)] = line.substr(equals + 1);
            // If the last line has no newline, end is npos and the loop stops after that line.
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return result;
    }
    static bool endsWith(const std::string &text, const std::string &tail)
    {
        // The size check comes first, so text.size() - tail.size() can never wrap below zero.
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }

    std::string root;
    std::string program;
};

TEST_F(BootTest, PathListWithEmptyEntriesAndTheCurrentKernel)
{
    std::string empty = make("empty");
    std::string full = libraryFolder("full", "vxmain.so");
    // The empty middle entry of VXPATH is kept: the expected path list is the VXPATH text with one
    // ';' appended, and the junk VX_PATHLIST is replaced.
    Result r = boot({{"VXPATH", empty + ";;" + full}, {"VX_Default_Options", "inherited"}, {"VX_PATHLIST", "junk"}});
    EXPECT_EQ(r["kernel"], "ok") << r["error"];
    EXPECT_EQ(r["pathlist"], empty + ";;" + full + ";");
    EXPECT_EQ(r["default-options"], "");   // the inherited value is gone before the kernel starts
    EXPECT_EQ(r["current-before"], "null");
    EXPECT_EQ(r["current-booted"], "same");
    EXPECT_EQ(r["current-after"], "null");
}

TEST_F(BootTest, EachRouteOfTheNormalSearch)
{
    std::string plain = libraryFolder("plain", "vxmain.so");
    std::string debug = libraryFolder("debug", "vxmaind.so");

    Result r = boot({{"VXDEBUG", "1"}, {"VXPATH", debug}});
    EXPECT_EQ(r["kernel"], "ok") << r["error"];
    r = boot({{"VXPATH", debug}});
    EXPECT_EQ(r["kernel"], "null");   // without VXDEBUG the library is vxmain.so

    r = boot({{"VXMAIN", plain}, {"VX_PATHLIST", "junk"}});
    EXPECT_EQ(r["kernel"], "ok") << r["error"];
    EXPECT_EQ(r["pathlist"], "");   // cleared, and not set by this route

    r = boot({}, {"-setvxpath", plain});
    EXPECT_EQ(r["kernel"], "ok") << r["error"];

    r = boot({{"DEF_VXPATH", plain}});
    EXPECT_EQ(r["kernel"], "ok") << r["error"];
    EXPECT_EQ(r["pathlist"], plain + ";");

    // Only from here does prog/core/zolext hold a library, so none of the earlier boots in this
    // test could have found it there.
    programFolderHolds(VXMAIN_LIBRARY);
    r = boot({});
    EXPECT_EQ(r["kernel"], "ok") << r["error"];
    // This route sets the path list to the folder itself, with no trailing ';' as the VXPATH and
    // DEF_VXPATH routes have.
    EXPECT_EQ(r["pathlist"], root + "/prog/core/zolext");
}

TEST_F(BootTest, FailuresTellTheLastAttempt)
{
    Result r = boot({});
    EXPECT_EQ(r["kernel"], "null");
    // With no route set, the last attempt is the program folder, so the message ends with that
    // library path, and the capacity returned equals the message's length.
    EXPECT_TRUE(endsWith(r["error"], ":  " + root + "/prog/core/zolext/vxmain.so")) << r["error"];
    EXPECT_EQ(r["capacity"], std::to_string(r["error"].size()));

    r = boot({{"PROBE_CAPACITY", "20"}});
    // With a capacity of 20, 19 characters are kept and one place is left for the terminator;
    // capacity comes back as 19.
    EXPECT_EQ(r["error"].size(), 19u);   // cut to the caller's capacity less one
    EXPECT_EQ(r["capacity"], "19");

    // A library is found here, yet the boot fails with a message naming vxBoot6 that still ends
    // with the path tried.
    programFolderHolds(NO_BOOT_LIBRARY);
    r = boot({});
    EXPECT_EQ(r["kernel"], "null");
    EXPECT_NE(r["error"].find("vxBoot6"), std::string::npos) << r["error"];
    EXPECT_TRUE(endsWith(r["error"], ":  " + root + "/prog/core/zolext/vxmain.so")) << r["error"];
}

// The image-server route: taken for a WUSEIS of exactly three characters; the library is fetched from the
// replica folder into the cache folder and loaded there. A replica file that others may write is refused.
TEST_F(BootTest, ImageServerRoute)
{
    std::string replica = make("replica");
    ASSERT_EQ(system(("cp '" VXMAIN_LIBRARY "' '" + replica + "/vxmain.so'").c_str()), 0);
    // 0755 keeps others from writing the replica file, so this replica is accepted.
    chmod((replica + "/vxmain.so").c_str(), 0755);
    struct Case {
        const char *useImageServer;
        bool fetched;
    };
    // Only "abc" has exactly three characters; for "ab" and "abcd" the cage stays empty and, with
    // VXPATH pointing only at the cage, no kernel boots.
    for (const Case &c : {Case{"ab", false}, Case{"abc", true}, Case{"abcd", false}}) {
        SCOPED_TRACE(c.useImageServer);
        std::string cage = make(std::string("cage-") + c.useImageServer);
        // The first VXREPL entry does not exist, so the fetch must go on to the second entry to
        // succeed.
        Result r = boot({{"WUSEIS", c.useImageServer}, {"VXREPL", "/nonexistent;" + replica}, {"WRKCAGE", cage},
                         {"VXPATH", cage}});
        EXPECT_EQ(r["kernel"], c.fetched ? "ok" : "null") << r["error"];
        EXPECT_EQ(access((cage + "/vxmain.so").c_str(), F_OK) == 0, c.fetched);
        if (c.fetched) {
            EXPECT_EQ(r["pathlist"], cage + ";");
        }
    }
    // With 0777 others may write the replica, so it is refused: nothing is copied into the cage
    // and the boot fails.
    chmod((replica + "/vxmain.so").c_str(), 0777);
    std::string cage = make("cage-refused");
    Result r = boot({{"WUSEIS", "abc"}, {"VXREPL", replica}, {"WRKCAGE", cage}, {"VXPATH", cage}});
    EXPECT_EQ(r["kernel"], "null");
    EXPECT_NE(access((cage + "/vxmain.so").c_str(), F_OK), 0);
}

}  // namespace
