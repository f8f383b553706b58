// A Slurm configuration that libslurm cannot take ends no process: the library refuses it with the reason
// libslurm gave, and gridhost exits with its own error, never with a code a job could have.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "slurm_cluster.h"

using namespace slurmtest;

namespace {

// A setting of this process's environment for the gridhost runs of one test, restored at its end.
class ScopedSetting {
public:
    ScopedSetting(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedSetting() {
        if (old_.empty()) unsetenv(name_);
        else setenv(name_, old_.c_str(), 1);
    }

private:
    const char *name_;
    std::string old_;
};

TEST(SlurmConfiguration, OneLibslurmCannotTakeIsRefusedWithTheReason) {
    SKIP_WITHOUT_SLURM();
    std::string dir = clusterDir() + "/confs.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/empty.conf").flush();
    std::ofstream(dir + "/garbage.conf") << "this is not a slurm.conf\n";
    ASSERT_EQ(mkdir((dir + "/folder.conf").c_str(), 0755), 0);
    struct Case {
        const char *file, *reason;
    } cases[] = {
        {"empty.conf", "is empty"},
        {"garbage.conf", "Parse error in file "},
        {"folder.conf", "is a folder"},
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
