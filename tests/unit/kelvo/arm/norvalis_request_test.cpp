// The controller request routine: attempts, waits, log lines, results and failures.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "support/loopback_server.hpp"
#include "unit/kelvo/arm/norvalis_fixture.hpp"

namespace kelvo::arm::testing {
namespace {

using base::log::ERROR;
using base::log::INFO;
using fakes::ControllerReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Calls that pass this as their indent expect it in front of the marker on marker lines; the body
// of the last failed answer is logged without either.
const std::string kIndent8 = "        ";
const std::string kMarker = "nrv-migration-function---";
// Fixed head of the failure text. The bracketed list of outcomes follows directly, so tests cut
// off this many characters and compare the rest.
const std::string kGiveUp =
    "ERROR: Failed to invoke Norvalis API. Max retry exceeded. The following includes all retry responses: ";

// A loopback port that refuses every connection: bound, never listening.
class RefusingPort {
public:
    // Binding without a following listen() keeps the port taken, so a connection attempt is
    // refused while this object lives.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Zeroing leaves sin_port at 0, which asks the kernel for a free port; getsockname then
        // reads back the one it chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname takes the length as input and writes the actual size back, so this cannot be
        // a constant.
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Closing gives the port up for reuse, so the object must outlive the requests aimed at its
    // URL.
    ~RefusingPort() { ::close(fd_); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1/api"; }

private:
    int fd_;
    int port_ = 0;
};

// The block logged between two attempts, with i counted from 0. The seconds are passed in rather
// than computed here, so the expected doubling stays written out in the cases: i = 3 goes with 8.
std::vector<Line> waitLines(int i, int seconds) {
    const std::string p = kIndent8 + kMarker;
    return {{INFO, p + "START: Wait until retry"},
            {INFO, p + "    i == " + std::to_string(i)},
            {INFO, p + "    Wait for: " + std::to_string(seconds) + " second(s) until next retry"},
            {INFO, p + "ENDED: Wait until retry  \n\n"}};
}

// Joins the parts in order. A single line has to be wrapped in its own braces to count as a part:
// concat({{k404}, waitLines(0, 1)}) gives five lines.
std::vector<Line> concat(std::initializer_list<std::vector<Line>> parts) {
    std::vector<Line> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Line kNotResponding{
    ERROR, kIndent8 + kMarker + "WARNING: Oops, it looks like the server is not responding..."};
// Expected right after kNotResponding when a changing action went out and no answer came back. It
// takes the place of the wait block, since no further attempt follows.
const Line kSentOnce{
    ERROR, kIndent8 + kMarker + "ERROR: The request was sent and may have been carried out; it is not sent again"};
const Line k404{ERROR,
                kIndent8 + kMarker + "ERROR: Oops, 404 Not Found. Please check your URL or route path..."};

// One scripted conversation and everything it must leave behind: requests, sleeps, log lines and
// the outcome. An attempt can fail without a request arriving, so attempts and requests are
// counted apart.
struct AttemptCase {
    std::string name;
    std::vector<ControllerReply> replies;  // empty: nothing listens
    // Counts all attempts, the first one included: 5 means at most five sends and four waits.
    int retryCount;
    std::size_t requestsReceived;
    // Seconds slept, in order. No wait follows the final attempt, so a call that fails throughout
    // has one entry fewer than attempts.
    std::vector<double> waits;
    std::vector<Line> lines;
    // Chooses the branch in the test: 200 expects a returned response, any other value expects a
    // failure.
    long status;              // 200 when the call returns, 0 when it raises
    std::string failureList;  // the outcome list of the failure; "*" where it holds error texts
};

const base::Dict kBusy = {{"return", false}, {"reason", "busy"}};

std::vector<AttemptCase> attemptCases() {
    const auto ok = ControllerReply::json({{"return", true}});
    const auto e500 = ControllerReply::json(kBusy, 500);
    const auto e404 = ControllerReply::json(kBusy, 404);
    // The body of the last failed answer is logged in Python notation, with False and single
    // quotes. Earlier failed answers do not log theirs.
    const Line busyBody{ERROR, "{'return': False, 'reason': 'busy'}"};
    // Lines stand in log order. In "404 throughout", three attempts give three k404 lines, two
    // wait blocks of four lines and one body, twelve in all. A 500 has no line of its own, so its
    // attempts show up just as waits until the body at the end. A single scripted reply serves all
    // attempts of its case.
    return {
        {"ok at once", {ok}, 5, 1, {}, {}, 200, ""},
        {"500 then 200", {e500, ok}, 5, 2, {1}, waitLines(0, 1), 200, ""},
        {"500 throughout",
         {e500},
         5,
         5,
         {1, 2, 4, 8},
         concat({waitLines(0, 1), waitLines(1, 2), waitLines(2, 4), waitLines(3, 8), {busyBody}}),
         0,
         "[<Response [500]>, <Response [500]>, <Response [500]>, <Response [500]>, <Response [500]>]"},
        {"404 throughout",
         {e404},
         3,
         3,
         {1, 2},
         concat({{k404}, waitLines(0, 1), {k404}, waitLines(1, 2), {k404, busyBody}}),
         0,
         "[<Response [404]>, <Response [404]>, <Response [404]>]"},
        {"dropped then 200",
         {ControllerReply::dropped(), ok},
         5,
         2,
         {1},
         concat({{kNotResponding}, waitLines(0, 1)}),
         200,
         ""},
        // The 404 status sticks to the call: the dropped second attempt is judged by it.
        {"404 then dropped",
         {e404, ControllerReply::dropped()},
         2,
         2,
         {1},
         concat({{k404}, waitLines(0, 1), {kNotResponding, k404, busyBody}}),
         0,
         "[<Response [404]>, '*']"},
        {"refused throughout",
         {},
         5,
         0,
         {1, 2, 4, 8},
         concat({{kNotResponding},
                 waitLines(0, 1),
                 {kNotResponding},
                 waitLines(1, 2),
                 {kNotResponding},
                 waitLines(2, 4),
                 {kNotResponding},
                 waitLines(3, 8),
                 {kNotResponding}}),
         0,
         "['*', '*', '*', '*', '*']"},
    };
}

// Error texts of the transport vary; reduce each quoted entry to '*'.
std::string withErrorTextsMasked(const std::string& list) {
    std::string out;
    // Holds the quote character that opened the current entry, or 0 outside one. Remembering which
    // one it was lets an apostrophe inside a double-quoted text pass without ending the entry.
    char quote = 0;
    for (char c : list) {
        if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
            // The mask is written once, at the opening quote; the text up to the matching quote is
            // then dropped. So [<Response [404]>, "can't connect"] becomes [<Response [404]>,
            // '*'], with the response entry untouched.
            out += "'*'";
        } else if (c == quote) {
            quote = 0;
        } else if (quote == 0) {
            out += c;
        }
    }
    return out;
}

class NorvalisRequestTest : public NorvalisTest {};

TEST_F(NorvalisRequestTest, AttemptSequences) {
    for (const auto& c : attemptCases()) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, and the checks below compare whole lists, so requests,
        // sleeps and lines of the previous case must be gone first.
        startOver();
        RefusingPort refusing;
        controller().script("list_accounts", c.replies);
        // A GET carries the session id in its URL: no error text may show it.
        const base::Dict payload = {{"action", "list_accounts"}, {"CID", kCid}};
        // An empty script sends the call to the refusing port instead of the controller, which is
        // why that case expects zero requests after five attempts.
        const std::string target = c.replies.empty() ? refusing.url() : url();
        if (c.status == 200) {
            const SendResult r = Norvalis::_send_norvalis_api(target, "GET", payload, nullptr, c.retryCount,
                                                              kMarker, kIndent8);
            ASSERT_TRUE(std::holds_alternative<cloud::http::Response>(r));
            EXPECT_EQ(std::get<cloud::http::Response>(r).status, 200);
        } else {
            const std::string failure = failureOf([&] {
                Norvalis::_send_norvalis_api(target, "GET", payload, nullptr, c.retryCount, kMarker,
                                             kIndent8);
            });
            // Must be fatal: substr below throws if the text is shorter than the expected head.
            ASSERT_THAT(failure, StartsWith(kGiveUp));
            EXPECT_EQ(withErrorTextsMasked(failure.substr(kGiveUp.size())), c.failureList);
        }
        // These three checks apply to both outcomes, so a call that succeeds after a retry is held
        // to its waits and log lines too.
        EXPECT_EQ(controller().requests().size(), c.requestsReceived);
        EXPECT_EQ(sleeps(), c.waits);
        EXPECT_EQ(lines(), c.lines);
    }
}

TEST_F(NorvalisRequestTest, MethodInAnyCaseSendsFieldsInOrderAndSkipsThoseWithoutValue) {
    controller().script("probe", {ControllerReply::json({{"return", true}})});
    // Each value probes one rule: an empty string is sent, a null is left out, true arrives as
    // "True", and the odd text holds characters that need escaping in a URL or form body and must
    // come back unchanged.
    const base::Dict payload = {{"action", "probe"}, {"CID", kCid},        {"empty", ""},
                                {"none", nullptr},   {"odd", "a b&c=d/é"}, {"flag", true}};
    for (const std::string method : {"get", "Post"}) {
        Norvalis::_send_norvalis_api(url(), method, payload);
    }
    const auto seen = controller().requests();
    // Fatal, because the entries are indexed next.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[1].method, "POST");
    for (const auto& r : seen) {
        EXPECT_EQ(
            r.fields,
            (fakes::Pairs{
                {"action", "probe"}, {"CID", kCid}, {"empty", ""}, {"odd", "a b&c=d/é"}, {"flag", "True"}}));
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(NorvalisRequestTest, UnsupportedMethodSendsNothing) {
    // With the default attempt count the call waits once and then returns the message as a string,
    // quoting the method as the caller spelled it.
    const SendResult r = Norvalis::_send_norvalis_api(url(), "put", {{"action", "x"}});
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "ERROR: Bad HTTPS request type: put");
    const std::string p = kMarker;
    // The call passes neither marker nor indent, so this also pins their defaults: kMarker and no
    // indent.
    EXPECT_EQ(lines(), concat({{{ERROR, kMarker + "ERROR: Bad HTTPS request type: put"}},
                               {{INFO, p + "START: Wait until retry"},
                                {INFO, p + "    i == 0"},
                                {INFO, p + "    Wait for: 1 second(s) until next retry"},
                                {INFO, p + "ENDED: Wait until retry  \n\n"}}}));
    EXPECT_EQ(sleeps(), std::vector<double>{1});

    const std::string failure =
        failureOf([&] { Norvalis::_send_norvalis_api(url(), "PUT", {}, nullptr, 1); });
    // With a single attempt the same mistake raises instead. The list is empty because no attempt
    // got as far as an outcome.
    EXPECT_EQ(failure, kGiveUp + "[]");
    EXPECT_TRUE(controller().requests().empty());
}

TEST_F(NorvalisRequestTest, NoAttemptAllowedSendsAndLogsNothing) {
    const SendResult r = Norvalis::_send_norvalis_api(url(), "POST", {{"action", "x"}}, nullptr, 0);
    // A third kind of result besides a response and a message: a caller must not assume that a
    // call which did not raise holds either of them.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
    EXPECT_TRUE(controller().requests().empty());
    EXPECT_TRUE(lines().empty());
}

// A failure that is no connection error (here a header the transport refuses to send).
TEST_F(NorvalisRequestTest, OtherErrorsAreLoggedWithTheirTrace) {
    // The line feed in the header value is what gets the request refused before it leaves. One
    // attempt keeps wait lines out of the log.
    const std::string failure = failureOf([&] {
        Norvalis::_send_norvalis_api(url(), "POST", {{"action", "x"}}, {{"X-Note", "two\nlines"}}, 1, kMarker,
                                     "  ");
    });
    const auto errors = textsAt(ERROR);
    // One failure gives three entries: an indented heading, the trace alone, then heading and
    // trace together without the indent.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(
        errors[0],
        "  " + kMarker + "Oops! Norvalis Migration Function caught an exception! The traceback message is: ");
    // The trace varies, so just its error type is pinned; the logged text is then reused to build
    // the third expected entry.
    const std::string& trace = errors[1];
    EXPECT_THAT(trace, StartsWith("base::ValueError: "));
    EXPECT_EQ(errors[2],
              kMarker +
                  "Oops! Norvalis Mogration Function caught an exception! The traceback message is: \n" +
                  trace);
    EXPECT_EQ(withErrorTextsMasked(failure.substr(kGiveUp.size())), "['*']");
    EXPECT_TRUE(controller().requests().empty());
}

TEST_F(NorvalisRequestTest, AnswerThatIsNotJsonStillFailsAfterTheLastAttempt) {
    // The body cannot be shown as a dict, so it is expected in the log exactly as received, while
    // the failure list still names the status.
    controller().script("x", {ControllerReply::text("<html>gateway error</html>", 502)});
    const std::string failure = failureOf([&] {
        Norvalis::_send_norvalis_api(url(), "POST", {{"action", "x"}}, nullptr, 1);
    });
    EXPECT_EQ(failure, kGiveUp + "[<Response [502]>]");
    EXPECT_THAT(textsAt(ERROR), ElementsAre("<html>gateway error</html>"));
}

TEST_F(NorvalisRequestTest, CredentialsEchoedInAFailedAnswerAreMasked) {
    // The password comes back under an unrelated field name, so hiding by field name alone would
    // not pass. The session id was not part of this request, so hiding just the values sent would
    // not pass either.
    controller().script(
        "v1", "login", {ControllerReply::json({{"return", false}, {"CID", kCid}, {"echo", kPassword}}, 500)});
    failureOf([&] {
        Norvalis::_send_norvalis_api(
            url(), "POST", {{"action", "login"}, {"username", "admin"}, {"password", kPassword}}, nullptr, 1);
    });
    EXPECT_THAT(textsAt(ERROR),
                ElementsAre("{'return': False, 'CID': '************', 'echo': '************'}"));
}

// Certificate and host-name checks are always on: a controller the client cannot verify is
// a connection error, and no request reaches it.
TEST_F(NorvalisRequestTest, UnverifiedControllerIsAConnectionError) {
    // Each case breaks one check alone: this server is used with its own CA bundle but a
    // certificate for another name, while the regular controller is paired with a CA that did not
    // sign it.
    fakes::FakeController wrongName("DNS:controller.invalid");
    const testsupport::TlsFiles stranger = testsupport::makeTlsFiles();
    struct Case {
        std::string name;
        fakes::FakeController& server;
        std::string caBundle;
    };
    for (const Case& c : {Case{"untrusted CA", controller(), stranger.caCert},
                          Case{"host name not in the certificate", wrongName, wrongName.caBundle()}}) {
        SCOPED_TRACE(c.name);
        Norvalis::setCaBundle(c.caBundle);
        c.server.script("x", {ControllerReply::json({{"return", true}})});
        const std::string failure = failureOf([&] {
            Norvalis::_send_norvalis_api(c.server.url(), "POST", {{"action", "x"}}, nullptr, 1);
        });
        ASSERT_THAT(failure, StartsWith(kGiveUp));
        EXPECT_EQ(withErrorTextsMasked(failure.substr(kGiveUp.size())), "['*']");
        // An empty request list shows that the connection failed before any HTTP request was
        // delivered.
        EXPECT_TRUE(c.server.requests().empty());
    }
    // The loop does not start over between cases, so the two lines are one from each.
    EXPECT_THAT(textsAt(ERROR), ElementsAre(HasSubstr("not responding"), HasSubstr("not responding")));
}

TEST_F(NorvalisRequestTest, CaBundleFromTheEnvironment) {
    // Drops the settings made so far, so that the CA bundle has to come from the variable set
    // below.
    Norvalis::resetForTest();
    controller().script("x", {ControllerReply::json({{"return", true}})});
    ::setenv(Norvalis::kCaBundleVariable.c_str(), controller().caBundle().c_str(), 1);
    // Has to run between setenv and unsetenv. A response here means the controller's certificate
    // was verified with the bundle from the variable.
    const SendResult r = Norvalis::_send_norvalis_api(url(), "POST", {{"action", "x"}}, nullptr, 1);
    ::unsetenv(Norvalis::kCaBundleVariable.c_str());
    EXPECT_TRUE(std::holds_alternative<cloud::http::Response>(r));
}

// A changing action may run for minutes: it has no total limit, and once it was sent it is never
// sent again, so the controller cannot carry it out twice. A query that hangs is tried again.
TEST_F(NorvalisRequestTest, SlowAndSilentControllers) {
    struct Case {
        std::string name;
        std::string action;
        ControllerReply reply;
        double actionReadSeconds;
        int retryCount;
        std::size_t requestsReceived;
        bool answered;
        std::vector<Line> lines;
    };
    // The query limit is 0.3 s throughout. A 1.2 s silence is answered for an action allowed 5 s,
    // but a query gives up on it twice, with one wait between its two attempts. A 5 s silence
    // exceeds the action's 1 s read limit and ends the call after one request, although five
    // attempts were allowed.
    const std::vector<Case> cases = {
        {"slow action answered", "create_spoke_gw", ControllerReply::hung(1.2), 5, 5, 1, true, {}},
        {"silent action not sent again", "create_spoke_gw", ControllerReply::hung(5), 1, 5, 1, false,
         {kNotResponding, kSentOnce}},
        {"dropped action not sent again", "attach_spoke_to_transit_gw", ControllerReply::dropped(), 5, 5, 1,
         false, {kNotResponding, kSentOnce}},
        {"hung query tried again", "list_accounts", ControllerReply::hung(1.2), 5, 2, 2, false,
         concat({{kNotResponding}, waitLines(0, 1), {kNotResponding}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        Norvalis::setLimits({.connect = 2, .query = 0.3, .actionRead = c.actionReadSeconds});
        controller().script(c.action, {c.reply});
        const auto send = [&] {
            return Norvalis::_send_norvalis_api(url(), "POST", {{"action", c.action}}, nullptr, c.retryCount,
                                                kMarker, kIndent8);
        };
        if (c.answered) {
            const SendResult r = send();
            ASSERT_TRUE(std::holds_alternative<cloud::http::Response>(r));
            EXPECT_EQ(std::get<cloud::http::Response>(r).status, 200);
        } else {
            EXPECT_THAT(failureOf(send), StartsWith(kGiveUp));
        }
        EXPECT_EQ(controller().requests().size(), c.requestsReceived);
        EXPECT_EQ(lines(), c.lines);
    }
}

// A read leaves its connection open; the connection dies under the changing action that
// follows, before a byte of its answer. The action went out once: libcurl sends a request again
// by itself over a connection it reused, so a changing action takes a new one.
TEST_F(NorvalisRequestTest, AChangingActionCutOffBeforeItsAnswerWentOutOnce) {
    // The first argument is the body the peer answers with; the second is the text that marks the
    // request whose connection it cuts.
    testsupport::CuttingPeer peer(R"({"return": true, "results": []})", "action=detach_spoke_from_transit_gw");
    const std::string peerUrl = peer.url() + "/v1/api";
    // Has to come first: it leaves behind the open connection that the detach could wrongly reuse.
    EXPECT_EQ(Norvalis::list_spoke_gateways(peerUrl, kCid), (base::Dict{{"return", true}, {"results", base::Dict::array()}}));
    const auto detach = [&] {
        Norvalis::_send_norvalis_api(peerUrl, "POST", {{"action", "detach_spoke_from_transit_gw"}, {"CID", kCid}},
                                     nullptr, 5, kMarker, kIndent8);
    };
    EXPECT_THAT(failureOf(detach), StartsWith(kGiveUp));
    EXPECT_EQ(peer.cut(), 1);
    // One read plus one detach. A silent resend by the transport would make it three.
    EXPECT_EQ(peer.received(), 2);
    EXPECT_THAT(textsAt(ERROR), ElementsAre(kNotResponding.second, kSentOnce.second));
}

TEST_F(NorvalisRequestTest, TimeLimitsFromTheEnvironment) {
    struct Case {
        std::string variable;
        std::string value;
        std::optional<Norvalis::Limits> limits;  // nullopt: refused
    };
    // Each accepted case names one limit and leaves the others at their defaults, so it also
    // checks that a variable does not disturb its neighbours. Refused are zero, a negative number,
    // a number with a unit after it, and infinity.
    const std::vector<Case> cases = {
        {Norvalis::kConnectTimeoutVariable, "3", Norvalis::Limits{.connect = 3}},
        {Norvalis::kQueryTimeoutVariable, "90.5", Norvalis::Limits{.query = 90.5}},
        {Norvalis::kActionReadTimeoutVariable, "7200", Norvalis::Limits{.actionRead = 7200}},
        {Norvalis::kActionReadTimeoutVariable, "", Norvalis::Limits{}},
        {Norvalis::kActionReadTimeoutVariable, "0", std::nullopt},
        {Norvalis::kQueryTimeoutVariable, "-5", std::nullopt},
        {Norvalis::kConnectTimeoutVariable, "10s", std::nullopt},
        {Norvalis::kQueryTimeoutVariable, "inf", std::nullopt},
    };
    // The variable is removed at the end of each pass, because a leftover bad value would spoil
    // the following cases. The checks are non-fatal so that the removal is reached.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable + "=" + c.value);
        ::setenv(c.variable.c_str(), c.value.c_str(), 1);
        if (c.limits) {
            const Norvalis::Limits l = Norvalis::limits();
            EXPECT_EQ(l.connect, c.limits->connect);
            EXPECT_EQ(l.query, c.limits->query);
            EXPECT_EQ(l.actionRead, c.limits->actionRead);
        } else {
            EXPECT_THROW(
                {
                    try {
                        Norvalis::limits();
                    } catch (const base::ValueError& e) {
                        EXPECT_THAT(e.what(), HasSubstr(c.variable + " must be a number of seconds above 0"));
                        // Rethrown so that the surrounding EXPECT_THROW still sees the exception;
                        // the inner catch is there to check the message.
                        throw;
                    }
                },
                base::ValueError);
        }
        ::unsetenv(c.variable.c_str());
    }
}

}  // namespace
}  // namespace kelvo::arm::testing
