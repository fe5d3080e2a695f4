// Throw-away secrets for tests: new random text on every call, never a fixed value in the repo.
#include "support/random_text.hpp"

#include <random>

namespace testsupport {

std::string randomText(std::size_t size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    thread_local std::mt19937 engine{std::random_device{}()};
    std::string text(size, 'A');
    for (char& c : text) c = alphabet[engine() % 64];
    return text;
}

}  // namespace testsupport
