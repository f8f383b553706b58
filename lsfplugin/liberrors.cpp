// The library error report: the LIM error text, then the batch error text, each when its number is set.
#include "lsfapi.h"
#include "plugin.h"

void reportLibErrors(providerContext *context) {
    if (lserrno != 0)
        logMessage(context, lsfplug::logError, "%s", ls_sysmsg());
    if (lsberrno != 0)
        logMessage(context, lsfplug::logError, "%s", lsb_sysmsg());
}
