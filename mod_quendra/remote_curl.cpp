// The module's libcurl client (see remote_curl.h).
#include "remote_curl.h"

#include <strings.h>
#include <sys/socket.h>

#include <cstring>

#include "apr_atomic.h"
#include "apr_strings.h"

#include <curl/curl.h>

namespace {

// Used when a fetch's limits give no positive time-out. It becomes one deadline for the whole
// fetch, the wait for a slot and the redirects included, and does not start afresh with a hop.
constexpr apr_interval_time_t DEFAULT_TIMEOUT = apr_time_from_sec(10);
// 8388608 bytes of body, used when the limits give no max_bytes. Redirect bodies are not counted
// here; they have their own bound.
constexpr apr_size_t DEFAULT_MAX_BYTES = 8 * 1024 * 1024;
// libcurl bounds each header line, not the block; an origin could otherwise
// send headers for as long as the deadline lets it.
constexpr apr_size_t MAX_HEADER_BYTES = 256 * 1024;
// A redirect's own body is read and dropped, up to this much.
constexpr apr_size_t MAX_REDIRECT_BODY = 64 * 1024;
// How long the driver waits for sockets before it looks at the abort
// callback and the deadlines again.
constexpr long POLL_SLICE_MS = 50;
// Room for the largest piece libcurl hands over at once, whatever is held.
constexpr apr_size_t STREAM_BUF = 2 * CURL_MAX_WRITE_SIZE;

constexpr char DEFAULT_AGENT[] = "mod_quendra/0.4c";
constexpr char ACCEPT_LINE[] = "Accept: text/html,application/xhtml+xml,*/*;q=0.1";

// Slots taken in this process. Threads share it, so take_slot and give_slot change it atomically;
// a slot taken and not given back would lower the capacity for the rest of the process's life.
apr_uint32_t process_running = 0;
// Upper bound of process_running, replaced by remote_curl_init. When it is lowered while more
// fetches run, take_slot refuses new ones until enough have ended.
apr_uint32_t process_max = REMOTE_PROCESS_PARALLEL;
int curl_ready = 0;

// Sessions of the process that hold slots or wait for one.
apr_uint32_t process_sessions = 0;

}  // namespace

// Fetching sessions share the process's slots: each may hold its even share
// while others want them, so a new response gets a slot as soon as one
// fetch ends, and a slow origin cannot stall every other reader.
struct slot_share {
    // Plain integers, unlike the process counters: a session and its share are meant to be worked
    // by one thread at a time.
    unsigned slots;    // held by the session
    unsigned waiting;  // its callers waiting for one
    bool joined;       // counted in process_sessions
};

namespace {

// Keeps process_sessions in step with the share and must follow a change of slots or waiting. The
// joined flag makes repeated calls harmless: a session is counted once, however many slots it
// holds, and leaves the count when it neither holds nor wants one.
void update_join(slot_share &sh) {
    const bool want = sh.slots > 0 || sh.waiting > 0;
    if (want == sh.joined) return;
    sh.joined = want;
    if (want)
        apr_atomic_inc32(&process_sessions);
    else
        apr_atomic_dec32(&process_sessions);
}

// Takes one slot without blocking, or returns false. The share is the maximum divided by the
// joined sessions, and at least 1: with a maximum of 16, 3 sessions may hold 5 each, and with 20
// sessions 16 / 20 gives 0, so each may hold 1. A session alone may take all 16. One that already
// holds more than its new share keeps its slots but gets no more until it falls below.
bool take_slot(slot_share &sh) {
    const apr_uint32_t sessions = apr_atomic_read32(&process_sessions);
    const apr_uint32_t max = apr_atomic_read32(&process_max);
    const apr_uint32_t share = sessions > 1 ? (max / sessions > 0 ? max / sessions : 1) : max;
    if (sh.slots >= share) return false;
    // The compare-and-swap succeeds only if no other thread changed the count since it was read;
    // otherwise the count is read again, so two threads cannot both take the last slot.
    for (;;) {
        const apr_uint32_t cur = apr_atomic_read32(&process_running);
        if (cur >= max) return false;
        if (apr_atomic_cas32(&process_running, cur + 1, cur) == cur) break;
    }
    ++sh.slots;
    update_join(sh);
    return true;
}

// Callers test and clear holds_slot around this call, so that a slot is returned once. The
// exception is the batch loop, which returns a slot it took before a record existed to hold it.
void give_slot(slot_share &sh) {
    apr_atomic_dec32(&process_running);
    if (sh.slots) --sh.slots;
    update_join(sh);
}

enum sink_kind : unsigned char { SINK_STREAM, SINK_ITEM };

struct batch_state;

}  // namespace

// One fetch: its easy handle, the hop in progress and where the body goes.
// Records are kept on the session and reused; a handle of the stream API is
// one of them.
struct remote_stream {
    // Records stay on this list until the session's cleanup, so it can be walked while finish puts
    // records on the free list.
    remote_stream *next;       // all records of the session
    remote_stream *next_free;
    remote_session *s;
    CURL *easy;
    apr_pool_t *pool;         // this fetch's strings; cleared on reuse
    curl_slist *headers;

    apr_time_t deadline;
    // May lie in the future: start_hop sets it past the connect's bound, which keeps the idle test
    // from firing while the connection is being made.
    apr_time_t last_activity; // connected, or bytes came
    apr_interval_time_t idle_timeout;
    apr_interval_time_t connect_timeout;
    apr_size_t max_bytes;
    int max_redirects;
    bool keep_redirects;

