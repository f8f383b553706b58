// The process's Java VM: its library, its start on a thread of its own, the handle vxjava gives out, and nested
// attaching.
#include "vm.h"

#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace javavm {
namespace {

using CreateFn = jint (*)(JavaVM **, void **, void *);
using CreatedFn = jint (*)(JavaVM **, jsize, jsize *);

// Attaches this extension made on the calling thread and not yet undone, and whether the outermost one attached
// the thread (a thread the VM knew already is never detached here).
thread_local int attachDepth = 0;
thread_local bool attachedHere = false;

// stat follows symbolic links, so a link to a regular file counts as a file.
bool isFile(const std::string &path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A path without '/' gives "."; "/usr/bin/java" gives "/usr/bin".
std::string folderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The folder of this module.
std::string moduleFolder()
{
    Dl_info info{};
    // dladdr on a function of this module reports the path of the shared object that holds it;
    // when it cannot, the current folder stands in.
    if (!dladdr(reinterpret_cast<void *>(&moduleFolder), &info) || !info.dli_fname)
        return ".";
    return folderOf(info.dli_fname);
}

// The JDK `java` on PATH belongs to: the folder above the bin folder of its real path.
std::string defaultJavaHome()
{
    std::string path = setting("PATH");
    // start <= size lets an empty last entry after a trailing ':' be read; "a::b" yields "a", ""
    // (skipped) and "b", and start = size + 1 ends the loop.
    for (size_t start = 0; start <= path.size();) {
        size_t colon = path.find(':', start);
        std::string folder = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        start = colon == std::string::npos ? path.size() + 1 : colon + 1;
        if (folder.empty())
            continue;
        char real[PATH_MAX];
        // realpath resolves links, so a PATH entry /usr/bin whose java links to /opt/jdk/bin/java
        // gives the home /opt/jdk, two folders up.
        if (isFile(folder + "/java") && realpath((folder + "/java").c_str(), real))
            return folderOf(folderOf(real));
    }
    return "/usr/lib/jvm/default-java";
}

// libjvm of JAVA_HOME, else of the default JDK. It stays loaded for the life of the process.
Failure loadLibrary(ProcessVM &vm)
{
    std::string home = setting("JAVA_HOME");
    if (home.empty())
        home = defaultJavaHome();
    std::string path = home + "/lib/server/libjvm.so";
    if (!isFile(path))
        return {VX_E_NOT_FOUND, "no Java VM library " + path};
    // Clearing dlerror first makes the dlerror after a failed dlopen report this call and not an
    // older one; RTLD_NODELETE keeps the library mapped even if it is closed.
    dlerror();
    vm.library = dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
    if (!vm.library) {
        const char *why = dlerror();
        return {VX_E_JAVA_VM, path + ": " + (why ? why : "cannot load")};
    }
    return {};
}

// The class path: the bridge jar, then VX_JAVA_CLASSPATH.
Failure classPath(std::string &out)
{
    // With the module in a lib folder, lib/../share/java/gridbridge.jar is the share folder beside
    // it; the jar must exist or the VM is not started.
    std::string jar = moduleFolder() + "/../share/java/gridbridge.jar";
    if (!isFile(jar))
        return {VX_E_NOT_FOUND, "no bridge jar " + jar};
    out = jar;
    std::string more = setting("VX_JAVA_CLASSPATH");
    // ';' becomes ':', so both separators work in VX_JAVA_CLASSPATH.
    for (char &c : more)
        if (c == ';')
            c = ':';
    if (!more.empty())
        out += ":" + more;
    return {};
}

// Lives on createVM's stack and is handed to the creating thread, which writes vm and result;
// createVM reads them only after the join.
struct CreateRequest {
    CreateFn create;
    std::vector<std::string> options;
    JavaVM *vm = nullptr;
    jint result = JNI_ERR;
};

// The VM starts on a thread of its own with a full-size stack, as the Java launcher starts it; that thread
// detaches before it ends.
void *createOnThread(void *argument)
{
    auto *request = static_cast<CreateRequest *>(argument);
    std::vector<JavaVMOption> options(request->options.size());
    for (size_t i = 0; i < options.size(); ++i)
        options[i].optionString = const_cast<char *>(request->options[i].c_str());
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_10;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    // An option the VM does not know makes the start fail instead of being skipped.
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv *env = nullptr;
    request->result = request->create(&request->vm, reinterpret_cast<void **>(&env), &args);
    // The creating thread leaves the VM before it ends, so the VM does not keep a finished thread
    // attached.
    if (request->result == JNI_OK)
        request->vm->DetachCurrentThread();
    return nullptr;
}

Failure createVM(ProcessVM &vm)
{
    auto created = reinterpret_cast<CreatedFn>(dlsym(vm.library, "JNI_GetCreatedJavaVMs"));
    auto create = reinterpret_cast<CreateFn>(dlsym(vm.library, "JNI_CreateJavaVM"));
    if (!created || !create)
        return {VX_E_JAVA_VM, "the Java VM library lacks its invocation functions"};
    // A VM that the host started already is joined, not started again.
    JavaVM *running = nullptr;
    jsize count = 0;
    // When the host started a VM already, the first one reported is used and no class path or
    // options apply.
    if (created(&running, 1, &count) == JNI_OK && count > 0) {
        vm.real = running;
        return {};
    }
    CreateRequest request{create, {}};
    std::string path;
    if (Failure failed = classPath(path); failed.status != VX_OK)
        return failed;
    request.options = {"-Djava.class.path=" + path, "-Xrs", "-XX:+UseSerialGC", "-XX:-UsePerfData"};

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 8u << 20 is 8 MiB of stack for the thread that creates the VM.
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, createOnThread, &request);
    pthread_attr_destroy(&attributes);
    if (started != 0)
        return {VX_E_JAVA_VM, "cannot start a thread for the Java VM"};
    pthread_join(thread, nullptr);
    if (request.result != JNI_OK)
        return {VX_E_JAVA_VM, "the Java VM did not start (JNI error " + std::to_string(request.result) + ")"};
    vm.real = request.vm;
    return {};
}

// ------------------------------------------------------------------------------- the handle's operations

jint attachNested(ProcessVM &vm, JNIEnv **env, bool daemon)
{
    // Nesting on one thread: attach (depth 1, attaches), attach (2), detach (1, nothing), detach
    // (0, detaches only when attachedHere).
    if (attachDepth > 0) {
        ++attachDepth;
        return vm.real->GetEnv(reinterpret_cast<void **>(env), JNI_VERSION_10);
    }
    jint known = vm.real->GetEnv(reinterpret_cast<void **>(env), JNI_VERSION_10);
    // A thread the VM knows already is used as it is; attachedHere false keeps the outermost
    // detach from detaching it.
    if (known == JNI_OK) {
        attachedHere = false;
    } else {
        JavaVMAttachArgs args{JNI_VERSION_10, nullptr, nullptr};
        jint attached = daemon ? vm.real->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(env), &args)
                               : vm.real->AttachCurrentThread(reinterpret_cast<void **>(env), &args);
        if (attached != JNI_OK)
            return attached;
        attachedHere = true;
    }
    // The depth becomes 1 only after a successful attach, so a failed attach leaves the thread's
    // count at 0.
    attachDepth = 1;
    return JNI_OK;
}

