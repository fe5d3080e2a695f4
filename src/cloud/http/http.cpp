// The one HTTPS client of the system: a thin wrapper over libcurl with TLS verification
// always on.
#include "cloud/http/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/error.hpp"
#include "base/log/log.hpp"
#include "base/text.hpp"
#include "cloud/http/url.hpp"

namespace cloud::http {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

void initCurlOnce() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
        throw ConnectionError(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(rc)));
}

// One easy handle per thread and trust (the extra CA bundle, or none): curl keeps its connection,
// DNS and TLS-session caches in it, so consecutive calls to the same host skip the handshake, and a
// connection or session verified under one trust never serves a call under another.
class Handle {
public:
    Handle() : curl_(curl_easy_init()) {
        if (!curl_) throw ConnectionError("cannot create a libcurl handle");
    }
    ~Handle() { curl_easy_cleanup(curl_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    CURL* get() const { return curl_; }

private:
    CURL* curl_;
};

// Clears every option after a call, so the cached handle keeps no pointer into a finished call.
class Lease {
public:
    explicit Lease(const std::string& caBundle) {
        initCurlOnce();
        thread_local std::map<std::string, Handle> handles;
        curl_ = handles[caBundle].get();
    }
    ~Lease() { curl_easy_reset(curl_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return curl_; }

private:
    CURL* curl_;
};

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::shared_ptr<X509_STORE>;

// The system's CA file and folder with the extra bundle, if any: the trust libcurl gives a
// connection by default, and the extra bundle beside it.
Store newStore(const std::string& extraPath) {
    Store store(X509_STORE_new(), StoreFree());
    if (!store) throw std::bad_alloc();
    const std::string systemFile = systemCaFile();
    if (std::filesystem::exists(systemFile)) X509_STORE_load_file(store.get(), systemFile.c_str());
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info && info->capath) X509_STORE_load_path(store.get(), info->capath);
    const bool extraRead = extraPath.empty() || X509_STORE_load_file(store.get(), extraPath.c_str()) == 1;
    ERR_clear_error();  // what did not load is no error of the connection to come
    if (!extraRead)
        throw std::runtime_error(fmt::format("cannot read CA bundle {}: no certificate in it", extraPath));
    return store;
}

std::string fileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error(fmt::format("cannot read CA bundle {}: {}", path, std::strerror(errno)));
    return fmt::format("{}:{}:{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
}

// libcurl loads its CA file and folder into each new connection's TLS context, into a store handed
// over too: a parse of every certificate in them, more than a resumed handshake costs (the system's
// file many times more), and each request that must not be re-sent takes a new connection. So
// libcurl is given none, and each connection a store of ours, built once per trust (and again when
// the extra bundle changes).
Store trustedStore(const std::string& extraPath) {
    static std::mutex mutex;
    static std::map<std::string, std::pair<std::string, Store>> cache;  // extra bundle -> (its stamp, store)
    const std::string stamp = extraPath.empty() ? std::string() : fileStamp(extraPath);
    std::lock_guard lock(mutex);
    auto& entry = cache[extraPath];
    if (!entry.second || entry.first != stamp) entry = {stamp, newStore(extraPath)};
    return entry.second;
}

bool isHttps(const std::string& url) { return base::text::lower(Url::parse(url).scheme()) == "https"; }

CURLcode useStore(CURL*, void* sslContext, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

Slist headerList(const Request& request) {
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = next;
    };
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            throw base::ValueError(
                fmt::format("HTTP header {} holds a line break or colon", name.substr(0, 40)));
        if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
        // curl drops "Name:" lines; "Name;" sends the header with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Keep curl from adding headers of its own that change what is sent.
    if (!hasContentType) append("Content-Type:");
    append("Expect:");
    return Slist(list);
}

struct Receiver {
    Response* response;
    std::FILE* file = nullptr;  // when streaming the body into a file

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* r = static_cast<Receiver*>(self);
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            r->response->headers.clear();  // a new answer (after 100 Continue): start over
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            const auto first = value.find_first_not_of(" \t");
            value = first == std::string::npos ? "" : value.substr(first);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            r->response->headers.emplace_back(line.substr(0, colon), value);
        }
        return size * count;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* r = static_cast<Receiver*>(self);
        if (r->file) return std::fwrite(data, size, count, r->file) * size;
        r->response->body.append(data, size * count);
        return size * count;
    }
};

