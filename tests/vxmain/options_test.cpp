// Options, registered objects, the kernel services and booting.
#include <cstdlib>
#include <unistd.h>

#include "kernel_fixture.h"

namespace {

class OptionsTest : public KernelTest {};

TEST_F(OptionsTest, EnvironmentOptionsGiveUtf16TextAndByteCounts)
{
    // The value is set as UTF-8 bytes and read through the OSENV. prefix, which names the
    // environment variable after the dot.
    setenv("VXMAIN_TEST_VALUE", "caf\xc3\xa9", 1);
    char16_t buffer[16];
    int32_t bytes = sizeof buffer;
    const std::u16string name = u"OSENV.VXMAIN_TEST_VALUE";
    ASSERT_EQ(kernelGetOption(kernel, name.data(), static_cast<int32_t>(name.size()), VX_OPTION_TEXT, buffer, &bytes), VX_OK);
    // The decoded é is checked only when the CEI is UTF-8; bytes goes in as capacity and comes
    // back as 8 bytes, four units.
    if (nlsGetCei(kernel->ops->nls(kernel)) == VX_ENC_UTF8) {
        EXPECT_EQ(bytes, 8);
        EXPECT_EQ(std::u16string(buffer, 4), u"caf\u00e9");
    }
    // 4 bytes hold two units, fewer than the four needed.
    bytes = 4;
    EXPECT_EQ(kernelGetOption(kernel, name.data(), static_cast<int32_t>(name.size()), VX_OPTION_TEXT, buffer, &bytes),
              VX_E_BUFFER_TOO_SMALL);
    // Once unset the same name is not found, so the option follows the environment at each call.
    unsetenv("VXMAIN_TEST_VALUE");
    bytes = sizeof buffer;
    EXPECT_EQ(kernelGetOption(kernel, name.data(), static_cast<int32_t>(name.size()), VX_OPTION_TEXT, buffer, &bytes),
              VX_E_NOT_FOUND);
}

TEST_F(OptionsTest, KernelOptionsAndRegisteredObjects)
{
    // Name and value lengths are in units: 17 and 10.
    ASSERT_EQ(kernel->ops->setOption(kernel, u"META.P_REPOSITORY", 17, u"Foundation", 10), VX_OK);
    char16_t buffer[32];
    int32_t bytes = sizeof buffer;
    ASSERT_EQ(kernelGetOption(kernel, u"META.P_REPOSITORY", 17, VX_OPTION_TEXT, buffer, &bytes), VX_OK);
    // bytes comes back in bytes and is halved to get units.
    EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(bytes / 2)), u"Foundation");

    int record = 0;
    ASSERT_EQ(kernelRegisterObject(kernel, u"JobRunLog", 9, 4, 5, &record), VX_OK);
    void *found = nullptr;
    bytes = sizeof found;
    // An object option copies the registered pointer into found, so the capacity is a pointer's
    // size; 4 bytes is refused as too small.
    ASSERT_EQ(kernelGetOption(kernel, u"JobRunLog", 9, VX_OPTION_OBJECT, &found, &bytes), VX_OK);
    EXPECT_EQ(found, &record);
    bytes = 4;
    EXPECT_EQ(kernelGetOption(kernel, u"JobRunLog", 9, VX_OPTION_OBJECT, &found, &bytes), VX_E_BUFFER_TOO_SMALL);
    bytes = sizeof found;
    // A name that is only a prefix of a registered one does not match.
    EXPECT_EQ(kernelGetOption(kernel, u"JobRunLo", 8, VX_OPTION_OBJECT, &found, &bytes), VX_E_NOT_FOUND);
}

TEST_F(OptionsTest, FindProgramAndUserName)
{
    char16_t path[1024];
    int32_t length = 1024;
    // Name, name length, output buffer and an in/out length; on success the length counts the
    // path's units, and the path must be executable.
    vxFindProgramRequest request{u"sh", 2, path, &length, 0, 0};
    ASSERT_EQ(kernelService(kernel, VX_SERVICE_FIND_PROGRAM, 0x11000000, &request), VX_OK);
    EXPECT_EQ(access(std::string(path, path + length).c_str(), X_OK), 0);
    // With room for 3 units the call fails and raises length above 3 to report what it needs.
    length = 3;
    EXPECT_EQ(kernelService(kernel, VX_SERVICE_FIND_PROGRAM, 0x11000000, &request), VX_E_BUFFER_TOO_SMALL);
    EXPECT_GT(length, 3);
    length = 1024;
    vxFindProgramRequest missing{u"no-such-program-here", 20, path, &length, 0, 0};
    EXPECT_EQ(kernelService(kernel, VX_SERVICE_FIND_PROGRAM, 0x11000000, &missing), VX_E_NOT_FOUND);

    vxUserName user{};
    ASSERT_EQ(kernelService(kernel, VX_SERVICE_USER_NAME, 0x11200000, &user), VX_OK);
    EXPECT_GT(user.length, 0);
    // The name is terminated, and length counts its units without the terminator.
    EXPECT_EQ(std::u16string(user.name).size(), static_cast<size_t>(user.length));
}

vxKernel *hooked = nullptr;
int hookCalls = 0;
// Used at both boot and shutdown: it records the kernel it is given and counts its calls.
int32_t bootHook(vxKernel *kernel)
{
    ++hookCalls;
    hooked = kernel;
    return 0;
}

TEST(BootTest, HookRecordModuleAndSeveralKernels)
{
    char program[] = "host";
    char *argv[] = {program, nullptr};
    // The marker address in the boot record is what shutdown hands back through module.
    vxBootRecord record{};
    int marker;
    record.module = &marker;
    // Two rounds show that a kernel can be booted again after one was shut down.
    for (int round = 0; round < 2; ++round) {
        hookCalls = 0;
        vxKernel *kernel = vxBoot6(1, argv, nullptr, nullptr, &record, bootHook, nullptr, nullptr);
        ASSERT_NE(kernel, nullptr);
        EXPECT_EQ(hooked, kernel);
        void *module = nullptr;
        ASSERT_EQ(kernelShutdown(kernel, bootHook, &module), VX_OK);
        // Shutdown calls the hook with a null kernel, which clears hooked and brings the calls to
        // two.
        EXPECT_EQ(hooked, nullptr);
        EXPECT_EQ(hookCalls, 2);
        EXPECT_EQ(module, &marker);
    }
    vxKernel *plain = vxBoot6(1, argv, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Without a boot record, shutdown sets module to null, overwriting the marker.
    void *module = &marker;
    ASSERT_EQ(kernelShutdown(plain, nullptr, &module), VX_OK);
    EXPECT_EQ(module, nullptr);
}

}  // namespace
