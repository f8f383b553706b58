// A Java provider's record made for the module name "java:CLASS", with the Java VM the instance needs for it,
// and its end (unloadClass), which ends the instance's use of the VM with the last Java provider.
#include <atomic>
#include <cstring>
#include <string>

#include "environment.h"
#include "javabridge.h"
#include "javaclass.h"

namespace {

constexpr char16_t javaPrefix[] = u"java:";
constexpr int32_t javaPrefixLength = 5;

// The bridge keeps one provider object per provider reference, for every instance of the process (they share the
// process's one VM): each Java provider's reference is its class name, '#' (which no class name holds) and a
// number of its own, so that no two providers share an object, and ending one ends none of the others' jobs or
// connections.
std::atomic<uint64_t> javaProvidersMade{0};

std::u16string referenceSuffix()
{
    std::string number = std::to_string(++javaProvidersMade);
    return u"#" + std::u16string(number.begin(), number.end());
}

// vxjava and the Java VM for the instance's first Java provider.
vxStatus startJava(gridParms *gp, vxErrorContext *errObj)
{
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "loadClass: loading vxjava");
    auto *ext = reinterpret_cast<vxJavaExt *>(kernelLoadExtension(gp->kernel, u"vxjava", 6, errObj));
    if (!ext) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "loadClass: Cannot load vxjava");
        return GRID_E_NO_MODULE;
    }
    // A VM that fails inside its own start (a heap too small for it, say) ends the process from within: the
    // options the VM takes from the environment are logged first, so that the log says what it started with.
    char16_t toolOptions[512] = {}, javaOptions[512] = {};
    int32_t length = 0;
    readEnvironmentText(gp->kernel, u"JAVA_TOOL_OPTIONS", toolOptions, sizeof toolOptions - 2, &length);
    readEnvironmentText(gp->kernel, u"_JAVA_OPTIONS", javaOptions, sizeof javaOptions - 2, &length);
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG,
            "loadClass: starting the Java VM, JAVA_TOOL_OPTIONS=\"%s\", _JAVA_OPTIONS=\"%s\"", toolOptions,
            javaOptions);
    JavaVM *vm = nullptr;
    jobject loader = nullptr;
    vxStatus status = javaStartVM(ext, errObj, &vm, &loader);
    if (status != VX_OK) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "loadClass: Cannot start the Java VM, status=0x%x", status);
        ext->header.release(&ext->header);
        return status;
    }
    gp->javaExt = &ext->header;
    gp->javaVM = vm;
    gp->classLoaderRef = loader;
    CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "loadClass: Java VM 0x%p started", vm);
    return VX_OK;
}

}  // namespace

bool isJavaModuleName(const char16_t *moduleName, int32_t length)
{
    return moduleName && length >= javaPrefixLength &&
           std::memcmp(moduleName, javaPrefix, sizeof(char16_t) * javaPrefixLength) == 0;
}

