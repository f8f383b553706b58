#include "interrupts.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace gridhost {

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
    sigemptyset(&signals_);
    for (int taken : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (sigaction(taken, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
            sigaddset(&signals_, taken);
    }
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    watcher_ = std::thread([this] { watch(); });
}

InterruptWatch::~InterruptWatch()
{
    stop_ = true;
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
    const timespec step{0, 100 * 1000 * 1000};
    while (!stop_) {
        int taken = sigtimedwait(&signals_, nullptr, &step);
        if (taken <= 0 || signal_ != 0)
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
