// The image-server library's cache: a fetch copies from a trusted replica into a cache folder that no one else
// could have written, never follows a link there, and never writes outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fetchsvc.h"
#include "unix_user.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "".
std::string contentOf(const fs::path &file)
{
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const fs::path &file, const std::string &text) { std::ofstream(file) << text; }

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp gives each run its own folder under /tmp that only the test's user may enter.
        char pattern[] = "/tmp/ls26-fetch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "replica" / "sub");
        write(root / "replica" / "vxmain.so", "the library");
        write(root / "replica" / "sub" / "vxmain.so", "the library");
        fs::create_directory(root / "outside");
        write(root / "outside" / "victim", "root's file");
        // Set outright so the replica's modes do not depend on the umask.
        chmod((root / "replica").c_str(), 0755);
        chmod((root / "replica" / "sub").c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(root); }

    // Fetches cage/relative with the test's replica into the cage; the fetch's status.
    int32_t fetch(const fs::path &cage, const std::string &relative)
    {
        // Kept alive for the whole fetch because settings holds pointers into them.
        std::string replicas = (root / "replica").string(), cageText = cage.string();
        fetchSettings settings{};
        settings.replicas = replicas.data();
        settings.cage = cageText.data();
        fetchService *service = fetchsvcinit(1);
        fetchHandle *handle = service->ops->open(service, 0, nullptr, nullptr, &settings);
        // -1 marks a failed open, apart from any status the fetch returns.
        if (!handle)
            return -1;
        std::string path = cageText + "/" + relative;
        // Widened one char at a time, so the path must be plain ASCII.
        std::u16string path16(path.begin(), path.end());
        int32_t status = handle->ops->fetch(handle, path16.c_str());
        handle->ops->release(handle);
        return status;
    }
    // The outside folder holds its one file as it was.
    void outsideIsUntouched()
    {
        EXPECT_EQ(contentOf(root / "outside" / "victim"), "root's file");
        // Exactly one entry means nothing new appeared beside the victim.
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "outside"), fs::directory_iterator()), 1);
    }

    fs::path root;
};

TEST_F(FetchTest, FetchesIntoACacheNoOneElseCouldHaveWritten)
{
    fs::path cage = root / "cache";   // made by the fetch, 0700
    ASSERT_EQ(fetch(cage, "sub/vxmain.so"), 0);
    EXPECT_EQ(contentOf(cage / "sub" / "vxmain.so"), "the library");
    // A later fetch replaces the copy; the temporary file is gone.
    write(cage / "sub" / "vxmain.so", "an old copy");
    ASSERT_EQ(fetch(cage, "sub/vxmain.so"), 0);
    EXPECT_EQ(contentOf(cage / "sub" / "vxmain.so"), "the library");
    // A single entry in sub means the temporary file the fetch wrote was removed once the copy was
    // in place.
    EXPECT_EQ(std::distance(fs::directory_iterator(cage / "sub"), fs::directory_iterator()), 1);
}

