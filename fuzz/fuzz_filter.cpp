// libFuzzer target: one response per input through the engine's face (open,
// write in pieces, end), its element handlers, URL functions and toolbar.
// The first bytes of the input choose the request and the configuration
// records (view and sub-view, doctype, toolbar, variables, URL maps, proxy,
// content type, back end) and where the body is cut into pieces; the rest
// is the body. Frame documents and link
// titles come from a loopback origin inside this process; connections to any
// other address are refused before they leave it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "filter_html5.h"

namespace {

// Turns each input into a request, a configuration and a cut-up body, runs them through the filter
// and checks what comes out. LLVMFuzzerInitialize comes first: it starts the origin thread and
// stores its port here. For each input, LLVMFuzzerTestOneInput decodes the choices, fills the
// request, calls filter_init, delivers the brigades and hands the captured output to require,
// which aborts on a broken rule. The port ties the parts together: targets and URL maps are built
// from it, and connect lets nothing else through.
std::atomic<int> origin_port{0};

// ---------------------------------------------------------------------------
// Network guard: resolve and connect only to the loopback origin.

bool is_origin(const sockaddr *sa) {
    // Only IPv4 can match, so IPv6 and Unix socket addresses are refused along with a null one.
    if (!sa || sa->sa_family != AF_INET) return false;
    auto *in = reinterpret_cast<const sockaddr_in *>(sa);
    return in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(in->sin_port) == origin_port.load();
}

bool is_loopback_literal(const char *node) {
    in_addr a{};
    return node && inet_pton(AF_INET, node, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

// Defined here, these take the place of the C library's for every caller in
// the process (APR's socket client and libcurl alike).
extern "C" int connect(int fd, const sockaddr *sa, socklen_t len) {
    if (!is_origin(sa)) {
        errno = ECONNREFUSED;
        return -1;
    }
    // The raw system call reaches the kernel directly; a call by name would come back to this
    // function.
    return static_cast<int>(syscall(SYS_connect, fd, sa, len));
}

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                           addrinfo **res) {
    using fn = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    // RTLD_NEXT finds the definition that this one hides. The static is initialised once, even
    // when several threads arrive together.
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    // A refused name fails here, before a resolver is asked. A null node goes through, since it
    // names no host to look up.
    if (node && !is_loopback_literal(node)) return EAI_NONAME;
    return real ? real(node, service, hints, res) : EAI_FAIL;
}

extern "C" struct hostent *gethostbyname(const char *name) {
    using fn = struct hostent *(*)(const char *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "gethostbyname"));
    // A null name also ends here, because is_loopback_literal returns false for it. Callers of
    // this older interface read the reason from h_errno, not errno.
    if (!is_loopback_literal(name) || !real) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    return real(name);
}

namespace {

// ---------------------------------------------------------------------------
// The loopback origin: a few fixed documents, chosen by words in the path
// (so that the same document answers under any view segment).

struct canned {
    const char *word;
    // A whole response, status line and headers included. It is sent up to its first NUL, so a
    // document here cannot contain one.
    const char *response;
};

// Order matters, as the first word found wins: a name with both "set" and "fr" in it gets the
// frameset. That frameset lists itself as its second frame, so following its frames never comes to
// a natural end. The "lat" document holds bare 0xE9 bytes, which are not valid UTF-8 until they
// are converted.
const canned documents[] = {
    {"set",
     "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
     "<html><head><title>Frameset</title></head><frameset cols=\"50%,50%\">"
     "<frame src=\"fr.html\" name=\"left\"><frame src=\"set.html\" title=\"again\">"
     "<noframes><p>no frames</p></noframes></frameset></html>"},
    {"fr",
     "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
     "<!DOCTYPE html><html><head><title>Frame doc</title><base href=\"/base/\">"
     "<style>p{color:red}</style><script>var a = '<p>';</script></head>"
     "<body onload=\"x()\"><h1 id=\"top\">Frame heading</h1><p>Frame <a href=\"t.html\">text</a>"
     " <img src=\"img.png\" alt=\"pic\"></p><table summary=\"s\"><caption>Cap</caption>"
     "<tr><th>a</th><td>b</td></tr></table><iframe src=\"lat.html\"></iframe></body></html>"},
    {"img", "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\nContent-Length: 8\r\n\r\n\x89PNG\r\n\x1a\n"},
    {"lat",
     "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n"
     "<html><head><title>Caf\xe9 &amp; more</title></head><body><p>\xe9t\xe9</p></body></html>"},
    {"redir", "HTTP/1.0 302 Found\r\nLocation: /fr.html\r\nContent-Type: text/html\r\n\r\n<p>moved</p>"},
    {"404", "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<title>Not here</title>"},
    {"empty", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n"},
    {"xhtml",
     "HTTP/1.0 200 OK\r\nContent-Type: application/xhtml+xml\r\n\r\n"
     "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>X</title>"
     "</head><body><p>x<br/>y</p></body></html>"},
};

const char default_document[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
    "<html><head><title>A &lt;titled&gt; page</title></head><body><p>t</p></body></html>";

// Only the text after the last slash is searched, and a query string counts as part of it.
// "/view=Full/fr.html" is searched as "fr.html" and finds "fr"; "index.html" contains none of the
// words and gets the default document.
const char *response_for(const char *path) {
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    for (const canned &d : documents)
        if (strstr(base, d.word)) return d.response;
    return default_document;
}

void serve(int fd) {
    // No heap here: the fuzzer counts allocations across threads.
    char req[4096];
    size_t got = 0;
    // Reads until the blank line that ends the headers, as one recv may bring only part of them.
    // The last byte of the buffer stays free for the NUL that strstr needs. Requests are served
    // one after another, so the 2000 ms limit keeps a silent client from holding up the others for
    // good.
    while (got < sizeof req - 1) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        ssize_t n = recv(fd, req + got, sizeof req - 1 - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        req[got] = '\0';
        if (strstr(req, "\r\n\r\n")) break;
    }
    req[got] = '\0';
    // A request without a space keeps "/", which leads to the default document. A longer target is
    // cut to 1023 bytes plus the NUL.
    char path[1024] = "/";
    if (const char *sp = strchr(req, ' ')) {
        size_t n = strcspn(sp + 1, " \r\n");
        if (n >= sizeof path) n = sizeof path - 1;
        memcpy(path, sp + 1, n);
        path[n] = '\0';
    }
    const char *resp = response_for(path);
    size_t len = strlen(resp);
    for (size_t sent = 0; sent < len;) {
        // send may take only part of the response, hence the loop. MSG_NOSIGNAL turns a client
        // that has already gone into an error return; otherwise SIGPIPE would end the whole
        // process.
        ssize_t n = send(fd, resp + sent, len - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // Most of the documents give no Content-Length, so the end of the connection is what marks the
    // end of their body.
    shutdown(fd, SHUT_WR);
    close(fd);
}

// The address is left with port 0, so the kernel picks a free one and several fuzzers can run side
// by side; getsockname then tells which. The socket already listens when the port is stored, so an
// early connection waits in the backlog until the thread accepts it.
void start_origin() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        perror("fuzz_filter: loopback origin");
        abort();
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    origin_port = ntohs(a.sin_port);
    // The descriptor is captured by value because the thread outlives this function.
    std::thread([fd] {
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c >= 0) serve(c);
        }
    }).detach();
}

// ---------------------------------------------------------------------------
// Request and configuration choices

const char *const views[] = {nullptr, "Asis", "Noframes", "Medium", "Full", "Betsie", "Bogus"};
const char *const subviews[] = {nullptr, "Outline", "Links", "Framed", "Zz", "Article"};
const char *const view_names[] = {"Asis", "Noframes", "Medium", "Full", "Betsie", "Outline", "Links", "Article"};
const char *const default_views[] = {"Asis", "Noframes", "Medium", "Full", "Betsie"};
const char *const content_types[] = {
    "text/html",
    "text/html; charset=utf-8",
    "text/html; charset=ISO-8859-1",
    "text/html; charset=\"windows-1252\"",
    "text/html; charset=shift_jis",
    "text/html; charset=utf-16",
    "text/html; charset=UTF-16LE",
    "text/html; charset=bogus-x",
    "application/xhtml+xml",
    "text/plain",
    nullptr,
    "TEXT/HTML; Charset=KOI8-R",
    "text/html; charset=",
    "text/html; charset=euc-jp",
    "text/html; charset=iso-2022-jp",
    "text/html;charset='us-ascii'",
};
const char *const pages[] = {"/page.html", "/dir/sub/index.html", "/", "/a%20b/c.html?x=1&y=<2>",
                             "/set.html"};

// N comes from the table's own type, so the index always fits. One byte is taken modulo N: with
// the seven views, 9 gives 9 % 7 = 2, "Noframes". Adding or removing an entry therefore changes
// what saved inputs mean. Once the input is used up, the first entry is chosen.
template <typename T, size_t N>
const T &pick(FuzzedDataProvider &fdp, const T (&table)[N]) {
    return table[fdp.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// The configuration records as the directives would leave them.
void add_var(apr_pool_t *p, quendra_dir_conf *d, const char *name, const char *value, bool is_file) {
    auto *v = static_cast<quendra_var *>(apr_pcalloc(p, sizeof(quendra_var)));
    v->name = name;
    v->value = apr_pstrdup(p, value);
    v->is_file = is_file;
    v->next = d->vars;
    d->vars = v;
}

void add_url_map(apr_pool_t *p, quendra_dir_conf *d, const char *from, const char *to) {
    auto *e = static_cast<url_map_entry *>(apr_pcalloc(p, sizeof(url_map_entry)));
    e->from = from;
    e->to = apr_pstrdup(p, to);
    e->next = d->url_maps;
    d->url_maps = e;
}

void set_key(quendra_dir_conf *d, const char *view, unsigned char key) {
    if (const view_def *v = find_view(view)) d->*v->key = key;
}

// Debug lines are written as the server would take them, and dropped.
void drop_line(void *, const char *line) { (void)strlen(line); }

// These are globals because the exit handler captures nothing. It is registered after they are
// constructed, so it runs before they are destroyed.
std::string var_file_path;
std::string var_dir_path;

// Checks that hold for every input; a failure is a fault of the module.
// Whether the body ends as a whole document: "</html>" last, and no script
// or style sheet left open before it. Where the document breaks off,
// libxml2 leaves what it had not finished unread (a tag, text, a script's
// last bytes), which the module now hands on.
bool ends_whole(const std::string &body) {
    std::string low(body);
    for (char &c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t end = low.find_last_not_of(" \t\r\n");
    if (end == std::string::npos || end < 6 || low.compare(end - 6, 7, "</html>") != 0) return false;
    for (const char *name : {"script", "style"}) {
        const size_t open = low.rfind(std::string("<") + name);
        if (open == std::string::npos) continue;
        const size_t close = low.rfind(std::string("</") + name);
        if (close == std::string::npos || close < open) return false;
    }
    return true;
}

// Whether the response may reach the origin of this process: the default
// policy (none set) refuses loopback at once, as an "off" policy does.
bool d_fetches(const EngineRun &run) {
    return run.dconf->fetch_allow && fetch_policy_on(run.dconf->fetch_allow);
}

// Checks that hold for every input; a failure is a fault of the module.
void require(bool ok, const char *what, const std::string &out) {
    if (ok) return;
    fprintf(stderr, "fuzz_filter: %s\n--- output (%zu bytes) ---\n%.4000s\n---\n", what, out.size(),
            out.c_str());
    // The abort is what makes libFuzzer report the input and keep it.
    abort();
}

// Decodes each sequence instead of only checking its shape. C3 A9 gives (3 << 6) | 0x29 = 0xE9,
// which is at least 0x80 and passes; C0 80 gives 0 and fails as overlong. Surrogates and values
// above 0x10FFFF fail too.
bool valid_utf8(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        size_t k;
        unsigned cp, min;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { k = 1; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { k = 2; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { k = 3; cp = c & 0x07; min = 0x10000; }
        else return false;
        // A sequence takes k + 1 bytes, so one cut off at the end of the output fails here, before
        // the loop could read past it.
        if (n - i <= k) return false;
        for (size_t j = 1; j <= k; ++j) {
            if ((p[i + j] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + j] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += k + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // No fetch may go to a configured proxy.
    for (const char *v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy"}) unsetenv(v);
    start_origin();
    char tmpl[] = "/tmp/quendra-fuzz-XXXXXX";
    if (char *dir = mkdtemp(tmpl)) {
        var_dir_path = dir;
        var_file_path = var_dir_path + "/var.html";
        if (FILE *f = fopen(var_file_path.c_str(), "w")) {
            fputs("<div class=\"var\">from a file &amp; more</div>", f);
            fclose(f);
        }
        atexit([] {
            unlink(var_file_path.c_str());
            // The directory must be empty before rmdir can remove it, so the file goes first.
            rmdir(var_dir_path.c_str());
        });
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const int port = origin_port.load();

    const char *view = pick(fdp, views);
    const char *subview = pick(fdp, subviews);
    const char *page = pick(fdp, pages);
    const char *content_type = pick(fdp, content_types);
    const auto flags = fdp.ConsumeIntegral<uint32_t>();
    auto bit = [flags](int n) { return (flags >> n) & 1u; };
    const auto view_keys = fdp.ConsumeIntegral<uint16_t>();

    // Request target: view segment in the path or the view in the header.
    std::string segment;
    if (view && !bit(0)) {
        segment = std::string("/view=") + view;
        if (subview) segment += std::string("-") + subview;
    }
    std::string target;
    const bool proxy = bit(1);
    if (proxy)
        target = "http://127.0.0.1:" + std::to_string(port) + segment + page;
    else
        target = segment + page;

    // The request and the configuration, for the response and for its
    // second reading below.
    auto set_up = [&](EngineRun &run) {
        apr_pool_t *p = run.pool;
        quendra_dir_conf *d = run.dconf;
        if (proxy) run.info.proxy_request = true;
        if (view && bit(0)) run.set_request_header(VIEW_HEADER, view);
        run.set_content_type(content_type);
        if (bit(2)) run.info.tls = true;
        if (bit(3)) run.info.debug = drop_line;
        if (bit(8)) run.info.head_only = true;
        if (bit(9)) {
            d->max_title_fetches = 2;
            d->max_frame_fetches = 1;
        }
        if (bit(10)) {
            d->tag_close = XHTML_TAG_CLOSE;
            d->doctype = DOC_XHTML + 1;
        } else if (view_keys & 0x4000) {
            d->doctype = DOC_HTML5 + 1;
        }
        d->toolbar_pos = bit(11) ? (bit(12) ? TOOLBAR_START : TOOLBAR_OFF) : TOOLBAR_END;
        if (bit(13)) d->no_tabindex = 1;
        d->http_timeout = bit(14) ? 0 : 400;  // 0: the clients' default time-outs
        if (bit(15)) {
            const view_def *v = find_view(default_views[(flags >> 24) % 5]);
            d->default_view = v->mode;
            d->default_view_name = apr_pstrndup(p, v->name.data(), v->name.size());
        }
        if (bit(16)) add_var(p, d, "hr", "<hr class=\"v\">", false);
        if (bit(17)) add_var(p, d, "address", var_file_path.c_str(), true);
        if (bit(18)) add_var(p, d, "p", bit(19) ? var_dir_path.c_str() : "/nonexistent/x", true);
        if (bit(20)) {
            add_url_map(p, d, "http://map.test/", ("http://127.0.0.1:" + std::to_string(port) + "/m/").c_str());
            add_url_map(p, d, "/old/", "/fr");
        }
        if (bit(21)) {
            d->head_banner = "<meta name=\"banner\" content=\"h\">";
            d->top_banner = "<p>top banner</p>";
            d->foot_banner = "<p>foot banner</p>";
        }
        if (bit(22)) d->fetch_client_kind = FETCH_CLIENT_SOCKET;
        if (bit(23)) d->fetch_allow = nullptr;  // the default policy: loopback refused
        // Two bits per view: as is, off, or one of two access keys.
        for (size_t i = 0; i < sizeof view_names / sizeof view_names[0]; ++i) {
            switch ((view_keys >> (2 * i)) & 3u) {
            case 1: set_key(d, view_names[i], VIEW_KEY_OFF); break;
            case 2: set_key(d, view_names[i], 'k'); break;
            case 3: set_key(d, view_names[i], 0); break;
            default: break;
            }
        }
    };
    EngineRun run(target.c_str(), "127.0.0.1", port);
    set_up(run);

    // Where the body is cut, and how the pieces travel.
    const int pieces = fdp.ConsumeIntegralInRange<int>(0, 24);
    std::vector<size_t> lengths;
    for (int i = 0; i < pieces; ++i) lengths.push_back(fdp.ConsumeIntegralInRange<size_t>(0, 4096));
    const auto transport = fdp.ConsumeIntegral<uint8_t>();
    const std::vector<uint8_t> body = fdp.ConsumeRemainingBytes<uint8_t>();

    if (getenv("QUENDRA_FUZZ_VERBOSE")) {
        fprintf(stderr, "target %s header-view %s type %s flags %08x keys %04x transport %02x pieces",
                target.c_str(), view && bit(0) ? view : "-", content_type ? content_type : "-",
                flags, view_keys, transport);
        for (size_t n : lengths) fprintf(stderr, " %zu", n);
        fprintf(stderr, " body %zu bytes\n", body.size());
    }

    // The pieces, some of them empty, in runs between which the engine
    // pauses as it does at the end of a brigade.
    std::vector<size_t> cuts;
    size_t pos = 0;
    for (size_t k = 0; pos < body.size(); ++k) {
        size_t n = lengths.empty() ? body.size() : lengths[k % lengths.size()];
        if (k >= lengths.size()) n = body.size() - pos;  // the rest in one piece
        if (n > body.size() - pos) n = body.size() - pos;
        if (n == 0 && !(transport & 0x08)) n = 1;
        cuts.push_back(n);
        pos += n;
    }
    const std::string text(reinterpret_cast<const char *>(body.data()), body.size());
    run.run(text, cuts.empty() ? std::vector<size_t>{} : cuts);

    const Capture &cap = run.capture;
    const std::string &out = cap.out;
    require(cap.eos_count == 1, "exactly one end of stream", out);
    require(!cap.data_after_eos, "output after the end of stream", out);
    require(out.compare(0, 9, "<!DOCTYPE") == 0, "output starts with the doctype", out);
    require(valid_utf8(out), "output is UTF-8", out);
    require(str_eq(run.response_header("Content-Type"), QUENDRA_CONTENT_TYPE), "the content type set", out);
    if (getenv("QUENDRA_FUZZ_VERBOSE")) fprintf(stderr, "%s\n", out.c_str());

    // Script and style content, attributes and text reach the handlers past
    // libxml2 where it would only hand them on: the output must be the one
    // libxml2 gives reading the whole page itself. Only where nothing is
    // fetched, so that both readings see the same frames and titles, and
    // for a whole document.
    if (!d_fetches(run) && ends_whole(text)) {
        input_scripts_through_parser = input_attrs_through_parser = input_text_through_parser = true;
        EngineRun again(target.c_str(), "127.0.0.1", port);
        set_up(again);
        again.run(text, cuts.empty() ? std::vector<size_t>{} : cuts);
        input_scripts_through_parser = input_attrs_through_parser = input_text_through_parser = false;
        require(again.capture.out == out, "the same output as when libxml2 reads the whole page", out);
    }
    return 0;
}
