// The bridge call frame and its routines on the real Java VM: the frame's statuses (attach, class, method,
// exceptions and their messages), the JVM log drain, the job map and the String arrays.
#include <functional>

#include "java_fixture.h"
#include "jobs.h"

namespace {

using BridgeFrameTest = JavaTest;

// A vxjava whose attach always fails.
int32_t failingAttach(vxJavaExt *, void *, JNIEnv **, int32_t, jobject) { return JNI_ERR; }

// Throws a ProviderException with the reason and message (NULL: none) on the thread.
void throwProviderException(JNIEnv *env, jint reason, const char *message)
{
    // The Java class of the exception is the two-argument constructor's (int reason, String
    // message); the test provider's bridge turns the int into a status.
    jclass type = env->FindClass("com/zol/grid/provider/ProviderException");
    jmethodID make = env->GetMethodID(type, "<init>", "(ILjava/lang/String;)V");
    // A null message builds the exception with a null String, which is what keeps
    // javaExceptionToStatus from reporting any text in the no-message case below.
    jstring text = message ? env->NewStringUTF(message) : nullptr;
    auto thrown = static_cast<jthrowable>(env->NewObject(type, make, reason, text));
    env->Throw(thrown);
    // The local references are dropped only after Throw, because the pending exception still holds
    // the object; text is skipped when no message was given.
    for (jobject local : {static_cast<jobject>(thrown), static_cast<jobject>(text), static_cast<jobject>(type)})
        if (local)
            env->DeleteLocalRef(local);
}

TEST_F(BridgeFrameTest, ReasonCodesBecomeStatusesAndTheMessageIsReported)
{
    providerConn *conn = connect();
    ASSERT_NE(conn, nullptr);
    attachedThread java(gp);
    ASSERT_NE(java.env, nullptr);
    // Reasons 0 to 8 each have their own status, while 9 and -1 fall outside that range and come
    // back as the generic GRID_E_PROVIDER.
    const struct {
        jint reason;
        vxStatus status;
    } cases[] = {{0, GRID_E_PROVIDER},         {1, GRID_E_NOT_SUPPORTED},    {2, VX_E_INVALID_PARM},
                 {3, GRID_E_NOT_AUTHORIZED},   {4, GRID_E_PROVIDER_COMM},    {5, GRID_E_JOB_FAILED},
                 {6, GRID_E_BAD_PROVIDER_CLASS}, {7, GRID_E_PLUGIN_VERSION}, {8, GRID_E_INVALID_RESOURCE},
                 {9, GRID_E_PROVIDER},         {-1, GRID_E_PROVIDER}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        throwProviderException(java.env, c.reason, "the grid said no");
        // The conversion also clears the pending exception, which the next check confirms, so
        // every case starts with no exception pending.
        EXPECT_EQ(javaExceptionToStatus(conn->provider, java.env, errors), c.status);
        EXPECT_FALSE(java.env->ExceptionCheck());
        // Each message comes back once, at severity 4, with "Java: " put before the exception's
        // text.
        EXPECT_EQ(takeRecords(), (std::vector<report>{{GRID_E_PROVIDER_MESSAGE, 4, u"Java: the grid said no"}}));
    }
    // Without a message nothing is reported.
    throwProviderException(java.env, 3, nullptr);
    EXPECT_EQ(javaExceptionToStatus(conn->provider, java.env, errors), GRID_E_NOT_AUTHORIZED);
    EXPECT_TRUE(takeRecords().empty());
    // With no exception pending, the answer is still GRID_E_PROVIDER rather than VX_OK.
    EXPECT_EQ(javaExceptionToStatus(conn->provider, java.env, errors), GRID_E_PROVIDER) << "nothing pending";
}

TEST_F(BridgeFrameTest, AnExceptionWithoutAReasonIsAProviderErrorWithItsMessage)
{
    providerConn *conn = connect();
    ASSERT_NE(conn, nullptr);
    attachedThread java(gp);
    jclass type = java.env->FindClass("java/lang/IllegalStateException");
    java.env->ThrowNew(type, "no reason here");
    java.env->DeleteLocalRef(type);
    // A null error context is allowed here; the report then goes to the kernel's default context,
    // read below.
    EXPECT_EQ(javaExceptionToStatus(conn->provider, java.env, nullptr), GRID_E_PROVIDER);
    EXPECT_FALSE(java.env->ExceptionCheck());
    // Without an error context the kernel's default one gets the report.
    vxErrorContext *defaults = kernel->ops->defaultErrorContext(kernel);
    vxErrorRecord last{};
    // The newest record is at count - 1; if nothing was reported the index is -1, get fails and
    // the assertion stops the test.
    ASSERT_TRUE(defaults->ops->get(defaults, defaults->ops->count(defaults) - 1, &last));
    EXPECT_EQ(last.status, GRID_E_PROVIDER_MESSAGE);
    EXPECT_EQ(std::u16string(last.text, static_cast<size_t>(last.textLength)), u"Java: no reason here");
}

TEST_F(BridgeFrameTest, AThrowingBridgeCallGivesItsReasonToTheOperation)
{
    // The option makes the test provider's getCapabilities throw reason 8 with that message; in
    // the table above, 8 becomes GRID_E_INVALID_RESOURCE.
    providerConn *conn = connect(u"getCapabilities=throw:8:no such resource");
    ASSERT_NE(conn, nullptr);
    uint8_t capabilities[4] = {1, 1, 1, 1};
    EXPECT_EQ(gp->table.getCapabilities(gp, conn, capabilities, errors), GRID_E_INVALID_RESOURCE);
    EXPECT_EQ(takeRecords(), (std::vector<report>{{GRID_E_PROVIDER_MESSAGE, 4, u"Java: no such resource"}}));
    // The bytes start as ones so that this shows the failed call zeroed all four of them.
    EXPECT_EQ(std::vector<uint8_t>(capabilities, capabilities + 4), std::vector<uint8_t>(4, 0));
}

// Each Java routine, called the way its operation calls it, with its status.
struct routineCall {
    const char *name;
    // Every wrapper takes the same three arguments so the tests can loop over them; only
    // javaFreeResvHost uses gp, for its pool.
    std::function<vxStatus(gridParms *, providerConn *, vxErrorContext *)> call;
};

std::vector<routineCall> routines()
{
    // The text is static so the pointer stored in the request stays valid after routines()
    // returns; the char pointer holds UTF-16 units, and 3 counts those units.
    static const providerText resource = {reinterpret_cast<char *>(const_cast<char16_t *>(u"mem")), 3};
    return {
        {"javaGetCapabilities",
         [](gridParms *, providerConn *c, vxErrorContext *e) {
             uint8_t bytes[4] = {};
             return javaGetCapabilities(c, bytes, e);
         }},
        {"javaGetNumNodes",
         [](gridParms *, providerConn *c, vxErrorContext *e) {
             jobDesc desc{};
             // The count starts at 5 so the check shows that a failed call sets it to 0 rather
             // than leaving it as it was.
             int32_t count = 5;
             vxStatus status = javaGetNumNodes(c, &desc, &count, e);
             EXPECT_EQ(count, 0);
             return status;
         }},
        {"javaGetHostList",
         [](gridParms *, providerConn *c, vxErrorContext *e) {
             hostRequest request{0, const_cast<providerText *>(&resource), 1, nullptr, 0};
             char16_t *list = nullptr;
             int32_t length = 0;
             vxStatus status = javaGetHostList(c, &request, &list, &length, e);
             EXPECT_EQ(list, nullptr);
             return status;
         }},
        {"javaResvHost",
         [](gridParms *, providerConn *c, vxErrorContext *e) {
             hostRequest request{};
             void *reservation = nullptr;
             char16_t host[8] = {};
             int32_t capacity = 8;
             vxStatus status = javaResvHost(c, &request, &reservation, host, &capacity, e);
             EXPECT_EQ(reservation, nullptr);
             return status;
         }},
        {"javaFreeResvHost",
         [](gridParms *gp, providerConn *c, vxErrorContext *e) {
             // 14 bytes are the six units of "resv-1" plus a zero unit; the text comes from the
             // pool because the routine frees it.
             auto *text = static_cast<char16_t *>(poolAlloc(gp->pool, 14, VX_POOL_ZERO));
             std::memcpy(text, u"resv-1", 14);
             javaFreeResvHost(c, text, e);   // frees the text whatever happens
             // javaFreeResvHost gives back no status, so this wrapper always answers VX_OK; the
             // loops below exempt it from the status check.
             return VX_OK;
         }},
        {"javaStartJob",
         [](gridParms *, providerConn *c, vxErrorContext *e) {
             jobDesc desc{};
             desc.command = {reinterpret_cast<char *>(const_cast<char16_t *>(u"true")), 4};
             job jb{};
             jb.errorContext = e;
             // javaStartJob reports through the job's own error context, which is why e is stored
             // in jb first.
             vxStatus status = javaStartJob(c, &desc, &jb);
             EXPECT_EQ(jb.jobID, nullptr);
             return status;
         }},
        {"javaDestroyJob", [](gridParms *, providerConn *c,
                              vxErrorContext *e) { return javaDestroyJob(c, u"job-1", 5, e); }},
        {"javaGetJobStatus",
         [](gridParms *, providerConn *c, vxErrorContext *e) {
             hostJobStatus out{};
             // 5 is the length of "job-1" in UTF-16 units.
             return javaGetJobStatus(c, u"job-1", 5, &out, e);
         }},
        {"javaJobStatusCheck",
         [](gridParms *, providerConn *c, vxErrorContext *) {
             // The status pass returns nothing either, so it is the second routine that the loops
             // exempt from the status check.
             javaJobStatusCheck(c);
             return VX_OK;
         }},
    };
}

TEST_F(BridgeFrameTest, WithoutTheVMEveryRoutineAnswersJavaVMError)
{
    providerConn *conn = connect();
    ASSERT_NE(conn, nullptr);
    int64_t connected = live();
    // A substitute extension whose attach always fails; its vmContext is copied from the real one
    // so only the attach differs.
    vxJavaExt failing{};
    failing.attach = failingAttach;
    failing.vmContext = javaExtOf(gp)->vmContext;
    vxExtension *real = gp->javaExt;
    // Every routine reaches the VM through gp->javaExt, so pointing it at the substitute makes
    // each attach fail.
    gp->javaExt = &failing.header;
    for (const routineCall &r : routines()) {
        SCOPED_TRACE(r.name);
        vxStatus status = r.call(gp, conn, errors);
        if (std::string(r.name) != "javaFreeResvHost" && std::string(r.name) != "javaJobStatusCheck") {
            EXPECT_EQ(status, VX_E_JAVA_VM);
        }
        // An unchanged live count means a failed attach leaves no object behind.
        EXPECT_EQ(live(), connected);
    }
    // The real extension goes back before teardown, which still needs it to end the connection and
    // the VM.
    gp->javaExt = real;
    EXPECT_TRUE(takeRecords().empty());
}

TEST_F(BridgeFrameTest, AMissingBridgeClassGivesNoBridgeClass)
{
    providerConn *conn = connect();
    ASSERT_NE(conn, nullptr);
    int64_t connected = live();
    // The bridge class name is global; TearDown puts the usual name back.
    javaBridgeClassName = "com/zol/grid/none/Missing";
    for (const routineCall &r : routines()) {
        SCOPED_TRACE(r.name);
        vxStatus status = r.call(gp, conn, errors);
        if (std::string(r.name) != "javaFreeResvHost" && std::string(r.name) != "javaJobStatusCheck") {
            EXPECT_EQ(status, GRID_E_NO_BRIDGE_CLASS);
        }
        EXPECT_EQ(live(), connected);
    }
    // A new connection cannot be made either; its failure leaves nothing behind.
    providerConn *other = nullptr;
    // A new provider also needs the bridge class, so init fails the same way and leaves conn null.
    EXPECT_EQ(initWith(javaTexts(u"other"), &other), GRID_E_NO_BRIDGE_CLASS);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(live(), connected);
}

TEST_F(BridgeFrameTest, AMissingMethodEndsTheCallWithNoBridgeClass)
{
    // Both loggers are opened fully so that logged() can find the status and unload lines checked
    // below.
    setLevel(u"App.vx.clustex.stat", VX_LOG_ALL);
    setLevel(u"App.vx.clustex.unld", VX_LOG_ALL);
    providerConn *conn = connect();
    ASSERT_NE(conn, nullptr);
    javaBridgeClassName = "com/zol/grid/provider/test/PartialBridge";

    // The bridge has getJobStatus but no getJobExitStatus: the state is read, the rest keeps the caller's values.
    hostJobStatus out{};
    // The caller's values are set first, so the checks below can show which fields the failed call
    // left alone: 9.0 three times sums to 27.0.
    out.exitCode = 77;
    out.submitTime = out.startTime = out.endTime = 9.0;
    EXPECT_EQ(javaGetJobStatus(conn, u"a", 1, &out, errors), GRID_E_NO_BRIDGE_CLASS);
    // 2 is the state the partial bridge's getJobStatus answers; it is read before the missing
    // method ends the call.
    EXPECT_EQ(out.state, 2);
    EXPECT_TRUE(logged(u"javaGetJobStatus: job status=2"));
    EXPECT_EQ(out.exitCode, 77);
    EXPECT_EQ(out.hosts, nullptr);
    EXPECT_EQ(out.submitTime + out.startTime + out.endTime, 27.0);

    int32_t count = 3;
    jobDesc desc{};
    EXPECT_EQ(javaGetNumNodes(conn, &desc, &count, errors), GRID_E_NO_BRIDGE_CLASS);
    EXPECT_EQ(count, 0);

    // getChangedJobs answers, but without getJobHost the pass ends before it reads any job.
    javaJobStatusCheck(conn);
    EXPECT_FALSE(logged(u"javaJobStatusCheck: Processing 1 jobs"));
    EXPECT_TRUE(logged(u"javaJobStatusCheck: Exit"));

    // Without terminate the provider still ends, and the VM with the last one.
    term(conn);
    EXPECT_TRUE(logged(u"unloadClass: PROBLEM: cannot find terminate"));
    EXPECT_TRUE(logged(u"unloadClass: Exit, status=0x81ffe80c (Cannot find grid bridge class)"));
    EXPECT_EQ(gp->jvmRefCnt, 0);
    EXPECT_EQ(gp->javaVM, nullptr);
    EXPECT_EQ(live(), instanceBaseline);
}

// Appends raw bytes to the JVM log, as a log record would.
void appendLog(JNIEnv *env, const std::string &bytes)
{
    // The JVM log class has a static append(byte[]); the bytes are passed as they are, not
    // decoded.
    jclass log = env->FindClass(javaLogClassName);
    jmethodID append = env->GetStaticMethodID(log, "append", "([B)V");
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte *>(bytes.data()));
    env->CallStaticVoidMethod(log, append, array);
    env->DeleteLocalRef(array);
    env->DeleteLocalRef(log);
}

