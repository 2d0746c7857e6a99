// A line of a voipd process under test, in the test's own network
// namespace: a fresh root, the sockets of the line's front end and vgw,
// and the store stand-in.
#pragma once

#include "front_end_peer.h"
#include "harness.h"
#include "netns.h"
#include "store_stub.h"
#include "vgw_stub.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

class LineRig : public testing::Test {
protected:
    void SetUp() override
    {
        if (!harness::enter_network_namespace())
            GTEST_SKIP() << "no network namespace";
        root.write_file("/etc/resolv.conf", "");
        root.write_file("/etc/hosts", "127.0.0.1 localhost\n");
        ui.emplace(root.at("/tmp/.phonectl0"));
        vgw.emplace(root.at("/tmp/vgw0"));
        store.emplace(root, std::vector<harness::StoreVar>{});
    }

    harness::Root root;
    std::optional<UnixPeer> ui;
    std::optional<harness::VgwStub> vgw;
    std::optional<harness::StoreStub> store;
};
