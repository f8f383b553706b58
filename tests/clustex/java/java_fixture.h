// An instance of clustex with Java providers on the process's one Java VM: connections through the test provider
// (which does what its connection's options ask, see TestProvider.java) or the local-process provider, and a
// thread of the test attached to the VM for a look at Java values.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostops.h"
#include "javabridge.h"
#include "javaclass.h"
#include "providers_fixture.h"

inline const std::u16string testProviderModule = u"java:com.zol.grid.provider.test.TestProvider";
inline const std::u16string localProviderModule = u"java:com.zol.grid.provider.local.LocalProvider";

// UTF-8 of a UTF-16 text, for messages and comparisons.
inline std::string narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The test's thread attached to the instance's VM for the scope, the way the frame attaches.
class attachedThread {
public:
    explicit attachedThread(gridParms *gp) : gp_(gp)
    {
        vxJavaExt *ext = javaExtOf(gp);
        if (ext && javaAttach(ext, ext->vmContext, &env, 0, static_cast<jobject>(gp->classLoaderRef)) < 0)
            env = nullptr;
    }
    ~attachedThread()
    {
        if (env)
            javaVMOf(gp_)->DetachCurrentThread();
    }
    attachedThread(const attachedThread &) = delete;
    attachedThread &operator=(const attachedThread &) = delete;

    // A Java value as text: a String as it is, a String[] as "[a|b]", null as "null".
    std::string show(jobject value)
    {
        if (!value)
            return "null";
        jclass stringClass = env->FindClass("java/lang/String");
        std::string out;
        if (env->IsInstanceOf(value, stringClass)) {
            const char *chars = env->GetStringUTFChars(static_cast<jstring>(value), nullptr);
            out = chars;
            env->ReleaseStringUTFChars(static_cast<jstring>(value), chars);
        } else {
            auto array = static_cast<jobjectArray>(value);
            out = "[";
            for (jsize i = 0, n = env->GetArrayLength(array); i < n; ++i) {
                jobject item = env->GetObjectArrayElement(array, i);
                out += (i ? "|" : "") + show(item);
                env->DeleteLocalRef(item);
            }
            out += "]";
        }
        env->DeleteLocalRef(stringClass);
        return out;
    }

    JNIEnv *env = nullptr;

private:
    gridParms *gp_;
};

class JavaTest : public ClustexTest {
protected:
    void SetUp() override
    {
        ClustexTest::SetUp();
        gp = clustex(kernel, errors);
        ASSERT_NE(gp, nullptr);
        takeReports();
        instanceBaseline = live();
    }
    void TearDown() override
    {
        javaBridgeClassName = "com/zol/grid/provider/impl/Bridge";
        for (providerConn *conn : conns)
            gp->table.term(gp, conn);
        if (gp)
            destroy(gp);
        ClustexTest::TearDown();
    }

    // The init texts of a connection to a Java provider class, with the connection's options.
    static initTexts javaTexts(const std::u16string &options, const std::u16string &module = testProviderModule)
    {
        initTexts texts;
        texts.provider = u"Java";
        texts.host = u"";
        texts.user = u"";
        texts.module = module;
        texts.options = options;
        return texts;
    }
    vxStatus initWith(const initTexts &texts, providerConn **conn)
    {
        initParms parms = texts.record();
        return gp->table.init(gp, &parms, conn, errors);
    }
    // A connection the test keeps until its end.
    providerConn *connect(const std::u16string &options = u"", const std::u16string &module = testProviderModule)
    {
        providerConn *conn = nullptr;
        EXPECT_EQ(initWith(javaTexts(options, module), &conn), VX_OK);
        if (conn)
            conns.push_back(conn);
        return conn;
    }
    void term(providerConn *conn)
    {
        std::erase(conns, conn);
        gp->table.term(gp, conn);
    }

    // Ends the connection's status thread, so that the test makes the only status passes.
    void stopStatusThread(providerConn *conn)
    {
        eventPost(conn->stopEvent, 0);
        int32_t index = 0;
        ASSERT_EQ(waitForEvents(nullptr, 1, &conn->threadDoneEvent, &index, false, -1), VX_OK);
        conn->statusThread->ops->destroy(conn->statusThread);
        conn->statusThread = nullptr;
    }

    // The reports the test's error context received (status and text), then cleared.
    struct report {
        vxStatus status;
        int32_t severity;
        std::u16string text;
        bool operator==(const report &) const = default;
    };
    std::vector<report> takeRecords()
    {
        std::vector<report> out;
        for (int32_t i = 0, n = errors->ops->count(errors); i < n; ++i) {
            vxErrorRecord record{};
            if (errors->ops->get(errors, i, &record))
                out.push_back({record.status, record.severity,
                               std::u16string(record.text, static_cast<size_t>(record.textLength))});
        }
        errors->ops->clear(errors);
        return out;
    }

    // The "jvm:" lines written on the java logger.
    std::vector<std::u16string> jvmLines()
    {
        std::vector<std::u16string> out;
        for (const capturedLine &line : linesOf(u"App.vx.clustex.java"))
            if (line.text.starts_with(u"jvm:"))
                out.push_back(line.text);
        return out;
    }
    void clearLines()
    {
        std::lock_guard guard(mutex);
        lines.clear();
    }

    gridParms *gp = nullptr;
    int64_t instanceBaseline = 0;
    std::vector<providerConn *> conns;
};