jint JNICALL handleDestroy(JavaVM *)
{
    ProcessVM &vm = processVM();
    std::lock_guard guard(vm.mutex);
    // More DestroyJavaVM calls than handles given out fail, and the VM is never destroyed.
    if (vm.users == 0)
        return JNI_ERR;
    --vm.users;
    return JNI_OK;
}

jint JNICALL handleAttach(JavaVM *, void **env, void *)
{
    return attachNested(processVM(), reinterpret_cast<JNIEnv **>(env), false);
}

jint JNICALL handleAttachDaemon(JavaVM *, void **env, void *)
{
    return attachNested(processVM(), reinterpret_cast<JNIEnv **>(env), true);
}

jint JNICALL handleDetach(JavaVM *)
{
    ProcessVM &vm = processVM();
    // At depth 0 this extension has no count for the thread, so the detach goes straight to the
    // VM.
    if (attachDepth == 0)
        return vm.real->DetachCurrentThread();
    if (--attachDepth > 0 || !attachedHere)
        return JNI_OK;
    attachedHere = false;
    return vm.real->DetachCurrentThread();
}

jint JNICALL handleGetEnv(JavaVM *, void **env, jint version)
{
    // GetEnv passes through without touching the nesting count.
    return processVM().real->GetEnv(env, version);
}

}  // namespace

