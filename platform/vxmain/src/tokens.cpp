// User tokens of the security service: a user's name and password checked with PAM (service "vxgrid"), kept
// until the token is released, and handed to those who launch processes as that user.
#include <cstdlib>
#include <cstring>
#include <new>
#include <security/pam_appl.h>
#include <sodium.h>

#include "nls_impl.h"
#include "security_impl.h"

namespace vx {
namespace {

constexpr int32_t maxText = 511;   // characters, so that a credential record's 512 hold the text and a NUL
constexpr const char *pamService = "vxgrid";

// Holds the caller's UTF-16 name and password. The arrays start zeroed and lengths never exceed
// maxText, so each copy is NUL-terminated.
struct Token : KernelObject {
    char16_t user[maxText + 1] = {};
    int32_t userLength = 0;
    char16_t password[maxText + 1] = {};
    int32_t passwordLength = 0;
    ~Token() override
    {
        // sodium_memzero is used because a plain store before freeing may be optimised away.
        sodium_memzero(password, sizeof password);
        sodium_memzero(user, sizeof user);
    }
};

// 8-bit text that is wiped when it goes.
struct SecretText {
    std::string text;
    // Wipes the converted password's bytes before the string's memory is released.
    ~SecretText() { sodium_memzero(text.data(), text.size()); }
};

// The OS form of a kernel text; characters without a form in the OS encoding are an error, never replaced.
vxStatus toOs(Kernel *kernel, std::u16string_view text, std::string &out)
{
    // An embedded NUL is refused because PAM receives C strings, and a NUL would silently cut the
    // name or password short.
    for (char16_t unit : text)
        if (unit == u'\0')
            return VX_E_INVALID_PARM;
    // The UTF-16 units are handed to the converter as raw bytes, two per unit, and converted into
    // the kernel NLS object's cei encoding.
    std::string_view bytes(reinterpret_cast<const char *>(text.data()), text.size() * 2);
    return convertBytes(VX_ENC_UTF16, static_cast<Nls *>(nlsOf(kernel))->cei, bytes, out) == VX_OK ? VX_OK
                                                                                                   : VX_E_INVALID_PARM;
}

// Points at logon's converted C strings, which outlive the whole PAM session in checkWithPam.
struct Conversation {
    const char *user;
    const char *password;
};

// Each reply may hold the password, so it is wiped before free. Slots never filled are null
// because the array came from calloc.
void freeReplies(pam_response *replies, int count)
{
    for (int i = 0; i < count; ++i)
        if (replies[i].resp) {
            sodium_memzero(replies[i].resp, std::strlen(replies[i].resp));
            std::free(replies[i].resp);
        }
    std::free(replies);
}

// PAM asks for the password (echo off) and perhaps the name (echo on); it frees the replies itself.
int converse(int count, const struct pam_message **messages, struct pam_response **out, void *data)
{
    // Unknown message styles fail the whole conversation. Answers are strdup'd because PAM frees
    // each reply with free.
    if (count <= 0 || !messages || !out)
        return PAM_CONV_ERR;
    const auto *conversation = static_cast<const Conversation *>(data);
    // calloc zeroes every reply, so the info and error messages skipped below get a null response
    // and a zero retcode.
    auto *replies = static_cast<pam_response *>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char *answer = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            answer = conversation->password;
            break;
        case PAM_PROMPT_ECHO_ON:
            answer = conversation->user;
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            continue;
        default:
            freeReplies(replies, count);
            return PAM_CONV_ERR;
        }
        replies[i].resp = strdup(answer);
        if (!replies[i].resp) {
            freeReplies(replies, count);
            return PAM_BUF_ERR;
        }
    }
    *out = replies;
    return PAM_SUCCESS;
}

// Runs authentication and then, only if that passed, account checks. Both use
// PAM_DISALLOW_NULL_AUTHTOK, so an empty password is refused.
vxStatus checkWithPam(const char *user, const char *password)
{
    Conversation conversation{user, password};
    struct pam_conv conv{converse, &conversation};
    pam_handle_t *handle = nullptr;
    int rc = pam_start(pamService, user, &conv, &handle);
    if (rc != PAM_SUCCESS)
        return rc == PAM_BUF_ERR ? VX_E_NOMEM : VX_E_OS_ERROR;
    rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS)
        rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // pam_end is given the last PAM result before it is mapped to a kernel status.
    pam_end(handle, rc);
    switch (rc) {
    case PAM_SUCCESS:
        return VX_OK;
    case PAM_BUF_ERR:
        return VX_E_NOMEM;
    case PAM_SYSTEM_ERR:
    case PAM_SERVICE_ERR:
    case PAM_ABORT:
        return VX_E_OS_ERROR;
    default:   // a wrong password, an unknown, locked or expired account, ...
        return GRID_E_NOT_AUTHORIZED;
    }
}

vxStatus fail(Kernel *kernel, vxErrorContext *errors, vxStatus status)
{
    // Reports only when the caller supplied an error context; the status is returned either way.
    if (errors)
        reportTo(kernel, errors, 4, status);
    return status;
}

}  // namespace

