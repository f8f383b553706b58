// Connections: sharing by key, the connectGrid record, the password on both of its ways, the status
// thread and the end of a connection.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "providers_fixture.h"

namespace {

// A spy on the instance's pool: it keeps each block's size and, when a block is freed, counts it when it still
// holds the secret, as 8-bit or as UTF-16 text.
struct secretSpy {
    // Guards sizes and unwiped, because the hooks can be entered from more than one thread; each
    // hook takes it only around its own bookkeeping and never across the real pool call.
    static inline std::mutex mutex;
    // The pool's own table, saved by install and put back by remove; every hook forwards to it.
    static inline const vxPoolOps *real = nullptr;
    // Each live block and its requested size, so release knows how many bytes to scan; blocks
    // allocated before install have no entry and are never scanned.
    static inline std::map<void *, size_t> sizes;
    static inline std::string secret;
    // Freed blocks that still held the secret; install resets it to 0.
    static inline int unwiped = 0;

    // Looks for the 8-bit text and for a wide form built by following each byte with a zero byte,
    // so "ab" is searched as 'a',0,'b',0; for an ASCII secret such as the one used here, that is
    // its little-endian UTF-16 form.
    static bool holdsSecret(const void *memory, size_t bytes)
    {
        std::string_view block(static_cast<const char *>(memory), bytes);
        std::string wide;
        for (char c : secret)
            wide += std::string{c, '\0'};
        return block.find(secret) != std::string_view::npos || block.find(wide) != std::string_view::npos;
    }
    // Forwards first and records only a non-null result, so a failed allocation leaves no entry.
    static void *alloc(vxPool *pool, size_t bytes, uint32_t flags)
    {
        void *memory = real->alloc(pool, bytes, flags);
        std::lock_guard guard(mutex);
        if (memory)
            sizes[memory] = bytes;
        return memory;
    }
    // On success the entry moves from the old address to the new one; on failure the old entry
    // stays, since the old block is still live.
    static void *reallocate(vxPool *pool, void *memory, size_t bytes, uint32_t flags)
    {
        void *moved = real->realloc(pool, memory, bytes, flags);
        std::lock_guard guard(mutex);
        if (moved) {
            sizes.erase(memory);
            sizes[moved] = bytes;
        }
        return moved;
    }
    // The scan has to happen before the real free, while the block still belongs to the caller;
    // the inner scope drops the lock before the real free is called.
    static void release(vxPool *pool, void *memory)
    {
        {
            std::lock_guard guard(mutex);
            if (auto it = sizes.find(memory); it != sizes.end()) {
                if (holdsSecret(memory, it->second))
                    ++unwiped;
                sizes.erase(it);
            }
        }
        real->free(pool, memory);
    }
    // A copy of the real table with only alloc, realloc and free replaced, so every other pool
    // operation still reaches the real pool; being static, it outlives the test that points the
    // pool at it.
    static inline vxPoolOps ops{};

