#include "cloud/http/url.hpp"

#include <gtest/gtest.h>

namespace cloud::http {
namespace {

// The results of the four hand-written splits (request signing, the container-credentials host
// check, log redaction, S3 virtual hosting) before they became one; the notes mark where the
// merged rule differs, on texts no caller hands in.
TEST(Url, PartsAsTheCallersReadThem) {
    struct Case {
        std::string url, hostHeader, path, query, hostName, redacted;
    };
    for (const Case& c : std::vector<Case>{
             {"https://ec2.us-east-1.amazonaws.com/", "ec2.us-east-1.amazonaws.com", "/", "",
              "ec2.us-east-1.amazonaws.com", "https://ec2.us-east-1.amazonaws.com/"},
             {"HTTPS://EC2.Example.COM:443/a/b?X=1#frag", "ec2.example.com", "/a/b", "X=1", "EC2.Example.COM",
              "HTTPS://EC2.Example.COM:443/a/b"},
             {"http://localhost:80/", "localhost", "/", "", "localhost", "http://localhost:80/"},
             {"http://localhost:8080/p?q", "localhost:8080", "/p", "q", "localhost",
              "http://localhost:8080/p"},
             {"https://host:8443", "host:8443", "", "", "host", "https://host:8443"},
             {"https://host:80/", "host:80", "/", "", "host", "https://host:80/"},
             {"https://user:pw@host/path?token=s#f", "host", "/path", "token=s", "host", "https://host/path"},
             {"https://a@b@host:444/x", "host:444", "/x", "", "host", "https://host:444/x"},
             {"http://[::1]:8080/x", "[::1]:8080", "/x", "", "::1", "http://[::1]:8080/x"},
             {"http://[fd00:ec2::23]/creds", "[fd00:ec2::23]", "/creds", "", "fd00:ec2::23",
              "http://[fd00:ec2::23]/creds"},
             {"http://127.0.0.1:5000?x=a@b", "127.0.0.1:5000", "", "x=a@b", "127.0.0.1",
              "http://127.0.0.1:5000"},
             {"host:9000/path", "host:9000", "/path", "", "host", "host:9000/path"},
             {"http://h/p#a?b", "h", "/p", "", "h", "http://h/p"},
             {"https://h?", "h", "", "", "h", "https://h"},
             {"http://host:/p", "host", "/p", "", "host", "http://host:/p"},
             {"https://h/a%20b/?x=1&y", "h", "/a%20b/", "x=1&y", "h", "https://h/a%20b/"},
             // The host check took the first ':' ("localhost"); the last one is the port's.
             {"http://localhost:1:evil.example/", "localhost:1:evil.example", "/", "", "localhost:1",
              "http://localhost:1:evil.example/"},
             // A "://" in the query is no scheme: signing read "h?a=http" as one.
             {"h?a=http://x", "h", "", "a=http://x", "h", "h"},
         }) {
        SCOPED_TRACE(c.url);
        const Url url = Url::parse(c.url);
        EXPECT_EQ(url.hostHeader(), c.hostHeader);
        EXPECT_EQ(url.path(), c.path);
        EXPECT_EQ(url.query(), c.query);
        EXPECT_EQ(url.hostName(), c.hostName);
        EXPECT_EQ(url.redacted(), c.redacted);
    }
}

TEST(Url, HostLabelGoesInFrontOfTheHost) {
    EXPECT_EQ(Url::parse("https://s3.us-west-2.amazonaws.com").withHostLabel("bkt"),
              "https://bkt.s3.us-west-2.amazonaws.com");
    EXPECT_EQ(Url::parse("s3.local:9000").withHostLabel("bkt"), "bkt.s3.local:9000");
}

}  // namespace
}  // namespace cloud::http
