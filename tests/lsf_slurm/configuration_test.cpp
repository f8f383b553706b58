// A Slurm configuration that libslurm cannot take ends no process, whether libslurm gives up on reading it or on a
// plug-in it names: the library refuses it with the reason libslurm gave, and gridhost exits with its own error,
// never with a code a job could have.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "slurm_cluster.h"

using namespace slurmtest;

namespace {

TEST(SlurmConfiguration, OneLibslurmCannotTakeIsRefusedWithTheReason) {
    SKIP_WITHOUT_SLURM();
    std::string dir = clusterDir() + "/confs.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/empty.conf").flush();
    std::ofstream(dir + "/garbage.conf") << "this is not a slurm.conf\n";
    ASSERT_EQ(mkdir((dir + "/folder.conf").c_str(), 0755), 0);
    // The cluster's own file, with a select plug-in this machine's Slurm lacks (a site's file on another machine):
    // libslurm reads it, and ends the process only when it loads the plug-in to read its first answer.
    {
        std::ifstream in(clusterDir() + "/cluster/slurm.conf");
        std::ofstream out(dir + "/select.conf");
        std::string line;
        while (std::getline(in, line))
            out << (line.rfind("SelectType=", 0) == 0 ? "SelectType=select/nosuchplugin" : line) << "\n";
    }
    struct Case {
        const char *file, *reason;
    } cases[] = {
        {"empty.conf", "is empty"},
        {"garbage.conf", "Parse error in file "},
        {"folder.conf", "is a folder"},
        {"select.conf", "Can't find plugin for select/nosuchplugin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ScopedSetting conf("SLURM_CONF", dir + "/" + c.file);
        std::string out;
        // 125: the grid failed the job; libslurm's own end of the process was 1, as a job's exit code would be.
        EXPECT_EQ(Gridhost::run({"run", "--", "true"}, out), 125) << out;
        EXPECT_NE(out.find(dir + "/" + c.file), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_FALSE(std::regex_search(out, std::regex("(^|\n)gridhost: fatal:"))) << out;
    }
}

}  // namespace