    // Sets the secret and clears the counters before the pool is switched to the hooks as the last
    // step. Each install needs a remove before the next one, because a second install would save
    // the spy's own table as real.
    static void install(vxPool *pool, std::string text)
    {
        real = pool->ops;
        ops = *real;
        ops.alloc = alloc;
        ops.realloc = reallocate;
        ops.free = release;
        secret = std::move(text);
        unwiped = 0;
        sizes.clear();
        pool->ops = &ops;
    }
    // Blocks still listed in sizes stay there until the next install clears them.
    static void remove(vxPool *pool) { pool->ops = real; }
};

// Adds two helpers that call the security service directly, so tests can build encoded input and
// check the stored password without going through the provider code.
class ConnectionsTest : public ProvidersTest {
protected:
    // The length comes from the out-parameter, not from a terminator; the service's buffer is
    // copied and then freed in the instance pool.
    std::u16string encodeWithService(int32_t method, const std::u16string &plain)
    {
        char16_t *text = nullptr;
        int32_t length = 0;
        EXPECT_EQ(securityEncodePassword(gp->security, gp->pool, method, plain.data(),
                                         static_cast<int32_t>(plain.size()), &text, &length, nullptr),
                  VX_OK);
        std::u16string out(text, static_cast<size_t>(length));
        poolFree(gp->pool, text);
        return out;
    }
    // Any nonzero status returns a marker text instead of stopping the test, so the caller's
    // EXPECT_EQ reports the mismatch.
    std::u16string decodeWithService(const char16_t *encoded, int32_t encodedLength)
    {
        char16_t *text = nullptr;
        int32_t length = 0;
        if (securityDecodePassword(gp->security, gp->pool, encoded, encodedLength, &text, &length, nullptr) != 0)
            return u"<not decodable>";
        std::u16string out(text, static_cast<size_t>(length));
        poolFree(gp->pool, text);
        return out;
    }
};

// Connections are keyed on host, user and options compared without regard to case; a different
// port, password or timeout still finds the same connection, while a different queue option makes
// a new one.
TEST_F(ConnectionsTest, SharedByHostUserAndOptionsInAnyCaseButNotByPortOrPassword)
{
    initTexts first;
    first.host = u"H";
    first.user = u"u";
    first.options = u"QUEUE=a";
    first.password = u"one";
    initTexts same = first;
    same.host = u"h";
    same.user = u"U";
    same.options = u"queue=A";
    same.port = 1;
    same.password = u"two";
    same.timeout = 5;
    initTexts otherQueue = first;
    otherQueue.options = u"QUEUE=b";

    providerConn *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(initWith(first, &a), VX_OK);
    ASSERT_EQ(initWith(same, &b), VX_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->cnt, 2u);
    EXPECT_EQ(a->port, 6881) << "a later init does not change the connection";
    EXPECT_EQ(fake->connectCalls, 1);
    ASSERT_EQ(initWith(otherQueue, &c), VX_OK);
    EXPECT_NE(c, a);
    EXPECT_EQ(fake->connectCalls, 2);
    EXPECT_NE(c->statusThread, nullptr);
    EXPECT_NE(c->statusThread, a->statusThread) << "each connection has its own status thread";
    // The provider counts every successful init: two that reached a and one that made c.
    EXPECT_EQ(a->provider->cnt, 3u);

    EXPECT_EQ(gp->table.term(gp, a), 0);
    EXPECT_EQ(a->cnt, 1u) << "one term of two leaves the connection";
    EXPECT_EQ(fake->disconnectCalls, 0);
    EXPECT_EQ(eventIsPosted(a->threadDoneEvent, nullptr), 0) << "its status thread still runs";
    providerConn *again = nullptr;
    ASSERT_EQ(initWith(first, &again), VX_OK);
    EXPECT_EQ(again, a);

    // The re-init brought a back to a count of 2, so only the second of these two terms reaches
    // zero and disconnects.
    gp->table.term(gp, a);
    gp->table.term(gp, a);
    EXPECT_EQ(fake->disconnectCalls, 1);
    gp->table.term(gp, a);   // no longer registered: left alone
    gp->table.term(gp, c);
    // A null connection is accepted and returns 0.
    EXPECT_EQ(gp->table.term(gp, nullptr), 0);
    EXPECT_EQ(fake->liveConnections, 0);
    EXPECT_EQ(fake->liveContexts, 0);
    EXPECT_EQ(live(), instanceBaseline);
}

// The record given to connectGrid carries its own size, the port and timeout as given, and 8-bit
// texts, while the connection keeps the host in its UTF-16 form with a length of 4 units.
TEST_F(ConnectionsTest, ConnectGridReceivesTheConvertedTextsAndEscapes)
{
    initTexts texts;
    texts.host = u"h\u00f4st";
    texts.user = u"\u03a9mega";
    texts.options = u"QUEUE=normal";
    texts.port = 1234;
    texts.timeout = 17;
    providerConn *conn = nullptr;
    ASSERT_EQ(initWith(texts, &conn), VX_OK);
    EXPECT_EQ(fake->lastConnUser, conn);
    EXPECT_EQ(fake->lastSize, static_cast<int32_t>(sizeof(connectParms)));
    EXPECT_EQ(fake->lastPort, 1234);
    EXPECT_EQ(fake->lastTimeout, 17);
    EXPECT_STREQ(fake->lastUser, "\\u03A9mega") << "the plug-in escapes characters above U+00FF";
    EXPECT_STREQ(fake->lastOptions, "QUEUE=normal");
    // Only the first byte is compared; the byte form of U+00F4, which is not escaped, is left
    // unchecked.
    EXPECT_EQ(std::string(fake->lastHost).substr(0, 1), "h");
    EXPECT_EQ(conn->hostLength, 4);
    EXPECT_EQ(std::u16string(conn->host, 4), u"h\u00f4st");
    gp->table.term(gp, conn);
}

// Without PollsJobStatus no status thread and none of its three events are made, but the job and
// runner lists still are; term still disconnects.
TEST_F(ConnectionsTest, WithoutPollsJobStatusThereIsNoThreadAndNoEvents)
{
    fake->flags = EscapesUnicode | RunAsUserJobs;
    providerConn *conn = nullptr;
    ASSERT_EQ(initWith(initTexts{}, &conn), VX_OK);
    EXPECT_EQ(conn->statusThread, nullptr);
    EXPECT_EQ(conn->stopEvent, nullptr);
    EXPECT_EQ(conn->threadDoneEvent, nullptr);
    EXPECT_EQ(conn->wakeEvent, nullptr);
    EXPECT_NE(conn->jobs, nullptr);
    EXPECT_NE(conn->runners, nullptr);
    gp->table.term(gp, conn);
    EXPECT_EQ(fake->disconnectCalls, 1);
    EXPECT_EQ(live(), instanceBaseline);
}

// The plug-in reports success without giving a handle; term still calls disconnect, and tracing
// shows disconnectDLL entered and left.
TEST_F(ConnectionsTest, AConnectWithoutAHandleIsStillDisconnected)
{
    fake->nullConnection = 1;
    setLevel(u"App.vx.clustex.disc", VX_LOG_TRACE);
    providerConn *conn = nullptr;
    ASSERT_EQ(initWith(initTexts{}, &conn), VX_OK);
    EXPECT_EQ(conn->pluginConnection, nullptr);
    gp->table.term(gp, conn);
    EXPECT_EQ(fake->disconnectCalls, 1);
    EXPECT_TRUE(logged(u"disconnectDLL: Enter"));
    EXPECT_TRUE(logged(u"disconnectDLL: Exit"));
    EXPECT_EQ(live(), instanceBaseline);
}

// Whether given plain or encoded, converted with escapes or without, no buffer that held the password is freed
// before it is wiped.
TEST_F(ConnectionsTest, EveryBufferThatHeldThePasswordIsWipedBeforeItIsFreed)
{
    // With a site key, method 6 is available to encodeWithService.
    setenv("VX_SITE_KEY", testSiteKey, 1);
    const std::u16string plain = u"S3cret-pw\u03a9";
    // The unary plus promotes the second value to the same integer type as the first, so the
    // braced list deduces one element type; the two sets scan the conversion with escapes and
    // without.
    for (uint32_t flags : {PollsJobStatus | EscapesUnicode, +PollsJobStatus}) {
        for (bool encoded : {false, true}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << (encoded ? ", encoded" : ", plain"));
            fake->flags = flags;
            initTexts texts;
            // Encoding happens before install, so the encoder's own buffers are not tracked; the
            // spy looks only for the ASCII prefix "S3cret-pw", which matches however the final
            // U+03A9 is converted.
            texts.password = encoded ? encodeWithService(6, plain) : plain;
            secretSpy::install(gp->pool, "S3cret-pw");
            providerConn *conn = nullptr;
            ASSERT_EQ(initWith(texts, &conn), VX_OK);
            gp->table.term(gp, conn);
            // Removed before the check; blocks freed after this point are not scanned.
            secretSpy::remove(gp->pool);
            EXPECT_EQ(secretSpy::unwiped, 0);
        }
    }
}

