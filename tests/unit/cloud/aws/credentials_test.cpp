// The default credential chain: order of the sources, profile selection, the container and
// instance metadata services (loopback fakes), caching until expiry, and errors without secrets.
#include "cloud/aws/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/clock.hpp"
#include "cloud/aws/profile.hpp"
#include "cloud/aws/region.hpp"
#include "cloud/aws/retry.hpp"
#include "support/env.hpp"
#include "support/loopback_server.hpp"

namespace cloud::aws {
namespace {

namespace fs = std::filesystem;

// So far ahead that credentials carrying it do not come due for a refresh during a test.
constexpr const char* kFarExpiry = "2999-01-01T00:00:00Z";

// The secret and the token are derived from the key, so a test can tell that all three came from
// one reply: AKIDCONTAINER goes with secret-AKIDCONTAINER and token-AKIDCONTAINER.
std::string credentialsJson(const std::string& key, const std::string& expiry) {
    return R"({"Code": "Success", "AccessKeyId": ")" + key + R"(", "SecretAccessKey": "secret-)" + key +
           R"(", "Token": "token-)" + key + R"(", "Expiration": ")" + expiry + R"("})";
}

// Fake container agent and instance metadata service on one loopback server.
class MetadataFakes {
public:
    // The handlers capture this, so the object must stay where it is while the server runs. The
    // routes are set up before the server starts.
    MetadataFakes() {
        auto& s = server_.server();
        s.Get("/container/creds", [this](const httplib::Request& req, httplib::Response& res) {
            // Counted before the failure switch is looked at, so failed attempts count as well.
            ++containerCalls;
            containerAuthorization = req.get_header_value("Authorization");
            if (containerFails) {
                res.status = 500;
                return;
            }
            res.set_content(credentialsJson("AKIDCONTAINER", containerExpiry), "application/json");
        });
        // The instance service works in three steps: a PUT for a session token, a GET that lists
        // the role name, and a GET for that role's keys. Both GETs must carry the token.
        s.Put("/imds/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
            ttlHeader = req.get_header_value("x-aws-ec2-metadata-token-ttl-seconds");
            res.set_content("imds-session-token", "text/plain");
        });
        s.Get("/imds/latest/meta-data/iam/security-credentials/",
              [this](const httplib::Request& req, httplib::Response& res) {
                  if (!tokenOk(req, res)) return;
                  // The newline is not part of the name: the client has to strip it, or its next
                  // request would not match the kelvo-role route.
                  res.set_content("kelvo-role\n", "text/plain");
              });
        s.Get("/imds/latest/meta-data/iam/security-credentials/kelvo-role",
              [this](const httplib::Request& req, httplib::Response& res) {
                  if (!tokenOk(req, res)) return;
                  // Counts complete lookups, not the token or role list requests that lead up to
                  // them.
                  ++imdsCalls;
                  res.set_content(credentialsJson("AKIDINSTANCE", kFarExpiry), "application/json");
              });
        server_.start();
    }
    std::string url(const std::string& path) const { return server_.url() + path; }

    // Atomic because the handlers count on the server's threads while the tests read and reset the
    // values.
    std::atomic<int> containerCalls{0}, imdsCalls{0};
    std::string containerAuthorization, ttlHeader;
    // Like containerFails, this outlives a test because the suite shares one object, so a test
    // that changes it has to put it back.
    std::string containerExpiry = kFarExpiry;
    bool containerFails = false;

private:
    // On false the response has already been given its 401 status, and the handler must return
    // without adding a body.
    static bool tokenOk(const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("x-aws-ec2-metadata-token") == "imds-session-token") return true;
        res.status = 401;
        return false;
    }
    // Declared last so that it is destroyed first, before the counters and strings its handlers
    // write to.
    testsupport::LoopbackServer server_;
};

class CredentialsTest : public ::testing::Test {
protected:
    // One server serves the whole suite. Its counters carry over from test to test, so a test that
    // checks one sets it to zero first.
    static void SetUpTestSuite() { fakes_ = new MetadataFakes(); }
    static void TearDownTestSuite() { delete fakes_; }

    void SetUp() override {
        // Named after the running test, so that no two tests of the suite write to the same files.
        dir_ =
            fs::path(::testing::TempDir()) /
            ("kelvo-creds-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir_);
        // Removes whatever AWS settings the machine has, then points both shared files into the
        // test's folder, where they do not exist until write creates them. The instance service is
        // off unless a test calls useImds, which keeps the others from asking a real one.
        env_.unsetPrefixed("AWS_")
            .set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string())
            .set("AWS_CONFIG_FILE", (dir_ / "config").string())
            .set("AWS_EC2_METADATA_DISABLED", "true");
        // Both caches last as long as the process. Without the resets a test could be answered
        // with the credentials or profiles of the one before it.
        resetCredentialCacheForTest();
        forgetProfileFilesForTest();
    }
    void TearDown() override {
        resetCredentialCacheForTest();
        forgetProfileFilesForTest();
        fs::remove_all(dir_);
    }

