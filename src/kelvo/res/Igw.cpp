// The internet gateway attached to a VPC, and its lines of the Terraform import scripts.
#include "kelvo/res/Igw.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log/log.hpp"

namespace kelvo::res {
namespace {

// AWS ids are "<prefix>-" and lower-case hex digits; anything else must not reach a shell line.
bool hasAwsIdForm(const std::string& id, std::string_view prefix) {
    if (id.size() <= prefix.size() || !id.starts_with(prefix)) return false;
    for (std::size_t i = prefix.size(); i < id.size(); ++i) {
        const char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void requireAwsIdForm(const std::string& id, std::string_view prefix, std::string_view what) {
    if (!hasAwsIdForm(id, prefix)) {
        throw base::ValueError(fmt::format("not an AWS {} id: {}", what, base::jsonCompact(id)));
    }
}

}  // namespace

Igw::Igw(const base::Dict& igw, const std::string& vpcId_)
    : tags(base::Dict::object()),
      vpcId(vpcId_),
      igwId(base::at(igw, "InternetGatewayId").get<std::string>()) {
    const base::Dict tagList = base::get(igw, "Tags", base::Dict::array());
    for (const auto& tag : tagList) {
        tags[base::at(tag, "Key").get<std::string>()] = base::at(tag, "Value");
    }
}

void Igw::checkIds() const {
    requireAwsIdForm(vpcId, "vpc-", "VPC");
    requireAwsIdForm(igwId, "igw-", "internet gateway");
}

void Igw::toTfImport(std::ostream& outfile, int /*ident*/) const {
    checkIds();
    outfile << fmt::format("terraform import aws_internet_gateway.igw-{} {}\n", vpcId, igwId);
    // No resource-log line for an import line that never reached the script.
    if (!outfile) throw std::runtime_error("writing the internet-gateway import line failed");
    base::log::getLogger("res").info(fmt::format("  imported igw: {}", igwId));
}

void Igw::toUndoTfImport(std::ostream& outfile, int /*ident*/) const {
    checkIds();
    outfile << fmt::format("terraform state rm aws_internet_gateway.igw-{}\n", vpcId);
}

}  // namespace kelvo::res
