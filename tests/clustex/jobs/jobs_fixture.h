// A connection of clustex through the test plug-in, with jobs it accepts, the state changes a test makes it
// report, and the events and callbacks a host would hand in.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs.h"
#include "providers_fixture.h"

// The texts of a hostJobParms; the record points into them, so they must outlive it.
struct jobTexts {
    std::u16string command = u"/bin/echo";
    std::u16string arguments = u"hello";
    int32_t size = HOSTJOB_PARMS_BASE_SIZE;
    uint32_t flags = 0;
    void *securityToken = nullptr;

    hostJobParms record() const
    {
        hostJobParms p{};
        p.size = size;
        p.command = command.data();
        p.commandLength = static_cast<int32_t>(command.size());
        p.arguments = arguments.data();
        p.argumentsLength = static_cast<int32_t>(arguments.size());
        p.flags = flags;
        p.securityToken = securityToken;
        return p;
    }
};

// A host's job callback that records what it was told.
struct callbackLog {
    struct call {
        int32_t event;
        std::u16string host;
        bool hostGiven;
    };
    std::mutex mutex;
    std::vector<call> calls;
    std::function<void(int32_t)> during;   // runs inside the callback, on the status thread

    static void callback(int32_t event, jobCallbackInfo *info)
    {
        auto *self = static_cast<callbackLog *>(info->userData);
        std::lock_guard guard(self->mutex);
        call c{event, {}, false};
        if (event == JOB_RUNNING && info->hostName) {
            c.host.assign(info->hostName, static_cast<size_t>(info->hostNameLength));
            c.hostGiven = true;
        }
        self->calls.push_back(c);
        if (self->during)
            self->during(event);
    }
    std::vector<call> taken()
    {
        std::lock_guard guard(mutex);
        return calls;
    }
};

class JobsTest : public ProvidersTest {
protected:
    void SetUp() override
    {
        ProvidersTest::SetUp();
        if (!report) {
            // The plug-in the fixture loaded: its further controls, found by the file that holds its state.
            Dl_info info{};
            ASSERT_NE(dladdr(fake, &info), 0);
            void *module = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
            ASSERT_NE(module, nullptr);
            report = reinterpret_cast<fakeplugReportFn>(dlsym(module, "fakeplugReport"));
            count = reinterpret_cast<fakeplugCountFn>(dlsym(module, "fakeplugCount"));
            awaitChecks = reinterpret_cast<fakeplugAwaitChecksFn>(dlsym(module, "fakeplugAwaitChecks"));
            block = reinterpret_cast<fakeplugBlockFn>(dlsym(module, "fakeplugBlock"));
            awaitBlocked = reinterpret_cast<fakeplugAwaitBlockedFn>(dlsym(module, "fakeplugAwaitBlocked"));
            dlclose(module);
            ASSERT_TRUE(report && count && awaitChecks && block && awaitBlocked);
        }
        report(nullptr, nullptr, 0);
        fake->acceptJobs = 1;
    }

    void TearDown() override
    {
        disconnect();
        destroyEvents();
        report(nullptr, nullptr, 0);
        ProvidersTest::TearDown();
    }

    // Connects with the instance's current poll delay and plug-in flags; the stat lines are captured.
    void connect()
    {
        setLevel(u"App.vx.clustex.stat", VX_LOG_ALL);
        setLevel(u"App.vx.clustex.jobd", VX_LOG_ALL);
        ASSERT_EQ(initWith(initTexts{}, &conn), VX_OK);
        connectedBaseline = live();
    }
    void disconnect()
    {
        if (conn)
            gp->table.term(gp, conn);
        conn = nullptr;
    }

    job *start(const jobTexts &texts = jobTexts{}, vxEvent *runEvent = nullptr, vxEvent *exitEvent = nullptr,
               char16_t **hostOut = nullptr, int32_t *hostLengthOut = nullptr)
    {
        hostJobParms parms = texts.record();
        job *made = nullptr;
        EXPECT_EQ(gp->table.startJob(gp, conn, &parms, hostOut, hostLengthOut, runEvent, exitEvent, &made, errors),
                  VX_OK);
        return made;
    }
    job *startWithCallback(callbackLog &log, const jobTexts &texts = jobTexts{})
    {
        hostJobParms parms = texts.record();
        job *made = nullptr;
        EXPECT_EQ(gp->table.startJobCB(gp, conn, &parms, &callbackLog::callback, &log, &made, errors), VX_OK);
        return made;
    }

    static std::string idOf(const job *jb) { return std::string(jb->jobID, jb->jobID + jb->jobIDLength); }

    vxEvent *event()
    {
        vxAttributes none{};
        vxEvent *made = kernelCreateEvent(kernel, &none, nullptr, nullptr);
        events.push_back(made);
        return made;
    }
    void destroyEvents()
    {
        for (vxEvent *e : events)
            e->ops->destroy(e);
        events.clear();
    }
    // Waits for the event; false when it was not posted within a generous limit.
    bool waitFor(vxEvent *e)
    {
        int32_t index = 0;
        return waitForEvents(nullptr, 1, &e, &index, false, 30000) == VX_OK;
    }
    static vxStatus postedWith(vxEvent *e)
    {
        vxStatus status = -1;
        return eventIsPosted(e, &status) ? status : -1;
    }

    // Lets the status thread make two more passes, so that every state queued before has been handled.
    bool settle()
    {
        int32_t now = count(&fake->statusChecks);
        return awaitChecks(now + 2, 30000) == 1;
    }
    int64_t starting() { return counterLoad(conn->jobsStarting); }

    static inline fakeplugReportFn report = nullptr;
    static inline fakeplugCountFn count = nullptr;
    static inline fakeplugAwaitChecksFn awaitChecks = nullptr;
    static inline fakeplugBlockFn block = nullptr;
    static inline fakeplugAwaitBlockedFn awaitBlocked = nullptr;
    providerConn *conn = nullptr;
    int64_t connectedBaseline = 0;
    std::vector<vxEvent *> events;
};
