// A booted kernel with vxmetaq loaded and a connection to a repository file of the test's choosing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../vxmain/kernel_fixture.h"
#include "vxmetaq.h"

class MetaqTest : public KernelTest {
protected:
    void SetUp() override
    {
        // Identity variables inherited from the environment are cleared before boot. Tests that
        // need no repository of their own use objects.xml from METAQ_FIXTURES.
        unsetenv("VX_META_USER");
        unsetenv("VX_META_ALT_USER");
        setenv("VX_META_REPOSITORY", (std::string(METAQ_FIXTURES) + "/objects.xml").c_str(), 1);
        KernelTest::SetUp();
        if (HasFatalFailure())
            return;
        // The error context exists before the extension is loaded, so a failed load is recorded in
        // it.
        errors = kernel->ops->createErrorContext(kernel);
        ext = reinterpret_cast<vxMetaExtension *>(kernelLoadExtension(kernel, u"vxmetaq", 7, errors));
        ASSERT_NE(ext, nullptr);
    }
    void TearDown() override
    {
        // Each release is guarded because SetUp or the test may have stopped before creating it.
        // KernelTest::TearDown runs last, after everything made from the kernel.
        if (conn)
            metaClose(conn);
        if (ext)
            ext->header.release(&ext->header);
        if (errors)
            errors->ops->destroy(errors);
        if (!temp.empty())
            std::remove(temp.c_str());
        unsetenv("VX_META_REPOSITORY");
        unsetenv("VX_META_USER");
        unsetenv("VX_META_ALT_USER");
        KernelTest::TearDown();
    }

    // As the identity `user` names; NULL: as the process's own user.
    void connect(const char *user = "alice")
    {
        // A failing ASSERT here returns only from connect, so the caller goes on with conn still
        // null.
        if (user)
            setenv("VX_META_USER", user, 1);
        else
            unsetenv("VX_META_USER");
        ASSERT_EQ(metaConnect(ext, errors, &conn, 0), VX_OK);
    }

    // A repository file with this content, for the next connection.
    void repositoryText(const std::string &content)
    {
        // One temporary file per test is created on the first call. Later calls overwrite it.
        if (temp.empty()) {
            char name[] = "/tmp/vxmetaq_XXXXXX";
            int fd = mkstemp(name);
            ASSERT_GE(fd, 0);
            close(fd);
            temp = name;
        }
        // The temporary stream is flushed and closed at the end of this statement, before the
        // variable points at the file.
        std::ofstream(temp, std::ios::trunc) << content;
        chmod(temp.c_str(), 0644);   // for tests that read it as another user
        setenv("VX_META_REPOSITORY", temp.c_str(), 1);
    }

    vxMetaObject *object(const std::u16string &uri)
    {
        vxMetaObject *o = nullptr;
        // The lookup is in the repository named Foundation, of length 10. EXPECT rather than
        // ASSERT means a failure returns nullptr and the test continues.
        EXPECT_EQ(metaGetObject(conn, u"Foundation", 10, uri.data(), static_cast<int32_t>(uri.size()), 0, &o), VX_OK);
        return o;
    }
    // Both helpers copy by explicit length, so the text needs no terminating NUL.
    static std::u16string value(const metaValue &v) { return std::u16string(v.text, static_cast<size_t>(v.length)); }
    static std::u16string idOf(const vxMetaObject *o) { return std::u16string(o->id, static_cast<size_t>(o->idLength)); }

    // The fixture owns errors, ext, conn and the temporary file path, and releases each in
    // TearDown.
    vxErrorContext *errors = nullptr;
    vxMetaExtension *ext = nullptr;
    vxMetaConnection *conn = nullptr;
    std::string temp;
};
