// An instance of clustex on a booted kernel, the test plug-in's controls, and init parameters.
#pragma once

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "clustex_fixture.h"
#include "fakeplug.h"
#include "providers.h"

extern "C" int32_t vxextent(vxKernel *kernel);

// The texts of an initParms, kept alive for the record that points into them.
struct initTexts {
    std::u16string provider = u"Fake";
    std::u16string host = u"gridhost";
    std::u16string user = u"alice";
    std::u16string password;
    std::u16string module = u"fakeplug";
    std::u16string options;
    int32_t port = 6881;
    int32_t timeout = 30;

    initParms record() const
    {
        initParms p{};
        p.size = sizeof(initParms);
        p.providerName = provider.data();
        p.providerNameLength = static_cast<int32_t>(provider.size());
        p.serverHost = host.data();
        p.serverHostLength = static_cast<int32_t>(host.size());
        p.serverPort = port;
        p.userName = user.data();
        p.userNameLength = static_cast<int32_t>(user.size());
        p.password = password.data();
        p.passwordLength = static_cast<int32_t>(password.size());
        p.moduleName = module.data();
        p.moduleNameLength = static_cast<int32_t>(module.size());
        p.timeout = timeout;
        p.options = options.data();
        p.optionsLength = static_cast<int32_t>(options.size());
        return p;
    }
};

class ProvidersTest : public ClustexTest {
protected:
    // The test plug-in stays loaded by the test program itself, so its state outlives each load by the
    // kernel. It lies in the build's lib folder, beside the tests folder of this program.
    static fakeplugState *fakeControls()
    {
        static fakeplugState *controls = [] () -> fakeplugState * {
            char self[4096] = {};
            ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
            std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
            dir = dir.substr(0, dir.rfind('/'));
            std::string path = dir.substr(0, dir.rfind('/')) + "/lib/fakeplug.so";
            void *module = dlopen(path.c_str(), RTLD_NOW);
            if (!module) {
                ADD_FAILURE() << dlerror();
                return nullptr;
            }
            auto control = reinterpret_cast<fakeplugControlFn>(dlsym(module, "fakeplugControl"));
            return control ? control() : nullptr;
        }();
        return controls;
    }

    void SetUp() override
    {
        unsetenv("VX_SITE_KEY");
        ClustexTest::SetUp();
        fake = fakeControls();
        ASSERT_NE(fake, nullptr);
        fakeplugReset(fake);
        gp = clustex(kernel, errors);
        ASSERT_NE(gp, nullptr);
        takeReports();
        instanceBaseline = live();
    }
    void TearDown() override
    {
        if (gp)
            destroy(gp);
        unsetenv("VX_SITE_KEY");
        ClustexTest::TearDown();
    }

    vxStatus initWith(const initTexts &texts, providerConn **conn)
    {
        initParms parms = texts.record();
        return gp->table.init(gp, &parms, conn, errors);
    }

    int64_t providerCount() { return trackCount(gp->providers); }

    // Every captured log line and every line written to the kernel's default output, for leak checks.
    std::u16string allOutput()
    {
        std::u16string out;
        {
            std::lock_guard guard(mutex);
            for (const auto &line : lines)
                out += line.text + u"\n";
        }
        vxErrorContext *defaults = kernel->ops->defaultErrorContext(kernel);
        for (int32_t i = 0, n = defaults->ops->lineCount(defaults); i < n; ++i) {
            const char16_t *text = nullptr;
            int32_t length = 0;
            if (defaults->ops->getLine(defaults, i, &text, &length))
                out += std::u16string(text, static_cast<size_t>(length)) + u"\n";
        }
        return out;
    }

    fakeplugState *fake = nullptr;
    gridParms *gp = nullptr;
    int64_t instanceBaseline = 0;
};

// A 32-byte site key in hexadecimal.
inline constexpr const char *testSiteKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
