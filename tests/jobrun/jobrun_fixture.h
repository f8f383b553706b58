// A kernel with jobrun's context: pool, logger (lines captured), the socket and cipher extensions, and a fake
// grid whose init, launchJob, killJob and term record what they get and answer as the test sets them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "jobrun.h"
#include "kernel_fixture.h"
#include "providers.h"
#include "vxboot.h"

// Stands in for a grid provider: the table holds plain functions with no data pointer, so each
// reaches its instance through the static current, which is the last FakeGrid constructed.
struct FakeGrid {
    gridParms grid{};
    vxStatus initStatus = VX_OK;
    vxStatus launchStatus = VX_OK;
    vxStatus killStatus = VX_OK;
    vxStatus termStatus = VX_OK;
    std::u16string nextId = u"1234";
    // When set, launchJob raises a software exception before it records or counts anything.
    bool raiseInLaunch = false;
    vxKernel *kernel = nullptr;

    int inits = 0, launches = 0, terms = 0;
    std::u16string provider, module, host, user, password, options;
    int32_t port = 0, timeout = 0;
    std::u16string jobName, command, arguments, jobOptions, hosts;
    uint32_t flags = 0;
    int32_t mpiProcesses = 0, processesPerHost = 0;
    providerConn *launchConn = nullptr;
    std::vector<std::u16string> killed;

    static FakeGrid *current;
    // A fixed non-null value handed out as the connection; tests compare pointers with it.
    static providerConn *fakeConn() { return reinterpret_cast<providerConn *>(0x1234); }

    // A null pointer gives an empty string whatever the length, so absent fields read as "".
    static std::u16string text(const char16_t *t, int32_t n) { return t ? std::u16string(t, static_cast<size_t>(n)) : u""; }

    static vxStatus init(gridParms *, initParms *p, providerConn **conn, vxErrorContext *)
    {
        FakeGrid &f = *current;
        ++f.inits;
        f.provider = text(p->providerName, p->providerNameLength);
        f.module = text(p->moduleName, p->moduleNameLength);
        f.host = text(p->serverHost, p->serverHostLength);
        f.user = text(p->userName, p->userNameLength);
        f.password = text(p->password, p->passwordLength);
        f.options = text(p->options, p->optionsLength);
        f.port = p->serverPort;
        f.timeout = p->timeout;
        // The connection is set only on success; when the call fails, *conn keeps whatever the
        // caller had put there.
        if (f.initStatus == VX_OK)
            *conn = fakeConn();
        return f.initStatus;
    }
    static vxStatus term(gridParms *, providerConn *)
    {
        ++current->terms;
        return current->termStatus;
    }
    static vxStatus launchJob(gridParms *, providerConn *conn, hostJobParms *p, char16_t *id, int32_t *idLength,
                              vxErrorContext *)
    {
        FakeGrid &f = *current;
        if (f.raiseInLaunch)
            threadRaise(kernelCurrentThread(f.kernel), VX_EXC_SOFTWARE);
        ++f.launches;
        f.launchConn = conn;
        f.jobName = text(p->jobName, p->jobNameLength);
        f.command = text(p->command, p->commandLength);
        f.arguments = text(p->arguments, p->argumentsLength);
        f.jobOptions = text(p->jobOptions, p->jobOptionsLength);
        f.hosts = text(p->hosts, p->hostsLength);
        f.flags = p->flags;
        f.mpiProcesses = p->mpiProcesses;
        f.processesPerHost = p->processesPerHost;
        // On failure the call is still recorded, but no id is written and idLength is left
        // unchanged.
        if (f.launchStatus != VX_OK)
            return f.launchStatus;
        // The id is copied with no terminator; its length goes back through idLength.
        f.nextId.copy(id, f.nextId.size());
        *idLength = static_cast<int32_t>(f.nextId.size());
        return VX_OK;
    }
    static vxStatus killJob(gridParms *, providerConn *, const char16_t *id, int32_t idLength, vxErrorContext *)
    {
        current->killed.push_back(text(id, idLength));
        return current->killStatus;
    }

    // Each new FakeGrid makes itself current and fills the four table entries the tests use.
    FakeGrid()
    {
        current = this;
        grid.table.init = init;
        grid.table.term = term;
        grid.table.launchJob = launchJob;
        grid.table.killJob = killJob;
    }
};

