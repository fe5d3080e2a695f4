// The libcurl wrapper against loopback servers: methods, headers, bodies, streaming, TLS
// trust, time-outs and connection failures.
#include "cloud/http/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/value.hpp"
#include "support/loopback_server.hpp"
#include "support/renames.hpp"
#include "support/tls.hpp"

namespace fs = std::filesystem;
using cloud::http::ConnectionError;
using cloud::http::kindName;
using cloud::http::Options;
using cloud::http::Request;
using cloud::http::send;

namespace {

// Answers with what it received, so each test can check what went on the wire.
void echo(const httplib::Request& req, httplib::Response& res) {
    base::Dict headers = base::Dict::object();
    for (const auto& [name, value] : req.headers) headers[name] = value;
    base::Dict reply = {{"method", req.method},
                        {"path", req.path},
                        {"body", req.body},
                        {"headers", headers},
                        {"remotePort", req.remote_port}};
    res.set_header("X-Echo-Reply", "yes");
    res.set_content(reply.dump(), "application/json");
}

std::string bigText(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    return text;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Request makeRequest(const std::string& method, const std::string& target, const std::string& body = {}) {
    Request request;
    request.method = method;
    request.url = target;
    request.body = body;
    return request;
}

cloud::http::Options trusting(const std::string& caBundle) {
    cloud::http::Options options;
    options.caBundle = caBundle;
    return options;
}

cloud::http::Options trustingOnAFreshConnection(const std::string& caBundle) {
    cloud::http::Options options = trusting(caBundle);
    options.freshConnection = true;
    return options;
}

cloud::http::Options timeLimits(double connectSeconds, double totalSeconds) {
    cloud::http::Options options;
    options.connectTimeoutSeconds = connectSeconds;
    options.totalTimeoutSeconds = totalSeconds;
    return options;
}

class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plain_ = new testsupport::LoopbackServer();
        auto& s = plain_->server();
        for (const char* path : {"/echo", "/echo/x"}) {
            s.Get(path, echo);
            s.Post(path, echo);
            s.Put(path, echo);
            s.Patch(path, echo);
            s.Delete(path, echo);
            s.Options(path, echo);
        }
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
        });
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            res.set_content("late", "text/plain");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(bigText(3 << 20), "application/octet-stream");
        });
        // Promises more bytes than it sends, then drops the connection.
        s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;
                                         sink.write("partial", 7);
                                         return true;
                                     });
        });
        plain_->start();
        folder_ = fs::temp_directory_path() / ("kelvo-http-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    static void TearDownTestSuite() {
        delete plain_;
        fs::remove_all(folder_);
    }

    static base::Dict echoed(const cloud::http::Response& response) {
        return base::Dict::parse(response.body);
    }
    static std::string url(const std::string& path) { return plain_->url() + path; }

    static inline testsupport::LoopbackServer* plain_ = nullptr;
    static inline fs::path folder_;
};

TEST_F(HttpTest, SendsEveryMethodWithItsBody) {
    struct Case {
        std::string method, body;
    };
    for (const Case& c : std::vector<Case>{{"GET", ""},
                                           {"POST", "Action=DescribeVpcs&Version=2016-11-15"},
                                           {"POST", ""},
                                           {"PUT", "{\"a\": 1}"},
                                           {"PATCH", "x"},
                                           {"DELETE", ""},
                                           {"OPTIONS", ""}}) {
        SCOPED_TRACE(c.method + " " + c.body);
        const auto response = send(makeRequest(c.method, url("/echo"), c.body));
        ASSERT_EQ(response.status, 200);
        const auto reply = echoed(response);
        EXPECT_EQ(reply["method"], c.method);
        EXPECT_EQ(reply["body"], c.body);
        // curl must not add a form content type of its own: it would change what is signed.
        EXPECT_FALSE(reply["headers"].contains("Content-Type"));
        EXPECT_FALSE(reply["headers"].contains("Expect"));
    }
}

TEST_F(HttpTest, HeadReturnsHeadersWithoutBody) {
    const auto response = send(makeRequest("HEAD", url("/echo")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.header("x-echo-reply"), "yes");
}

TEST_F(HttpTest, SendsHeadersAsGivenAndReadsResponseHeadersWithoutCase) {
    Request request = makeRequest("POST", url("/echo"), "a=1");
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                       {"X-Amz-Date", "20240102T030405Z"}};
    const auto response = send(request);
    const auto headers = echoed(response)["headers"];
    EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(headers["X-Amz-Date"], "20240102T030405Z");
    EXPECT_EQ(response.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(response.header("X-Not-There"), "");
}

TEST_F(HttpTest, RejectsHeaderLineBreaks) {
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"X-Bad", "a\r\nInjected: yes"}, {"X-Bad\nInjected", "x"}, {"X-Bad: x", "y"}}) {
        Request request = makeRequest("GET", url("/echo"));
        request.headers = {header};
        EXPECT_THROW(send(request), base::ValueError);
    }
}

