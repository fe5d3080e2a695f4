// Address arithmetic, VNet names and the test-harness seam of the legacy test-VNet tools.
#include "kelvo/arm/lib/vnet_tools.hpp"

#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace kelvo::arm::lib {

// ---- address arithmetic ----------------------------------------------------------------

namespace {

// The whole field must be a number: "7", "+7" and "-3" pass, while "", " 7" and "7x" raise
// ValueError. The second argument serves only the error message.
std::int64_t decimalField(std::string_view field, std::string_view whole) {
    // from_chars takes a minus but no plus; a plus alone before digits is still decimal.
    std::string_view digits = field;
    // "+-5" keeps its plus so that from_chars refuses it; with the plus removed it would be read
    // as -5.
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
        throw base::ValueError(fmt::format("number too large in '{}': '{}'", whole, field));
    }
    // from_chars stops at the first character it cannot use and still reports success, so "12a"
    // would pass as 12 without the test on end.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        throw base::ValueError(fmt::format("not a decimal integer in '{}': '{}'", whole, field));
    }
    return value;
}

std::int64_t checkedSum(std::initializer_list<std::pair<std::int64_t, std::int64_t>> terms,
                        std::string_view whole) {
    std::int64_t sum = 0;
    for (const auto& [value, factor] : terms) {
        std::int64_t product = 0;
        // Signed overflow is undefined in C++, so each product and sum is checked as it is made
        // and ends in a ValueError.
        if (__builtin_mul_overflow(value, factor, &product) || __builtin_add_overflow(sum, product, &sum)) {
            throw base::ValueError(fmt::format("address out of range: '{}'", whole));
        }
    }
    return sum;
}

// The leading fields of dotted text as numbers; fewer than `count` is a ValueError.
std::vector<std::int64_t> leadingFields(std::string_view dotted, std::size_t count, std::string_view whole) {
    const auto fields = base::text::split(dotted, '.');
    if (fields.size() < count) {
        throw base::ValueError(fmt::format("'{}' has fewer than {} dotted fields", whole, count));
    }
    std::vector<std::int64_t> numbers;
    // Fields past the count are neither converted nor checked, so "10.1.2.x" is accepted when
    // three are asked for.
    for (std::size_t i = 0; i < count; ++i) numbers.push_back(decimalField(fields[i], whole));
    return numbers;
}

}  // namespace

std::int64_t ipstring_to_int(std::string_view ip_addr) {
    const auto f = leadingFields(ip_addr, 4, ip_addr);
    return checkedSum({{f[0], 1LL << 24}, {f[1], 1LL << 16}, {f[2], 1LL << 8}, {f[3], 1}}, ip_addr);
}

std::int64_t cidrstring_to_ipint(std::string_view cidr, std::int64_t ipaddr) {
    const auto f = leadingFields(cidr.substr(0, cidr.find('/')), 3, cidr);
    return checkedSum({{f[0], 1LL << 24}, {f[1], 1LL << 16}, {f[2], 1LL << 8}, {ipaddr, 1}}, cidr);
}

std::int64_t cidrstring_to_ipint(std::string_view cidr, std::string_view ipaddr) {
    return cidrstring_to_ipint(cidr, decimalField(ipaddr, ipaddr));
}

std::string int_to_ipstring(std::int64_t number) {
    // The subtractions leave what lies below each octet; no field is masked above it, so any
    // integer has a form, and 0..2^32-1 the ordinary one.
    const std::int64_t first = number >> 24;
    // For 167838213 the four steps give 10, 1, 2 and 5. Above the 32-bit range the higher bits
    // stay in every field: 2^32 gives 256.65536.16777216.4294967296.
    const std::int64_t second = (number - (number & 0xFF000000LL)) >> 16;
    const std::int64_t third = (number - (number & 0xFFFF0000LL)) >> 8;
    const std::int64_t fourth = number - (number & 0xFFFFFF00LL);
    return fmt::format("{}.{}.{}.{}", first, second, third, fourth);
}

