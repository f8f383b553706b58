// fileDelete: a file goes; a missing file, a folder and a bad path are refused; a link goes, not its target.
// fileFolderIsPrivate: only a real folder of the process's user that no one else may enter.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel_fixture.h"
#include "vxfileio.h"

namespace {

class FileTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ext = reinterpret_cast<vxFileExt *>(kernelLoadExtension(kernel, u"vxfileio", 8, nullptr));
        ASSERT_NE(ext, nullptr);
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array;
        // it creates the folder with mode 0700 and owned by the process's user, which the
        // PrivateFolders table relies on for its first case.
        char pattern[] = "/tmp/vx14-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        // The temporary folder is removed before the extension is released. The live-count check
        // then requires that the release and every earlier test step freed all the kernel objects
        // they made.
        std::system(("rm -rf " + folder).c_str());
        if (ext)
            ext->header.release(&ext->header);
        EXPECT_EQ(live(), baseline);
        KernelTest::TearDown();
    }
    static bool exists(const std::string &path)
    {
        struct stat info{};
        // lstat rather than stat looks at a link itself. A deleted link therefore reads as gone
        // even while its target stays, and a dangling link still reads as present.
        return lstat(path.c_str(), &info) == 0;
    }
    static void touch(const std::string &path) { std::fclose(std::fopen(path.c_str(), "w")); }
    vxStatus remove(const std::string &path, fileInfo *info = nullptr)
    {
        // Each byte becomes one char16_t, which gives correct UTF-16 only for ASCII paths;
        // mkdtemp's names and the names here are all ASCII.
        std::u16string wide(path.begin(), path.end());
        // The length is passed explicitly, so fileDelete is not relying on a terminator;
        // BadPathsAreRefused uses this to smuggle an embedded NUL.
        return fileDelete(ext, wide.data(), static_cast<int32_t>(wide.size()), info);
    }

    vxFileExt *ext = nullptr;
    std::string folder;
};

TEST_F(FileTest, DeletesOneFileAndNothingElse)
{
    // The file name is only a sample name; the test checks that it is deleted and that no other
    // entry in the folder is.
    const std::string file = folder + "/krb5cc_zolgrid_u1_grid_1f", target = folder + "/target",
                      link = folder + "/link", sub = folder + "/sub";
    touch(file);
    touch(target);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);

    fileInfo info{};
    EXPECT_EQ(remove(file, &info), VX_OK);
    EXPECT_FALSE(exists(file));
    // Deleting the same file a second time is refused as not found, and the errno from the system
    // call is handed back in info.osError.
    EXPECT_EQ(remove(file, &info), VX_E_NOT_FOUND);
    EXPECT_EQ(info.osError, ENOENT);
    // The info argument is optional: a null pointer is accepted here and on the other plain calls.
    EXPECT_EQ(remove(link), VX_OK);
    EXPECT_FALSE(exists(link));
    EXPECT_TRUE(exists(target));
    // A folder is refused, not removed, with EISDIR reported; the check at the next step but one
    // confirms it survives.
    EXPECT_EQ(remove(sub, &info), VX_E_INVALID_PARM);
    EXPECT_EQ(info.osError, EISDIR);
    EXPECT_TRUE(exists(sub));
}

TEST_F(FileTest, BadPathsAreRefused)
{
    // Both an empty path (length 0) and a null pointer with a nonzero length are rejected before
    // any file is touched.
    EXPECT_EQ(fileDelete(ext, u"", 0, nullptr), VX_E_INVALID_PARM);
    EXPECT_EQ(fileDelete(ext, nullptr, 4, nullptr), VX_E_INVALID_PARM);
    touch(folder + "/a");
    // The path is folder/a, a NUL and then b, with a length that counts all of them. A call that
    // stopped at the NUL would delete folder/a, so the refusal is shown by a still existing.
    std::u16string withNul = std::u16string(folder.begin(), folder.end()) + u"/a";
    withNul.push_back(u'\0');
    withNul += u"b";
    EXPECT_EQ(fileDelete(ext, withNul.data(), static_cast<int32_t>(withNul.size()), nullptr), VX_E_INVALID_PARM);
    EXPECT_TRUE(exists(folder + "/a"));
}

TEST_F(FileTest, PrivateFolders)
{
    // Only root may hand a folder to another owner with chown, so without root the whole table is
    // skipped.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const std::string open = folder + "/open", linked = folder + "/linked", shut = folder + "/shut",
                      other = folder + "/other";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shut.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    // Gives other to a user and group that are not the process's own (the process is root here),
    // so other fails the ownership rule even though its mode is 0700.
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    // linked points at the private folder shut, yet it is refused: a link to a folder does not
    // count as a real folder.
    ASSERT_EQ(symlink(shut.c_str(), linked.c_str()), 0);
    const struct {
        std::string path;
        vxStatus status;
    } cases[] = {
        {folder + "/krb5cc_zolgrid_1", VX_OK},   // mkdtemp's folder: 0700, the process's own
        {shut + "/krb5cc_zolgrid_2", VX_OK},
        {open + "/krb5cc_zolgrid_3", VX_E_OS_ERROR},
        {other + "/krb5cc_zolgrid_4", VX_E_OS_ERROR},
        {linked + "/krb5cc_zolgrid_5", VX_E_OS_ERROR},
        {folder + "/missing/krb5cc_zolgrid_6", VX_E_NOT_FOUND},
        {"krb5cc_zolgrid_7", VX_E_INVALID_PARM},
    };
    // Each path names a file, and the verdict concerns the folder that holds it. The cases cover
    // an open mode (0755), a foreign owner, a link, a missing parent, and a bare name with no
    // folder part.
    for (const auto &c : cases) {
        std::u16string wide(c.path.begin(), c.path.end());
        EXPECT_EQ(fileFolderIsPrivate(ext, wide.data(), static_cast<int32_t>(wide.size())), c.status) << c.path;
    }
}

}  // namespace
