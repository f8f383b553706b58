/*
 * Starts a one-node Slurm cluster as a gtest global environment, then hands tests its folder, node
 * name and CPU count, or the reason it cannot run. Helpers read one job's Slurm record, submit or
 * reserve directly, swap a slurm.conf line or an environment variable for a scope, and run the
 * gridhost binary with its output captured in a file. The file also defines slurm_load_jobs and
 * several related libslurm entry points. Each counts its calls and foreign records, then forwards
 * to the next definition through dlsym(RTLD_NEXT), so tests can see how often the library asks
 * Slurm. The globals are set only once SetUp has run.
 */
#include "slurm_cluster.h"

#include <slurm/slurm.h>
#include <slurm/slurm_errno.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// posix_spawn passes this on, so gridhost inherits SLURM_CONF and the other settings made by SetUp
// and the tests.
extern char **environ;

namespace slurmtest {

// These counters are incremented by the wrappers at the end of this file and read by the tests.
std::atomic<int> loadJobsCalls{0}, loadJobCalls{0}, loadJobUserCalls{0}, jobStepCalls{0}, noChangeAnswers{0},
    federationCalls{0};
std::atomic<long> othersRecords{0};

namespace {

// gUnavailable stays empty while the cluster is usable. Otherwise SetUp puts the reason in it.
std::string gUnavailable, gDir, gNode;
int gCpus = 0;
// This is set once slurm-up.sh succeeds, so TearDown stops the cluster even when a later SetUp
// step fails.
bool gStarted = false;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The result is the script's exit code, or 128 when the shell did not exit normally. Output and
// errors go to the log, which SetUp reads back on failure.
int runScript(const std::string &script, const std::string &arg, const std::string &log) {
    std::string cmd = std::string(VX_SOURCE_DIR) + "/scripts/" + script + " '" + arg + "' >'" + log + "' 2>&1";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

class SlurmCluster : public ::testing::Environment {
public:
    void SetUp() override {
        // Overwrite flag 0 keeps any VX_PATHLIST the caller already set.
        setenv("VX_PATHLIST", VX_BUILD_DIR "/lib", 0);
        if (geteuid() != 0) {
            gUnavailable = "the one-node Slurm needs root (slurmd runs each job as its user)";
            return;
        }
        // mkdtemp replaces the XXXXXX in place, so base then holds the new folder's path.
        char base[] = "/tmp/sl20slurm.XXXXXX";
        if (!mkdtemp(base)) {
            gUnavailable = "cannot make a folder in /tmp";
            return;
        }
        gDir = base;
        chmod(base, 0755);  // the test users' jobs reach their folders and munge's socket through it
        std::string cluster = gDir + "/cluster", log = gDir + "/slurm-up.log";
        if (runScript("slurm-up.sh", cluster, log) != 0) {
            gUnavailable = "scripts/slurm-up.sh could not start it:\n" + readFile(log);
            return;
        }
        gStarted = true;
        // SLURM_CONF is set before lsb_init and slurm_load_node, so both reach this cluster rather
        // than any other.
        setenv("SLURM_CONF", (cluster + "/slurm.conf").c_str(), 1);
        setenv("LSF_LOCAL_BACKEND", "slurm", 1);
        if (lsb_init(const_cast<char *>("ZOL")) != 0) {
            gUnavailable = std::string("lsb_init: ") + lsb_sysmsg();
            return;
        }
        node_info_msg_t *nodes = nullptr;
        // The cluster has a single node. Its name and CPU count are what nodeName and nodeCpus
        // return.
        if (slurm_load_node(0, &nodes, SHOW_ALL) != SLURM_SUCCESS || nodes->record_count == 0) {
            gUnavailable = std::string("no node: ") + slurm_strerror(slurm_get_errno());
            return;
        }
        gNode = nodes->node_array[0].name;
        gCpus = nodes->node_array[0].cpus;
        slurm_free_node_info_msg(nodes);
    }

    // LSF_TESTGRID_KEEP=1 keeps the folder for inspection. The error_code overload stops a failed
    // removal from throwing.
    void TearDown() override {
        if (gStarted) runScript("slurm-down.sh", gDir + "/cluster", gDir + "/slurm-down.log");
        const char *keep = std::getenv("LSF_TESTGRID_KEEP");
        if (!gDir.empty() && !(keep && std::string(keep) == "1")) {
            std::error_code ec;
            std::filesystem::remove_all(gDir, ec);
        }
    }
};

// Registering during static initialization makes gtest run SetUp before the first test and
// TearDown after the last. gtest takes ownership of the object.
[[maybe_unused]] ::testing::Environment *const gCluster = ::testing::AddGlobalTestEnvironment(new SlurmCluster);

// Maps a null string from Slurm to an empty one.
std::string str(const char *p) { return p ? p : ""; }

}  // namespace

const std::string &unavailable() { return gUnavailable; }
const std::string &clusterDir() { return gDir; }
const std::string &nodeName() { return gNode; }
int nodeCpus() { return gCpus; }

// found stays false when the load fails or no record comes back. String fields that Slurm leaves
// null become empty.
SlurmJob slurmJob(int64_t id) {
    SlurmJob j;
    job_info_msg_t *msg = nullptr;
    if (slurm_load_job(&msg, uint32_t(id), SHOW_ALL) != SLURM_SUCCESS) return j;
    if (msg->record_count > 0) {
        const slurm_job_info_t &r = msg->job_array[0];
        j.found = true;
        j.state = r.job_state;
        j.exitCode = r.exit_code;
        j.numTasks = r.num_tasks;
        j.timeLimit = r.time_limit;
        j.userId = r.user_id;
        j.tasksPerNode = r.ntasks_per_node;
        j.shared = r.shared;
        j.requeue = r.requeue;
        j.reason = r.state_reason;
        j.restarts = r.restart_cnt;
        j.eligibleTime = r.eligible_time;
        j.name = str(r.name);
        j.partition = str(r.partition);
        j.nodes = str(r.nodes);
        j.reqNodes = str(r.req_nodes);
        j.excNodes = str(r.exc_nodes);
        j.stdOut = str(r.std_out);
        j.stdErr = str(r.std_err);
        j.workDir = str(r.work_dir);
        j.account = str(r.account);
        j.command = str(r.command);
    }
    slurm_free_job_info_msg(msg);
    return j;
}

// Reads last_update, waits 2 s, then asks only for changes since then. SLURM_NO_CHANGE_IN_DATA
// means the jobs stood still, which gives true. A changed answer starts another attempt, up to 10
// (at least 20 s in all), after which the result is false. Any other error gives false.
bool waitUntilStill() {
    for (int attempt = 0; attempt < 10; ++attempt) {
        job_info_msg_t *msg = nullptr;
        if (slurm_load_jobs(0, &msg, SHOW_ALL) != SLURM_SUCCESS) return false;
        time_t since = msg->last_update;
        slurm_free_job_info_msg(msg);
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        msg = nullptr;
        if (slurm_load_jobs(since, &msg, SHOW_ALL) != SLURM_SUCCESS) {
            if (slurm_get_errno() == SLURM_NO_CHANGE_IN_DATA) return true;
            return false;
        }
        slurm_free_job_info_msg(msg);
    }
    return false;
}

// Submits a batch job through libslurm as uid and gid, starting at begin. The descriptor points
// into these local strings, so they must outlive the submit call. Returns -1 on failure.
int64_t submitFor(uid_t uid, gid_t gid, time_t begin) {
    job_desc_msg_t d;
    slurm_init_job_desc_msg(&d);
    std::string script = "#!/bin/sh\ntrue\n", cmd = "true", out = "/dev/null", cwd = gDir, path = "PATH=/bin";
    char *argv[] = {cmd.data(), nullptr};
    char *env[] = {path.data(), nullptr};
    d.script = script.data();
    d.argc = 1;
    d.argv = argv;
    d.name = cmd.data();
    d.work_dir = cwd.data();
    d.std_out = out.data();
    d.num_tasks = d.min_cpus = 1;
    d.begin_time = begin;
    d.environment = env;
    d.env_size = 1;
    d.user_id = uid;
    d.group_id = gid;
    submit_response_msg_t *resp = nullptr;
    if (slurm_submit_batch_job(&d, &resp) != SLURM_SUCCESS) return -1;
    int64_t id = resp->job_id;
    slurm_free_submit_response_response_msg(resp);
    return id;
}

// Asks lsb_addreservation for one processor on the node for user, over the window
// begin-(begin+3600) in epoch seconds. The zeroed buffer leaves id empty when the call writes no
// ID. Returns the call's code.
int reserveSlot(const std::string &user, long long begin, std::string &id) {
    std::string node = gNode, name = user, window = std::to_string(begin) + "-" + std::to_string(begin + 3600);
    char *asked[] = {node.data()};
    addRsvRequest req{};
    req.options = RSV_OPTION_USER | RSV_OPTION_HOST;
    req.name = name.data();
    req.procRange.minNumProcs = req.procRange.maxNumProcs = 1;
    req.numAskedHosts = 1;
    req.askedHosts = asked;
    req.timeWindow = window.data();
    char buffer[80] = {};
    int rc = lsb_addreservation(&req, buffer);
    id = buffer;
    return rc;
}

namespace {

// Sets name=value in place of the setting's line of the cluster's slurm.conf, and has slurmctld read it again; the
// old value in old. False, changing nothing, when the file has no such line.
bool setClusterSetting(const std::string &name, const std::string &value, std::string *old) {
    // Only lines that start with "name=" match, so a commented-out line is left alone. Every match
    // is replaced, and old ends up holding the last one.
    std::string path = gDir + "/cluster/slurm.conf";
    std::istringstream in(readFile(path));
    std::string text, line;
    bool replaced = false;
    while (std::getline(in, line)) {
        if (line.rfind(name + "=", 0) == 0) {
            if (old) *old = line.substr(name.size() + 1);
            line = name + "=" + value;
            replaced = true;
        }
        text += line + "\n";
    }
    if (!replaced) return false;
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    // The file is already rewritten even when slurm_reconfigure then fails. In that case the
    // result is false.
    return out && slurm_reconfigure() == SLURM_SUCCESS;
}

}  // namespace

// ok_ records whether the line was found and slurmctld took it.
ScopedClusterSetting::ScopedClusterSetting(const std::string &name, const std::string &value) : name_(name) {
    ok_ = setClusterSetting(name, value, &old_);
}

// The old value is restored only when one was read, so a setting that never took leaves the file
// as it is.
ScopedClusterSetting::~ScopedClusterSetting() {
    if (!old_.empty() && !setClusterSetting(name_, old_, nullptr))
        ADD_FAILURE() << "slurmctld did not take back " << name_ << "=" << old_;
}

// Records whether the variable existed and what it held, so the destructor can restore it or
// remove it.
ScopedSetting::ScopedSetting(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name)) {
        had_ = true;
        old_ = old;
    }
    setenv(name, value.c_str(), 1);
}