// 24 + 2, 23 + 3 and 22 + 4 all come to 26; any other size also gets 4, so the sum then differs.
int calculate_vpc_subnet_bitlen(std::int64_t local_subnet_size) {
    if (local_subnet_size == 24) return 2;
    if (local_subnet_size == 23) return 3;
    return 4;
}

// ---- the outside test harness ----------------------------------------------------------

namespace {

// A static inside the function is built on first use, so registering works even while other files'
// static objects are still being initialised.
std::optional<TestHarness>& registeredHarness() {
    static std::optional<TestHarness> harness;
    return harness;
}

// The reference points into the registered harness, so it must not be kept beyond
// unregisterTestHarness or a new registration.
const TestHarness& boundHarness() {
    const auto& harness = registeredHarness();
    if (!harness) throw HarnessUnavailable("no test harness is registered");
    return *harness;
}

}  // namespace

void registerTestHarness(TestHarness harness) { registeredHarness() = std::move(harness); }

void unregisterTestHarness() { registeredHarness().reset(); }

std::string harnessSetting(const std::string& key) {
    const auto& harness = boundHarness();
    // Calling an empty std::function would throw bad_function_call; this test gives callers the
    // harness's own exception type.
    if (!harness.settings) throw HarnessUnavailable("the test harness has no settings table");
    const auto table = harness.settings();
    const auto found = table.find(key);
    if (found == table.end()) throw base::KeyError(key);
    return found->second;
}

const SshHelpers& harnessSshHelpers() {
    const auto& ssh = boundHarness().ssh;
    // All three helpers are required together, so no login can start without a way to close it.
    if (!ssh.launch_ssh_client || !ssh.ping_aws_user_instance || !ssh.close_ssh_client) {
        throw HarnessUnavailable("the test harness lacks an SSH helper");
    }
    return ssh;
}

// ---- VNet names ------------------------------------------------------------------------

namespace {

// The hyphen is not among the characters hasSpecialCharacter refuses, while the dot is.
constexpr std::string_view kNameSeparator = "---";
constexpr std::size_t kMaxVnetNameLength = 15;

bool isPrintable(UChar32 c) {
    // Lets the plain space through so that validate_vnet_name can refuse it with its own message;
    // the switch below would class it as unprintable.
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return false;
        default: return true;
    }
}

bool hasSpecialCharacter(std::string_view name) {
    // A plain list of characters, not a pattern; the repeated + and $ change nothing.
    constexpr std::string_view kSpecial = "[~!@#$%^&*()_+{}\":;']+$|?<>=./\\";
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        // Moves i past the whole character, which is why the loop has no step of its own, and sets
        // c negative for malformed bytes.
        U8_NEXT(bytes, i, length, c);
        // A byte sequence that is no UTF-8 character is no printable character either.
        if (c < 0 || !isPrintable(c)) return true;
        // Without the 0x80 limit the cast would cut a wide character down to one byte: U+0140
        // would become 0x40 and be refused as "@".
        if (c < 0x80 && kSpecial.find(static_cast<char>(c)) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

bool validate_vnet_name(base::log::Logger& logger, std::string_view vnet_name) {
    logger.info(fmt::format("validate_vnet_name vnet_name={}", vnet_name));
    if (hasSpecialCharacter(vnet_name)) {
        logger.error("VNet name should not contain special characters. Aborting...");
        return false;
    }
    // Only the plain space can still be found here; tabs and other blanks were refused above as
    // unprintable.
    if (vnet_name.find(' ') != std::string_view::npos) {
        logger.error("VNet name should not contain white space.  Aborting...");
        return false;
    }
    if (base::characterCount(vnet_name) > kMaxVnetNameLength) {
        logger.error("VNet name cannot exceed 15 characters");
        return false;
    }
    return true;
}

std::string get_vnet_name_with_local_ip(std::string_view vnet_name) {
    std::string address = harnessSetting("quorrel_ip");
    if (vnet_name.find(kNameSeparator) != std::string_view::npos) return std::string(vnet_name);
    for (char& c : address) {
        if (c == '.') c = '-';
    }
    return fmt::format("{}{}{}", vnet_name, kNameSeparator, address);
}

}  // namespace kelvo::arm::lib
