// A cpp-httplib server on a free loopback port, run on its own thread for the lifetime of
// the object: the fake peer of HTTP-level tests.
#include "support/loopback_server.hpp"

#include <stdexcept>

namespace testsupport {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), tls_(false) {}

LoopbackServer::LoopbackServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: bad certificate or key");
}

void LoopbackServer::start() {
    server_->set_tcp_nodelay(true);  // else small answers wait for the peer's delayed ACK
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

LoopbackServer::~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace testsupport
