// Lists that Resource Manager hands out page by page, linked by nextLink.
#pragma once

#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "cloud/azure/arm.hpp"

namespace cloud::azure {

// Where a listing stands: the page in hand and the link to the next one.
class PageCursor {
public:
    PageCursor(ArmClient client, std::string path, std::string apiVersion);
    // The item in hand; nullptr at the end. The first call sends the first request; a further
    // page is asked for only when the one in hand is used up.
    const base::Dict* current();
    void advance();

private:
    void fetch();

    ArmClient client_;
    std::string path_, apiVersion_;
    bool started_ = false;
    std::optional<std::string> nextLink_;  // absolute, as Azure gave it
    base::Dict page_ = base::Dict::array();
    std::size_t index_ = 0;
};

// The listing's elements as views of type Item (made from each element's document). Making
// one sends nothing; iterating stops sending as soon as the caller stops.
template <typename Item>
class ItemPaged {
public:
    ItemPaged(ArmClient client, std::string path, std::string apiVersion)
        : client_(std::move(client)), path_(std::move(path)), apiVersion_(std::move(apiVersion)) {}

    class iterator {
    public:
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(std::shared_ptr<PageCursor> cursor) : cursor_(std::move(cursor)) {}
        Item operator*() const { return Item(*cursor_->current()); }
        iterator& operator++() {
            cursor_->advance();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return !cursor_ || !cursor_->current(); }

    private:
        std::shared_ptr<PageCursor> cursor_;
    };

    iterator begin() const { return iterator(std::make_shared<PageCursor>(client_, path_, apiVersion_)); }
    std::default_sentinel_t end() const { return {}; }

    // Every element, all pages read.
    std::vector<Item> all() const {
        std::vector<Item> out;
        for (auto it = begin(); it != end(); ++it) out.push_back(*it);
        return out;
    }
    // The first element: one page read at most (nullopt for an empty listing).
    std::optional<Item> first() const {
        auto it = begin();
        if (it == end()) return std::nullopt;
        return *it;
    }

private:
    ArmClient client_;
    std::string path_, apiVersion_;
};

}  // namespace cloud::azure
