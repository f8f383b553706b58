// The clock the job slots read and sleep on: the system's, or one a test puts in.
#include <ctime>
#include <thread>

#include "jobs.h"

namespace {

int64_t systemNowMs(void *) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void systemSleepMs(void *, int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const plugClock systemClock{systemNowMs, systemSleepMs, nullptr};
const plugClock *current = &systemClock;

} // namespace

const plugClock *setPlugClock(const plugClock *clock) {
    const plugClock *previous = current;
    current = clock != nullptr ? clock : &systemClock;
    return previous == &systemClock ? nullptr : previous;
}

int64_t clockNowMs() { return current->nowMs(current->data); }

void clockSleepMs(int32_t ms) { current->sleepMs(current->data, ms); }

void sleepUntilAfterSecond(int64_t second) {
    for (;;) {
        int64_t now = clockNowMs();
        if (now / 1000 > second)
            return;
        // Wake just after the next second begins.
        clockSleepMs(static_cast<int32_t>(1000 - now % 1000) + 1);
    }
}