TEST_F(HttpTest, ErrorStatusIsAnAnswerNotAnException) {
    const auto response = send(makeRequest("GET", url("/missing")));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "<Error><Code>NoSuchKey</Code></Error>");
}

TEST_F(HttpTest, ReusesTheConnectionForConsecutiveCalls) {
    const auto first = echoed(send(makeRequest("GET", url("/echo"))));
    const auto second = echoed(send(makeRequest("POST", url("/echo"), "x")));
    EXPECT_EQ(first["remotePort"], second["remotePort"]);
}

// libcurl sends a request again, over a new connection, when the connection it reused dies
// before any byte of the answer. On a fresh connection the request goes out once, and that
// death is a ConnectionError that knows the request went out.
TEST_F(HttpTest, ARequestOnAFreshConnectionGoesOutOnce) {
    for (const auto& [fresh, sends] : std::vector<std::pair<bool, int>>{{false, 2}, {true, 1}}) {
        SCOPED_TRACE(fresh ? "fresh connection" : "kept connection");
        testsupport::CuttingPeer peer(R"({"read": true})", "act=1");
        EXPECT_EQ(send(makeRequest("GET", peer.url() + "/read")).body, R"({"read": true})");
        Options options;
        options.freshConnection = fresh;
        try {
            (void)send(makeRequest("POST", peer.url() + "/act", "act=1"), options);
            ADD_FAILURE() << "expected a ConnectionError";
        } catch (const ConnectionError& e) {
            EXPECT_TRUE(e.requestSent()) << e.what();
        }
        EXPECT_EQ(peer.cut(), sends);
        EXPECT_EQ(peer.connections(), 2) << "the read's connection, and one new";
    }
}

TEST_F(HttpTest, NoAnswerIsAConnectionErrorWithoutQueryOrUserInfo) {
    const int port = testsupport::unusedLoopbackPort();
    const std::string target = "http://user:pa55word@127.0.0.1:" + std::to_string(port) +
                               "/path?X-Amz-Signature=deadbeef&X-Amz-Security-Token=tok";
    try {
        Request request = makeRequest("GET", target);
        request.headers = {{"Authorization", "AWS4-HMAC-SHA256 secret"}};
        (void)send(request, timeLimits(2, 5));
        FAIL() << "expected a ConnectionError";
    } catch (const ConnectionError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("GET http://127.0.0.1:" + std::to_string(port) + "/path"), std::string::npos)
            << text;
        for (const char* secret : {"deadbeef", "tok", "pa55word", "Signature", "secret"})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

TEST_F(HttpTest, NoAnswerNamesItsKind) {
    using Kind = ConnectionError::Kind;
    const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::unusedLoopbackPort()) + "/";
    for (const auto& [target, limits, kind] : std::vector<std::tuple<std::string, Options, Kind>>{
             {refused, timeLimits(2, 5), Kind::Refused},
             {url("/slow"), timeLimits(2, 0.2), Kind::Timeout},
         }) {
        SCOPED_TRACE(target);
        try {
            (void)send(makeRequest("GET", target), limits);
            ADD_FAILURE() << "expected a ConnectionError";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(std::string(kindName(e.kind())), kindName(kind)) << e.what();
        }
    }
}

TEST_F(HttpTest, TotalTimeLimitEndsASlowAnswer) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(send(makeRequest("GET", url("/slow")), timeLimits(2, 0.2)), ConnectionError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
}

// A listener whose accept queue is full: the kernel drops further connection attempts, so a
// connect neither succeeds nor fails until the client gives up.
class SaturatedListener {
public:
    SaturatedListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), length);
        ::listen(listener_, 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length);
        for (int& fd : queued_) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address_), length);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~SaturatedListener() {
        for (int fd : queued_) ::close(fd);
        ::close(listener_);
    }
    int port() const { return ntohs(address_.sin_port); }

private:
    int listener_;
    sockaddr_in address_{};
    int queued_[3];
};

TEST_F(HttpTest, ConnectTimeLimitEndsAnUnansweredConnect) {
    const SaturatedListener listener;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(send(makeRequest("GET", "http://127.0.0.1:" + std::to_string(listener.port()) + "/"),
                      timeLimits(0.2, 5)),
                 ConnectionError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST_F(HttpTest, StreamsAnUploadFromAFile) {
    const std::string path = (folder_ / "upload.bin").string();
    const std::string content = bigText(2 << 20);
    std::ofstream(path, std::ios::binary) << content;
    Request upload = makeRequest("PUT", url("/echo"));
    upload.bodyFile = path;
    const auto reply = echoed(send(upload));
    EXPECT_EQ(reply["method"], "PUT");
    EXPECT_EQ(reply["headers"]["Content-Length"], std::to_string(content.size()));
    EXPECT_TRUE(reply["body"] == content);
    upload.bodyFile = path + ".absent";
    EXPECT_THROW(send(upload), std::runtime_error);
}

TEST_F(HttpTest, StreamsADownloadIntoAFileOnlyWhenComplete) {
    const std::string path = (folder_ / "download.bin").string();
    auto download = [](const std::string& target, const std::string& file) {
        Request request = makeRequest("GET", target);
        request.responseFile = file;
        return send(request);
    };
    const auto ok = download(url("/big"), path);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "");
    EXPECT_TRUE(readAll(path) == bigText(3 << 20));

    const std::string other = (folder_ / "other.bin").string();
    const auto missing = download(url("/missing"), other);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "<Error><Code>NoSuchKey</Code></Error>");
    EXPECT_FALSE(fs::exists(other));

    // A broken answer leaves the earlier complete file untouched.
    EXPECT_THROW(download(url("/truncated"), path), ConnectionError);
    EXPECT_TRUE(readAll(path) == bigText(3 << 20));
    for (const auto& entry : fs::directory_iterator(folder_))
        EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos) << entry.path();
}

class HttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tls_ = testsupport::makeTlsFiles();
        server_ = startServer(tls_);
        otherName_ = testsupport::makeTlsFiles("DNS:elsewhere.invalid");
        misnamed_ = startServer(otherName_);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete misnamed_;
        tls_ = {};
        otherName_ = {};
    }
    static testsupport::LoopbackServer* startServer(const testsupport::TlsFiles& files) {
        auto* server = new testsupport::LoopbackServer(files.cert, files.key);
        server->server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        server->start();
        return server;
    }

    static inline testsupport::TlsFiles tls_, otherName_;
    static inline testsupport::LoopbackServer* server_ = nullptr;
    static inline testsupport::LoopbackServer* misnamed_ = nullptr;
};

TEST_F(HttpsTest, TrustsTheExtraCaBundle) {
    const auto response = send(makeRequest("GET", server_->url() + "/hello"), trusting(tls_.caCert));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    const auto byName =
        send(makeRequest("GET", "https://localhost:" + std::to_string(server_->port()) + "/hello"),
             trusting(tls_.caCert));
    EXPECT_EQ(byName.body, "hello");
}

// A request that must go out once takes a new connection each time; the CA bundle is read once,
// not by each connection's TLS context.
TEST_F(HttpsTest, NewConnectionsReadTheCaBundleOnce) {
    const fs::path bundle = fs::path(tls_.dir) / "bundle-read-once.pem";
    fs::copy_file(tls_.caCert, bundle);
    testsupport::RenamesInto folder(tls_.dir, /*opens=*/true);
    const Request hello = makeRequest("GET", server_->url() + "/hello");
    for (int request = 0; request < 3; ++request)
        EXPECT_EQ(send(hello, trustingOnAFreshConnection(bundle)).status, 200);
    EXPECT_EQ(folder.opens(bundle.filename().string()), 1);
}

// A kept connection, or a TLS session that a new connection resumes without the certificate,
// serves only requests that trust what it was verified with.
TEST_F(HttpsTest, ConnectionsAndSessionsServeOnlyTheTrustTheyWereVerifiedWith) {
    const Request hello = makeRequest("GET", server_->url() + "/hello");
    EXPECT_EQ(send(hello, trusting(tls_.caCert)).status, 200);
    for (const auto& [what, options] : std::vector<std::pair<std::string, Options>>{
             {"the system store on the kept connection", Options{}},
             {"the system store on a new connection", trustingOnAFreshConnection("")},
             {"another bundle on the kept connection", trusting(otherName_.caCert)},
             {"another bundle on a new connection", trustingOnAFreshConnection(otherName_.caCert)},
         }) {
        SCOPED_TRACE(what);
        EXPECT_THROW((void)send(hello, options), ConnectionError);
    }
    EXPECT_EQ(send(hello, trustingOnAFreshConnection(tls_.caCert)).status, 200);
}

TEST_F(HttpsTest, RefusesUntrustedOrMisnamedCertificates) {
    // Not trusted: the system store does not know the throw-away CA.
    EXPECT_THROW(send(makeRequest("GET", server_->url() + "/hello")), ConnectionError);
    // Trusted CA, but the certificate names another host.
    EXPECT_THROW(send(makeRequest("GET", misnamed_->url() + "/hello"), trusting(otherName_.caCert)),
                 ConnectionError);
    // Another CA than the one that signed the server.
    EXPECT_THROW(send(makeRequest("GET", server_->url() + "/hello"), trusting(otherName_.caCert)),
                 ConnectionError);
}

TEST_F(HttpsTest, RefusedCertificatesAreOfTheTlsKind) {
    for (const auto& [target, options] : std::vector<std::pair<std::string, Options>>{
             {server_->url() + "/hello", Options{}},
             {misnamed_->url() + "/hello", trusting(otherName_.caCert)},
             {server_->url() + "/hello", trusting(otherName_.caCert)},
         }) {
        SCOPED_TRACE(target);
        try {
            (void)send(makeRequest("GET", target), options);
            ADD_FAILURE() << "expected a ConnectionError";
        } catch (const ConnectionError& e) {
            EXPECT_EQ(std::string(kindName(e.kind())), "tls") << e.what();
        }
    }
}

}  // namespace
