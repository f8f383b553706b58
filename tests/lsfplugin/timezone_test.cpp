// The time zone offset that job times are shifted by: seconds east of UTC, daylight saving included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "plugin.h"

namespace {

// zoneScope points TZ at one zone for its lifetime and puts back the earlier value, or removes TZ
// if it had none, when it is destroyed.
class zoneScope {
public:
    explicit zoneScope(const char *zone) {
        if (const char *old = std::getenv("TZ"))
            saved_ = old, hadZone_ = true;
        setenv("TZ", zone, 1);
        // tzset makes the C library read TZ again, so later local-time conversions use the new
        // zone rather than the old one.
        tzset();
    }
    ~zoneScope() {
        if (hadZone_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        // Runs after TZ is restored, so tests that come later see the process's own zone again.
        tzset();
    }

private:
    std::string saved_;
    bool hadZone_ = false;
};

constexpr int64_t winterNoon = 1609502400; // 2021-01-01 12:00 UTC
constexpr int64_t summerNoon = 1625140800; // 2021-07-01 12:00 UTC

// Each zoneScope sits in its own block and ends before the next one starts. In the CET rule, the
// winter instant gives 3600 and the summer instant gives 3600 more, which is 7200.
TEST(TimeZoneOffset, AddsAnHourDuringDaylightSaving) {
    {
        zoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(timeZoneOffset(winterNoon), 3600.0);
        EXPECT_EQ(timeZoneOffset(summerNoon), 7200.0);
    }
    {
        zoneScope zone("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(timeZoneOffset(winterNoon), -18000.0);
        EXPECT_EQ(timeZoneOffset(summerNoon), -14400.0);
    }
    {
        zoneScope zone("UTC0");
        EXPECT_EQ(timeZoneOffset(summerNoon), 0.0);
    }
}

} // namespace
