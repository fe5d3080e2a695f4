// The EIP quota command kelvo.mgmt_quota: shows the EC2 Elastic IP quota of an account and
// region, the state of an increase request, and files a new increase request. Its lines go to
// the console only.
#include "kelvo/_quota_mgmt.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "cloud/aws/client.hpp"
#include "kelvo/commonkit.hpp"
#include "kelvo/core/AppExitCode.hpp"
#include "kelvo/logsetup.hpp"

namespace kelvo::_quota_mgmt {
namespace {

using base::Dict;

// Both codes travel together in logQuota and requestIncrease, so the limit shown and the limit
// asked for belong to the same quota. logRequestStatus sends neither: it goes by the request id
// alone.
const char* const kServiceCode = "ec2";
const char* const kQuotaCode = "L-0263D0A3";

base::log::Logger& logger() { return base::log::getLogger("kelvo"); }

// The console alone, at INFO; the error-flag handler stays so that a failed step fails the run.
void pointLoggingAtTheConsole() {
    // A reference, not a copy: the edits below change the table logsetup hands out, and
    // applyConfig then puts that same table into force.
    Dict& table = logsetup::logging_config();
    table["handlers"]["consoleHandler"]["level"] = base::log::INFO;
    table["loggers"]["kelvo"]["handlers"] = Dict::array({"consoleHandler", "errorFlagHandler"});
    base::log::applyConfig(table);
}

// A step whose failure is logged as its error text alone; the run goes on with the next step.
void guarded(const std::function<void()>& step) {
    // Only std::exception is caught, so a base::Exit, which is not one, still ends the run. The
    // error line logged here is what later turns the exit status into 40.
    try {
        step();
    } catch (const std::exception& e) {
        logger().error(e.what());
    }
}

// An option left off the command line holds no string, and main then skips its step.
bool given(const Dict& option) { return option.is_string(); }

void logQuota(cloud::aws::Client& sq) {
    const Dict reply = sq.call("GetServiceQuota", {{"ServiceCode", kServiceCode}, {"QuotaCode", kQuotaCode}});
    const Dict& quota = base::at(reply, "Quota");
    // A quota that carries an ErrorReason is reported by its message as an error line, and its
    // value is not read.
    if (base::has(quota, "ErrorReason")) {
        logger().error(base::textForm(base::at(base::at(quota, "ErrorReason"), "ErrorMessage")));
        return;
    }
    logger().info(fmt::format("{}: {}", base::textForm(base::at(quota, "QuotaName")), valueText(base::at(quota, "Value"))));
}

void logLines(const Dict& record, const std::vector<std::pair<const char*, const char*>>& lines) {
    // The labels bring their own padding, which lines the values up in one column.
    for (const auto& [label, member] : lines) logger().info(label + base::textForm(base::at(record, member)));
}

void logRequestStatus(cloud::aws::Client& sq, const std::string& req_id) {
    const Dict reply = sq.call("GetRequestedServiceQuotaChange", {{"RequestId", req_id}});
    logLines(base::at(reply, "RequestedQuota"), {{"ID:           ", "Id"},
                                                  {"Requester:    ", "Requester"},
                                                  {"Quota Name:   ", "QuotaName"},
                                                  {"Status:       ", "Status"},
                                                  {"Created:      ", "Created"},
                                                  {"Last Updated: ", "LastUpdated"}});
}

// desiredValue runs while the request is still being put together, so a malformed number throws
// before anything is sent, and guarded logs it.
void requestIncrease(cloud::aws::Client& sq, const std::string& req_quota) {
    const Dict reply = sq.call("RequestServiceQuotaIncrease", {{"ServiceCode", kServiceCode},
                                                               {"QuotaCode", kQuotaCode},
                                                               {"DesiredValue", desiredValue(req_quota)}});
    logLines(base::at(reply, "RequestedQuota"),
             {{"Id:         ", "Id"}, {"Quota Name: ", "QuotaName"}, {"Status:     ", "Status"}});
}

}  // namespace

std::string valueText(const Dict& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 5.0 prints as "5", while 2.5 falls through to textForm. The bound of 1e15 keeps the cast
        // within the range of long long.
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15)
            return fmt::format("{}", static_cast<long long>(number));
    }
    return base::textForm(value);
}

double desiredValue(const std::string& req_quota) {
    // Digits with an optional fraction: strtod alone would also read 0x10 as 16, 1e2 or inf.
    static const std::regex decimal("[0-9]+(\\.[0-9]+)?");
    // regex_match must cover the whole text: "10" and "7.5" pass, while "-5", ".5", "5." and " 5"
    // are refused.
    if (!std::regex_match(req_quota, decimal))
        throw base::ValueError(fmt::format("req_quota '{}' is not a decimal number", req_quota));
    double number = 0;
    // from_chars takes "." as the decimal point whatever the locale, so "7.5" reads as 7.5
    // everywhere.
    std::from_chars(req_quota.data(), req_quota.data() + req_quota.size(), number);
    return number;
}

base::cmdline::Parser makeParser() {
    base::cmdline::Parser parser("kelvo.mgmt_quota", "Request quota increase");
    parser.addPositional("accountId", "accountId");
    parser.addPositional("region", "region");
    parser.addPositional("role_arn", "role_arn");
    // The list of choices does the checking here: main never reads this argument, because the
    // quota is fixed by the constants above. Another resource would need a quota code of its own.
    parser.addPositional("resource", "resource", "manage quota increase for resource, e.g. eip", {"eip"});
    parser.addOption("req_quota", {"--req_quota"}, "new quota limit");
    parser.addOption("req_id", {"--req_id"}, "check request status");
    // Given empty, either would quietly do nothing.
    parser.refuseEmptyValue("req_quota");
    parser.refuseEmptyValue("req_id");
    return parser;
}

int main(const std::vector<std::string>& argv) {
    pointLoggingAtTheConsole();
    const Dict args = makeParser().parse({argv.begin() + (argv.empty() ? 0 : 1), argv.end()});
    // The positional role_arn is passed on as role_name, next to the account id.
    const std::string roleArn =
        Common::get_role_arn({{"account_id", args["accountId"]}, {"role_name", args["role_arn"]}});
    const Dict creds = Common::get_temp_creds_for_account(roleArn);
    auto sq = Common::get_sq_client_handler(args["region"].get<std::string>(), creds);

    // Each step has its own guard, so a failed quota lookup keeps neither the status nor the
    // increase from running. With both options given, the status shown is that of req_id, not of
    // the increase filed after it.
    guarded([&] { logQuota(sq); });
    if (given(args["req_id"])) guarded([&] { logRequestStatus(sq, args["req_id"].get<std::string>()); });
    if (given(args["req_quota"])) guarded([&] { requestIncrease(sq, args["req_quota"].get<std::string>()); });
    // Read after the last step, so that an error line from any of them counts.
    return core::AppExitCode().getStatus();
}

}  // namespace kelvo::_quota_mgmt