TEST_F(BridgeFrameTest, TheDrainLogsEachEndedPieceOnce)
{
    ASSERT_NE(connect(), nullptr);
    setLevel(u"App.vx.clustex.java", VX_LOG_DEBUG);
    attachedThread java(gp);
    // Whatever the log held before, such as lines from connect, is discarded so that the first
    // drain sees only this case's bytes.
    javaDropLog(java.env);
    const struct {
        const char *log;
        std::vector<std::u16string> written;
    } cases[] = {
        {"first piece\nsecond piece\n", {u"jvm:first piece", u"jvm:second piece"}},
        {"first piece\nno separator after me", {u"jvm:first piece"}},
        {"\rcarriage return\n\nafter an empty one\n", {u"jvm:after an empty one"}},
        {"caf\xc3\xa9\n", {u"jvm:caf\u00e9"}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        clearLines();
        appendLog(java.env, c.log);
        javaDrainLog(java.env, gp);
        EXPECT_EQ(jvmLines(), c.written);
        clearLines();
        javaDrainLog(java.env, gp);
        EXPECT_TRUE(jvmLines().empty()) << "each byte is handed out once, the unended rest included";
    }
}

TEST_F(BridgeFrameTest, TheLogIsTakenEvenWhenNothingIsWritten)
{
    ASSERT_NE(connect(), nullptr);
    attachedThread java(gp);
    javaDropLog(java.env);
    appendLog(java.env, "dropped\n");
    // With the java logger off and the mask clear, this drain still consumes the log, so the drain
    // after the level change writes nothing.
    javaDrainLog(java.env, gp);   // java logger off, mask clear
    setLevel(u"App.vx.clustex.java", VX_LOG_DEBUG);
    javaDrainLog(java.env, gp);
    EXPECT_TRUE(jvmLines().empty());

    // The debug mask's bit 31 forces the lines of a java logger that is off, onto the default output.
    setLevel(u"App.vx.clustex.java", VX_LOG_OFF);
    // Bit 31 of the debug mask sends the lines of a java logger that is off to the default context
    // instead.
    gp->debugMask |= 0x80000000u;
    vxErrorContext *defaults = kernel->ops->defaultErrorContext(kernel);
    // The default context is cleared so that the count below sees only the forced line.
    defaults->ops->clear(defaults);
    appendLog(java.env, "forced\n");
    javaDrainLog(java.env, gp);
    const char16_t *text = nullptr;
    int32_t length = 0;
    ASSERT_EQ(defaults->ops->lineCount(defaults), 1);
    ASSERT_TRUE(defaults->ops->getLine(defaults, 0, &text, &length));
    EXPECT_EQ(std::u16string(text, static_cast<size_t>(length)), u"jvm:forced");
}

TEST_F(BridgeFrameTest, AProviderLogLineReachesTheJavaLogger)
{
    setLevel(u"App.vx.clustex.java", VX_LOG_DEBUG);
    // The option makes the test provider log the line on each bridge call, so both connect and
    // getCapabilities produce one.
    providerConn *conn = connect(u"log=hello from the provider");
    ASSERT_NE(conn, nullptr);
    uint8_t capabilities[4] = {};
    EXPECT_EQ(javaGetCapabilities(conn, capabilities, errors), VX_OK);
    const std::u16string line = u"jvm:INFO com.zol.grid.provider.test: hello from the provider";
    EXPECT_EQ(jvmLines(), std::vector<std::u16string>({line, line})) << "one from connect, one from getCapabilities";
}

// A UTF-16 text in the jobDesc's UTF-16 form.
providerText units(const char16_t *text)
{
    // The jobDesc keeps UTF-16 units behind a char pointer, with the length counted in units
    // rather than bytes.
    return {reinterpret_cast<char *>(const_cast<char16_t *>(text)), textLength(text)};
}

TEST_F(BridgeFrameTest, TheJobMapHoldsTheKeysOfTheFieldsThatAreSet)
{
    providerConn *conn = connect();
    ASSERT_NE(conn, nullptr);
    providerText args[] = {units(u"-c"), units(u"exit 4")};
    providerText hosts[] = {units(u"hostA")};
    const struct {
        const char *name;
        jobDesc desc;
        std::vector<std::pair<const char *, const char *>> keys;
    } cases[] = {
        {"a command alone", {.command = units(u"/bin/true")}, {{"ZOL-Command", "/bin/true"}}},
        {"the flags",
         {.command = units(u"x"), .flags = 0x7},
         {{"ZOL-Command", "x"}, {"ZOL-IsRestartJob", "1"}, {"ZOL-IsBatchJob", "1"}, {"ZOL-IsMpiJob", "1"}}},
        {"no monitoring, processes and empty lists are not put",
         {.command = units(u"x"), .arguments = args, .argumentCount = 0, .flags = 0x8, .mpiProcesses = 4,
          .processesPerHost = 2},
         {{"ZOL-Command", "x"}}},
        {"texts and lists",
         {.command = units(u"sh"), .arguments = args, .argumentCount = 2, .resources = hosts, .resourceCount = 1,
          .jobName = units(u"name"), .jobOptions = units(u"RUNLIMIT=5"), .armCorrelator = units(u"QUJD"),
          .stageIn = hosts, .stageInCount = 1, .stageOut = args, .stageOutCount = 1, .hosts = hosts, .hostCount = 1},
         {{"ZOL-JobName", "name"},
          {"ZOL-Command", "sh"},
          {"ZOL-Arguments", "[-c|exit 4]"},
          {"ZOL-Resources", "[hostA]"},
          {"ZOL-JobOpts", "RUNLIMIT=5"},
          {"ZOL-ARM4Corr", "QUJD"},
          {"ZOL-StageInList", "[hostA]"},
          {"ZOL-StageOutList", "[-c]"},
          {"ZOL-HostList", "[hostA]"}}},
    };
    attachedThread java(gp);
    JNIEnv *env = java.env;
    jclass mapClass = env->FindClass("java/util/HashMap");
    jmethodID size = env->GetMethodID(mapClass, "size", "()I");
    jmethodID get = env->GetMethodID(mapClass, "get", "(Ljava/lang/Object;)Ljava/lang/Object;");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        jobject map = nullptr;
        // The map comes back as a local reference that the loop deletes after checking it.
        ASSERT_EQ(javaNewJobMap(conn->provider, env, &c.desc, &map, errors), VX_OK);
        EXPECT_EQ(env->CallIntMethod(map, size), static_cast<jint>(c.keys.size()));
        for (const auto &[key, value] : c.keys) {
            jstring name = env->NewStringUTF(key);
            jobject found = env->CallObjectMethod(map, get, name);
            EXPECT_EQ(java.show(found), value) << key;
            env->DeleteLocalRef(found);
            env->DeleteLocalRef(name);
        }
        env->DeleteLocalRef(map);
    }
    env->DeleteLocalRef(mapClass);
    // A list with an empty item cannot be put; the map made so far still goes to the caller.
    providerText withEmpty[] = {units(u"a"), {nullptr, 0}};
    jobDesc bad{.command = units(u"x"), .arguments = withEmpty, .argumentCount = 2};
    jobject map = nullptr;
    // The failure reported is VX_E_JAVA_NOMEM, yet the keys put before the list, such as
    // ZOL-Command, are still in the map returned.
    EXPECT_EQ(javaNewJobMap(conn->provider, env, &bad, &map, errors), VX_E_JAVA_NOMEM);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(java.show(env->CallObjectMethod(map, get, env->NewStringUTF("ZOL-Command"))), "x");
    env->DeleteLocalRef(map);
}

