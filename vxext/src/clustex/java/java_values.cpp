// clustex's values as Java values and back: Strings, String arrays, the job map.
#include <cstring>
#include <initializer_list>

#include "javabridge.h"

namespace {

// A UTF-16 text of a jobDesc in its UTF-16 form.
const char16_t *unitsOf(const providerText &text) { return reinterpret_cast<const char16_t *>(text.text); }

// One key of the job map and where its value comes from: a text, a list, or a flag.
struct jobMapKey {
    const char16_t *key;
    // False leaves the key out of the map altogether, rather than putting an empty value.
    bool present;
    // Set for a value made as one String; with text and list both null the value is the flag
    // String "1".
    const providerText *text;
    // Set, with count, for a value made as a String array.
    const providerText *list;
    int32_t count;
};

bool hasText(const providerText &text) { return text.length != 0 && text.text != nullptr; }

}  // namespace

// Makes a Java String of length UTF-16 units. Null text or a length of zero or less gives null,
// which callers count as out of memory. Without transcoding the units go straight to NewString;
// otherwise they go through gp->kernelToUtf16 into a zeroed pool buffer, which is freed before
// return.
jstring javaNewString(gridParms *gp, JNIEnv *env, const char16_t *text, int32_t length)
{
    if (!text || length <= 0)
        return nullptr;
    if (!gp->utf16TranscodingNeeded)
        return env->NewString(reinterpret_cast<const jchar *>(text), length);

    int32_t size = 0;
    vxNls *nls = gp->kernel->ops->nls(gp->kernel);
    // The converted size is asked for first so the buffer can be sized; a failure or a negative
    // size gives null.
    if (nlsConvertedSize(nls, VX_ENC_UTF16, text, 2 * length, VX_ENC_UTF16, &size) != VX_OK || size < 0)
        return nullptr;
    auto *buffer = static_cast<char16_t *>(poolAlloc(gp->pool, static_cast<size_t>(size) + 4, VX_POOL_ZERO));
    if (!buffer)
        return nullptr;
    int32_t produced = 0;
    jstring made = nullptr;
    if (transcode(gp->kernelToUtf16, text, 2 * length, buffer, size, &produced, 0) == VX_OK)
        made = env->NewString(reinterpret_cast<const jchar *>(buffer), length);
    poolFree(gp->pool, buffer);
    return made;
}

// Copies a non-null Java String into a zeroed pool buffer one unit longer than the string, so the
// text ends in a zero: a 5-unit String takes 12 bytes. *text and *length are written only on
// VX_OK, and the caller frees *text with poolFree.
vxStatus javaStringToText(gridParms *gp, JNIEnv *env, jstring string, char16_t **text, int32_t *length)
{
    const jchar *chars = env->GetStringChars(string, nullptr);
    if (!chars)
        return VX_E_NOMEM;
    jsize count = env->GetStringLength(string);
    size_t bytes = 2 * static_cast<size_t>(count);
    vxStatus status = VX_OK;
    auto *buffer = static_cast<char16_t *>(poolAlloc(gp->pool, bytes + 2, VX_POOL_ZERO));
    if (!buffer) {
        status = VX_E_NOMEM;
    } else if (gp->utf16TranscodingNeeded) {
        int32_t produced = 0;
        status = transcode(gp->utf16ToKernel, chars, static_cast<int32_t>(bytes), buffer, static_cast<int32_t>(bytes),
                           &produced, 0);
        if (status != VX_OK) {
            poolFree(gp->pool, buffer);
            buffer = nullptr;
        }
    } else {
        std::memcpy(buffer, chars, bytes);
    }
    if (status == VX_OK) {
        *text = buffer;
        *length = static_cast<int32_t>(count);
    }
    // The chars are released on every path once GetStringChars succeeded.
    env->ReleaseStringChars(string, chars);
    return status;
}

// Makes a String[] of count elements from items. Every slot starts as an empty String, then each
// item replaces its own; the first item without text stops the loop with VX_E_JAVA_NOMEM. *array
// is set only on VX_OK, a count of 0 giving an empty array, and any exception left is cleared, so
// callers see only the status.
vxStatus javaNewStringArray(gridParms *gp, JNIEnv *env, const providerText *items, int32_t count,
                            jobjectArray *array)
{
    jclass stringClass = env->FindClass("java/lang/String");
    if (!stringClass) {
        // FindClass leaves an exception pending when it fails; clearing it keeps it from reaching
        // the caller.
        env->ExceptionClear();
        return VX_E_JAVA_VM;
    }
    vxStatus status = VX_OK;
    jobjectArray made = nullptr;
    jstring empty = env->NewStringUTF("");
    if (!empty)
        status = VX_E_JAVA_NOMEM;
    else if (!(made = env->NewObjectArray(count, stringClass, empty)))
        status = VX_E_JAVA_VM;

    for (int32_t i = 0; status == VX_OK && i < count; ++i) {
        jstring element = hasText(items[i]) ? javaNewString(gp, env, unitsOf(items[i]), items[i].length) : nullptr;
        if (!element) {
            status = VX_E_JAVA_NOMEM;   // an empty item, too
            break;
        }
        env->SetObjectArrayElement(made, i, element);
        if (env->ExceptionCheck())
            status = VX_E_JAVA_VM;
        // The array holds the element now, so its local reference can go at once.
        env->DeleteLocalRef(element);
    }

    if (env->ExceptionCheck())
        env->ExceptionClear();
    if (status == VX_OK)
        *array = made;
    else if (made)
        env->DeleteLocalRef(made);
    if (empty)
        env->DeleteLocalRef(empty);
    env->DeleteLocalRef(stringClass);
    return status;
}

