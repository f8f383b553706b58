// The Kerberos credential cache of a grid runner's user: kinit against the program's own KDC on loopback, and
// stand-ins named kinit first on the PATH for what a real kinit does not show (what it receives, a kinit that
// ends at once or never ends).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "clustex_fixture.h"
#include "kdc_realm.h"
#include "kerberos_cache.h"
#include "unix_user.h"

namespace {

[[maybe_unused]] ::testing::Environment *const realm = ::testing::AddGlobalTestEnvironment(new KdcRealm);

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string narrow(const std::u16string &text) { return std::string(text.begin(), text.end()); }

// Whether a process of the user still runs (a zombie counts until it is collected).
bool runsAs(uid_t uid)
{
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string status = readFile(entry.path().string() + "/status");
        size_t at = status.find("\nUid:\t");
        if (at != std::string::npos && std::strtoul(status.c_str() + at + 6, nullptr, 10) == uid)
            return true;
    }
    return false;
}

class KerberosCacheTest : public ClustexTest {
protected:
    // One user for the whole suite: making and removing one takes seconds.
    static void SetUpTestSuite() { suiteUser = new UnixUser('k', "Kerb-pass 17", "kb17"); }
    static void TearDownTestSuite()
    {
        delete suiteUser;
        suiteUser = nullptr;
    }

    void SetUp() override
    {
        ClustexTest::SetUp();
        gp = clustex(kernel, errors);
        ASSERT_NE(gp, nullptr);
        gp->spawnExt = kernelLoadExtension(kernel, u"vxspawn", 7, nullptr);
        ASSERT_NE(gp->spawnExt, nullptr);
        setLevel(u"App.vx.clustex.grun", VX_LOG_TRACE);
        REQUIRE_USER(user);
        vxSecurity *security = kernel->ops->security(kernel);
        std::u16string name = user.name16(), password = user.password16();
        ASSERT_EQ(securityLogon(security, name.data(), static_cast<int32_t>(name.size()), password.data(),
                                static_cast<int32_t>(password.size()), &owner.credentialToken, errors),
                  VX_OK);
        owner.tag = krb5CacheTag();
        ASSERT_NE(owner.tag, 0u);
        owner.timeout = 30;
        vxUserName master{};
        ASSERT_EQ(getCurrentUserName(&master), VX_OK);
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(owner.tag));
        folder = "/tmp/zolgrid-krb5-" + std::to_string(user.uid());
        std::filesystem::remove_all(folder);
        cachePath = folder + "/krb5cc_zolgrid_" + user.name() + "_" +
                    narrow(std::u16string(master.name, static_cast<size_t>(master.length))) + "_" + hex;
    }

    void TearDown() override
    {
        if (!standins.empty()) {
            setenv("PATH", savedPath.c_str(), 1);
            std::error_code ignored;
            std::filesystem::remove_all(standins, ignored);
        }
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        if (owner.credentialToken)
            securityReleaseToken(kernel->ops->security(kernel), owner.credentialToken);
        if (gp)
            destroy(gp);
        EXPECT_EQ(live(), baseline);
        ClustexTest::TearDown();
    }

    // krb5CreateCC with both outputs; the name it handed out lands in cacheName and goes back to the pool.
    vxStatus createWithName()
    {
        char16_t *name = nullptr;
        int32_t length = -1;
        vxStatus status = krb5CreateCC(gp, owner, &name, &length, errors);
        if (name) {
            EXPECT_EQ(name[length], u'\0');
            cacheName = std::u16string(name, static_cast<size_t>(length));
            poolFree(gp->pool, name);
        }
        return status;
    }

    // A program named kinit first on the PATH: a bash script with body.
    void standInKinit(const std::string &body)
    {
        char dir[] = "/tmp/kb17kinit.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        standins = dir;
        chmod(dir, 0755);
        std::string path = standins + "/kinit";
        std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
        chmod(path.c_str(), 0755);
        const char *current = std::getenv("PATH");
        savedPath = current ? current : "";
        setenv("PATH", (standins + ":" + savedPath).c_str(), 1);
    }

    // Every captured line, one per line.
    std::string allLines()
    {
        std::lock_guard guard(mutex);
        std::string out;
        for (const auto &line : lines)
            out += narrow(line.text) + "\n";
        return out;
    }

    // klist's exit code and output for the cache, read as root.
    int klist(const std::string &cache, std::string &output)
    {
        std::string command = "klist -c '" + cache + "' 2>&1";
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe)
            return -1;
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        int rc = pclose(pipe);
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    static inline UnixUser *suiteUser = nullptr;
    const UnixUser &user = *suiteUser;
    gridParms *gp = nullptr;
    krb5CacheOwner owner{};
    std::string folder, cachePath, standins, savedPath;
    std::u16string cacheName;
};

