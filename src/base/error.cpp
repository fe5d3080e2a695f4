// Exit requests and the typed errors that propagate through the system.
#include "base/error.hpp"

#include <iostream>

namespace base {

KeyError::KeyError(const std::string& key) : std::runtime_error("'" + key + "'"), key_(key) {}

std::vector<std::string> notesOf(const std::exception& e) {
    const auto* noted = dynamic_cast<const Noted*>(&e);
    return noted != nullptr ? noted->notes() : std::vector<std::string>{};
}

int runCommand(const std::function<int()>& body) {
    try {
        return body();
    } catch (const Exit& e) {
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        for (const std::string& note : notesOf(e)) std::cerr << note << std::endl;
        return 1;
    } catch (...) {  // the process boundary: nothing may escape into std::terminate
        std::cerr << "unknown error" << std::endl;
        return 1;
    }
}

}  // namespace base
