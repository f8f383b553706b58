// Run-as-user jobs through the test plug-in, with a jobrun the test controls (fake_jobrun, found as "jobrun"
// first along VX_PATHLIST) and a real user made for the test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "jobs_fixture.h"
#include "runner.h"
#include "runner_support.h"
#include "unix_user.h"

class RunnerTest : public JobsTest {
protected:
    void SetUp() override
    {
        JobsTest::SetUp();
        REQUIRE_USER(user);
        fake->flags |= RunAsUserJobs;
        char folder[] = "/tmp/ru16XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
        chmod(folder, 0777);   // jobrun, as the user, writes its notes here
        logPath = dir + "/notes";
        setenv("VX_FAKEJOBRUN_LOG", logPath.c_str(), 1);
        setPlan("");
        const char *list = std::getenv("VX_PATHLIST");
        savedPathList = list ? list : "";
        setenv("VX_PATHLIST", (programDir() + "/fakejobrun;" + savedPathList).c_str(), 1);
        std::u16string name = user.name16(), password = user.password16();
        ASSERT_EQ(securityLogon(gp->security, name.data(), static_cast<int32_t>(name.size()), password.data(),
                                static_cast<int32_t>(password.size()), &token, nullptr),
                  VX_OK);
    }
    void TearDown() override
    {
        JobsTest::TearDown();   // ends the connections, and so the runners, first
        if (!dir.empty()) {
            setenv("VX_PATHLIST", savedPathList.c_str(), 1);
            std::system(("rm -rf " + dir).c_str());
        }
        unsetenv("VX_FAKEJOBRUN_PLAN");
        unsetenv("VX_FAKEJOBRUN_LOG");
    }

    static std::string programDir()
    {
        char self[4096] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
        return path.substr(0, path.rfind('/'));
    }
    static void setPlan(const std::string &plan) { setenv("VX_FAKEJOBRUN_PLAN", plan.c_str(), 1); }

    jobTexts asUser() const
    {
        jobTexts texts;
        texts.size = HOSTJOB_PARMS_FULL_SIZE;
        texts.flags = HOSTJOB_RUN_AS_USER;
        texts.securityToken = token;
        return texts;
    }
    // A run-as-user start on a connection; the job, or NULL with *status.
    job *startAs(providerConn *on, vxStatus *status)
    {
        jobTexts texts = asUser();
        hostJobParms parms = texts.record();
        job *made = nullptr;
        *status = gp->table.startJob(gp, on, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors);
        return made;
    }

    // The process ID jobrun noted when it started, or 0.
    pid_t jobrunPid() const
    {
        for (const auto &line : notes())
            if (line.rfind("start ", 0) == 0 && line.find(" pid=") != std::string::npos)
                return static_cast<pid_t>(std::stol(line.substr(line.find(" pid=") + 5)));
        return 0;
    }

    // What jobrun noted, one line each.
    std::vector<std::string> notes() const
    {
        std::vector<std::string> out;
        std::ifstream in(logPath);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    size_t noted(const std::string &prefix) const
    {
        size_t n = 0;
        for (const auto &line : notes())
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    UnixUser user{'r', "Run-16-pw", "ru16"};
    void *token = nullptr;
    std::string dir, logPath, savedPathList;
};
