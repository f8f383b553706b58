// One library serves every build: the request record of a build for an older library has the same layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "lsbatch.h"

std::vector<std::size_t> submitLayout6();

TEST(LsfLayout, TheLsf6RequestRecordHasTheLayoutOfTheLibrary) {
    std::vector<std::size_t> library{sizeof(submit), offsetof(submit, licenseProject), offsetof(submit, jsdlFlag),
                                     offsetof(submit, correlator), offsetof(submit, cwd)};
    EXPECT_EQ(submitLayout6(), library);
}
