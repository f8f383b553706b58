// The library asks Slurm as the calling user: a user's job runs as that user, and what Slurm lets only its
// administrators or a job's owner do (killing another user's job, making a reservation) is refused to the user
// with the batch error the plug-in expects; `gridhost kill` of another user's job fails with Slurm's reason.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "slurm_cluster.h"
#include "unix_user.h"

using namespace slurmtest;

namespace {

// What the user's process did: its job, and the batch errors of the refused calls.
struct WhatItDid {
    LS_LONG_INT job = -1;
    int submitError = 0, killError = 0, reserveError = 0;
    int gridhostKill = -1;  // exit code of gridhost kill of the other user's job (its output in kill.out)
};

WhatItDid actAsUser(const UnixUser &user, const std::string &cwd, LS_LONG_INT othersJob) {
    int fds[2];
    WhatItDid result;
    if (pipe(fds) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        WhatItDid r;
        if (setgroups(0, nullptr) == 0 && setgid(user.gid()) == 0 && setuid(user.uid()) == 0) {
            Request s("id -un > who");
            s.cwd = cwd;
            r.job = s.send();
            r.submitError = lsberrno;
            r.killError = lsb_forcekilljob(othersJob) == 0 ? 0 : lsberrno;
            std::string id;
            r.reserveError = reserveSlot(user.name(), time(nullptr) + 60, id) == 0 ? 0 : lsberrno;
            std::string kill = std::string(VX_BUILD_DIR "/bin/gridhost kill ") + std::to_string(othersJob) + " >" +
                               cwd + "/kill.out 2>&1";
            int st = std::system(kill.c_str());
            r.gridhostKill = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        ssize_t n = write(fds[1], &r, sizeof r);
        _exit(n == ssize_t(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    if (pid > 0) {
        if (read(fds[0], &result, sizeof result) != ssize_t(sizeof result)) result = WhatItDid{};
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return result;
}

TEST(SlurmUser, TheCallingUsersRightsAreSlurms) {
    SKIP_WITHOUT_SLURM();
    UnixUser user('j', "Sl-user-pw", "sl20");
    REQUIRE_USER(user);
    std::string cwd = clusterDir() + "/" + user.name();
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    ASSERT_EQ(chown(cwd.c_str(), user.uid(), user.gid()), 0);

    Request rootJob("true");
    rootJob.cwd = clusterDir();
    rootJob.req.beginTime = time(nullptr) + 3600;
    LS_LONG_INT other = rootJob.send();
    ASSERT_GT(other, 0) << lsb_sysmsg();

    WhatItDid r = actAsUser(user, cwd, other);
    EXPECT_GT(r.job, 0) << "lsberrno " << r.submitError;
    EXPECT_EQ(r.killError, LSBE_PERMISSION);
    EXPECT_EQ(r.reserveError, LSBE_PERMISSION);
    std::ifstream killed(cwd + "/kill.out");
    std::stringstream said;
    said << killed.rdbuf();
    EXPECT_EQ(r.gridhostKill, 1) << said.str();
    EXPECT_NE(said.str().find("Permission denied"), std::string::npos) << said.str();
    if (r.job > 0) {
        JobView done = waitJob(r.job, ended);
        EXPECT_EQ(done.status, JOB_STAT_DONE);
        EXPECT_EQ(done.user, user.name());
        EXPECT_EQ(slurmJob(r.job).userId, user.uid());
        std::ifstream who(cwd + "/who");
        std::stringstream s;
        s << who.rdbuf();
        EXPECT_EQ(s.str(), user.name() + "\n");
    }
    EXPECT_EQ(readJob(other).value_or(JobView{}).status, JOB_STAT_PEND);
    EXPECT_EQ(lsb_forcekilljob(other), 0) << lsb_sysmsg();
}

}  // namespace
