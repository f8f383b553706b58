// The reaper: one thread that waits on the pid descriptors of every launched process, collects each process
// when it ends and posts its exit event with the exit status. State changes happen under one mutex, so a process
// object is never freed while the reaper or its caller still uses it.
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spawn_impl.h"
#include "vxstandin.h"

namespace spawner {

Reaper::~Reaper()
{
    loop.stop();
    // Processes still running: their descriptors go; the objects the callers destroyed go too.
    for (Process *process : watched) {
        close(process->pidFd);
        process->pidFd = -1;
        if (process->detached)
            vxstandin::poolDelete(process->ext->pool, process);
    }
}

vxStatus Reaper::add(Process *process)
{
    std::lock_guard guard(mutex);
    if (vxStatus status = loop.start(mutex, [this](epoll_data_t data) { collect(static_cast<Process *>(data.ptr)); }))
        return status;
    try {
        watched.insert(process);
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    }
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.ptr = process;
    if (epoll_ctl(loop.fd(), EPOLL_CTL_ADD, process->pidFd, &interest) != 0) {
        watched.erase(process);
        return VX_E_OS_ERROR;
    }
    return VX_OK;
}

// Called with the mutex held, when the process's pid descriptor is readable: it has ended.
void Reaper::collect(Process *process)
{
    siginfo_t info{};
    if (waitid(P_PIDFD, static_cast<id_t>(process->pidFd), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0)
        return;   // not yet
    int32_t status = 255;   // collected by someone else: no status to tell
    if (info.si_pid != 0)
        status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    epoll_ctl(loop.fd(), EPOLL_CTL_DEL, process->pidFd, nullptr);
    close(process->pidFd);
    process->pidFd = -1;
    watched.erase(process);
    process->ended = true;
    process->status = status;
    if (process->detached)
        vxstandin::poolDelete(process->ext->pool, process);
    else if (process->exitEvent)
        eventPost(process->exitEvent, static_cast<vxStatus>(status));
}

void Reaper::detach(Process *process)
{
    std::lock_guard guard(mutex);
    if (process->ended || process->pidFd < 0)
        vxstandin::poolDelete(process->ext->pool, process);
    else
        process->detached = true;
}

}  // namespace spawner
