/*
 * Builds a ClusterConf either from this machine or from a line-based file. The machine default is
 * one host under its own name, a slot per online processor, and queue "normal". loadClusterConf
 * fills a fresh ClusterConf and copies it to out only when every line parses, so a failure leaves
 * out untouched. A file naming no host or no queue takes the default's.
 */
#include "cluster.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "../common/records.h"
#include "../common/wire.h"

namespace lsflocal {

std::string localHostName() {
    char buf[256] = {};
    // gethostname gets one byte less than the zeroed buffer, so the name stays terminated even
    // when truncated. An empty or invalid name becomes "localhost".
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    std::string n = buf;
    return validName(n) ? n : std::string("localhost");
}

ClusterConf defaultCluster() {
    ClusterConf c;
    HostConf h;
    h.name = localHostName();
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    h.slots = h.ncpus = n > 0 ? int32_t(n) : 1;
    c.hosts.push_back(h);
    QueueConf q;
    q.name = "normal";
    c.queues.push_back(q);
    return c;
}

namespace {

// Numbers in the file are non-negative 32-bit decimals. names drops the empty items that splitList
// yields for doubled or trailing commas.
bool number(const std::string &v, int32_t &out) { return parseInt32(v, out) && out >= 0; }

std::set<std::string> names(const std::string &v) {
    std::set<std::string> s;
    for (const auto &n : splitList(v, ','))
        if (!n.empty()) s.insert(n);
    return s;
}

}  // namespace

bool loadClusterConf(const std::string &path, ClusterConf &out, std::string &why) {
    std::ifstream in(path);
    if (!in) {
        why = "cannot read the configuration " + path;
        return false;
    }
    ClusterConf c;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // Everything from '#' on is a comment, and a line left without words is skipped.
        std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string kind, name;
        if (!(words >> kind)) continue;
        auto bad = [&](const std::string &what) {
            why = path + ":" + std::to_string(lineNo) + ": " + what;
            return false;
        };
        std::string word;
        if (kind == "reservations") {
            while (words >> word) {
                int32_t hours = 0;
                // Words are maxhours=N, with N at least 1 and stored in seconds (maxhours=2 gives
                // 7200), or userslots=N. Any other word ends the load with an error.
                if (word.rfind("maxhours=", 0) == 0 && number(word.substr(9), hours) && hours >= 1)
                    c.rsvMaxWindow = int64_t(hours) * 3600;
                else if (word.rfind("userslots=", 0) != 0 || !number(word.substr(10), c.rsvUserSlots))
                    return bad("bad reservations setting \"" + word + "\"");
            }
            continue;
        }
        if (kind == "administrators") {
            while (words >> word)
                for (const auto &n : names(word)) {
                    if (!validName(n)) return bad("bad administrator name \"" + n + "\"");
                    c.administrators.insert(n);
                }
            continue;
        }
        // host, queue and resource need a valid name as their second word. An unknown statement
        // without one is reported as needing a name.
        if (!(words >> name) || !validName(name)) return bad("a name must follow \"" + kind + "\"");
        if (kind == "host") {
            HostConf h;
            h.name = name;
            bool ncpusSet = false;
            while (words >> word) {
                std::size_t eq = word.find('=');
                // A setting without '=' has an empty value, which the numeric settings reject.
                std::string k = word.substr(0, eq), v = eq == std::string::npos ? "" : word.substr(eq + 1);
                bool ok = true;
                if (k == "slots") ok = number(v, h.slots) && h.slots > 0;
                else if (k == "ncpus") ok = ncpusSet = number(v, h.ncpus) && h.ncpus > 0;
                else if (k == "userlimit") ok = number(v, h.userLimit);
                else if (k == "type") ok = validName(h.type = v);
                else if (k == "model") ok = validName(h.model = v);
                else if (k == "mem") ok = number(v, h.mem);
                else if (k == "resources") {
                    h.resources = names(v);
                    for (const auto &r : h.resources) ok = ok && validName(r);
                } else ok = false;
                if (!ok) return bad("bad host setting \"" + word + "\"");
            }
            // ncpus follows the final slots value unless an ncpus setting was accepted: "host a
            // slots=4" gives ncpus 4.
            if (!ncpusSet) h.ncpus = h.slots;
            // A repeated name is rejected, so host and queue names are unique in the result. An
            // accepted host's resources join the cluster-wide set.
            for (const auto &x : c.hosts)
                if (x.name == h.name) return bad("host " + h.name + " twice");
            c.resources.insert(h.resources.begin(), h.resources.end());
            c.hosts.push_back(h);
        } else if (kind == "queue") {
            QueueConf q;
            q.name = name;
            // Queue settings work like the host's. Only the bare word closed, with no '=', closes
            // a queue, and users= replaces any earlier list.
            while (words >> word) {
                std::size_t eq = word.find('=');
                std::string k = word.substr(0, eq), v = eq == std::string::npos ? "" : word.substr(eq + 1);
                bool ok = true;
                if (k == "hostlimit") ok = number(v, q.hostLimit);
                else if (k == "userlimit") ok = number(v, q.userLimit);
                else if (k == "slots") ok = number(v, q.slots);
                else if (k == "share") ok = number(v, q.share);
                else if (k == "priority") ok = number(v, q.priority);
                else if (k == "users") q.users = names(v);
                else if (k == "closed" && eq == std::string::npos) q.open = false;
                else ok = false;
                if (!ok) return bad("bad queue setting \"" + word + "\"");
            }
            for (const auto &x : c.queues)
                if (x.name == q.name) return bad("queue " + q.name + " twice");
            c.queues.push_back(q);
        } else if (kind == "resource") {
            c.resources.insert(name);
        } else {
            return bad("unknown statement \"" + kind + "\"");
        }
    }
    // Hosts and queues fall back separately: a file with only resources or reservations still gets
    // the local host and queue normal.
    ClusterConf d = defaultCluster();
    if (c.hosts.empty()) c.hosts = d.hosts;
    if (c.queues.empty()) c.queues = d.queues;
    out = c;
    return true;
}

}  // namespace lsflocal
