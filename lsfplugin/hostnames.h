// A heap array of heap host names, as the host queries take them.
#pragma once

#include "plugin.h"

struct hostNames {
    char **names = nullptr;
    int count = 0;

    hostNames() = default;
    hostNames(const hostNames &) = delete;
    hostNames &operator=(const hostNames &) = delete;
    ~hostNames() { clear(); }

    void clear() {
        for (int i = 0; i < count; ++i)
            plugFree(names[i]);
        plugFree(names);
        names = nullptr;
        count = 0;
    }

    // Copies the texts of the request's hosts; false when an allocation fails (the list is then empty).
    bool copy(providerContext *context, const providerText *hosts, int32_t hostCount) {
        clear();
        if (hosts == nullptr || hostCount <= 0)
            return true;
        names = static_cast<char **>(plugAllocZero(sizeof(char *) * static_cast<size_t>(hostCount)));
        if (names == nullptr)
            return false;
        count = hostCount;
        for (int i = 0; i < count; ++i) {
            names[i] = dupString(context, hosts[i].text != nullptr ? hosts[i].text : "");
            if (names[i] == nullptr) {
                clear();
                return false;
            }
        }
        return true;
    }
};