    // The file as a new process finds it: the shared files are read once per process.
    void write(const std::string& name, const std::string& text) {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // file before the cached copy is dropped.
        std::ofstream(dir_ / name) << text;
        forgetProfileFilesForTest();
    }
    void useImds() {
        // Both settings are needed: the switch from SetUp would otherwise keep the service off,
        // and the endpoint leads to the routes under /imds.
        env_.unset("AWS_EC2_METADATA_DISABLED")
            .set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fakes_->url("/imds"));
    }

    static inline MetadataFakes* fakes_ = nullptr;
    testsupport::ScopedEnv env_;
    fs::path dir_;
};

TEST_F(CredentialsTest, GivenCredentialsWinAndMustBeComplete) {
    env_.set("AWS_ACCESS_KEY_ID", "AKIDENV").set("AWS_SECRET_ACCESS_KEY", "env-secret");
    const Credentials given{"AKIDGIVEN", "given-secret", "given-token"};
    const Credentials got = resolveCredentials(given);
    EXPECT_EQ(got.accessKeyId, "AKIDGIVEN");
    EXPECT_EQ(got.sessionToken, "given-token");
    // The environment still holds a complete pair, yet a given key without its secret is an error
    // and does not fall back to it.
    EXPECT_THROW(resolveCredentials({"AKIDGIVEN", "", ""}), CredentialRetrievalError);
}

