// getMetaInfo and getMetaInfo2: the grid server definition, its variants by metadata version, option
// sets, connection and credentials, the three record sizes, freeMeta, and failures.
#include "meta_fixture.h"

namespace {

class MetaInfoTest : public MetaTest {
protected:
    // Resets the record before each call, so callers must free an earlier result first or its
    // allocations are lost. An empty option set goes to getMetaInfo2 as a null pointer with length
    // 0, and flags are always 0.
    vxStatus lookup(metaInfo &info, uint32_t size, const std::u16string &appServer = u"App1",
                    const std::u16string &optionSet = u"")
    {
        info = metaInfo{};
        info.size = size;
        return gp->table.getMetaInfo2(gp, appServer.data(), static_cast<int32_t>(appServer.size()),
                                      optionSet.empty() ? nullptr : optionSet.data(),
                                      static_cast<int32_t>(optionSet.size()), 0, &info, errors);
    }
};

TEST_F(MetaInfoTest, FullRecordFromVersion2Metadata)
{
    useRepository("grid.xml");
    metaInfo info{};
    // The record is zeroed by lookup, so every field checked below was written by this one call.
    ASSERT_EQ(lookup(info, META_INFO_FULL_SIZE), VX_OK);
    EXPECT_EQ(field(info.providerName), u"LSF");
    EXPECT_EQ(field(info.host), u"master.example");
    EXPECT_EQ(info.port, 7869);
    EXPECT_EQ(field(info.module), u"lsfplug9");
    EXPECT_EQ(field(info.command), u"zol");
    EXPECT_EQ(field(info.zolOpts), u"-opt1");
    EXPECT_EQ(field(info.gridOpts), u"queue=normal");
    EXPECT_EQ(field(info.workloads), u"wl1");
    EXPECT_EQ(field(info.resources), u"res1");   // the 2.0 resources property
    // The process user has no login of its own here: the first login is chosen, password as stored.
    EXPECT_EQ(field(info.user), u"first");
    EXPECT_EQ(field(info.password), u"{enc}first");
    EXPECT_EQ(field(info.authDomain), u"GridAuth");
    EXPECT_EQ(field(info.authType), u"user/password");
    // The two extended attributes come from grid.xml in order, so index 0 is ext1 and index 1 is
    // ext2.
    ASSERT_EQ(info.numExtAttrs, 2u);
    EXPECT_EQ(text(info.extNames[0]), u"ext1");
    EXPECT_EQ(text(info.extValues[0]), u"v1");
    EXPECT_EQ(text(info.extNames[1]), u"ext2");
    EXPECT_EQ(info.extValues[1], nullptr);   // an empty value is an empty field
    // A successful lookup of the unedited fixture reports nothing to the error context.
    EXPECT_TRUE(takeReports().empty());
    EXPECT_EQ(freeMeta(gp, &info), VX_OK);
    // Comparing live() with the value taken in SetUp shows that freeMeta released everything the
    // lookup allocated.
    EXPECT_EQ(live(), baseline);
}

TEST_F(MetaInfoTest, RecordSizesDecideWhatIsFilled)
{
    useRepository("grid.xml");
    struct Case {
        uint32_t size;
        bool extensions, authentication;
    } cases[] = {{META_INFO_BASE_SIZE, false, false},
                 {META_INFO_EXT_SIZE, true, false},
                 {META_INFO_FULL_SIZE, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // The record sits in a larger block whose bytes past its size hold a pattern that must survive both calls.
        constexpr unsigned char pattern = 0xa5;
        // The block is 16 bytes longer than metaInfo, so pattern bytes follow the record. Zeroing
        // only the first c.size bytes and filling the rest with the pattern makes any write past
        // the declared size show up.
        unsigned char block[sizeof(metaInfo) + 16];
        std::memset(block, 0, c.size);
        std::memset(block + c.size, pattern, sizeof block - c.size);
        auto *info = reinterpret_cast<metaInfo *>(block);
        info->size = c.size;
        ASSERT_EQ(gp->table.getMetaInfo(gp, u"App1", 4, info, errors), VX_OK);
        EXPECT_EQ(field(info->providerName), u"LSF");
        EXPECT_EQ(field(info->user), u"first");
        // A write by getMetaInfo past info->size would break the pattern here, before freeMeta
        // runs.
        for (size_t i = c.size; i < sizeof block; ++i)
            ASSERT_EQ(block[i], pattern) << "byte " << i;
        // Fields past the record's size are never read. numExtAttrs is checked only for the two
        // larger sizes, and authDomain only for the full size.
        if (c.size > META_INFO_BASE_SIZE) {
            EXPECT_EQ(info->numExtAttrs, c.extensions ? 2u : 0u);
        }
        if (c.size > META_INFO_EXT_SIZE) {
            EXPECT_EQ(field(info->authDomain), u"GridAuth");
        }
        EXPECT_EQ(freeMeta(gp, info), VX_OK);
        // After freeMeta the record's own bytes, including the size field, are all zero again, and
        // the bytes past it still hold the pattern.
        for (size_t i = 0; i < sizeof block; ++i)
            ASSERT_EQ(block[i], i < c.size ? 0 : pattern) << "byte " << i;
    }
    EXPECT_EQ(live(), baseline);
}

TEST_F(MetaInfoTest, ResourcesByMetadataVersion)
{
    // Lowering the version by one, from 2000000 to 1999999, is enough for the lookup to take the
    // older-metadata path.
    const std::string v2 = "UsageVersion=\"2000000\"";
    const std::string old = "UsageVersion=\"1999999\"";
    // An empty check box property, put into the fixture at the CHECKBOX marker, stops older
    // metadata from using the app server as a resource.
    const std::string checkbox =
        "<Property Name=\"Server.Grid.CheckBox.Name.xmlKey.txt\" DefaultValue=\"\"/>";
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> edits;
        std::u16string prefilled;
        std::u16string resources;
        std::u16string line;   // what the lookup says it found
    } cases[] = {
        {"2.0 takes the resources property", {}, u"", u"res1", u"getMetaInfo2: required resources =\"res1\""},
        {"2.0 appends after the caller's text", {}, u"mine", u"mine,res1", u"getMetaInfo2: required resources =\"res1\""},
        {"older metadata without a check box: the app server", {{v2, old}}, u"", u"App1",
         u"getMetaInfo2: resources =\"App1\""},
        {"older metadata, appended", {{v2, old}}, u"mine", u"mine,App1", u"getMetaInfo2: resources =\"App1\""},
        {"older metadata with an empty check box: nothing", {{v2, old}, {"<!--CHECKBOX-->", checkbox}}, u"", u"",
         u"getMetaInfo2: not using app server as resource"},
    };
    setLevel(u"App.vx.clustex.meta", VX_LOG_DEBUG);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the captured lines means logged() sees only this case's output.
        lines.clear();
        useRepository("grid.xml", c.edits);
        metaInfo info{};
        info.size = META_INFO_FULL_SIZE;
        // A prefilled value is duplicated with dupText so that freeMeta can release it. The lookup
        // appends its own text after a comma, e.g. "mine" plus "res1" gives "mine,res1".
        if (!c.prefilled.empty()) {
            ASSERT_EQ(dupText(gp, c.prefilled.data(), static_cast<int32_t>(c.prefilled.size()), &info.resources),
                      VX_OK);
        }
        ASSERT_EQ(gp->table.getMetaInfo(gp, u"App1", 4, &info, errors), VX_OK);
        EXPECT_EQ(field(info.resources), c.resources);
        EXPECT_TRUE(logged(c.line));
        freeMeta(gp, &info);
    }
    EXPECT_EQ(live(), baseline);
}

