// The Java provider's operations through the bridge, with the test provider: connections, capabilities, slot
// counts, host lists, reservations, job starts, cancels, job status and status passes, and their edge cases.
#include "java_fixture.h"
#include "jobs.h"

namespace {

using ProviderOpsTest = JavaTest;

// Each text names capabilities, split at spaces or commas. A name it knows sets its byte to 1 and
// the other bytes become 0, so CanReserveHosts and CanRestartJobs give {0,1,0,1}. Names are
// matched by case: "canreservehosts" sets no byte, yet all four still become 0. An empty text or a
// null answer leaves every byte as it was.
TEST_F(ProviderOpsTest, TheCapabilityTextSetsTheBytesItNames)
{
    const struct {
        const char16_t *options;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {u"getCapabilities=value:CanReserveHosts CanRestartJobs", {0, 1, 0, 1}},
        {u"getCapabilities=value:CanStageFiles,CanSpecifyHosts", {1, 0, 1, 0}},
        {u"getCapabilities=value:canreservehosts", {0, 0, 0, 0}},
        {u"getCapabilities=value:", {7, 7, 7, 7}},   // an empty text leaves them as they were
        {u"getCapabilities=null", {7, 7, 7, 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow(c.options));
        providerConn *conn = connect(c.options);
        ASSERT_NE(conn, nullptr);
        // Starting at 7 tells a call that writes nothing apart from one that writes zeros.
        uint8_t bytes[4] = {7, 7, 7, 7};
        EXPECT_EQ(javaGetCapabilities(conn, bytes, errors), VX_OK);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), c.bytes);
        term(conn);
    }
}

// With connect=null the connection has no reference. getCapabilities and getNumNodes still answer,
// with all-zero bytes and 0 slots. The calls that need the reference return VX_E_JAVA_NOMEM, and
// no call records an error.
TEST_F(ProviderOpsTest, AConnectionWithoutReferenceCallsNothingThatNeedsOne)
{
    setLevel(u"App.vx.clustex.disc", VX_LOG_ALL);
    providerConn *conn = connect(u"connect=null");
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->connRef, nullptr);

    // Starting at 1 shows that getCapabilities zeroes all four bytes rather than leaving them.
    uint8_t bytes[4] = {1, 1, 1, 1};
    EXPECT_EQ(gp->table.getCapabilities(gp, conn, bytes, errors), VX_OK);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), std::vector<uint8_t>(4, 0));
    hostJobParms parms{};
    parms.size = HOSTJOB_PARMS_BASE_SIZE;
    EXPECT_EQ(gp->table.getNumNodes(gp, conn, &parms, errors), 0);
    hostRequest request{};
    void *reservation = nullptr;
    char16_t host[8];
    int32_t capacity = 8;
    EXPECT_EQ(javaResvHost(conn, &request, &reservation, host, &capacity, errors), VX_E_JAVA_NOMEM);
    EXPECT_EQ(javaDestroyJob(conn, u"job-1", 5, errors), VX_E_JAVA_NOMEM);
    hostJobStatus status{};
    EXPECT_EQ(javaGetJobStatus(conn, u"job-1", 5, &status, errors), VX_E_JAVA_NOMEM);
    // With no job id and a zero length, getJobStatus returns VX_OK before it looks for the
    // connection's reference.
    EXPECT_EQ(javaGetJobStatus(conn, nullptr, 0, &status, errors), VX_OK) << "no job reference: nothing at all";
    EXPECT_TRUE(takeRecords().empty());

    // Clearing the lines first leaves only what this term writes, so the disconnect lines can be
    // compared exactly.
    clearLines();
    term(conn);
    std::vector<std::u16string> disc;
    for (const capturedLine &line : linesOf(u"App.vx.clustex.disc"))
        disc.push_back(line.text);
    EXPECT_EQ(disc, (std::vector<std::u16string>{u"disconnectClass: Enter, connRef=\"null\"",
                                                 u"disconnectClass: Exit, status=0x0 (No error)"}));
}

