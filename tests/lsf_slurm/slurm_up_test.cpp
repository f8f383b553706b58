// scripts/slurm-up.sh when a daemon it started ends before the node is up: it fails at once, says which daemon
// ended, shows its last log lines, and leaves none of the daemons it started running.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "slurm_cluster.h"

using namespace slurmtest;

namespace {

TEST(SlurmUp, ADaemonThatEndsFailsItAtOnceWithItsLog) {
    SKIP_WITHOUT_SLURM();
    std::string dir = clusterDir() + "/up.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    chmod(dir.c_str(), 0755);
    // A slurmd that answers -C as the real one, and when started leaves a pid file of a process that has ended.
    std::string fake = dir + "/bin";
    ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
    {
        std::ofstream script(fake + "/slurmd");
        script << "#!/bin/sh\n"
                  "case \"$1\" in -C) exec \"$REAL_SLURMD\" \"$@\" ;; esac\n"
                  "dir=$(dirname \"$2\")\n"
                  "sh -c 'echo $$ >\"$1/run/slurmd.pid\"; echo \"fatal: this slurmd ends\" >>\"$1/log/slurmd.log\"' x "
                  "\"$dir\"\n";
    }
    ASSERT_EQ(chmod((fake + "/slurmd").c_str(), 0755), 0);
    std::string log = dir + "/up.log";
    std::string cmd = "REAL_SLURMD=$(command -v slurmd) PATH='" + fake + "':\"$PATH\" " VX_SOURCE_DIR
                      "/scripts/slurm-up.sh '" + dir + "/cluster' >'" + log + "' 2>&1";
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    auto took = std::chrono::steady_clock::now() - start;
    std::stringstream out;
    out << std::ifstream(log).rdbuf();
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 0) << out.str();
    EXPECT_NE(out.str().find("slurm-up: slurmd has ended"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("fatal: this slurmd ends"), std::string::npos) << out.str();
    // At once: not after the wait for the node, a minute.
    EXPECT_LT(took, std::chrono::seconds(40)) << out.str();
    // The daemons it stopped end within seconds.
    for (const char *pidfile : {"/cluster/run/slurmctld.pid", "/cluster/munge/munged.pid"}) {
        std::ifstream in(dir + pidfile);
        pid_t pid = 0;
        if (!(in >> pid) || pid <= 0) continue;
        for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (kill(pid, 0) == 0) {
            ADD_FAILURE() << pidfile << " names a process still running";
            kill(pid, SIGTERM);
        }
    }
}

}  // namespace