TEST_F(MetaInfoTest, CommandSplitsAtTheFirstBlankOutsideQuotes)
{
    const std::string property = "DefaultValue=\"zol -opt1\"";
    struct Case {
        std::string value;
        std::u16string command, args;
    } cases[] = {
        {"  prog -a 'x y'  -b", u"prog", u"-a 'x y'  -b"},
        {"&quot;/opt/my prog/zol&quot; -x", u"\"/opt/my prog/zol\"", u"-x"},
        {"'it''s here' rest", u"'it''s here'", u"rest"},
        {"single", u"single", u""},
        {"prog ", u"prog", u""},
        {"   ", u"", u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // The whole DefaultValue attribute is replaced, and the value goes into the XML as
        // written. A double quote must therefore be given as &quot; and reaches the command as a
        // plain quote.
        useRepository("grid.xml", {{property, "DefaultValue=\"" + c.value + "\""}});
        metaInfo info{};
        vxStatus status = lookup(info, META_INFO_BASE_SIZE);
        if (c.command.empty()) {
            // Blanks only: the property is not empty, but no command is left.
            EXPECT_EQ(status, VX_OK);
        } else {
            ASSERT_EQ(status, VX_OK);
        }
        // In the cases above, leading blanks are skipped and quotes stay part of the command.
        // Blanks inside quotes, and a doubled single quote, do not split. Trailing blanks after
        // the command leave empty args, while blanks inside the args are kept as they are.
        EXPECT_EQ(field(info.command), c.command);
        EXPECT_EQ(field(info.zolOpts), c.args);
        freeMeta(gp, &info);
    }
    EXPECT_EQ(live(), baseline);
}

TEST_F(MetaInfoTest, OptionSetMergedOrRefused)
{
    useRepository("grid.xml");
    metaInfo info{};
    // The option set merges into the grid server's values: zolOpts and gridOpts are joined with a
    // space, resources with a comma.
    ASSERT_EQ(lookup(info, META_INFO_FULL_SIZE, u"App1", u"Opts1"), VX_OK);
    EXPECT_EQ(field(info.zolOpts), u"-opt1 -memsize 2G");
    EXPECT_EQ(field(info.resources), u"res1,linux");
    EXPECT_EQ(field(info.gridOpts), u"queue=normal project=p1");
    EXPECT_EQ(field(info.host), u"master.example");
    freeMeta(gp, &info);

    // Not a grid options set: the grid server's fields stay, the connection is not read.
    ASSERT_EQ(lookup(info, META_INFO_FULL_SIZE, u"App1", u"NotGrid"), GRID_E_NOT_OPTIONS_SET);
    EXPECT_EQ(field(info.providerName), u"LSF");
    EXPECT_EQ(field(info.zolOpts), u"-opt1");
    EXPECT_EQ(field(info.host), u"");
    EXPECT_EQ(info.port, 0);
    // The refusal is both returned and reported once to the error context.
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{3, GRID_E_NOT_OPTIONS_SET}}));
    freeMeta(gp, &info);

    // An option set that does not exist.
    ASSERT_NE(lookup(info, META_INFO_FULL_SIZE, u"App1", u"Missing"), VX_OK);
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{4, GRID_E_NO_GRID_APP}}));
    freeMeta(gp, &info);

    // Older metadata knows no grid applications.
    useRepository("grid.xml", {{"UsageVersion=\"2000000\"", "UsageVersion=\"1999999\""}});
    // Fields read before the version check, such as command and module, stay filled. The
    // connection and credentials are not read.
    ASSERT_EQ(lookup(info, META_INFO_FULL_SIZE, u"App1", u"Opts1"), GRID_E_META_VERSION);
    EXPECT_EQ(field(info.command), u"zol");
    EXPECT_EQ(field(info.module), u"lsfplug9");
    EXPECT_EQ(field(info.host), u"");
    EXPECT_EQ(field(info.user), u"");
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{3, GRID_E_META_VERSION}}));
    freeMeta(gp, &info);
    EXPECT_EQ(live(), baseline);
}