// Code 3 from connect maps to GRID_E_NOT_AUTHORIZED. Two reports follow: the provider's text with
// "Java: " in front, then the status's own text. The failed connection is disconnected, conn stays
// null, and the provider, the VM and every instance are gone.
TEST_F(ProviderOpsTest, AFailedConnectReportsTheProviderAndDisconnects)
{
    setLevel(u"App.vx.clustex.disc", VX_LOG_ALL);
    providerConn *conn = nullptr;
    EXPECT_EQ(initWith(javaTexts(u"connect=throw:3:user alice may not"), &conn), GRID_E_NOT_AUTHORIZED);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(takeRecords(), (std::vector<report>{{GRID_E_PROVIDER_MESSAGE, 4, u"Java: user alice may not"},
                                                  {GRID_E_NOT_AUTHORIZED, 4, u"User not authorized to use grid"}}));
    EXPECT_TRUE(logged(u"disconnectClass: Enter, connRef=\"null\""));
    EXPECT_EQ(trackCount(gp->providers), 0);
    EXPECT_EQ(gp->javaVM, nullptr) << "the only Java provider went, and the VM with it";
    EXPECT_EQ(live(), instanceBaseline);
}

// The provider's reference is cleared only for the connectClass call on a second connection.
// connectClass then succeeds but stores no connection reference. The reference is put back so that
// the provider is left as connect made it.
TEST_F(ProviderOpsTest, AProviderWithoutReferenceConnectsToNothing)
{
    providerConn *conn = connect();
    ASSERT_NE(conn, nullptr);
    provider *prov = conn->provider;
    char16_t *reference = prov->provRef;
    prov->provRef = nullptr;
    // The second connection lives on the stack and shares gp and the provider with conn;
    // connectClass only fills in its reference.
    providerConn other{};
    other.gridParms = gp;
    other.provider = prov;
    initTexts texts = javaTexts(u"");
    initParms parms = texts.record();
    EXPECT_EQ(connectClass(&other, &parms, errors), VX_OK);
    EXPECT_EQ(other.connRef, nullptr);
    prov->provRef = reference;
}

// Code 5 from cancelJob makes killJob fail with GRID_E_JOB_FAILED and report the provider's text.
// When terminate throws code 4 during term, unloadClass still exits with status 0 and nothing is
// reported.
TEST_F(ProviderOpsTest, ACancelThatThrowsFailsWithItsReasonWhatTerminateThrowsIsDropped)
{
    setLevel(u"App.vx.clustex.unld", VX_LOG_ALL);
    providerConn *conn = connect(u"terminate=throw:4;cancelJob=throw:5:job-9 cannot be cancelled");
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(gp->table.killJob(gp, conn, u"job-9", 5, errors), GRID_E_JOB_FAILED);
    EXPECT_EQ(takeRecords(), (std::vector<report>{{GRID_E_PROVIDER_MESSAGE, 4, u"Java: job-9 cannot be cancelled"}}));
    term(conn);
    EXPECT_TRUE(logged(u"unloadClass: Exit, status=0x0 (No error)"));
    EXPECT_TRUE(takeRecords().empty());
    EXPECT_EQ(live(), instanceBaseline);
}

// The host name is cut to capacity minus one characters and then terminated, and length returns
// the count written. A 20-letter name with capacity 10 gives "abcdefghi" with host[9] set to zero,
// and capacity 1 gives "". A short answer keeps the default reservation "resv-1" with an empty
// host. An empty reservation text still yields a handle, whose text is "".
TEST_F(ProviderOpsTest, TheReservedHostFitsTheCallersBuffer)
{
    const struct {
        const char16_t *options;
        int32_t capacity;
        std::u16string reservation;
        std::u16string host;
    } cases[] = {
        {u"", 16, u"resv-1", u"hostA"},
        {u"reserveHost=value:r1,abcdefghijklmnopqrst", 10, u"r1", u"abcdefghi"},
        {u"reserveHost=value:r1,hostA", 1, u"r1", u""},
        {u"reserveHost=short", 16, u"resv-1", u""},   // no host name: an empty one
        {u"reserveHost=value:,hostA", 16, u"", u"hostA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow(c.options));
        providerConn *conn = connect(c.options);
        ASSERT_NE(conn, nullptr);
        // The count is taken after connecting, so the check after freeResvHost shows the
        // reservation left no instance behind.
        int64_t connected = live();
        hostQuery query{};
        void *reservation = nullptr;
        char16_t host[16];
        // Filling with '#' makes the terminator check below prove that a zero was actually
        // written.
        std::fill(std::begin(host), std::end(host), u'#');
        int32_t length = c.capacity;
        ASSERT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, host, &length, errors), VX_OK);
        ASSERT_NE(reservation, nullptr);
        EXPECT_EQ(std::u16string(static_cast<char16_t *>(reservation)), c.reservation);
        EXPECT_EQ(std::u16string(host, static_cast<size_t>(length)), c.host);
        EXPECT_EQ(host[length], u'\0');
        gp->table.freeResvHost(gp, conn, reservation, errors);
        EXPECT_EQ(live(), connected);
        term(conn);
    }
}