size_t readBodyFile(char* buffer, size_t size, size_t count, void* file) {
    const size_t n = std::fread(buffer, size, count, static_cast<std::FILE*>(file));
    if (n == 0 && std::ferror(static_cast<std::FILE*>(file))) return CURL_READFUNC_ABORT;
    return n;
}

// The mode open(2) gives a new file: 0666 less the umask. Read from /proc because umask(2)
// can only be read by changing it, which races with other threads.
mode_t newFileMode() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Umask:", 0) == 0)
            return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 0644;
}

// A temporary file beside the target, so the final rename stays on one file system.
class PartFile {
public:
    explicit PartFile(const std::string& target) : target_(target) {
        std::string pattern = target + ".part-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            throw std::runtime_error(fmt::format("cannot write {}: {}", target, std::strerror(errno)));
        path_ = pattern;
        // mkstemp makes it private; the finished file gets the mode of any new file.
        (void)::fchmod(fd, newFileMode());
        file_.reset(::fdopen(fd, "wb"));
        if (!file_) {
            ::close(fd);
            discard();
            throw std::runtime_error(fmt::format("cannot write {}: {}", target, std::strerror(errno)));
        }
    }
    ~PartFile() { discard(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    std::FILE* stream() const { return file_.get(); }

    void commit() {
        const bool flushed = std::fflush(file_.get()) == 0 && ::fsync(::fileno(file_.get())) == 0;
        file_.reset();
        if (!flushed || std::rename(path_.c_str(), target_.c_str()) != 0)
            throw std::runtime_error(fmt::format("cannot write {}: {}", target_, std::strerror(errno)));
        path_.clear();
    }

    std::string takeContent() {
        file_.reset();
        std::string text = readFile(path_);
        discard();
        return text;
    }

private:
    void discard() {
        file_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

    std::string target_;
    std::string path_;
    File file_;
};

// Ends a transfer when no byte moved either way for the limit, or when the caller gives it up.
// libcurl's own low-speed check averages over several seconds, so it cannot tell a short
// silence from a slow line.
class Watch {
public:
    enum class Ended { No, Silent, GivenUp };
    Watch(double limitSeconds, const std::function<bool()>& giveUpWhen)
        : limit_(limitSeconds), giveUpWhen_(giveUpWhen) {}
    [[nodiscard]] bool needed() const { return limit_ > 0 || giveUpWhen_; }
    [[nodiscard]] Ended ended() const { return ended_; }

    static int onProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        return static_cast<Watch*>(self)->goOn(down + up) ? 0 : 1;
    }

private:
    bool goOn(curl_off_t moved) {
        if (giveUpWhen_ && giveUpWhen_()) {
            ended_ = Ended::GivenUp;
            return false;
        }
        if (limit_ <= 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (moved != moved_) {
            moved_ = moved;
            since_ = now;
        }
        if (std::chrono::duration<double>(now - since_).count() < limit_) return true;
        ended_ = Ended::Silent;
        return false;
    }

    double limit_;
    const std::function<bool()>& giveUpWhen_;
    curl_off_t moved_ = 0;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    Ended ended_ = Ended::No;
};

long millis(double seconds) { return seconds > 0 ? static_cast<long>(seconds * 1000.0 + 0.5) : 0; }

ConnectionError::Kind kindOf(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT: return ConnectionError::Kind::Refused;
        case CURLE_OPERATION_TIMEDOUT: return ConnectionError::Kind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return ConnectionError::Kind::Dns;
        // The TLS library reports some refused certificates (one signed by a CA we do not
        // trust, say) only as a failed handshake.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return ConnectionError::Kind::Tls;
        default: return ConnectionError::Kind::Other;
    }
}

template <typename T>
void set(CURL* curl, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK)
        throw ConnectionError(fmt::format("cannot configure libcurl: {}", curl_easy_strerror(rc)));
}

void setBody(CURL* curl, const Request& request, File& upload) {
    if (request.bodyFile) {
        upload.reset(std::fopen(request.bodyFile->c_str(), "rb"));
        if (!upload)
            throw std::runtime_error(
                fmt::format("cannot read {}: {}", *request.bodyFile, std::strerror(errno)));
        const auto size = std::filesystem::file_size(*request.bodyFile);
        set(curl, CURLOPT_UPLOAD, 1L);
        set(curl, CURLOPT_READFUNCTION, &readBodyFile);
        set(curl, CURLOPT_READDATA, upload.get());
        set(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
               request.method == "PATCH") {
        set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
}

}  // namespace

std::string Response::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

std::string redactedUrl(const std::string& url) { return Url::parse(url).redacted(); }

std::string systemCaFile() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info && info->cainfo ? info->cainfo : kSystemBundle;
}

const char* kindName(ConnectionError::Kind kind) {
    switch (kind) {
        case ConnectionError::Kind::Refused: return "refused";
        case ConnectionError::Kind::Timeout: return "timeout";
        case ConnectionError::Kind::Tls: return "tls";
        case ConnectionError::Kind::Dns: return "dns";
        case ConnectionError::Kind::Other: break;
    }
    return "other";
}

namespace {

[[noreturn]] void throwNoAnswer(CURL* curl, const Request& request, CURLcode rc, const char* errorText) {
    long sentBytes = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sentBytes);
    const std::string detail = errorText[0] ? errorText : curl_easy_strerror(rc);
    base::log::getLogger("kelvo.cloud.http")
        .debug("{} {} failed: {}", request.method, redactedUrl(request.url), detail);
    throw ConnectionError(fmt::format("{} {}: {}", request.method, redactedUrl(request.url), detail),
                          kindOf(rc), sentBytes > 0);
}

}  // namespace