TEST_F(MetaInfoTest, CredentialsDependOnAuthenticationDomainAndLogins)
{
    // Replacing this domain reference is how each case changes which logins the authentication
    // domain offers.
    const std::string domain = "<Domain><Ref Id=\"AD1\"/></Domain>";
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> edits;
        bool user, extensions;
        std::vector<std::pair<int32_t, vxStatus>> reports;
    } cases[] = {
        {"another authentication type", {{"\"user/password\"", "\"Kerberos\""}}, false, true, {}},
        {"no domain", {{domain, ""}}, false, false, {}},
        {"an empty domain list", {{domain, "<Domain/>"}}, false, false, {}},
        {"a domain without logins", {{domain, "<Domain><Ref Id=\"AD2\"/></Domain>"}}, false, false,
         {{3, VX_E_NO_LOGINS}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        useRepository("grid.xml", c.edits);
        metaInfo info{};
        // None of these cases fails the lookup, and the host is still read in each of them.
        ASSERT_EQ(lookup(info, META_INFO_FULL_SIZE), VX_OK);
        EXPECT_EQ(field(info.host), u"master.example");
        // Every case expects no credentials, so user and password must both be empty.
        EXPECT_EQ(field(info.user).empty(), !c.user);
        EXPECT_EQ(field(info.password).empty(), !c.user);
        // The no-domain cases also leave no extended attributes. Another authentication type keeps
        // them but clears authType and authDomain.
        EXPECT_EQ(info.numExtAttrs != 0, c.extensions);
        // The case is picked out by its description text.
        if (std::string(c.what) == "another authentication type") {
            EXPECT_EQ(field(info.authType), u"");
            EXPECT_EQ(field(info.authDomain), u"");
        }
        EXPECT_EQ(takeSeverities(), c.reports);
        freeMeta(gp, &info);
    }
    EXPECT_EQ(live(), baseline);
}

TEST_F(MetaInfoTest, GridServerNotFound)
{
    useRepository("grid.xml");
    setLevel(u"App.vx.clustex.meta", VX_LOG_DEBUG);
    metaInfo info{};
    // No ServerContext of that name: the extension's status, GRID_E_NO_APP_SERVER reported.
    EXPECT_EQ(lookup(info, META_INFO_FULL_SIZE, u"Nope"), VX_E_NOT_FOUND);
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{4, GRID_E_NO_APP_SERVER}}));
    // Nothing is filled when the app server is not found.
    EXPECT_EQ(info.providerName.text, nullptr);
    // An empty name is one that no ServerContext has, whether or not it has a pointer.
    for (const char16_t *empty : {u"", static_cast<const char16_t *>(nullptr)}) {
        // The record is reset without freeMeta because the failed lookup filled nothing.
        info = metaInfo{};
        info.size = META_INFO_FULL_SIZE;
        EXPECT_EQ(gp->table.getMetaInfo2(gp, empty, 0, nullptr, 0, 0, &info, errors), VX_E_NOT_FOUND);
        EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{4, GRID_E_NO_APP_SERVER}}));
    }
    // An application server without a logical grid server.
    EXPECT_EQ(lookup(info, META_INFO_FULL_SIZE, u"NoGrid"), GRID_E_NO_LOGICAL_GRID);
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{4, GRID_E_NO_LOGICAL_GRID}}));
    // A logical grid server that uses no grid server.
    useRepository("grid.xml", {{"<UsingComponents><Ref Id=\"GS1\"/></UsingComponents>", "<UsingComponents/>"}});
    // Removing the only component reference leaves the logical grid server with nothing to
    // resolve.
    EXPECT_EQ(lookup(info, META_INFO_FULL_SIZE), VX_E_NOT_FOUND);
    EXPECT_TRUE(logged(u"getMetaInfo2: cannot get logical grid server components"));
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{4, VX_E_NOT_FOUND}}));
    // An empty provider name, and an empty command, are refused with a status of their own.
    useRepository("grid.xml", {{"ProductName=\"LSF\"", "ProductName=\"\""}});
    EXPECT_EQ(lookup(info, META_INFO_FULL_SIZE), GRID_E_NO_MODULE);
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{4, GRID_E_NO_MODULE}}));
    // An empty command fails after providerName is already copied, so the freeMeta below has
    // something to release.
    useRepository("grid.xml", {{"DefaultValue=\"zol -opt1\"", "DefaultValue=\"\""}});
    EXPECT_EQ(lookup(info, META_INFO_FULL_SIZE), VX_E_NOT_FOUND);
    EXPECT_EQ(field(info.providerName), u"LSF");
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{4, VX_E_NOT_FOUND}}));
    freeMeta(gp, &info);
    // Each lookup overwrites info without freeing it. This check therefore also shows that the
    // earlier failing calls left no allocations behind.
    EXPECT_EQ(live(), baseline);
}

