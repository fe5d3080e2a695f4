/*
 * Runs search on small JSON documents and checks both what the supported expressions give and
 * which ones are refused. Expected results are parsed as JSON too, so values are compared rather
 * than their text.
 */
#include "cloud/aws/jmespath.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace cloud::aws::jmespath {
namespace {

TEST(Jmespath, EvaluatesTheExpressionsOfPaginatorsAndWaiters) {
    const auto doc = base::Dict::parse(R"({
        "Reservations": [{"Instances": [{"State": {"Name": "running"}}, {"State": {"Name": "stopped"}}]},
                         {"Instances": [{"State": {}}]}, {"Instances": []}],
        "Contents": [{"Key": "a"}, {"Key": "b"}],
        "PasswordData": "",
        "IsTruncated": false,
        "Vpcs": [{"State": "available"}]})");
    struct Case {
        const char* expression;
        const char* expected;
    };
    // Missing data has two outcomes: a path or index that leads nowhere gives null, while a
    // projection drops the gaps, so the instance with an empty State adds nothing to the names. A
    // missing list is not counted as an empty one, hence false for its length == 0.
    for (const auto& c : std::vector<Case>{
             {"Reservations[].Instances[].State.Name", R"(["running", "stopped"])"},
             {"length(Reservations[]) > `0`", "true"},
             {"length(PasswordData) > `0`", "false"},
             {"length(Missing[]) == `0`", "false"},
             {"NextMarker || Contents[-1].Key", R"("b")"},
             {"IsTruncated", "false"},
             {"Vpcs[0].State", R"("available")"},
             {"Vpcs[5].State", "null"},
             {"Vpcs[].Missing", "[]"},
             {"Missing.Deeper", "null"},
         }) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(search(c.expression, doc), base::Dict::parse(c.expected));
    }
}

TEST(Jmespath, RejectsExpressionsOutsideTheSubset) {
    // The document is an empty object, so the error has to come from the expression itself: a
    // filter, a pipe, an unsupported function, or an unclosed bracket or literal.
    for (const char* expression :
         {"Vpcs[?State == 'available']", "Vpcs | [0]", "sort(Vpcs)", "Vpcs[", "`1"}) {
        SCOPED_TRACE(expression);
        EXPECT_THROW(search(expression, base::Dict::object()), base::ValueError);
    }
}

}  // namespace
}  // namespace cloud::aws::jmespath