    const char *url;          // the hop in progress
    // The host name of url, which the address policy needs beside the numeric address when a
    // socket is opened.
    const char *host;
    const char *redirect_url;
    int hop;

    bool in_multi;
    bool finished;
    // The headers of the answer that counts have arrived, not those of an interim block or of a
    // redirect to follow. From then on body bytes are kept instead of dropped.
    bool final_headers;
    bool redirect;
    bool location;            // the header block in progress has a Location
    bool refused;
    bool stopped;             // the caller wanted no more
    bool capped;
    bool bad_headers;
    // Set while this record owns one process slot. The slot is kept from hop to hop and returned
    // when the fetch ends.
    bool holds_slot;
    // write_cb refused a piece because the reader still had bytes to take; libcurl holds that
    // piece until the transfer is continued.
    bool paused;
    int status;
    int result;
    const char *content_type;
    const char *content_language;
    const char *location_url;  // keep_redirects: the redirect's target
    apr_size_t header_bytes;
    apr_size_t body_bytes;
    apr_size_t dropped_bytes;

    sink_kind sink;
    char *buf;                // stream sink
    // Bytes from buf_start up to buf_end wait for the reader. Both go back to 0 once the buffer is
    // empty; held bytes are never moved.
    apr_size_t buf_cap, buf_start, buf_end;
    remote_item *item;        // item sink
    const remote_batch_cb *cb;
    batch_state *batch;
    // The caller's pool for what an item keeps. It is separate from pool, which is cleared when
    // the record is used again, while items outlive their records.
    apr_pool_t *body_pool;
    apr_size_t body_cap;
};

struct remote_session {
    apr_pool_t *pool;
    remote_session_conf conf;
    CURLM *multi;
    remote_stream *all;
    remote_stream *free_list;
    bool aborted;
    bool started;             // a hop was started since the last look
    int hops;                 // redirects followed so far
    slot_share share;         // its part of the process's fetch slots
};

