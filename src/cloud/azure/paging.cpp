// Lists that Resource Manager hands out page by page, linked by nextLink.
#include "cloud/azure/paging.hpp"

namespace cloud::azure {

PageCursor::PageCursor(ArmClient client, std::string path, std::string apiVersion)
    : client_(std::move(client)), path_(std::move(path)), apiVersion_(std::move(apiVersion)) {}

void PageCursor::fetch() {
    const auto exchange = started_ ? client_.follow(*nextLink_) : client_.send("GET", path_, apiVersion_);
    started_ = true;
    const auto doc = exchange.expect({200}).json();
    page_ = doc.is_object() && doc.contains("value") && doc["value"].is_array() ? doc["value"] : base::Dict::array();
    index_ = 0;
    const auto link = doc.is_object() ? base::get(doc, "nextLink") : base::Dict();
    nextLink_ = link.is_string() && !link.get<std::string>().empty() ? std::optional(link.get<std::string>())
                                                                     : std::nullopt;
}

const base::Dict* PageCursor::current() {
    if (!started_) fetch();
    // Empty pages with a nextLink are skipped, as the SDK's pager does.
    while (index_ >= page_.size() && nextLink_) fetch();
    return index_ < page_.size() ? &page_[index_] : nullptr;
}

void PageCursor::advance() {
    if (current()) ++index_;
}

}  // namespace cloud::azure