struct LogLine {
    int32_t level;
    std::u16string text;
};

class JobRunTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // TearDown sets the hook back to null, after the pool is destroyed.
        bootHook(kernel);
        fake.kernel = kernel;
        context.kernel = kernel;
        context.pool = kernelCreatePool(kernel, nullptr, nullptr, u"JobRunner pool");
        ASSERT_NE(context.pool, nullptr);
        log = kernel->ops->logService(kernel);
        // Turns on trace for App.vx.clustex and sends log lines to capture; the context's logger
        // is App.vx.clustex.Proxy.
        log->ops->setLevel(log, u"App.vx.clustex", 14, VX_LOG_TRACE);
        log->ops->setCapture(log, capture, this);
        context.logger = logGetLogger(log, u"App.vx.clustex.Proxy", 20);
        context.grid = &fake.grid;
        // The baseline is taken after setup, so comparisons with live() count only what the tests
        // allocate.
        baseline = live();
    }
    void TearDown() override
    {
        if (context.socketExt)
            context.socketExt->header.release(&context.socketExt->header);
        if (context.cipherExt)
            context.cipherExt->header.release(&context.cipherExt->header);
        // Capture is switched off before the pool and kernel go, so no log line reaches a fixture
        // being torn down.
        log->ops->setCapture(log, nullptr, nullptr);
        if (context.pool)
            poolDestroy(context.pool);
        bootHook(nullptr);
        KernelTest::TearDown();
    }

    void loadLinkExtensions()
    {
        context.socketExt = reinterpret_cast<vxSocketExt *>(kernelLoadExtension(kernel, u"vxsocket", 8, nullptr));
        context.cipherExt = reinterpret_cast<vxCipherExt *>(kernelLoadExtension(kernel, u"vxcipher", 8, nullptr));
        ASSERT_NE(context.socketExt, nullptr);
        ASSERT_NE(context.cipherExt, nullptr);
    }

    // The mutex guards lines, because log lines may be delivered from threads other than the
    // test's.
    static void capture(void *data, const char16_t *, int32_t level, const char16_t *message, int32_t length)
    {
        auto *self = static_cast<JobRunTest *>(data);
        std::lock_guard guard(self->linesMutex);
        self->lines.push_back({level, std::u16string(message, static_cast<size_t>(length))});
    }
    // A level of 0 matches a line of any level.
    bool logged(const std::u16string &text, int32_t level = 0)
    {
        std::lock_guard guard(linesMutex);
        for (const auto &line : lines)
            if (line.text == text && (level == 0 || line.level == level))
                return true;
        return false;
    }
    bool anyLineHolds(const std::u16string &part)
    {
        std::lock_guard guard(linesMutex);
        for (const auto &line : lines)
            if (line.text.find(part) != std::u16string::npos)
                return true;
        return false;
    }

    // One command through processCommand; the reply as text.
    std::u16string command(const std::u16string &text, bool *keepRunning = nullptr)
    {
        // processCommand gets a writable copy, so it may change the text without touching the
        // caller's string.
        std::u16string copy = text;
        bool running = true;
        int32_t length = 0;
        // reply and replyCapacity persist between calls, so a later command can reuse or grow the
        // buffer, as the reply buffer test checks.
        EXPECT_EQ(processCommand(&context, copy.data(), static_cast<int32_t>(copy.size()), &reply, &replyCapacity,
                                 &length, keepRunning ? keepRunning : &running),
                  VX_OK);
        // With no reply buffer at all the answer is empty, which the failed allocation test
        // accepts.
        return reply ? std::u16string(reply, static_cast<size_t>(length)) : u"";
    }
    void freeReply()
    {
        if (reply)
            poolFree(context.pool, reply);
        reply = nullptr;
        replyCapacity = 0;
    }
    void freeJobs()
    {
        // Each record is unlinked before it is freed, so context.jobs never points at freed
        // memory.
        while (jobRunJob *job = context.jobs) {
            context.jobs = job->next;
            poolFree(context.pool, job);
        }
    }

    FakeGrid fake;
    jobRunContext context{};
    vxLogService *log = nullptr;
    std::mutex linesMutex;
    std::vector<LogLine> lines;
    char16_t *reply = nullptr;
    int32_t replyCapacity = 0;
};

// Defined inline so the header can be included from several test files without a duplicate
// definition.
inline FakeGrid *FakeGrid::current = nullptr;
