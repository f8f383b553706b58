// End to end through clustex's operation table and the local-process provider: jobs that really run on this
// machine, reported through the status thread, killed, refused; a reservation and a host list of this machine.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "grid_fixture.h"
#include "java_fixture.h"

namespace {

std::u16string wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

std::string thisHost()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

class LocalProviderTest : public JavaTest {
protected:
    void SetUp() override
    {
        JavaTest::SetUp();
        // Every second a status pass, so that an ended job is told within a second or two.
        destroy(gp);
        setenv("ZOL_GRID_DELAY", "1", 1);
        gp = clustex(kernel, errors);
        unsetenv("ZOL_GRID_DELAY");
        ASSERT_NE(gp, nullptr);
        instanceBaseline = live();
        conn = connect(u"", localProviderModule);
        ASSERT_NE(conn, nullptr);
    }
    void TearDown() override
    {
        for (vxEvent *event : events)
            event->ops->destroy(event);
        JavaTest::TearDown();
    }
    vxEvent *event()
    {
        vxAttributes none{};
        events.push_back(kernelCreateEvent(kernel, &none, nullptr, nullptr));
        return events.back();
    }
    // A shell command line as gridhost gives it: the command and a comma list of its quoted words.
    static jobTexts shell(const std::u16string &script, const std::u16string &options = u"")
    {
        return {.command = u"sh", .arguments = u"-c,'" + script + u"'", .options = options};
    }

    // A job started for the host (startJob) with events of its own, and what the host is handed of it.
    struct tracked {
        vxEvent *running = nullptr, *exited = nullptr;
        char16_t *host = nullptr;
        int32_t hostLength = 0;
        job *jb = nullptr;
        // Waits up to 30 s for the event: its status.
        vxStatus wait(vxEvent *which) const
        {
            int32_t index = 0;
            return waitForEvents(nullptr, 1, &which, &index, false, 30000);
        }
    };
    vxStatus start(providerConn *on, const jobTexts &line, tracked &t)
    {
        hostJobParms parms = line.record();
        t.running = event();
        t.exited = event();
        return gp->table.startJob(gp, on, &parms, &t.host, &t.hostLength, t.running, t.exited, &t.jb, errors);
    }