ProcessVM &processVM()
{
    // A function-local static is built once, even when several threads reach it first at the same
    // time.
    static ProcessVM vm;
    return vm;
}

Failure ensureVM(ProcessVM &vm)
{
    // threadClass is set last, so a start that failed partway runs again on the next call;
    // createVM then joins the VM that runs.
    if (vm.real && vm.threadClass)
        return {};
    if (!vm.library)
        if (Failure failed = loadLibrary(vm); failed.status != VX_OK)
            return failed;
    if (Failure failed = createVM(vm); failed.status != VX_OK)
        return failed;

    // Table entries not set here stay null from its zero-initialization; callers get the handle,
    // never vm.real.
    vm.functions.DestroyJavaVM = handleDestroy;
    vm.functions.AttachCurrentThread = handleAttach;
    vm.functions.DetachCurrentThread = handleDetach;
    vm.functions.GetEnv = handleGetEnv;
    vm.functions.AttachCurrentThreadAsDaemon = handleAttachDaemon;
    // The handle points at the table inside the same static ProcessVM, so both stay valid for the
    // life of the process.
    vm.handle.functions = &vm.functions;

    JNIEnv *env = nullptr;
    // The attach and the handleDetach below keep the thread's nesting count balanced; a thread
    // attached by this extension already is not detached.
    if (attachNested(vm, &env, false) != JNI_OK)
        return {VX_E_JAVA_VM, "cannot attach to the Java VM"};
    jclass thread = env->FindClass("java/lang/Thread");
    if (thread) {
        vm.currentThread = env->GetStaticMethodID(thread, "currentThread", "()Ljava/lang/Thread;");
        vm.setContextClassLoader = env->GetMethodID(thread, "setContextClassLoader", "(Ljava/lang/ClassLoader;)V");
        vm.threadClass = static_cast<jclass>(env->NewGlobalRef(thread));
        env->DeleteLocalRef(thread);
    }
    // A failed FindClass or method lookup leaves a pending exception, which must be cleared before
    // the thread detaches.
    env->ExceptionClear();
    handleDetach(&vm.handle);
    if (!vm.threadClass || !vm.currentThread || !vm.setContextClassLoader)
        return {VX_E_JAVA_VM, "the Java VM has no usable java.lang.Thread"};
    return {};
}

Failure systemClassLoader(ProcessVM &vm, jobject *loader)
{
    JNIEnv *env = nullptr;
    if (attachNested(vm, &env, false) != JNI_OK)
        return {VX_E_JAVA_VM, "cannot attach to the Java VM"};
    Failure result;
    jclass loaders = env->FindClass("java/lang/ClassLoader");
    jmethodID system = loaders ? env->GetStaticMethodID(loaders, "getSystemClassLoader", "()Ljava/lang/ClassLoader;")
                               : nullptr;
    jobject found = system ? env->CallStaticObjectMethod(loaders, system) : nullptr;
    *loader = found && !env->ExceptionCheck() ? env->NewGlobalRef(found) : nullptr;
    if (!*loader)
        result = {VX_E_JAVA_VM, "the Java VM has no system class loader"};
    env->ExceptionClear();
    if (found)
        env->DeleteLocalRef(found);
    if (loaders)
        env->DeleteLocalRef(loaders);
    // Undoes the attach above, so the count on the calling thread ends where it started.
    handleDetach(&vm.handle);
    return result;
}

int32_t attachThread(ProcessVM &vm, JNIEnv **env, jobject classLoader)
{
    // Before ensureVM has succeeded there is no VM to attach to.
    if (!vm.real)
        return JNI_EDETACHED;
    jint attached = attachNested(vm, env, false);
    if (attached != JNI_OK)
        return attached;
    if (classLoader) {
        // Uses the Thread class and methods that ensureVM looked up; they are needed only when a
        // class loader is given.
        jobject thread = (*env)->CallStaticObjectMethod(vm.threadClass, vm.currentThread);
        if (thread) {
            (*env)->CallVoidMethod(thread, vm.setContextClassLoader, classLoader);
            (*env)->DeleteLocalRef(thread);
        }
        // A Java exception undoes this call's attach and reports JNI_ERR; on success the thread
        // stays attached until the caller detaches it.
        if ((*env)->ExceptionCheck()) {
            (*env)->ExceptionClear();
            handleDetach(&vm.handle);
            return JNI_ERR;
        }
    }
    return JNI_OK;
}

}  // namespace javavm
