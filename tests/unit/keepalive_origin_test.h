// An HTTP/1.1 origin on a loopback address for the libcurl client's tests:
// keeps connections alive, answers by path with a canned response (a delay
// before it, a body sent in drips, gzip when asked for), and records every
// connection and request with the times it was in progress.
#ifndef KEEPALIVE_ORIGIN_TEST_H
#define KEEPALIVE_ORIGIN_TEST_H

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

namespace keepalive {

using clock = std::chrono::steady_clock;

// Serves canned responses from threads: Origin's constructor opens the listening socket and starts
// loop, which gives each accepted connection a worker running serve. A worker reads one header
// block at a time, looks up its path in the routes, logs a Hit and sends the Response, until the
// client leaves, the response asks for a close or the origin stops. Tests add routes and read the
// counters from their own thread, so this shared state is guarded by mu_. The destructor ends the
// accept thread first and the workers after it.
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

struct Hit {
    std::string path;
    std::string request;  // the request's header block
    int connection;
    // end keeps its default value until the response has been sent or has failed.
    clock::time_point start, end;
};

inline std::string gzip_bytes(const std::string &in) {
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own.
    deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    // The buffer is sized for the worst case, so the single deflate call with Z_FINISH can
    // complete; total_out then gives the real length.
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

class Origin {
public:
    explicit Origin(const char *addr = "127.0.0.1") : addr_(addr) {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, so the system picks a free one and getsockname reads it back. The
        // socket already listens when the constructor returns, so url() can be used at once.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(lfd_, 256);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this] { loop(); });
    }
    ~Origin() {
        // The order matters. stop_ is set before the shutdown that wakes accept, and joining the
        // accept thread ensures that no more workers or descriptors are added. Shutting down the
        // open connections then wakes workers blocked in a read.
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        th_.join();
        {
            std::lock_guard<std::mutex> g(mu_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        // mu_ must be free here, because each worker locks it on its way out.
        for (auto &t : workers_) t.join();
        close(lfd_);
    }
    // Replaces an earlier response for the same path. Requests already being answered keep the
    // copy they took.
    void route(const std::string &path, Response r) {
        std::lock_guard<std::mutex> g(mu_);
        routes_[path] = std::move(r);
    }
    void page(const std::string &path, const std::string &title) {
        Response r;
        r.body = "<html><head><title>" + title + "</title></head><body>" + title + "</body></html>";
        route(path, r);
    }
    int port() const { return port_; }
    std::string url(const std::string &path) const {
        return "http://" + addr_ + ":" + std::to_string(port_) + path;
    }
    int connections() {
        std::lock_guard<std::mutex> g(mu_);
        return connections_;
    }
    std::vector<Hit> hits() {
        std::lock_guard<std::mutex> g(mu_);
        return hits_;
    }
    int hits(const std::string &path) {
        int n = 0;
        // hits() locks mu_ and returns a copy, so this method must not hold the lock itself.
        for (const Hit &h : hits())
            if (h.path == path) ++n;
        return n;
    }
    // The most requests that were in progress at one moment.
    int max_in_flight() {
        std::lock_guard<std::mutex> g(mu_);
        return peak_;
    }

private:
    void loop() {
        while (!stop_) {
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            // Head and body go out in separate sends; without this each
            // response waits for the client's delayed acknowledgement.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> g(mu_);
            // Connection numbers start at 1, and Hit::connection carries them, so equal numbers
            // show that a connection was reused.
            const int id = ++connections_;
            open_.push_back(fd);
            workers_.emplace_back([this, fd, id] { serve(fd, id); });
        }
    }

    // Takes one header block, up to and including the blank line, out of pending. Bytes received
    // beyond it stay there for the next call, so pipelined requests work. A request body is not
    // skipped, so requests should have none.
    static bool read_request(int fd, std::string &pending, std::string &req) {
        char buf[4096];
        for (;;) {
            const size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                req = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            // The ten seconds apply to each wait, not to the whole request; an idle connection is
            // dropped after them.
            if (poll(&p, 1, 10000) <= 0) return false;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    }

    static bool send_all(int fd, const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    static bool drip(int fd, const std::string &s, int ms) {
        for (char c : s) {
            if (!send_all(fd, std::string(1, c))) return false;
            // The pause follows the last byte too, so 100 bytes at 5 ms take at least half a
            // second.
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        return true;
    }

    void serve(int fd, int id) {
        std::string pending, req;
        while (!stop_ && read_request(fd, pending, req)) {
            const size_t sp = req.find(' ');
            // For "GET /a?x=1 HTTP/1.1" sp is 3 and the next space is at 10, which gives six
            // characters, "/a?x=1". The query is thus part of the key that routes_ must match
            // exactly.
            std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            Response r;
            size_t hit;
            {
                std::lock_guard<std::mutex> g(mu_);
                auto it = routes_.find(path);
                if (it != routes_.end()) {
                    // Copied so that the lock is not held through the delays and sends below.
                    r = it->second;
                } else {
                    r.status = "404 Not Found";
                    r.body = "<html><head><title>Not Found</title></head></html>";
                }
                hits_.push_back({path, req, id, clock::now(), {}});
                // An index, not a reference, because other workers may grow the vector and move
                // its elements meanwhile.
                hit = hits_.size() - 1;
                // A request counts as in progress from here until its body is sent, its delay
                // included.
                if (++in_flight_ > peak_) peak_ = in_flight_;
            }
            if (r.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
            std::string body = r.body;
            std::string head = "HTTP/1.1 " + r.status + "\r\nContent-Type: " + r.type + "\r\n";
            if (r.gzip && req.find("gzip") != std::string::npos) {
                body = gzip_bytes(body);
                head += "Content-Encoding: gzip\r\n";
            }
            // The length is taken after compression, as the client needs the size on the wire to
            // find the next response.
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n" + r.extra;
            if (r.close) head += "Connection: close\r\n";
            head += "\r\n";
            bool ok = r.header_drip_ms ? drip(fd, head, r.header_drip_ms) : send_all(fd, head);
            if (ok) ok = r.drip_ms ? drip(fd, body, r.drip_ms) : send_all(fd, body);
            {
                // Reached after a failed send too, so in_flight_ always comes back down.
                std::lock_guard<std::mutex> g(mu_);
                hits_[hit].end = clock::now();
                --in_flight_;
            }
            if (!ok || r.close) break;
        }
        // The descriptor leaves open_ before it is closed, both under the lock, so the destructor
        // cannot shut down a number the system has since reused.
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
    // Atomic because the loops read it without holding mu_.
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    std::map<std::string, Response> routes_;
    std::vector<Hit> hits_;
    int connections_ = 0;
    int in_flight_ = 0;
    int peak_ = 0;
};

}  // namespace keepalive

#endif