TEST_F(BridgeFrameTest, StringArraysAndStrings)
{
    ASSERT_NE(connect(), nullptr);
    attachedThread java(gp);
    providerText items[] = {units(u"one"), units(u"\u00e9t\u00e9"), {nullptr, 0}, units(u"four")};
    jobjectArray array = nullptr;
    // With a count of 2, only the first two items are used, so the empty third item is never
    // reached.
    ASSERT_EQ(javaNewStringArray(gp, java.env, items, 2, &array), VX_OK);
    EXPECT_EQ(java.show(array), "[one|\xc3\xa9t\xc3\xa9]");
    java.env->DeleteLocalRef(array);

    array = nullptr;
    // With all four items, the empty one fails the whole array: none is returned and no Java
    // exception is left pending.
    EXPECT_EQ(javaNewStringArray(gp, java.env, items, 4, &array), VX_E_JAVA_NOMEM) << "the empty item";
    EXPECT_EQ(array, nullptr);
    EXPECT_FALSE(java.env->ExceptionCheck());

    // A null list with a count of 0 is accepted and gives an empty array.
    ASSERT_EQ(javaNewStringArray(gp, java.env, nullptr, 0, &array), VX_OK);
    EXPECT_EQ(java.show(array), "[]");
    java.env->DeleteLocalRef(array);

    // An empty text and a null text both give no String at all, rather than an empty one.
    EXPECT_EQ(javaNewString(gp, java.env, u"", 0), nullptr);
    EXPECT_EQ(javaNewString(gp, java.env, nullptr, 3), nullptr);
    // Only the first 3 units are taken, so "abcdef" gives "abc".
    jstring made = javaNewString(gp, java.env, u"abcdef", 3);
    EXPECT_EQ(java.show(made), "abc");
    char16_t *text = nullptr;
    int32_t length = 0;
    // The text is allocated from gp's pool with a terminating zero, which is why the u16string is
    // built without a length; poolFree returns it.
    ASSERT_EQ(javaStringToText(gp, java.env, made, &text, &length), VX_OK);
    EXPECT_EQ(std::u16string(text), u"abc");
    EXPECT_EQ(length, 3);
    poolFree(gp->pool, text);
    java.env->DeleteLocalRef(made);
}

}  // namespace
