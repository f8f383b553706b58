// A launched child shares nothing of its caller's, seen from a caller that has a controlling terminal: the
// probe program runs on a pseudo-terminal, launches as a user made for the test with each stream choice, and
// reports what /proc shows of its children.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "unix_user.h"
#include "vxspawn.h"

extern char **environ;

namespace {

struct ProbeRun {
    int exitCode = -1;
    std::string output;   // what it wrote on its terminal
};

// Runs the probe on a new pseudo-terminal, which becomes its controlling terminal; at most 60 s.
ProbeRun runOnTerminal(const std::vector<std::string> &arguments, const std::vector<std::string> &settings)
{
    std::vector<std::string> environment = settings;
    for (char **setting = environ; *setting; ++setting)
        environment.emplace_back(*setting);
    std::vector<char *> argv, envp;
    for (const auto &word : arguments)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    for (const auto &setting : environment)
        envp.push_back(const_cast<char *>(setting.c_str()));
    envp.push_back(nullptr);

    ProbeRun run;
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0)
        return run;
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{terminal, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            kill(pid, SIGKILL);
            run.output += "\n(killed after 60 s)";
            break;
        }
        char buffer[4096];
        ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;   // EIO: the probe and its terminal are gone
        run.output.append(buffer, static_cast<size_t>(n));
    }
    close(terminal);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// What a descriptor points to: "socket" for any socket, else its target as it is ("/dev/null").
std::string kindOf(const std::string &target)
{
    return target.rfind("socket:[", 0) == 0 ? "socket" : target;
}

std::vector<gid_t> sortedNumbers(const std::string &text)
{
    std::vector<gid_t> numbers;
    std::istringstream words(text);
    for (unsigned long n; words >> n;)
        numbers.push_back(static_cast<gid_t>(n));
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

TEST(SpawnIsolation, AChildSharesNothingOfItsCaller)
{
    UnixUser user('i', "Ls26-isolation-pw", "ls26");
    REQUIRE_USER(user);
    // A supplementary group of the user's own, so that the child's groups tell the user's from the caller's.
    if (getgrnam("users")) {
        ASSERT_EQ(std::system(("usermod -aG users " + user.name()).c_str()), 0);
    }
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ASSERT_GE(getgrouplist(user.name().c_str(), user.gid(), groups.data(), &count), 0);
    groups.resize(static_cast<size_t>(count));
    std::sort(groups.begin(), groups.end());
    ASSERT_EQ(std::count(groups.begin(), groups.end(), 0), 0);

    char folder[] = "/tmp/ls26-isolation-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string report = std::string(folder) + "/report";
    const struct {
        uint32_t flags;
        const char *in, *out, *err;   // what each standard stream of the child is
    } cases[] = {
        {0, "/dev/null", "/dev/null", "/dev/null"},
        {VX_SPAWN_STDIN, "socket", "/dev/null", "/dev/null"},
        {VX_SPAWN_STDOUT, "/dev/null", "socket", "/dev/null"},
        {VX_SPAWN_MERGE_STDERR, "/dev/null", "/dev/null", "/dev/null"},
        {VX_SPAWN_STDIN | VX_SPAWN_STDOUT | VX_SPAWN_MERGE_STDERR, "socket", "socket", "socket"},
    };
    std::vector<std::string> arguments = {SPAWN_PROBE, report};
    for (const auto &c : cases)
        arguments.push_back(std::to_string(c.flags));
    ProbeRun run = runOnTerminal(arguments, {"PROBE_USER=" + user.name(), "PROBE_PASSWORD=" + user.password()});
    std::map<std::string, std::string> seen;
    std::ifstream lines(report);
    for (std::string line; std::getline(lines, line);)
        seen[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    std::system(("rm -rf " + std::string(folder)).c_str());
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // The caller really has a terminal: its session's, on its standard streams.
    ASSERT_NE(seen["caller.tty"], "0");
    ASSERT_EQ(seen["caller.fd.1"].rfind("/dev/pts/", 0), 0u) << seen["caller.fd.1"];

    const std::string uid = std::to_string(user.uid());
    for (const auto &c : cases) {
        const std::string child = std::to_string(c.flags) + ".";
        auto of = [&](const std::string &key) { return seen[child + key]; };
        std::set<std::string> descriptors;
        std::string held;
        for (const auto &[key, target] : seen)
            if (key.rfind(child + "fd.", 0) == 0) {
                descriptors.insert(key.substr(child.size() + 3));
                held += " " + key.substr(child.size() + 3) + "=" + target;
            }
        const struct {
            const char *property;
            bool holds;
            std::string shown;
        } checks[] = {
            {"leads a session of its own", of("sid") == of("pid") && of("sid") != seen["caller.sid"], of("sid")},
            {"has no controlling terminal", of("tty") == "0", of("tty")},
            {"holds only descriptors 0-2", descriptors == std::set<std::string>{"0", "1", "2"},
             held},
            {"standard input", kindOf(of("fd.0")) == c.in, of("fd.0")},
            {"standard output", kindOf(of("fd.1")) == c.out, of("fd.1")},
            {"standard error", kindOf(of("fd.2")) == c.err, of("fd.2")},
            {"merged error is the output itself",
             !(c.flags & VX_SPAWN_MERGE_STDERR) || !(c.flags & VX_SPAWN_STDOUT) || of("fd.2") == of("fd.1"),
             of("fd.2")},
            {"runs as the user", of("uids") == uid + " " + uid + " " + uid + " " + uid, of("uids")},
            {"has the user's groups", sortedNumbers(of("groups")) == groups, of("groups")},
            {"works in the user's home", of("cwd") == user.home(), of("cwd")},
        };
        for (const auto &check : checks)
            EXPECT_TRUE(check.holds) << "flags " << c.flags << ": " << check.property << " (" << check.shown << ")";
    }
}

}  // namespace
