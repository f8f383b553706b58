// A kernel booted for each test and shut down after it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vxkernel.h"

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char message[512] = {};
        int32_t capacity = sizeof message;
        // Boots with an argv holding only the program name; if booting fails, the assertion prints
        // the reason the kernel wrote into message.
        kernel = vxBoot6(1, argv, message, &capacity, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(kernel, nullptr) << message;
        // The allocation count right after boot; tests compare live() against it to show that
        // nothing was left allocated.
        baseline = kernel->ops->liveAllocations(kernel);
    }
    void TearDown() override
    {
        if (kernel) {
            void *module = nullptr;
            EXPECT_EQ(kernelShutdown(kernel, nullptr, &module), VX_OK);
        }
    }
    int64_t live() { return kernel->ops->liveAllocations(kernel); }

    // Turns a UTF-16 pointer that may be null into a string, giving an empty one for null.
    static std::u16string text(const char16_t *t) { return t ? std::u16string(t) : std::u16string(); }

    char program[16] = "vxmain_tests";
    char *argv[2] = {program, nullptr};
    vxKernel *kernel = nullptr;
    int64_t baseline = 0;
};