// *token is nulled first, so every failure leaves it null. The user name must be 1 to 511 units
// and the password 0 to 511. A null password is allowed only with length 0. Steps: convert, check
// with PAM, allocate, register in the set, adopt.
vxStatus logon(vxSecurity *s, const char16_t *user, int32_t userLength, const char16_t *password,
               int32_t passwordLength, void **token, vxErrorContext *errors)
{
    auto *security = static_cast<Security *>(s);
    Kernel *kernel = security->kernel;
    if (!token)
        return fail(kernel, errors, VX_E_INVALID_PARM);
    *token = nullptr;
    if (!user || userLength <= 0 || userLength > maxText || passwordLength < 0 || passwordLength > maxText ||
        (!password && passwordLength > 0))
        return fail(kernel, errors, VX_E_INVALID_PARM);
    std::u16string_view name(user, static_cast<size_t>(userLength));
    // A null password with zero length becomes an empty view, so both are converted the same way.
    std::u16string_view secret(password ? password : u"", static_cast<size_t>(passwordLength));
    std::string osName;
    SecretText osPassword;
    // The conversions can throw std::bad_alloc; that is turned into VX_E_NOMEM.
    try {
        if (vxStatus status = toOs(kernel, name, osName))
            return fail(kernel, errors, status);
        if (vxStatus status = toOs(kernel, secret, osPassword.text))
            return fail(kernel, errors, status);
    } catch (const std::bad_alloc &) {
        return fail(kernel, errors, VX_E_NOMEM);
    }
    // PAM checks the OS-encoded copies, while the token keeps the caller's UTF-16 text.
    if (vxStatus status = checkWithPam(osName.c_str(), osPassword.text.c_str()))
        return fail(kernel, errors, status);
    if (kernel->failPoint())
        return fail(kernel, errors, VX_E_NOMEM);
    auto *made = new (std::nothrow) Token;
    if (!made)
        return fail(kernel, errors, VX_E_NOMEM);
    // Only the given units are copied; the zeroed remainder of each array supplies the NUL.
    name.copy(made->user, name.size());
    made->userLength = userLength;
    secret.copy(made->password, secret.size());
    made->passwordLength = passwordLength;
    {
        std::lock_guard guard(security->mutex);
        try {
            // Registered under the service mutex, so releaseToken and credentialUser accept the
            // token from here on. If the set cannot grow, the token is freed and never adopted.
            security->tokens.insert(made);
        } catch (const std::bad_alloc &) {
            delete made;
            return fail(kernel, errors, VX_E_NOMEM);
        }
    }
    *token = kernel->adopt(made);
    return VX_OK;
}

// A null, unknown or already released token gives VX_E_INVALID_PARM, so a second release is
// refused. Once erased, no other call can find the token, so it is freed after the lock is
// dropped.
vxStatus releaseToken(vxSecurity *s, void *token)
{
    auto *security = static_cast<Security *>(s);
    {
        std::lock_guard guard(security->mutex);
        if (!token || !security->tokens.erase(token))
            return VX_E_INVALID_PARM;
    }
    auto *made = static_cast<Token *>(token);
    security->kernel->release(made);
    delete made;
    return VX_OK;
}

// Only two combinations are accepted: flags 0 with VX_CREDENTIAL_NAME (name only), and
// VX_CREDENTIAL_WITH_PASSWORD with VX_CREDENTIAL_NAME_PASSWORD (name and password).
vxStatus credentialUser(vxSecurity *s, void *token, uint32_t flags, vxCredential *record, int32_t kind,
                        vxErrorContext *errors)
{
    auto *security = static_cast<Security *>(s);
    bool withPassword;
    if (flags == 0 && kind == VX_CREDENTIAL_NAME)
        withPassword = false;
    else if (flags == VX_CREDENTIAL_WITH_PASSWORD && kind == VX_CREDENTIAL_NAME_PASSWORD)
        withPassword = true;
    else
        return fail(security->kernel, errors, VX_E_INVALID_PARM);
    if (!record)
        return fail(security->kernel, errors, VX_E_INVALID_PARM);
    // The mutex stays held through the copy, so another thread cannot release and delete the token
    // halfway through.
    std::lock_guard guard(security->mutex);
    if (!token || !security->tokens.count(token))
        return fail(security->kernel, errors, VX_E_INVALID_PARM);
    const auto *made = static_cast<const Token *>(token);
    // The record's lengths come in as capacities that must leave room for a NUL. For example, a
    // 5-unit name needs userLength of at least 6. If either is too small, nothing is written.
    if (record->userLength <= made->userLength || (withPassword && record->passwordLength <= made->passwordLength))
        return fail(security->kernel, errors, VX_E_BUFFER_TOO_SMALL);
    std::memcpy(record->user, made->user, sizeof(char16_t) * static_cast<size_t>(made->userLength));
    record->user[made->userLength] = u'\0';
    record->userLength = made->userLength;
    if (withPassword) {
        std::memcpy(record->password, made->password, sizeof(char16_t) * static_cast<size_t>(made->passwordLength));
        record->password[made->passwordLength] = u'\0';
        record->passwordLength = made->passwordLength;
    }
    return VX_OK;
}

}  // namespace vx
