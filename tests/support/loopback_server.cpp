// A cpp-httplib server on a free loopback port, run on its own thread for the lifetime of
// the object: the fake peer of HTTP-level tests.
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace testsupport {

// Runs loopback peers for HTTP tests: a cpp-httplib server that listens on its own thread, and two
// raw-socket peers whose accept threads keep the connections they take, one staying silent and one
// answering or cutting by request content. The server needs start() before url() holds a real
// port, while the raw peers listen once constructed. Each destructor first ends the blocking calls
// and then joins the threads. In the raw peers a mutex guards the counts and descriptors that
// tests read meanwhile.
LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), tls_(false) {}

LoopbackServer::LoopbackServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: bad certificate or key");
}

void LoopbackServer::start() {
    server_->set_tcp_nodelay(true);  // else small answers wait for the peer's delayed ACK
    // Idle kept-alive connections hold stop() up to this long.
    server_->set_keep_alive_timeout(1);
    // Binding happens on the calling thread, so the port is known before the listening thread
    // starts and a failure can be thrown to the caller.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        // Lets the wait below end when the listening loop returns before is_running() was seen to
        // be true.
        listenEnded_ = true;
    });
    // stop() before the loop runs is lost, and the destructor would then wait for ever.
    while (!server_->is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void AnswerHold::wait(double seconds) {
    std::unique_lock lock(mutex_);
    // The predicate makes a release() that came before this call count and ignores spurious
    // wakeups. Nothing resets done_, so later waits return at once.
    released_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; });
}

void AnswerHold::release() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    released_.notify_all();
}

void dropAnswer(httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
}

namespace {

int portOf(const sockaddr_in& address) { return ntohs(address.sin_port); }

// Whether fd is a TCP socket with these two ports.
bool socketWithPorts(int fd, int localPort, int remotePort) {
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
        return false;
    length = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return false;
    // A client in this process holds the other end of the connection with the ports swapped: local
    // 40000 and remote 8080 against the server's local 8080 and remote 40000. Comparing both in
    // this order picks the server's end.
    return portOf(local) == localPort && portOf(remote) == remotePort;
}

}  // namespace

// Looks through this process's open descriptors for the server's end of the connection. The socket
// is shut down but not closed, because the server still owns the descriptor.
void cutBeforeAnswer(const httplib::Request& req) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int fd = std::stoi(name);
        if (!socketWithPorts(fd, req.local_port, req.remote_port)) continue;
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    throw std::runtime_error("test server: no socket of the connection to cut");
}

namespace {

// A socket bound to a free loopback port: its descriptor and the port.
std::pair<int, int> boundLoopbackSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("test server: no socket");
    // The port left at zero lets the kernel choose a free one, which getsockname() then writes
    // back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("test server: cannot find a free loopback port");
    }
    return {fd, ntohs(address.sin_port)};
}

// A socket that takes loopback connections; its descriptor and port.
std::pair<int, int> listeningLoopbackSocket(const char* who) {
    const auto [fd, port] = boundLoopbackSocket();
    if (::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string(who) + ": cannot listen on loopback");
    }
    return {fd, port};
}

// Hands each connection to take until the listener is shut down.
void acceptUntilShutDown(int listener, const std::function<void(int)>& take) {
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0 && errno == EINTR) continue;
        // On Linux, shutting the listener down makes accept() fail, which is how the destructors
        // end this loop. Other errors end it too; only an interrupted call is repeated.
        if (fd < 0) return;
        take(fd);
    }
}

// Reads one request (head and Content-Length body); empty when the peer closed first.
std::string readRequest(int fd) {
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            const auto at = data.find("Content-Length:");
            if (at != std::string::npos && at < headEnd) length = std::stoul(data.substr(at + 15));
            headEnd += 4;
        }
        // With the blank line found at 96, headEnd is 100, and a Content-Length of 20 makes the
        // request complete at 120 bytes. Without that header length stays 0 and the head is
        // enough.
        if (headEnd != std::string::npos && data.size() >= headEnd + length) return data;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

void sendAll(int fd, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that could end the test process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

int unusedLoopbackPort() {
    const auto [fd, port] = boundLoopbackSocket();
    ::close(fd);
    return port;
}

SilentPeer::SilentPeer() {
    std::tie(listener_, port_) = listeningLoopbackSocket("silent peer");
    thread_ = std::thread([this] { takeConnections(); });
}

SilentPeer::~SilentPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept() the thread waits in
    thread_.join();
    ::close(listener_);
    // Closed after the join, when nothing can add to taken_ any more; until then the open
    // descriptors keep the clients waiting.
    for (const int fd : taken_) ::close(fd);
}

void SilentPeer::takeConnections() {
    acceptUntilShutDown(listener_, [this](int fd) {
        std::lock_guard lock(mutex_);
        taken_.push_back(fd);
        arrived_.notify_all();
    });
}

std::string SilentPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int SilentPeer::connections() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(taken_.size());
}

bool SilentPeer::waitForConnections(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return static_cast<int>(taken_.size()) >= count; });
}

CuttingPeer::CuttingPeer(std::string answer, std::string cutOn)
    : answer_(std::move(answer)), cutOn_(std::move(cutOn)) {
    std::tie(listener_, port_) = listeningLoopbackSocket("cutting peer");
    thread_ = std::thread([this] { takeConnections(); });
}

// The order matters: once the accept thread is joined, no connection or server thread can be
// added. Shutting the taken sockets down then ends the pending reads, and the descriptors are
// closed only when no thread uses them.
CuttingPeer::~CuttingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    {
        std::lock_guard lock(mutex_);
        for (const int fd : taken_) ::shutdown(fd, SHUT_RDWR);  // ends the reads the servers wait in
    }
    // Joined without holding mutex_, which a server thread may still need to count its last
    // request.
    for (std::thread& server : servers_) server.join();
    for (const int fd : taken_) ::close(fd);
}

void CuttingPeer::takeConnections() {
    acceptUntilShutDown(listener_, [this](int fd) {
        std::lock_guard lock(mutex_);
        taken_.push_back(fd);
        servers_.emplace_back([this, fd] { serve(fd); });
    });
}

void CuttingPeer::serve(int fd) {
    for (;;) {
        const std::string request = readRequest(fd);
        if (request.empty()) return;
        // Searches the whole request as read, headers included; an empty cutOn_ matches every
        // request.
        const bool cut = request.find(cutOn_) != std::string::npos;
        {
            // Counted before the cut or the answer, so a client that has seen either one finds its
            // request already in the counts.
            std::lock_guard lock(mutex_);
            ++received_;
            if (cut) ++cut_;
        }
        if (cut) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(answer_.size()) + "\r\n\r\n" + answer_);
    }
}

std::string CuttingPeer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int CuttingPeer::cut() {
    std::lock_guard lock(mutex_);
    return cut_;
}

int CuttingPeer::received() {
    std::lock_guard lock(mutex_);
    return received_;
}

int CuttingPeer::connections() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(taken_.size());
}

}  // namespace testsupport