TEST_F(FetchTest, ACacheOthersCouldHaveWrittenIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const uid_t other = 64026;   // no one's: stands for another user
    const fs::path victim = root / "outside" / "victim";
    // The test and the fetch share a process, so this is the temporary name the first case expects
    // the fetch to try.
    const std::string temporary = "vxmain.so.fetch" + std::to_string(getpid());
    const struct {
        const char *name;
        std::function<void(const fs::path &cage)> plant;
        const char *relative;
        int32_t status;
        const char *left;   // what the cache's file holds afterwards ("" for none)
    } cases[] = {
        {"a link at the temporary file's name",
         [&](const fs::path &cage) { fs::create_symlink(victim, cage / temporary); }, "vxmain.so", EEXIST, ""},
        {"a cache folder everyone may write", [](const fs::path &cage) { chmod(cage.c_str(), 0777); }, "vxmain.so",
         EACCES, ""},
        {"a cache folder its group may write", [](const fs::path &cage) { chmod(cage.c_str(), 0770); }, "vxmain.so",
         EACCES, ""},
        {"a cache folder of another user",
         [&](const fs::path &cage) { EXPECT_EQ(chown(cage.c_str(), other, other), 0); }, "vxmain.so", EACCES, ""},
        {"a cache folder that is a link",
         [&](const fs::path &cage) {
             fs::remove(cage);
             fs::create_directory_symlink(root / "outside", cage);
         },
         "vxmain.so", EACCES, ""},
        {"a link to a folder inside the cache",
         [&](const fs::path &cage) { fs::create_directory_symlink(root / "outside", cage / "sub"); }, "sub/vxmain.so",
         EACCES, ""},
        {"a folder of another user in a sticky shared cache",
         [&](const fs::path &cage) {
             chmod(cage.c_str(), 01777);
             fs::create_directory(cage / "sub");
             EXPECT_EQ(chown((cage / "sub").c_str(), other, other), 0);
         },
         "sub/vxmain.so", EACCES, ""},
        {"a file of another user in a sticky shared cache",
         [&](const fs::path &cage) {
             chmod(cage.c_str(), 01777);
             write(cage / "vxmain.so", "planted");
             EXPECT_EQ(chown((cage / "vxmain.so").c_str(), other, other), 0);
         },
         "vxmain.so", EACCES, "planted"},
        {"nothing of another user's in a sticky shared cache",
         [](const fs::path &cage) { chmod(cage.c_str(), 01777); }, "vxmain.so", 0, "the library"},
    };
    // Each case gets a new 0755 cache folder of the test's user, plants into it, fetches, checks,
    // then removes it, so no case sees another's leftovers.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path cage = root / "cache";
        fs::create_directory(cage);
        chmod(cage.c_str(), 0755);
        c.plant(cage);
        EXPECT_EQ(fetch(cage, c.relative), c.status);
        outsideIsUntouched();
        fs::path file = fs::path(cage) / c.relative;
        // symlink_status keeps a link from counting as a file, so a link the fetch left reads as
        // "" rather than the victim's text.
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(file)) ? contentOf(file) : "", c.left);
        fs::remove_all(cage);
    }
}

// The cache path is walked from "/": a folder above the cache folder that another user owns or may write, or a
// link anywhere above it, is refused before anything is made, and nothing lands where a link points. A sticky
// folder of root's above it, like /tmp, is fine.
TEST_F(FetchTest, TheFoldersAboveTheCacheAreCheckedFromTheRoot)
{
    UnixUser other('o', "Fetch-other 35", "fs35");
    // Without a usable second user the test is skipped, with the reason why() gives.
    if (!other.ready())
        GTEST_SKIP() << other.why();
    const fs::path outside = root / "outside";
    // Every folder gets group 0, so only owner and mode differ between cases.
    auto folderOf = [](const fs::path &folder, mode_t mode, uid_t owner) {
        fs::create_directory(folder);
        chmod(folder.c_str(), mode);
        EXPECT_EQ(chown(folder.c_str(), owner, 0), 0);
    };
    auto linkIn = [&](const fs::path &folder, uid_t owner) {
        fs::create_directory_symlink(outside, folder / "linked");
        // lchown changes the link itself, leaving the outside folder it points to as it is.
        EXPECT_EQ(lchown((folder / "linked").c_str(), owner, 0), 0);
    };
    const struct {
        const char *name;
        std::function<void(const fs::path &above)> plant;
        const char *cage;   // below root
        int32_t status;
    } cases[] = {
        {"a link planted in a folder of another user's",
         [&](const fs::path &above) {
             folderOf(above, 0755, other.uid());
             linkIn(above, other.uid());
         },
         "above/linked/vxfetch", EACCES},
        {"a link of root's in a folder of root's",
         [&](const fs::path &above) {
             folderOf(above, 0755, 0);
             linkIn(above, 0);
         },
         "above/linked/vxfetch", EACCES},
        {"a folder of another user's", [&](const fs::path &above) { folderOf(above, 0755, other.uid()); },
         "above/vxfetch", EACCES},
        {"a folder its group may write", [&](const fs::path &above) { folderOf(above, 0775, 0); }, "above/vxfetch",
         EACCES},
        {"a sticky folder of another user's", [&](const fs::path &above) { folderOf(above, 01777, other.uid()); },
         "above/vxfetch", EACCES},
        {"a sticky folder of root's", [&](const fs::path &above) { folderOf(above, 01777, 0); }, "above/vxfetch", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cage lies inside above, so the fetch must make it after walking every folder above
        // it.
        const fs::path above = root / "above", cage = root / c.cage;
        c.plant(above);
        EXPECT_EQ(fetch(cage, "vxmain.so"), c.status);
        outsideIsUntouched();
        if (c.status == 0)
            EXPECT_EQ(contentOf(cage / "vxmain.so"), "the library");
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(cage))) << "the cache folder was made";
        // Removing above between cases lets the next plant make it afresh with its own owner and
        // mode.
        fs::remove_all(above);
    }
}

}  // namespace