namespace {

// Counters of one remote_fetch_batch call. They live on its stack and records point to them, so
// the call must not return while one of its fetches is still running.
struct batch_state {
    int running;
    int done;
};

// ---------------------------------------------------------------------------
// libcurl callbacks

bool session_aborted(remote_session *s) {
    // An abort is sticky: once the callback has said yes it is not asked again, and later fetches
    // of the session end as aborted too.
    if (!s->aborted && s->conf.aborted && s->conf.aborted(s->conf.abort_baton)) s->aborted = true;
    return s->aborted;
}

// libcurl calls this for a connection it is about to make, so the policy judges the very address
// that will be connected, after name resolution. A refusal need not end the hop, as libcurl may go
// on to another address of the name; that is why hop_done looks at refused only when no final
// headers came.
extern "C" curl_socket_t open_socket_cb(void *data, curlsocktype purpose, curl_sockaddr *a) {
    auto *f = static_cast<remote_stream *>(data);
    if (purpose != CURLSOCKTYPE_IPCXN ||
        !fetch_policy_allows(f->s->conf.policy, f->host, &a->addr, f->s->conf.self,
                             f->s->conf.self_allowed, f->s->conf.doors)) {
        f->refused = true;
        return CURL_SOCKET_BAD;
    }
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Runs once the connection stands and before the request is sent. It replaces the future time from
// start_hop with the present, which starts the idle clock.
extern "C" int prereq_cb(void *data, char *, char *, int, int) {
    static_cast<remote_stream *>(data)->last_activity = apr_time_now();
    return CURL_PREREQFUNC_OK;
}

// A result other than 0 makes libcurl end the transfer as aborted by callback, so an abort is
// noticed inside curl_multi_perform as well as between the rounds of drive.
extern "C" int progress_cb(void *data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return session_aborted(static_cast<remote_stream *>(data)->s) ? 1 : 0;
}

// Called by libcurl for one header line at a time. Lines are noted as they pass, and the blank
// line that ends a block decides whether the block was interim, a redirect to follow or the final
// answer. Returning less than len makes libcurl fail the transfer.
extern "C" size_t header_cb(char *data, size_t size, size_t count, void *user) {
    auto *f = static_cast<remote_stream *>(user);
    const size_t len = size * count;
    f->last_activity = apr_time_now();
    // Counts over all header blocks of the hop, interim ones included; start_hop sets it back to
    // 0.
    f->header_bytes += len;
    if (f->header_bytes > MAX_HEADER_BYTES) {
        f->bad_headers = true;
        return 0;
    }
    const bool blank = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
    if (!blank) {
        if (len > 9 && strncasecmp(data, "Location:", 9) == 0) {
            f->location = true;
            if (f->keep_redirects) {
                // Trims the blanks and the line end. For "Location: /a" with CR LF, len is 14, b
                // moves from 9 to 10 and e from 14 to 12, which leaves "/a". When a block repeats
                // the header, the last one stands.
                std::size_t b = 9, e = len;
                while (b < e && (data[b] == ' ' || data[b] == '\t')) ++b;
                while (e > b && (data[e - 1] == '\r' || data[e - 1] == '\n' || data[e - 1] == ' ')) --e;
                f->location_url = apr_pstrmemdup(f->pool, data + b, e - b);
            }
        }
        if (len > 17 && strncasecmp(data, "Content-Language:", 17) == 0) {
            std::size_t b = 17, e = len;
            while (b < e && (data[b] == ' ' || data[b] == '\t')) ++b;
            while (e > b && (data[e - 1] == '\r' || data[e - 1] == '\n' || data[e - 1] == ' ')) --e;
            f->content_language = apr_pstrmemdup(f->pool, data + b, e - b);
        }
        return len;
    }

    long code = 0;
    curl_easy_getinfo(f->easy, CURLINFO_RESPONSE_CODE, &code);
    // The flag belongs to one block, so it is cleared before the branches below; a Location in an
    // interim block must not turn the next block into a redirect.
    const bool location = f->location;
    f->location = false;
    if (code >= 100 && code < 200) {
        f->content_language = f->location_url = nullptr;
        return len;  // an interim block; the real one follows
    }
    // With keep_redirects the redirect itself is the answer: its target is made absolute against
    // the hop's URL and the headers count as final. A 3xx without Location, such as 304, also
    // falls through to the final case.
    if (code >= 300 && code < 400 && location && f->keep_redirects) {
        f->location_url = resolve_location(f->pool, f->url, f->location_url);
    } else if (code >= 300 && code < 400 && location) {
        // libcurl resolves the target once the transfer is done; until then
        // the body is the redirect's and is dropped.
        f->redirect = true;
        return len;
    }
    f->final_headers = true;
    f->status = static_cast<int>(code);
    char *type = nullptr;
    curl_easy_getinfo(f->easy, CURLINFO_CONTENT_TYPE, &type);
    f->content_type = type ? apr_pstrdup(f->pool, type) : nullptr;
    if (f->sink == SINK_ITEM) {
        remote_item *it = f->item;
        it->status = f->status;
        // Copied to the caller's pool because finish releases the record before on_done sees the
        // item, and the record's own strings go when it is next used.
        it->content_type = f->content_type ? apr_pstrdup(f->body_pool, f->content_type) : nullptr;
        it->final_url = apr_pstrdup(f->body_pool, f->url);
        // A callback that declines the document ends the transfer here, before its body; hop_done
        // then reports it as truncated, with the status kept.
        if (f->cb && f->cb->on_headers && !f->cb->on_headers(f->cb->baton, it)) {
            f->stopped = true;
            return 0;
        }
    }
    return len;
}

// Appends to the item's body, doubling the room: with 16000 bytes held in 16384, a piece of 1000
// needs 17000 and gets 32768. write_cb has already cut the piece to max_bytes, so limiting the
// room to that still fits it. The extra byte holds the terminating NUL. Outgrown buffers stay in
// the pool until it is cleared, and an empty body leaves body null.
void collect_body(remote_stream *f, const char *data, apr_size_t len) {
    remote_item *it = f->item;
    if (it->body_len + len > f->body_cap) {
        apr_size_t cap = f->body_cap ? f->body_cap * 2 : 16384;
        while (cap < it->body_len + len) cap *= 2;
        if (cap > f->max_bytes) cap = f->max_bytes;
        auto *grown = static_cast<char *>(apr_palloc(f->body_pool, cap + 1));
        if (it->body_len) memcpy(grown, it->body, it->body_len);
        it->body = grown;
        f->body_cap = cap;
    }
    memcpy(it->body + it->body_len, data, len);
    it->body_len += len;
    it->body[it->body_len] = '\0';
}

extern "C" size_t write_cb(char *data, size_t size, size_t count, void *user) {
    auto *f = static_cast<remote_stream *>(user);
    const size_t len = size * count;
    f->last_activity = apr_time_now();
    // The body of a redirect, or one that comes before final headers, is read and dropped so that
    // the transfer can end normally and hop_done can follow it. Past the bound the transfer fails
    // and the redirect is not followed.
    if (f->redirect || !f->final_headers) {
        f->dropped_bytes += len;
        return f->dropped_bytes > MAX_REDIRECT_BODY ? 0 : len;
    }
    if (f->stopped) return 0;
    apr_size_t take = len;
    bool cut = false;
    // Written as a subtraction because body_bytes never exceeds max_bytes, so it cannot wrap. With
    // max_bytes 1000 and 900 already taken, a piece of 300 gives 100 bytes and a cut. A body of
    // exactly 1000 is not cut and ends as ok.
    if (take > f->max_bytes - f->body_bytes) {
        take = f->max_bytes - f->body_bytes;
        cut = true;
    }
    if (f->sink == SINK_STREAM) {
        if (take > f->buf_cap - f->buf_end) {
            // Held bytes go first; libcurl keeps this piece until the reader
            // has made room.
            if (f->buf_end > f->buf_start) {
                // Nothing is counted or stored before pausing, since libcurl delivers the same
                // piece again later; counting it here would count it twice.
                f->paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            f->buf_start = f->buf_end = 0;
            // The buffer is empty at this point, so a larger one can replace it without copying.
            // The record keeps the new one for later fetches.
            if (take > f->buf_cap) {
                f->buf = static_cast<char *>(apr_palloc(f->s->pool, take));
                f->buf_cap = take;
            }
        }
        memcpy(f->buf + f->buf_end, data, take);
        f->buf_end += take;
    } else if (take) {
        if (f->cb && f->cb->on_data) {
            if (!f->cb->on_data(f->cb->baton, f->item, data, take)) {
                f->body_bytes += take;
                f->stopped = true;
                return 0;
            }
        } else {
            collect_body(f, data, take);
        }
    }
    f->body_bytes += take;
    if (cut) {
        f->capped = true;
        return 0;
    }
    return len;
}

// ---------------------------------------------------------------------------
// Records and hops

apr_status_t session_cleanup(void *data) {
    auto *s = static_cast<remote_session *>(data);
    for (remote_stream *f = s->all; f; f = f->next) {
        // Easy handles leave the multi handle before they are freed, and the multi handle is freed
        // last, the order libcurl asks for.
        if (f->in_multi) curl_multi_remove_handle(s->multi, f->easy);
        f->in_multi = false;
        // The counters belong to the process and outlive the session: slots still held must go
        // back, or other sessions would lose them for good.
        if (f->holds_slot) give_slot(f->s->share);
        f->holds_slot = false;
        curl_easy_cleanup(f->easy);
        f->easy = nullptr;
        curl_slist_free_all(f->headers);
        f->headers = nullptr;
    }
    if (s->multi) curl_multi_cleanup(s->multi);
    s->multi = nullptr;
    s->share.slots = s->share.waiting = 0;
    update_join(s->share);
    s->all = s->free_list = nullptr;
    return APR_SUCCESS;
}

// Milliseconds left, and 0 only when the time has passed. A remainder of 400 microseconds would
// round to 0, which libcurl takes as no time-out at all, so it becomes 1.
long ms_until(apr_time_t when, apr_time_t now) {
    const apr_interval_time_t left = when - now;
    if (left <= 0) return 0;
    const long ms = static_cast<long>(apr_time_as_msec(left));
    return ms > 0 ? ms : 1;
}

// Sets what stays the same for all hops; start_hop adds the URL and the time-outs. False means the
// handle must not be used, and the header list, if already stored in f->headers, is left for the
// caller to free.
bool set_base_options(remote_stream *f, const remote_limits *lim) {
    remote_session *s = f->s;
    CURL *e = f->easy;
    // Clears what the handle's previous fetch set, so that no option or header of it carries over.
    curl_easy_reset(e);
    curl_slist *h = curl_slist_append(nullptr, ACCEPT_LINE);
    if (h && !curl_slist_append(h, FETCH_MARKER_LINE)) {
        curl_slist_free_all(h);
        h = nullptr;
    }
    // The caller's lines, "Name: value\r\n" each.
    for (const char *line = lim ? lim->headers : nullptr; h && line && *line;) {
        const char *end = strstr(line, "\r\n");
        const size_t n = end ? static_cast<size_t>(end - line) : strlen(line);
        if (n) {
            curl_slist *more = curl_slist_append(h, apr_pstrmemdup(f->pool, line, n));
            if (!more) {
                curl_slist_free_all(h);
                h = nullptr;
                break;
            }
            h = more;
        }
        line += n + (end ? 2 : 0);
    }
    if (!h) return false;
    // libcurl keeps a pointer to this list and does not copy it, so it must live until the handle
    // has left the multi handle.
    f->headers = h;
    bool ok = true;
    // After the first option that fails, the rest are skipped and ok stays false, so a fetch never
    // starts with some of these settings missing.
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
    set(CURLOPT_PRIVATE, static_cast<void *>(f));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // Never through a proxy from the environment: the policy would see the
    // proxy's address, not the origin's.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_USERAGENT, s->conf.user_agent ? s->conf.user_agent : DEFAULT_AGENT);
    set(CURLOPT_HTTPHEADER, h);
    set(CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(f));
    set(CURLOPT_PREREQFUNCTION, prereq_cb);
    set(CURLOPT_PREREQDATA, static_cast<void *>(f));
    set(CURLOPT_HEADERFUNCTION, header_cb);
    set(CURLOPT_HEADERDATA, static_cast<void *>(f));
    set(CURLOPT_WRITEFUNCTION, write_cb);
    set(CURLOPT_WRITEDATA, static_cast<void *>(f));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, progress_cb);
    set(CURLOPT_XFERINFODATA, static_cast<void *>(f));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (s->conf.ca_file) set(CURLOPT_CAINFO, s->conf.ca_file);
    return ok;
}

// Gives a record ready for start_hop, from the free list if there is one, or null. The caller
// still has to get its slot. The multi handle is made at the first fetch and lives as long as the
// session, which lets later fetches reuse its connections.
remote_stream *acquire(remote_session *s, sink_kind sink, const remote_limits *lim) {
    if (!s->multi) {
        s->multi = curl_multi_init();
        if (!s->multi) return nullptr;
        const long n = s->conf.max_parallel;
        curl_multi_setopt(s->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, n);
        curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, n);
    }
    remote_stream *f = s->free_list;
    if (f) {
        s->free_list = f->next_free;
        apr_pool_clear(f->pool);
    } else {
        f = static_cast<remote_stream *>(apr_pcalloc(s->pool, sizeof(remote_stream)));
        if (apr_pool_create(&f->pool, s->pool) != APR_SUCCESS) return nullptr;
        f->easy = curl_easy_init();
        if (!f->easy) return nullptr;
        f->s = s;
        f->next = s->all;
        s->all = f;
    }
    // The costly parts, the easy handle, pool and stream buffer, are carried over the reset with
    // the list link; every other field starts from zero, so no state of the previous fetch
    // survives.
    char *buf = f->buf;
    const apr_size_t buf_cap = f->buf_cap;
    CURL *easy = f->easy;
    apr_pool_t *pool = f->pool;
    remote_stream *next = f->next;
    *f = remote_stream{};
    f->next = next;
    f->s = s;
    f->easy = easy;
    f->pool = pool;
    f->buf = buf;
    f->buf_cap = buf_cap;
    f->sink = sink;
    f->result = REMOTE_PENDING;

    const apr_time_t now = apr_time_now();
    const apr_interval_time_t timeout = lim && lim->timeout > 0 ? lim->timeout : DEFAULT_TIMEOUT;
    f->deadline = now + timeout;
    // The earlier of the two deadlines holds: with 10 seconds for the fetch but 4 left for the
    // session, the fetch gets 4.
    if (s->conf.deadline && s->conf.deadline < f->deadline) f->deadline = s->conf.deadline;
    f->connect_timeout = lim && lim->connect_timeout > 0 ? lim->connect_timeout : timeout;
    f->idle_timeout = lim && lim->idle_timeout > 0 ? lim->idle_timeout : 0;
    f->max_bytes = lim && lim->max_bytes ? lim->max_bytes : DEFAULT_MAX_BYTES;
    // Here 0 is a real choice, no redirects, and only a negative value takes the default. For the
    // time-outs above, 0 means not set; an idle time-out of 0 switches that check off.
    f->max_redirects = lim && lim->max_redirects >= 0 ? lim->max_redirects : REMOTE_MAX_REDIRECTS;
    f->keep_redirects = lim && lim->keep_redirects;
    if (sink == SINK_STREAM && !f->buf) {
        f->buf = static_cast<char *>(apr_palloc(s->pool, STREAM_BUF));
        f->buf_cap = STREAM_BUF;
    }
    if (!set_base_options(f, lim)) {
        curl_slist_free_all(f->headers);
        f->headers = nullptr;
        f->next_free = s->free_list;
        s->free_list = f;
        return nullptr;
    }
    return f;
}

// Returns the record to the free list. The handle leaves the multi handle before its header list
// is freed, because libcurl may still read the list until then. The pool is not cleared yet, only
// when the record is acquired again.
void release(remote_stream *f) {
    remote_session *s = f->s;
    if (f->in_multi) curl_multi_remove_handle(s->multi, f->easy);
    f->in_multi = false;
    if (f->holds_slot) give_slot(f->s->share);
    f->holds_slot = false;
    curl_slist_free_all(f->headers);
    f->headers = nullptr;
    f->next_free = s->free_list;
    s->free_list = f;
}

// Ends a fetch, whether or not it was ever handed to libcurl. A stream's record stays with its
// caller, who may still read buffered bytes, until it is closed. An item's record is released at
// once.
void finish(remote_stream *f, int result) {
    remote_session *s = f->s;
    if (f->in_multi) curl_multi_remove_handle(s->multi, f->easy);
    f->in_multi = false;
    if (f->holds_slot) give_slot(f->s->share);
    f->holds_slot = false;
    f->finished = true;
    f->result = result;
    if (f->sink != SINK_ITEM) return;
    remote_item *it = f->item;
    it->result = result;
    // remote_fetch_batch counts its answers by status, so an item without final headers must not
    // show one.
    if (!f->final_headers) it->status = 0;
    if (batch_state *b = f->batch) {
        --b->running;
        ++b->done;
    }
    // cb and it are taken from the record before the release, and the counters are already
    // updated, so on_done runs with nothing left that depends on the record.
    const remote_batch_cb *cb = f->cb;
    release(f);
    if (cb && cb->on_done) cb->on_done(cb->baton, it);
}

// Starts hop number hop of f at url; a hop that may not start finishes f.
void start_hop(remote_stream *f, const char *url, int hop) {
    remote_session *s = f->s;
    f->hop = hop;
    // Clears what belongs to one hop. The deadline, the body bound and the slot stay, so they hold
    // for the chain of redirects as a whole.
    f->redirect = f->location = f->final_headers = f->refused = false;
    f->redirect_url = nullptr;
    f->status = 0;
    f->content_type = f->content_language = f->location_url = nullptr;
    f->header_bytes = f->dropped_bytes = 0;
    // Comes first because the checks below and open_socket_cb need the prepared URL and host. The
    // checks run again for each hop, so a redirect cannot lead to a URL the session would refuse
    // at the start.
    if (!prepare_url(f->pool, url, &f->url, &f->host)) {
        finish(f, REMOTE_UNREACHABLE);
        return;
    }
    if (!fetch_policy_on(s->conf.policy) ||
        (s->conf.check && !s->conf.check(s->conf.check_baton, f->url, hop))) {
        finish(f, REMOTE_REFUSED);
        return;
    }
    if (session_aborted(s)) {
        finish(f, REMOTE_ABORTED);
        return;
    }
    const apr_time_t now = apr_time_now();
    // A hop gets what is left of the fetch's time: if the first took 4 of 10 seconds, the next has
    // 6000 ms, and a connect bound of 8 seconds is cut to 6.
    const long left = ms_until(f->deadline, now);
    if (!left) {
        finish(f, REMOTE_TIMEOUT);
        return;
    }
    // The connect has its own bound; the idle clock starts once connected.
    f->last_activity = now + f->connect_timeout;
    long connect = static_cast<long>(apr_time_as_msec(f->connect_timeout));
    if (connect <= 0 || connect > left) connect = left;
    CURL *e = f->easy;
    if (curl_easy_setopt(e, CURLOPT_URL, f->url) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, left) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect) != CURLE_OK ||
        curl_multi_add_handle(s->multi, e) != CURLM_OK) {
        finish(f, REMOTE_UNREACHABLE);
        return;
    }
    // Set only after libcurl has accepted the handle, so that the finish calls above do not try to
    // remove it.
    f->in_multi = true;
    s->started = true;
}

