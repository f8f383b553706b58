// A clustex instance over a repository file of the test's choosing: a fixture file, optionally with
// some of its text replaced, written to a temporary file that VX_META_REPOSITORY names.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../instance/clustex_fixture.h"
#include "meta.h"

class MetaTest : public ClustexTest {
protected:
    void SetUp() override
    {
        ClustexTest::SetUp();
        if (HasFatalFailure())
            return;
        for (const char *name : metaEnvironment)
            unsetenv(name);
        gp = clustex(kernel, errors);
        ASSERT_NE(gp, nullptr);
        baseline = live();
    }

    void TearDown() override
    {
        if (gp)
            gp->destroy(gp->self);
        if (!path.empty())
            std::remove(path.c_str());
        for (const char *name : metaEnvironment)
            unsetenv(name);
        ClustexTest::TearDown();
    }

    // The fixture file with each (from, to) replaced, as the repository of the next connections.
    void useRepository(const std::string &fixture, const std::vector<std::pair<std::string, std::string>> &edits = {})
    {
        std::ifstream in(std::string(META_FIXTURES) + "/" + fixture);
        ASSERT_TRUE(in) << fixture;
        std::stringstream content;
        content << in.rdbuf();
        std::string text = content.str();
        for (const auto &[from, to] : edits) {
            size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        }
        if (path.empty()) {
            char name[] = "/tmp/clustex_meta_XXXXXX";
            int fd = mkstemp(name);
            ASSERT_GE(fd, 0);
            close(fd);
            path = name;
        }
        std::ofstream out(path, std::ios::trunc);
        out << text;
        out.close();
        chmod(path.c_str(), 0644);   // for tests that read it as another user
        setenv("VX_META_REPOSITORY", path.c_str(), 1);
    }

    // The (severity, status) pairs the test's error context received, then cleared.
    std::vector<std::pair<int32_t, vxStatus>> takeSeverities()
    {
        std::vector<std::pair<int32_t, vxStatus>> out;
        int32_t count = errors->ops->count(errors);
        for (int32_t i = 0; i < count; ++i) {
            vxErrorRecord record{};
            if (errors->ops->get(errors, i, &record))
                out.emplace_back(record.severity, record.status);
        }
        errors->ops->clear(errors);
        return out;
    }

    static std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }
    static std::u16string field(const metaText &t)
    {
        return t.text ? std::u16string(t.text, static_cast<size_t>(t.length)) : std::u16string();
    }

    static constexpr const char *metaEnvironment[] = {"VX_META_REPOSITORY", "VX_META_USER", "VX_META_ALT_USER"};
    gridParms *gp = nullptr;
    std::string path;
};
