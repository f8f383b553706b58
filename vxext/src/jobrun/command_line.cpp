// jobrun's command line and usage text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jobrun.h"

void printUsage(void)
{
    std::printf("\n");
    std::printf("CLUSTEX Proxy Grid Job Runner, build date: %s @ %s\n", __DATE__, __TIME__);
    std::printf("\n");
    std::printf("Usage:\n");
    std::printf("  jobrun -port=<master_port> [-debug | -trace [-file=<log_file_name>]]\n");
    std::fflush(stdout);
}

int parseCommandLine(int argc, char **argv, uint16_t *port, int32_t *level, const char **logFile)
{
    *port = 0;
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        // Each option is matched on its first six characters only, so any argument that starts
        // with "-port=", "-trace", "-debug" or "-file=" is accepted as that option.
        if (std::strncmp(argument, "-port=", 6) == 0) {
            // Leading blanks, a sign and digits; the low 16 bits count.
            *port = static_cast<uint16_t>(std::strtoll(argument + 6, nullptr, 10));
        } else if (std::strncmp(argument, "-trace", 6) == 0) {
            *level = 2;
        } else if (std::strncmp(argument, "-debug", 6) == 0) {
            *level = 1;
        } else if (std::strncmp(argument, "-file=", 6) == 0) {
            *logFile = argument + 6;
        } else {
            printUsage();
            return 1;
        }
    }
    // A missing -port= is caught here, and so is a value whose low 16 bits are zero; for example,
    // -port=65536 casts to 0.
    if (*port == 0) {
        std::printf("\nJOBRUN: ERROR: Invalid port value\n");
        printUsage();
        return 1;
    }
    return 0;
}
