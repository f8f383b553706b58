// Job status by ID (state, hosts, times, exit code) and a started job's ID in the host's buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "grid_fixture.h"

namespace {

using JobStatusTest = GridTest;

// Submits a command through launchJob and gives back its ID.
std::u16string launch(gridParms *gp, providerConn *conn, const std::u16string &command, vxErrorContext *errors)
{
    jobTexts job;
    job.command = command;
    hostJobParms parms = job.record();
    // The ID buffer holds 32 UTF-16 units and length starts at that capacity; the returned string
    // takes its length from what launchJob leaves in length, so the buffer is never read past the
    // ID.
    char16_t id[32] = {};
    int32_t length = 32;
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void; on failure the caller still gets a string and checks it for emptiness.
    EXPECT_EQ(gp->table.launchJob(gp, conn, &parms, id, &length, errors), VX_OK);
    return std::u16string(id, static_cast<size_t>(length));
}

TEST_F(JobStatusTest, FinishedJobGivesStateHostsTimesAndExitCode)
{
    LsfTestGrid grid("host hostA slots=2\nqueue normal\n");
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);
    struct row {
        std::u16string command;
        int32_t state;
        int32_t exitCode;
    };
    // Two rows: "true" must end DONE with exit code 0, and "exit 3" must end FAILED with exit code
    // 3.
    for (const row &r : {row{u"true", JOB_STATE_DONE, 0}, row{u"exit 3", JOB_STATE_FAILED, 3}}) {
        std::u16string id = launch(gp, conn, r.command, errors);
        ASSERT_FALSE(id.empty());
        hostJobStatus status{};
        // The job ends on its own; ask until the grid says so.
        for (int i = 0; i < 600; ++i) {
            // Polls at most 600 times with 100 ms between polls, so a job gets about a minute to
            // finish before the checks below fail on its state.
            ASSERT_EQ(gp->table.getJobStatus(gp, conn, id.data(), static_cast<int32_t>(id.size()), &status, errors),
                      VX_OK);
            // Breaking here keeps the finished record filled for the checks that follow; only
            // records that are not yet final are freed in the loop.
            if (status.state == JOB_STATE_DONE || status.state == JOB_STATE_FAILED)
                break;
            // Frees the hosts of an unfinished poll so that each getJobStatus fills a record that
            // holds no allocation.
            gp->table.freeJobStatus(gp, &status);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(status.size, 0);
        EXPECT_EQ(status.state, r.state);
        EXPECT_EQ(status.exitCode, r.exitCode);
        ASSERT_NE(status.hosts, nullptr);
        // The host list is hostsLength units long and is followed by a zero unit, which the next
        // line checks.
        EXPECT_EQ(std::u16string(status.hosts, static_cast<size_t>(status.hostsLength)), u"hostA");
        EXPECT_EQ(status.hosts[status.hostsLength], 0);
        EXPECT_GT(status.submitTime, 0.0);
        // Times must be ordered: submit is positive, then submit <= start <= end.
        EXPECT_GE(status.startTime, status.submitTime);
        EXPECT_GE(status.endTime, status.startTime);
        EXPECT_EQ(gp->table.freeJobStatus(gp, &status), VX_OK);
        // freeJobStatus releases the hosts and clears the record: hosts becomes null and state
        // becomes 0.
        EXPECT_EQ(status.hosts, nullptr);
        EXPECT_EQ(status.state, 0);

        // Running out of memory converting the ID leaves the record clear; converting the hosts leaves the
        // rest of the record filled. Either way nothing stays allocated.
        int64_t before = live();
        // n selects which allocation fails: n=1 fails the first one in getJobStatus, n=2 the
        // second, and so on, until a call needs fewer than n allocations and succeeds.
        for (int64_t n = 1;; ++n) {
            kernel->ops->failAllocation(kernel, n);
            vxStatus got = gp->table.getJobStatus(gp, conn, id.data(), static_cast<int32_t>(id.size()), &status, errors);
            // Injection is switched off right after the call, so that freeJobStatus and the checks
            // run with working allocation.
            kernel->ops->failAllocation(kernel, 0);
            if (got == VX_OK) {
                EXPECT_NE(status.hosts, nullptr);
                gp->table.freeJobStatus(gp, &status);
                // After the successful call is freed, the live allocation count must equal its
                // value from before the loop.
                EXPECT_EQ(live(), before);
                break;
            }
            EXPECT_EQ(got, VX_E_NOMEM) << "allocation " << n;
            EXPECT_EQ(status.hosts, nullptr);
            // State 0 means the failure came while converting the ID (record cleared); the row's
            // final state means it came while converting the hosts (rest filled).
            EXPECT_TRUE(status.state == 0 || status.state == r.state) << "allocation " << n;
            EXPECT_EQ(live(), before) << "allocation " << n;
            // Bounds the loop at 20 allocations, in case getJobStatus never succeeds.
            ASSERT_LT(n, 20);
        }
    }
    // No row reported anything to the test's error context, not even the out-of-memory calls;
    // getJobStatus only returns its status.
    EXPECT_TRUE(takeReports().empty());
}

TEST_F(JobStatusTest, UnknownIdGivesTheMappedStatusAndAnAllZeroRecord)
{
    LsfTestGrid grid("host hostA slots=2\nqueue normal\n");
    // Trace level makes the Enter line checked at the end reach the capture.
    setLevel(u"App.vx.clustex.stat", VX_LOG_TRACE);
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);
    hostJobStatus status;
    // A nonzero fill pattern, so that the memcmp below proves every byte was zeroed rather than
    // left as it was.
    std::memset(&status, 0x5a, sizeof status);
    std::u16string id = u"987654";
    // 987654 names no job in this grid, so getJobStatus returns VX_E_INVALID_PARM.
    EXPECT_EQ(gp->table.getJobStatus(gp, conn, id.data(), static_cast<int32_t>(id.size()), &status, errors),
              VX_E_INVALID_PARM);
    hostJobStatus zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&status, &zero, sizeof status), 0);
    EXPECT_TRUE(logged(u"getJobStatus: Enter, jobID=987654"));
    EXPECT_TRUE(takeReports().empty()) << "getJobStatus reports nothing";
    // An all-zero record has no hosts to release, and freeing it still returns VX_OK.
    EXPECT_EQ(gp->table.freeJobStatus(gp, &status), VX_OK) << "a record without hosts is only cleared";
}

