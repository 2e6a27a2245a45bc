// Loopback HTTP servers for the remote-document tests: a scripted one that
// sends exact bytes in pieces, and an origin that serves canned responses by
// path and counts its hits. Both listen on 127.0.0.1 only.
#ifndef REMOTE_LOOPBACK_TEST_H
#define REMOTE_LOOPBACK_TEST_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

// One action of a server script. data is used by SEND alone, ms by PAUSE and STALL.
struct Step {
    enum Kind { SEND, PAUSE, STALL, RESET, CLOSE_NOW } kind;
    std::string data;
    int ms = 0;
};
inline Step say(std::string s) { return {Step::SEND, std::move(s), 0}; }
inline Step wait_ms(int ms = 150) { return {Step::PAUSE, {}, ms}; }
// Waits, sending nothing, until the client goes away (or 10 s pass).
inline Step stall() { return {Step::STALL, {}, 10000}; }
// The reset happens when the connection is closed after the last step, so steps placed behind this
// one still run first.
inline Step reset() { return {Step::RESET, {}, 0}; }
// Has its effect only as the first step of a ScriptServer, which then closes without reading the
// request.
inline Step close_now() { return {Step::CLOSE_NOW, {}, 0}; }

// Port 0 in the zeroed address lets the system choose a free port, and getsockname reads it back
// for the caller. Servers of several tests can therefore run side by side.
inline int listen_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 256);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Reads up to the blank line that ends a request's header block.
inline std::string read_request(int fd) {
    std::string req;
    char buf[1024];
    // The whole text is searched each time, so a blank line split over two reads is found. A
    // client that closes, or is silent for 5 seconds, ends the loop with what has arrived. Body
    // bytes that came along with the header stay in the result.
    while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
    }
    return req;
}

inline void run_steps(int fd, const std::vector<Step> &steps) {
    for (const Step &s : steps) {
        switch (s.kind) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        case Step::SEND:
            ::send(fd, s.data.data(), s.data.size(), MSG_NOSIGNAL);
            break;
        case Step::PAUSE:
            std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
            break;
        // A closing client makes the socket readable, which wakes the poll early. Further request
        // bytes would wake it too.
        case Step::STALL: {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, s.ms);
            break;
        }
        case Step::RESET: {
            // Linger switched on with time 0 makes the later close discard unsent data and send a
            // reset instead of a normal end.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            break;
        }
        case Step::CLOSE_NOW:
            break;
        }
    }
}

// Serves one connection with a script, then stops.
class ScriptServer {
public:
    // The socket listens before the thread starts, so port() and url() are valid on return and a
    // client may connect at once.
    explicit ScriptServer(std::vector<Step> steps) : steps_(std::move(steps)) {
        lfd_ = listen_loopback(&port_);
        th_ = std::thread([this] {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            accepted_ = true;
            // For an immediate close the request is left unread, so request() is then empty.
            if (steps_.empty() || steps_[0].kind != Step::CLOSE_NOW) request_ = read_request(fd);
            run_steps(fd, steps_);
            close(fd);
        });
    }
    ~ScriptServer() {
        // The thread still uses lfd_, so it must have ended before the descriptor is closed.
        join();
        close(lfd_);
    }
    // May be called repeatedly; later calls find nothing to join. If no client has connected yet,
    // the first call ends the server, so it belongs after the client's turn.
    void join() {
        if (th_.joinable()) {
            // A client that never connected must not keep the test waiting.
            if (!accepted_) shutdown(lfd_, SHUT_RDWR);
            th_.join();
        }
    }
    int port() const { return port_; }
    std::string url(const std::string &path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The request bytes the server received (valid after join()).
    const std::string &request() {
        // Waiting for the thread first makes reading request_ free of a race, but it blocks until
        // the script has run out.
        join();
        return request_;
    }
    bool accepted() {
        join();
        return accepted_;
    }

private:
    std::vector<Step> steps_;
    int lfd_ = -1;
    int port_ = 0;
    std::thread th_;
    std::string request_;
    std::atomic<bool> accepted_{false};
};

// Serves any number of connections, each in its own thread: the response
// for a request path is a script; unknown paths get a 404 page. Counts the
// requests per path.
class Origin {
public:
    Origin() {
        lfd_ = listen_loopback(&port_);
        th_ = std::thread([this] { loop(); });
    }
    ~Origin() {
        // The order matters: the flag and the shutdown end the accept loop, and joining its thread
        // ensures that no more workers are added while they are joined. Each worker finishes its
        // script, so a stalled one can hold this up for as long as its stall lasts.
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        th_.join();
        for (auto &t : workers_) t.join();
        close(lfd_);
    }
    // May be called while the origin is serving: a connection that already has its script keeps
    // it, and later ones get the new steps.
    void route(const std::string &path, std::vector<Step> steps) {
        std::lock_guard<std::mutex> g(mu_);
        routes_[path] = std::move(steps);
    }
    // A complete response with a body.
    void page(const std::string &path, const std::string &body,
              const std::string &type = "text/html", const std::string &status = "200 OK") {
        // No Content-Length is sent; in HTTP/1.0 the close after the last step marks the end of
        // the body.
        route(path, {say("HTTP/1.0 " + status + "\r\nContent-Type: " + type + "\r\n\r\n" + body)});
    }
    int hits(const std::string &path) {
        std::lock_guard<std::mutex> g(mu_);
        // A path that was not requested gets an entry of zero, which leaves total_hits()
        // unchanged.
        return hits_[path];
    }
    int total_hits() {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (auto &h : hits_) n += h.second;
        return n;
    }
    // Returns a copy made under the lock, since workers may be adding requests meanwhile.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    int port() const { return port_; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void loop() {
        while (!stop_) {
            int fd = accept(lfd_, nullptr, nullptr);
            // The destructor's shutdown makes the blocked accept fail, which ends the loop here.
            if (fd < 0) return;
            std::lock_guard<std::mutex> g(mu_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        std::string req = read_request(fd);
        std::string path;
        size_t sp = req.find(' ');
        // Takes the text between the first two spaces: in "GET /a?x=1 HTTP/1.0" they are at 3 and
        // 10, so 6 characters remain, "/a?x=1". The query is part of the key for routes and hits.
        // A request without a space counts under the empty path.
        if (sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        std::vector<Step> steps;
        {
            // Hit, request and script are handled under one lock, and the script is copied out.
            // The steps then run unlocked, so a pause in one connection does not hold up the
            // others or the test's own calls.
            std::lock_guard<std::mutex> g(mu_);
            hits_[path]++;
            requests_.push_back(req);
            auto it = routes_.find(path);
            if (it != routes_.end())
                steps = it->second;
            else
                steps = {say("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n"
                              "<html><head><title>Not Found</title></head><body>no</body></html>")};
        }
        run_steps(fd, steps);
        close(fd);
    }

    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::map<std::string, std::vector<Step>> routes_;
    std::map<std::string, int> hits_;
    std::vector<std::string> requests_;
};

}  // namespace loopback

#endif
