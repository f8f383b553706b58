// Host by job: getHost waits until its job runs and hands out the host, freeHost ends the job; a job that
// ends before it runs, and connections that never hear of job states.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "grid_fixture.h"

namespace {

using GetHostTest = GridTest;

// The job's state as the grid reports it, asked until it is no longer running.
int32_t stateAfterRunning(gridParms *gp, providerConn *conn, const std::u16string &id, vxErrorContext *errors)
{
    // The job's status is polled up to 600 times, 100 ms apart, so about a minute in all. Each
    // status is freed once its state has been read. If the limit is reached, the last state is
    // returned even if it is still running or pending, and the caller's check then fails.
    hostJobStatus status{};
    for (int i = 0; i < 600; ++i) {
        EXPECT_EQ(gp->table.getJobStatus(gp, conn, id.data(), static_cast<int32_t>(id.size()), &status, errors),
                  VX_OK);
        gp->table.freeJobStatus(gp, &status);
        if (status.state != JOB_STATE_RUNNING && status.state != JOB_STATE_PENDING)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status.state;
}

TEST_F(GetHostTest, RunningJobGivesItsHostAndFreeHostEndsIt)
{
    LsfTestGrid grid("host hostA slots=1\nqueue normal\n");
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);
    jobTexts texts;
    texts.command = u"sleep 60";
    hostJobParms parms = texts.record();
    char16_t *host = nullptr;
    int32_t hostLength = -1;
    job *handle = nullptr;
    // With one slot and no other job, getHost returns once its job runs, naming hostA as the host.
    ASSERT_EQ(gp->table.getHost(gp, conn, &parms, &host, &hostLength, &handle, errors), VX_OK);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(std::u16string(host, static_cast<size_t>(hostLength)), u"hostA");
    // The run and exit events that getHost created are removed from the job, so the handle no
    // longer refers to them.
    EXPECT_EQ(handle->runEvent, nullptr) << "the call's events are withdrawn from the job";
    EXPECT_EQ(handle->exitEvent, nullptr);
    // The id is copied now because the handle belongs to freeHost after the next call.
    std::u16string id(handle->jobID, static_cast<size_t>(handle->jobIDLength));
    EXPECT_TRUE(takeReports().empty());

    EXPECT_EQ(gp->table.freeHost(gp, handle, errors), VX_OK);
    // freeHost is expected to have ended the job at the grid, so polling it must end in a state
    // other than running.
    EXPECT_NE(stateAfterRunning(gp, conn, id, errors), JOB_STATE_RUNNING) << "the job was ended at the grid";
    // A null handle is accepted by freeHost and returns VX_OK.
    EXPECT_EQ(gp->table.freeHost(gp, nullptr, errors), VX_OK) << "an empty handle is accepted";
}

TEST_F(GetHostTest, JobEndedBeforeRunningGivesJobFailedWithTheHandle)
{
    LsfTestGrid grid("host hostA slots=1\nqueue normal\n");
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);

    // The only slot is taken, so getHost's job stays pending until it is killed at the grid.
    jobTexts blocker;
    blocker.command = u"sleep 60";
    hostJobParms blockerParms = blocker.record();
    char16_t blockerId[32];
    int32_t blockerLength = 32;
    // blockerLength starts as the buffer's capacity of 32 and is later passed to killJob with
    // blockerId.
    ASSERT_EQ(gp->table.launchJob(gp, conn, &blockerParms, blockerId, &blockerLength, errors), VX_OK);

