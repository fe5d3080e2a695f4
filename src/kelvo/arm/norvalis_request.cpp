// The request routine of the controller client: the form request, its attempts and the text
// of their outcomes, with every credential masked.
#include <cxxabi.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log/log.hpp"
#include "cloud/aws/wire.hpp"
#include "kelvo/arm/norvalis.hpp"
#include "kelvo/arm/norvalis_detail.hpp"

namespace kelvo::arm {
namespace {

using cloud::aws::wire::formEncode;
using cloud::http::Response;
using norvalis_detail::kMask;
using norvalis_detail::logger;

// Fields in payload order; a field without a value is not sent at all.
std::string formFields(const base::Dict& payload) {
    // The separator depends on what is already in out, not on the field's position, so a skipped
    // first field leaves no stray '&'. For example, action "login", CID null and user "bob" give
    // action=login&user=bob.
    std::string out;
    for (const auto& [name, value] : payload.items()) {
        if (value.is_null()) continue;
        if (!out.empty()) out += '&';
        out += formEncode(name) + '=' + formEncode(base::textForm(value));
    }
    return out;
}

// The texts that must never reach a log line or an error text: the session id, the password
// and the access key of the request at hand, as sent and form-encoded.
class Secrets {
public:
    Secrets(const base::Dict& payload, const base::Dict& headers) {
        // These names must match the fields in which callers put credentials; a credential sent
        // under another name is not masked by value.
        addField(payload, "CID");
        addField(payload, "password");
        addField(headers, "X-Access-Key");
    }

    // Takes the text by value and replaces each occurrence of each stored secret with kMask. The
    // search is for exact text, which is why the form-encoded variant is stored as well: a GET
    // carries the fields encoded in its URL, and an error text may quote them that way.
    std::string mask(std::string text) const {
        for (const auto& secret : values_) {
            for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
                text.replace(at, secret.size(), kMask);
                // The search resumes after the inserted mask. Otherwise a secret such as "*" would
                // be found again inside the mask and the loop would not end.
                at += kMask.size();
            }
        }
        return text;
    }

private:
    void addField(const base::Dict& fields, const char* name) {
        const base::Dict value = base::get(fields, name);
        if (value.is_null()) return;
        const std::string text = base::textForm(value);
        // An empty secret would match at every position, and mask() would keep inserting without
        // end.
        if (text.empty()) return;
        values_.push_back(text);
        // Kept only when encoding changes the text, so a plain alphanumeric secret is searched for
        // once.
        if (formEncode(text) != text) values_.push_back(formEncode(text));
    }

