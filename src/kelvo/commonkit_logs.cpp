// The AWS common library: log levels and files, and the section headers and banners of the log.
#include "kelvo/commonkit.hpp"

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "kelvo/commonkit_detail.hpp"
#include "kelvo/logsetup.hpp"
#include "kelvo/res/Globals.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using base::Dict;
using commonkit_detail::item;
using commonkit_detail::listValue;
using commonkit_detail::logger;

}  // namespace

// ---- Logging set-up ----

void Common::addLoggingLevel(const std::string& levelName, int levelNum, const std::string& methodName) {
    const std::string method = methodName.empty() ? base::lowerText(levelName) : methodName;
    // Every check before any change, so a refused name leaves the facility as it was.
    if (base::log::facilityHas(levelName))
        throw base::ValueError(fmt::format("{} already defined in logging module", levelName));
    if (base::log::facilityHas(method))
        throw base::ValueError(fmt::format("{} already defined in logging module", method));
    if (base::log::loggerHas(method))
        throw base::ValueError(fmt::format("{} already defined in logger class", method));
    base::log::addLevelName(levelNum, levelName);
    base::log::addLevelConstant(levelName, levelNum);
    base::log::addLevelOperation(method, levelNum);
}

namespace {

// Made when nothing is there. A failure names the log file it keeps from being opened, as the
// open itself would.
void requireLogFolder(const std::string& logFolder) {
    const auto fail = [&](const std::string& cause) { throw base::log::LogFileError(logFolder + "/kelvo.log", cause); };
    std::error_code error;
    const fs::file_status status = fs::symlink_status(logFolder, error);
    if (status.type() == fs::file_type::not_found) {
        if (!fs::create_directories(logFolder, error) && error)
            fail(fmt::format("its folder cannot be made: {}", error.message()));
    } else if (error || !fs::is_directory(logFolder, error)) {
        // What the system says when it cannot look at the folder; only a look that worked says
        // it is not one.
        fail(error ? fmt::format("its folder cannot be read: {}", error.message())
                   : base::log::LogFileError::absoluteForm(logFolder) + " is not a folder");
    }
}

}  // namespace

Dict& Common::initLogLocation(const Dict& accounts_data) {
    addLoggingLevel("DETAIL", base::log::INFO - 5);
    const std::string logFolder =
        base::textForm(item(item(accounts_data, "terraform"), "terraform_output")) + "/log";
    requireLogFolder(logFolder);
    Dict& table = logsetup::logging_config();
    Dict& handlers = table["handlers"];
    handlers["logConsoleHandler"]["filename"] = logFolder + "/kelvo.log";
    handlers["alertHandler"]["filename"] = logFolder + "/kelvo.alert.log";
    handlers["logConsoleHandler"]["level"] = base::log::INFO - 5;
    return table;
}

base::log::Logger& Common::initResourceLogger(const Dict& /*accounts_data*/, const Dict& /*accountId*/,
                                              const std::string& vpcId, const std::string& mode) {
    res::Globals::checkPlainName("VPC id", vpcId);
    // Opened first: a file that cannot be opened leaves res with its earlier handler.
    auto handler =
        std::make_shared<base::log::FileHandler>(res::Globals::getTmpPath() + "/" + vpcId + ".res", mode);
    handler->formatter = std::make_shared<base::log::Formatter>("%(asctime)s - %(message)s");
    base::log::Logger& res = base::log::getLogger("res");
    res.setLevel(base::log::INFO);
    res.clearHandlers();
    res.addHandler(std::move(handler));
    res.setPropagate(false);
    // A logging table applied after an earlier run made this logger switched it off.
    res.setDisabled(false);
    return res;
}

// ---- Section headers and banners ----

namespace {

// A block: empty line, ruler, empty line, the content lines, empty line, ruler, empty line.
// Lines are written as they come, so a content line that fails leaves those before it.
class HeaderBlock {
public:
    HeaderBlock(int level, char rulerChar, base::log::Logger& log = logger())
        : log_(log), level_(level), ruler_(45, rulerChar) {
        write("");
        write(ruler_);
        write("");
    }
    void write(const std::string& line) { log_.log(level_, line); }
    void close() {
        write("");
        write(ruler_);
        write("");
    }

private:
    base::log::Logger& log_;
    int level_;
    std::string ruler_;
};

void logBlock(int level, char rulerChar, const std::vector<std::string>& lines) {
    commonkit_detail::logHeaderBlock(logger(), level, rulerChar, lines);
}

std::string vpcNameOf(const Dict& vpc) {
    const Dict tags = base::get(vpc, "Tags");
    if (!base::truthy(tags)) return "";
    std::vector<std::string> names;
    for (const Dict& tag : listValue(tags)) {
        if (item(tag, "Key") == "Name") names.push_back(base::textForm(item(tag, "Value")));
    }
    return names.empty() ? "" : names.front();
}

Dict associatedCidrs(const Dict& vpc) {
    Dict cidrs = Dict::array();
    const Dict associations = base::get(vpc, "CidrBlockAssociationSet", Dict::array());
    for (const Dict& association : listValue(associations)) {
        if (item(item(association, "CidrBlockState"), "State") == "associated")
            cidrs.push_back(item(association, "CidrBlock"));
    }
    return cidrs;
}

}  // namespace

void commonkit_detail::logHeaderBlock(base::log::Logger& log, int level, char rulerChar, const std::vector<std::string>& lines) {
    HeaderBlock block(level, rulerChar, log);
    for (const auto& line : lines) block.write(line);
    block.close();
}

void Common::logCommandOptions(const std::string& command) { logBlock(base::log::WARNING, '#', {command}); }

void Common::logAccountHeader(const Dict& account) {
    HeaderBlock block(base::log::WARNING, '+');
    block.write("    Account ID :  " + base::textForm(item(account, "account_id")));
    block.write("    Role       :  " + base::textForm(item(account, "role_name")));
    block.close();
}

void Common::logRegionHeader(const Dict& regionObj) {
    HeaderBlock block(base::log::INFO, '=');
    block.write("    Region     :  " + base::textForm(item(regionObj, "region")));
    block.close();
}

std::string Common::logVpcHeader(const Dict& vpc) {
    // Both values first: a malformed VPC writes no line at all.
    const std::string vpcName = vpcNameOf(vpc);
    const Dict cidrs = associatedCidrs(vpc);
    const std::string vpcId = base::textForm(item(vpc, "VpcId"));
    logBlock(base::log::INFO, '-',
             {vpcName.empty() ? "    Vpc Name :" : "    Vpc Name : " + base::text::oneLine(vpcName), "    Vpc ID   : " + vpcId,
              "    CIDRs    : " + base::textForm(cidrs)});
    return vpcName;
}

void Common::logVgwRemovalHeader() { logBlock(base::log::INFO, '-', {"    Delete VGWs"}); }

void Common::logOperation(const std::string& command) { logBlock(base::log::WARNING, '-', {command}); }

}  // namespace kelvo