    providerConn *conn = nullptr;
    std::vector<vxEvent *> events;
};

TEST_F(LocalProviderTest, TrackedJobsAreFollowedToTheirEnd)
{
    const struct {
        std::u16string script;
        vxStatus ended;
        int32_t state;
        int32_t exitCode;
    } cases[] = {{u"exit 0", VX_OK, JOB_STATE_DONE, 0},
                 {u"sleep 1; exit 3", GRID_E_JOB_ABNORMAL, JOB_STATE_FAILED, 3},
                 {u"kill -TERM $$", GRID_E_JOB_ABNORMAL, JOB_STATE_FAILED, JOB_EXIT_SIGNAL + SIGTERM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow(c.script));
        tracked t;
        ASSERT_EQ(start(conn, shell(c.script), t), VX_OK);
        job *jb = t.jb;
        ASSERT_EQ(t.wait(t.exited), VX_OK);
        vxStatus status = 0;
        EXPECT_TRUE(eventIsPosted(t.running, nullptr)) << "every job is reported running before its end";
        ASSERT_TRUE(eventIsPosted(t.exited, &status));
        EXPECT_EQ(status, c.ended);
        ASSERT_NE(t.host, nullptr);
        EXPECT_EQ(std::u16string(t.host, static_cast<size_t>(t.hostLength)), wide(thisHost()));

        hostJobStatus record{};
        ASSERT_EQ(gp->table.getJobStatus(gp, conn, jb->jobID, jb->jobIDLength, &record, errors), VX_OK);
        EXPECT_EQ(record.state, c.state);
        EXPECT_EQ(record.exitCode, c.exitCode);
        EXPECT_LE(record.submitTime, record.startTime);
        EXPECT_LE(record.startTime, record.endTime);
        EXPECT_GT(record.submitTime, 0.0);
        gp->table.freeJobStatus(gp, &record);
        EXPECT_EQ(gp->table.destroyJob(gp, jb, errors), VX_OK);
    }
}

TEST_F(LocalProviderTest, ARunningJobIsKilled)
{
    setLevel(u"App.vx.clustex.java", VX_LOG_DEBUG);
    std::string pidFile = "/tmp/clustex_java_kill." + std::to_string(getpid());
    jobTexts line = shell(u"echo $$ > " + wide(pidFile) + u"; exec sleep 60");
    hostJobParms parms = line.record();
    char16_t id[64];
    int32_t idLength = 64;
    ASSERT_EQ(gp->table.launchJob(gp, conn, &parms, id, &idLength, errors), VX_OK);
    pid_t pid = 0;
    for (int tries = 0; tries < 200 && pid == 0; ++tries) {
        std::ifstream(pidFile) >> pid;
        if (pid == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, 0), 0) << "the job runs";

    EXPECT_EQ(gp->table.killJob(gp, conn, id, idLength, errors), VX_OK);
    bool gone = false;
    for (int tries = 0; tries < 200 && !gone; ++tries) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pidText, name, state;
        gone = !(stat >> pidText >> name >> state) || state == "Z";
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
    std::u16string job(id, static_cast<size_t>(idLength));
    EXPECT_TRUE(logged(u"jvm:INFO com.zol.grid.provider.local: job " + job + u" killed"));
    unlink(pidFile.c_str());
}

// A kill by ID makes the provider forget the job; the host's record of it is still destroyed cleanly.
TEST_F(LocalProviderTest, ATrackedJobKilledByItsIdIsThenDestroyed)
{
    tracked t;
    ASSERT_EQ(start(conn, shell(u"exec sleep 60"), t), VX_OK);
    ASSERT_EQ(t.wait(t.running), VX_OK);
    EXPECT_EQ(gp->table.killJob(gp, conn, t.jb->jobID, t.jb->jobIDLength, errors), VX_OK);
    EXPECT_TRUE(eventIsPosted(t.exited, nullptr)) << "the host hears of the killed job's end";
    EXPECT_EQ(gp->table.destroyJob(gp, t.jb, errors), VX_OK);
    EXPECT_TRUE(takeRecords().empty()) << "nothing is left to withdraw";
}

TEST_F(LocalProviderTest, EndingOneProviderOfAClassLeavesAnotherOfItAlone)
{
    // Two provider names of one class are two providers, each with an object of its own at the bridge.
    initTexts texts = javaTexts(u"", localProviderModule);
    texts.provider = u"Second";
    providerConn *second = nullptr;
    ASSERT_EQ(initWith(texts, &second), VX_OK);
    conns.push_back(second);
    ASSERT_NE(second->provider, conn->provider);
    term(conn);

    tracked t;
    ASSERT_EQ(start(second, shell(u"exit 0"), t), VX_OK) << "the second provider's connection is still there";
    ASSERT_EQ(t.wait(t.exited), VX_OK);
    vxStatus status = GRID_E_PROVIDER;
    EXPECT_TRUE(eventIsPosted(t.running, nullptr));
    EXPECT_TRUE(eventIsPosted(t.exited, &status));
    EXPECT_EQ(status, VX_OK);
    EXPECT_EQ(gp->table.destroyJob(gp, t.jb, errors), VX_OK);
    EXPECT_TRUE(takeRecords().empty());
}

// How long the local provider keeps an ended job nobody asks for (its static keepEndedMillis), set for a scope.
class keepTime {
public:
    keepTime(attachedThread &java, jlong millis) : env_(java.env)
    {
        local_ = env_->FindClass("com/zol/grid/provider/local/LocalProvider");
        field_ = local_ ? env_->GetStaticFieldID(local_, "keepEndedMillis", "J") : nullptr;
        if (field_) {
            usual_ = env_->GetStaticLongField(local_, field_);
            env_->SetStaticLongField(local_, field_, millis);
        }
    }
    ~keepTime()
    {
        if (field_)
            env_->SetStaticLongField(local_, field_, usual_);
        if (local_)
            env_->DeleteLocalRef(local_);
    }
    keepTime(const keepTime &) = delete;
    keepTime &operator=(const keepTime &) = delete;
    bool set() const { return field_ != nullptr; }

private:
    JNIEnv *env_;
    jclass local_ = nullptr;
    jfieldID field_ = nullptr;
    jlong usual_ = 0;
};

// The test makes the status passes itself, further apart than the keep time, with calls between them that let the
// provider forget what it no longer keeps: a job stays known until its host releases it, followed or launched for
// nobody, and the end of a followed one is told once. A released job still reads as ended until nobody has asked
// for it for the keep time.
TEST_F(LocalProviderTest, AJobStaysKnownUntilItsHostReleasesItHoweverFarApartThePasses)
{
    attachedThread java(gp);
    ASSERT_NE(java.env, nullptr);
    stopStatusThread(conn);
    auto pass = [this] {
        providerLockGuard lock(conn->provider);
        javaJobStatusCheck(conn);
    };
    uint8_t capabilities[4] = {};
    auto laterCall = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_EQ(gp->table.getCapabilities(gp, conn, capabilities, errors), VX_OK);
    };
    auto state = [this](const char16_t *id, int32_t length, int32_t &out) {
        hostJobStatus record{};
        vxStatus status = gp->table.getJobStatus(gp, conn, id, length, &record, errors);
        out = record.state;
        gp->table.freeJobStatus(gp, &record);
        return status;
    };
    keepTime second(java, 1000);
    ASSERT_TRUE(second.set());