// A hop that libcurl has finished: follow its redirect, or finish the fetch.
void hop_done(remote_stream *f, CURLcode code) {
    remote_session *s = f->s;
    // The handle has to leave the multi handle before start_hop can add it again for the next hop.
    curl_multi_remove_handle(s->multi, f->easy);
    f->in_multi = false;
    if (f->redirect && code == CURLE_OK) {
        char *target = nullptr;
        curl_easy_getinfo(f->easy, CURLINFO_REDIRECT_URL, &target);
        if (!target || !*target) {
            finish(f, REMOTE_UNREACHABLE);
            return;
        }
        // libcurl owns the string and drops it when the handle is used again. The copy stays valid
        // through the next hop, as the pool is not cleared between hops.
        f->redirect_url = apr_pstrdup(f->pool, target);
        // Each hop is a request like the first: the session's bound counts them.
        if (f->hop >= f->max_redirects || (s->conf.max_hops && s->hops >= s->conf.max_hops) ||
            s->conf.max_hops < 0) {
            finish(f, REMOTE_REDIRECTS);
            return;
        }
        // With max_redirects 5, hops 0 to 4 may be followed and a redirect at hop 5 ends the
        // fetch, so it makes at most 6 requests. The session's count runs across its fetches;
        // max_hops 0 sets no such bound and a negative one allows no redirect.
        ++s->hops;
        start_hop(f, f->redirect_url, f->hop + 1);
        return;
    }
    // The order matters. A cut or a callback's stop reaches libcurl as a write error, so those
    // flags are read before the code. An abort comes before a time-out, and refused counts only if
    // no address gave an answer.
    int result;
    if (code == CURLE_OK && f->final_headers) result = REMOTE_OK;
    else if (f->capped || f->stopped) result = REMOTE_TRUNCATED;
    else if (session_aborted(s) || code == CURLE_ABORTED_BY_CALLBACK) result = REMOTE_ABORTED;
    else if (code == CURLE_OPERATION_TIMEDOUT) result = REMOTE_TIMEOUT;
    else if (f->refused && !f->final_headers) result = REMOTE_REFUSED;
    else result = REMOTE_UNREACHABLE;
    finish(f, result);
}

