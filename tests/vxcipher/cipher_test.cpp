// The cipher extension: a handshake through a socket pair as both ends of a link run it, blocks of every size
// both ways, blocks that must not decipher, handshakes without the link key or with another, and failures.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "vxcipher.h"

namespace {

// Names the environment variable through which a context being created gets the link key; creating
// the context removes it, as makePair checks.
const char *const keyVariable = VX_CIPHER_LINK_KEY_VARIABLE;

// Loops over short writes; a write returning 0 or an error gives false.
bool writeAll(int fd, const uint8_t *bytes, uint32_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<uint32_t>(n);
    }
    return true;
}

// Loops over short reads; a read returning 0 (the other end closed) gives false, which is how the
// accepting side stops when the initiating one closes its end.
bool readAll(int fd, uint8_t *bytes, uint32_t length)
{
    while (length > 0) {
        ssize_t n = read(fd, bytes, length);
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<uint32_t>(n);
    }
    return true;
}

// One side's handshake loop: each token written raw, then exactly the bytes asked for read raw.
vxStatus handshakeOn(vxCipherContext *context, int fd, bool initiating)
{
    // Starts at 1024 bytes and grows only when a step asks for more.
    std::vector<uint8_t> buffer(1024);
    uint8_t *token = nullptr;
    uint32_t length = 0, needed = 0;
    // Set to 1 so the loop runs until a step reports no more steps.
    int32_t more = 1;
    for (;;) {
        // The first call has no token (null, length 0); each later call gets the bytes read for
        // it.
        vxStatus status = initiating ? cipherInitContext(context, &token, &length, &more, &needed, u"localhost", 9)
                                     : cipherAcceptContext(context, &token, &length, &more, &needed, nullptr);
        if (status != VX_OK)
            return status;
        if (length > 0 && !writeAll(fd, token, length))
            return VX_E_OS_ERROR;
        // Ends after the last token is written: nothing more is asked for or the handshake is
        // complete on this side.
        if (needed == 0 || more == 0)
            return VX_OK;
        if (buffer.size() < needed)
            buffer.resize(needed + 1024);
        if (!readAll(fd, buffer.data(), needed))
            return VX_E_OS_ERROR;
        // The bytes just read become the input of the next step.
        token = buffer.data();
        length = needed;
    }
}

// Each test starts without the link key in the environment. TearDown destroys every context made
// through create() before releasing the extension, then checks that the live count has returned to
// its baseline.
class CipherTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        unsetenv(keyVariable);
        ext = reinterpret_cast<vxCipherExt *>(kernelLoadExtension(kernel, u"vxcipher", 8, nullptr));
        ASSERT_NE(ext, nullptr);
    }
    void TearDown() override
    {
        for (auto *c : contexts)
            cipherDestroy(c);
        if (ext)
            ext->header.release(&ext->header);
        EXPECT_EQ(live(), baseline);
        KernelTest::TearDown();
    }

    vxCipherContext *create()
    {
        // The algorithm name with its length of 14, the same pairing the cases in
        // OnlyItsOwnAlgorithm vary.
        cipherParms parms{VX_CIPHER_ALGORITHM, 14, 0};
        vxCipherContext *c = cipherCreate(ext, &parms, nullptr);
        // Only contexts that were made are tracked, so TearDown never destroys a null pointer.
        if (c)
            contexts.push_back(c);
        return c;
    }
    std::string linkKey(vxCipherContext *c)
    {
        // One extra place beyond the key's characters; the returned length, not the terminator,
        // sets how many characters are kept. Each char16_t becomes one char of the string.
        char16_t text[VX_CIPHER_LINK_KEY_CHARS + 1] = {};
        int32_t length = 0;
        EXPECT_EQ(cipherLinkKey(c, text, VX_CIPHER_LINK_KEY_CHARS + 1, &length), VX_OK);
        return std::string(text, text + length);
    }
    // An accepting context, and an initiating one made with `key` in the environment (none: unset).
    void makePair(vxCipherContext *&acceptor, vxCipherContext *&initiator, const char *key)
    {
        // The accepting context is made before the key is set, so only the initiating one can take
        // it.
        acceptor = create();
        ASSERT_NE(acceptor, nullptr);
        if (key)
            setenv(keyVariable, key, 1);
        initiator = create();
        ASSERT_NE(initiator, nullptr);
        // Creating the initiator must have removed the key, whichever key it was.
        EXPECT_EQ(std::getenv(keyVariable), nullptr) << "the link key must leave the environment";
    }
    void linkedPair(vxCipherContext *&acceptor, vxCipherContext *&initiator)
    {
        acceptor = create();
        ASSERT_NE(acceptor, nullptr);
        // The initiator gets this acceptor's own key, so the pair links.
        setenv(keyVariable, linkKey(acceptor).c_str(), 1);
        initiator = create();
        ASSERT_NE(initiator, nullptr);
        ASSERT_EQ(handshakeInMemory(acceptor, initiator), VX_OK);
    }
    // Both sides' steps in turn, in one thread.
    static vxStatus handshakeInMemory(vxCipherContext *acceptor, vxCipherContext *initiator)
    {
        uint8_t *token = nullptr;
        uint32_t length = 0, needed = 0;
        int32_t more = 0;
        vxStatus status;
        // The acceptor moves first with no token. In the test further down, this first step asks
        // for 36 bytes.
        if ((status = cipherAcceptContext(acceptor, &token, &length, &more, &needed, nullptr)))
            return status;
        // Alternates the sides, feeding each step's output token and length to the other side's
        // next step. Any nonzero status ends the exchange. Success needs the acceptor to report no
        // more steps.
        for (bool initiating = true;; initiating = !initiating) {
            status = initiating ? cipherInitContext(initiator, &token, &length, &more, &needed, u"localhost", 9)
                                : cipherAcceptContext(acceptor, &token, &length, &more, &needed, nullptr);
            if (status || (!initiating && !more))
                return status;
        }
    }
    static std::vector<uint8_t> seal(vxCipherContext *c, const std::string &text)
    {
        const uint8_t *block = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(cipherEncrypt(c, text.data(), static_cast<uint32_t>(text.size()), &block, &length), VX_OK);
        // Returns a copy of the block, or an empty vector when no block came back.
        return block ? std::vector<uint8_t>(block, block + length) : std::vector<uint8_t>();
    }
    static vxStatus open(vxCipherContext *c, const std::vector<uint8_t> &block, std::string *text = nullptr)
    {
        const uint8_t *plain = nullptr;
        uint32_t length = 0;
        vxStatus status = cipherDecrypt(c, block.data(), static_cast<uint32_t>(block.size()), &plain, &length,
                                        nullptr, nullptr);
        // The text is copied out only on success and when the caller asked for it.
        if (status == VX_OK && text)
            text->assign(reinterpret_cast<const char *>(plain), length);
        return status;
    }
    std::u16string errorText(vxCipherContext *c)
    {
        char16_t text[1024] = {};
        int32_t length = 0;
        cipherErrorText(c, text, 1024, &length);
        return std::u16string(text, length);
    }

    vxCipherExt *ext = nullptr;
    std::vector<vxCipherContext *> contexts;
};

