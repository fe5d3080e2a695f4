// A cpp-httplib server on a free loopback port, run on its own thread for the lifetime of
// the object: the fake peer of HTTP-level tests.
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace testsupport {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), tls_(false) {}

LoopbackServer::LoopbackServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: bad certificate or key");
}

void LoopbackServer::start() {
    server_->set_tcp_nodelay(true);  // else small answers wait for the peer's delayed ACK
    // Idle kept-alive connections hold stop() up to this long.
    server_->set_keep_alive_timeout(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
    thread_ = std::thread([this] {
        server_->listen_after_bind();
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

// A socket bound to a free loopback port: its descriptor and the port.
std::pair<int, int> boundLoopbackSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("test server: no socket");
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

}  // namespace

int unusedLoopbackPort() {
    const auto [fd, port] = boundLoopbackSocket();
    ::close(fd);
    return port;
}

SilentPeer::SilentPeer() {
    std::tie(listener_, port_) = boundLoopbackSocket();
    if (::listen(listener_, 16) != 0) {
        ::close(listener_);
        throw std::runtime_error("silent peer: cannot listen on loopback");
    }
    thread_ = std::thread([this] { takeConnections(); });
}

SilentPeer::~SilentPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends the accept() the thread waits in
    thread_.join();
    ::close(listener_);
    for (const int fd : taken_) ::close(fd);
}

void SilentPeer::takeConnections() {
    for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        taken_.push_back(fd);
        arrived_.notify_all();
    }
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

}  // namespace testsupport
