// A Unix user for a test that needs a real one: made with useradd and a password set with chpasswd, removed
// with userdel when the test ends. Names are a prefix (each group of tests has its own; "vx14" when none is
// given), a letter and the process ID, so test processes that run side by side never share a user; the users
// of test processes that crashed are removed on the way. A process never gets a user ID it had before for another
// user: a service that keeps a user ID's name once it has seen it (slurmctld does, for its life) would otherwise
// name the new user with the old one's name.
// Making one needs root: `why()` says why there is none.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class UnixUser {
public:
    UnixUser(char letter, std::string password, const std::string &prefix = "vx14") : password_(std::move(password))
    {
        name_ = prefix + std::string(1, letter) + std::to_string(getpid());
        if (geteuid() != 0) {
            why_ = "making a Unix user needs root";
            return;
        }
        removeStale(prefix);
        remove();   // the same name, left by an earlier process that had this ID
        std::string fresh = lowestFresh() == 0 ? "" : " -K UID_MIN=" + std::to_string(lowestFresh());
        if (run("useradd -m -s /bin/sh" + fresh + " " + name_ + " >/dev/null 2>&1") != 0) {
            why_ = "useradd failed";
            return;
        }
        made_ = true;
        FILE *pipe = popen("chpasswd", "w");
        if (!pipe || std::fprintf(pipe, "%s:%s\n", name_.c_str(), password_.c_str()) < 0 || pclose(pipe) != 0) {
            why_ = "chpasswd failed";
            return;
        }
        if (struct passwd *entry = getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
            home_ = entry->pw_dir;
            ready_ = true;
            if (uid_ >= lowestFresh())
                lowestFresh() = uid_ + 1;
        } else {
            why_ = "the new user is not in the password database";
        }
    }
    ~UnixUser()
    {
        if (made_)
            remove();
    }
    UnixUser(const UnixUser &) = delete;
    UnixUser &operator=(const UnixUser &) = delete;

    bool ready() const { return ready_; }
    const std::string &why() const { return why_; }
    const std::string &name() const { return name_; }
    std::u16string name16() const { return std::u16string(name_.begin(), name_.end()); }
    const std::string &password() const { return password_; }
    std::u16string password16() const { return std::u16string(password_.begin(), password_.end()); }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string &home() const { return home_; }

private:
    static int run(const std::string &command) { return std::system(command.c_str()); }
    // Above every user ID this process was given (0 before the first).
    static uid_t &lowestFresh()
    {
        static uid_t lowest = 0;
        return lowest;
    }
    // Users of test processes that ended without removing theirs (a crash): their process is gone.
    static void removeStale(const std::string &prefix)
    {
        std::vector<std::string> stale;
        setpwent();
        while (struct passwd *entry = getpwent()) {
            std::string name = entry->pw_name;
            size_t at = prefix.size();
            if (name.size() > at + 1 && name.compare(0, at, prefix) == 0 &&
                std::isalpha(static_cast<unsigned char>(name[at])) &&
                name.find_first_not_of("0123456789", at + 1) == std::string::npos &&
                kill(static_cast<pid_t>(std::stol(name.substr(at + 1))), 0) != 0 && errno == ESRCH)
                stale.push_back(name);
        }
        endpwent();
        for (const auto &name : stale)
            run("userdel -r " + name + " >/dev/null 2>&1");
    }
    void remove() { run("userdel -r " + name_ + " >/dev/null 2>&1"); }

    std::string name_, password_, why_, home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false, ready_ = false;
};

// For the rest of a scope the test process acts as the user: its effective user and group IDs are the user's,
// and root's come back at the scope's end. What the process reads meanwhile must be readable by the user.
class AsUser {
public:
    explicit AsUser(const UnixUser &user)
    {
        ok_ = setegid(user.gid()) == 0 && seteuid(user.uid()) == 0;
    }
    ~AsUser()
    {
        if (seteuid(0) != 0 || setegid(0) != 0)
            std::abort();   // the rest of the test process must not run as the user
    }
    AsUser(const AsUser &) = delete;
    AsUser &operator=(const AsUser &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Skips the test when the user could not be made.
#define REQUIRE_USER(user)                                                                                            \
    do {                                                                                                               \
        if (!(user).ready())                                                                                           \
            GTEST_SKIP() << (user).why();                                                                              \
    } while (0)