// Collects the transfers libcurl reports as done. The message is no longer valid once its handle
// is removed, so the result is read out as the argument, before hop_done runs.
void reap(remote_session *s) {
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(s->multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        void *priv = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
        auto *f = static_cast<remote_stream *>(priv);
        if (f && f->in_multi) hop_done(f, m->data.result);
    }
}

// Ends the fetches whose origin has sent nothing for their idle time-out. A
// fetch paused for its reader waits on the reader, not on the origin.
void end_idle(remote_session *s, apr_time_t now) {
    // With a connect bound of 5 seconds and an idle bound of 3, a fetch that never connects is not
    // idle before 8 seconds; one that connects after 1 second and then stays silent ends after 4.
    for (remote_stream *f = s->all; f; f = f->next)
        if (f->in_multi && f->idle_timeout && !f->paused && now - f->last_activity > f->idle_timeout)
            finish(f, REMOTE_TIMEOUT);
}

// Ends every fetch in progress (abort, or the session's deadline).
void fail_all(remote_session *s, int result) {
    for (remote_stream *f = s->all; f; f = f->next)
        if (f->in_multi) finish(f, result);
}

typedef bool (*until_fn)(const void *arg);

// Runs the session's transfers until until(arg) holds, the abort callback
// says stop, or the session's deadline passes (then every fetch in progress
// ends). Only transfers in progress are run.
void drive(remote_session *s, until_fn until, const void *arg) {
    while (!until(arg)) {
        if (session_aborted(s)) {
            fail_all(s, REMOTE_ABORTED);
            return;
        }
        int running = 0;
        // Cleared before the round, so that afterwards it tells whether reap started a next hop
        // during it.
        s->started = false;
        curl_multi_perform(s->multi, &running);
        reap(s);
        if (until(arg)) return;
        // A redirect's next hop has not been run yet: no waiting for it.
        if (s->started) continue;
        const apr_time_t now = apr_time_now();
        // Looked at after the transfers have run, so what arrived just before the deadline is
        // still taken.
        if (s->conf.deadline && now >= s->conf.deadline) {
            fail_all(s, REMOTE_TIMEOUT);
            return;
        }
        end_idle(s, now);
        if (until(arg)) return;
        if (!running) {
            // Nothing in progress (all paused or none): nothing will change.
            bool any = false;
            for (remote_stream *f = s->all; f && !any; f = f->next) any = f->in_multi;
            if (!any) return;
        }
        curl_multi_poll(s->multi, nullptr, 0, static_cast<int>(POLL_SLICE_MS), nullptr);
    }
}

