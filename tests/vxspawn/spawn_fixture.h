// A kernel with the launcher loaded, a real user with a token, and launches that wait for their end.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "unix_user.h"
#include "vxspawn.h"

// Each test starts with the vxspawn extension loaded and a token for user; the helpers record what
// they make in the vectors below, and TearDown gives it all back.
class SpawnTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The 7 equals the name's length in UTF-16 units; a null result stops SetUp before any
        // logon.
        ext = reinterpret_cast<vxSpawnExt *>(kernelLoadExtension(kernel, u"vxspawn", 7, nullptr));
        ASSERT_NE(ext, nullptr);
        REQUIRE_USER(user);
        token = logon(user);
        ASSERT_NE(token, nullptr);
    }
    void TearDown() override
    {
        // Processes go first, then the events and tokens launches were given, and the extension
        // last; live() must then equal baseline, so anything a test made outside these lists and
        // did not free fails it.
        for (auto *p : processes)
            processDestroy(p);
        for (auto *e : events)
            e->ops->destroy(e);
        for (void *t : tokens)
            securityReleaseToken(security(), t);
        if (ext)
            ext->header.release(&ext->header);
        EXPECT_EQ(live(), baseline);
        KernelTest::TearDown();
    }

    vxSecurity *security() { return kernel->ops->security(kernel); }
    void *logon(const UnixUser &who)
    {
        // Success is judged by t alone, not by securityLogon's status; only a token actually
        // returned is kept for TearDown to release.
        void *t = nullptr;
        std::u16string name = who.name16(), password = who.password16();
        securityLogon(security(), name.data(), static_cast<int32_t>(name.size()), password.data(),
                      static_cast<int32_t>(password.size()), &t, nullptr);
        if (t)
            tokens.push_back(t);
        return t;
    }
    vxEvent *event()
    {
        vxEvent *e = kernelCreateEvent(kernel, nullptr, nullptr, nullptr);
        events.push_back(e);
        return e;
    }
    // The command is a literal: the record keeps its address.
    spawnParms parms(const char16_t *command, uint32_t flags, vxEvent *exitEvent, void *as = nullptr)
    {
        // Zeroed first, so envCount and env stay empty unless a test sets them; form 0 is refused
        // in BadLaunchesAreRefused.
        spawnParms p{};
        p.token = as ? as : token;
        p.commandLine = command;
        p.exitEvent = exitEvent;
        p.form = 1;
        p.flags = flags;
        return p;
    }
    vxStatus launch(const spawnParms &p, vxProcess *&process, vxErrorContext *errors = nullptr)
    {
        // Cleared first so a refused launch reads as nullptr.
        process = nullptr;
        vxStatus status = spawnLaunch(ext, &p, u"test process", errors, &process);
        if (process)
            processes.push_back(process);
        return status;
    }
    // Waits up to 10 s for the exit event; its status, or -1 when it was not posted.
    int64_t exitOf(vxEvent *e)
    {
        int32_t index = -1;
        // One event, 10000 ms; a timeout or failed wait gives -1, which no test here expects as an
        // exit status.
        if (threadWaitEvents(kernelCurrentThread(kernel), 1, &e, &index, 0, 10000) != VX_OK)
            return -1;
        vxStatus status = 0;
        eventIsPosted(e, &status);
        return status;
    }
    // Everything the process writes until its output ends (at most 10 s).
    static std::string output(vxProcess *process)
    {
        std::string text;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            char buffer[2048];
            uint32_t bytes = 0;
            // An empty read sleeps 5 ms and retries; the first non-OK status, VX_E_END_OF_DATA
            // once output is over, ends the loop.
            vxStatus status = processRead(process, buffer, sizeof buffer, &bytes);
            if (status != VX_OK)
                break;
            text.append(buffer, bytes);
            if (bytes == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return text;
    }

    UnixUser user{'s', "Sp4wn-pass"};
    vxSpawnExt *ext = nullptr;
    void *token = nullptr;
    std::vector<void *> tokens;
    std::vector<vxProcess *> processes;
    std::vector<vxEvent *> events;
};
