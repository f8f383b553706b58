// A booted kernel with clustex's module-wide kernel set, the log lines captured, and the extension's
// environment cleared; an error context of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clustex.h"

extern "C" {
// The extension's C exports, called directly by the tests instead of through a kernel load.
gridParms *clustex(vxKernel *kernel, vxErrorContext *errObj);
int32_t vxextent(vxKernel *kernel);
int32_t vxextver(vxKernel *kernel, int32_t *major, int32_t *minor);
int32_t vxvercn1(uint32_t *block);
}

struct capturedLine {
    std::u16string logger;
    int32_t level;
    std::u16string text;
};

class ClustexTest : public ::testing::Test {
protected:
    // The variables the extension reads; they are cleared both in SetUp and in TearDown, so that
    // no test's settings reach the next test.
    static constexpr const char *environment[] = {"ZOL_GRID_DEBUG", "ZOL_GRID_DEBUG_DIR", "ZOL_GRID_DELAY",
                                                  "ZOL_GRID_USE_KERBEROS", "ZOLROOT", "ZOLGRIDPLUGINPATH"};

    void SetUp() override
    {
        for (const char *name : environment)
            unsetenv(name);
        char message[512] = {};
        int32_t capacity = sizeof message;
        // On failure, vxBoot6 leaves its text in the 512-byte message, which the ASSERT prints.
        kernel = vxBoot6(1, argv, message, &capacity, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(kernel, nullptr) << message;
        vxextent(kernel);
        logs = kernel->ops->logService(kernel);
        // Passes this as the capture's context, so the static capture can reach this test's lines.
        logs->ops->setCapture(logs, &ClustexTest::capture, this);
        errors = kernel->ops->createErrorContext(kernel);
        ASSERT_NE(errors, nullptr);
        // The allocation count after setup; tests compare live() against it to find leaks.
        baseline = live();
    }

    void TearDown() override
    {
        for (const char *name : environment)
            unsetenv(name);
        // SetUp's boot failed, so there is nothing to take down.
        if (!kernel)
            return;
        // The capture is removed before the kernel shuts down, so no line comes in while the
        // fixture is being dismantled.
        logs->ops->setCapture(logs, nullptr, nullptr);
        errors->ops->destroy(errors);
        void *module = nullptr;
        EXPECT_EQ(kernelShutdown(kernel, nullptr, &module), VX_OK);
        setModuleKernel(nullptr);
    }

    // Runs on whatever thread logs. lines is guarded by the mutex, and onLine is called after the
    // lock is released, so the callback may call logged() without locking the same mutex twice.
    static void capture(void *self, const char16_t *logger, int32_t level, const char16_t *message, int32_t length)
    {
        auto *test = static_cast<ClustexTest *>(self);
        std::u16string text(message, static_cast<size_t>(length));
        {
            std::lock_guard guard(test->mutex);
            test->lines.push_back({logger, level, text});
        }
        if (test->onLine)
            test->onLine(text);
    }

    void setLevel(const char16_t *logger, int32_t level)
    {
        ASSERT_EQ(logs->ops->setLevel(logs, logger, textLength(logger), level), VX_OK);
    }

    // The captured lines of one logger.
    std::vector<capturedLine> linesOf(const std::u16string &logger)
    {
        std::lock_guard guard(mutex);
        std::vector<capturedLine> out;
        for (const auto &line : lines)
            if (line.logger == logger)
                out.push_back(line);
        return out;
    }

    bool logged(const std::u16string &text)
    {
        std::lock_guard guard(mutex);
        for (const auto &line : lines)
            if (line.text == text)
                return true;
        return false;
    }
    // Waits until a captured line has this text; false when none came within a generous limit.
    bool awaitLine(const std::u16string &text)
    {
        // 6000 tries, 10 ms apart, is about 60 seconds.
        for (int i = 0; i < 6000; ++i) {
            if (logged(text))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The statuses the test's error context received, then cleared.
    std::vector<vxStatus> takeReports()
    {
        std::vector<vxStatus> out;
        int32_t count = errors->ops->count(errors);
        for (int32_t i = 0; i < count; ++i) {
            vxErrorRecord record{};
            // A record that get cannot read is skipped. The context is cleared afterwards, so each
            // call sees only the reports made since the last one.
            if (errors->ops->get(errors, i, &record))
                out.push_back(record.status);
        }
        errors->ops->clear(errors);
        return out;
    }

    int64_t live() { return kernel->ops->liveAllocations(kernel); }

    static std::u16string text(const char16_t *t) { return t ? std::u16string(t) : std::u16string(); }
    static std::string bytes(const providerText &t)
    {
        // providerText carries an explicit length, which is used instead of a terminator; a null
        // text gives an empty string.
        return t.text ? std::string(t.text, static_cast<size_t>(t.length)) : std::string();
    }

    // The program name is kept in a member, so argv's pointers stay valid as long as the fixture
    // lives.
    char program[16] = "clustex_tests";
    char *argv[2] = {program, nullptr};
    vxKernel *kernel = nullptr;
    vxLogService *logs = nullptr;
    vxErrorContext *errors = nullptr;
    int64_t baseline = 0;
    std::mutex mutex;
    std::vector<capturedLine> lines;
    // Called with each captured line on the thread that logs it, before that thread goes on; set it only while
    // no other thread logs.
    std::function<void(const std::u16string &)> onLine;
};
