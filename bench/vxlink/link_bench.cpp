// The job-runner link's platform costs:
//   Handshake         two new contexts (the accepting one's link key handed over in the environment) and the whole
//                     handshake, its tokens moved raw over a loopback TCP connection (one thread runs both sides);
//   RoundTrip1KiB     one command and its reply: a 1 KiB message enciphered, framed and sent over loopback to a
//                     thread that deciphers it and sends it back enciphered, then read and deciphered;
//   LaunchTrueAsUser  spawnLaunch of /bin/true as another user until its exit event is posted (needs root: it
//                     makes the user, and removes it at the end);
//   BareForkExecTrue  for reference, what the machine itself takes: fork, execve of /bin/true, waitpid.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "unix_user.h"
#include "vxcipher.h"
#include "vxsocket.h"
#include "vxspawn.h"

namespace {

// Each benchmark builds one Link. The constructor boots a kernel, loads the socket, cipher and
// spawn extensions, and joins a client and a server socket over loopback through a listener. The
// destructor releases all of these.
struct Link {
    Link()
    {
        // The variable is set with overwrite on, before vxBoot6, so the boot always sees this
        // value.
        setenv("VX_PATHLIST", VX_LIB_DIR, 1);
        char message[512] = {};
        int32_t capacity = sizeof message;
        // program is a writable member array, so it can stand in a char* argv without casting away
        // const.
        char *argv[] = {program, nullptr};
        kernel = vxBoot6(1, argv, message, &capacity, nullptr, nullptr, nullptr, nullptr);
        // The number after each extension name is that name's length in UTF-16 units: "vxsocket"
        // has 8, "vxcipher" has 8 and "vxspawn" has 7.
        sockets = reinterpret_cast<vxSocketExt *>(kernelLoadExtension(kernel, u"vxsocket", 8, nullptr));
        ciphers = reinterpret_cast<vxCipherExt *>(kernelLoadExtension(kernel, u"vxcipher", 8, nullptr));
        spawner = reinterpret_cast<vxSpawnExt *>(kernelLoadExtension(kernel, u"vxspawn", 7, nullptr));
        socketAddress records[3] = {};
        int32_t count = 3, error = 0;
        // Room for up to three records is offered, but only records[0] is used, as the bind
        // address.
        socketLocalAddresses(sockets, records, &count);
        socketParms parms{VX_SOCKET_FAMILY_IPV4, 1, 6, 1, 0, 0};
        listener = socketCreate(sockets, &parms, &error, nullptr, nullptr);
        uint16_t port = 0;
        // Binding to port 0 lets the system pick a free port. sockLocalPort then reads that port
        // back so the client can connect to it.
        sockBind(listener, &records[0], 0, &error);
        sockLocalPort(listener, &port, &error);
        sockListen(listener, 16, &error);
        client = socketCreate(sockets, &parms, &error, nullptr, nullptr);
        // One thread can connect before accepting, because the listener queues the connection
        // until sockAccept takes it. The 9 is the length of "localhost".
        sockConnect(client, u"localhost", 9, nullptr, nullptr, nullptr, port, &error);
        server = sockAccept(listener, &error);
        // NODELAY keeps the 4-byte frame heads and small tokens from being held back by Nagle's
        // algorithm, which would inflate the timings.
        sockSetOption(client, VX_SOCKET_OPTION_NODELAY, 1);
        sockSetOption(server, VX_SOCKET_OPTION_NODELAY, 1);
    }
    ~Link()
    {
        // The sockets and extensions are released before kernelShutdown, so nothing taken from the
        // kernel outlives it.
        for (vxSocket *s : {client, server, listener})
            sockDestroy(s);
        for (vxExtension *x : {&sockets->header, &ciphers->header, &spawner->header})
            x->release(x);
        void *module = nullptr;
        kernelShutdown(kernel, nullptr, &module);
    }

    vxCipherContext *create()
    {
        cipherParms parms{VX_CIPHER_ALGORITHM, 14, 0};
        // Each call makes a fresh context. The caller owns it and must pass it to cipherDestroy.
        return cipherCreate(ciphers, &parms, nullptr);
    }
    // The accepting context's key in the environment, where the initiating context takes it from.
    void handOver(vxCipherContext *acceptor)
    {
        // The extra unit is room for a terminator. length receives the count of units actually
        // written.
        char16_t text[VX_CIPHER_LINK_KEY_CHARS + 1];
        int32_t length = 0;
        cipherLinkKey(acceptor, text, VX_CIPHER_LINK_KEY_CHARS + 1, &length);
        // Each UTF-16 unit is narrowed to one byte. The overwrite replaces the previous acceptor's
        // key, so handOver must run before the matching initiator is created.
        setenv(VX_CIPHER_LINK_KEY_VARIABLE, std::string(text, text + length).c_str(), 1);
    }

