// What the runner tests share, with the test jobrun and with the real one: the port of the line that starts
// jobrun, a stranger's connections to it, a flood of connections by another user, and whether a process still
// runs.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The port of the runner's line that starts jobrun ("... -port=N ..."), or 0 for another line.
inline int portOfStartLine(const std::u16string &line)
{
    static const std::u16string starting = u"jobRunnerThread: starting grid runner with command str=>";
    size_t at = line.find(u" -port=");
    if (line.rfind(starting, 0) != 0 || at == std::u16string::npos)
        return 0;
    int port = 0;
    for (size_t i = at + 7; i < line.size() && line[i] >= u'0' && line[i] <= u'9'; ++i)
        port = 10 * port + (line[i] - u'0');
    return port;
}

// Whether a process runs now (a zombie does not count).
inline bool processRuns(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close = text.rfind(')');
    return stat && close != std::string::npos && text.compare(close + 1, 3, " Z ") != 0;
}

// Whether a process still runs after 5 seconds' grace for one that is ending.
inline bool stillRuns(pid_t pid)
{
    for (int i = 0; i < 50; ++i) {
        if (!processRuns(pid))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A local stranger's connections to the runner's port, closed when it goes.
class Stranger {
public:
    Stranger() = default;
    ~Stranger() { closeAll(); }
    Stranger(const Stranger &) = delete;
    Stranger &operator=(const Stranger &) = delete;

    // A connection, at once; its socket. With a user, the socket is that user's (made by a thread of this process
    // whose file system user is that user), as the kernel tells its owner.
    int connectTo(int port, uid_t as = 0)
    {
        int fd = -1;
        auto make = [&fd] { fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); };
        if (as == 0)
            make();
        else
            std::thread([&make, as] {
                setfsuid(as);   // this thread's only
                make();
            }).join();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        sockaddr_in own{};
        socklen_t length = sizeof own;
        getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length);
        made.push_back({fd, port, ntohs(own.sin_port)});
        return fd;
    }
    void send(int fd, const std::vector<uint8_t> &bytes)
    {
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        for (connection &c : made)
            if (c.fd == fd)
                c.sent += bytes.size();
    }
    // Ends both ways of a connection, as a peer that goes at once.
    void shut(int fd)
    {
        shutdown(fd, SHUT_RDWR);
        for (connection &c : made)
            if (c.fd == fd)
                c.shut = true;
    }
    bool connected() const { return !made.empty(); }

    // Waits until the kernel holds every connection made so far in the listening queue of 127.0.0.1 and its port,
    // none accepted yet, with all that was sent on it and, for one shut, its end: what the runner finds when it
    // next wakes, however busy the machine. In /proc/net/tcp a listener's receive queue counts the connections it
    // has not accepted yet, a connection's the bytes not read yet (and its peer's end, which is in CLOSE_WAIT).
    // False after a generous limit.
    bool awaitQueued() const
    {
        for (int i = 0; i < 6000; ++i) {
            if (queued())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void closeAll()
    {
        for (const connection &c : made)
            close(c.fd);
        made.clear();
    }

private:
    struct connection {
        int fd;
        int port;           // the runner's
        unsigned ownPort;   // this end's
        size_t sent = 0;
        bool shut = false;
    };
    std::vector<connection> made;

    bool queued() const
    {
        struct seen {
            std::string state;
            unsigned long received;
        };
        std::map<std::pair<int, unsigned>, seen> accepting;   // by the runner's port and the peer's
        std::map<int, unsigned long> listening;               // the listeners' queues, by port
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);   // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, self, peer, state, queues;
            fields >> slot >> self >> peer >> state >> queues;
            if (self.size() != 13 || peer.size() != 13 || queues.find(':') == std::string::npos)
                continue;
            int port = std::stoi(self.substr(9), nullptr, 16);
            unsigned long received = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
            if (state == "0A")
                listening[port] = received;
            else if (self.compare(0, 8, "0100007F") == 0)
                accepting[{port, static_cast<unsigned>(std::stoul(peer.substr(9), nullptr, 16))}] = {state, received};
        }
        std::map<int, unsigned long> waiting;
        for (const connection &c : made) {
            auto found = accepting.find({c.port, c.ownPort});
            if (found == accepting.end() || found->second.state != (c.shut ? "08" : "01") ||
                found->second.received != c.sent + (c.shut ? 1 : 0))   // the end takes a number of the sequence
                return false;
            ++waiting[c.port];
        }
        for (const auto &[port, count] : waiting)
            if (listening[port] != count)
                return false;
        return true;
    }
};

// Processes of another user that keep opening connections to the port the test aims them at, half on 127.0.0.1
// and half on ::1, without waiting for a connection request to be answered: each keeps its last 1024 connections
// open and silent (16 processes hold more than both listening queues), closing the oldest for each new one. They
// wait while no port is aimed at, and pause when a connect fails (a runner that has ended).
class Flood {
public:
    Flood(uid_t uid, gid_t gid, int processes)
    {
        void *memory = mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return;
        state_ = new (memory) shared;
        for (int i = 0; i < processes; ++i) {
            pid_t child = fork();
            if (child == 0)
                flood(uid, gid, i % 2 == 0 ? AF_INET : AF_INET6);
            if (child > 0)
                children_.push_back(child);
        }
    }
    ~Flood()
    {
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (state_)
            munmap(state_, sizeof(shared));
    }
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

    bool running() const { return state_ != nullptr && !children_.empty(); }
    void aim(int port) { state_->port.store(port); }
    // Connections made so far, and processes that could not become the other user.
    long connections() const { return state_->connections.load(); }
    int failed() const { return state_->failed.load(); }

private:
    struct shared {
        std::atomic<int> port{0};
        std::atomic<long> connections{0};
        std::atomic<int> failed{0};
    };

    // A forked child of a program with threads: only system calls.
    [[noreturn]] void flood(uid_t uid, gid_t gid, int family)
    {
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
            state_->failed.fetch_add(1);
            _exit(1);
        }
        constexpr int held = 1024;
        int open[held];
        for (int &fd : open)
            fd = -1;
        for (int next = 0;; next = (next + 1) % held) {
            int port = state_->port.load();
            if (port == 0) {
                usleep(1000);
                continue;
            }
            sockaddr_storage address{};
            socklen_t length = 0;
            if (family == AF_INET) {
                auto &v4 = reinterpret_cast<sockaddr_in &>(address);
                v4.sin_family = AF_INET;
                v4.sin_port = htons(static_cast<uint16_t>(port));
                v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                length = sizeof v4;
            } else {
                auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
                v6.sin6_family = AF_INET6;
                v6.sin6_port = htons(static_cast<uint16_t>(port));
                v6.sin6_addr = in6addr_loopback;
                length = sizeof v6;
            }
            if (open[next] >= 0)
                close(open[next]);
            open[next] = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (open[next] >= 0 && (connect(open[next], reinterpret_cast<sockaddr *>(&address), length) == 0 ||
                                    errno == EINPROGRESS))
                state_->connections.fetch_add(1);
            else
                usleep(1000);   // no runner listens there now
        }
    }

    shared *state_ = nullptr;
    std::vector<pid_t> children_;
};
