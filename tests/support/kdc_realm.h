// A Kerberos realm of the test program's own: tests/support/kdc-up.sh starts a KDC on loopback in a fresh folder
// before the first test, and kdc-down.sh stops it after the last. The program's KRB5_CONFIG then names the
// realm's krb5.conf, so kinit and klist, and every program launched with the environment passed on, use it.
// Register it once in a test program:
//     [[maybe_unused]] ::testing::Environment *const realm = ::testing::AddGlobalTestEnvironment(new KdcRealm);
// The folder names the scripts by VX_SOURCE_DIR, a compile definition of the test program.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class KdcRealm : public ::testing::Environment {
public:
    // Why there is no realm (empty when the KDC runs).
    static const std::string &unavailable() { return state().why; }
    static const std::string &realm() { return state().realm; }

    // Adds the principal name with the password (given to the script on its standard input); false on failure.
    static bool addPrincipal(const std::string &name, const std::string &password)
    {
        std::string command = script("kdc-addprinc.sh") + " '" + state().dir + "/realm' '" + name + "' >/dev/null";
        FILE *pipe = popen(command.c_str(), "w");
        if (!pipe)
            return false;
        bool written = std::fprintf(pipe, "%s\n", password.c_str()) >= 0;
        return pclose(pipe) == 0 && written;
    }

    void SetUp() override
    {
        char base[] = "/tmp/kdcrealm.XXXXXX";
        if (!mkdtemp(base)) {
            state().why = "cannot make a folder in /tmp";
            return;
        }
        state().dir = base;
        chmod(base, 0755);   // programs of test users read the realm's krb5.conf through it
        std::string log = state().dir + "/kdc-up.log";
        if (run(script("kdc-up.sh") + " '" + state().dir + "/realm' >'" + log + "' 2>&1") != 0) {
            state().why = "tests/support/kdc-up.sh could not start a KDC:\n" + readFile(log);
            return;
        }
        state().started = true;
        state().why.clear();
        state().realm = "GRID.TEST";
        setenv("KRB5_CONFIG", (state().dir + "/realm/krb5.conf").c_str(), 1);
    }

    void TearDown() override
    {
        if (state().started)
            run(script("kdc-down.sh") + " '" + state().dir + "/realm' >/dev/null 2>&1");
        if (!state().dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(state().dir, ignored);
        }
        unsetenv("KRB5_CONFIG");
    }

private:
    struct realmState {
        std::string why = "the KDC was not started", dir, realm;
        bool started = false;
    };
    static realmState &state()
    {
        static realmState s;
        return s;
    }
    static std::string script(const char *name) { return std::string(VX_SOURCE_DIR) + "/tests/support/" + name; }
    static int run(const std::string &command)
    {
        int rc = std::system(command.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
    }
    static std::string readFile(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

#define SKIP_WITHOUT_KDC()                                                        \
    do {                                                                          \
        if (!KdcRealm::unavailable().empty())                                     \
            GTEST_SKIP() << "no Kerberos KDC: " << KdcRealm::unavailable();       \
    } while (0)
