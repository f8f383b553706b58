#include "interrupts.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace gridhost {
namespace {

// The pipe the handler writes each signal's number into, made once for the process and kept to its end: a handler
// still running on some thread must never write into a descriptor that was closed and given to something else.
// A 0 byte is the watch's own: its end.
int watchPipe[2] = {-1, -1};
pid_t watchingProcess = 0;

bool openWatchPipe()
{
    static const bool opened = [] {
        if (pipe2(watchPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        watchingProcess = getpid();
        return true;
    }();
    return opened;
}

// Async-signal-safe. A process forked from this one that has not yet exec'd a program ends as the signal's usual
// action would end it, and writes nothing into gridhost's pipe.
void takeSignal(int taken)
{
    if (getpid() != watchingProcess) {
        signal(taken, SIG_DFL);
        raise(taken);
        return;
    }
    int saved = errno;
    auto number = static_cast<unsigned char>(taken);
    ssize_t written = write(watchPipe[1], &number, 1);
    (void)written;   // a full pipe holds signals enough: the watch takes only the first
    errno = saved;
}

// The next byte of the pipe; -1 when it has none and cannot wait for one.
int nextByte()
{
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = read(watchPipe[0], &byte, 1);
        if (n == 1)
            return byte;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd ready{watchPipe[0], POLLIN, 0};
            if (poll(&ready, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        return -1;
    }
}

}  // namespace

const char *signalWord(int signal)
{
    return signal == SIGINT ? "interrupted" : signal == SIGHUP ? "hung up" : "terminated";
}

InterruptWatch::InterruptWatch(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal))
{
    struct sigaction pipe {};
    if (sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL) {
        pipe.sa_handler = [](int) {};
        sigaction(SIGPIPE, &pipe, nullptr);
    }
    if (!openWatchPipe())
        return;   // no watch: the signals keep their usual actions
    // What an earlier watch of this process left unread is not this one's.
    unsigned char stale = 0;
    while (read(watchPipe[0], &stale, 1) == 1) {
    }
    for (int taken : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (sigaction(taken, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        action = {};
        action.sa_handler = takeSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(taken, &action, nullptr);
    }
    watcher_ = std::thread([this] { watch(); });
}

InterruptWatch::~InterruptWatch()
{
    if (!watcher_.joinable())
        return;
    const unsigned char end = 0;
    while (write(watchPipe[1], &end, 1) < 0 && (errno == EINTR || errno == EAGAIN))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));   // the watcher empties a full pipe
    watcher_.join();
}

int InterruptWatch::hold(int seconds, int &held)
{
    auto start = std::chrono::steady_clock::now();
    std::unique_lock guard(mutex_);
    bool signalled = taken_.wait_for(guard, std::chrono::seconds(seconds), [this] { return signal_ != 0; });
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    held = signalled ? std::min(seconds, static_cast<int>(waited.count())) : seconds;
    return signal_;
}

void InterruptWatch::watch()
{
    for (int taken; (taken = nextByte()) > 0;) {
        if (signal_ != 0)
            continue;
        {
            std::lock_guard guard(mutex_);
            signal_ = taken;
        }
        taken_.notify_all();
        if (onSignal_)
            onSignal_(taken);
    }
}

}  // namespace gridhost