ScopedSetting::~ScopedSetting() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
}

// Spawns gridhost with stdin from /dev/null and stdout in a file, with stderr duplicated onto it
// so both streams interleave there. The pid plus a serial keeps each run's file distinct. pid_ is
// -1 when the spawn fails.
Gridhost::Gridhost(const std::vector<std::string> &args, const std::string &cwd) {
    static std::atomic<int> serial{0};
    outPath_ = gDir + "/gridhost." + std::to_string(getpid()) + "." + std::to_string(++serial) + ".out";
    std::vector<std::string> all{VX_BUILD_DIR "/bin/gridhost"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    pid_ = pid;
    if (pid_ < 0) ADD_FAILURE() << "cannot start " << argv[0];
}

// An unfinished child is killed and reaped, so it outlives neither the object nor leaves a zombie.
Gridhost::~Gridhost() {
    if (pid_ > 0 && code_ < 0) {
        kill(pid_, SIGKILL);
        wait();
    }
}

std::string Gridhost::output() const { return readFile(outPath_); }

// Polls the output every 50 ms for up to 60 s. WNOWAIT checks for an exit without reaping, so
// wait() still gets the status. Once the child has ended, one last read of the output decides.
bool Gridhost::waitFor(const std::string &text) const {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        if (output().find(text) != std::string::npos) return true;
        siginfo_t info{};
        if (code_ >= 0 || waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
            return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// code_ caches the result, so repeated calls do not wait again. A signalled exit becomes 128 plus
// the signal number.
int Gridhost::wait() {
    if (code_ >= 0 || pid_ < 0) return code_;
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return code_;
}

void Gridhost::signal(int number) const {
    if (pid_ > 0 && code_ < 0) kill(pid_, number);
}

// Blocks until gridhost exits, then returns its code with everything it printed.
int Gridhost::run(const std::vector<std::string> &args, std::string &output) {
    Gridhost g(args);
    int code = g.wait();
    output = g.output();
    return code;
}

}  // namespace slurmtest

namespace {

// Counts what an answer of job records held and whether slurmctld said "no change".
int counted(int rc, job_info_msg_t **msg) {
    // On success, adds the records whose user_id differs from the effective uid. A "no change"
    // error is counted separately.
    if (rc == SLURM_SUCCESS) {
        for (uint32_t i = 0; i < (*msg)->record_count; ++i)
            slurmtest::othersRecords += (*msg)->job_array[i].user_id != geteuid();
    } else if (slurm_get_errno() == SLURM_NO_CHANGE_IN_DATA) {
        ++slurmtest::noChangeAnswers;
    }
    return rc;
}

}  // namespace

// The library's job queries, counted on their way to libslurm (exported, so that they stand in front of
// libslurm's for the library too).
extern "C" __attribute__((visibility("default"))) int slurm_load_jobs(time_t updateTime, job_info_msg_t **msg, uint16_t showFlags) {
    // RTLD_NEXT finds the next definition after this object in lookup order, which is libslurm's.
    // The static runs dlsym only once.
    static auto real = reinterpret_cast<decltype(&slurm_load_jobs)>(dlsym(RTLD_NEXT, "slurm_load_jobs"));
    ++slurmtest::loadJobsCalls;
    return counted(real(updateTime, msg, showFlags), msg);
}

extern "C" __attribute__((visibility("default"))) int slurm_load_job_user(job_info_msg_t **msg, uint32_t userId,
                                                                          uint16_t showFlags) {
    static auto real = reinterpret_cast<decltype(&slurm_load_job_user)>(dlsym(RTLD_NEXT, "slurm_load_job_user"));
    ++slurmtest::loadJobUserCalls;
    return counted(real(msg, userId, showFlags), msg);
}

extern "C" __attribute__((visibility("default"))) int slurm_get_job_steps(time_t updateTime, uint32_t jobId,
                                                                          uint32_t stepId,
                                                                          job_step_info_response_msg_t **resp,
                                                                          uint16_t showFlags) {
    static auto real = reinterpret_cast<decltype(&slurm_get_job_steps)>(dlsym(RTLD_NEXT, "slurm_get_job_steps"));
    ++slurmtest::jobStepCalls;
    int rc = real(updateTime, jobId, stepId, resp, showFlags);
    if (rc != SLURM_SUCCESS && slurm_get_errno() == SLURM_NO_CHANGE_IN_DATA) ++slurmtest::noChangeAnswers;
    return rc;
}

extern "C" __attribute__((visibility("default"))) int slurm_load_job(job_info_msg_t **msg, uint32_t jobId, uint16_t showFlags) {
    static auto real = reinterpret_cast<decltype(&slurm_load_job)>(dlsym(RTLD_NEXT, "slurm_load_job"));
    ++slurmtest::loadJobCalls;
    return counted(real(msg, jobId, showFlags), msg);
}

extern "C" __attribute__((visibility("default"))) int slurm_load_federation(void **fed) {
    static auto real = reinterpret_cast<decltype(&slurm_load_federation)>(dlsym(RTLD_NEXT, "slurm_load_federation"));
    ++slurmtest::federationCalls;
    return real(fed);
}
