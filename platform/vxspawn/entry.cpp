// The exports of vxspawn.so and spawnLaunch: who may run what as whom, then the launch and the reaper's watch.
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spawn_impl.h"
#include "vxstandin.h"

// The process's own environment, which planLaunch hands to childEnvironment as the caller's
// settings to filter.
extern char **environ;

namespace spawner {
namespace {

// The most environment additions one launch record may carry, checked in launchOp.
constexpr int32_t maxAdditions = 1024;

// A label for error lines: the process name in ASCII.
std::string labelOf(const char16_t *name)
{
    std::string label = "spawnLaunch";
    if (name && *name) {
        label += ' ';
        for (const char16_t *c = name; *c && label.size() < 80; ++c)
            label.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
    }
    return label;
}

// What a failed conversion of a text tells: no memory, or a text without an OS form.
std::string conversionFailure(vxStatus status, const std::string &what)
{
    return status == VX_E_NOMEM ? "out of memory" : what + " has no form in the OS encoding";
}

struct UserEntry {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name, home, shell;
};

// The token's user, from the kernel's security service and the password database.
vxStatus userOf(SpawnExt *ext, void *token, UserEntry &user, std::string &why)
{
    vxCredential credential{};
    credential.userLength = 512;
    vxSecurity *security = ext->kernel->ops->security(ext->kernel);
    if (securityCredentialUser(security, token, 0, &credential, VX_CREDENTIAL_NAME, nullptr) != VX_OK) {
        why = "the security token is not a live token";
        return VX_E_INVALID_PARM;
    }
    // After the call, userLength is taken as the length of the name in credential.user.
    if (vxStatus status = vxstandin::osText(ext->kernel, std::u16string_view(credential.user, static_cast<size_t>(credential.userLength)),
                                            user.name)) {
        why = conversionFailure(status, "the user's name");
        return status;
    }
    std::vector<char> buffer(16384);
    struct passwd entry{}, *found = nullptr;
    int rc;
    // getpwnam_r reports ERANGE when the entry's strings do not fit, so the buffer doubles (16384,
    // 32768, …) until they do. Any other error, or no entry, ends in VX_E_NOT_FOUND.
    while ((rc = getpwnam_r(user.name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found) {
        why = "no user " + user.name;
        return VX_E_NOT_FOUND;
    }
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    user.home = entry.pw_dir ? entry.pw_dir : "/";
    user.shell = entry.pw_shell && *entry.pw_shell ? entry.pw_shell : "/bin/sh";
    return VX_OK;
}

// When the array is too small, getgrouplist returns -1 and writes the count it needs, and the next
// pass resizes to it. A failure that asks for no more room ends as an OS error instead of looping.
vxStatus groupsOf(const UserEntry &user, std::vector<gid_t> &groups)
{
    int count = 32;
    for (;;) {
        groups.resize(static_cast<size_t>(count));
        int asked = count;
        if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            return VX_OK;
        }
        if (count <= asked)
            return VX_E_OS_ERROR;
    }
}

// Everything but the fork: the user, the words, the program, the environment.
vxStatus planLaunch(SpawnExt *ext, const spawnParms &parms, LaunchPlan &plan, std::string &why)
{
    UserEntry user;
    if (vxStatus status = userOf(ext, parms.token, user, why))
        return status;
    // A caller that is not root may launch only its own uid.
    if (geteuid() != 0 && user.uid != geteuid()) {
        why = "a caller that is not root may launch only as itself, not as " + user.name;
        return GRID_E_NOT_AUTHORIZED;
    }
    // Only a root caller changes user in the child, so the group list is read only then.
    plan.switchUser = geteuid() == 0;
    plan.uid = user.uid;
    plan.gid = user.gid;
    plan.home = user.home;
    plan.flags = parms.flags;
    if (plan.switchUser && groupsOf(user, plan.groups) != VX_OK) {
        why = "cannot read the groups of " + user.name;
        return VX_E_OS_ERROR;
    }

    std::vector<std::u16string> words;
    if (splitCommand(parms.commandLine, words) != VX_OK) {
        why = "the command line is empty or has a quote that is not closed";
        return VX_E_INVALID_PARM;
    }
    for (const auto &word : words) {
        std::string osWord;
        if (vxStatus status = vxstandin::osText(ext->kernel, word, osWord)) {
            why = conversionFailure(status, "a word of the command line");
            return status;
        }
        plan.arguments.push_back(std::move(osWord));
    }

    // An addition fails when its name is null or empty, its value length is negative, its value is
    // null with a nonzero length, either text has no OS form, or the converted name holds '='.
    // status starts as invalid, each successful conversion clears it, and only the final '=' test
    // sets it back.
    std::vector<std::pair<std::string, std::string>> additions;
    for (int32_t i = 0; i < parms.envCount; ++i) {
        const spawnEnv &addition = parms.env[i];
        std::string name, value;
        vxStatus status = VX_E_INVALID_PARM;
        if (addition.name && addition.nameLength > 0 && addition.valueLength >= 0 &&
            (addition.value || addition.valueLength == 0) &&
            (status = vxstandin::osText(ext->kernel, std::u16string_view(addition.name, static_cast<size_t>(addition.nameLength)),
                                        name)) == VX_OK &&
            (status = vxstandin::osText(ext->kernel,
                                        std::u16string_view(addition.value ? addition.value : u"",
                                                            static_cast<size_t>(addition.valueLength)),
                                        value)) == VX_OK &&
            name.find('=') != std::string::npos)
            status = VX_E_INVALID_PARM;
        if (status) {
            why = status == VX_E_NOMEM ? "out of memory"
                                       : "environment addition " + std::to_string(i) + " is not a usable name and value";
            return status;
        }
        additions.emplace_back(std::move(name), std::move(value));
    }
    plan.environment = childEnvironment(environ, user.home, user.name, user.shell, additions);
    // arguments cannot be empty here, since splitCommand refuses a line without words. The first
    // word both names the program and stays argv[0] as written.
    plan.program = resolveProgram(plan.arguments.front(), plan.environment);
    if (plan.program.empty()) {
        why = "program " + plan.arguments.front() + " not found along PATH";
        return VX_E_NOT_FOUND;
    }
    return VX_OK;
}

// Checks the record, does all planning before the fork, makes the process object, forks and execs,
// then opens a pidfd and hands the process to the reaper. Every failure is reported through errors
// with the label, and *out stays null.
vxStatus launchOp(vxSpawnExt *x, const spawnParms *parms, const char16_t *processName, vxErrorContext *errors,
                  vxProcess **out)
{
    auto *ext = static_cast<SpawnExt *>(x);
    std::string label = labelOf(processName);
    if (!out)
        return vxstandin::report(errors, VX_E_INVALID_PARM);
    *out = nullptr;
    // Only form 1 is accepted. A flag outside the three stream bits makes the whole record
    // unusable.
    if (!parms || parms->form != 1 || !parms->commandLine || parms->envCount < 0 || parms->envCount > maxAdditions ||
        (parms->envCount > 0 && !parms->env) ||
        (parms->flags & ~(VX_SPAWN_STDIN | VX_SPAWN_STDOUT | VX_SPAWN_MERGE_STDERR)))
        return vxstandin::reportWhy(errors, VX_E_INVALID_PARM, label.c_str(), "the launch record is not usable");

    LaunchPlan plan;
    std::string why;
    vxStatus status;
    // planLaunch builds strings and vectors, so an allocation failure anywhere in it becomes
    // VX_E_NOMEM here instead of escaping the C export.
    try {
        status = planLaunch(ext, *parms, plan, why);
    } catch (const std::bad_alloc &) {
        status = VX_E_NOMEM;
        why = "out of memory";
    }
    if (status)
        return vxstandin::reportWhy(errors, status, label.c_str(), why.c_str());

    Process *process = vxstandin::poolNew<Process>(ext->pool, ext);
    if (!process)
        return vxstandin::report(errors, VX_E_NOMEM);
    process->exitEvent = parms->exitEvent;
    if ((status = forkAndExec(plan, process->pid, process->inFd, process->outFd, why))) {
        vxstandin::poolDelete(ext->pool, process);
        return vxstandin::reportWhy(errors, status, label.c_str(), why.c_str());
    }
    // A pidfd refers to this child itself rather than to a pid number that could later be reused.
    process->pidFd = static_cast<int>(syscall(SYS_pidfd_open, process->pid, 0));
    if (process->pidFd < 0 || (status = ext->reaper.add(process)) != VX_OK) {
        // Without the reaper's watch nobody would collect the process: end it here.
        kill(-process->pid, SIGKILL);
        while (waitpid(process->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (process->pidFd >= 0)
            close(process->pidFd);
        process->pidFd = -1;
        // The child was already collected above, so it is marked ended before being destroyed.
        process->ended = true;
        processDestroy(process);
        return vxstandin::reportWhy(errors, status ? status : VX_E_OS_ERROR, label.c_str(),
                                    "cannot watch the process for its end");
    }
    *out = process;
    return VX_OK;
}

}  // namespace
}  // namespace spawner

VX_STANDIN_EXPORTS

extern "C" VX_EXPORT void *vxspawn(vxKernel *kernel, vxErrorContext *errors)
{
    using namespace spawner;
    auto *ext = vxstandin::makeExtension<SpawnExt>(kernel, errors, u"vxspawn");
    if (!ext)
        return nullptr;
    // The only operation set on the extension here.
    ext->launch = launchOp;
    return static_cast<vxSpawnExt *>(ext);
}