TEST_F(CipherTest, AHandshakeThroughASocketPairThenTextsOfEverySizeBothWays)
{
    vxCipherContext *acceptor = create();
    ASSERT_NE(acceptor, nullptr);
    setenv(keyVariable, linkKey(acceptor).c_str(), 1);
    vxCipherContext *initiator = create();
    ASSERT_NE(initiator, nullptr);
    EXPECT_EQ(std::getenv(keyVariable), nullptr);

    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    vxStatus accepted = VX_E_OS_ERROR;
    // The accepting side runs on its own thread because each side blocks reading the other's token
    // from the socket pair.
    std::thread acceptingSide([&] { accepted = handshakeOn(acceptor, ends[0], false); });
    EXPECT_EQ(handshakeOn(initiator, ends[1], true), VX_OK);
    acceptingSide.join();
    EXPECT_EQ(accepted, VX_OK);
    close(ends[0]);
    close(ends[1]);

    // Covers an empty text, a single byte, and one large enough to need many reads and writes.
    for (size_t size : {size_t{0}, size_t{1}, size_t{100000}}) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; ++i)
            text[i] = static_cast<char>(i * 7 + 3);
        std::string back;
        ASSERT_EQ(open(acceptor, seal(initiator, text), &back), VX_OK) << size;
        EXPECT_EQ(back, text);
        ASSERT_EQ(open(initiator, seal(acceptor, text), &back), VX_OK) << size;
        EXPECT_EQ(back, text);
    }
}