vxStatus loadClass(provider *prov, const char16_t *moduleName, int32_t moduleNameLength, vxErrorContext *errObj)
{
    gridParms *gp = prov->gridParms;
    const char16_t *className = moduleName + javaPrefixLength;
    int32_t classLength = moduleNameLength - javaPrefixLength;
    CLX_LOG(gp, AREA_INIT, VX_LOG_TRACE, "loadClass: Enter, class=%.*s", classLength, className);

    vxStatus status = VX_OK;
    char16_t *reference = nullptr;
    std::u16string suffix = referenceSuffix();
    int32_t referenceLength = classLength + static_cast<int32_t>(suffix.size());
    if (classLength <= 0) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "loadClass: No class named");
        status = GRID_E_BAD_PROVIDER_CLASS;
    } else if (!(reference = static_cast<char16_t *>(
                     poolAlloc(gp->pool, 2 * static_cast<size_t>(referenceLength) + 2, VX_POOL_ZERO)))) {
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "loadClass: Cannot allocate provider reference");
        status = VX_E_NOMEM;
    } else {
        std::memcpy(reference, className, 2 * static_cast<size_t>(classLength));
        std::memcpy(reference + classLength, suffix.data(), 2 * suffix.size());
        if (!gp->javaVM || !gp->javaExt)
            status = startJava(gp, errObj);
    }

    if (status == VX_OK) {
        prov->provRef = reference;
        prov->provRefLength = referenceLength;
        ++gp->jvmRefCnt;
        CLX_LOG(gp, AREA_INIT, VX_LOG_DEBUG, "loadClass: provider reference=\"%s\", jvmRefCnt=%d", reference,
                static_cast<int32_t>(gp->jvmRefCnt));
    } else if (reference) {
        poolFree(gp->pool, reference);
    }
    CLX_LOG(gp, AREA_INIT, VX_LOG_TRACE, "loadClass: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

void unloadClass(provider *prov, vxErrorContext *errObj)
{
    gridParms *gp = prov->gridParms;
    CLX_LOG(gp, AREA_UNLD, VX_LOG_TRACE, "unloadClass: Enter, jvmRefCnt=%d, provRef=\"%s\"",
            static_cast<int32_t>(gp->jvmRefCnt), refText(prov->provRef));
    vxStatus status = VX_OK;
    JNIEnv *env = nullptr;
    jstring reference = nullptr;
    jclass bridge = nullptr;

    if (gp->javaVM && gp->javaExt) {
        vxJavaExt *ext = javaExtOf(gp);
        int32_t attached =
            gp->classLoaderRef
                ? javaAttach(ext, ext->vmContext, &env, 0, static_cast<jobject>(gp->classLoaderRef))
                : javaVMOf(gp)->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr);
        if (attached < 0) {
            env = nullptr;
            status = VX_E_JAVA_VM;
        } else {
            javaDropLog(env);
            if (!prov->provRef) {
                CLX_LOG(gp, AREA_UNLD, VX_LOG_DEBUG, "unloadClass: no provider");
            } else if ((reference = javaNewString(gp, env, prov->provRef, prov->provRefLength))) {
                jmethodID terminate = nullptr;
                if (!(bridge = env->FindClass(javaBridgeClassName))) {
                    CLX_LOG(gp, AREA_UNLD, VX_LOG_DEBUG, "unloadClass: PROBLEM: cannot find bridge class");
                    env->ExceptionClear();
                    status = GRID_E_NO_BRIDGE_CLASS;
                } else if (!(terminate = env->GetStaticMethodID(bridge, bridgeTerminate.name,
                                                                bridgeTerminate.signature)) ||
                           env->ExceptionCheck()) {
                    CLX_LOG(gp, AREA_UNLD, VX_LOG_DEBUG, "unloadClass: PROBLEM: cannot find terminate");
                    env->ExceptionClear();
                    status = GRID_E_NO_BRIDGE_CLASS;
                } else {
                    // What terminate throws is dropped: the provider ends all the same.
                    env->CallStaticVoidMethod(bridge, terminate, reference);
                    env->ExceptionClear();
                }
            }
        }
    }

    if (prov->provRef) {
        CLX_LOG(gp, AREA_UNLD, VX_LOG_DEBUG, "unloadClass: releasing provider reference");
        poolFree(gp->pool, prov->provRef);
        prov->provRef = nullptr;
        prov->provRefLength = 0;
    }
    if (env && env->ExceptionCheck())
        status = javaExceptionToStatus(prov, env, errObj);

    bool last = false;
    if (gp->jvmRefCnt != 0)
        last = --gp->jvmRefCnt == 0;

    if (env) {
        CLX_LOG(gp, AREA_UNLD, VX_LOG_DEBUG, "unloadClass: deleting references & detaching thread");
        javaDrainLog(env, gp);
        if (reference)
            env->DeleteLocalRef(reference);
        if (bridge)
            env->DeleteLocalRef(bridge);
        if (last && gp->classLoaderRef) {
            CLX_LOG(gp, AREA_UNLD, VX_LOG_DEBUG, "unloadClass: deleting class loader reference");
            env->DeleteGlobalRef(static_cast<jobject>(gp->classLoaderRef));
            gp->classLoaderRef = nullptr;
        }
        javaVMOf(gp)->DetachCurrentThread();
    }
    if (last) {
        if (gp->javaVM) {
            CLX_LOG(gp, AREA_UNLD, VX_LOG_DEBUG, "unloadClass: killing jvm");
            javaVMOf(gp)->DestroyJavaVM();
            gp->javaVM = nullptr;
        }
        if (gp->javaExt) {
            CLX_LOG(gp, AREA_UNLD, VX_LOG_DEBUG, "unloadClass: unloading vxjava");
            gp->javaExt->release(gp->javaExt);
            gp->javaExt = nullptr;
        }
    }
    CLX_LOG(gp, AREA_UNLD, VX_LOG_TRACE, "unloadClass: Exit, status=0x%x (%s)", status, statusText(status));
}
