// A private local grid for one test process: its own socket, state folder and
// configuration in a fresh temporary folder, so tests run in parallel without
// meeting each other or a developer's own service. The service starts on the
// library's first call and stops when the grid goes out of scope.
//
//   LsfTestGrid grid("host hostA slots=2\nhost hostB slots=1\nqueue normal\n");
//   lsb_init((char*)"ZOL");
//   ...
#ifndef LSFLOCAL_TESTGRID_H
#define LSFLOCAL_TESTGRID_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "lsflocal.h"

class LsfTestGrid {
public:
    // config: the cluster file's text; empty: the default cluster (this
    // machine, a slot per core, the queue "normal").
    explicit LsfTestGrid(const std::string &config = std::string()) {
        std::string base = (std::filesystem::temp_directory_path() / "lsfgrid.XXXXXX").string();
        if (!mkdtemp(base.data())) std::abort();
        dir_ = base;
        setenv("LSF_LOCAL_SOCKET", (dir_ / "sock").c_str(), 1);
        setenv("LSF_LOCAL_STATEDIR", (dir_ / "state").c_str(), 1);
        if (!config.empty()) {
            std::ofstream(dir_ / "cluster.conf") << config;
            setenv("LSF_LOCAL_CONF", (dir_ / "cluster.conf").c_str(), 1);
        } else {
            unsetenv("LSF_LOCAL_CONF");
        }
    }
    ~LsfTestGrid() {
        // Jobs a test left unfinished do not outlive it.
        if (lsflocal_ping()) {
            std::vector<LS_LONG_INT> ids;
            if (lsb_openjobinfo_a_ext(0, nullptr, nullptr, nullptr, nullptr, CUR_JOB) != nullptr)
                while (jobInfoEnt *j = lsb_readjobinfo(nullptr)) ids.push_back(j->jobId);
            lsb_closejobinfo();
            for (LS_LONG_INT id : ids) lsb_forcekilljob(id);
        }
        lsflocal_shutdown();
        // LSF_TESTGRID_KEEP=1 keeps the folder (the service's log and state) for a look afterwards.
        const char *keep = std::getenv("LSF_TESTGRID_KEEP");
        if (keep && std::string(keep) == "1") return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    LsfTestGrid(const LsfTestGrid &) = delete;
    LsfTestGrid &operator=(const LsfTestGrid &) = delete;

    const std::filesystem::path &dir() const { return dir_; }
    // Stops the service (the next library call starts it again on the same state).
    void restart() { lsflocal_shutdown(); }

private:
    std::filesystem::path dir_;
};

#endif
