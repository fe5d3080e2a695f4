// The Azure clouds kelvo can work in: where Resource Manager and the login service are, and
// the scope a token must be asked for.
#pragma once

#include <string>

namespace cloud::azure {

struct Cloud {
    std::string name;           // "public", "china"
    std::string armEndpoint;    // "https://management.azure.com", no trailing slash
    std::string authorityHost;  // "https://login.microsoftonline.com", no trailing slash
    std::string tokenScope;     // "https://management.azure.com/.default"
    // Extra CA bundle (PEM) trusted beside the system store; empty: system store only.
    std::string caBundle;
};

Cloud publicCloud();
Cloud chinaCloud();

// The cloud ARM_ENVIRONMENT names ("public" when unset or empty, "china"), with
// AZURE_AUTHORITY_HOST, KELVO_ARM_ENDPOINT and KELVO_AZURE_CA_BUNDLE laid over it. Any
// other ARM_ENVIRONMENT value is a base::ValueError naming the accepted ones.
Cloud cloudFromEnvironment();

}  // namespace cloud::azure
