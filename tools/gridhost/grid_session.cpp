#include "grid_session.h"

#include <algorithm>

namespace gridhost {

const char16_t *Texts::keep(const std::string &text, int32_t &length)
{
    all.push_back(toUtf16(text));
    length = static_cast<int32_t>(all.back().size());
    return all.back().empty() ? nullptr : all.back().data();
}

void Texts::wipe()
{
    for (std::u16string &text : all)
        std::fill(text.begin(), text.end(), u'\0');
}

GridSession::~GridSession()
{
    if (gp_ && conn_)
        gp_->table.term(gp_, conn_);
}

bool GridSession::open()
{
    vxExtension *ext = host_.clustex();
    if (!ext) {
        host_.printCommandFailure(command_, "clustex cannot be loaded", VX_E_NOT_FOUND);
        return false;
    }
    gp_ = reinterpret_cast<gridParms *>(ext->self ? ext->self : ext);
    const GlobalOptions &o = host_.options;
    // The password came from the environment variable the user named (takePassword), never from the command line.
    Texts texts;
    initParms parms{};
    parms.size = sizeof parms;
    parms.providerName = texts.keep(o.provider, parms.providerNameLength);
    parms.serverHost = texts.keep(o.host, parms.serverHostLength);
    parms.serverPort = o.port;
    parms.userName = texts.keep(o.user, parms.userNameLength);
    parms.password = texts.keep(o.password, parms.passwordLength);
    parms.moduleName = texts.keep(o.module, parms.moduleNameLength);
    parms.timeout = o.timeout;
    parms.options = texts.keep(o.options, parms.optionsLength);
    // init keeps copies of what it needs: the texts, the password among them, are wiped as soon as it returns.
    vxStatus status = gp_->table.init(gp_, &parms, &conn_, host_.errors());
    texts.wipe();
    if (status != VX_OK) {
        conn_ = nullptr;
        host_.printCommandFailure(command_, "init", status);
        return false;
    }
    return true;
}

}  // namespace gridhost
