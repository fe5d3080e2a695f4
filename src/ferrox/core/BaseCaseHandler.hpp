// Common base of the classes that drive one NAT-gateway use case (survey, migration).
#pragma once

namespace ferrox::core {

// The use cases are class-level namespaces; the base only ties them together as one kind.
class BaseCaseHandler {
public:
    BaseCaseHandler() = delete;
};

}  // namespace ferrox::core
