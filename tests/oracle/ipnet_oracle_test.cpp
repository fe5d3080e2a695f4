// Our network arithmetic against Python's ipaddress module, on the table its script prints.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ipnet.hpp"
#include "base/value.hpp"
#include "support/python.hpp"
#include "test_paths.hpp"

namespace base::ipnet {
namespace {

// Runs base::ipnet on the cases of a table that a Python script prints, and compares the two
// answers. The suite starts the script once and keeps the parsed table in a static pointer that
// the tests share. Each test takes one named list from it, replays the cases through Network or
// Address, and compares texts, booleans or error messages. Error wording counts for parsing and
// for the subnet relations, whereas a refused split into subnets only has to be refused on both
// sides.
class IpnetOracle : public testing::Test {
protected:
    static void SetUpTestSuite() {
        table_ = new Dict(Dict::parse(testsupport::pythonOutput(KELVO_ORACLE_DIR "/ipnet_cases.py")));
    }
    static void TearDownTestSuite() {
        delete table_;
        table_ = nullptr;
    }
    // An empty list would let the caller's loop pass without a single check, so it is reported
    // here. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    static const Dict& cases(const char* kind) {
        const Dict& list = table_->at(kind);
        EXPECT_FALSE(list.empty()) << kind;
        return list;
    }

    static Dict* table_;
};

Dict* IpnetOracle::table_ = nullptr;

Network net(const Dict& text) { return Network::parse(text.get<std::string>()); }

TEST_F(IpnetOracle, ParseAcceptsRefusesAndPrintsAlike) {
    for (const Dict& c : cases("parse")) {
        const std::string text = c["text"];
        const bool strict = c["strict"];
        SCOPED_TRACE(fmt::format("parse '{}' strict={}", text, strict));
        // Stays empty when parse throws, which keeps a refusal apart from any text that parse
        // could return.
        std::optional<std::string> ours;
        std::string error;
        try {
            ours = Network::parse(text, strict).text();
        } catch (const ValueError& e) {
            error = e.what();
        }
        if (c["ok"]) {
            // After an unexpected refusal our error message takes the place of the value, so the
            // failure shows why we refused.
            EXPECT_EQ(ours.value_or("error: " + error), c["value"].get<std::string>());
        } else {
            EXPECT_FALSE(ours) << *ours;
            // A case marked "refused" only needs the refusal; the wording is compared for the
            // others.
            if (!has(c, "refused")) {
                EXPECT_EQ(error, c["error"].get<std::string>());
            }
        }
    }
}

TEST_F(IpnetOracle, AddressesPrintCompressed) {
    for (const Dict& c : cases("address")) {
        SCOPED_TRACE(c["text"].get<std::string>());
        EXPECT_EQ(Address::parse(c["text"]).text(), c["value"].get<std::string>());
    }
}

TEST_F(IpnetOracle, OverlapAndContainmentAgree) {
    for (const Dict& c : cases("relations")) {
        const Network a = net(c["a"]);
        const Network b = net(c["b"]);
        SCOPED_TRACE(a.text() + " vs " + b.text());
        EXPECT_EQ(a.overlaps(b), c["overlaps"].get<bool>());
        // Turns either a boolean or the message of a TypeError into a Dict, so one comparison
        // covers both outcomes. The return type is spelled out because the two returns differ in
        // type.
        const auto answer = [](const std::function<bool()>& op) -> Dict {
            try {
                return op();
            } catch (const TypeError& e) {
                return e.what();
            }
        };
        EXPECT_EQ(answer([&] { return a.subnetOf(b); }), c["subnet_of"]);
        EXPECT_EQ(answer([&] { return a.supernetOf(b); }), c["supernet_of"]);
    }
}

TEST_F(IpnetOracle, AddressInNetworkAgrees) {
    for (const Dict& c : cases("contains")) {
        SCOPED_TRACE(c["addr"].get<std::string>() + " in " + c["net"].get<std::string>());
        EXPECT_EQ(net(c["net"]).contains(Address::parse(c["addr"])), c["result"].get<bool>());
    }
}

TEST_F(IpnetOracle, SubnetsAgree) {
    for (const Dict& c : cases("subnets")) {
        const int newPrefix = c["new_prefix"];
        SCOPED_TRACE(fmt::format("{} into /{}", c["net"].get<std::string>(), newPrefix));
        std::vector<std::string> ours;
        bool failed = false;
        try {
            for (const auto& piece : net(c["net"]).subnets(newPrefix)) ours.push_back(piece.text());
        } catch (const ValueError&) {
            failed = true;
        }
        // The pieces gathered before an exception are not looked at: ours is compared only when
        // nothing was thrown, and then in order.
        EXPECT_EQ(failed, has(c, "error"));
        if (!failed) {
            EXPECT_EQ(ours, c["value"].get<std::vector<std::string>>());
        }
    }
}

TEST_F(IpnetOracle, RangeBoundsAgree) {
    for (const Dict& c : cases("ranges")) {
        const Network n = net(c["net"]);
        SCOPED_TRACE(n.text());
        EXPECT_EQ(n.broadcastAddress().text(), c["broadcast"].get<std::string>());
        // The count is a floating-point number; this format prints it without fraction or
        // exponent, so 65536 addresses give "65536", as the table has it in text form.
        EXPECT_EQ(fmt::format("{:.0f}", n.numAddresses()), c["num_addresses"].get<std::string>());
    }
}

}  // namespace
}  // namespace base::ipnet
