// gridhost run --as-user on Slurm: jobrun, started as the user with the launcher's clean environment, reaches
// the cluster its master uses (SLURM_CONF names it), and the job runs there as the user.
#include <slurm/slurm.h>

#include <regex>

#include "slurm_cluster.h"
#include "unix_user.h"

using namespace slurmtest;

namespace {

TEST(SlurmRunAsUser, JobrunReachesTheMastersCluster) {
    SKIP_WITHOUT_SLURM();
    UnixUser user('u', "Sl31-as-user-pw", "sl31");
    if (!user.ready()) GTEST_SKIP() << user.why();
    setenv("SL31_PW", user.password().c_str(), 1);
    std::string out;
    int code = Gridhost::run({"run", "--as-user", user.name(), "--user-password-env", "SL31_PW", "--", "sh", "-c",
                              "test \"$(id -un)\" = " + user.name() + " && exit 4"},
                             out);
    unsetenv("SL31_PW");
    EXPECT_EQ(code, 4) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("job ([0-9]+) pending\n"))) << out;
    SlurmJob j = slurmJob(std::stoll(m[1]));
    ASSERT_TRUE(j.found) << "job " << m[1] << " is not on this test's cluster";
    EXPECT_EQ(j.userId, user.uid());
    EXPECT_EQ(j.state & JOB_STATE_BASE, uint32_t(JOB_FAILED));
    EXPECT_EQ((j.exitCode >> 8) & 0xff, 4u);
}

}  // namespace