    // Followed for the host, told through a callback that counts what it hears. The job has ended (its marker is
    // there) long before the first pass.
    struct heard {
        std::atomic<int> running{0}, ended{0};
        static void callback(int32_t event, jobCallbackInfo *info)
        {
            auto *self = static_cast<heard *>(info->userData);
            ++(event == JOB_RUNNING ? self->running : self->ended);
        }
    } told;
    std::string marker = "/tmp/clustex_java_kept." + std::to_string(getpid());
    unlink(marker.c_str());
    jobTexts line = shell(u"touch " + wide(marker));
    hostJobParms parms = line.record();
    job *jb = nullptr;
    ASSERT_EQ(gp->table.startJobCB(gp, conn, &parms, &heard::callback, &told, &jb, errors), VX_OK);
    for (int tries = 0; tries < 600 && access(marker.c_str(), F_OK) != 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access(marker.c_str(), F_OK), 0) << "the job did not run";
    unlink(marker.c_str());
    for (int passes = 0; passes < 3; ++passes) {
        laterCall();
        pass();
    }
    EXPECT_EQ(told.running.load(), 1);
    EXPECT_EQ(told.ended.load(), 1) << "its end is told once, however far apart the passes";
    laterCall();
    int32_t now = JOB_STATE_UNDETERMINED;
    ASSERT_EQ(state(jb->jobID, jb->jobIDLength, now), VX_OK) << "the job its host follows is kept";
    EXPECT_EQ(now, JOB_STATE_DONE);
    std::u16string followed(jb->jobID, static_cast<size_t>(jb->jobIDLength));
    laterCall();
    EXPECT_EQ(gp->table.destroyJob(gp, jb, errors), VX_OK);
    EXPECT_TRUE(takeRecords().empty()) << "the host released the job it still knew";
    ASSERT_EQ(state(followed.data(), static_cast<int32_t>(followed.size()), now), VX_OK);
    EXPECT_EQ(now, JOB_STATE_DONE) << "a released job still reads as ended";

    // Launched for nobody: kept, unasked, until its host releases it (here by a kill).
    jobTexts quick = shell(u"exit 0");
    parms = quick.record();
    char16_t id[64];
    int32_t idLength = 64;
    ASSERT_EQ(gp->table.launchJob(gp, conn, &parms, id, &idLength, errors), VX_OK);
    laterCall();
    ASSERT_EQ(state(id, idLength, now), VX_OK) << "an untracked job is kept until it is released";
    EXPECT_EQ(now, JOB_STATE_DONE);
    laterCall();
    EXPECT_EQ(gp->table.killJob(gp, conn, id, idLength, errors), VX_OK);
    ASSERT_EQ(state(id, idLength, now), VX_OK);
    EXPECT_EQ(now, JOB_STATE_DONE) << "a released job still reads as ended";

    // Released jobs are forgotten once nobody has asked for them for the keep time.
    laterCall();
    for (const std::u16string &released : {followed, std::u16string(id, static_cast<size_t>(idLength))})
        EXPECT_EQ(state(released.data(), static_cast<int32_t>(released.size()), now), GRID_E_NO_BRIDGE_CLASS)
            << "the provider no longer knows the released job nobody asked for";
    takeRecords();
}

// A job still waiting for a slot when its host withdraws it never ran: it reads as failed, without an exit code or
// a start, ended when it was withdrawn.
TEST_F(LocalProviderTest, AJobWithdrawnBeforeItRanHasNoExitCode)
{
    auto launch = [this](const jobTexts &line) {
        hostJobParms parms = line.record();
        char16_t id[64];
        int32_t length = 64;
        EXPECT_EQ(gp->table.launchJob(gp, conn, &parms, id, &length, errors), VX_OK);
        return std::u16string(id, static_cast<size_t>(length));
    };
    auto status = [this](const std::u16string &id, hostJobStatus &record) {
        record = {};
        return gp->table.getJobStatus(gp, conn, id.data(), static_cast<int32_t>(id.size()), &record, errors);
    };
    jobTexts busy = shell(u"exec sleep 60");
    hostJobParms parms = busy.record();
    int64_t slots = gp->table.getNumNodes(gp, conn, &parms, errors);
    ASSERT_GT(slots, 0);
    std::vector<std::u16string> blockers;
    for (int64_t i = 0; i < slots; ++i)
        blockers.push_back(launch(busy));
    std::u16string waiting = launch(shell(u"exit 0"));
    hostJobStatus record{};
    ASSERT_EQ(status(waiting, record), VX_OK);
    EXPECT_EQ(record.state, JOB_STATE_PENDING) << "every slot is taken";
    gp->table.freeJobStatus(gp, &record);

    EXPECT_EQ(gp->table.killJob(gp, conn, waiting.data(), static_cast<int32_t>(waiting.size()), errors), VX_OK);
    ASSERT_EQ(status(waiting, record), VX_OK);
    EXPECT_EQ(record.state, JOB_STATE_FAILED);
    EXPECT_EQ(record.exitCode, -1);
    EXPECT_EQ(record.startTime, 0.0);
    EXPECT_GT(record.submitTime, 0.0);
    EXPECT_GE(record.endTime, record.submitTime);
    gp->table.freeJobStatus(gp, &record);
    for (const std::u16string &id : blockers)
        EXPECT_EQ(gp->table.killJob(gp, conn, id.data(), static_cast<int32_t>(id.size()), errors), VX_OK);
    EXPECT_TRUE(takeRecords().empty());
}

