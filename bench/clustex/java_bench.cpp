// Java providers through clustex, on the real Java VM and the test provider:
//   JavaStatusPass/1000/S  one status pass over 1,000 tracked jobs: one "getChangedJobs" call, then a read of
//                          each changed job (getJobStatus; getJobHost too when S is 2, running), each job moved on;
//   BridgeCallFrame        one Java operation (getCapabilities): attach, log drop, call, drain, detach;
//   AttachDetach           the frame's attach and detach alone;
//   DirectJniCall          the same bridge method called on a thread that stays attached, with the class, the
//                          method and the arguments made once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_grid.h"
#include "hostops.h"
#include "javabridge.h"

namespace {

// A connection to the test provider with the given options, without a status thread: only the passes a
// benchmark makes itself are measured.
class JavaGrid : public BenchGrid {
public:
    explicit JavaGrid(const std::u16string &options)
        : BenchGrid(testProvider(), u"java:com.zol.grid.provider.test.TestProvider", options)
    {
        if (!conn)
            return;
        eventPost(conn->stopEvent, 0);
        int32_t index = 0;
        waitForEvents(nullptr, 1, &conn->threadDoneEvent, &index, false, -1);
        conn->statusThread->ops->destroy(conn->statusThread);
        conn->statusThread = nullptr;
    }
    ~JavaGrid()
    {
        for (job *jb : jobs)
            end(jb);
    }

    bool startJobs(int count)
    {
        for (int i = 0; i < count; ++i) {
            job *made = nullptr;
            if (gp->table.startJobCB(gp, conn, &parms, &ignore, nullptr, &made, errors) != VX_OK)
                return false;
            jobs.push_back(made);
        }
        return true;
    }

    std::vector<job *> jobs;

private:
    // The bridge and the test provider's jar for the VM; the provider's name.
    static std::u16string testProvider()
    {
        setenv("VX_PATHLIST", VX_LIB_DIR, 1);
        setenv("VX_JAVA_CLASSPATH", VX_SHARE_DIR "/java/gridtestprovider.jar", 1);
        return u"Java";
    }
    static void ignore(int32_t, jobCallbackInfo *) {}
};

void JavaStatusPass(benchmark::State &state)
{
    std::u16string options = u"getJobStatus=value:" + std::u16string(1, static_cast<char16_t>(u'0' + state.range(1)));
    JavaGrid grid(options);
    if (!grid.conn || !grid.startJobs(static_cast<int>(state.range(0)))) {
        state.SkipWithError("no Java provider connection");
        return;
    }
    for (auto _ : state) {
        providerLockGuard lock(grid.conn->provider);
        javaJobStatusCheck(grid.conn);
    }
    state.counters["jobs"] = static_cast<double>(state.range(0));
}
BENCHMARK(JavaStatusPass)->Args({1000, 1})->Args({1000, 2})->Unit(benchmark::kMillisecond);

void BridgeCallFrame(benchmark::State &state)
{
    JavaGrid grid(u"");
    if (!grid.conn) {
        state.SkipWithError("no Java provider connection");
        return;
    }
    uint8_t capabilities[4];
    for (auto _ : state)
        benchmark::DoNotOptimize(javaGetCapabilities(grid.conn, capabilities, nullptr));
}
BENCHMARK(BridgeCallFrame)->Unit(benchmark::kMicrosecond);

void AttachDetach(benchmark::State &state)
{
    JavaGrid grid(u"");
    if (!grid.conn) {
        state.SkipWithError("no Java provider connection");
        return;
    }
    vxJavaExt *ext = javaExtOf(grid.gp);
    for (auto _ : state) {
        JNIEnv *env = nullptr;
        javaAttach(ext, ext->vmContext, &env, 0, static_cast<jobject>(grid.gp->classLoaderRef));
        javaVMOf(grid.gp)->DetachCurrentThread();
    }
}
BENCHMARK(AttachDetach)->Unit(benchmark::kMicrosecond);

void DirectJniCall(benchmark::State &state)
{
    JavaGrid grid(u"");
    if (!grid.conn) {
        state.SkipWithError("no Java provider connection");
        return;
    }
    gridParms *gp = grid.gp;
    vxJavaExt *ext = javaExtOf(gp);
    JNIEnv *env = nullptr;
    javaAttach(ext, ext->vmContext, &env, 0, static_cast<jobject>(gp->classLoaderRef));
    jclass bridge = env->FindClass(javaBridgeClassName);
    jmethodID method = env->GetStaticMethodID(bridge, bridgeGetCapabilities.name, bridgeGetCapabilities.signature);
    provider *prov = grid.conn->provider;
    jstring reference = javaNewString(gp, env, prov->provRef, prov->provRefLength);
    jstring connection = javaNewString(gp, env, grid.conn->connRef, grid.conn->connRefLength);
    for (auto _ : state) {
        jobject answer = env->CallStaticObjectMethod(bridge, method, reference, connection);
        env->DeleteLocalRef(answer);
    }
    for (jobject local : {static_cast<jobject>(reference), static_cast<jobject>(connection),
                          static_cast<jobject>(bridge)})
        env->DeleteLocalRef(local);
    javaVMOf(gp)->DetachCurrentThread();
}
BENCHMARK(DirectJniCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
