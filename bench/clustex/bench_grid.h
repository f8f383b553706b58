// What the benchmarks of tracked jobs start from: a booted kernel, clustex, one connection of a provider (time-out
// 30 seconds, the provider options given), and a full job record of /bin/true that runs as the user of a token
// when asked to.
#pragma once

#include <string>

#include "clustex.h"
#include "jobs.h"
#include "providers.h"
#include "unix_user.h"

extern "C" {
gridParms *clustex(vxKernel *kernel, vxErrorContext *errObj);
int32_t vxextent(vxKernel *kernel);
}

class BenchGrid {
public:
    BenchGrid(const std::u16string &provider, const std::u16string &module, const std::u16string &options = u"")
    {
        char message[512] = {};
        int32_t capacity = sizeof message;
        char *argv[] = {program, nullptr};
        kernel = vxBoot6(1, argv, message, &capacity, nullptr, nullptr, nullptr, nullptr);
        vxextent(kernel);
        errors = kernel->ops->createErrorContext(kernel);
        gp = clustex(kernel, errors);
        initParms p{};
        p.size = sizeof p;
        p.providerName = provider.data();
        p.providerNameLength = static_cast<int32_t>(provider.size());
        p.moduleName = module.data();
        p.moduleNameLength = static_cast<int32_t>(module.size());
        if (!options.empty()) {
            p.options = options.data();
            p.optionsLength = static_cast<int32_t>(options.size());
        }
        p.timeout = 30;
        gp->table.init(gp, &p, &conn, errors);
    }
    ~BenchGrid()
    {
        if (conn)
            gp->table.term(gp, conn);
        if (parms.securityToken)
            securityReleaseToken(gp->security, parms.securityToken);
        destroy(gp);
        errors->ops->destroy(errors);
        void *module = nullptr;
        kernelShutdown(kernel, nullptr, &module);
        setModuleKernel(nullptr);
    }
    BenchGrid(const BenchGrid &) = delete;
    BenchGrid &operator=(const BenchGrid &) = delete;

    // The user whose token the run-as-user starts carry.
    void logOn(const UnixUser &user)
    {
        std::u16string name = user.name16(), password = user.password16();
        securityLogon(gp->security, name.data(), static_cast<int32_t>(name.size()), password.data(),
                      static_cast<int32_t>(password.size()), &parms.securityToken, nullptr);
    }
    job *start(bool asUser)
    {
        parms.flags = asUser ? HOSTJOB_RUN_AS_USER : 0;
        job *made = nullptr;
        if (gp->table.startJob(gp, conn, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors) != VX_OK)
            made = nullptr;
        return made;
    }
    // Withdraws the job; a run-as-user job's last withdrawal ends its runner and its jobrun.
    void end(job *jb) { destroyJobInternal(gp, jb, false, nullptr); }

    char program[8] = "bench";
    vxKernel *kernel = nullptr;
    vxErrorContext *errors = nullptr;
    gridParms *gp = nullptr;
    providerConn *conn = nullptr;
    std::u16string command = u"/bin/true";
    hostJobParms parms = [this] {
        hostJobParms p{};
        p.size = HOSTJOB_PARMS_FULL_SIZE;
        p.command = command.data();
        p.commandLength = static_cast<int32_t>(command.size());
        return p;
    }();
};