TEST_F(MetaInfoTest, NameCarryingAQuoteIsRefused)
{
    useRepository("grid.xml");
    setLevel(u"App.vx.clustex.meta", VX_LOG_DEBUG);
    metaInfo info{};
    // Without the refusal this URI would name App1.
    EXPECT_EQ(lookup(info, META_INFO_FULL_SIZE, u"x' or @Name='App1"), VX_E_INVALID_PARM);
    EXPECT_TRUE(logged(u"getMetaInfo2: cannot format app server search string"));
    EXPECT_EQ(info.providerName.text, nullptr);
    // Option set names are refused the same way, after a valid app server name has been accepted.
    EXPECT_EQ(lookup(info, META_INFO_FULL_SIZE, u"App1", u"Opts1' or @Name='NotGrid"), VX_E_INVALID_PARM);
    EXPECT_TRUE(logged(u"getMetaInfo2: cannot format grid app search string"));
    freeMeta(gp, &info);
    EXPECT_EQ(live(), baseline);
}

TEST_F(MetaInfoTest, EnterAndExitLinesAroundTheLookup)
{
    useRepository("grid.xml");
    setLevel(u"App.vx.clustex.meta", VX_LOG_TRACE);
    metaInfo info{};
    info.size = META_INFO_BASE_SIZE;
    ASSERT_EQ(gp->table.getMetaInfo(gp, u"App1", 4, &info, errors), VX_OK);
    auto meta = linesOf(u"App.vx.clustex.meta");
    // At least four lines are needed for the two Enter lines at the front and the two Exit lines
    // at the back.
    ASSERT_GE(meta.size(), 4u);
    // getMetaInfo wraps getMetaInfo2: its lines come first and last, with the inner call's lines
    // just inside them.
    EXPECT_EQ(meta.front().text, u"getMetaInfo: Enter, app server=\"App1\"");
    EXPECT_EQ(meta[1].text, u"getMetaInfo2: Enter, app server=\"App1\", opt set=\"\", flags=0x0");
    EXPECT_EQ(meta[meta.size() - 2].text, u"getMetaInfo2: Exit, status=0x0 (No error)");
    EXPECT_EQ(meta.back().text, u"getMetaInfo: Exit, status=0x0 (No error)");
    EXPECT_TRUE(logged(u"getMetaInfo2: metadata version = 2000000"));
    // A base-size record stops the lookup before extended attributes, and the lookup logs that it
    // is leaving.
    EXPECT_TRUE(logged(u"getMetaInfo2: metadata structure cannot hold extended attributes, exitting."));
    freeMeta(gp, &info);
}