TEST_F(LocalProviderTest, JobOptionsAndHostsAreHeldToWhatTheProviderCanDo)
{
    std::string output = "/tmp/clustex_java_output." + std::to_string(getpid());
    unlink(output.c_str());
    const struct {
        const char *name;
        jobTexts line;
        vxStatus started;
        int32_t state;
        int32_t exitCode;
    } cases[] = {
        {"an unknown option", shell(u"exit 0", u"PRIORITY=5"), VX_E_INVALID_PARM, 0, 0},
        {"another host", {.command = u"true", .hosts = u"elsewhere.invalid"}, GRID_E_INVALID_RESOURCE, 0, 0},
        {"output to a file", shell(u"echo hello", u"OUTPUT=" + wide(output)), VX_OK, JOB_STATE_DONE, 0},
        {"a run limit", shell(u"exec sleep 30", u"RUNLIMIT=1"), VX_OK, JOB_STATE_FAILED, JOB_EXIT_SIGNAL + SIGKILL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hostJobParms parms = c.line.record();
        char16_t id[64];
        int32_t idLength = 64;
        ASSERT_EQ(gp->table.launchJob(gp, conn, &parms, id, &idLength, errors), c.started);
        if (c.started != VX_OK)
            continue;
        hostJobStatus record{};
        for (int tries = 0; tries < 300; ++tries) {
            gp->table.freeJobStatus(gp, &record);
            ASSERT_EQ(gp->table.getJobStatus(gp, conn, id, idLength, &record, errors), VX_OK);
            if (record.state >= JOB_STATE_DONE)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(record.state, c.state);
        EXPECT_EQ(record.exitCode, c.exitCode);
        gp->table.freeJobStatus(gp, &record);
    }
    std::string written;
    std::getline(std::ifstream(output), written);
    EXPECT_EQ(written, "hello");
    unlink(output.c_str());
}

TEST_F(LocalProviderTest, ThisHostIsListedReservedAndReleased)
{
    setLevel(u"App.vx.clustex.java", VX_LOG_DEBUG);
    std::u16string me = wide(thisHost());
    const struct {
        std::u16string hosts;
        const char16_t *listed;
    } lists[] = {{u"", me.c_str()}, {u"elsewhere.invalid," + me, me.c_str()}, {u"elsewhere.invalid", nullptr}};
    for (const auto &l : lists) {
        SCOPED_TRACE(narrow(l.hosts));
        hostQuery query{0, nullptr, 0, l.hosts.data(), static_cast<int32_t>(l.hosts.size())};
        char16_t *list = nullptr;
        int32_t length = 0;
        ASSERT_EQ(gp->table.getHostList(gp, conn, &query, &list, &length, errors), VX_OK);
        EXPECT_EQ(list ? std::u16string(list, static_cast<size_t>(length)) : u"<none>",
                  l.listed ? l.listed : u"<none>");
        gp->table.freeHostList(gp, conn, list);
    }

    hostQuery query{};
    void *reservation = nullptr;
    char16_t host[256] = {};
    int32_t hostLength = 256;
    ASSERT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, host, &hostLength, errors), VX_OK);
    ASSERT_NE(reservation, nullptr);
    EXPECT_EQ(std::u16string(host, static_cast<size_t>(hostLength)), me);
    std::u16string ref = static_cast<char16_t *>(reservation);
    gp->table.freeResvHost(gp, conn, reservation, errors);
    EXPECT_TRUE(logged(u"jvm:INFO com.zol.grid.provider.local: reservation " + ref + u" freed"));
    EXPECT_TRUE(takeRecords().empty());
}

}  // namespace