// Waits for a process-wide slot; false at the abort or the deadline.
bool wait_slot(remote_session *s, apr_time_t deadline) {
    // Waiting counts as joined: it lowers the other sessions' shares, so they stop taking new
    // slots and one comes free for this session.
    ++s->share.waiting;
    update_join(s->share);
    bool got = true;
    while (!take_slot(s->share)) {
        if (session_aborted(s) || apr_time_now() >= deadline) {
            got = false;
            break;
        }
        apr_sleep(apr_time_from_msec(10));
    }
    --s->share.waiting;
    update_join(s->share);
    return got;
}

// Headers are enough to hand the stream to its caller; the body follows through
// remote_stream_read. A fetch that failed before them is finished instead.
bool stream_ready(const void *arg) {
    const auto *f = static_cast<const remote_stream *>(arg);
    return f->final_headers || f->finished;
}

bool stream_has_data(const void *arg) {
    const auto *f = static_cast<const remote_stream *>(arg);
    return f->buf_end > f->buf_start || f->finished;
}

// The done count from before the drive. One more item ended is enough to stop, so that the batch
// can start the next item in the free slot.
struct batch_wait {
    const batch_state *b;
    int done_before;
};

bool batch_progress(const void *arg) {
    const auto *w = static_cast<const batch_wait *>(arg);
    return w->b->done != w->done_before || w->b->running == 0;
}

}  // namespace