// Runs once without and once with a site key; the cast gives the braced list the single type const
// char *.
TEST_F(ConnectionsTest, APlainPasswordReachesThePluginUnchangedAndIsKeptEncoded)
{
    setLevel(u"App.vx.clustex.util", VX_LOG_DEBUG);
    for (const char *key : {static_cast<const char *>(nullptr), testSiteKey}) {
        SCOPED_TRACE(key ? "with a site key" : "without a site key");
        if (key)
            setenv("VX_SITE_KEY", key, 1);
        // Cleared so that logged() sees only this pass's lines.
        lines.clear();
        initTexts texts;
        texts.password = u"Pl41n-pw";
        providerConn *conn = nullptr;
        ASSERT_EQ(initWith(texts, &conn), VX_OK);
        EXPECT_STREQ(fake->lastPassword, "Pl41n-pw");
        EXPECT_EQ(fake->lastPasswordLength, 8);
        EXPECT_TRUE(logged(u"utilDecryptPwd: Decode failure: 0x803fc065"));
        ASSERT_NE(conn->password, nullptr);
        std::u16string kept(conn->password, static_cast<size_t>(conn->passwordLength));
        EXPECT_EQ(kept.find(u"Pl41n"), std::u16string::npos) << "kept encoded, never plain";
        // The stored prefix shows which method was used: 5 without a key, 6 with one.
        EXPECT_EQ(kept.substr(0, 5), key ? u"{VX6}" : u"{VX5}");
        EXPECT_EQ(decodeWithService(conn->password, conn->passwordLength), u"Pl41n-pw");
        gp->table.term(gp, conn);
    }
}