    char program[16] = "vxlink_bench";
    vxKernel *kernel = nullptr;
    vxSocketExt *sockets = nullptr;
    vxCipherExt *ciphers = nullptr;
    vxSpawnExt *spawner = nullptr;
    vxSocket *listener = nullptr, *client = nullptr, *server = nullptr;
};

bool writeAll(vxSocket *s, const void *bytes, uint32_t length)
{
    const auto *next = static_cast<const uint8_t *>(bytes);
    int32_t error = 0;
    while (length > 0) {
        uint32_t chunk = length;
        // chunk is in/out: it holds the bytes asked for and then the bytes written. Zero progress
        // counts as failure, so the loop cannot spin forever.
        if (sockWrite(s, next, &chunk, 0, &error, nullptr) != VX_OK || chunk == 0)
            return false;
        next += chunk;
        length -= chunk;
    }
    return true;
}

bool readAll(vxSocket *s, void *bytes, uint32_t length)
{
    auto *next = static_cast<uint8_t *>(bytes);
    int32_t error = 0;
    while (length > 0) {
        uint32_t chunk = length;
        // A read of zero bytes means the peer has closed, so it fails instead of looping.
        if (sockRead(s, next, &chunk, 0, &error, nullptr) != VX_OK || chunk == 0)
            return false;
        next += chunk;
        length -= chunk;
    }
    return true;
}

// One frame: the block's length (4 bytes, little-endian), then the block.
bool sendFrame(vxSocket *s, vxCipherContext *c, const void *text, uint32_t bytes)
{
    const uint8_t *block = nullptr;
    uint32_t length = 0;
    if (cipherEncrypt(c, text, bytes, &block, &length) != VX_OK)
        return false;
    // The length is sent low byte first. For example, 1040 (0x410) goes out as 10 04 00 00.
    uint8_t head[4] = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    return writeAll(s, head, 4) && writeAll(s, block, length);
}

bool receiveFrame(vxSocket *s, vxCipherContext *c, std::vector<uint8_t> &buffer, const uint8_t **text, uint32_t *bytes)
{
    uint8_t head[4];
    if (!readAll(s, head, 4))
        return false;
    // head[3] is widened before the 24-bit shift because a promoted int would overflow when the
    // byte is 0x80 or more.
    uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
    // The buffer is resized to whatever length the peer announces and is reused across frames.
    buffer.resize(length);
    return readAll(s, buffer.data(), length) &&
           cipherDecrypt(c, buffer.data(), length, text, bytes, nullptr, nullptr) == VX_OK;
}

void Handshake(benchmark::State &state)
{
    Link link;
    std::vector<uint8_t> buffer(1024);
    for (auto _ : state) {
        vxCipherContext *acceptor = link.create();
        link.handOver(acceptor);
        // The initiator is created only after handOver, so it picks up this iteration's acceptor
        // key.
        vxCipherContext *initiator = link.create();
        uint8_t *token = nullptr;
        uint32_t length = 0, needed = 0;
        int32_t more = 0;
        // Each side writes its token raw; the other reads exactly the bytes its step asked for.
        bool ok = cipherAcceptContext(acceptor, &token, &length, &more, &needed, nullptr) == VX_OK;
        // The acceptor has already taken its first step, so the loop starts with the initiator,
        // which consumes that first token straight from memory.
        for (bool initiating = true; ok; initiating = !initiating) {
            vxStatus status = initiating ? cipherInitContext(initiator, &token, &length, &more, &needed, u"localhost", 9)
                                         : cipherAcceptContext(acceptor, &token, &length, &more, &needed, nullptr);
            if (status != VX_OK) {
                ok = false;
                break;
            }
            // Only the acceptor's final step ends the exchange, since it has nothing more to send.
            if (!initiating && !more)
                break;
            vxSocket *from = initiating ? link.client : link.server, *to = initiating ? link.server : link.client;
            uint32_t wanted = length;
            ok = writeAll(from, token, length) && readAll(to, buffer.data(), wanted);
            // The next step consumes the bytes that crossed the socket, not the sender's own token
            // buffer.
            token = buffer.data();
            length = wanted;
        }
        if (!ok)
            state.SkipWithError("the handshake failed");
        // Both contexts are destroyed whether or not the handshake failed.
        cipherDestroy(initiator);
        cipherDestroy(acceptor);
    }
}
BENCHMARK(Handshake)->Unit(benchmark::kMicrosecond);

void RoundTrip1KiB(benchmark::State &state)
{
    Link link;
    // The handshake here passes tokens directly between the two contexts, with no sockets. It ends
    // when an accept step fails or reports that nothing more is needed.
    vxCipherContext *acceptor = link.create();
    link.handOver(acceptor);
    vxCipherContext *initiator = link.create();
    uint8_t *token = nullptr;
    uint32_t length = 0, needed = 0;
    int32_t more = 0;
    cipherAcceptContext(acceptor, &token, &length, &more, &needed, nullptr);
    for (bool initiating = true;; initiating = !initiating) {
        if (initiating)
            cipherInitContext(initiator, &token, &length, &more, &needed, u"localhost", 9);
        else if (cipherAcceptContext(acceptor, &token, &length, &more, &needed, nullptr) != VX_OK || !more)
            break;
    }
    // The far end: deciphers each message and sends it back enciphered, until an empty one.
    std::thread echo([&] {
        std::vector<uint8_t> buffer;
        const uint8_t *text = nullptr;
        uint32_t bytes = 0;
        while (receiveFrame(link.server, acceptor, buffer, &text, &bytes) && bytes > 0) {
            // The plain text is copied out before the same context enciphers the reply.
            std::vector<uint8_t> copy(text, text + bytes);
            if (!sendFrame(link.server, acceptor, copy.data(), bytes))
                break;
        }
    });
    std::vector<uint8_t> message(1024, 'm'), buffer;
    for (auto _ : state) {
        const uint8_t *text = nullptr;
        uint32_t bytes = 0;
        if (!sendFrame(link.client, initiator, message.data(), 1024) ||
            !receiveFrame(link.client, initiator, buffer, &text, &bytes) || bytes != 1024) {
            state.SkipWithError("the round trip failed");
            break;
        }
    }
    // The empty frame is sent even after a failure. It lets the echo thread's loop end; without
    // it, join would wait forever.
    sendFrame(link.client, initiator, "", 0);
    echo.join();
    cipherDestroy(initiator);
    cipherDestroy(acceptor);
}
BENCHMARK(RoundTrip1KiB)->Unit(benchmark::kMicrosecond);

void LaunchTrueAsUser(benchmark::State &state)
{
    UnixUser user('b', "B3nch-pass");
    // When the user could not be made, why() gives the reason that the benchmark reports.
    if (!user.ready()) {
        state.SkipWithError(user.why().c_str());
        return;
    }
    // Link is declared after user, so it is destroyed first and the kernel is shut down while the
    // user still exists.
    Link link;
    vxSecurity *security = link.kernel->ops->security(link.kernel);
    std::u16string name = user.name16(), password = user.password16();
    void *token = nullptr;
    // The logon happens once, outside the timed loop, so only the launch and the wait are
    // measured. The same token is used for every launch.
    if (securityLogon(security, name.data(), static_cast<int32_t>(name.size()), password.data(),
                      static_cast<int32_t>(password.size()), &token, nullptr) != VX_OK) {
        state.SkipWithError("the user's logon failed");
        return;
    }
    vxEvent *ended = kernelCreateEvent(link.kernel, nullptr, nullptr, nullptr);
    vxThread *self = kernelCurrentThread(link.kernel);
    spawnParms parms{};
    parms.token = token;
    parms.commandLine = u"/bin/true";
    parms.exitEvent = ended;
    parms.form = 1;
    for (auto _ : state) {
        vxProcess *process = nullptr;
        int32_t index = -1;
        // A failed wait counts as a failed launch, just like a failed spawn.
        if (spawnLaunch(link.spawner, &parms, u"true", nullptr, &process) != VX_OK ||
            threadWaitEvents(self, 1, &ended, &index, 0, 10000) != VX_OK) {
            state.SkipWithError("the launch failed");
            break;
        }
        processDestroy(process);
        // The event is reset so that the next wait does not return at once on the previous exit.
        eventReset(ended);
    }
    // Cleanup runs whether the loop ends normally or by break.
    ended->ops->destroy(ended);
    securityReleaseToken(security, token);
}
BENCHMARK(LaunchTrueAsUser)->Unit(benchmark::kMillisecond);

void BareForkExecTrue(benchmark::State &state)
{
    char program[] = "/bin/true";
    char *argv[] = {program, nullptr};
    // The child gets an empty environment.
    char *envp[] = {nullptr};
    for (auto _ : state) {
        pid_t child = fork();
        if (child == 0) {
            execve(program, argv, envp);
            // _exit runs only if execve fails. It skips the atexit handlers and the stdio buffers
            // copied from the parent.
            _exit(127);
        }
        // Reaping each child keeps zombies from piling up across iterations.
        waitpid(child, nullptr, 0);
    }
}
BENCHMARK(BareForkExecTrue)->Unit(benchmark::kMillisecond);

}  // namespace

// This supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
