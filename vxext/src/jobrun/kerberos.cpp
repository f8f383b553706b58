// The clean-up of the user's Kerberos credential cache file that the master made for this run.
#include "jobrun.h"
#include "vxfileio.h"
#include "vxtext.h"

void krb5DeleteCC(jobRunContext *context)
{
    char16_t value[2048];
    int32_t bytes = sizeof value;
    if (kernelGetOption(context->kernel, u"OSENV.KRB5CCNAME", 16, VX_OPTION_TEXT, value, &bytes) != VX_OK) {
        JR_LOG(context, VX_LOG_DEBUG, "JOBRUN: KRB5CCNAME not set");
        return;
    }
    int32_t length = bytes / 2;
    if (length == 0) {
        JR_LOG(context, VX_LOG_DEBUG, "JOBRUN: KRB5CCNAME is zero length");
        return;
    }
    if (findText(value, length, u"FILE:", 5) != 0) {
        JR_LOG(context, VX_LOG_DEBUG, "JOBRUN: KRB5CCNAME does not start with FILE:");
        return;
    }
    if (findText(value, length, u"krb5cc_zolgrid", 14) < 0) {
        JR_LOG(context, VX_LOG_DEBUG, "JOBRUN: KRB5CCNAME does not contain krb5cc_zolgrid");
        return;
    }
    auto *fileExt = reinterpret_cast<vxFileExt *>(kernelLoadExtension(context->kernel, u"vxfileio", 8, nullptr));
    if (!fileExt) {
        JR_LOG(context, VX_LOG_DEBUG, "JOBRUN: Could not load VXFILEIO");
        return;
    }
    // Only a cache that lies in a folder of this user's own, where no one else can have put it.
    if (fileFolderIsPrivate(fileExt, value + 5, length - 5) != VX_OK) {
        JR_LOG(context, VX_LOG_DEBUG, "JOBRUN: KRB5CCNAME is not in a folder of this user's own");
        fileExt->header.release(&fileExt->header);
        return;
    }
    fileInfo info{};
    if (fileDelete(fileExt, value + 5, length - 5, &info) == VX_OK)
        JR_LOG(context, VX_LOG_DEBUG, "JOBRUN: Deleted >%.*s<", length - 5, value + 5);
    else
        JR_LOG(context, VX_LOG_DEBUG, "JOBRUN: Could not delete >%.*s<", length - 5, value + 5);
    fileExt->header.release(&fileExt->header);
}