TEST_F(CredentialsTest, ChainOrder) {
    // All the sources are set up at once, so each answer below shows which one wins and not merely
    // which one exists.
    write("credentials", "[default]\naws_access_key_id = AKIDCREDFILE\naws_secret_access_key = s1\n");
    write("config", "[default]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = s2\n");
    env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", fakes_->url("/container/creds"));
    useImds();
    env_.set("AWS_ACCESS_KEY_ID", "AKIDENV")
        .set("AWS_SECRET_ACCESS_KEY", "s0")
        .set("AWS_SESSION_TOKEN", "t0");

    // Each source in turn, from the first, as the ones before it go away.
    const Credentials fromEnv = resolveCredentials({});
    EXPECT_EQ(fromEnv.accessKeyId, "AKIDENV");
    EXPECT_EQ(fromEnv.sessionToken, "t0");
    env_.unset("AWS_ACCESS_KEY_ID").unset("AWS_SECRET_ACCESS_KEY").unset("AWS_SESSION_TOKEN");
    EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDCREDFILE");
    // An empty file counts as a source without keys, and the chain moves on to the next one.
    write("credentials", "");
    EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDCONFIG");
    write("config", "");
    const Credentials container = resolveCredentials({});
    EXPECT_EQ(container.accessKeyId, "AKIDCONTAINER");
    EXPECT_EQ(container.secretAccessKey, "secret-AKIDCONTAINER");
    EXPECT_EQ(container.sessionToken, "token-AKIDCONTAINER");
    env_.unset("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    // The container's credentials have not expired, but its address is gone from the environment,
    // so they must not be served from a cache.
    EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDINSTANCE");
    // The lifetime asked for the session token, in seconds: 21600 is six hours.
    EXPECT_EQ(fakes_->ttlHeader, "21600");
    // The switch is read without regard to case, and it also holds back the instance credentials
    // fetched just above.
    env_.set("AWS_EC2_METADATA_DISABLED", "TRUE");
    EXPECT_THROW(resolveCredentials({}), NoCredentialsError);
}

TEST_F(CredentialsTest, ProfileSelection) {
    // Profiles stand here under their bare names, while the config file below needs the word
    // profile before all but the default one. Blanks around the equals sign are optional, as the
    // ops section shows.
    write("credentials",
          "# shared keys\n[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = d\n\n"
          "[ops]\naws_access_key_id=AKIDOPS\naws_secret_access_key=o\naws_session_token = tok-ops\n"
          "[rolewithkeys]\naws_access_key_id = AKIDBESIDEROLE\naws_secret_access_key = r\n");
    write("config",
          "[default]\nregion = eu-west-1\n[profile ops]\nregion = us-gov-west-1\n"
          "[profile cfgonly]\naws_access_key_id = AKIDCFGONLY\naws_secret_access_key = c\n"
          "[cfgonly]\naws_access_key_id = AKIDWRONGSECTION\naws_secret_access_key = w\n"
          "[profile viarole]\nrole_arn = arn:aws:iam::111122223333:role/r\nsource_profile = default\n"
          "[profile rolewithkeys]\nrole_arn = arn:aws:iam::111122223333:role/r\n"
          "[profile viaprocess]\ncredential_process = /usr/bin/false\naws_access_key_id = AKIDBEHINDPROCESS\n"
          "aws_secret_access_key = p\n");
    EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDDEFAULT");
    EXPECT_EQ(defaultRegion(), "eu-west-1");

    env_.set("AWS_PROFILE", "ops");
    const Credentials ops = resolveCredentials({});
    EXPECT_EQ(ops.accessKeyId, "AKIDOPS");
    EXPECT_EQ(ops.sessionToken, "tok-ops");
    // The keys come from the credentials file and the region from the config file; one profile may
    // be spread over both.
    EXPECT_EQ(defaultRegion(), "us-gov-west-1");

    // The config file names profiles "[profile x]"; a bare "[x]" there is no profile.
    env_.set("AWS_PROFILE", "cfgonly");
    EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDCFGONLY");
    // AWS_DEFAULT_PROFILE comes first.
    env_.set("AWS_DEFAULT_PROFILE", "ops");
    // AWS_PROFILE still says cfgonly, so this key can only come from the other variable.
    EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDOPS");
    env_.unset("AWS_DEFAULT_PROFILE");

    // The environment's keys beat any profile.
    env_.set("AWS_ACCESS_KEY_ID", "AKIDENV").set("AWS_SECRET_ACCESS_KEY", "e");
    EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDENV");
    env_.unset("AWS_ACCESS_KEY_ID").unset("AWS_SECRET_ACCESS_KEY");

    // A named profile that is not there, or that needs a flow we do not run, is an error
    // rather than a silent fall-through to another identity.
    useImds();
    // The counter is shared by the suite, and ChainOrder may have raised it already.
    fakes_->imdsCalls = 0;
    // A role named anywhere in the profile comes before its keys, as in the SDKs.
    for (const char* profile : {"nosuch", "viarole", "rolewithkeys", "viaprocess"}) {
        // The four fail for different reasons: nosuch is in neither file, viarole has a role and
        // no keys, rolewithkeys has its role in one file and its keys in the other, and viaprocess
        // names a command ahead of its keys.
        env_.set("AWS_PROFILE", profile);
        EXPECT_THROW(resolveCredentials({}), CredentialRetrievalError) << profile;
    }
    // The instance service was on and ready to answer, so zero shows that the chain stopped at the
    // profile.
    EXPECT_EQ(fakes_->imdsCalls, 0);
}

TEST_F(CredentialsTest, RegionFromEnvironmentFirst) {
    write("config", "[default]\nregion = eu-west-1\n");
    env_.set("AWS_DEFAULT_REGION", "cn-north-1");
    EXPECT_EQ(defaultRegion(), "cn-north-1");
    env_.set("AWS_REGION", "us-east-1");
    EXPECT_EQ(defaultRegion(), "us-east-1");
    // With both variables gone and an empty config file there is no region, which gives empty text
    // rather than an exception.
    env_.unset("AWS_REGION").unset("AWS_DEFAULT_REGION").set("AWS_CONFIG_FILE", "/dev/null");
    EXPECT_EQ(defaultRegion(), "");
}

TEST_F(CredentialsTest, SharedFilesAreReadOncePerProcessAndPathAsTheEnvironmentNamesIt) {
    write("credentials",
          "[default]\naws_access_key_id = AKIDFIRST\naws_secret_access_key = f\n"
          "[ops]\naws_access_key_id = AKIDOPS\naws_secret_access_key = o\n");
    write("config", "[default]\nregion = eu-west-1\nmax_attempts = 4\n");
    EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDFIRST");

    // Changed and removed behind the process's back: every later client and call answers from
    // the first read, as it would had the files not been read again.
    std::ofstream(dir_ / "config") << "[default]\nregion = us-west-2\nmax_attempts = 9\n";
    // The files are changed directly and not through write, which would drop the cached copy and
    // defeat the test.
    fs::remove(dir_ / "credentials");
    for (int client = 0; client < 3; ++client) {
        SCOPED_TRACE(client);
        EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDFIRST");
        EXPECT_EQ(defaultRegion(), "eu-west-1");
        // A new policy each round still reads 4 from the first version of the file, not the 9
        // written since.
        EXPECT_EQ(RetryPolicy().maxAttempts(), 4);
    }
    // The profile is still chosen on each ask.
    env_.set("AWS_PROFILE", "ops");
    // The ops section was kept from the first read, so it can be chosen although the file has been
    // removed.
    EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDOPS");
    env_.unset("AWS_PROFILE");

    // Another path in the environment is another file, read when first asked for.
    std::ofstream(dir_ / "other-config") << "[default]\nregion = ap-south-1\n";
    std::ofstream(dir_ / "other-credentials")
        << "[default]\naws_access_key_id = AKIDOTHER\naws_secret_access_key = x\n";
    env_.set("AWS_CONFIG_FILE", (dir_ / "other-config").string())
        .set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "other-credentials").string());
    EXPECT_EQ(defaultRegion(), "ap-south-1");
    // The other config file has no max_attempts, so this is the default and not the 4 of the first
    // file.
    EXPECT_EQ(RetryPolicy().maxAttempts(), 3);
    EXPECT_EQ(resolveCredentials({}).accessKeyId, "AKIDOTHER");
}