Response send(const Request& request, const Options& options) {
    Lease lease(options.caBundle);
    CURL* curl = lease.get();
    Response response;
    Receiver receiver{&response};
    char errorText[CURL_ERROR_SIZE] = {};

    set(curl, CURLOPT_URL, request.url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_ERRORBUFFER, errorText);
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, millis(options.connectTimeoutSeconds));
    set(curl, CURLOPT_TIMEOUT_MS, millis(options.totalTimeoutSeconds));
    if (options.freshConnection) set(curl, CURLOPT_FRESH_CONNECT, 1L);
    Watch watch(options.readInactivitySeconds, options.giveUpWhen);
    if (watch.needed()) {
        set(curl, CURLOPT_NOPROGRESS, 0L);
        set(curl, CURLOPT_XFERINFOFUNCTION, &Watch::onProgress);
        set(curl, CURLOPT_XFERINFODATA, &watch);
    }
    Store store;
    if (isHttps(request.url)) {
        store = trustedStore(options.caBundle);
        // The store holds the trust whole; libcurl's own CA file and folder would be loaded into
        // it at each new connection.
        set(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(curl, CURLOPT_SSL_CTX_FUNCTION, &useStore);
        set(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(store.get()));
    }

    if (request.method == "HEAD") {
        set(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        set(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    File upload;
    setBody(curl, request, upload);
    // With CUSTOMREQUEST set, curl sends that verb even for uploads and form bodies.
    if (request.method == "GET" && (request.bodyFile || !request.body.empty()))
        set(curl, CURLOPT_CUSTOMREQUEST, "GET");
    Slist headers = headerList(request);
    set(curl, CURLOPT_HTTPHEADER, headers.get());

    std::optional<PartFile> part;
    if (request.responseFile) {
        part.emplace(*request.responseFile);
        receiver.file = part->stream();
    }
    set(curl, CURLOPT_HEADERFUNCTION, &Receiver::onHeader);
    set(curl, CURLOPT_HEADERDATA, &receiver);
    set(curl, CURLOPT_WRITEFUNCTION, &Receiver::onBody);
    set(curl, CURLOPT_WRITEDATA, &receiver);

    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch.ended() == Watch::Ended::Silent) {
        std::snprintf(errorText, sizeof errorText, "no data for %g s", options.readInactivitySeconds);
        throwNoAnswer(curl, request, CURLE_OPERATION_TIMEDOUT, errorText);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch.ended() == Watch::Ended::GivenUp)
        throwNoAnswer(curl, request, rc, "given up");
    if (rc != CURLE_OK) throwNoAnswer(curl, request, rc, errorText);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (part) {
        if (response.status >= 200 && response.status < 300) {
            part->commit();
        } else {
            response.body = part->takeContent();
        }
    }
    return response;
}

}  // namespace cloud::http
