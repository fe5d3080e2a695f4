// Error answers of Resource Manager in their body shapes.
#include "cloud/azure/errors.hpp"

#include <gtest/gtest.h>

namespace cloud::azure {
namespace {

// Runs each body through errorFields() and the exception built from it, so the parsing and the
// text of what() are tested together.
TEST(AzureErrorsTest, ReadsTheBodyShapes) {
    struct Case {
        long status;
        const char* body;
        const char* code;
        const char* message;
        const char* target;
        // The number of entries expected in the details list, not their content.
        std::size_t details;
        const char* what;
    };
    // The code and message may sit inside an error object or directly at the top level. what()
    // puts the code in brackets before the first line of the message, while message() keeps all
    // its lines. With a message but no code the brackets hold None, yet code() is empty. If
    // neither can be read, as with an empty body, HTML or an error that is a plain string, the
    // text is built from the status and has no brackets.
    for (const Case& c : std::vector<Case>{
             {409,
              R"({"error": {"code": "ScopeLocked", "message": "The scope is locked.\nSecond line.", "target": "vnet-1",
                  "details": [{"code": "Inner", "message": "m"}]}})",
              "ScopeLocked", "The scope is locked.\nSecond line.", "vnet-1", 1, "(ScopeLocked) The scope is locked."},
             {400, R"({"code": "InvalidApiVersionParameter", "message": "The api-version '1' is invalid."})",
              "InvalidApiVersionParameter", "The api-version '1' is invalid.", "", 0,
              "(InvalidApiVersionParameter) The api-version '1' is invalid."},
             {400, R"({"error": {"message": "no code"}})", "", "no code", "", 0, "(None) no code"},
             {400, R"({"error": {"code": "OnlyCode"}})", "OnlyCode", "", "", 0, "(OnlyCode) "},
             {500, "", "", "Operation returned an invalid status 'Internal Server Error'", "", 0,
              "Operation returned an invalid status 'Internal Server Error'"},
             {503, "<html>busy</html>", "", "Operation returned an invalid status 'Service Unavailable'", "", 0,
              "Operation returned an invalid status 'Service Unavailable'"},
             {400, R"({"error": "text"})", "", "Operation returned an invalid status 'Bad Request'", "", 0,
              "Operation returned an invalid status 'Bad Request'"},
             {400, R"({"other": 1})", "", "Operation returned an invalid status 'Bad Request'", "", 0,
              "Operation returned an invalid status 'Bad Request'"},
         }) {
        SCOPED_TRACE(c.body);
        const http::Response response{c.status, {{"x-ms-request-id", "req-1"}}, c.body};
        // The query holds a signature on purpose: url() is expected to end before the question
        // mark.
        const HttpResponseError e(errorFields(response, "PUT", "https://arm.test/x?api-version=1&sig=secret"));
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.target(), c.target);
        EXPECT_EQ(e.details().size(), c.details);
        EXPECT_STREQ(e.what(), c.what);
        EXPECT_EQ(e.requestId(), "req-1");
        EXPECT_EQ(e.method(), "PUT");
        EXPECT_EQ(e.url(), "https://arm.test/x");
    }
}

TEST(AzureErrorsTest, NotFoundHasItsOwnType) {
    const http::Response missing{404, {}, R"({"error": {"code": "ResourceNotFound", "message": "gone"}})"};
    EXPECT_THROW(raiseFor(missing, "GET", "https://arm.test/x"), ResourceNotFoundError);
    const http::Response conflict{409, {}, R"({"error": {"code": "Conflict", "message": "busy"}})"};
    // Handlers are tried from top to bottom, so the type for a missing resource is tested before
    // HttpResponseError can take the exception.
    try {
        raiseFor(conflict, "GET", "https://arm.test/x");
    } catch (const ResourceNotFoundError&) {
        ADD_FAILURE() << "409 is no ResourceNotFoundError";
    } catch (const HttpResponseError& e) {
        EXPECT_STREQ(e.what(), "(Conflict) busy");
    }
}

// Only a 404 means the resource is not there: any other refusal may hide one that is.
TEST(AzureErrorsTest, OnlyANotFoundAnswerReadsAsAbsent) {
    for (const long status : {404L, 403L, 409L, 429L, 500L}) {
        SCOPED_TRACE(status);
        const http::Response answer{status, {}, R"({"error": {"code": "Code", "message": "refused"}})"};
        // Stays empty unless onAbsent runs, which tells a handled absence from an error that
        // passed through.
        std::string seen;
        // The body does nothing but throw, so the declared int is what gives readIfPresent() a
        // value type for its optional result.
        const auto read = [&]() -> int { raiseFor(answer, "GET", "https://arm.test/x"); };
        const auto onAbsent = [&](const ResourceNotFoundError& e) { seen = e.what(); };
        // For a 404 the callback gets the error and the result is empty. For the other statuses
        // the exception reaches the caller and the callback is not run, so a refused read cannot
        // pass for a missing resource.
        if (status == 404) {
            EXPECT_EQ(readIfPresent(read, onAbsent), std::nullopt);
            EXPECT_EQ(seen, "(Code) refused");
        } else {
            EXPECT_THROW(readIfPresent(read, onAbsent), HttpResponseError);
            EXPECT_EQ(seen, "");
        }
    }
    // A successful read passes its value through, and the callback may be left out.
    EXPECT_EQ(readIfPresent([] { return 7; }), 7);
}

// An operation can fail although its HTTP status is 200, where a text about an invalid status
// would mislead. The caller's text is used when the body explains nothing; a message in the body
// wins over it.
TEST(AzureErrorsTest, StandInTextReplacesTheGenericOneOnly) {
    const http::Response plain{200, {}, "{}"};
    EXPECT_EQ(errorFields(plain, "GET", "u", "No status found in body").message, "No status found in body");
    const http::Response documented{200, {}, R"({"status": "Failed", "error": {"code": "C", "message": "m"}})"};
    EXPECT_EQ(errorFields(documented, "GET", "u", "Operation failed or canceled").message, "m");
}

}  // namespace
}  // namespace cloud::azure