    std::vector<std::string> values_;
};

// A controller body may echo credentials back; those fields never reach the log.
base::Dict withoutCredentials(base::Dict v) {
    // Recurses through objects and arrays, so a credential nested at any depth is covered. Keys
    // are compared exactly, and a matching field is replaced whole, even when its value is an
    // object. Works on a copy; the response handed to callers keeps its real values, such as the
    // CID a login returns.
    if (v.is_object()) {
        for (auto& [key, item] : v.items()) {
            if (key == "CID" || key == "password" || key == "api_token") {
                item = kMask;
            } else {
                item = withoutCredentials(item);
            }
        }
    } else if (v.is_array()) {
        for (auto& item : v) item = withoutCredentials(item);
    }
    return v;
}

// Parsing is asked not to throw, so a body that is not JSON, such as a proxy's HTML error page,
// comes back unchanged. The masking by field name cannot apply to such a body, so the caller must
// still pass the result through Secrets::mask.
std::string bodyText(const Response& response) {
    const base::Dict decoded = base::Dict::parse(response.body, nullptr, false);
    if (decoded.is_discarded()) return response.body;
    return base::textForm(withoutCredentials(decoded));
}

// Uses the dynamic type of the exception, so a std::runtime_error caught as std::exception is
// still named as such. The demangled name is allocated with malloc, hence std::free as the
// deleter; if demangling fails, the mangled name is used.
std::string typeName(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

// One entry of the outcome list: a received response (its status) or an error text.
struct Outcome {
    std::optional<long> status;
    std::string text;
};

// Builds a bracketed list, for example [<Response [500]>, <Response [502]>] after two refused
// attempts, and [] when nothing was recorded.
std::string outcomesText(const std::vector<Outcome>& outcomes) {
    std::string out = "[";
    for (const auto& o : outcomes) {
        if (out.size() > 1) out += ", ";
        if (o.status) {
            out += fmt::format("<Response [{}]>", *o.status);
        } else {
            // Formatting a one-element array gives the text the quoting it has inside a list; the
            // array's own brackets, the first and last characters, are then cut off.
            const std::string quoted = base::textForm(base::Dict::array({o.text}));
            out += quoted.substr(1, quoted.size() - 2);
        }
    }
    return out + "]";
}

// Queries may be sent again after any failure; an action that changes something is sent again
// only when it surely never left, so a slow answer cannot make the controller act twice.
bool isChangingAction(const base::Dict& payload) {
    // A payload without a text action counts as changing, the cautious choice. "list_accounts" is
    // a query, while "attach_spoke" is changing; the prefixes are case-sensitive, so a new query
    // action must start with get_ or list_ to get the query's limits and retries.
    const base::Dict action = base::get(payload, "action");
    if (!action.is_string()) return true;
    const std::string name = action.get<std::string>();
    return name != "login" && !name.starts_with("get_") && !name.starts_with("list_");
}

// An unset or empty variable gives the fallback.
double secondsSetting(const std::string& variable, double fallback) {
    const char* text = std::getenv(variable.c_str());
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // The whole text must be consumed, so "10s" is refused. Writing the test as !(seconds > 0)
    // also catches NaN, which compares false with everything, and isfinite refuses "inf".
    if (*end != '\0' || !(seconds > 0) || !std::isfinite(seconds)) {
        throw base::ValueError(
            fmt::format("{} must be a number of seconds above 0, not '{}'", variable, text));
    }
    return seconds;
}

// Changes ASCII letters only and does not depend on the locale, so "post" is accepted as "POST".
std::string upperCase(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Expects the method in upper case. A GET carries the payload in its query string and has no body;
// any other method sends it as a form body.
cloud::http::Request buildRequest(const std::string& method, const std::string& url,
                                  const base::Dict& payload, const base::Dict& headers) {
    cloud::http::Request request;
    request.method = method;
    const std::string fields = formFields(payload);
    if (method == "GET") {
        // Appends with '&' when the address already has a query: "/v1/api?x=1" with field a=2
        // becomes "/v1/api?x=1&a=2".
        request.url = fields.empty() ? url : url + (url.find('?') == std::string::npos ? '?' : '&') + fields;
    } else {
        request.url = url;
        request.body = fields;
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    // Headers are optional: null, the default, adds none, and a header whose value is null is left
    // out.
    if (headers.is_object()) {
        for (const auto& [name, value] : headers.items()) {
            if (!value.is_null()) request.headers.emplace_back(name, base::textForm(value));
        }
    }
    return request;
}

// The working state of one call of the request routine.
class RequestRun {
public:
    RequestRun(const std::string& url, const std::string& method, const base::Dict& payload,
               const base::Dict& headers, const std::string& marker, const std::string& indent,
               const cloud::http::Options& options, bool changing)
        : url_(url),
          method_(method),
          requestType_(upperCase(method)),
          payload_(payload),
          headers_(headers),
          marker_(marker),
          indent_(indent),
          options_(options),
          changing_(changing),
          secrets_(payload, headers) {}

    // With five attempts the waits are 1, 2, 4 and 8 seconds, 15 in all, with none after the last.
    // Status 200 only means the controller answered; whether it accepted the action is in the
    // body, which callers must check, for instance with refusalOf. A count of zero or less sends
    // nothing and gives the empty result.
    SendResult run(int retryCount) {
        for (int i = 0; i < retryCount; ++i) {
            std::optional<std::string> pending = attempt();
            if (responseStatus_ == 200) return *response_;
            // Must come before the wait: a changing action that may have reached the controller
            // ends here, whatever attempts remain.
            if (mayHaveActed_) giveUp();
            if (responseStatus_ == 404) {
                logger().error(indent_ + marker_ +
                               "ERROR: Oops, 404 Not Found. Please check your URL or route path...");
            }
            if (i + 1 < retryCount) {
                waitBeforeRetry(i);
                if (pending) return *pending;
            } else {
                giveUp();
            }
        }
        return std::monostate{};
    }

private:
    // Sends once; gives the failure text when the method cannot be sent at all.
    std::optional<std::string> attempt() {
        if (requestType_ != "GET" && requestType_ != "POST") {
            const std::string failure = "ERROR: Bad HTTPS request type: " + method_;
            logger().error(marker_ + failure);
            return failure;
        }
        try {
            // The request is built inside the try, so a failure while building it is recorded as
            // an outcome of this attempt like a failure while sending.
            Response r = cloud::http::send(buildRequest(requestType_, url_, payload_, headers_), options_);
            responseStatus_ = r.status;
            outcomes_.push_back({r.status, {}});
            response_ = std::move(r);
        } catch (const cloud::http::ConnectionError& e) {
            logger().error(indent_ + marker_ +
                           "WARNING: Oops, it looks like the server is not responding...");
            outcomes_.push_back({std::nullopt, secrets_.mask(e.what())});
            // A query, or a request that did not leave, stays eligible for the next attempt.
            if (changing_ && e.requestSent()) {
                mayHaveActed_ = true;
                logger().error(indent_ + marker_ +
                               "ERROR: The request was sent and may have been carried out; it is not sent again");
            }
        } catch (const std::exception& e) {
            // Names url_ and not the built request's address, which for a GET would include the
            // payload fields.
            const std::string trace =
                secrets_.mask(fmt::format("{}: {} (raised while sending {} {})", typeName(e), e.what(),
                                          requestType_, cloud::http::redactedUrl(url_)));
            logger().error(
                indent_ + marker_ +
                "Oops! Norvalis Migration Function caught an exception! The traceback message is: ");
            logger().error(trace);
            logger().error(
                marker_ +
                "Oops! Norvalis Mogration Function caught an exception! The traceback message is: \n" +
                trace);
            outcomes_.push_back({std::nullopt, trace});
        }
        return std::nullopt;
    }

    void waitBeforeRetry(int i) {
        const long wait = 1L << i;
        logger().info(indent_ + marker_ + "START: Wait until retry");
        logger().info(indent_ + marker_ + "    i == " + std::to_string(i));
        logger().info(indent_ + marker_ + "    Wait for: " + std::to_string(wait) +
                      " second(s) until next retry");
        base::clock::sleep(base::clock::Seconds(static_cast<double>(wait)));
        logger().info(indent_ + marker_ + "ENDED: Wait until retry  \n\n");
    }

    [[noreturn]] void giveUp() {
        // Logs the body of the last response received, even if later attempts got none. It is
        // masked twice: by field name, which catches a CID the controller has just issued, and by
        // value, which catches the request's own credentials in any position. The exception itself
        // lists only statuses and error texts, so this log line is the one place the body appears.
        if (response_) logger().error(secrets_.mask(bodyText(*response_)));
        throw NorvalisException(
            "ERROR: Failed to invoke Norvalis API. Max retry exceeded. The following includes all retry "
            "responses: " +
            outcomesText(outcomes_));
    }

    // The references point at the caller's arguments, so a run must not outlive the call that
    // created it.
    const std::string& url_;
    const std::string& method_;
    const std::string requestType_;
    const base::Dict& payload_;
    const base::Dict& headers_;
    const std::string& marker_;
    const std::string& indent_;
    const cloud::http::Options options_;
    const bool changing_;
    const Secrets secrets_;

    std::optional<Response> response_;
    // -1 until a response arrives, so it matches neither 200 nor 404.
    long responseStatus_ = -1;
    bool mayHaveActed_ = false;
    // Error texts are masked before they are stored, as giveUp() puts them into the exception
    // unchanged.
    std::vector<Outcome> outcomes_;
};

}  // namespace

// The request routine does not look at this flag; an operation that must send nothing in dry run
// has to test DryRun() itself.
void Norvalis::setDryRun() { DryRun_ = true; }

void Norvalis::setCaBundle(const std::string& path) { caBundle_ = path; }

void Norvalis::setLimits(const Limits& limits) { limits_ = limits; }

Norvalis::Limits Norvalis::limits() {
    // Limits set in code are returned without reading the variables, so a malformed variable then
    // raises nothing. Otherwise all three are read on each call, and a bad query timeout also
    // fails a changing action.
    if (limits_) return *limits_;
    Limits limits;
    limits.connect = secondsSetting(kConnectTimeoutVariable, limits.connect);
    limits.query = secondsSetting(kQueryTimeoutVariable, limits.query);
    limits.actionRead = secondsSetting(kActionReadTimeoutVariable, limits.actionRead);
    return limits;
}

void Norvalis::resetForTest() {
    DryRun_ = false;
    caBundle_.reset();
    limits_.reset();
}

// A limit of 0 means none: a query is bounded by its total time, a changing action by silence on
// the connection.
cloud::http::Options Norvalis::connectionOptions(bool changing) {
    cloud::http::Options options;
    if (caBundle_) {
        options.caBundle = *caBundle_;
    } else if (const char* env = std::getenv(kCaBundleVariable.c_str())) {
        options.caBundle = env;
    }
    const Limits l = limits();
    options.connectTimeoutSeconds = l.connect;
    options.totalTimeoutSeconds = changing ? 0 : l.query;
    options.readInactivitySeconds = changing ? l.actionRead : 0;
    // libcurl would send a changing action again over a new connection when the kept one dies
    // before the answer, behind the rule that it goes out once.
    options.freshConnection = changing;
    return options;
}

SendResult Norvalis::_send_norvalis_api(const std::string& api_endpoint_url,
                                        const std::string& request_method, const base::Dict& payload,
                                        const base::Dict& headers, int retry_count,
                                        const std::string& keyword_for_log, const std::string& indent) {
    // The classification is made once and shared by the time limits, the connection choice and the
    // resend rule, which must agree. A ValueError from a bad timeout variable leaves from here,
    // before any attempt, and is not retried.
    const bool changing = isChangingAction(payload);
    RequestRun run(api_endpoint_url, request_method, payload, headers, keyword_for_log, indent,
                   connectionOptions(changing), changing);
    return run.run(retry_count);
}

}  // namespace kelvo::arm
