// A test suite on one fake Azure.
#include "support/azure_fixture.hpp"

#include <chrono>
#include <csignal>

#include "support/process.hpp"

#include "base/yaml.hpp"
#include "cloud/azure/credentials.hpp"

namespace testsupport {

// Lets the tests of a suite share one fake Azure: seedWorld empties it, fills it from the world's
// YAML and aims the environment at its URL, and the other helpers then edit its resources
// directly, script failures or read back what happened. World names become resource ids through
// world_, so seedWorld has to run before a helper that takes a name. The fake is static while env_
// and world_ belong to one test, so the reset keeps one test's resources out of the next.
void FakeAzureTest::seedWorld(const std::string& worldText) {
    fake_->reset();
    // Cached tokens outlive a test within this process, so one issued before the reset could be
    // sent to the new world.
    cloud::azure::resetTokenCacheForTest();
    world_ = azure_world::seed(fake_->world(), base::yaml::loadText(worldText));
    env_.set("AZURE_AUTHORITY_HOST", fake_->url()).set("KELVO_ARM_ENDPOINT", fake_->url());
    env_.set("KELVO_AZURE_CA_BUNDLE", fake_->caBundle()).unset("ARM_ENVIRONMENT");
}

base::Dict FakeAzureTest::prefixesOf(const std::string& vnet) const {
    return fake_->world().get(world_.id("vnet", vnet))["properties"]["addressSpace"]["addressPrefixes"];
}

namespace {

// The VNet's address space written back with its prefix list edited, as by hand.
void editPrefixesByHand(fakes::azure::FakeAzure& fake, const std::string& id,
                        const std::function<void(base::Dict& prefixes)>& edit) {
    // This is a copy: the fake changes only when the edited space is seeded back.
    base::Dict space = fake.world().get(id)["properties"]["addressSpace"];
    edit(space["addressPrefixes"]);
    fake.world().seed(id, {{"location", fake.world().get(id)["location"]}, {"properties", {{"addressSpace", space}}}});
}

}  // namespace

void FakeAzureTest::addPrefixByHand(const std::string& vnet, const std::string& prefix) const {
    editPrefixesByHand(*fake_, world_.id("vnet", vnet), [&](base::Dict& prefixes) { prefixes.push_back(prefix); });
}

void FakeAzureTest::removePrefixByHand(const std::string& vnet, const std::string& prefix) const {
    editPrefixesByHand(*fake_, world_.id("vnet", vnet), [&](base::Dict& prefixes) {
        // Compares by text and keeps the order; a prefix that is not in the list leaves it as it
        // was.
        base::Dict kept = base::Dict::array();
        for (const auto& p : prefixes)
            if (p != prefix) kept.push_back(p);
        prefixes = kept;
    });
}

std::vector<std::string> FakeAzureTest::writes() {
    std::vector<std::string> out;
    // Token requests and Resource Graph queries are POSTs too, so the method alone does not mark a
    // write and both are told by their path.
    for (const auto& r : fake_->requests())
        if (r.method != "GET" && r.path.find("/oauth2/") == std::string::npos &&
            r.path != "/providers/Microsoft.ResourceGraph/resources")
            out.push_back(r.method + " " + r.path);
    return out;
}

void FakeAzureTest::failNextWrite(const std::string& method, const std::string& idPattern) {
    fakes::azure::Outcome failed;
    failed.failCode = "InternalServerError";
    failed.failMessage = "failed by the test";
    fake_->world().scriptOutcome(method, idPattern, failed);
}

void FakeAzureTest::killWhileHeld(const fakes::azure::Fault& fault, const std::vector<std::string>& argv,
                                  const std::string& cwd) {
    fake_->addFault(fault);
    // Taken before the process starts, or its own held request could be counted among the earlier
    // ones.
    const int alreadyHeld = fake_->holding();  // earlier stops' answers, still held
    Process process(argv, cwd);
    ASSERT_TRUE(fake_->waitUntilHolding(std::chrono::seconds(60), alreadyHeld)) << process.err();
    process.signal(SIGKILL);
    // A death by signal reads as 128 plus its number, here 128 + 9 = 137, so a process that ended
    // by itself fails here.
    EXPECT_EQ(process.wait(), 128 + SIGKILL);
}

std::vector<std::string> FakeAzureTest::failedResources() {
    std::vector<std::string> ids;
    // Kept in a variable because the loop runs over a reference into it.
    const base::Dict world = fake_->world().dump();
    for (const base::Dict& resource : world["resources"])
        if (base::get(base::get(resource, "properties"), "provisioningState") == base::Dict("Failed"))
            ids.push_back(base::textForm(resource["id"]));
    return ids;
}

std::vector<FakeAzureTest::Unread> FakeAzureTest::unreadCases(const std::string& kind, const std::string& name) const {
    const std::string id = world_.id(kind, name);
    // ".../virtualNetworks/vnet-a" and every path below it.
    const std::string under = id.substr(id.rfind('/', id.rfind('/') - 1)) + "(/|$)";
    // The returned closures run after unreadCases has ended, so they hold the pattern, status and
    // code by value.
    const auto refused = [under](const char* method, int status, const char* code) {
        return [under, method, status, code] {
            auto f = fakes::azure::Fault::refusal(method, under, status, code, "refused by the test");
            // Makes the refusal last through retries and repeated reads, not just the first
            // request.
            f.times = 1000;
            fake_->addFault(f);
        };
    };
    return {{"deleted",
             [id] {
                 fake_->world().remove(id);
                 fake_->world().settle();
             },
             "ResourceNotFound"},
            {"its resource group gone", refused("", 404, "ResourceGroupNotFound"), "ResourceGroupNotFound"},
            {"a read refused", refused("GET", 403, "AuthorizationFailed"), ""}};
}

}  // namespace testsupport
