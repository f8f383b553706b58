// What a launched child gets, seen from a caller that may have a controlling terminal: the isolation test runs
// this program on a pseudo-terminal. It launches `sleep` as the user PROBE_USER (password in PROBE_PASSWORD)
// once for each launch-flags value on its command line, and writes what /proc shows of each child, and of
// itself, to the file its first argument names, one "key value" line each:
//   caller.sid, caller.tty, caller.fd.N             its own session, terminal (0: none) and standard streams
//   F.pid, F.sid, F.tty, F.fd.N, F.groups, F.uids, F.cwd   the child launched with the flags F (decimal)
// Exit 0 when every launch was made and seen, else 1 with a line on standard error.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "spawn_impl.h"
#include "vxkernel.h"
#include "vxspawn.h"

namespace {

std::string linkTarget(const std::string &path)
{
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
}

// The session and terminal fields of /proc/PID/stat (after the command's closing parenthesis: state, parent,
// process group, session, terminal).
bool sessionOf(const std::string &pid, std::string &sid, std::string &tty)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    std::string state, parent, group;
    return static_cast<bool>(fields >> state >> parent >> group >> sid >> tty);
}

// Whether the process waits in the system call of sleep.
bool asleep(const std::string &pid)
{
    std::ifstream in("/proc/" + pid + "/syscall");
    long call = -1;
    return in >> call && (call == SYS_clock_nanosleep || call == SYS_nanosleep);
}

// The value of a line of /proc/PID/status, blanks squeezed.
std::string statusLine(const std::string &pid, const std::string &name)
{
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream words(line.substr(name.size() + 1));
            std::string word, value;
            while (words >> word)
                value += (value.empty() ? "" : " ") + word;
            return value;
        }
    return "?";
}

void describe(std::ostream &out, const std::string &prefix, const std::string &pid)
{
    std::string sid, tty;
    if (sessionOf(pid, sid, tty))
        out << prefix << "sid " << sid << "\n" << prefix << "tty " << tty << "\n";
    if (DIR *fds = opendir(("/proc/" + pid + "/fd").c_str())) {
        while (dirent *entry = readdir(fds))
            if (entry->d_name[0] != '.')
                out << prefix << "fd." << entry->d_name << " "
                    << linkTarget("/proc/" + pid + "/fd/" + entry->d_name) << "\n";
        closedir(fds);
    }
}

int fail(const char *what)
{
    std::fprintf(stderr, "spawn_probe: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *user = std::getenv("PROBE_USER"), *password = std::getenv("PROBE_PASSWORD");
    if (argc < 2 || !user || !password)
        return fail("usage: PROBE_USER=U PROBE_PASSWORD=P spawn_probe REPORT FLAGS...");
    std::ofstream out(argv[1]);
    std::string self = std::to_string(getpid());
    std::string sid, tty;
    if (!sessionOf(self, sid, tty))
        return fail("cannot read its own session");
    out << "caller.sid " << sid << "\ncaller.tty " << tty << "\n";
    for (int fd = 0; fd < 3; ++fd)
        out << "caller.fd." << fd << " " << linkTarget("/proc/self/fd/" + std::to_string(fd)) << "\n";

    char program[] = "spawn_probe", message[512] = {};
    char *bootArgv[] = {program, nullptr};
    int32_t capacity = sizeof message;
    vxKernel *kernel = vxBoot6(1, bootArgv, message, &capacity, nullptr, nullptr, nullptr, nullptr);
    if (!kernel)
        return fail(message);
    auto *ext = reinterpret_cast<vxSpawnExt *>(kernelLoadExtension(kernel, u"vxspawn", 7, nullptr));
    vxSecurity *security = kernel->ops->security(kernel);
    std::u16string name(user, user + std::strlen(user)), secret(password, password + std::strlen(password));
    void *token = nullptr;
    int code = 0;
    if (!ext || securityLogon(security, name.data(), static_cast<int32_t>(name.size()), secret.data(),
                              static_cast<int32_t>(secret.size()), &token, nullptr) != VX_OK)
        code = fail("no launcher, or the user cannot log on");
    for (int i = 2; code == 0 && i < argc; ++i) {
        spawnParms parms{};
        parms.token = token;
        parms.commandLine = u"sleep 60";
        parms.form = 1;
        parms.flags = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 0));
        parms.exitEvent = kernelCreateEvent(kernel, nullptr, nullptr, nullptr);
        vxProcess *process = nullptr;
        if (spawnLaunch(ext, &parms, u"probe", nullptr, &process) != VX_OK) {
            code = fail("a launch failed");
        } else {
            // The launch returns while the child's exec is still under way, and then the program's loader opens
            // its libraries for a moment: once it sleeps, /proc shows what the program runs with.
            std::string pid = std::to_string(static_cast<spawner::Process *>(process)->pid);
            for (int tries = 0; tries < 2000 && !asleep(pid); ++tries)
                usleep(5000);
            std::string prefix = std::to_string(parms.flags) + ".";
            out << prefix << "pid " << pid << "\n";
            describe(out, prefix, pid);
            out << prefix << "groups " << statusLine(pid, "Groups") << "\n"
                << prefix << "uids " << statusLine(pid, "Uid") << "\n"
                << prefix << "cwd " << linkTarget("/proc/" + pid + "/cwd") << "\n";
            processKill(process);
            int32_t index = -1;
            vxThread *thread = kernelCurrentThread(kernel);
            if (!thread)
                thread = kernel->ops->fallbackThread(kernel);
            threadWaitEvents(thread, 1, &parms.exitEvent, &index, 0, 10000);
            processDestroy(process);
        }
        parms.exitEvent->ops->destroy(parms.exitEvent);
    }
    if (token)
        securityReleaseToken(security, token);
    if (ext)
        ext->header.release(&ext->header);
    void *module = nullptr;
    kernelShutdown(kernel, nullptr, &module);
    out.close();
    return out ? code : fail("cannot write the report");
}
