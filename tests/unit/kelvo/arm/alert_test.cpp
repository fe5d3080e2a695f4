// The optional VNet alerts: what the "alert" section switches on, and the lines each check logs.
#include "kelvo/arm/alert.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/yaml.hpp"
#include "support/logcapture.hpp"

namespace {

using base::Dict;
using kelvo::arm::Alert;

// Builds the Azure response shape with as many peerings as asked, named p0, p1 and so on.
cloud::azure::VirtualNetwork vnetOf(const std::string& name, int peerings) {
    // Starting from an array makes zero peerings an empty list rather than a null value.
    Dict list = Dict::array();
    for (int i = 0; i < peerings; ++i) list.push_back({{"name", "p" + std::to_string(i)}});
    return cloud::azure::VirtualNetwork({{"name", name}, {"properties", {{"virtualNetworkPeerings", list}}}});
}

// The alert settings are static and shared by the whole process, so they are reset on both sides
// of each test.
class AlertTest : public testing::Test {
protected:
    void SetUp() override { Alert::resetForTest(); }
    void TearDown() override { Alert::resetForTest(); }
};

// Each case feeds its files to setupAlerts and then runs both checks on one VNet. That way a case
// also shows that the check it is not about stays silent.
TEST_F(AlertTest, TheSectionSwitchesTheChecksOnAndEachLogsOneLine) {
    const std::string name21 = "vnet-abcdefghijklmnop";  // 21 characters
    const std::string name20 = "vnet-abcdefghijklmno";
    // Counted as 5 + 10 + 5 characters, but each é takes two bytes, which makes 5 + 20 + 5.
    // Counting bytes would put 30 against the limit of 20 and log a line.
    const std::string wide20 = "vnet-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                               "klmno";  // 20 characters, 30 bytes
    struct Case {
        const char* name;
        std::vector<std::string> files;  // each given to setupAlerts in turn
        std::string vnet;
        int peerings;
        std::vector<std::string> lines;
    };
    // A missing alert key is reported with a line, while a key without a value is silent. The
    // length check needs a limit above 0 and a longer name: 21 against 20 logs, 20 against 20 does
    // not.
    for (const Case& c : std::vector<Case>{
             {"no setup: both off", {}, name21, 3, {}},
             {"no alert key", {"config: {}"}, name21, 3, {"  **Alert** 'alert'"}},
             {"an empty section", {"alert:"}, name21, 3, {}},
             {"a key in capitals, a name one over", {"alert: {Vnet_Name_Length: 20}"}, name21, 0,
              {"  **Alert** vnet name " + name21 + " has more than 20 chars"}},
             {"a name of the limit's length", {"alert: {vnet_name_length: 20}"}, name20, 0, {}},
             {"characters are counted, not bytes", {"alert: {vnet_name_length: 20}"}, wide20, 0, {}},
             {"a limit of 0", {"alert: {vnet_name_length: 0}"}, name21, 0, {}},
             {"a negative limit", {"alert: {vnet_name_length: -3}"}, name21, 0, {}},
             {"peerings: one line however many", {"alert: {vnet_peering: true}"}, name20, 3,
              {"  **Alert** vnet peering found in " + name20}},
             {"no peering", {"alert: {vnet_peering: true}"}, name20, 0, {}},
             {"1 equals true", {"alert: {vnet_peering: 1}"}, name20, 1, {"  **Alert** vnet peering found in " + name20}},
             {"the text true keeps it off", {"alert: {vnet_peering: 'true'}"}, name20, 3, {}},
             {"an unknown key changes neither check", {"alert: {expect_dest_cidrs: [10.0.0.0/8]}"}, name21, 3, {}},
             {"a second section keeps the first's limit",
              {"alert: {vnet_name_length: 20}", "alert: {vnet_peering: true}"}, name21, 1,
              {"  **Alert** vnet name " + name21 + " has more than 20 chars",
               "  **Alert** vnet peering found in " + name21}},
         }) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, not for each case, so the settings of the previous
        // case have to be cleared here.
        Alert::resetForTest();
        testsupport::LogCapture capture("kelvo.arm.alert");
        // Sections build on each other: a later one changes the keys it names and leaves the
        // others as they were.
        for (const auto& file : c.files) Alert::setupAlerts(base::yaml::loadText(file));
        // Length before peering: the last case expects its two lines in this order.
        Alert::alertVnetNameLength(vnetOf(c.vnet, c.peerings));
        Alert::alertVnetPeering(vnetOf(c.vnet, c.peerings));
        std::vector<std::string> lines;
        for (const auto& [level, text] : capture.lines()) {
            // The level is checked here for each line, so the cases need to list texts alone.
            EXPECT_EQ(level, base::log::WARNING);
            lines.push_back(text);
        }
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(AlertTest, TheTableKeepsValuesAsGivenUnderLowerCaseKeys) {
    // A copy taken before any setup, to show that neither a missing nor an empty section changes
    // the table.
    const Dict initial = Alert::AlertTable;
    testsupport::LogCapture capture("kelvo.arm.alert");
    Alert::setupAlerts(base::yaml::loadText("config: {}"));
    Alert::setupAlerts(base::yaml::loadText("alert:"));
    EXPECT_EQ(Alert::AlertTable, initial);
    // The keys are lowered, but '8' stays a text and is not turned into a number. Keys that
    // neither check reads are kept as well.
    Alert::setupAlerts(base::yaml::loadText("alert: {VCPU_Limit: '8', Expect_Dest_Cidrs: [10.0.0.0/8]}"));
    EXPECT_EQ(Alert::AlertTable, (Dict{{"vnet_name_length", 0},
                                       {"vnet_peering", false},
                                       {"vcpu_limit", "8"},
                                       {"expect_dest_cidrs", {"10.0.0.0/8"}}}));
}

// Refusal comes at two points: a section that is not a map fails in setupAlerts, while a value of
// the wrong type fails in the check that reads it.
TEST_F(AlertTest, ShapesTheChecksCannotUseAreRefusedClearly) {
    EXPECT_THROW(Alert::setupAlerts(base::yaml::loadText("alert: [vnet_peering]")), base::TypeError);
    // Setup accepts the text '20', since values are stored as given. The name "v" is far below 20
    // characters, so the error that follows comes from the type and not from the length.
    Alert::setupAlerts(base::yaml::loadText("alert: {vnet_name_length: '20'}"));
    EXPECT_THROW(Alert::alertVnetNameLength(vnetOf("v", 0)), base::TypeError);
}

}  // namespace