// The cache holds the user's ticket; a renewal makes the file again and hands nothing out.
TEST_F(KerberosCacheTest, MakesTheUsersCacheAndRenewsIt)
{
    SKIP_WITHOUT_KDC();
    ASSERT_TRUE(KdcRealm::addPrincipal(user.name(), user.password()));

    ASSERT_EQ(createWithName(), VX_OK);
    EXPECT_EQ(narrow(cacheName), "FILE:" + cachePath);
    std::string listing;
    EXPECT_EQ(klist(narrow(cacheName), listing), 0) << listing;
    EXPECT_NE(listing.find("Default principal: " + user.name() + "@" + KdcRealm::realm()), std::string::npos)
        << listing;
    struct stat file {};
    ASSERT_EQ(stat(cachePath.c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, user.uid());
    // The folder, made for the user: the user's, and closed to everyone else.
    ASSERT_EQ(lstat(folder.c_str(), &file), 0);
    EXPECT_TRUE(S_ISDIR(file.st_mode));
    EXPECT_EQ(file.st_uid, user.uid());
    EXPECT_EQ(file.st_mode & 07777, 0700u);
    EXPECT_TRUE(logged(u"krb5CreateCC: cmd=kinit -c " + cacheName));
    EXPECT_EQ(allLines().find(user.password()), std::string::npos);

    std::filesystem::remove(cachePath);
    EXPECT_EQ(krb5CreateCC(gp, owner, nullptr, nullptr, errors), VX_OK);
    listing.clear();
    EXPECT_EQ(klist(narrow(cacheName), listing), 0) << listing;
}

// kinit refuses a password the KDC does not know: no name is handed out and no cache is made.
TEST_F(KerberosCacheTest, WrongPasswordIsAnOsError)
{
    SKIP_WITHOUT_KDC();
    ASSERT_TRUE(KdcRealm::addPrincipal(user.name(), "not the Unix password"));

    EXPECT_EQ(createWithName(), VX_E_OS_ERROR);
    EXPECT_TRUE(cacheName.empty());
    EXPECT_FALSE(std::filesystem::exists(cachePath));
    EXPECT_TRUE(logged(u"krb5CreateCC: kinit returned rc=0x1"));
    EXPECT_TRUE(logged(u"krb5CreateCC: no credentials were made, status=0x803fc009"));
}

// Each failed allocation gives VX_E_NOMEM and leaves nothing behind, until the call succeeds.
TEST_F(KerberosCacheTest, AllocationFailuresLeaveNothing)
{
    SKIP_WITHOUT_KDC();
    ASSERT_TRUE(KdcRealm::addPrincipal(user.name(), user.password()));
    ASSERT_EQ(createWithName(), VX_OK);   // the launcher's reaper starts with its first process
    setLevel(u"App.vx.clustex.grun", VX_LOG_FATAL);   // log lines allocate too: only the call's own count here
    int64_t before = live();
    for (int64_t n = 1;; ++n) {
        ASSERT_LT(n, 50);
        cacheName.clear();
        kernel->ops->failAllocation(kernel, n);
        vxStatus status = createWithName();
        kernel->ops->failAllocation(kernel, 0);
        EXPECT_EQ(live(), before) << "allocation " << n;
        if (status == VX_OK) {
            EXPECT_EQ(narrow(cacheName), "FILE:" + cachePath);
            break;
        }
        EXPECT_EQ(status, VX_E_NOMEM) << "allocation " << n;
        EXPECT_TRUE(cacheName.empty());
    }
}

// kinit gets the words -c and the cache name, runs as the user with KRB5_CONFIG, and reads the password on its
// standard input only, followed by one newline.
TEST_F(KerberosCacheTest, PasswordReachesKinitOnItsInputOnly)
{
    standInKinit("printf 'Password for %s: ' \"$USER\"\n"
                 "IFS= read -r line\n"
                 "if IFS= read -r -t 1 more || [ -n \"$more\" ]; then extra=yes; else extra=no; fi\n"
                 "{ echo \"uid=$(id -u)\"; echo \"words=$#\"; for w in \"$@\"; do echo \"word=$w\"; done\n"
                 "  echo \"line=$line\"; echo \"extra=$extra\"; env; } > \"$HOME/kinit.record\"\n"
                 "exit 0");
    const char *config = std::getenv("KRB5_CONFIG");
    std::string savedConfig = config ? config : "";
    setenv("KRB5_CONFIG", "/etc/kb17-krb5.conf", 1);

    vxStatus status = createWithName();
    if (savedConfig.empty())
        unsetenv("KRB5_CONFIG");
    else
        setenv("KRB5_CONFIG", savedConfig.c_str(), 1);
    ASSERT_EQ(status, VX_OK);

    std::string record = readFile(user.home() + "/kinit.record");
    EXPECT_NE(record.find("uid=" + std::to_string(user.uid()) + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("words=2\nword=-c\nword=FILE:" + cachePath + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("line=" + user.password() + "\nextra=no\n"), std::string::npos) << record;
    EXPECT_NE(record.find("KRB5_CONFIG=/etc/kb17-krb5.conf\n"), std::string::npos) << record;
    // The password is on the one input line and nowhere else: not in the words, not in the environment.
    size_t first = record.find(user.password());
    EXPECT_EQ(record.find(user.password(), first + 1), std::string::npos) << record;
    EXPECT_EQ(allLines().find(user.password()), std::string::npos);
}

// A kinit that ends without a prompt ends the poll: its exit status decides. One that is missing does not launch.
TEST_F(KerberosCacheTest, KinitThatEndsAtOnceOrIsMissing)
{
    standInKinit("exit 3");
    EXPECT_EQ(createWithName(), VX_E_OS_ERROR);
    EXPECT_TRUE(logged(u"krb5CreateCC: kinit returned rc=0x3"));
    EXPECT_TRUE(cacheName.empty());

    std::filesystem::remove(standins + "/kinit");
    setenv("PATH", standins.c_str(), 1);
    EXPECT_EQ(createWithName(), VX_E_NOT_FOUND);
    EXPECT_TRUE(logged(u"krb5CreateCC: could not launch kinit"));
}

// The cache's folder in any other form than a folder of the user's, closed to others, is refused: no kinit runs
// and no name is handed out. One the user already has is used as it is.
TEST_F(KerberosCacheTest, ASquattedFolderIsRefused)
{
    standInKinit("touch \"$HOME/kinit.ran\"; printf 'Password: '; IFS= read -r line; exit 0");
    const std::string elsewhere = standins + "/elsewhere", ran = user.home() + "/kinit.ran";
    auto folderOf = [](const std::string &path, mode_t mode, uid_t owner) {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
    };
    struct squat {
        const char *name;
        std::function<void()> make;
        const char *why;   // nullptr: accepted
    } cases[] = {
        {"another user's folder", [&] { folderOf(folder, 0700, 65534); }, "it belongs to another user"},
        {"a folder others may enter", [&] { folderOf(folder, 0755, user.uid()); }, "its modes are not 0700"},
        {"a link to a folder of the user's",
         [&] {
             folderOf(elsewhere, 0700, user.uid());
             ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
         },
         "it is not a folder"},
        {"a file", [&] { std::ofstream(folder) << "x"; }, "it is not a folder"},
        {"the user's own folder", [&] { folderOf(folder, 0700, user.uid()); }, nullptr},
    };
    for (const squat &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        std::filesystem::remove_all(elsewhere, ignored);
        std::filesystem::remove(ran, ignored);
        c.make();
        cacheName.clear();
        vxStatus status = createWithName();
        if (c.why) {
            EXPECT_EQ(status, VX_E_OS_ERROR);
            EXPECT_TRUE(cacheName.empty());
            std::string line = "krb5CreateCC: the cache folder " + folder + " is refused: " + c.why;
            EXPECT_TRUE(logged(std::u16string(line.begin(), line.end())));
            EXPECT_FALSE(std::filesystem::exists(ran)) << "kinit ran";
        } else {
            EXPECT_EQ(status, VX_OK);
            EXPECT_EQ(narrow(cacheName), "FILE:" + cachePath);
            EXPECT_TRUE(std::filesystem::exists(ran));
        }
    }
}

// Without a time-out of the connection kinit still gets a fixed time, and a stop ends it at once.
TEST_F(KerberosCacheTest, KinitBoundsWithoutATimeOutAndStop)
{
    standInKinit("printf 'Password: '; IFS= read -r line; sleep 2; exit 0");
    owner.timeout = 0;
    EXPECT_EQ(createWithName(), VX_OK) << "a time-out of 0 leaves kinit some time";

    setenv("PATH", savedPath.c_str(), 1);
    std::filesystem::remove_all(standins);
    standInKinit("printf 'Password: '; exec sleep 600");
    vxAttributes none{};
    owner.stopEvent = kernelCreateEvent(kernel, &none, nullptr, nullptr);
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        eventPost(owner.stopEvent, 0);
    });
    EXPECT_EQ(createWithName(), VX_E_TIMEOUT);
    stopper.join();
    EXPECT_TRUE(logged(u"krb5CreateCC: told to stop, killing kinit"));
    owner.stopEvent->ops->destroy(owner.stopEvent);
    owner.stopEvent = nullptr;
}

// A kinit that never prompts, or never ends after the password, is killed at the connection's time-out.
TEST_F(KerberosCacheTest, TimeOutKillsKinit)
{
    for (const char *body : {"exec sleep 600", "printf 'Password: '; exec sleep 600"}) {
        SCOPED_TRACE(body);
        standInKinit(body);
        owner.timeout = 1;
        EXPECT_EQ(createWithName(), VX_E_TIMEOUT);
        EXPECT_TRUE(logged(u"krb5CreateCC: kinit did not end within 1 seconds, killing it"));
        // Nothing of the user's runs any more (the killed kinit is collected a moment later).
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = !runsAs(user.uid());
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(gone) << "kinit still runs";
        setenv("PATH", savedPath.c_str(), 1);
        std::filesystem::remove_all(standins);
        standins.clear();
    }
}

}  // namespace