TEST_F(CredentialsTest, ContainerCredentialsCachedUntilShortlyBeforeExpiry) {
    // Time stands at this instant until the test advances it, which makes the age of the cached
    // credentials exact.
    base::clock::FakeClock clock(
        base::clock::TimePoint{std::chrono::seconds{1700000000}});  // 2023-11-14T22:13:20Z
    fakes_->containerExpiry = "2023-11-14T23:13:20Z";               // one hour later
    fakes_->containerCalls = 0;
    env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", fakes_->url("/container/creds"))
        .set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth-token");
    (void)resolveCredentials({});
    // Ten minutes are left before the expiry, and the cached credentials still serve: the count
    // below is 1 after two asks.
    clock.advance(std::chrono::minutes(50));
    (void)resolveCredentials({});
    EXPECT_EQ(fakes_->containerCalls, 1);
    EXPECT_EQ(fakes_->containerAuthorization, "container-auth-token");
    // Now 56 of the 60 minutes are gone and four are left, so the next ask fetches again. The test
    // thus places the margin between four and ten minutes.
    clock.advance(std::chrono::minutes(6));  // within the refresh margin
    (void)resolveCredentials({});
    EXPECT_EQ(fakes_->containerCalls, 2);
    fakes_->containerExpiry = kFarExpiry;
}

TEST_F(CredentialsTest, ContainerFailuresAreErrorsWithoutSecrets) {
    // Records the waits between attempts instead of sleeping through them.
    base::clock::FakeClock clock;
    env_.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth-token");
    // The token may only go to the agent's own addresses, loopback, or over HTTPS.
    env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://metadata.example.com/creds");
    EXPECT_THROW(resolveCredentials({}), CredentialRetrievalError);

    fakes_->containerFails = true;
    fakes_->containerCalls = 0;
    // The query carries a secret of its own, so the error must not quote the address in full. It
    // does not affect which route answers.
    env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", fakes_->url("/container/creds?id=opaque-secret"));
    try {
        (void)resolveCredentials({});
        FAIL() << "expected CredentialRetrievalError";
    } catch (const CredentialRetrievalError& e) {
        const std::string text = e.what();
        // The message has to name the source that failed, so that a user knows where to look,
        // while leaving out the token and the query.
        EXPECT_NE(text.find("container-role"), std::string::npos) << text;
        EXPECT_EQ(text.find("container-auth-token"), std::string::npos) << text;
        EXPECT_EQ(text.find("opaque-secret"), std::string::npos) << text;
    }
    EXPECT_EQ(fakes_->containerCalls, 3);
    // Three attempts have two waits of one second between them, and none follows the last.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{1, 1}));
    fakes_->containerFails = false;
}

TEST_F(CredentialsTest, PartialKeysAreErrorsNamingTheMissingKey) {
    env_.set("AWS_ACCESS_KEY_ID", "AKIDENV");
    try {
        (void)resolveCredentials({});
        FAIL() << "expected CredentialRetrievalError";
    } catch (const CredentialRetrievalError& e) {
        // Half a pair in the environment ends the search with the name of the missing variable,
        // instead of moving on to another identity.
        EXPECT_STREQ(e.what(), "Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY");
    }
    env_.unset("AWS_ACCESS_KEY_ID");
    write("credentials", "[default]\naws_access_key_id = AKIDFILE\n");
    // The same rule holds for a file: a key id without its secret is an error, not an empty
    // source.
    EXPECT_THROW(resolveCredentials({}), CredentialRetrievalError);
}

TEST_F(CredentialsTest, NothingFoundIsNoCredentialsError) {
    useImds();
    // The server is up but has no routes under this path, so the token request gets a 404. That
    // counts as having no instance service, and the chain ends with nothing found rather than with
    // a retrieval error.
    env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", fakes_->url("/no-imds-here"));
    try {
        (void)resolveCredentials({});
        FAIL() << "expected NoCredentialsError";
    } catch (const NoCredentialsError& e) {
        EXPECT_STREQ(e.what(), "Unable to locate credentials");
    }
}

}  // namespace
}  // namespace cloud::aws
