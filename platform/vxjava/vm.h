// The process's Java VM as vxjava holds it: the VM library, the VM, the handle it gives out, and what attaching
// needs.
#pragma once

#include <mutex>
#include <string>

#include "vxjava.h"

namespace javavm {

struct ProcessVM {
    std::mutex mutex;
    void *library = nullptr;                 // libjvm, never unloaded
    JavaVM *real = nullptr;                  // the VM itself
    JNIInvokeInterface_ functions{};         // the handle's table
    JavaVM handle{};                         // what callers get
    jclass threadClass = nullptr;            // java.lang.Thread, a global reference
    jmethodID currentThread = nullptr;
    jmethodID setContextClassLoader = nullptr;
    int64_t users = 0;                       // handles given out and not destroyed
};

ProcessVM &processVM();

// What went wrong, for the report: a status and a line of detail.
struct Failure {
    vxStatus status = VX_OK;
    std::string detail;
};

// Starts the VM or joins the one that runs; fills vm.real and what attaching needs.
Failure ensureVM(ProcessVM &vm);

// Attaches the calling thread (nesting), and sets the context class loader when one is given.
int32_t attachThread(ProcessVM &vm, JNIEnv **env, jobject classLoader);

// A global reference to the VM's system class loader, the one that loads the bridge classes.
Failure systemClassLoader(ProcessVM &vm, jobject *loader);

// An environment setting; empty when not set.
std::string setting(const char *name);

}  // namespace javavm
