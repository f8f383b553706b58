// A clustex connection through the global options, and the UTF-16 texts the records handed to it point into.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "gridparms.h"
#include "host.h"
#include "providers.h"

namespace gridhost {

// Texts kept alive with the records that point into them. An empty text is given as NULL with length 0.
struct Texts {
    std::deque<std::u16string> all;   // a deque keeps every text where it is while more are added

    const char16_t *keep(const std::string &text, int32_t &length);
    // Overwrites every text kept so far, so that no secret stays in freed memory.
    void wipe();
};

// clustex and a connection through the global options; ended (term) when it goes.
class GridSession {
public:
    // command names the command in the JSON object that a failure to open prints with --json.
    GridSession(Host &host, const char *command) : host_(host), command_(command) {}
    ~GridSession();
    GridSession(const GridSession &) = delete;
    GridSession &operator=(const GridSession &) = delete;

    // Loads clustex and calls init; false (with the failure printed, and with --json its object) when either
    // fails.
    bool open();
    gridParms *gp() const { return gp_; }
    providerConn *conn() const { return conn_; }

private:
    Host &host_;
    const char *command_;
    gridParms *gp_ = nullptr;
    providerConn *conn_ = nullptr;
};

}  // namespace gridhost