// Without CanReserveHosts, or when getCapabilities throws, resvHost fails with
// GRID_E_NOT_SUPPORTED before asking the provider, and length keeps its 16. After the provider is
// asked, length is 0 both for a null answer (VX_OK) and for a throw with code 8
// (GRID_E_INVALID_RESOURCE). In every case no reservation is handed out and no instance is left.
TEST_F(ProviderOpsTest, ReservationsNeedTheCapabilityAndAnAnswer)
{
    const struct {
        const char16_t *options;
        vxStatus status;
        int32_t length;   // what the host's length holds afterwards
    } cases[] = {
        {u"getCapabilities=value:CanRestartJobs", GRID_E_NOT_SUPPORTED, 16},
        {u"getCapabilities=throw:4", GRID_E_NOT_SUPPORTED, 16},
        {u"reserveHost=null", VX_OK, 0},   // no host reserved: an empty name, not the buffer's capacity
        {u"reserveHost=throw:8:no host free", GRID_E_INVALID_RESOURCE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow(c.options));
        providerConn *conn = connect(c.options);
        ASSERT_NE(conn, nullptr);
        int64_t connected = live();
        hostQuery query{};
        void *reservation = nullptr;
        char16_t host[16] = {};
        int32_t length = 16;
        EXPECT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, host, &length, errors), c.status);
        EXPECT_EQ(reservation, nullptr);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(live(), connected);
        // The reports are drained so that they do not carry over into the next case.
        takeRecords();
        term(conn);
    }
}

TEST_F(ProviderOpsTest, AReservationIsGivenBackByItsReference)
{
    setLevel(u"App.vx.clustex.java", VX_LOG_DEBUG);
    // With trace=1 the test provider logs each call at INFO, and the DEBUG level set above lets
    // those lines be seen.
    providerConn *conn = connect(u"trace=1");
    ASSERT_NE(conn, nullptr);
    int64_t connected = live();
    hostQuery query{};
    void *reservation = nullptr;
    char16_t host[16];
    int32_t length = 16;
    ASSERT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, host, &length, errors), VX_OK);
    gp->table.freeResvHost(gp, conn, reservation, errors);
    // freeResvHost hands the provider the reservation's own text, "resv-1".
    EXPECT_TRUE(logged(u"jvm:INFO com.zol.grid.provider.test: freeReservedHost(resv-1)"));
    EXPECT_EQ(live(), connected);
    // A failing release still frees the handle's text; the provider's message is reported.
    term(conn);
    conn = connect(u"freeReservedHost=throw:2:unknown reservation");
    ASSERT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, host, &length, errors), VX_OK);
    gp->table.freeResvHost(gp, conn, reservation, errors);
    // Code 2 from freeReservedHost is reported with the provider's text. The instance count still
    // matches the count after the first connect, so the handle's text was freed.
    EXPECT_EQ(takeRecords(), (std::vector<report>{{GRID_E_PROVIDER_MESSAGE, 4, u"Java: unknown reservation"}}));
    EXPECT_EQ(live(), connected);
}

TEST_F(ProviderOpsTest, SlotsAndHostLists)
{
    setLevel(u"App.vx.clustex.java", VX_LOG_DEBUG);
    providerConn *conn = connect(u"trace=1");
    ASSERT_NE(conn, nullptr);
    // The test provider answers the job map's size: the name, the command and two flags.
    std::u16string name = u"name", command = u"true";
    hostJobParms parms{};
    parms.size = HOSTJOB_PARMS_FULL_SIZE;
    parms.jobName = name.data();
    parms.jobNameLength = 4;
    parms.command = command.data();
    parms.commandLength = 4;
    parms.flags = HOSTJOB_BATCH | HOSTJOB_MPI | HOSTJOB_RUN_AS_USER;
    EXPECT_EQ(gp->table.getNumNodes(gp, conn, &parms, errors), 4);

    std::u16string resources = u"mem,swp", hosts = u"h1";
    // The resources "mem,swp" (7 characters) and the hosts "h1" (2 characters) reach the provider
    // as lists. The trace shows the resources as mem+swp, then the hosts after '/'.
    hostQuery query{0, resources.data(), 7, hosts.data(), 2};
    char16_t *list = nullptr;
    int32_t length = 0;
    ASSERT_EQ(gp->table.getHostList(gp, conn, &query, &list, &length, errors), VX_OK);
    EXPECT_EQ(std::u16string(list, static_cast<size_t>(length)), u"hostA,hostB");
    EXPECT_TRUE(logged(u"jvm:INFO com.zol.grid.provider.test: getHostList(mem+swp/h1)"));
    // freeHostList releases the text that getHostList handed out.
    gp->table.freeHostList(gp, conn, list);

    term(conn);
    // A null host list is VX_OK with list left null. Code 1 from getNumNodes gives 0 slots and two
    // reports: the provider's text, then GRID_E_NOT_SUPPORTED.
    conn = connect(u"getHostList=null;getNumNodes=throw:1:no slots here");
    EXPECT_EQ(gp->table.getHostList(gp, conn, &query, &list, &length, errors), VX_OK);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(gp->table.getNumNodes(gp, conn, &parms, errors), 0);
    std::vector<report> reports = takeRecords();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (report{GRID_E_PROVIDER_MESSAGE, 4, u"Java: no slots here"}));
    EXPECT_EQ(reports[1].status, GRID_E_NOT_SUPPORTED);
}

