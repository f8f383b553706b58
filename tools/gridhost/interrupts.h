// The end that a user or the system asks of a command while it holds something on the grid (a job, a host, a
// reservation): SIGINT, SIGTERM and SIGHUP are taken by a thread of their own, so that the command gives back
// what it holds before it goes, and then exits as a signalled program would.
#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace gridhost {

constexpr int exitSignalled = 128;   // plus the signal's number, as a shell reports a signalled program

// What a command says of the signal that ends it: "interrupted", "terminated" or "hung up".
const char *signalWord(int signal);

// SIGINT, SIGTERM and SIGHUP (the terminal closed) are taken by one watcher thread. Their handler only writes the
// signal's number into a pipe the watcher reads: no thread blocks them, so every thread this process makes (the
// grid's status threads, the Java VM's) and every process those start keep the signal mask gridhost was started
// with. A program a provider starts gets the usual actions back at its exec, which a handler, unlike an ignored
// signal, does not outlive. A signal that gridhost was started with ignored (as a shell starts background
// commands) stays ignored. A write to an output whose reader went with the terminal fails instead of ending
// gridhost before it has given back what it holds: SIGPIPE gets a handler that does nothing. Once the watch
// ends, later signals are taken and dropped.
class InterruptWatch {
public:
    // onSignal, when given, runs on the watcher thread when the first signal comes.
    explicit InterruptWatch(std::function<void(int)> onSignal = {});
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch &) = delete;
    InterruptWatch &operator=(const InterruptWatch &) = delete;

    // The first signal taken; 0 while none came.
    int signal() const { return signal_; }
    // The exit code of a command that a signal ended; unsignalled when none came.
    int exitCode(int unsignalled) const { return signal_ ? exitSignalled + signal_ : unsignalled; }
    // Waits for seconds, or until the first signal comes: the signal, or 0 when the time ran out. held receives
    // the whole seconds it really waited.
    int hold(int seconds, int &held);

private:
    void watch();

    std::function<void(int)> onSignal_;
    std::mutex mutex_;
    std::condition_variable taken_;
    std::atomic<int> signal_{0};
    std::thread watcher_;
};

}  // namespace gridhost
