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

// Closes the connection of that request before any byte of its answer, which a handler cannot
// do otherwise (cpp-httplib writes the status line first): the server's socket is found by its
// two ports and shut down under the server, whose answer then goes nowhere. libcurl sends a
// request again by itself when a connection it reused ends so.
void cutBeforeAnswer(const httplib::Request& req);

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

// A plain-HTTP peer on raw sockets: it answers every request with `answer` (a JSON body) and
// keeps the connection, except a request whose request line or body holds `cutOn`: that one it
// reads whole and then closes the connection without a byte of an answer.
class CuttingPeer {
public:
    CuttingPeer(std::string answer, std::string cutOn);
    ~CuttingPeer();
    CuttingPeer(const CuttingPeer&) = delete;
    CuttingPeer& operator=(const CuttingPeer&) = delete;

    // "http://127.0.0.1:<port>".
    std::string url() const;
    // The requests holding cutOn it received, and all it received.
    int cut();
    int received();
    // The connections taken so far.
    int connections();

private:
    void takeConnections();
    void serve(int fd);

    const std::string answer_;
    const std::string cutOn_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    int cut_ = 0;
    int received_ = 0;
    std::vector<int> taken_;
    std::vector<std::thread> servers_;
    std::thread thread_;
};

}  // namespace testsupport