// The bad key stops init before any connect: exactly one error is recorded, with the status and
// text checked here, and no provider is left loaded.
TEST_F(ConnectionsTest, AMalformedSiteKeyIsReportedAsSuchAndConnectsNothing)
{
    setenv("VX_SITE_KEY", "not a key at all", 1);
    initTexts texts;
    texts.password = u"Pl41n-pw";
    providerConn *conn = nullptr;
    EXPECT_EQ(initWith(texts, &conn), VX_E_BAD_SITE_KEY);
    EXPECT_EQ(conn, nullptr);
    ASSERT_EQ(errors->ops->count(errors), 1);
    vxErrorRecord record{};
    ASSERT_TRUE(errors->ops->get(errors, 0, &record));
    EXPECT_EQ(record.status, VX_E_BAD_SITE_KEY);
    EXPECT_NE(std::u16string(record.text, static_cast<size_t>(record.textLength)).find(u"VX_SITE_KEY is malformed"),
              std::u16string::npos);
    EXPECT_EQ(fake->connectCalls, 0);
    EXPECT_EQ(providerCount(), 0);
    EXPECT_EQ(live(), instanceBaseline);
}

// Every logger level and every debug-mask bit is turned on, so the scan at the end covers all
// output the init and term could write.
TEST_F(ConnectionsTest, AnEncodedPasswordReachesThePluginDecodedAndNoLineShowsIt)
{
    setLevel(u"App.vx.clustex", VX_LOG_ALL);
    gp->debugMask = 0xffffffff;
    setenv("VX_SITE_KEY", testSiteKey, 1);
    for (int32_t method : {6, 5}) {
        SCOPED_TRACE(method);
        initTexts texts;
        texts.password = encodeWithService(method, u"T0p-s3cret!");
        providerConn *conn = nullptr;
        ASSERT_EQ(initWith(texts, &conn), VX_OK);
        EXPECT_STREQ(fake->lastPassword, "T0p-s3cret!") << "decoded";
        // Decoding the stored form gives back the host's encoded text, so the connection keeps
        // that text encoded once more.
        EXPECT_EQ(decodeWithService(conn->password, conn->passwordLength), texts.password)
            << "the job-runner link gets what the host gave, encoded";
        gp->table.term(gp, conn);
    }
    EXPECT_EQ(allOutput().find(u"T0p-s3cret"), std::u16string::npos);
}

// Without a password the connection stores a null pointer and length 0, and the plug-in sees a
// length of 0.
TEST_F(ConnectionsTest, NoPasswordLeavesBothEmpty)
{
    providerConn *conn = nullptr;
    ASSERT_EQ(initWith(initTexts{}, &conn), VX_OK);
    EXPECT_EQ(conn->password, nullptr);
    EXPECT_EQ(conn->passwordLength, 0);
    EXPECT_EQ(fake->lastPasswordLength, 0);
    gp->table.term(gp, conn);
}

// A failing connectGrid makes init fail with GRID_E_MODULE_INIT; the provider loaded only for this
// init is ended once, and nothing is left behind.
TEST_F(ConnectionsTest, AFailedConnectReleasesTheProviderLoadedForIt)
{
    initTexts texts;
    texts.password = u"pw";
    fake->connectResult = 1;
    providerConn *conn = nullptr;
    EXPECT_EQ(initWith(texts, &conn), GRID_E_MODULE_INIT);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(fake->disconnectCalls, 0) << "nothing to disconnect";
    EXPECT_EQ(fake->termCalls, 1);
    EXPECT_EQ(providerCount(), 0);
    EXPECT_EQ(live(), instanceBaseline);

    // A provider that other connections use stays, with its count as before.
    fake->connectResult = 0;
    providerConn *kept = nullptr;
    ASSERT_EQ(initWith(initTexts{}, &kept), VX_OK);
    fake->connectResult = 1;
    // A different queue makes a new connection on the provider that kept already uses, so the
    // failure must leave that provider's count and connection list as they were.
    texts.options = u"QUEUE=other";
    EXPECT_EQ(initWith(texts, &conn), GRID_E_MODULE_INIT);
    EXPECT_EQ(kept->provider->cnt, 1u);
    EXPECT_EQ(trackCount(kept->provider->connections), 1);
    gp->table.term(gp, kept);
    EXPECT_EQ(live(), instanceBaseline);
    // Drains the error reports left by the two failed inits.
    takeReports();
}

}  // namespace
