// A clustex instance with a connection through lsfplug9 to a private local grid, or through the test plug-in,
// and the host's records the host operations take.
#pragma once

#include <string>
#include <vector>

#include "hostrecords.h"
#include "jobs.h"
#include "lsftestgrid.h"
#include "providers_fixture.h"

// The texts of a hostJobParms, kept alive for the record that points into them.
struct jobTexts {
    std::u16string name;
    std::u16string resources;
    std::u16string command;
    std::u16string arguments;
    std::u16string options;
    std::u16string hosts;

    hostJobParms record() const
    {
        hostJobParms p{};
        p.size = HOSTJOB_PARMS_FULL_SIZE;
        p.jobName = name.data();
        p.jobNameLength = static_cast<int32_t>(name.size());
        p.resources = resources.data();
        p.resourcesLength = static_cast<int32_t>(resources.size());
        p.command = command.data();
        p.commandLength = static_cast<int32_t>(command.size());
        p.arguments = arguments.data();
        p.argumentsLength = static_cast<int32_t>(arguments.size());
        p.jobOptions = options.data();
        p.jobOptionsLength = static_cast<int32_t>(options.size());
        p.hosts = hosts.data();
        p.hostsLength = static_cast<int32_t>(hosts.size());
        return p;
    }
};

// The query points into the two texts, which must outlive it.
inline hostQuery queryOf(const std::u16string &resources, const std::u16string &hosts)
{
    hostQuery q{};
    q.resources = resources.data();
    q.resourcesLength = static_cast<int32_t>(resources.size());
    q.hosts = hosts.data();
    q.hostsLength = static_cast<int32_t>(hosts.size());
    return q;
}

class GridTest : public ProvidersTest {
protected:
    void TearDown() override
    {
        for (providerConn *conn : conns)
            gp->table.term(gp, conn);
        conns.clear();
        if (gp) {
            EXPECT_EQ(live(), instanceBaseline) << "everything the operations made is freed again";
        }
        ProvidersTest::TearDown();
    }

    // A connection through lsfplug9 with these provider options; the grid must already exist.
    providerConn *connectLsf(const std::u16string &options = u"")
    {
        initTexts texts;
        texts.provider = u"LSF";
        texts.module = u"lsfplug9";
        texts.host = u"master";
        texts.options = options;
        return connectWith(texts);
    }

    // A connection through the test plug-in, whose flags the test has set.
    providerConn *connectFake()
    {
        initTexts texts;
        return connectWith(texts);
    }

    providerConn *connectWith(const initTexts &texts)
    {
        providerConn *conn = nullptr;
        vxStatus status = initWith(texts, &conn);
        EXPECT_EQ(status, VX_OK) << std::hex << status;
        if (conn)
            conns.push_back(conn);
        takeReports();
        return conn;
    }

    // The host list of a query, as text, with the status; the list is freed again.
    struct listing {
        vxStatus status;
        bool present;
        std::u16string text;
        int32_t length;
    };
    listing listHosts(providerConn *conn, const std::u16string &resources = u"", const std::u16string &hosts = u"")
    {
        hostQuery query = queryOf(resources, hosts);
        char16_t *list = reinterpret_cast<char16_t *>(1);
        int32_t length = -1;
        listing out{};
        out.status = gp->table.getHostList(gp, conn, &query, &list, &length, errors);
        out.present = list != nullptr;
        out.length = length;
        if (list) {
            out.text.assign(list, static_cast<size_t>(length));
            EXPECT_EQ(list[length], 0) << "the list ends with a zero unit";
        }
        gp->table.freeHostList(gp, conn, list);
        return out;
    }

    std::vector<providerConn *> conns;
};
