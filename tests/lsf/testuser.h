// A Unix user made for one test (useradd) and removed after it (userdel). Tests
// that run side by side use names of their own.
#pragma once

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/types.h>

class TestUser {
public:
    explicit TestUser(std::string name) : name_(std::move(name)) {
        remove();  // left over from a run that was cut short
        std::string cmd = "useradd --no-create-home --no-user-group --gid nogroup --shell /usr/sbin/nologin " + name_ +
                          " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        struct passwd *pw = getpwnam(name_.c_str());
        if (!pw) return;
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        made_ = true;
    }
    ~TestUser() { remove(); }
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;

    bool made() const { return made_; }
    const std::string &name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    void remove() {
        std::string cmd = "userdel " + name_ + " >/dev/null 2>&1";
        int rc = std::system(cmd.c_str());
        (void)rc;
    }
    std::string name_;
    uid_t uid_ = uid_t(-1);
    gid_t gid_ = gid_t(-1);
    bool made_ = false;
};