// launchJob copies the provider's job reference into id as it is, non-ASCII letters included. A
// null answer gives GRID_E_JOB_FAILED and code 8 gives GRID_E_INVALID_RESOURCE. Because the
// instance count is unchanged afterwards, launchJob keeps no job on the connection.
TEST_F(ProviderOpsTest, AJobStartedThroughTheBridgeHasItsReferenceAsID)
{
    const struct {
        const char16_t *options;
        vxStatus status;
        std::u16string id;
    } cases[] = {
        {u"", VX_OK, u"job-1"},
        {u"startJob=value:\u00e9t\u00e9-42", VX_OK, u"\u00e9t\u00e9-42"},
        {u"startJob=null", GRID_E_JOB_FAILED, u""},
        {u"startJob=throw:8:no such queue", GRID_E_INVALID_RESOURCE, u""},
    };
    std::u16string command = u"true";
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow(c.options));
        providerConn *conn = connect(c.options);
        ASSERT_NE(conn, nullptr);
        int64_t connected = live();
        hostJobParms parms{};
        parms.size = HOSTJOB_PARMS_BASE_SIZE;
        parms.command = command.data();
        parms.commandLength = 4;
        char16_t id[32];
        int32_t idLength = 32;
        EXPECT_EQ(gp->table.launchJob(gp, conn, &parms, id, &idLength, errors), c.status);
        if (c.status == VX_OK) {
            EXPECT_EQ(std::u16string(id, static_cast<size_t>(idLength)), c.id);
        }
        EXPECT_EQ(live(), connected);
        takeRecords();
        term(conn);
    }
}

