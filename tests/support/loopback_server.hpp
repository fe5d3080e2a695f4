// A cpp-httplib server on a free loopback port, run on its own thread for the lifetime of
// the object: the fake peer of HTTP-level tests.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackServer {
public:
    // Plain HTTP.
    LoopbackServer();
    // HTTPS with the given certificate and key (PEM files).
    LoopbackServer(const std::string& certFile, const std::string& keyFile);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Register routes before start().
    httplib::Server& server() { return *server_; }
    // Returns once the server accepts connections.
    void start();
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https).
    std::string url() const;

private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_;
    int port_ = 0;
    std::atomic<bool> listenEnded_ = false;
    std::thread thread_;
};

// Answers a fake holds back: wait() returns when the time is up or as soon as release() is
// called (the fake is stopping), whichever comes first.
class AnswerHold {
public:
    void wait(double seconds);
    void release();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
};

// Cuts the connection after the status line: a client resends a request whose reused
// connection closed before any answer, but not one that was cut mid-answer.
void dropAnswer(httplib::Response& res);

// A loopback port that was free a moment ago: nothing listens there.
int unusedLoopbackPort();

// A loopback port that takes every connection and never answers on it: the peer of a request
// that gets no answer at all.
class SilentPeer {
public:
    SilentPeer();
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    // "http://127.0.0.1:<port>".
    std::string url() const;
    // The connections taken so far.
    int connections();
    // False when fewer than count came within the limit.
    bool waitForConnections(int count, std::chrono::milliseconds limit);

private:
    void takeConnections();

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<int> taken_;
    std::thread thread_;
};

}  // namespace testsupport
