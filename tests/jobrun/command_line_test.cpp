// jobrun's command line: a table of arguments and what they give, and the real program without arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "jobrun.h"
#include "run_program.h"

namespace {

// Calls parseCommandLine in this process for each row and captures stdout, to see both what it
// returns and which messages it prints.
TEST(CommandLine, TableOfArguments)
{
    struct Case {
        std::vector<std::string> arguments;
        int result;
        uint16_t port;
        int32_t level;
        std::string file;
        bool invalidPort;   // "Invalid port value" before the usage text
    };
    // Ports keep the low 16 bits: 70000 gives 4464 (70000 - 65536) and -1 gives 65535, while
    // 65536, whose low 16 bits are 0, fails like a missing port. "-port= 12x" reads 12. Of -debug
    // and -trace the later one wins, and "-Port" does not match "-port".
    const Case cases[] = {
        {{}, 1, 0, 0, "", true},
        {{"-port=70000"}, 0, 4464, 0, "", false},
        {{"-port=65536"}, 1, 0, 0, "", true},
        {{"-port=-1"}, 0, 65535, 0, "", false},
        {{"-port= 12x"}, 0, 12, 0, "", false},
        {{"-portX"}, 1, 0, 0, "", false},
        // only the first six characters count: "-traci" is no option, "-traceX" is -trace
        {{"-port=9", "-tracing"}, 1, 9, 0, "", false},
        {{"-port=9", "-traceX"}, 0, 9, 2, "", false},
        {{"-port=9", "-debugging"}, 0, 9, 1, "", false},
        {{"-port=9", "-debug", "-trace"}, 0, 9, 2, "", false},
        {{"-port=9", "-trace", "-debug"}, 0, 9, 1, "", false},
        {{"-port=9", "-file="}, 0, 9, 0, "", false},
        {{"-port=9", "-file=/tmp/x.log"}, 0, 9, 0, "/tmp/x.log", false},
        {{"-port=9", "-Port=1"}, 1, 9, 0, "", false},
    };
    for (const auto &c : cases) {
        std::string shown;
        // argv[0] holds the program name, so the options start at index 1 as they do in a real
        // launch.
        std::vector<char *> argv{const_cast<char *>("jobrun")};
        for (const auto &a : c.arguments) {
            argv.push_back(const_cast<char *>(a.c_str()));
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        uint16_t port = 0;
        int32_t level = 0;
        // file starts empty and stays empty unless -file= gives a name; an empty -file= leaves it
        // empty as well.
        const char *file = "";
        testing::internal::CaptureStdout();
        int result = parseCommandLine(static_cast<int>(argv.size()), argv.data(), &port, &level, &file);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(level, c.level);
        EXPECT_EQ(file, c.file);
        // The port is compared only when parsing succeeds, as the table gives no port for failing
        // rows.
        if (result == 0) {
            EXPECT_EQ(port, c.port);
        }
        // rfind at position 0 tests for a prefix: the invalid port message must open the output,
        // not just appear somewhere in it.
        EXPECT_EQ(out.rfind("\nJOBRUN: ERROR: Invalid port value\n", 0) == 0, c.invalidPort) << out;
        // The usage line must appear exactly when parseCommandLine returns nonzero.
        EXPECT_EQ(out.find("  jobrun -port=<master_port> [-debug | -trace [-file=<log_file_name>]]\n") !=
                      std::string::npos,
                  result != 0);
    }
}

TEST(CommandLine, ProgramWithoutArgumentsPrintsUsageAndExitsOne)
{
    // The program runs with no arguments, and only its stdout is read from the pipe.
    FILE *pipe = popen(JOBRUN_PROGRAM, "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // pclose returns the wait status, which WIFEXITED and WEXITSTATUS then take apart.
    int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The build date that follows this text changes from build to build, so only the text up to it
    // is compared.
    std::string usageStart = "\nJOBRUN: ERROR: Invalid port value\n\nCLUSTEX Proxy Grid Job Runner, build date: ";
    EXPECT_EQ(out.rfind(usageStart, 0), 0u) << out;
    EXPECT_NE(out.find("\n\nUsage:\n  jobrun -port=<master_port> [-debug | -trace [-file=<log_file_name>]]\n"),
              std::string::npos)
        << out;
}

// A jobrun whose folder leads to every module but clustex: no connection is attempted, the Kerberos cache is
// still cleaned, and the exit code is VX_E_OS_ERROR's low byte.
TEST(Program, WithoutClustexCleansUpAndFails)
{
    char pattern[] = "/tmp/jobrun-program-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string root = pattern;
    // The four modules linked here are vxmain, vxsocket, vxcipher and vxfileio, none of them
    // clustex, in the core/zolext folder beside the copied jobrun.
    std::string modules = root + "/core/zolext";
    ASSERT_EQ(system(("cp '" JOBRUN_PROGRAM "' '" + root + "/jobrun' && mkdir -p '" + modules + "'").c_str()), 0);
    std::string lib = std::string(MODULE_FOLDER);
    for (const char *module : {"vxmain.so", "vxsocket.so", "vxcipher.so", "vxfileio.so"})
        ASSERT_EQ(symlink((lib + "/" + module).c_str(), (modules + "/" + module).c_str()), 0);
    // The cache file is named through KRB5CCNAME with its FILE: prefix; the test then checks that
    // jobrun reports deleting it and that it is gone.
    std::string cache = root + "/krb5cc_zolgrid_0_1";
    ASSERT_EQ(system(("echo ticket > '" + cache + "'").c_str()), 0);

    ProgramRun run = runProgram(root + "/jobrun", {"-port=1", "-trace"}, {{"KRB5CCNAME", "FILE:" + cache}});
    // A process exit code keeps only the low byte of the status, so 0x803fc009 shows up as 0x09.
    EXPECT_EQ(run.exitCode, 0x09);   // 0x803fc009
    EXPECT_NE(run.output.find("JOBRUN: Unable to load GRID extension"), std::string::npos) << run.output;
    // The load failure must come before any attempt to reach the master.
    EXPECT_EQ(run.output.find("attempting to connect"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("JOBRUN: Deleted >" + cache + "<"), std::string::npos) << run.output;
    struct stat st;
    EXPECT_NE(stat(cache.c_str(), &st), 0);
    system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
