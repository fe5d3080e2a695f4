// A test suite on one fake Azure: the world seeded from a world file's text, the Azure clients
// aimed at the fake, and the requests that changed something.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/azure/fake_azure.hpp"
#include "support/azure_world.hpp"
#include "support/env.hpp"

namespace testsupport {

class FakeAzureTest : public testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new fakes::azure::FakeAzure(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }

    // Forgets what the fake held (and every cached token), seeds the world and points the
    // Azure clients of this process (and of the processes it starts) at the fake.
    void seedWorld(const std::string& worldText);
    const std::string& sub(const std::string& name) const { return world_.id("subscription", name); }
    // The VNet's address prefixes as the fake holds them.
    base::Dict prefixesOf(const std::string& vnet) const;
    // The prefix appended to the VNet's address space outside the tools (its peerings not synced).
    void addPrefixByHand(const std::string& vnet, const std::string& prefix) const;
    // The prefix taken out of the VNet's address space outside the tools.
    void removePrefixByHand(const std::string& vnet, const std::string& prefix) const;
    // "METHOD path" of each request that changed something: reads, token requests and
    // Resource Graph queries left out.
    static std::vector<std::string> writes();
    // The next request of that method on a resource whose id matches is carried out, then its
    // operation ends Failed: how Azure leaves a change it made and then failed.
    static void failNextWrite(const std::string& method, const std::string& idPattern);
    // The process of argv, started in cwd (this one's when empty), killed with -9 once the fault
    // holds a request of it back.
    static void killWhileHeld(const fakes::azure::Fault& fault, const std::vector<std::string>& argv,
                              const std::string& cwd = {});
    // The ids of the resources that read Failed.
    static std::vector<std::string> failedResources();

    // A resource of the world (kind and name as world_.id takes them: a "vnet", a "hub") that no
    // longer reads: deleted (404 ResourceNotFound), its resource group gone (each request on it or
    // below it 404 ResourceGroupNotFound), or each read of it and below it refused (403, which says
    // nothing of whether it is there: goneCode empty).
    struct Unread {
        const char* name;
        std::function<void()> makeItSo;
        std::string goneCode;
    };
    std::vector<Unread> unreadCases(const std::string& kind, const std::string& name) const;

    static inline fakes::azure::FakeAzure* fake_ = nullptr;
    ScopedEnv env_;
    azure_world::AzureWorld world_;
};

}  // namespace testsupport
