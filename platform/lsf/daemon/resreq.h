// Resource requirements: "select[...] order[...] rusage[...] span[...]"
// (a leading bare expression is the select section), read once and tested
// against each host.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

namespace lsflocal {

// What a requirement sees of a host.
struct HostView {
    std::string name, type, model;
    std::set<std::string> resources;          // boolean resources it has
    std::map<std::string, double> numbers;    // ncpus, maxslots, mem, r1m, ...
};

class ResReq {
public:
    enum class Error { None, Syntax, UnknownName };
    // known: the boolean resources of the cluster. On failure returns nullptr
    // and sets err and why.
    static std::shared_ptr<const ResReq> parse(const std::string &text, const std::set<std::string> &known, Error &err,
                                               std::string &why);
    bool matches(const HostView &h) const;
    int ptile() const { return ptile_; }   // slots per host from span[ptile=N]; 0: any
    int spanHosts() const { return spanHosts_; }  // span[hosts=1]: 1

    struct Node;
    ~ResReq();
    ResReq();

private:
    std::unique_ptr<Node> select_;
    int ptile_ = 0;
    int spanHosts_ = 0;
};

// The numeric and text resources every host has.
bool isNumericResource(const std::string &name);
bool isTextResource(const std::string &name);

}  // namespace lsflocal
