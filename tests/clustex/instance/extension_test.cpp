// clustex as the kernel loads it: the exports, the record header the loader fills, release.
#include <dlfcn.h>

#include <array>

#include "clustex_fixture.h"

namespace {

using ExtensionTest = ClustexTest;

TEST_F(ExtensionTest, LoadsThroughTheKernelAndAnswersBothVersions)
{
    vxExtension *ext = kernelLoadExtension(kernel, u"clustex", 7, errors);
    ASSERT_NE(ext, nullptr) << "reports: " << takeReports().size();
    auto *gp = reinterpret_cast<gridParms *>(ext);
    EXPECT_EQ(gp->self, gp);
    EXPECT_NE(gp->loaderModule, nullptr);
    EXPECT_EQ(gp->loaderKernel, kernel);
    ASSERT_NE(gp->release, nullptr);
    int32_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(ext->getInterfaceVersion(ext->self, &major, &minor, &patch), 0);
    EXPECT_EQ((std::array{major, minor, patch}), (std::array{5, 1, 1}));
    EXPECT_EQ(ext->getVersion(ext->self, &major, &minor, &patch), 0);
    EXPECT_EQ((std::array{major, minor, patch}), (std::array{1, 6, 0}));
    // An operation of the table answers through the loaded module.
    EXPECT_NE(gp->table.getCapabilities, nullptr);
    ext->release(ext);
    EXPECT_EQ(live(), baseline);
}

TEST_F(ExtensionTest, VersionStampBlockIs26Words)
{
    std::array<uint32_t, 28> block;
    block.fill(0xdeadbeef);
    EXPECT_EQ(vxvercn1(block.data()), 0);
    EXPECT_EQ(block[26], 0xdeadbeefu);   // nothing beyond the 26 words
    for (int i = 16; i < 26; ++i)
        EXPECT_EQ(block[i], 0u) << i;
    EXPECT_NE(block[15], 0u);            // the build number
}

}  // namespace
