// The Kerberos credential cache of a grid runner's user: kinit against the program's own KDC on loopback, and
// stand-ins named kinit first on the PATH for what a real kinit does not show (what it receives, a kinit that
// ends at once or never ends).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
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

// The processes of a user (a zombie counts until it is collected).
std::set<pid_t> processesOf(uid_t uid)
{
    std::set<pid_t> found;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string status = readFile(entry.path().string() + "/status");
        size_t at = status.find("\nUid:\t");
        if (at != std::string::npos && std::strtoul(status.c_str() + at + 6, nullptr, 10) == uid)
            found.insert(static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10)));
    }
    return found;
}

// What make gives, run in a child process as the user (its numbers only, as a process of that user's would).
int asUser(const UnixUser &as, const std::function<int()> &make)
{
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(as.gid()) != 0 || setuid(as.uid()) != 0)
            _exit(126);
        _exit(make() == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KerberosCacheTest : public ClustexTest {
protected:
    // One user for the whole suite: making and removing one takes seconds.
    static void SetUpTestSuite()
    {
        suiteUser = new UnixUser('k', "Kerb-pass 17", "kb17");
        suiteOther = new UnixUser('x', "Kerb-other 35", "kb17");
    }
    static void TearDownTestSuite()
    {
        delete suiteUser;
        delete suiteOther;
        suiteUser = suiteOther = nullptr;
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
        REQUIRE_USER(other);
        vxSecurity *security = kernel->ops->security(kernel);
        std::u16string name = user.name16(), password = user.password16();
        ASSERT_EQ(securityLogon(security, name.data(), static_cast<int32_t>(name.size()), password.data(),
                                static_cast<int32_t>(password.size()), &owner.credentialToken, errors),
                  VX_OK);
        owner.tag = krb5CacheTag();
        ASSERT_NE(owner.tag, 0u);
        owner.timeout = 30;
        owner.folder = &folderRecord;
        vxUserName master{};
        ASSERT_EQ(getCurrentUserName(&master), VX_OK);
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(owner.tag));
        cacheFile = "krb5cc_zolgrid_" + user.name() + "_" +
                    narrow(std::u16string(master.name, static_cast<size_t>(master.length))) + "_" + hex;
    }

    // The runner's folder and its cache file, once the first call has made the folder.
    std::string folder() const { return std::string("/tmp/") + folderRecord.name; }
    std::string cachePath() const { return folder() + "/" + cacheFile; }

    void TearDown() override
    {
        if (!standins.empty()) {
            setenv("PATH", savedPath.c_str(), 1);
            std::error_code ignored;
            std::filesystem::remove_all(standins, ignored);
        }
        if (folderRecord.name[0]) {
            std::error_code ignored;
            std::filesystem::remove_all(folder(), ignored);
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

    static inline UnixUser *suiteUser = nullptr, *suiteOther = nullptr;
    const UnixUser &user = *suiteUser;
    const UnixUser &other = *suiteOther;   // another user of the machine, who may try to take the user's names
    gridParms *gp = nullptr;
    krb5CacheOwner owner{};
    krb5CacheFolder folderRecord{};
    std::string cacheFile, standins, savedPath;
    std::u16string cacheName;
};

// The cache holds the user's ticket; a renewal makes the file again and hands nothing out.
TEST_F(KerberosCacheTest, MakesTheUsersCacheAndRenewsIt)
{
    SKIP_WITHOUT_KDC();
    ASSERT_TRUE(KdcRealm::addPrincipal(user.name(), user.password()));

    ASSERT_EQ(createWithName(), VX_OK);
    EXPECT_EQ(narrow(cacheName), "FILE:" + cachePath());
    std::string listing;
    EXPECT_EQ(klist(narrow(cacheName), listing), 0) << listing;
    EXPECT_NE(listing.find("Default principal: " + user.name() + "@" + KdcRealm::realm()), std::string::npos)
        << listing;
    struct stat file {};
    ASSERT_EQ(stat(cachePath().c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, user.uid());
    // The folder, made for the user: the user's, and closed to everyone else.
    ASSERT_EQ(lstat(folder().c_str(), &file), 0);
    EXPECT_TRUE(S_ISDIR(file.st_mode));
    EXPECT_EQ(file.st_uid, user.uid());
    EXPECT_EQ(file.st_mode & 07777, 0700u);
    EXPECT_TRUE(logged(u"krb5CreateCC: cmd=kinit -c " + cacheName));
    EXPECT_EQ(allLines().find(user.password()), std::string::npos);

    std::filesystem::remove(cachePath());
    EXPECT_EQ(krb5CreateCC(gp, owner, nullptr, nullptr, errors), VX_OK);
    listing.clear();
    EXPECT_EQ(klist(narrow(cacheName), listing), 0) << listing;

    // At the runner's end its folder goes, with whatever kinit made there.
    const std::string made = folder();
    krb5RemoveCC(gp, folderRecord);
    EXPECT_FALSE(std::filesystem::exists(made));
}

// kinit refuses a password the KDC does not know: no name is handed out and no cache is made.
// The host hears of it at its default log level, in a warning, where the debug lines do not show.
TEST_F(KerberosCacheTest, WrongPasswordIsAnOsError)
{
    SKIP_WITHOUT_KDC();
    ASSERT_TRUE(KdcRealm::addPrincipal(user.name(), "not the Unix password"));
    setLevel(u"App.vx.clustex.grun", 0);   // not set: the default level

    EXPECT_EQ(createWithName(), VX_E_OS_ERROR);
    EXPECT_TRUE(cacheName.empty());
    EXPECT_FALSE(std::filesystem::exists(cachePath()));
    auto lines = linesOf(u"App.vx.clustex.grun");
    ASSERT_EQ(lines.size(), 1u) << allLines();
    EXPECT_EQ(lines[0].level, VX_LOG_WARN);
    EXPECT_EQ(narrow(lines[0].text), "krb5CreateCC: the jobs of user >" + user.name() +
                                         "< run without Kerberos tickets: kinit ended with exit status 1 (a wrong "
                                         "password, or no principal), status=0x803fc009");

    setLevel(u"App.vx.clustex.grun", VX_LOG_DEBUG);
    EXPECT_EQ(krb5CreateCC(gp, owner, nullptr, nullptr, errors), VX_E_OS_ERROR);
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
            EXPECT_EQ(narrow(cacheName), "FILE:" + cachePath());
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
    EXPECT_NE(record.find("words=2\nword=-c\nword=FILE:" + cachePath() + "\n"), std::string::npos) << record;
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

// The name the cache's folder once had (it followed from the user's number alone), taken in advance by another
// user in any form, changes nothing: the folder is made anew with a name no one could foresee, given to the
// user, and removed with the cache at the end; what the other user made stays as it was.
TEST_F(KerberosCacheTest, ANameTakenInAdvanceIsNotUsed)
{
    standInKinit("printf 'Password: '; IFS= read -r line; echo ticket > \"${2#FILE:}\"");
    const std::string oldName = "/tmp/zolgrid-krb5-" + std::to_string(user.uid());
    const struct {
        const char *name;
        std::function<int()> make;   // as the other user
    } squats[] = {
        {"a folder", [&] { return mkdir(oldName.c_str(), 0777); }},
        {"a link to the other user's home", [&] { return symlink(other.home().c_str(), oldName.c_str()); }},
        {"a file", [&] { return close(open(oldName.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666)); }},
    };
    for (const auto &squat : squats) {
        SCOPED_TRACE(squat.name);
        std::error_code ignored;
        std::filesystem::remove_all(oldName, ignored);
        ASSERT_EQ(asUser(other, squat.make), 0);
        struct stat before {};
        ASSERT_EQ(lstat(oldName.c_str(), &before), 0);

        cacheName.clear();
        ASSERT_EQ(createWithName(), VX_OK);
        EXPECT_EQ(narrow(cacheName), "FILE:" + cachePath());
        EXPECT_EQ(std::string(folderRecord.name).rfind("zolgrid-krb5-", 0), 0u) << folderRecord.name;
        EXPECT_EQ(std::strlen(folderRecord.name), 29u);
        struct stat made {};
        ASSERT_EQ(lstat(folder().c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_uid, user.uid());
        EXPECT_EQ(made.st_mode & 07777, 0700u);
        EXPECT_EQ(readFile(cachePath()), "ticket\n");

        const std::string madeFolder = folder();
        krb5RemoveCC(gp, folderRecord);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(madeFolder))) << "the folder stayed";
        EXPECT_EQ(folderRecord.name[0], '\0');
        struct stat after {};
        ASSERT_EQ(lstat(oldName.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, other.uid());
        std::filesystem::remove_all(oldName, ignored);
    }
}

// The folder, once made, is used only while its name leads to it as it was made: the user's own, closed to
// others. Otherwise a renewal runs no kinit, and the host hears why in a warning.
TEST_F(KerberosCacheTest, AFolderChangedSinceItWasMadeIsRefused)
{
    standInKinit("touch \"$HOME/kinit.ran\"; printf 'Password: '; IFS= read -r line; exit 0");
    const std::string ran = user.home() + "/kinit.ran", aside = standins + "/aside";
    const struct {
        const char *name;
        std::function<void(const std::string &folder)> change;
        const char *why;
    } cases[] = {
        {"opened to others", [](const std::string &f) { ASSERT_EQ(chmod(f.c_str(), 0755), 0); },
         "its modes are not 0700"},
        {"given to another user", [&](const std::string &f) { ASSERT_EQ(chown(f.c_str(), other.uid(), 0), 0); },
         "it belongs to another user"},
        {"replaced by a link",
         [&](const std::string &f) {
             ASSERT_EQ(rename(f.c_str(), aside.c_str()), 0);
             ASSERT_EQ(symlink(aside.c_str(), f.c_str()), 0);
         },
         "it is gone, or no longer a folder"},
        {"replaced by another folder of the user's",
         [&](const std::string &f) {
             ASSERT_EQ(rename(f.c_str(), aside.c_str()), 0);
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
             ASSERT_EQ(chown(f.c_str(), user.uid(), user.gid()), 0);
         },
         "it is no longer the folder made for the runner"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(createWithName(), VX_OK);
        const std::string made = folder();
        c.change(made);
        std::error_code ignored;
        std::filesystem::remove(ran, ignored);
        EXPECT_EQ(krb5CreateCC(gp, owner, nullptr, nullptr, errors), VX_E_OS_ERROR);
        EXPECT_FALSE(std::filesystem::exists(ran)) << "kinit ran";
        std::string line = "krb5CreateCC: the cache folder " + made + " is refused: " + c.why;
        EXPECT_TRUE(logged(std::u16string(line.begin(), line.end())));
        line = "krb5CreateCC: the Kerberos tickets of user >" + user.name() +
               "< were not renewed: the cache folder is refused: " + c.why + ", status=0x803fc009";
        EXPECT_TRUE(logged(std::u16string(line.begin(), line.end())));
        std::filesystem::remove_all(made, ignored);
        std::filesystem::remove_all(aside, ignored);
        folderRecord = krb5CacheFolder{};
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
        // A process of the user's from before is not this call's: a kinit killed at the end of an earlier test
        // stays uncollected when that test's kernel unloads the launcher before the launcher's reaper has seen it
        // end.
        std::set<pid_t> before = processesOf(user.uid());
        EXPECT_EQ(createWithName(), VX_E_TIMEOUT);
        EXPECT_TRUE(logged(u"krb5CreateCC: kinit did not end within 1 seconds, killing it"));
        // Nothing of the user's that the call started runs any more (the killed kinit is collected a moment later).
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            std::set<pid_t> now = processesOf(user.uid());
            gone = std::includes(before.begin(), before.end(), now.begin(), now.end());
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
