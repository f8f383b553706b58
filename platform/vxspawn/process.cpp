// Process objects: the child's streams, its kill and its exit status.
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "spawn_impl.h"

namespace spawner {
namespace {

Process *processOf(vxProcess *p) { return static_cast<Process *>(p); }

// Never blocks. With MSG_DONTWAIT, nothing waiting gives VX_OK with *bytes 0, while a closed
// stream (recv returns 0) gives VX_E_END_OF_DATA. A capacity of 0 returns before the socket is
// touched.
vxStatus readOp(vxProcess *p, void *buffer, uint32_t capacity, uint32_t *bytes)
{
    Process *process = processOf(p);
    if (!process || !bytes || (!buffer && capacity) || process->outFd < 0)
        return VX_E_INVALID_PARM;
    *bytes = 0;
    if (!capacity)
        return VX_OK;
    ssize_t got;
    while ((got = recv(process->outFd, buffer, capacity, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? VX_OK : VX_E_OS_ERROR;
    if (got == 0)
        return VX_E_END_OF_DATA;
    *bytes = static_cast<uint32_t>(got);
    return VX_OK;
}

// Sends until every byte is out, waiting as needed. MSG_NOSIGNAL turns a child that closed its
// input into an error instead of SIGPIPE, and *written then tells how many bytes had gone.
vxStatus writeOp(vxProcess *p, const void *buffer, uint32_t bytes, uint32_t *written)
{
    Process *process = processOf(p);
    if (written)
        *written = 0;
    if (!process || (!buffer && bytes) || process->inFd < 0)
        return VX_E_INVALID_PARM;
    const auto *next = static_cast<const char *>(buffer);
    uint32_t done = 0;
    while (done < bytes) {
        ssize_t sent = send(process->inFd, next + done, bytes - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (written)
                *written = done;
            return VX_E_OS_ERROR;
        }
        done += static_cast<uint32_t>(sent);
    }
    if (written)
        *written = done;
    return VX_OK;
}

vxStatus killOp(vxProcess *p)
{
    Process *process = processOf(p);
    if (!process)
        return VX_E_INVALID_PARM;
    // Holding the reaper's mutex keeps the ended check and the kill together. The whole group is
    // killed first, and the pid alone only if that fails.
    std::lock_guard guard(process->ext->reaper.mutex);
    // Until the reaper has collected it, the pid (and its process group) cannot belong to anyone else.
    if (!process->ended && process->pid > 0 && kill(-process->pid, SIGKILL) != 0 && kill(process->pid, SIGKILL) != 0)
        return VX_E_OS_ERROR;
    return VX_OK;
}

vxStatus exitStatusOp(vxProcess *p, int32_t *status)
{
    Process *process = processOf(p);
    if (!process || !status)
        return VX_E_INVALID_PARM;
    std::lock_guard guard(process->ext->reaper.mutex);
    // Until the reaper has collected the child, no status exists yet.
    if (!process->ended)
        return VX_E_NOT_FOUND;
    *status = process->status;
    return VX_OK;
}

void destroyOp(vxProcess *p)
{
    Process *process = processOf(p);
    if (!process)
        return;
    // Only the streams close here. The object itself then goes to the reaper's detach.
    if (process->inFd >= 0)
        close(process->inFd);
    if (process->outFd >= 0)
        close(process->outFd);
    process->inFd = process->outFd = -1;
    process->ext->reaper.detach(process);
}

// The order must match the fields of vxProcessOps.
const vxProcessOps processOps = {readOp, writeOp, killOp, exitStatusOp, destroyOp};

}  // namespace

Process::Process(SpawnExt *owner) : ext(owner) { ops = &processOps; }

}  // namespace spawner