    // This thread must call lsb_init before it can use the batch calls. It then polls the
    // connection's job table up to 600 times, 50 ms apart, and force-kills the first job it finds,
    // which the test takes to be getHost's pending job.
    std::thread killer([&] {
        ASSERT_EQ(lsb_init(const_cast<char *>("test")), 0);
        for (int i = 0; i < 600; ++i) {
            std::string id;
            // VX_TRACK_HOLD keeps the entry alive while its id is copied. The entry is released
            // before the kill, so it is not held across the grid call.
            if (vxTrackEntry *entry = trackFirst(conn->jobs, VX_TRACK_HOLD, nullptr, nullptr)) {
                auto *jb = static_cast<job *>(entry->value);
                for (int32_t k = 0; k < jb->jobIDLength; ++k)
                    id.push_back(static_cast<char>(jb->jobID[k]));
                trackReleaseEntry(conn->jobs, entry);
            }
            if (!id.empty()) {
                EXPECT_EQ(lsb_forcekilljob(std::stoll(id)), 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "getHost's job never appeared";
    });

    jobTexts texts;
    texts.command = u"true";
    hostJobParms parms = texts.record();
    char16_t *host = nullptr;
    int32_t hostLength = -1;
    job *handle = nullptr;
    // getHost blocks while its job is pending and returns GRID_E_JOB_FAILED once the kill ends
    // that job. The killer thread is joined only after that.
    EXPECT_EQ(gp->table.getHost(gp, conn, &parms, &host, &hostLength, &handle, errors), GRID_E_JOB_FAILED);
    killer.join();
    // On this failure the handle is still filled in and must go through freeHost, while host and
    // hostLength keep their initial values.
    EXPECT_NE(handle, nullptr) << "the handle is set and must be freed";
    EXPECT_EQ(host, nullptr) << "the out pointers were not written";
    EXPECT_EQ(hostLength, -1);
    EXPECT_EQ(gp->table.freeHost(gp, handle, errors), VX_OK);
    // The blocker is killed by its id so that no job of this test is left at the grid.
    EXPECT_EQ(gp->table.killJob(gp, conn, blockerId, blockerLength, errors), VX_OK);
}

TEST_F(GetHostTest, RejectedSubmissionLeavesTheHandleEmpty)
{
    LsfTestGrid grid("host hostA slots=1\nqueue normal\n");
    providerConn *conn = connectLsf(u"QUEUE=nosuchqueue");
    ASSERT_NE(conn, nullptr);
    jobTexts texts;
    texts.command = u"true";
    hostJobParms parms = texts.record();
    char16_t *host = nullptr;
    int32_t hostLength = -1;
    // The handle is preset to a non-null value, so the check below shows that getHost writes null
    // when the submission is rejected by the unknown queue.
    job *handle = reinterpret_cast<job *>(1);
    vxStatus status = gp->table.getHost(gp, conn, &parms, &host, &hostLength, &handle, errors);
    EXPECT_NE(status, VX_OK);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(takeReports(), std::vector<vxStatus>{status}) << "the failed start is reported";
}

TEST_F(GetHostTest, ConnectionWithoutStatusThreadIsRefusedBeforeAnyStart)
{
    // With no status thread, getHost is expected to refuse with GRID_E_NOT_SUPPORTED before
    // calling the plug-in's startJob, as the start count of 0 confirms.
    fake->flags = 0;   // no PollsJobStatus: nothing would ever report the job running
    providerConn *conn = connectFake();
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->statusThread, nullptr);
    static int32_t starts;
    // The counter is static so the capture-free lambda can reach it. It is reset here because its
    // value would otherwise carry over from an earlier run.
    starts = 0;
    conn->provider->table->startJob = [](providerContext *, pluginConnection *, jobDesc *, jobHandle **) {
        ++starts;
        return PROVIDER_E_SUBMIT;
    };
    jobTexts texts;
    texts.command = u"true";
    hostJobParms parms = texts.record();
    char16_t *host = nullptr;
    int32_t hostLength = -1;
    job *handle = nullptr;
    EXPECT_EQ(gp->table.getHost(gp, conn, &parms, &host, &hostLength, &handle, errors), GRID_E_NOT_SUPPORTED);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(takeReports(), std::vector<vxStatus>{GRID_E_NOT_SUPPORTED});
}

// failAllocation(n) fails the kernel's n-th allocation, and 0 turns failing off again. Run 1 hits
// the run event and run 2 the exit event. Each run must return VX_E_OS_ERROR, leave the handle
// unwritten, leave the live count unchanged and call startJob zero times.
TEST_F(GetHostTest, EventFailuresStartNoJob)
{
    setLevel(u"App.vx.clustex.jobs", VX_LOG_DEBUG);
    providerConn *conn = connectFake();   // the test plug-in polls job states
    ASSERT_NE(conn, nullptr);
    static int32_t starts;
    starts = 0;
    conn->provider->table->startJob = [](providerContext *, pluginConnection *, jobDesc *, jobHandle **) {
        ++starts;
        return PROVIDER_E_SUBMIT;
    };
    jobTexts texts;
    texts.command = u"true";
    hostJobParms parms = texts.record();
    int64_t before = live();
    for (int64_t n : {1, 2}) {   // the run event, then the exit event
        job *handle = reinterpret_cast<job *>(1);
        kernel->ops->failAllocation(kernel, n);
        // The host and length out-pointers are null here, since each call fails before a job
        // starts.
        vxStatus status = gp->table.getHost(gp, conn, &parms, nullptr, nullptr, &handle, errors);
        kernel->ops->failAllocation(kernel, 0);
        EXPECT_EQ(status, VX_E_OS_ERROR) << n;
        EXPECT_EQ(handle, reinterpret_cast<job *>(1)) << "the handle is not written";
        EXPECT_EQ(live(), before) << n;
    }
    EXPECT_EQ(starts, 0);
    // The debug level set above is what lets this log line be captured.
    EXPECT_TRUE(logged(u"getHost: Cannot create run event"));
    // The failures' reports are drained without being checked.
    takeReports();
}

}  // namespace