TEST_F(CipherTest, ChangedReplayedReorderedAndForeignBlocksDoNotDecipher)
{
    vxCipherContext *acceptor = nullptr, *initiator = nullptr, *otherAcceptor = nullptr, *otherInitiator = nullptr;
    linkedPair(acceptor, initiator);
    linkedPair(otherAcceptor, otherInitiator);

    std::vector<uint8_t> first = seal(initiator, "[DONE]"), second = seal(initiator, "[INIT]");
    std::vector<uint8_t> flipped = first;
    // One bit of the third byte changes.
    flipped[2] ^= 0x04;
    EXPECT_EQ(open(acceptor, flipped), VX_E_CIPHER_DECRYPT);
    EXPECT_FALSE(errorText(acceptor).empty());
    // The second block, offered before the first, is refused.
    EXPECT_EQ(open(acceptor, second), VX_E_CIPHER_DECRYPT);          // out of order
    EXPECT_EQ(open(acceptor, seal(otherInitiator, "[DONE]")), VX_E_CIPHER_DECRYPT);   // another link
    std::vector<uint8_t> shortBlock(first.begin(), first.begin() + 10);
    // The first 10 bytes of a real block.
    EXPECT_EQ(open(acceptor, shortBlock), VX_E_CIPHER_DECRYPT);
    // None of these moved the context: the genuine blocks still open, in order, once.
    std::string text;
    // Each refusal above left the expected order in place, so the genuine first block still opens
    // here.
    EXPECT_EQ(open(acceptor, first, &text), VX_OK);
    EXPECT_EQ(text, "[DONE]");
    EXPECT_EQ(open(acceptor, first), VX_E_CIPHER_DECRYPT);           // replayed
    EXPECT_EQ(open(acceptor, second, &text), VX_OK);
    EXPECT_EQ(text, "[INIT]");
    // A block that one side sent does not open on the same side.
    EXPECT_EQ(open(initiator, seal(initiator, "x")), VX_E_CIPHER_DECRYPT);
}