// ---------------------------------------------------------------------------

const char *remote_result_name(int result) {
    switch (result) {
    case REMOTE_OK: return "ok";
    case REMOTE_TRUNCATED: return "truncated";
    case REMOTE_REFUSED: return "refused";
    case REMOTE_UNREACHABLE: return "unreachable";
    case REMOTE_TIMEOUT: return "timeout";
    case REMOTE_ABORTED: return "aborted";
    case REMOTE_REDIRECTS: return "redirects";
    case REMOTE_PENDING: return "pending";
    default: return "unknown";
    }
}

int remote_curl_init(int max_process_parallel) {
    // Set on each call, also when libcurl is already initialised, so a later call can change the
    // maximum.
    apr_atomic_set32(&process_max, max_process_parallel > 0
                                       ? static_cast<apr_uint32_t>(max_process_parallel)
                                       : static_cast<apr_uint32_t>(REMOTE_PROCESS_PARALLEL));
    if (curl_ready) return 0;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return -1;
    curl_ready = 1;
    return 0;
}

// Call it once the sessions are gone: their cleanup still frees libcurl handles. Neither this nor
// the init takes a lock around curl_ready.
void remote_curl_cleanup() {
    if (!curl_ready) return;
    curl_global_cleanup();
    curl_ready = 0;
}

unsigned remote_curl_running() { return apr_atomic_read32(&process_running); }

// The configuration is copied field by field, so the strings and batons it points to must outlive
// the session. Nothing of libcurl is set up until the first fetch.
remote_session *remote_session_create(apr_pool_t *p, const remote_session_conf *conf) {
    auto *s = static_cast<remote_session *>(apr_pcalloc(p, sizeof(remote_session)));
    s->pool = p;
    if (conf) s->conf = *conf;
    if (s->conf.max_parallel <= 0) s->conf.max_parallel = REMOTE_PARALLEL;
    apr_pool_cleanup_register(p, s, session_cleanup, apr_pool_cleanup_null);
    return s;
}

remote_stream *remote_stream_open(remote_session *s, const char *url, const remote_limits *lim,
                                int *result) {
    int dummy;
    if (!result) result = &dummy;
    *result = REMOTE_UNREACHABLE;
    if (!s) return nullptr;
    remote_stream *f = acquire(s, SINK_STREAM, lim);
    if (!f) return nullptr;
    // The record, and with it the deadline, exists before the wait, so time spent waiting for a
    // slot counts against the fetch.
    if (!wait_slot(s, f->deadline)) {
        *result = session_aborted(s) ? REMOTE_ABORTED : REMOTE_TIMEOUT;
        release(f);
        return nullptr;
    }
    f->holds_slot = true;
    start_hop(f, url, 0);
    drive(s, stream_ready, f);
    // Final headers make the open a success even if the fetch has finished meanwhile: a short body
    // may already lie complete in the buffer. How the body ended is told by remote_stream_result.
    if (!f->final_headers) {
        if (!f->finished) finish(f, session_aborted(s) ? REMOTE_ABORTED : REMOTE_TIMEOUT);
        *result = f->result;
        release(f);
        return nullptr;
    }
    *result = REMOTE_OK;
    return f;
}

// The strings these return live in the record's pool. They must not be used after
// remote_stream_close, as the next fetch of the session may clear them.
int remote_stream_status(const remote_stream *f) { return f ? f->status : 0; }
const char *remote_stream_content_type(const remote_stream *f) { return f ? f->content_type : nullptr; }
const char *remote_stream_url(const remote_stream *f) { return f ? f->url : nullptr; }
int remote_stream_result(const remote_stream *f) { return f ? f->result : REMOTE_UNREACHABLE; }
const char *remote_stream_content_language(const remote_stream *f) {
    return f ? f->content_language : nullptr;
}
const char *remote_stream_location(const remote_stream *f) { return f ? f->location_url : nullptr; }