TEST_F(JobStatusTest, JobIdNeedsRoomForEveryCharacter)
{
    LsfTestGrid grid("host hostA slots=2\nqueue normal\n");
    setLevel(u"App.vx.clustex.stat", VX_LOG_TRACE);
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);
    jobTexts texts;
    texts.command = u"true";
    hostJobParms parms = texts.record();
    job *jb = nullptr;
    // startJob gives a job handle whose jobID and jobIDLength are read directly below, to compare
    // them with getJobID's output.
    ASSERT_EQ(gp->table.startJob(gp, conn, &parms, nullptr, nullptr, nullptr, nullptr, &jb, errors), VX_OK);
    ASSERT_NE(jb, nullptr);
    const int32_t full = jb->jobIDLength;
    ASSERT_GT(full, 0);

    // The buffer is one unit longer than the ID and filled with 'x', so any write past the ID, or
    // any write at all on refusal, shows.
    std::u16string buffer(static_cast<size_t>(full) + 1, u'x');
    // Capacity one short: for a 6-unit ID, length 5 is refused, length is set to 6, and the buffer
    // is left as it was.
    int32_t length = full - 1;
    EXPECT_EQ(gp->table.getJobID(gp, jb, buffer.data(), &length), VX_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, full) << "the length the caller needs";
    EXPECT_EQ(buffer, std::u16string(static_cast<size_t>(full) + 1, u'x')) << "the buffer is not touched";

    // Reuses length, which is now the full size; an exact fit is enough, because no terminator is
    // written.
    EXPECT_EQ(gp->table.getJobID(gp, jb, buffer.data(), &length), VX_OK);
    EXPECT_EQ(length, full);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(full)), std::u16string(jb->jobID, static_cast<size_t>(full)));
    EXPECT_EQ(buffer[static_cast<size_t>(full)], u'x') << "no terminator is written";

    EXPECT_EQ(gp->table.destroyJob(gp, jb, errors), VX_OK);

    // A zero-initialized job has no ID: getJobID returns VX_OK with length 0, whatever the
    // capacity.
    job withoutId{};
    length = 3;
    EXPECT_EQ(gp->table.getJobID(gp, &withoutId, buffer.data(), &length), VX_OK);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(logged(u"getJobID: Exit, status=0x0 (No error), len=0"));
    // The too-small call's Exit line shows its status code and the full length; the ASCII text is
    // widened unit by unit.
    std::string tooSmall = "getJobID: Exit, status=0x803fc268 (Unknown Error), len=" + std::to_string(full);
    EXPECT_TRUE(logged(std::u16string(tooSmall.begin(), tooSmall.end())));
}

}  // namespace
