// A Unix user for a test that needs a real one: made with useradd and a password set with chpasswd, removed
// with userdel when the test ends. Names are a four-letter prefix ("vx14" unless given), a letter and the
// process ID, so test processes that run side by side never share a user; the users of test processes that
// crashed are removed on the way.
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
    UnixUser(char letter, std::string password, std::string prefix = "vx14")
        : password_(std::move(password)), prefix_(std::move(prefix))
    {
        name_ = prefix_ + std::string(1, letter) + std::to_string(getpid());
        if (geteuid() != 0) {
            why_ = "making a Unix user needs root";
            return;
        }
        removeStale();
        remove();   // the same name, left by an earlier process that had this ID
        if (run("useradd -m -s /bin/sh " + name_ + " >/dev/null 2>&1") != 0) {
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
            home_ = entry->pw_dir;
            ready_ = true;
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
    const std::string &home() const { return home_; }

private:
    static int run(const std::string &command) { return std::system(command.c_str()); }
    // Users of test processes that ended without removing theirs (a crash): their process is gone.
    void removeStale() const
    {
        std::vector<std::string> stale;
        setpwent();
        while (struct passwd *entry = getpwent()) {
            std::string name = entry->pw_name;
            if (name.size() > 5 && name.compare(0, 4, prefix_) == 0 && std::isalpha(static_cast<unsigned char>(name[4])) &&
                name.find_first_not_of("0123456789", 5) == std::string::npos &&
                kill(static_cast<pid_t>(std::stol(name.substr(5))), 0) != 0 && errno == ESRCH)
                stale.push_back(name);
        }
        endpwent();
        for (const auto &name : stale)
            run("userdel -r " + name + " >/dev/null 2>&1");
    }
    void remove() { run("userdel -r " + name_ + " >/dev/null 2>&1"); }

    std::string name_, password_, prefix_, why_, home_;
    uid_t uid_ = 0;
    bool made_ = false, ready_ = false;
};

// Skips the test when the user could not be made.
#define REQUIRE_USER(user)                                                                                            \
    do {                                                                                                               \
        if (!(user).ready())                                                                                           \
            GTEST_SKIP() << (user).why();                                                                              \
    } while (0)