TEST_F(MetaInfoTest, AllocationFailuresLeaveNothingBehind)
{
    useRepository("grid.xml");
    metaInfo reference{};
    ASSERT_EQ(lookup(reference, META_INFO_FULL_SIZE, u"App1", u"Opts1"), VX_OK);
    // These four values are compared as one string, so a field that drops out under a failed
    // allocation changes the result.
    std::u16string expected = field(reference.zolOpts) + field(reference.resources) + field(reference.user) +
                              text(reference.extNames[1]);
    freeMeta(gp, &reference);
    ASSERT_EQ(live(), baseline);
    // Every allocation of the call fails once; the call has far fewer than 120 of them.
    bool complete = false;
    for (int64_t n = 1; n <= 120; ++n) {
        SCOPED_TRACE(n);
        kernel->ops->failAllocation(kernel, n);
        metaInfo info{};
        vxStatus status = lookup(info, META_INFO_FULL_SIZE, u"App1", u"Opts1");
        // Allocation failure is switched off before freeMeta and the checks, so the cleanup itself
        // never fails.
        kernel->ops->failAllocation(kernel, 0);
        // A copy that fails leaves its field empty; only the extended-attribute arrays fail the call.
        EXPECT_TRUE(status == VX_OK || status == VX_E_NOMEM) << std::hex << status;
        // complete is overwritten on every pass, so the final EXPECT looks at n = 120. By then no
        // allocation of the call fails, and every field must match the reference lookup.
        complete = status == VX_OK && info.numExtAttrs == 2 && info.extNames[1] != nullptr &&
                   field(info.zolOpts) + field(info.resources) + field(info.user) + text(info.extNames[1]) ==
                       expected &&
                   field(info.providerName) == u"LSF" && field(info.command) == u"zol" &&
                   field(info.host) == u"master.example" && field(info.password) == u"{enc}first" &&
                   field(info.authDomain) == u"GridAuth" && field(info.authType) == u"user/password" &&
                   field(info.module) == u"lsfplug9" && field(info.workloads) == u"wl1" &&
                   info.extValues[0] != nullptr;
        freeMeta(gp, &info);
        // Clearing the error context keeps reports from earlier passes from building up.
        errors->ops->clear(errors);
        // Every pass, whether it failed or not, must release everything before the next one
        // starts.
        ASSERT_EQ(live(), baseline);
    }
    EXPECT_TRUE(complete);
}

}  // namespace
