// Status texts and the mapping of plug-in results to statuses.
#include <gtest/gtest.h>

#include <string>

#include "clustex.h"

namespace {

TEST(StatusText, KnownAndUnknownStatuses)
{
    const std::pair<vxStatus, const char16_t *> cases[] = {
        {VX_OK, u"No error"},
        {VX_E_NOMEM, u"Out of memory"},
        {VX_E_INVALID_PARM, u"Invalid parameter"},
        {VX_E_OS_ERROR, u"Operating system error"},
        {VX_E_JAVA_VM, u"Java VM error"},
        {VX_E_JAVA_NOMEM, u"Java VM out of memory"},
        {GRID_E_JOB_QUEUE, u"Cannot access job queue"},
        {GRID_E_THREAD, u"Can not create thread"},
        {GRID_E_INVALID_RESOURCE, u"An invalid grid resource was requested"},
        {GRID_E_NOT_INITIALIZED, u"Grid not initialized"},
        {GRID_E_PROVIDER_COMM, u"Grid provider module communication error"},
        {GRID_E_NO_RUNNER, u"Cannot find jobrun proxy"},
        // Statuses whose text the host's catalogue gives.
        {0x81ffe805u, u"Unknown Error"},
        {GRID_E_PLUGIN_VERSION, u"Unknown Error"},
        {GRID_E_PROVIDER_MESSAGE, u"Unknown Error"},
        {VX_E_TIMEOUT, u"Unknown Error"},
        {0x12345678u, u"Unknown Error"},
    };
    for (auto [status, expected] : cases)
        EXPECT_EQ(std::u16string(statusText(status)), expected) << std::hex << status;
}

TEST(ProviderResult, MapsToStatuses)
{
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
    for (auto [result, status] : cases)
        EXPECT_EQ(mapProviderResult(result), status) << result;
}

}  // namespace
