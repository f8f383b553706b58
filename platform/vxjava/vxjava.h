/*
 * vxjava: the Java VM extension, as its callers see it.
 *
 * Load it with kernelLoadExtension(kernel, u"vxjava", 6, errObj). javaStartVM
 * starts the process's one Java VM, or joins it when it runs already: a VM
 * cannot start twice in a process, so it lives until the process ends. Its
 * class path is the bridge jar (share/java/gridbridge.jar beside the module's
 * lib folder) followed by the setting VX_JAVA_CLASSPATH (a list separated by
 * ';' or ':'), read when the VM starts; the VM is found through JAVA_HOME, else
 * the default JDK (the one `java` on PATH belongs to). The VM reduces its use
 * of signals (-Xrs), so that the host keeps its own handling of Ctrl-C.
 *
 * The VM handle javaStartVM gives is the standard JNI invocation interface
 * with two rules of this extension: DestroyJavaVM ends the handle's use of the
 * VM, not the VM; and attaching nests: an attach (javaAttach or
 * AttachCurrentThread) of a thread that this extension attached already only
 * counts, and DetachCurrentThread detaches when the count falls to 0, so a
 * Java call made from inside another one on the same thread keeps the outer
 * one's JNIEnv.
 */
#ifndef VXJAVA_H
#define VXJAVA_H

#include <jni.h>

#include "vxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxJavaExt vxJavaExt;

struct vxJavaExt {
    vxExtension header;
    /* The process's VM, as javaAttach takes it. */
    void *vmContext;
    /*
     * Starts the VM, or joins it. *vm receives the VM handle, *classLoader a
     * new global reference to the class loader of the bridge classes (the
     * caller deletes it). VX_E_NOT_FOUND when no VM library is found,
     * VX_E_JAVA_VM when the VM does not start; both reported on errObj (or
     * the kernel's default error context).
     */
    vxStatus (*startVM)(vxJavaExt *, vxErrorContext *errObj, JavaVM **vm, jobject *classLoader);
    /*
     * Attaches the calling thread to the VM and makes classLoader (when not
     * NULL) its context class loader. 0 with *env set, or a negative JNI
     * error. flags: 0.
     */
    int32_t (*attach)(vxJavaExt *, void *vmContext, JNIEnv **env, int32_t flags, jobject classLoader);
};

static inline vxStatus javaStartVM(vxJavaExt *x, vxErrorContext *e, JavaVM **vm, jobject *loader)
{ return x->startVM(x, e, vm, loader); }
static inline int32_t javaAttach(vxJavaExt *x, void *context, JNIEnv **env, int32_t flags, jobject loader)
{ return x->attach(x, context, env, flags, loader); }

#ifdef __cplusplus
}
#endif

#endif
