// libFuzzer target for the option parser: the input's first line is a connection's option text, the rest a
// job's. Both forms must end without a fault, hand out only terminated lines within the log limit, and leak
// nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "plugin.h"

namespace {

void checkLine(void *, int32_t, const providerText *message) {
    if (message->text == nullptr || message->length < 0 || message->length > 4095 ||
        message->text[message->length] != '\0' || std::strlen(message->text) != static_cast<size_t>(message->length))
        std::abort();
}

// mpiMasterFirst is mpiMaster and an exclamation mark, or absent.
void checkOptions(const gridOptions &o) {
    if (o.mpiMaster != nullptr && o.mpiMasterFirst != nullptr) {
        size_t length = std::strlen(o.mpiMaster);
        if (std::strlen(o.mpiMasterFirst) != length + 1 || o.mpiMasterFirst[length] != '!' ||
            std::strncmp(o.mpiMaster, o.mpiMasterFirst, length) != 0)
            std::abort();
    }
    if (o.mpiMaster == nullptr && o.mpiMasterFirst != nullptr)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    char *job = static_cast<char *>(std::memchr(text.data(), '\n', size));
    if (job != nullptr)
        *job++ = '\0';

    pluginContext plugin{};
    plugin.provider.logCallback = checkLine;
    pluginConnection connection{};
    parseOpts(&plugin.provider, text.data(), &connection.options);
    checkOptions(connection.options);
    gridOptions jobOptions{};
    parseOpts(&plugin.provider, job, &connection, &jobOptions);
    checkOptions(jobOptions);
    // The connection's values win wherever it has them.
    if (connection.options.jobSlots != 0 && jobOptions.jobSlots != connection.options.jobSlots)
        std::abort();
    if (connection.options.queue != nullptr &&
        (jobOptions.queue == nullptr || std::strcmp(jobOptions.queue, connection.options.queue) != 0))
        std::abort();
    freeOpts(&jobOptions);
    freeOpts(&connection.options);
    return 0;
}
