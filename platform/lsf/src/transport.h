// The client's way to its batch service: which socket it uses, who may answer
// there, starting a service of the user's own, and one request with its
// answer within the time-out.
//
// A client that names no socket and is not root uses the machine's root
// service when one answers at the root socket, and its own service otherwise
// (started on first use); the process keeps the one it chose for its life. It
// sends nothing before it has checked that the peer of the socket is root or
// the user itself. Each thread keeps its connection from one request to the
// next.
#pragma once

#include <string>

#include "../common/wire.h"
#include "backend.h"

namespace lsflocal {

struct CallMode {
    bool start = true;       // start a service of the user's own when none answers
    bool retryLost = false;  // send the request again when the connection ends before the answer
    // When set, the socket of the service that may have taken an earlier try of the request: it goes there alone,
    // and fails as not answering (LSBE_CONN_REFUSED) when that service is away; no service is started.
    std::string only;
};

// What became of a request over all its tries.
enum class Delivery {
    Answered,  // its answer came
    Unsent,    // no answer, and no try reached the service
    Lost,      // no answer, and a try may have reached the service
};

// Sends req and reads its answer's body as it came, into body's storage; the
// connect and the answer are bounded by the time-out (LSF_LOCAL_TIMEOUT), the
// answer by kMaxAnswer. Only a failure to talk fails here: statusOf reads what
// the answer says. delivery, when given, tells what became of the request;
// reached, the socket of the service a try may have reached (set when the
// request was answered or lost). The library's own tries after a lost answer go
// to that service alone.
Status serviceExchange(const Message &req, std::string &body, const CallMode &mode, Delivery *delivery = nullptr,
                       std::string *reached = nullptr);
// The same, with the answer decoded and its status returned.
Status serviceCall(const Message &req, Message &reply, const CallMode &mode, Delivery *delivery = nullptr,
                   std::string *reached = nullptr);
// Stops the service the settings lead to and waits until it has let go of its
// socket and state; 0 also when none answers.
Status stopService();
Status protocolError();

// An answer's error numbers and text: fields as strings or as views.
template <class Fields>
Status statusOf(const Fields &reply) {
    Status st;
    if (reply.size() < 2 || !parseInt32(reply[0], st.lsberr) || !parseInt32(reply[1], st.lserr)) return protocolError();
    if (!st.ok() && reply.size() > 2) st.detail = std::string(reply[2]);
    return st;
}

}  // namespace lsflocal
