// Azure names matched without regard to letter case: a dictionary that finds a key whatever
// its case and remembers the case it was last stored in, and three comparisons.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"

namespace kelvo::arm::res {

// The Unicode default lower-case mapping of a UTF-8 text (context rules such as the final
// sigma included; no case folding, no normalisation, no locale); base::ValueError for a text
// that is not UTF-8.
std::string lowerCased(std::string_view text);

bool case_insensitive_equal(std::string_view a, std::string_view b);
bool case_insensitive_not_equal(std::string_view a, std::string_view b);
// True when lower-cased a begins with lower-cased b (always for an empty b).
bool case_insensitive_startswith(std::string_view a, std::string_view b);

// Entries in the order their lower-cased key was first stored; a later store in another
// letter case replaces the remembered key text and the value in place.
template <class V = base::Dict>
class CaseInsensitiveDict {
public:
    CaseInsensitiveDict() = default;
    // Stores each pair in order.
    explicit CaseInsensitiveDict(const std::vector<std::pair<std::string, V>>& d) {
        for (const auto& [key, value] : d) set(key, value);
    }
    // Stores each entry of a JSON object in its order; base::TypeError for anything else.
    explicit CaseInsensitiveDict(const base::Dict& d)
        requires std::same_as<V, base::Dict>
    {
        if (!d.is_object()) throw base::TypeError("a CaseInsensitiveDict is made from a mapping");
        for (const auto& [key, value] : d.items()) set(key, value);
    }

    bool contains(std::string_view key) const { return slot_.contains(lowerCased(key)); }

    // base::KeyError carrying the lower-cased key when there is no entry.
    const V& operator[](std::string_view key) const { return data_[place(lowerCased(key))].second; }

    void set(std::string_view key, V value) {
        auto lower = lowerCased(key);
        if (const auto found = slot_.find(lower); found != slot_.end()) {
            track_original_key_[found->second].second = std::string(key);
            data_[found->second].second = std::move(value);
            return;
        }
        slot_.emplace(lower, data_.size());
        track_original_key_.emplace_back(lower, std::string(key));
        data_.emplace_back(std::move(lower), std::move(value));
    }

    V get(std::string_view key, V fallback = V{}) const {
        const auto found = slot_.find(lowerCased(key));
        return found == slot_.end() ? fallback : data_[found->second].second;
    }

    // Snapshots: later stores leave them as they are.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        out.reserve(track_original_key_.size());
        for (const auto& entry : track_original_key_) out.push_back(entry.second);
        return out;
    }
    std::vector<std::pair<std::string, V>> items() const {
        std::vector<std::pair<std::string, V>> out;
        out.reserve(data_.size());
        for (std::size_t i = 0; i < data_.size(); ++i) out.emplace_back(track_original_key_[i].second, data_[i].second);
        return out;
    }

private:
    std::size_t place(const std::string& lower) const {
        const auto found = slot_.find(lower);
        if (found == slot_.end()) throw base::KeyError(lower);
        return found->second;
    }

    // Both keyed by the lower-cased key, same keys in the same order; slot_ finds the place.
    std::vector<std::pair<std::string, std::string>> track_original_key_;
    std::vector<std::pair<std::string, V>> data_;
    std::unordered_map<std::string, std::size_t> slot_;
};

}  // namespace kelvo::arm::res