// The four reads are the state, the exit status, the host and the times. By default the test
// provider answers state 1 and times 1, 2 and 3. A short times answer fills the first two times
// and leaves the end at 0, and a null one leaves all three at 0. A null host leaves hosts null,
// which is compared as empty.
TEST_F(ProviderOpsTest, AJobsStatusIsReadFromFourMethods)
{
    const struct {
        const char16_t *options;
        hostJobStatus expected;
        std::u16string hosts;
    } cases[] = {
        {u"getJobStatus=value:3;getJobExitStatus=value:7", {0, 3, nullptr, 0, 1, 2, 3, 7}, u"hostA"},
        {u"getJobHost=null;getJobTimes=short", {0, 1, nullptr, 0, 1, 2, 0, 0}, u""},
        {u"getJobTimes=null", {0, 1, nullptr, 0, 0, 0, 0, 0}, u"hostA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow(c.options));
        providerConn *conn = connect(c.options);
        ASSERT_NE(conn, nullptr);
        hostJobStatus record{};
        ASSERT_EQ(gp->table.getJobStatus(gp, conn, u"job-1", 5, &record, errors), VX_OK);
        EXPECT_EQ(record.state, c.expected.state);
        EXPECT_EQ(record.exitCode, c.expected.exitCode);
        EXPECT_EQ(record.hosts ? std::u16string(record.hosts, static_cast<size_t>(record.hostsLength)) : u"", c.hosts);
        EXPECT_EQ(record.submitTime, c.expected.submitTime);
        EXPECT_EQ(record.startTime, c.expected.startTime);
        EXPECT_EQ(record.endTime, c.expected.endTime);
        // freeJobStatus releases the hosts text that getJobStatus allocated.
        gp->table.freeJobStatus(gp, &record);
        term(conn);
    }
    // A read that throws ends the reads at the next lookup.
    providerConn *conn = connect(u"getJobExitStatus=throw:2");
    hostJobStatus record{};
    // Code 2 from getJobExitStatus maps to GRID_E_NO_BRIDGE_CLASS. The state was already read and
    // stays 1, while the host is never read, so hosts stays null.
    EXPECT_EQ(gp->table.getJobStatus(gp, conn, u"job-1", 5, &record, errors), GRID_E_NO_BRIDGE_CLASS);
    EXPECT_EQ(record.state, 1);
    EXPECT_EQ(record.hosts, nullptr);
}

TEST_F(ProviderOpsTest, AStatusPassMovesEveryChangedTrackedJobOn)
{
    setLevel(u"App.vx.clustex.stat", VX_LOG_ALL);
    // The changed list has four entries, including an empty one and job-9. Neither of those
    // matches a tracked job, and job-9 is logged as not found.
    providerConn *conn = connect(u"getJobStatus=value:2;getChangedJobs=value:job-1,,job-2,job-9");
    ASSERT_NE(conn, nullptr);
    // Stopping the status thread leaves only the two passes below to report, so the events arrive
    // in a known order.
    stopStatusThread(conn);
    std::u16string command = u"true";
    hostJobParms parms{};
    parms.size = HOSTJOB_PARMS_BASE_SIZE;
    parms.command = command.data();
    parms.commandLength = 4;
    std::vector<std::pair<int32_t, std::u16string>> told;
    // The callback records each event, with the host name only for JOB_RUNNING, into the vector
    // passed as userData.
    struct host {
        static void callback(int32_t event, jobCallbackInfo *info)
        {
            static_cast<std::vector<std::pair<int32_t, std::u16string>> *>(info->userData)
                ->emplace_back(event, event == JOB_RUNNING
                                          ? std::u16string(info->hostName, static_cast<size_t>(info->hostNameLength))
                                          : u"");
        }
    };
    job *jobs[2] = {};
    for (job *&jb : jobs)
        ASSERT_EQ(gp->table.startJobCB(gp, conn, &parms, &host::callback, &told, &jb, errors), VX_OK);
    {
        // The passes run while the provider's lock is held, as the guard takes it for this block.
        providerLockGuard lock(conn->provider);
        javaJobStatusCheck(conn);
        javaJobStatusCheck(conn);
    }
    EXPECT_TRUE(logged(u"javaJobStatusCheck: Processing 4 jobs"));
    EXPECT_TRUE(logged(u"jobStatusUpdate: job job-9 not found in connection"));
    // Running, then running again: the second report of a started job ends it.
    using event = std::pair<int32_t, std::u16string>;
    // Each pass reports state 2 for both jobs. The first pass gives JOB_RUNNING on hostA for each
    // job, and the second gives JOB_EXIT for each.
    EXPECT_EQ(told, (std::vector<event>{{JOB_RUNNING, u"hostA"}, {JOB_RUNNING, u"hostA"}, {JOB_EXIT, u""},
                                        {JOB_EXIT, u""}}));
    // destroyJob ends both tracked jobs before the fixture tears down.
    for (job *jb : jobs)
        gp->table.destroyJob(gp, jb, errors);
}

TEST_F(ProviderOpsTest, AStatusPassGoesOnPastAJobItCannotRead)
{
    setLevel(u"App.vx.clustex.stat", VX_LOG_ALL);
    // getJobStatus throws code 2 for every changed job, so each lookup in the pass fails.
    providerConn *conn = connect(u"getChangedJobs=value:job-1,job-2;getJobStatus=throw:2:gone");
    ASSERT_NE(conn, nullptr);
    {
        providerLockGuard lock(conn->provider);
        javaJobStatusCheck(conn);
    }
    EXPECT_TRUE(logged(u"javaJobStatusCheck: Processing 2 jobs"));
    EXPECT_TRUE(logged(u"javaJobStatusCheck: Exit"));
    // The failures are counted in the kernel's default error context, not in errors.
    vxErrorContext *defaults = kernel->ops->defaultErrorContext(kernel);
    int32_t reported = 0;
    for (int32_t i = 0, n = defaults->ops->count(defaults); i < n; ++i) {
        vxErrorRecord record{};
        // get returns true only when it filled the record at index i.
        if (defaults->ops->get(defaults, i, &record) &&
            std::u16string(record.text, static_cast<size_t>(record.textLength)) == u"Java: gone")
            ++reported;
    }
    EXPECT_EQ(reported, 2) << "each job's failure is reported, and the pass goes on";
}

}  // namespace