// Returns as soon as it has some bytes, which may be fewer than size: 2500 held bytes read in
// steps of 1000 come as 1000, 1000 and 500. It returns 0 at the end and on failure alike;
// remote_stream_result tells them apart.
int remote_stream_read(remote_stream *f, char *buffer, int size) {
    if (!f || !buffer || size <= 0) return 0;
    for (;;) {
        if (f->buf_end > f->buf_start) {
            apr_size_t n = f->buf_end - f->buf_start;
            if (n > static_cast<apr_size_t>(size)) n = static_cast<apr_size_t>(size);
            memcpy(buffer, f->buf + f->buf_start, n);
            f->buf_start += n;
            if (f->buf_start == f->buf_end) {
                f->buf_start = f->buf_end = 0;
                // Room for whatever libcurl holds back.
                if (f->paused && f->in_multi) {
                    // Both the empty buffer and the cleared flag must come before the call:
                    // curl_easy_pause may run write_cb at once, which fills the buffer and may
                    // pause again. The new time keeps the reader's delay from counting as the
                    // origin's silence.
                    f->paused = false;
                    f->last_activity = apr_time_now();
                    curl_easy_pause(f->easy, CURLPAUSE_CONT);
                }
            }
            return static_cast<int>(n);
        }
        // Tested after the buffer, so bytes that came before the fetch ended, even by a failure,
        // are still delivered.
        if (f->finished || !f->in_multi) return 0;
        if (f->paused) {
            f->paused = false;
            f->last_activity = apr_time_now();
            curl_easy_pause(f->easy, CURLPAUSE_CONT);
            continue;
        }
        // Runs all the session's transfers, not just this one, until this stream has bytes or has
        // ended.
        drive(f->s, stream_has_data, f);
        if (f->buf_end == f->buf_start && !f->finished) {
            // The session's deadline or the abort ended the drive.
            finish(f, session_aborted(f->s) ? REMOTE_ABORTED : REMOTE_TIMEOUT);
            return 0;
        }
    }
}

// Closing early ends the fetch as truncated and frees its slot. Close a stream once only: a second
// close would put the record on the free list twice, and two fetches would share it.
void remote_stream_close(remote_stream *f) {
    if (!f) return;
    if (!f->finished) finish(f, REMOTE_TRUNCATED);
    release(f);
}

int remote_fetch_batch(remote_session *s, apr_pool_t *p, remote_item *items, int n,
                       const remote_limits *lim, const remote_batch_cb *cb) {
    if (!s || !items || n <= 0) return 0;
    // The results are reset first, so an item never shows values of an earlier batch, whatever way
    // this one ends.
    for (int i = 0; i < n; ++i) {
        items[i].result = REMOTE_PENDING;
        items[i].status = 0;
        items[i].content_type = items[i].final_url = nullptr;
        items[i].body = nullptr;
        items[i].body_len = 0;
    }
    batch_state b{};
    int next = 0;
    // The session wants slots until its batch is over.
    ++s->share.waiting;
    update_join(s->share);
    // Items that never start end as the session does.
    auto give_up = [&](int result) {
        // Called after fail_all, which ends the items in progress; this gives the rest their
        // result and their on_done, so the callback comes once for each item of the array.
        for (; next < n; ++next) {
            items[next].result = result;
            ++b.done;
            if (cb && cb->on_done) cb->on_done(cb->baton, &items[next]);
        }
    };
    while (b.done < n) {
        if (session_aborted(s)) {
            fail_all(s, REMOTE_ABORTED);
            give_up(REMOTE_ABORTED);
            break;
        }
        if (s->conf.deadline && apr_time_now() >= s->conf.deadline) {
            fail_all(s, REMOTE_TIMEOUT);
            give_up(REMOTE_TIMEOUT);
            break;
        }
        // take_slot stands last because it has an effect: a slot is taken only when there is an
        // item to start and the session's own limit allows it.
        while (next < n && b.running < s->conf.max_parallel && take_slot(s->share)) {
            remote_stream *f = acquire(s, SINK_ITEM, lim);
            if (!f) {
                give_slot(s->share);
                items[next].result = REMOTE_UNREACHABLE;
                ++b.done;
                if (cb && cb->on_done) cb->on_done(cb->baton, &items[next]);
                ++next;
                continue;
            }
            f->holds_slot = true;
            f->item = &items[next];
            f->cb = cb;
            f->batch = &b;
            f->body_pool = p;
            // Counted before start_hop, which may finish the item at once, for example on a
            // refused URL; finish then lowers running and raises done.
            ++b.running;
            ++next;
            start_hop(f, f->item->url, 0);
        }
        if (b.done >= n) break;
        if (b.running == 0) {
            // Every slot of the process is taken by other responses.
            apr_sleep(apr_time_from_msec(10));
            continue;
        }
        batch_wait w{&b, b.done};
        // Returns when an item ends, so the loop can fill its place instead of waiting for the
        // whole group.
        drive(s, batch_progress, &w);
    }
    --s->share.waiting;
    update_join(s->share);
    int got = 0;
    // Counts the items that got an HTTP answer, whatever its status: a 404 or a cut body counts, a
    // refused or unreachable one does not.
    for (int i = 0; i < n; ++i)
        if (items[i].status > 0) ++got;
    return got;
}