// Builds a java.util.HashMap from desc: each present field becomes one entry, texts as Strings,
// lists as String arrays and flags as "1". Entries stop at the first failure. *map is set once the
// HashMap exists, even if a later step fails, and an exception still pending at the end goes
// through javaExceptionToStatus into errObj.
vxStatus javaNewJobMap(provider *prov, JNIEnv *env, const jobDesc *desc, jobject *map, vxErrorContext *errObj)
{
    gridParms *gp = prov->gridParms;
    vxStatus status = VX_OK;
    jmethodID put = nullptr;
    jclass mapClass = env->FindClass("java/util/HashMap");
    jmethodID create = mapClass ? env->GetMethodID(mapClass, "<init>", "()V") : nullptr;
    jobject made = create && !env->ExceptionCheck() ? env->NewObject(mapClass, create) : nullptr;
    if (!made)
        status = VX_E_JAVA_VM;
    else
        *map = made;   // the caller deletes it in every case
    if (status == VX_OK) {
        put = env->GetMethodID(mapClass, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
        if (!put || env->ExceptionCheck())
            status = VX_E_JAVA_VM;
    }

    // A desc with jobName and command set and only JOBDESC_BATCH among its flags gives three
    // entries: ZOL-JobName, ZOL-Command and ZOL-IsBatchJob with value "1".
    const jobMapKey keys[] = {
        {u"ZOL-JobName", hasText(desc->jobName), &desc->jobName, nullptr, 0},
        {u"ZOL-Command", hasText(desc->command), &desc->command, nullptr, 0},
        {u"ZOL-Arguments", desc->arguments && desc->argumentCount, nullptr, desc->arguments, desc->argumentCount},
        {u"ZOL-Resources", desc->resources && desc->resourceCount, nullptr, desc->resources, desc->resourceCount},
        {u"ZOL-JobOpts", hasText(desc->jobOptions), &desc->jobOptions, nullptr, 0},
        {u"ZOL-ARM4Corr", hasText(desc->armCorrelator), &desc->armCorrelator, nullptr, 0},
        {u"ZOL-IsRestartJob", (desc->flags & JOBDESC_RESTART) != 0, nullptr, nullptr, 0},
        {u"ZOL-IsBatchJob", (desc->flags & JOBDESC_BATCH) != 0, nullptr, nullptr, 0},
        {u"ZOL-IsMpiJob", (desc->flags & JOBDESC_MPI) != 0, nullptr, nullptr, 0},
        {u"ZOL-StageInList", desc->stageIn && desc->stageInCount, nullptr, desc->stageIn, desc->stageInCount},
        {u"ZOL-StageOutList", desc->stageOut && desc->stageOutCount, nullptr, desc->stageOut, desc->stageOutCount},
        {u"ZOL-HostList", desc->hosts && desc->hostCount, nullptr, desc->hosts, desc->hostCount},
    };
    for (const jobMapKey &entry : keys) {
        if (status != VX_OK)
            break;
        if (!entry.present)
            continue;
        jstring key = javaNewString(gp, env, entry.key, textLength(entry.key));
        jobject value = nullptr;
        if (!key) {
            status = VX_E_JAVA_NOMEM;
        } else if (entry.text) {
            const char16_t *text = unitsOf(*entry.text);
            if (!(value = javaNewString(gp, env, text, textLength(text))))
                status = VX_E_JAVA_NOMEM;
        } else if (entry.list) {
            jobjectArray list = nullptr;
            status = javaNewStringArray(gp, env, entry.list, entry.count, &list);
            value = list;
        } else if (!(value = javaNewString(gp, env, u"1", 1))) {
            status = VX_E_JAVA_NOMEM;
        }
        jobject previous = nullptr;
        if (status == VX_OK) {
            // put answers the value it replaced, null for a new key, and that reference is deleted
            // too.
            previous = env->CallObjectMethod(made, put, key, value);
            if (env->ExceptionCheck())
                status = VX_E_JAVA_VM;
        }
        // Each entry clears its own exception, so the check after the loop sees only one left by
        // the steps before it.
        if (env->ExceptionCheck())
            env->ExceptionClear();
        for (jobject local : {previous, static_cast<jobject>(key), value})
            if (local)
                env->DeleteLocalRef(local);
    }

    if (env->ExceptionCheck())
        status = javaExceptionToStatus(prov, env, errObj);
    if (mapClass)
        env->DeleteLocalRef(mapClass);
    return status;
}
