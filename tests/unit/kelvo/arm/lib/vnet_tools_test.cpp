// Address arithmetic, VNet name rules and the test-harness seam of the legacy VNet tools.
#include <gmock/gmock.h>

#include "base/error.hpp"
#include "support/logcapture.hpp"
#include "unit/kelvo/arm/lib/vnet_tools_fixture.hpp"

namespace kelvo::arm::lib::testing {
namespace {

using base::log::ERROR;
using base::log::INFO;
using ::testing::ElementsAre;
using ::testing::Pair;

// Copies the text whole, so a two-byte UTF-8 character stays intact: 15 copies make 30 bytes but
// 15 characters.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Each octet is shifted to its own byte: 167772160 + 65536 + 512 + 3 = 167838211. The LL on the
// first term makes the sum 64 bits wide.
constexpr std::int64_t k10_1_2_3 = (10LL << 24) + (1 << 16) + (2 << 8) + 3;

TEST(VnetToolsAddress, DottedTextToInteger) {
    struct Case {
        std::string text;
        std::int64_t value;
    };
    for (const Case& c : std::vector<Case>{
             {"10.1.2.3", k10_1_2_3},
             {"0.0.0.0", 0},
             {"255.255.255.255", 4294967295LL},
             {"1.2.3.256", (1LL << 24) + (2 << 16) + (4 << 8)},  // carries into the third octet
             {"1.2.256.0", (1LL << 24) + (3 << 16)},
             {"10.1.2.3.9", k10_1_2_3},  // fields past the fourth are not read
             {"10.1.2.3.x", k10_1_2_3},
             {"010.001.002.003", k10_1_2_3},
             {"+10.1.2.3", k10_1_2_3},
             {"300.0.0.0", 300LL << 24},  // 64 bits: no reduction to 32
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ipstring_to_int(c.text), c.value);
    }
}

TEST(VnetToolsAddress, IntegerToDottedText) {
    struct Case {
        std::int64_t value;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{
             {0, "0.0.0.0"},
             {4294967295LL, "255.255.255.255"},
             {k10_1_2_3, "10.1.2.3"},
             {ipstring_to_int("10.0.0.252") + 4, "10.0.1.0"},
             {ipstring_to_int("010.001.002.003"), "10.1.2.3"},
             {ipstring_to_int("9.255.255.255") + 1, "10.0.0.0"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(int_to_ipstring(c.value), c.text);
    }
}

// The host number is added to the integer of the first three fields and isn't held to one octet:
// 300 is 256 + 44, so 10.1.2 becomes 10.1.3.44. A host given as text must give the same result as
// a number.
TEST(VnetToolsAddress, HostNumberInsideNetwork) {
    const std::int64_t at10_1_2 = ipstring_to_int("10.1.2.0");
    EXPECT_EQ(cidrstring_to_ipint("10.1.2.0/24", 5), at10_1_2 + 5);
    EXPECT_EQ(cidrstring_to_ipint("10.1.2.77/26", "5"), at10_1_2 + 5);  // the fourth field is not read
    EXPECT_EQ(cidrstring_to_ipint("10.1.2", 7), at10_1_2 + 7);
    EXPECT_EQ(cidrstring_to_ipint("10.1.2.0/24", 300), ipstring_to_int("10.1.3.44"));
    EXPECT_EQ(cidrstring_to_ipint("10.1.2.0/24", "300"), ipstring_to_int("10.1.3.44"));
    // The text after the slash has no effect on the result, and even "x" is accepted there.
    for (const std::string prefix : {"0", "32", "24", "x"}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(cidrstring_to_ipint("10.1.2.0/" + prefix, 0), at10_1_2);
    }
}

// Sizes 25 and 0 give 4 rather than an error, so a result of 4 doesn't tell the caller that the
// size was 22.
TEST(VnetToolsAddress, SubnetBitLengthOfLocalSize) {
    for (const auto& [size, bits] :
         std::vector<std::pair<int, int>>{{22, 4}, {23, 3}, {24, 2}, {25, 4}, {0, 4}}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(calculate_vpc_subnet_bitlen(size), bits);
    }
}

// A single leading plus sign is accepted by the conversion test, but "+-1", hex, exponents and
// blanks are refused. The last two rows overflow at different steps: twenty nines don't fit 64
// bits at all, while 999999999999 fits until it is shifted left by 24.
TEST(VnetToolsAddress, MalformedTextIsRefused) {
    for (const std::string text :
         {"10.1.2", "", "10abc.1.2.3", "10.1..3", " 10.1.2.3", "10.1.2.3 ", "0x0a.1.2.3", "10.1.2.-",
          "10.+-1.2.3", "1e3.1.2.3", "99999999999999999999.0.0.0", "999999999999.0.0.0"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ipstring_to_int(text), base::ValueError);
    }
    // Each row spoils either the cidr or the host. The last host is the largest signed 64-bit
    // value: it is a valid number, but adding the network's integer would overflow, and that must
    // end in ValueError instead of a wrapped result.
    for (const auto& [cidr, host] :
         std::vector<std::pair<std::string, std::string>>{{"10.1/24", "5"},
                                                          {"10.1.x.0/24", "5"},
                                                          {"10.1.2.0/24", "5a"},
                                                          {"10.1.2.0/24", ""},
                                                          {"10.1.2.0/24", "five"},
                                                          {"10.1.2.0/24", "9223372036854775807"}}) {
        SCOPED_TRACE(cidr + " " + host);
        EXPECT_THROW(cidrstring_to_ipint(cidr, host), base::ValueError);
    }
}

// The token for Name is also the beginning of the tokens for Label and Location. Plain text
// replacement therefore has to fill in the two longer tokens first, or it would damage them.
TEST(VnetToolsSettings, RouteTableTemplateIsOneClassicRequestWithThreeTokens) {
    const std::string text(rtb_xml_template);
    EXPECT_EQ(text.front(), '\n');
    EXPECT_EQ(text.back(), '>');  // no line break after the end tag
    const base::Dict body = documentFromXml(text).begin().value();
    EXPECT_EQ(body.dump(), base::Dict({{"@xmlns", "http://schemas.microsoft.com/windowsazure"},
                                       {"Name", "R0uTeTaBlEnAmE"},
                                       {"Label", "R0uTeTaBlEnAmElAbEl"},
                                       {"Location", "R0uTeTaBlEnAmEl0CaTi0N"}})
                               .dump());
    // The parsed body doesn't show the layout, so the eight-space indentation is checked on the
    // raw text.
    for (const std::string element : {"<Name>", "<Label>", "<Location>"}) {
        EXPECT_NE(text.find("\n        " + element), std::string::npos) << element;
    }
}

// ---- names -----------------------------------------------------------------------------

TEST(VnetToolsNames, ValidationTestsInOrderAndLogsTheFirstFailure) {
    const std::string special = "VNet name should not contain special characters. Aborting...";
    const std::string blank = "VNet name should not contain white space.  Aborting...";
    const std::string tooLong = "VNet name cannot exceed 15 characters";
    struct Case {
        std::string name;
        std::string error;  // empty: the name is acceptable
    };
    // Rows that break several rules fix the order: "abcdefgh ijklmno" has 16 characters and a
    // blank, yet must report the blank. The NUL row gives its length because a plain literal would
    // stop at the NUL and leave the acceptable name "a". Literals are split before "b" since a hex
    // escape would otherwise take that letter as another digit.
    for (const Case& c : std::vector<Case>{
             {"", ""},
             {"vnet-01", ""},
             {"a,b", ""},
             {"abcdefghijklmno", ""},                 // 15
             {"\xc3\xa9t\xc3\xa9-\xe5\x90\x8d", ""},  // letters beyond ASCII are printable
             {repeated("\xc3\xa9", 15), ""},          // counted in characters, not bytes
             {repeated("\xc3\xa9", 16), tooLong},
             {"abcdefghijklmnop", tooLong},
             {"my_vnet", special},
             {"a.b", special},
             {"a/b", special},
             {"a=b", special},
             {"a\\b", special},
             {"a'b", special},
             {"a\"b", special},
             {"a\tb", special},
             {"a\nb", special},
             {std::string("a\0b", 3), special},
             {"a\x7f", special},
             {"a\xc2\xa0"
              "b",
              special},  // no-break space
             {"a\xe2\x80\x8b"
              "b",
              special},  // zero-width space, a format character
             {"a\xe2\x80\xa8"
              "b",
              special},                   // line separator
             {"a\xee\x80\x80", special},  // private use
             {"a\xf3\xa0\x80\x80"
              "b",
              special},  // unassigned
             {"a\xff"
              "b",
              special},                   // no UTF-8 character at all
             {"a\xed\xa0\x80", special},  // an encoded surrogate
             {"a b", blank},
             {"my vnet_x", special},       // special characters are tested before blanks
             {"abcdefgh ijklmno", blank},  // blanks before the length
             {"abcdefgh_ijklmnop", special},
         }) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture("kelvo.test.vnet_tools");
        const bool accepted = validate_vnet_name(base::log::getLogger("kelvo.test.vnet_tools"), c.name);
        EXPECT_EQ(accepted, c.error.empty());
        if (c.error.empty()) {
            EXPECT_THAT(capture.lines(), ElementsAre(Pair(INFO, "validate_vnet_name vnet_name=" + c.name)));
        } else {
            // One ERROR line is expected even for a name that fails two tests, such as "my
            // vnet_x", because checking ends at the first failure.
            EXPECT_THAT(capture.lines(), ElementsAre(Pair(INFO, "validate_vnet_name vnet_name=" + c.name),
                                                     Pair(ERROR, c.error)));
        }
    }
}

// The address is appended after "---" with its dots turned into hyphens. A name that already has
// "---" comes back as it is, so applying the function twice adds nothing.
TEST(VnetToolsNames, LocalAddressDecoratesABareName) {
    ScopedHarness harness({{"quorrel_ip", "10.20.0.5"}});
    for (const auto& [name, derived] : std::vector<std::pair<std::string, std::string>>{
             {"demo", "demo---10-20-0-5"},
             {"demo---10-20-0-5", "demo---10-20-0-5"},
             {"a---b", "a---b"},  // "---" anywhere, even without an address behind it
             {"x---", "x---"},
             {"a--b", "a--b---10-20-0-5"},
             {"", "---10-20-0-5"},
         }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(get_vnet_name_with_local_ip(name), derived);
    }
    harness.settings()["quorrel_ip"] = "192.168.7.1";  // read at every call, never kept
    EXPECT_EQ(get_vnet_name_with_local_ip("demo"), "demo---192-168-7-1");
}

// Even a name that already carries "---" must fail when the address can't be read. Returning early
// for such names would hide a missing setting.
TEST(VnetToolsNames, AddressIsReadBeforeTheNameIsLookedAt) {
    for (const std::string name : {"demo", "demo---10-20-0-5"}) {
        SCOPED_TRACE(name);
        {
            // The inner block ends the harness before the last check, so that check meets no
            // harness at all and expects HarnessUnavailable instead of KeyError.
            ScopedHarness harness({{"azure_subscription_id", "sub-1"}});
            try {
                get_vnet_name_with_local_ip(name);
                ADD_FAILURE() << "no missing-key error";
            } catch (const base::KeyError& e) {
                EXPECT_EQ(e.key(), "quorrel_ip");
            }
        }
        EXPECT_THROW(get_vnet_name_with_local_ip(name), HarnessUnavailable);
    }
}

TEST(VnetToolsHarness, BoundAtEachUseAndOnlyWhereNeeded) {
    EXPECT_THROW(harnessSetting("quorrel_ip"), HarnessUnavailable);
    EXPECT_THROW(harnessSshHelpers(), HarnessUnavailable);
    // Everything that needs no harness works without one.
    EXPECT_EQ(int_to_ipstring(ipstring_to_int("10.0.0.1")), "10.0.0.1");
    EXPECT_TRUE(validate_vnet_name(base::log::getLogger("kelvo.test.vnet_tools"), "demo"));

    int launched = 0;
    SshHelpers ssh;
    // Counts through a reference to a local variable, so this helper must not be called once the
    // test has ended.
    ssh.launch_ssh_client = [&](base::log::Logger&, const std::string&, const std::string&,
                                const std::optional<std::string>&, const std::optional<std::string>&) {
        ++launched;
        return std::make_shared<SshClient>();
    };
    registerTestHarness({nullptr, ssh});
    EXPECT_THROW(harnessSetting("quorrel_ip"), HarnessUnavailable);  // no table
    EXPECT_THROW(harnessSshHelpers(), HarnessUnavailable);           // two helpers short
    ssh.ping_aws_user_instance = [](base::log::Logger&, SshClient&, const std::string& target,
                                    const std::string&, std::optional<int>) { return base::Dict(target); };
    ssh.close_ssh_client = [](base::log::Logger&, SshClient&) {};
    registerTestHarness({[] {
                             return std::map<std::string, std::string>{{"azure_account_name", "acct"}};
                         },
                         ssh});
    EXPECT_EQ(harnessSetting("azure_account_name"), "acct");
    auto& logger = base::log::getLogger("kelvo.test.vnet_tools");
    const auto client = harnessSshHelpers().launch_ssh_client(logger, "10.0.0.4", "user", "pw", std::nullopt);
    EXPECT_EQ(harnessSshHelpers().ping_aws_user_instance(logger, *client, "10.0.0.5", "demo", 3), "10.0.0.5");
    EXPECT_EQ(launched, 1);
    // No scope object owns this harness, so it has to be removed by hand or it would stay
    // registered for later tests.
    unregisterTestHarness();
    EXPECT_THROW(harnessSshHelpers(), HarnessUnavailable);
}

}  // namespace
}  // namespace kelvo::arm::lib::testing
