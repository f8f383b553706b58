// The batch request a submission makes, for combinations of job options, flags and host lists.
#include "jobs_fixture.h"

#include <cstring>

namespace {

// Application profiles go into the request only when LSFPLUG_LSF is not 6; on 6 the AppProfile
// case below expects a request with no fields set.
constexpr bool appProfiles = LSFPLUG_LSF != 6;

// One case: the name labels the generated test, the connection options go to the fixture with the
// grid, and the expected request is compared with the first submission the start makes.
struct requestCase {
    const char *name;
    const char *connectionOptions;
    jobSpec job;
    capturedRequest expected; // command "/bin/true" unless the case sets one
};

// Fills in the command a case leaves empty, so most cases list only the fields their options
// change; a case that sets one, such as "/bin/echo x y z", keeps it.
capturedRequest base(capturedRequest r) {
    if (r.command.empty())
        r.command = "/bin/true";
    return r;
}

// Arguments join the command with one blank each, so an empty argument leaves two blanks in a row.
// A parallel job asks for processors and maxProcessors both equal to its process count. Its
// MPIMASTER host goes first in the host list with a "!" after it, or first before "others" when
// the job gives no hosts. Processes per host add " span[ptile=N]" to the requirement, and the
// leading blank stays when there is no requirement. Options with a zero value, or meant only for
// parallel jobs, leave the request plain.
const requestCase requestCases[] = {
    {"Plain", "", {}, {}},
    {"CommandLineJoinsArguments",
     "",
     {.command = "/bin/echo", .arguments = {"x", "y z"}},
     {.command = "/bin/echo x y z"}},
    {"EmptyArgumentKeepsItsBlank", "", {.command = "/bin/echo", .arguments = {"", "a"}}, {.command = "/bin/echo  a"}},
    {"JobNameFromDescription", "", {.name = "descName"}, {.options = SUB_JOB_NAME, .jobName = "descName"}},
    {"JobNameOptionWins",
     "",
     {.options = "JOBNAME=optName", .name = "descName"},
     {.options = SUB_JOB_NAME, .jobName = "optName"}},
    {"Queue", "", {.options = "QUEUE=night"}, {.options = SUB_QUEUE, .queue = "night"}},
    {"ConnectionQueueWins", "QUEUE=night", {.options = "QUEUE=normal"}, {.options = SUB_QUEUE, .queue = "night"}},
    {"OutputFiles",
     "",
     {.options = "STDOUTPUT=1"},
     {.options = SUB_OUT_FILE | SUB_ERR_FILE, .outFile = "zolgrid.stdout", .errFile = "zolgrid.stderr"}},
    {"OutputFilesOff", "", {.options = "STDOUTPUT=0"}, {}},
    {"Project", "", {.options = "PROJECT=proj1"}, {.options = SUB_PROJECT_NAME, .project = "proj1"}},
    {"UserGroup", "", {.options = "USERGROUP=ug"}, {.options = SUB_USER_GROUP, .userGroup = "ug"}},
    {"Exclusive", "", {.options = "EXCLUSIVE=1"}, {.options = SUB_EXCLUSIVE}},
    {"Priority", "", {.options = "PRIORITY=7"}, {.options2 = SUB2_JOB_PRIORITY, .userPriority = 7}},
    {"PriorityZeroNotSet", "", {.options = "PRIORITY=0"}, {}},
    {"RunLimit", "", {.options = "RUNLIMIT=60"}, {.runLimit = 60}},
    {"ServiceClass", "", {.options = "SLA=gold"}, {.options2 = SUB2_SLA, .sla = "gold"}},
    {"JobGroup", "", {.options = "JOBGROUP=/grp"}, {.options2 = SUB2_JOB_GROUP, .jobGroup = "/grp"}},
    {"AppProfile",
     "",
     {.options = "APP=prof"},
     appProfiles ? capturedRequest{.options3 = 0x1, .app = "prof"} : capturedRequest{}},
    {"Rerunnable", "", {.flags = JOBDESC_RESTART}, {.options = SUB_RERUNNABLE}},
    {"BatchFlagChangesNothing", "", {.flags = JOBDESC_BATCH}, {}},
    {"Requirement",
     "",
     {.options = "REQRES=mem>100"},
     {.options = SUB_RES_REQ, .resReq = "mem>100"}},
    {"HostOption", "", {.options = "HOST=hostB"}, {.options = SUB_HOST, .hosts = {"hostB"}}},
    {"HostListReplacesHostOption",
     "",
     {.options = "HOST=hostB", .hosts = {"hostA"}},
     {.options = SUB_HOST, .hosts = {"hostA"}}},
    {"MpiMasterFirstInHostList",
     "",
     {.options = "MPIMASTER=hostB", .hosts = {"hostA", "hostB", "hostC"}, .flags = JOBDESC_MPI, .mpiProcesses = 2},
     {.options = SUB_HOST, .hosts = {"hostB!", "hostA", "hostC"}, .processors = 2, .maxProcessors = 2}},
    {"MpiMasterNotInHostList",
     "",
     {.options = "MPIMASTER=hostX", .hosts = {"hostA", "hostB"}, .flags = JOBDESC_MPI, .mpiProcesses = 2},
     {.options = SUB_HOST, .hosts = {"hostA", "hostB"}, .processors = 2, .maxProcessors = 2}},
    {"MpiMasterAndOthers",
     "",
     {.options = "MPIMASTER=hostB", .flags = JOBDESC_MPI, .mpiProcesses = 3},
     {.options = SUB_HOST, .hosts = {"hostB!", "others"}, .processors = 3, .maxProcessors = 3}},
    {"MpiMasterIgnoredOnSerialJob", "", {.options = "MPIMASTER=hostB"}, {}},
    {"MpiProcessesAtLeastOne", "", {.flags = JOBDESC_MPI, .mpiProcesses = 0}, {}},
    {"TilingAfterRequirement",
     "",
     {.options = "REQRES=mem>100", .flags = JOBDESC_MPI, .mpiProcesses = 4, .processesPerHost = 2},
     {.options = SUB_RES_REQ, .resReq = "mem>100 span[ptile=2]", .processors = 4, .maxProcessors = 4}},
    {"TilingWithoutRequirement",
     "",
     {.flags = JOBDESC_MPI, .mpiProcesses = 4, .processesPerHost = 4},
     {.resReq = " span[ptile=4]", .processors = 4, .maxProcessors = 4}},
    {"TilingOfManyDigitsIsWhole",
     "",
     {.options = "REQRES=mem>100", .flags = JOBDESC_MPI, .mpiProcesses = 2, .processesPerHost = 123456},
     {.options = SUB_RES_REQ, .resReq = "mem>100 span[ptile=123456]", .processors = 2, .maxProcessors = 2}},
    {"TilingOnlyForParallelJobs", "", {.processesPerHost = 4}, {}},
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const requestCase &c, std::ostream *os) { *os << c.name; }

class SubmitRequest : public testing::TestWithParam<requestCase> {};

TEST_P(SubmitRequest, IsBuiltFromOptionsFlagsAndHosts) {
    const requestCase &c = GetParam();
    // hostC joins the two hosts of twoHostGrid, so the three-host MPI cases name hosts the grid
    // has.
    pluginJobs grid(std::string(twoHostGrid) + "host hostC slots=1 mem=4000\n", c.connectionOptions);
    jobHandle *handle = nullptr;
    int32_t result = grid.start(c.job, &handle);
    // Stops before front() is read on an empty list, and prints the start's result to show why
    // nothing was submitted.
    ASSERT_FALSE(submitted.empty()) << "result " << result;
    EXPECT_EQ(submitted.front(), base(c.expected));
    EXPECT_EQ(result, PROVIDER_OK);
    ASSERT_NE(handle, nullptr);
    // The handle's text is the decimal job ID of the first node, and the handle lives inside the
    // last node; with one start these are the same node.
    EXPECT_EQ(std::to_string(grid.connection->firstJob->jobId), std::string(handle->text, handle->length));
    EXPECT_EQ(handle, &grid.connection->lastJob->handle);
}

INSTANTIATE_TEST_SUITE_P(Cases, SubmitRequest, testing::ValuesIn(requestCases),
                         [](const testing::TestParamInfo<requestCase> &info) { return std::string(info.param.name); });

// A correlator that decodes is sent as its bytes followed by zeros up to correlatorSize; one that
// does not decode is left out of the request, and the start still succeeds.
TEST(SubmitRequestMore, CorrelatorDecodedOrDropped) {
    pluginJobs grid;
    jobHandle *handle = nullptr;
    ASSERT_EQ(grid.start({.correlator = "TWFuTWE="}, &handle), PROVIDER_OK);
    ASSERT_EQ(grid.start({.correlator = "TWFuT"}, &handle), PROVIDER_OK);
    ASSERT_EQ(submitted.size(), 2u);
    // Five decoded bytes followed by zeros, as the request carries them.
    std::vector<unsigned char> expected(correlatorSize, 0);
    std::memcpy(expected.data(), "ManMa", 5);
    EXPECT_EQ(submitted[0].correlator, expected);
    EXPECT_TRUE(submitted[1].correlator.empty());
}

TEST(SubmitRequestMore, DoNotMonitorKeepsTheNodeOutOfThePass) {
    pluginJobs grid;
    jobHandle *handle = grid.started({.flags = JOBDESC_NO_MONITOR});
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(grid.connection->firstJob->monitored, 0);
    grid.context->jobStatusCheck(grid.context, grid.connection);
    // The log text is matched exactly as the plug-in writes it.
    EXPECT_TRUE(grid.logged(lsfplug::logTrace, "didededa.jobStatusCheck: No jobs to check, exitting"));
}

TEST(SubmitRequestMore, MissingJobOrCommandIsAnInvalidArgument) {
    pluginJobs grid;
    // The handle starts as a non-null value, so the check below shows that a refused start sets it
    // to null.
    jobHandle *handle = reinterpret_cast<jobHandle *>(&grid);
    EXPECT_EQ(grid.context->startJob(grid.context, grid.connection, nullptr, &handle), PROVIDER_E_ARGUMENT);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(grid.start({.command = ""}, &handle), PROVIDER_E_ARGUMENT);
    EXPECT_TRUE(submitted.empty());
    EXPECT_EQ(grid.connection->firstJob, nullptr);
}

TEST(SubmitRequestMore, NoSlotGivesResourceErrorWithoutSubmitting) {
    pluginJobs grid;
    jobHandle *handle = nullptr;
    // A requirement no host meets, and one the batch system cannot read.
    EXPECT_EQ(grid.start({.options = "REQRES=mem>100000"}, &handle), PROVIDER_E_RESOURCE);
    // A requirement the batch system cannot parse also gives a resource error before any
    // submission.
    EXPECT_EQ(grid.start({.options = "REQRES=mem>>"}, &handle), PROVIDER_E_RESOURCE);
    EXPECT_TRUE(submitted.empty());
    EXPECT_EQ(grid.connection->firstJob, nullptr);
}

} // namespace