// An initiating side without the link key, or with another: neither side gets a link.
TEST_F(CipherTest, WithoutTheLinkKeyBothSidesFail)
{
    const struct {
        const char *name;
        const char *key;
    } cases[] = {
        {"no key", nullptr},
        {"another key", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
        {"a malformed key", "not-a-key"},
    };
    for (const auto &c : cases) {
        vxCipherContext *acceptor = nullptr, *initiator = nullptr;
        makePair(acceptor, initiator, c.key);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        // Starts as VX_OK, so the check below proves the accepting thread stored a failure.
        vxStatus accepted = VX_OK;
        std::thread acceptingSide([&] { accepted = handshakeOn(acceptor, ends[0], false); });
        EXPECT_EQ(handshakeOn(initiator, ends[1], true), VX_E_CIPHER_HANDSHAKE) << c.name;
        // Closing this end makes the acceptor's pending read return 0, so its thread can finish
        // before the join.
        close(ends[1]);   // the initiating program gives up and ends
        acceptingSide.join();
        close(ends[0]);
        EXPECT_NE(accepted, VX_OK) << c.name;
        EXPECT_FALSE(errorText(initiator).empty()) << c.name;
        // After the failed handshake, neither side encrypts, and a 22-byte zero block does not
        // decrypt.
        for (vxCipherContext *side : {acceptor, initiator}) {
            const uint8_t *out = nullptr;
            uint32_t length = 0;
            EXPECT_EQ(cipherEncrypt(side, "[DONE]", 6, &out, &length), VX_E_CIPHER_HANDSHAKE) << c.name;
            EXPECT_EQ(open(side, std::vector<uint8_t>(22, 0)), VX_E_CIPHER_DECRYPT) << c.name;
        }
    }
}

TEST_F(CipherTest, TheAcceptingSideRefusesTokensThatProveNothing)
{
    const struct {
        const char *name;
        std::vector<uint8_t> hello;          // empty: a real one from an initiating side with the key
        std::vector<uint8_t> confirmation;   // used when the hello passed
    } cases[] = {
        {"a short hello", std::vector<uint8_t>(35, 1), {}},
        {"a hello without the magic", std::vector<uint8_t>(36, 1), {}},
        {"a confirmation that does not verify", {}, std::vector<uint8_t>(32, 7)},
    };
    for (const auto &c : cases) {
        vxCipherContext *acceptor = create();
        setenv(keyVariable, linkKey(acceptor).c_str(), 1);
        vxCipherContext *initiator = create();
        uint8_t *token = nullptr;
        uint32_t length = 0, needed = 0;
        int32_t more = 0;
        ASSERT_EQ(cipherAcceptContext(acceptor, &token, &length, &more, &needed, nullptr), VX_OK);
        EXPECT_EQ(needed, 36u);
        std::vector<uint8_t> hello = c.hello;
        if (hello.empty()) {
            ASSERT_EQ(cipherInitContext(initiator, &token, &length, &more, &needed, u"localhost", 9), VX_OK);
            hello.assign(token, token + length);
        }
        token = hello.data();
        length = static_cast<uint32_t>(hello.size());
        vxStatus status = cipherAcceptContext(acceptor, &token, &length, &more, &needed, nullptr);
        // The confirmation is sent only when the hello was accepted, so the first two cases fail
        // at the hello.
        if (status == VX_OK) {
            std::vector<uint8_t> confirmation = c.confirmation;
            token = confirmation.data();
            length = static_cast<uint32_t>(confirmation.size());
            status = cipherAcceptContext(acceptor, &token, &length, &more, &needed, nullptr);
        }
        EXPECT_EQ(status, VX_E_CIPHER_HANDSHAKE) << c.name;
        const uint8_t *out = nullptr;
        // A refused handshake leaves the acceptor unable to encrypt.
        EXPECT_EQ(cipherEncrypt(acceptor, "x", 1, &out, &length), VX_E_CIPHER_HANDSHAKE) << c.name;
    }
}

// Siblings of an accepting context prove its link key, each on a handshake of its own: one whose peer failed
// does not stop another, nor the context it came from.
TEST_F(CipherTest, SiblingsProveTheSameLinkKey)
{
    vxCipherContext *keeper = create();
    ASSERT_NE(keeper, nullptr);
    std::string key = linkKey(keeper);
    vxCipherContext *failed = cipherSibling(keeper), *good = cipherSibling(keeper);
    ASSERT_NE(failed, nullptr);
    ASSERT_NE(good, nullptr);
    // Siblings are tracked like created contexts, so TearDown destroys them.
    contexts.push_back(failed);
    contexts.push_back(good);
    EXPECT_EQ(linkKey(good), key);

    // A stranger with a different key, so this sibling's handshake fails.
    setenv(keyVariable, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 1);
    vxCipherContext *stranger = create();
    EXPECT_EQ(handshakeInMemory(failed, stranger), VX_E_CIPHER_HANDSHAKE);
    // The failure above affects neither the other sibling nor the context they came from; each
    // still links with an initiator holding the real key.
    for (vxCipherContext *acceptor : {good, keeper}) {
        // Set again each time, because creating the initiator takes the key out of the
        // environment.
        setenv(keyVariable, key.c_str(), 1);
        vxCipherContext *initiator = create();
        ASSERT_EQ(handshakeInMemory(acceptor, initiator), VX_OK);
        std::string text;
        EXPECT_EQ(open(acceptor, seal(initiator, "[DONE]"), &text), VX_OK);
        EXPECT_EQ(text, "[DONE]");
    }
}

TEST_F(CipherTest, OnlyItsOwnAlgorithm)
{
    // Collects the errors of the refused creations below; this test destroys it itself, since
    // TearDown only destroys cipher contexts.
    vxErrorContext *errors = kernel->ops->createErrorContext(kernel);
    const cipherParms cases[] = {{u"AES", 3, 0}, {u"NLBYTJVNFDDMOKX", 15, 0}, {u"NLBYTJVNFDDMOK", 13, 0}, {nullptr, 0, 0}};
    for (const auto &parms : cases)
        EXPECT_EQ(cipherCreate(ext, &parms, errors), nullptr);
    // Each of the four refused creations, including the one with a null name, added exactly one
    // record.
    ASSERT_EQ(errors->ops->count(errors), 4);
    vxErrorRecord report{};
    errors->ops->get(errors, 0, &report);
    EXPECT_EQ(report.status, VX_E_CIPHER_UNAVAILABLE);
    errors->ops->destroy(errors);
}

TEST_F(CipherTest, AllocationFailuresLeaveNothing)
{
    // Step n makes the n-th allocation fail and runs creation, handshake, encryption and
    // decryption until one of them stops.
    for (int64_t n = 1;; ++n) {
        kernel->ops->failAllocation(kernel, n);
        cipherParms parms{VX_CIPHER_ALGORITHM, 14, 0};
        vxCipherContext *acceptor = cipherCreate(ext, &parms, nullptr);
        vxCipherContext *initiator = nullptr;
        // Starts as out of memory, so a failed creation or handshake counts as that failure.
        vxStatus status = VX_E_NOMEM;
        if (acceptor) {
            setenv(keyVariable, linkKey(acceptor).c_str(), 1);
            initiator = cipherCreate(ext, &parms, nullptr);
        }
        if (initiator && handshakeInMemory(acceptor, initiator) == VX_OK) {
            const uint8_t *block = nullptr, *text = nullptr;
            uint32_t length = 0, textLength = 0;
            status = cipherEncrypt(initiator, "[DONE]", 6, &block, &length);
            if (status == VX_OK)
                status = cipherDecrypt(acceptor, block, length, &text, &textLength, nullptr, nullptr);
        }
        // Allocations work again before cleanup, so the contexts are destroyed fully.
        kernel->ops->failAllocation(kernel, 0);
        // Removes the key whether or not an initiator was made to take it, so the next step starts
        // without it.
        unsetenv(keyVariable);
        if (initiator)
            cipherDestroy(initiator);
        if (acceptor)
            cipherDestroy(acceptor);
        ASSERT_EQ(live(), baseline + 1) << "step " << n;   // the extension's pool
        // A step that gets all the way through means no allocation failed, and the sweep ends;
        // every earlier step must report out of memory.
        if (status == VX_OK)
            break;
        ASSERT_EQ(status, VX_E_NOMEM) << "step " << n;
    }
}

}  // namespace
