// The extension loader: an extension with a factory, a plain module with one export, failures.
#include <dlfcn.h>

#include "kernel_fixture.h"

namespace {

class ExtensionTest : public KernelTest {};

TEST_F(ExtensionTest, AnExtensionIsBuiltByItsFactoryAndReleased)
{
    // The length 9 is the unit count of "vxtestext"; no error context is given.
    vxExtension *ext = kernelLoadExtension(kernel, u"vxtestext", 9, nullptr);
    ASSERT_NE(ext, nullptr);
    // The loader fills in these fields; they are not supplied by the extension's factory.
    EXPECT_NE(ext->loaderModule, nullptr);
    EXPECT_EQ(ext->loaderKernel, kernel);
    ASSERT_NE(ext->release, nullptr);
    int32_t major = 0, minor = 0, patch = 0;
    // The interface version and the module's own version are separate queries, and both take self
    // rather than the extension header.
    ASSERT_EQ(ext->getInterfaceVersion(ext->self, &major, &minor, &patch), 0);
    EXPECT_EQ((std::vector<int32_t>{major, minor, patch}), (std::vector<int32_t>{5, 1, 1}));
    ASSERT_EQ(ext->getVersion(ext->self, &major, &minor, &patch), 0);
    EXPECT_EQ((std::vector<int32_t>{major, minor, patch}), (std::vector<int32_t>{1, 6, 0}));
    // Loaded twice, two instances of one module; each release unloads once.
    vxExtension *again = kernelLoadExtension(kernel, u"vxtestext", 9, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, ext);
    EXPECT_EQ(ext->release(ext), 0);
    EXPECT_EQ(again->release(again), 0);
}

TEST_F(ExtensionTest, APlainModuleIsCalledThroughTheEntry)
{
    // This module has no factory, so the loader exposes its single export through entry.
    vxExtension *plain = kernelLoadExtension(kernel, u"vxtestplain", 11, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(plain->entry, nullptr);
    int32_t sum = 1, a = 2, b = 3, c = 4;
    // sum goes from 1 to 10, which shows the four pointers reach the export and that it writes
    // through the first.
    EXPECT_EQ(plain->entry(plain, &sum, &a, &b, &c), 7);
    EXPECT_EQ(sum, 10);
    EXPECT_EQ(plain->release(plain), 0);

    vxExtension *two = kernelLoadExtension(kernel, u"vxtestplain2", 12, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->entry(two, nullptr, nullptr, nullptr, nullptr), 2);   // initGrid, not helperFirst
    EXPECT_EQ(two->release(two), 0);
}

TEST_F(ExtensionTest, MissingModulesAndPathsAreReported)
{
    vxErrorContext *errors = kernel->ops->createErrorContext(kernel);
    struct Case {
        const char16_t *name;
        vxStatus status;
    } cases[] = {{u"nosuchmodule", VX_E_NOT_FOUND}, {u"../lib/vxtestext", VX_E_INVALID_PARM}, {u"", VX_E_INVALID_PARM}};
    for (const auto &c : cases) {
        // Clearing first makes record 0 belong to this case.
        errors->ops->clear(errors);
        EXPECT_EQ(kernelLoadExtension(kernel, c.name, static_cast<int32_t>(std::u16string(c.name).size()), errors), nullptr);
        vxErrorRecord record{};
        ASSERT_EQ(errors->ops->get(errors, 0, &record), 1);
        EXPECT_EQ(record.status, c.status);
        // Each failure is reported as one record of severity 4 plus exactly one text line.
        EXPECT_EQ(record.severity, 4);
        EXPECT_EQ(errors->ops->lineCount(errors), 1);
    }
    errors->ops->destroy(errors);
}

}  // namespace
