// Stands between the LSF library and its batch service: forwards each request and its answer, but drops the
// answers to submissions it is told to (the connection ends instead, after the service has made the job). It can
// also put the service out of reach, as a restart does: its socket path is gone until up().
//
//   LsfRelay relay(serviceSocket, dir / "relay");
//   setenv("LSF_LOCAL_SOCKET", (dir / "relay").c_str(), 1);
//   relay.drop = 1;
//   relay.outageAfterDrop = true;
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/wire.h"

class LsfRelay {
public:
    // Listens at path; service: the socket of the service behind it.
    LsfRelay(std::string service, std::string path)
        : service_(std::move(service)), path_(std::move(path)), listening_(path_ + ".relay") {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = address(listening_);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listen_, 16) != 0 || pipe(stop_) != 0)
            std::abort();
        up();
        thread_ = std::thread([this] { serve(); });
    }
    ~LsfRelay() {
        if (write(stop_[1], "x", 1) != 1) std::abort();
        thread_.join();
        close(listen_);
        close(stop_[0]);
        close(stop_[1]);
        unlink(path_.c_str());
        unlink(listening_.c_str());
    }
    LsfRelay(const LsfRelay &) = delete;
    LsfRelay &operator=(const LsfRelay &) = delete;

    // The path the library connects to leads to the relay (a link to the socket it listens on), or is gone.
    void up() {
        if (symlink(listening_.c_str(), path_.c_str()) != 0 && errno != EEXIST) std::abort();
    }
    void down() { unlink(path_.c_str()); }

    std::atomic<int> drop{0};                 // answers to submissions still to drop
    std::atomic<bool> outageAfterDrop{false}; // a dropped answer puts the service out of reach (down())

private:
    static sockaddr_un address(const std::string &path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        return addr;
    }
    void serve() {
        while (true) {
            pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            poll(fds, 2, -1);
            if (fds[1].revents) return;
            int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int upstream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr = address(service_);
            lsflocal::Message req, reply;
            if (lsflocal::readFrame(client, req) &&
                connect(upstream, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                lsflocal::writeFrame(upstream, req) && lsflocal::readFrame(upstream, reply)) {
                bool submission = !req.empty() && req[0] == "submit";
                if (submission && drop > 0) {
                    --drop;
                    // Out of reach before the caller sees the connection end.
                    if (outageAfterDrop) down();
                } else {
                    lsflocal::writeFrame(client, reply);
                }
            }
            close(upstream);
            close(client);
        }
    }
    std::string service_, path_, listening_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};
