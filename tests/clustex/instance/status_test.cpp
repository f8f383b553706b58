// Status texts and the mapping of plug-in results to statuses.
#include <gtest/gtest.h>

#include <string>

#include "clustex.h"

namespace {

// The module supplies its own text for its known statuses. Any other status, including named ones
// whose text the host gives, yields "Unknown Error".
TEST(StatusText, KnownAndUnknownStatuses)
{
    // 0x81ffe805u is written as a bare number because no name for it is used here. It expects the
    // same "Unknown Error" as an arbitrary value.
    const std::pair<vxStatus, const char16_t *> cases[] = {
        {VX_OK, u"No error"},
        {VX_E_NOMEM, u"Out of memory"},
        {VX_E_INVALID_PARM, u"Invalid parameter"},
        {VX_E_OS_ERROR, u"Operating system error"},
        {VX_E_JAVA_VM, u"Java VM error"},
        {VX_E_JAVA_NOMEM, u"Java VM out of memory"},
        {GRID_E_JOB_QUEUE, u"Cannot access job queue"},
        {GRID_E_JOB_INFO, u"Cannot access job info"},
        {GRID_E_JOB_FAILED, u"Job failed to run"},
        {GRID_E_THREAD, u"Can not create thread"},
        {GRID_E_JOB_ABNORMAL, u"Job exited abnormally"},
        {GRID_E_INVALID_RESOURCE, u"An invalid grid resource was requested"},
        {GRID_E_NOT_INITIALIZED, u"Grid not initialized"},
        {GRID_E_PROVIDER_NAME, u"Grid provider name does not match current provider"},
        {GRID_E_NO_MODULE, u"Cannot find the grid provider module"},
        {GRID_E_MODULE_INIT, u"Cannot initialize the grid provider module"},
        {GRID_E_NO_BRIDGE_CLASS, u"Cannot find grid bridge class"},
        {GRID_E_BAD_PROVIDER_CLASS, u"Grid provider class is invalid"},
        {GRID_E_PROVIDER, u"Unknown error in grid provider module"},
        {GRID_E_NOT_AUTHORIZED, u"User not authorized to use grid"},
        {GRID_E_PROVIDER_COMM, u"Grid provider module communication error"},
        {GRID_E_NO_RUNNER, u"Cannot find jobrun proxy"},
        // Statuses whose text the host's catalogue gives.
        {0x81ffe805u, u"Unknown Error"},
        {GRID_E_PLUGIN_VERSION, u"Unknown Error"},
        {GRID_E_PROVIDER_MESSAGE, u"Unknown Error"},
        {VX_E_TIMEOUT, u"Unknown Error"},
        {0x12345678u, u"Unknown Error"},
    };
    // Each result is turned into a std::u16string, so statusText must return a NUL-terminated
    // UTF-16 text for every case, including unknown ones.
    for (auto [status, expected] : cases)
        EXPECT_EQ(std::u16string(statusText(status)), expected) << std::hex << status;
}

// The values hosts and the job-runner link see: every named status has its number.
TEST(StatusValue, EachNameHasItsNumber)
{
    // Each constant is compared with a fixed number, so changing any status value makes this test
    // fail. The failing number is printed in hex.
    const std::pair<vxStatus, uint32_t> values[] = {
        {VX_E_NOMEM, 0x803fc002u},
        {VX_E_INVALID_PARM, 0x803fc003u},
        {VX_E_TIMEOUT, 0x803fc006u},
        {VX_E_OS_ERROR, 0x803fc009u},
        {VX_E_END_OF_DATA, 0x803fc064u},
        {VX_E_BUFFER_TOO_SMALL, 0x803fc268u},
        {VX_E_NO_LOGINS, 0x813fc108u},
        {VX_E_METHOD_UNAVAILABLE, 0x80bfd144u},
        {VX_E_CIPHER_UNAVAILABLE, 0x807ff00cu},
        {VX_E_JAVA_VM, 0x813fd094u},
        {VX_E_JAVA_NOMEM, 0x813fd095u},
        {GRID_E_JOB_QUEUE, 0x81ffe801u},
        {GRID_E_JOB_INFO, 0x81ffe802u},
        {GRID_E_JOB_FAILED, 0x81ffe803u},
        {GRID_E_THREAD, 0x81ffe804u},
        {GRID_E_JOB_ABNORMAL, 0x81ffe806u},
        {GRID_E_INVALID_RESOURCE, 0x81ffe807u},
        {GRID_E_NOT_INITIALIZED, 0x81ffe808u},
        {GRID_E_PROVIDER_NAME, 0x81ffe809u},
        {GRID_E_NO_MODULE, 0x81ffe80au},
        {GRID_E_MODULE_INIT, 0x81ffe80bu},
        {GRID_E_NO_BRIDGE_CLASS, 0x81ffe80cu},
        {GRID_E_BAD_PROVIDER_CLASS, 0x81ffe80du},
        {GRID_E_PROVIDER, 0x81ffe80eu},
        {GRID_E_NOT_AUTHORIZED, 0x81ffe80fu},
        {GRID_E_PROVIDER_COMM, 0x81ffe810u},
        {GRID_E_PLUGIN_VERSION, 0x81ffe811u},
        {GRID_E_NOT_SUPPORTED, 0x81ffe812u},
        {GRID_E_PROVIDER_MESSAGE, 0x81ffe813u},
        {GRID_E_NO_APP_SERVER, 0x81ffe814u},
        {GRID_E_NO_LOGICAL_GRID, 0x81ffe815u},
        {GRID_E_NO_USER_NAME, 0x81ffe816u},
        {GRID_E_META_VERSION, 0x81ffe817u},
        {GRID_E_NOT_OPTIONS_SET, 0x81ffe818u},
        {GRID_E_NO_GRID_APP, 0x81ffe819u},
        {GRID_E_NO_GRID_APPS, 0x81ffe81au},
        {GRID_E_NO_PROPERTY_SET, 0x81ffe81bu},
        {GRID_E_NO_ASSOCIATIONS, 0x81ffe81cu},
        {GRID_E_NO_RUNNER, 0x81ffe81du},
    };
    // Both values are compared as integers of the status type, so any difference in value fails
    // the test.
    for (auto [name, number] : values)
        EXPECT_EQ(name, number) << std::hex << number;
}

TEST(ProviderResult, MapsToStatuses)
{
    // Results 0, 2, 4, 5, 6, 7 and 8 each map to their own status. 1, 3, 9, a negative value and a
    // large value all fall back to GRID_E_PROVIDER. For example, result 4 gives GRID_E_JOB_QUEUE.
    const std::pair<int32_t, vxStatus> cases[] = {
        {0, VX_OK},
        {1, GRID_E_PROVIDER},
        {2, VX_E_NOMEM},
        {3, GRID_E_PROVIDER},
        {4, GRID_E_JOB_QUEUE},
        {5, GRID_E_JOB_INFO},
        {6, GRID_E_INVALID_RESOURCE},
        {7, GRID_E_JOB_FAILED},
        {8, VX_E_INVALID_PARM},
        {9, GRID_E_PROVIDER},
        {-1, GRID_E_PROVIDER},
        {1000, GRID_E_PROVIDER},
    };
    // The result is printed on failure so the mismatched case can be found.
    for (auto [result, status] : cases)
        EXPECT_EQ(mapProviderResult(result), status) << result;
}

}  // namespace
