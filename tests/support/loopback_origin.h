// Loopback HTTP origins for the unit tests, on 127.0.0.1 (or another 127.x
// address standing for another host).
//
// ScriptServer: one connection, answered with exact bytes in pieces (pauses,
// stalls, resets), and the request it got.
// Origin: any number of connections, each in a thread of its own, answering
// by path with either
//   - a canned HTTP/1.1 Response (Content-Length, the connection kept alive;
//     a delay before it, the body or the header block sent in drips, gzip
//     when the request accepts it), or
//   - a script of Steps, after which the connection is closed;
// unknown paths get a 404 page. It records every request (path, header
// block, connection, when it was in progress), the connections it accepted
// and the most requests in progress at once.
#ifndef LOOPBACK_ORIGIN_H
#define LOOPBACK_ORIGIN_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

namespace loopback {

using clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Scripts: bytes and pauses as they go on the wire.

struct Step {
    enum Kind { SEND, PAUSE, STALL, RESET, CLOSE_NOW } kind;
    std::string data;
    int ms = 0;
};
inline Step say(std::string s) { return {Step::SEND, std::move(s), 0}; }
inline Step wait_ms(int ms = 150) { return {Step::PAUSE, {}, ms}; }
// Waits, sending nothing, until the client goes away (or 10 s pass).
inline Step stall() { return {Step::STALL, {}, 10000}; }
inline Step reset() { return {Step::RESET, {}, 0}; }
// First step only: the connection is closed before its request is read.
inline Step close_now() { return {Step::CLOSE_NOW, {}, 0}; }

inline int listen_on(const char *addr, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 256);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Takes the next request's header block out of what the connection sent
// (pending keeps what follows it); false once the client is gone or quiet
// for wait_ms.
inline bool read_request(int fd, std::string &pending, std::string &req, int wait_ms = 10000) {
    char buf[4096];
    for (;;) {
        const size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            req = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
    }
    // What came of a request that never ended, as it came.
    req = pending;
    pending.clear();
    return false;
}

inline void run_steps(int fd, const std::vector<Step> &steps) {
    for (const Step &s : steps) {
        switch (s.kind) {
        case Step::SEND:
            ::send(fd, s.data.data(), s.data.size(), MSG_NOSIGNAL);
            break;
        case Step::PAUSE:
            std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
            break;
        case Step::STALL: {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, s.ms);
            break;
        }
        case Step::RESET: {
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
    explicit ScriptServer(std::vector<Step> steps) : steps_(std::move(steps)) {
        lfd_ = listen_on("127.0.0.1", &port_);
        th_ = std::thread([this] {
            pollfd p{lfd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            accepted_ = true;
            if (steps_.empty() || steps_[0].kind != Step::CLOSE_NOW) {
                std::string pending;
                read_request(fd, pending, request_, 5000);
                request_ += pending;  // all that came, as it came
            }
            run_steps(fd, steps_);
            close(fd);
        });
    }
    ~ScriptServer() {
        join();
        close(lfd_);
    }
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

// ---------------------------------------------------------------------------
// Canned answers.

struct Response {
    std::string status = "200 OK";
    std::string type = "text/html";
    std::string body;
    std::string extra;           // more header lines, each ending in CR LF
    int delay_ms = 0;            // before the status line
    int drip_ms = 0;             // body one byte at a time, this far apart
    int header_drip_ms = 0;      // the header block too
    bool gzip = false;           // compressed when the request accepts gzip
    bool close = false;          // Connection: close
};

inline Response redirect(const std::string &status, const std::string &location) {
    Response r;
    r.status = status;
    r.extra = "Location: " + location + "\r\n";
    r.body = "<html><body>moved</body></html>";
    return r;
}

inline std::string gzip_bytes(const std::string &in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One request as the origin saw it.
struct Hit {
    std::string path;
    std::string request;  // the request's header block
    int connection;       // 1 for the first connection accepted, and so on
    clock::time_point start, end;  // end: once its answer was sent
};

class Origin {
public:
    explicit Origin(const char *addr = "127.0.0.1") : addr_(addr) {
        lfd_ = listen_on(addr, &port_);
        th_ = std::thread([this] { loop(); });
    }
    ~Origin() {
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        th_.join();
        {
            std::lock_guard<std::mutex> g(mu_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        for (auto &t : workers_) t.join();
        close(lfd_);
    }
    Origin(const Origin &) = delete;
    Origin &operator=(const Origin &) = delete;

    void route(const std::string &path, Response r) {
        std::lock_guard<std::mutex> g(mu_);
        routes_[path] = Route{std::move(r), {}, false};
    }
    void route(const std::string &path, std::vector<Step> steps) {
        std::lock_guard<std::mutex> g(mu_);
        routes_[path] = Route{{}, std::move(steps), true};
    }
    // An HTTP/1.0 answer with this body, ended by closing the connection.
    void page(const std::string &path, const std::string &body,
              const std::string &type = "text/html", const std::string &status = "200 OK") {
        route(path, {say("HTTP/1.0 " + status + "\r\nContent-Type: " + type + "\r\n\r\n" + body)});
    }
    // A kept-alive page whose title and text are `title`.
    void titled(const std::string &path, const std::string &title) {
        Response r;
        r.body = "<html><head><title>" + title + "</title></head><body>" + title + "</body></html>";
        route(path, r);
    }

    int port() const { return port_; }
    std::string url(const std::string &path) const {
        return "http://" + addr_ + ":" + std::to_string(port_) + path;
    }
    std::vector<Hit> hits() {
        std::lock_guard<std::mutex> g(mu_);
        return hits_;
    }
    int hits(const std::string &path) {
        int n = 0;
        for (const Hit &h : hits())
            if (h.path == path) ++n;
        return n;
    }
    int total_hits() { return static_cast<int>(hits().size()); }
    // The requests' header blocks, in the order they came.
    std::vector<std::string> requests() {
        std::vector<std::string> v;
        for (const Hit &h : hits()) v.push_back(h.request);
        return v;
    }
    int connections() {
        std::lock_guard<std::mutex> g(mu_);
        return connections_;
    }
    // The most requests that were in progress at one moment.
    int max_in_flight() {
        std::lock_guard<std::mutex> g(mu_);
        return peak_;
    }

private:
    struct Route {
        Response response;
        std::vector<Step> steps;
        bool scripted;
    };

    void loop() {
        while (!stop_) {
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            // Head and body go out in separate sends; without this each
            // response waits for the client's delayed acknowledgement.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> g(mu_);
            const int id = ++connections_;
            open_.push_back(fd);
            workers_.emplace_back([this, fd, id] { serve(fd, id); });
        }
    }

    static bool send_all(int fd, const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    static bool drip(int fd, const std::string &s, int ms) {
        for (char c : s) {
            if (!send_all(fd, std::string(1, c))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        return true;
    }

    // Sends r; false when the connection is to end.
    static bool answer(int fd, const std::string &req, const Response &r) {
        if (r.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
        std::string body = r.body;
        std::string head = "HTTP/1.1 " + r.status + "\r\nContent-Type: " + r.type + "\r\n";
        if (r.gzip && req.find("gzip") != std::string::npos) {
            body = gzip_bytes(body);
            head += "Content-Encoding: gzip\r\n";
        }
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n" + r.extra;
        if (r.close) head += "Connection: close\r\n";
        head += "\r\n";
        bool ok = r.header_drip_ms ? drip(fd, head, r.header_drip_ms) : send_all(fd, head);
        if (ok) ok = r.drip_ms ? drip(fd, body, r.drip_ms) : send_all(fd, body);
        return ok && !r.close;
    }

    void serve(int fd, int id) {
        std::string pending, req;
        while (!stop_ && read_request(fd, pending, req)) {
            const size_t sp = req.find(' ');
            const std::string path =
                sp == std::string::npos ? std::string() : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            Route r;
            size_t hit;
            {
                std::lock_guard<std::mutex> g(mu_);
                auto it = routes_.find(path);
                if (it != routes_.end()) {
                    r = it->second;
                } else {
                    r.scripted = false;
                    r.response.status = "404 Not Found";
                    r.response.body = "<html><head><title>Not Found</title></head><body>no</body></html>";
                }
                hits_.push_back({path, req, id, clock::now(), {}});
                hit = hits_.size() - 1;
                if (++in_flight_ > peak_) peak_ = in_flight_;
            }
            bool more = false;
            if (r.scripted)
                run_steps(fd, r.steps);
            else
                more = answer(fd, req, r.response);
            {
                std::lock_guard<std::mutex> g(mu_);
                hits_[hit].end = clock::now();
                --in_flight_;
            }
            if (!more) break;
        }
        std::lock_guard<std::mutex> g(mu_);
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (*it == fd) {
                open_.erase(it);
                break;
            }
        close(fd);
    }

    std::string addr_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    std::map<std::string, Route> routes_;
    std::vector<Hit> hits_;
    int connections_ = 0;
    int in_flight_ = 0;
    int peak_ = 0;
};

}  // namespace loopback

#endif
