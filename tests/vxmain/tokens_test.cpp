// User tokens: a real user's name and password checked with PAM, the credentials a token gives, and refusals.
#include <string>

#include "kernel_fixture.h"
#include "unix_user.h"

namespace {

class TokenTest : public KernelTest {
protected:
    vxSecurity *security() { return kernel->ops->security(kernel); }
    // Lengths are in UTF-16 units, and no error context is passed.
    vxStatus logon(const std::u16string &user, const std::u16string &password, void **token)
    {
        return securityLogon(security(), user.data(), static_cast<int32_t>(user.size()), password.data(),
                             static_cast<int32_t>(password.size()), token, nullptr);
    }
    UnixUser user{'t', "Tok3n-pass"};
};

TEST_F(TokenTest, RightPasswordGivesATokenWithTheNameAndThePassword)
{
    REQUIRE_USER(user);
    void *token = nullptr;
    ASSERT_EQ(logon(user.name16(), user.password16(), &token), VX_OK);
    ASSERT_NE(token, nullptr);

    vxCredential name{};
    // userLength goes in as a capacity in units; passwordLength is set to 7 to show that a
    // name-only request does not write it.
    name.userLength = 512;
    name.passwordLength = 7;   // left alone by a name-only request
    ASSERT_EQ(securityCredentialUser(security(), token, 0, &name, VX_CREDENTIAL_NAME, nullptr), VX_OK);
    EXPECT_EQ(std::u16string(name.user, name.userLength), user.name16());
    EXPECT_EQ(name.passwordLength, 7);

    vxCredential both{};
    // Both capacities are 512, and the password comes back only with VX_CREDENTIAL_WITH_PASSWORD
    // in the flags.
    both.userLength = both.passwordLength = 512;
    ASSERT_EQ(securityCredentialUser(security(), token, VX_CREDENTIAL_WITH_PASSWORD, &both,
                                     VX_CREDENTIAL_NAME_PASSWORD, nullptr),
              VX_OK);
    EXPECT_EQ(std::u16string(both.user, both.userLength), user.name16());
    EXPECT_EQ(std::u16string(both.password, both.passwordLength), user.password16());

    // A request the service does not know, and a record too small.
    EXPECT_EQ(securityCredentialUser(security(), token, 0, &both, VX_CREDENTIAL_NAME_PASSWORD, nullptr),
              VX_E_INVALID_PARM);
    vxCredential small{};
    // A capacity equal to the name's length is refused, so the name needs at least one more unit.
    small.userLength = static_cast<int32_t>(user.name().size());
    EXPECT_EQ(securityCredentialUser(security(), token, 0, &small, VX_CREDENTIAL_NAME, nullptr),
              VX_E_BUFFER_TOO_SMALL);

    // The live token is the only allocation above the baseline, and releasing it brings the count
    // back.
    EXPECT_EQ(live(), baseline + 1);
    EXPECT_EQ(securityReleaseToken(security(), token), VX_OK);
    EXPECT_EQ(live(), baseline);
    // Released: no longer a token.
    EXPECT_EQ(securityCredentialUser(security(), token, 0, &name, VX_CREDENTIAL_NAME, nullptr), VX_E_INVALID_PARM);
    // A second release is refused with VX_E_INVALID_PARM.
    EXPECT_EQ(securityReleaseToken(security(), token), VX_E_INVALID_PARM);
}

TEST_F(TokenTest, WrongPasswordOrUnknownUserGivesNoToken)
{
    REQUIRE_USER(user);
    const std::pair<std::u16string, std::u16string> cases[] = {
        {user.name16(), u"not-the-password"},
        {u"vx14nosuchuser", user.password16()},
    };
    for (const auto &[name, password] : cases) {
        // token starts non-null, its own address, so the check below shows that a failed logon
        // writes null.
        void *token = &token;
        // A fresh error context for each case, so a count of 1 means each refusal records exactly
        // one entry.
        vxErrorContext *errors = kernel->ops->createErrorContext(kernel);
        EXPECT_EQ(securityLogon(security(), name.data(), static_cast<int32_t>(name.size()), password.data(),
                                static_cast<int32_t>(password.size()), &token, errors),
                  GRID_E_NOT_AUTHORIZED);
        EXPECT_EQ(token, nullptr);
        vxErrorRecord report{};
        ASSERT_EQ(errors->ops->count(errors), 1);
        errors->ops->get(errors, 0, &report);
        EXPECT_EQ(report.status, GRID_E_NOT_AUTHORIZED);
        errors->ops->destroy(errors);
    }
    EXPECT_EQ(live(), baseline);
}

TEST_F(TokenTest, MalformedNamesAreRefused)
{
    void *token = nullptr;
    // An empty name, a NUL at index 2 and 512 units are each refused with VX_E_INVALID_PARM, and
    // token stays null.
    const std::u16string withNul(u"ab\0c", 4);
    const std::u16string tooLong(512, u'x');
    for (const auto &name : {std::u16string(), withNul, tooLong})
        EXPECT_EQ(logon(name, u"x", &token), VX_E_INVALID_PARM);
    EXPECT_EQ(token, nullptr);
}

TEST_F(TokenTest, AllocationFailuresLeaveNothing)
{
    REQUIRE_USER(user);
    // Makes allocation n fail for n = 1, 2, ... until logon needs fewer than n allocations and
    // succeeds; every failing step must report VX_E_NOMEM, give no token and leave nothing
    // allocated.
    for (int64_t n = 1;; ++n) {
        kernel->ops->failAllocation(kernel, n);
        void *token = nullptr;
        vxStatus status = logon(user.name16(), user.password16(), &token);
        // 0 turns failure injection off before the release and the checks that follow.
        kernel->ops->failAllocation(kernel, 0);
        if (status == VX_OK) {
            EXPECT_EQ(securityReleaseToken(security(), token), VX_OK);
            break;
        }
        ASSERT_EQ(status, VX_E_NOMEM) << "step " << n;
        ASSERT_EQ(token, nullptr);
        ASSERT_EQ(live(), baseline) << "step " << n;
    }
    EXPECT_EQ(live(), baseline);
}

}  // namespace
