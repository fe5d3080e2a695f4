// The route tables of one VPC, their subnet associations and the route_tables_<vpc id> variable.
#include "kelvo/routingtables.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/hcl.hpp"

namespace kelvo {
namespace {

// Entries is a vector of (key, value) pairs kept in insertion order.
template <typename Entries>
auto findKey(Entries& entries, const std::string& key) {
    // A linear scan returning end() when the key is absent, so callers must compare before they
    // dereference. On a const list the iterator is const too, which lets const methods share this
    // helper.
    return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
}

}  // namespace

std::string routeTablesHeader(const std::string& vpcId, int ident) {
    const std::string name = "route_tables_" + vpcId;
    // The whole name is checked, not just the id, because the id only ever appears as its tail.
    if (!base::hcl::isIdentifier(name)) {
        throw base::ValueError(
            fmt::format("not usable in a Terraform variable name: {}", base::jsonCompact(vpcId)));
    }
    return fmt::format("{:{}}{} = {{\n", "", ident, name);
}

// The doubled brace at the end prints as a single one after ident blanks.
std::string routeTablesFooter(int ident) { return fmt::format("{:{}}}}\n", "", ident); }

RoutingTables::RoutingTables(std::string vpcId_) : vpcId(std::move(vpcId_)) {}

void RoutingTables::setMainRoutingTable(const std::string& rtbId) { mainRoutingTableId = rtbId; }

const std::optional<std::string>& RoutingTables::getMainRoutingTable() const { return mainRoutingTableId; }

void RoutingTables::setTgwId(const std::string& tgwId_) { tgwId = tgwId_; }

const std::optional<std::string>& RoutingTables::getTgwId() const { return tgwId; }

void RoutingTables::setTgwList(std::optional<std::vector<std::string>> tgwList_) {
    // Absent and empty lists end up the same, so getTgwList can return a plain reference.
    tgwList = tgwList_ ? std::move(*tgwList_) : std::vector<std::string>{};
}

const std::vector<std::string>& RoutingTables::getTgwList() const { return tgwList; }

void RoutingTables::setFilterCidrs(std::vector<std::string> cidrs) { filterCidrs = std::move(cidrs); }

const std::vector<std::string>& RoutingTables::getFilterCidrs() const { return filterCidrs; }

void RoutingTables::setExpectedCidrs(std::vector<std::string> cidrs) { expectedCidrs = std::move(cidrs); }

const std::vector<std::string>& RoutingTables::getExpectedCidrs() const { return expectedCidrs; }

void RoutingTables::addSubnetRtbAssociation(const std::string& subnetId, const std::string& rtbId) {
    // A subnet has at most one entry: a second association overwrites the table id and keeps the
    // subnet's position.
    if (auto it = findKey(association, subnetId); it != association.end()) {
        it->second = rtbId;
    } else {
        association.emplace_back(subnetId, rtbId);
    }
}

std::optional<std::string> RoutingTables::getRtbIdFromAssociation(const std::string& subnetId) const {
    // In AWS a subnet without an explicit association uses the VPC's main route table, hence the
    // fallback. It also answers for subnet ids that were never added.
    if (auto it = findKey(association, subnetId); it != association.end()) return it->second;
    return mainRoutingTableId;
}

void RoutingTables::add(std::shared_ptr<RoutingTable> rTable) {
    // rTable must not be null, as it is dereferenced at once. The id is copied before the pointer
    // is moved and serves as the key from then on.
    const std::string id = rTable->getId();
    if (auto it = findKey(rTables, id); it != rTables.end()) {
        // Anyone still holding the replaced table keeps it alive, but changes to it no longer
        // reach the output.
        it->second = std::move(rTable);
    } else {
        rTables.emplace_back(id, std::move(rTable));
    }
}

std::shared_ptr<RoutingTable> RoutingTables::get(const std::optional<std::string>& rtbId) const {
    if (!rtbId) return nullptr;
    auto it = findKey(rTables, *rtbId);
    return it == rTables.end() ? nullptr : it->second;
}

void RoutingTables::toHcl(std::ostream& outfile, int ident) const {
    // The header throws for an unusable VPC id before anything is written, so the stream gets no
    // partial variable.
    outfile << routeTablesHeader(vpcId, ident);
    for (const auto& [id, table] : rTables) {
        if (!table->isSpokeRtb()) table->toHcl(outfile, ident + 2);
    }
    outfile << routeTablesFooter(ident);
}

// The member pointer selects what each table contributes, full form or routes only, so both
// dictionary forms share one loop and one exclusion of spoke tables.
base::Dict RoutingTables::tablesDict(base::Dict (RoutingTable::*form)() const) const {
    base::Dict tables = base::Dict::object();
    for (const auto& [id, table] : rTables) {
        if (!table->isSpokeRtb()) tables["org_" + id] = ((*table).*form)();
    }
    base::Dict d = base::Dict::object();
    d["route_tables_" + vpcId] = std::move(tables);
    return d;
}

base::Dict RoutingTables::toDict() const { return tablesDict(&RoutingTable::toDict); }

base::Dict RoutingTables::routeDict() const { return tablesDict(&RoutingTable::routeDict); }

}  // namespace kelvo
