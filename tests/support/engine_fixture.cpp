/*
 * Drives the filter engine in-process for tests and collects what it sends out. EngineCtx builds a
 * bare context whose brigade a test's handlers fill, and flushed() moves that brigade into the
 * Capture. EngineRun goes through open, write, pause and end instead, and its sink lands in the
 * same capture_brigade(). Both take their records from one pool, made first in the constructor and
 * destroyed in the destructor, and hand the engine pointers to their own members. Adjust the
 * records between construction and run(), which reads them as it opens the engine.
 */
#include "engine_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "apr_uri.h"

namespace {
// The global object's constructor runs during static initialization, so APR is up before a test
// body makes its first pool.
struct AprInit {
    AprInit() {
        apr_initialize();
        xmlInitParser();
    }
} apr_init_once;
}  // namespace

// A null cap still drains the brigade. The cleanup at the end empties bb but leaves it usable,
// which lets flushed() be called again on the same ctx.bb.
apr_status_t capture_brigade(Capture *cap, apr_bucket_brigade *bb, int (*error_status)(const apr_bucket *)) {
    apr_pool_t *deferred = nullptr;
    // The loop below is this condition's body: buckets are set aside only when the extra pool was
    // made.
    if (cap && cap->set_aside && apr_pool_create(&deferred, nullptr) == APR_SUCCESS)
        for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
             b = APR_BUCKET_NEXT(b))
            apr_bucket_setaside(b, deferred);
    for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
         b = APR_BUCKET_NEXT(b)) {
        // EOS is itself a metadata bucket, so it is tested first and metadata_count leaves it out.
        if (APR_BUCKET_IS_EOS(b)) {
            if (cap) cap->eos_count++;
            continue;
        }
        // Must come before the metadata test, which skips the rest of the loop: an error bucket is
        // metadata too. Once a status other than 0 is stored, later ones are ignored.
        if (error_status && cap && !cap->error_status) cap->error_status = error_status(b);
        if (APR_BUCKET_IS_METADATA(b)) {
            if (cap) cap->metadata_count++;
            continue;
        }
        const char *data;
        apr_size_t len;
        // A read may split a large bucket and put the remainder after it. The loop takes the next
        // bucket only afterwards, so it meets that remainder as well.
        if (apr_bucket_read(b, &data, &len, APR_BLOCK_READ) == APR_SUCCESS && cap) {
            // eos_count lasts from pass to pass, so data in a later brigade is noticed too.
            if (cap->eos_count) cap->data_after_eos = true;
            cap->out.append(data, len);
        }
    }
    if (cap) cap->passes++;
    apr_brigade_cleanup(bb);
    // Only after the brigade's cleanup: buckets set aside may still point into this pool.
    if (deferred) apr_pool_destroy(deferred);
    return APR_SUCCESS;
}

apr_status_t capture_sink(void *baton, apr_bucket_brigade *bb) {
    return capture_brigade(static_cast<Capture *>(baton), bb);
}

const fetch_policy *loopback_policy(apr_pool_t *p) {
    auto *pol = static_cast<fetch_policy *>(apr_pcalloc(p, sizeof(fetch_policy)));
    fetch_policy_add(p, pol, "127.0.0.0/8");
    return pol;
}

// ctx is given the addresses of info, rv, capture and client, so the object has to stay where it
// was built. The loopback policy goes to the client alone; dconf keeps its default fetch_allow.
EngineCtx::EngineCtx(const char *path, const char *host, unsigned port) {
    apr_pool_create(&pool, nullptr);
    alloc = apr_bucket_alloc_create(pool);
    info.pool = pool;
    info.path = apr_pstrdup(pool, path);
    info.host = apr_pstrdup(pool, host);
    info.port = port;
    info.headers_in = apr_table_make(pool, 4);
    info.method = "GET";
    info.method_get = true;
    dconf = dir_conf_defaults(pool);
    sconf = server_state_create(pool);
    ctx.req = &info;
    ctx.sink = {capture_sink, &capture, nullptr};
    ctx.bb = apr_brigade_create(pool, alloc);
    ctx.dconf = dconf;
    ctx.sconf = sconf;
    ctx.rview = &rv;
    ctx.next_tabindex = '0';
    client.pool = pool;
    client.dconf = dconf;
    client.conf.policy = loopback_policy(pool);
    ctx.fetch = &socket_fetch;
    ctx.fetch_baton = &client;
    ctx.titles = sconf->titles.cache.ops;
    ctx.titles_baton = sconf->titles.cache.baton;
}

EngineCtx::~EngineCtx() { apr_pool_destroy(pool); }

std::string EngineCtx::flushed() {
    capture_brigade(&capture, ctx.bb);
    return capture.out;
}

namespace {

// The document's start, as the server side sets the response's headers.
void note_start(void *baton, const char *content_type) {
    auto *run = static_cast<EngineRun *>(baton);
    apr_table_set(run->headers_out, "Content-Type", content_type);
}

// The baton is the whole EngineRun, not its Capture as in capture_sink(), because note_start()
// gets the same baton and needs headers_out.
apr_status_t run_sink(void *baton, apr_bucket_brigade *bb) {
    return capture_brigade(&static_cast<EngineRun *>(baton)->capture, bb);
}

}  // namespace

EngineRun::EngineRun(const char *uri, const char *host, int port) {
    apr_pool_create(&pool, nullptr);
    alloc = apr_bucket_alloc_create(pool);
    headers_out = apr_table_make(pool, 4);
    info.pool = pool;
    info.host = apr_pstrdup(pool, host);
    info.server_name = info.host;
    info.port = static_cast<unsigned>(port);
    headers_in = apr_table_make(pool, 8);
    info.headers_in = headers_in;
    info.method = "GET";
    info.method_get = true;
    dconf = dir_conf_defaults(pool);
    dconf->fetch_allow = loopback_policy(pool);
    sconf = server_state_create(pool);
    parse_target(uri);
}

EngineRun::~EngineRun() { apr_pool_destroy(pool); }

// For "/view=Text-Main/d/p.html?x=1" the match is begin 0, view_end 10, sub_begin 11, end 15. That
// gives view "Text" (4 bytes from 6, the length of "/view="), subview "Main", path "/d/p.html" and
// query "x=1".
void EngineRun::parse_target(const char *uri) {
    rv = quendra_request_view{};
    std::string target = uri;
    // Only the path holds a view segment; the query's is data.
    const std::size_t q = target.find('?');
    std::string path = target.substr(0, q);
    view_segment_match m;
    if (find_view_segment(path, &m)) {
        rv.view = apr_pstrndup(pool, path.data() + m.begin + 6, m.view_end - m.begin - 6);
        // After "/view=Text-/x" sub_begin equals end: the subview stays null, yet the dash is cut
        // with the segment.
        if (m.end > m.sub_begin) rv.subview = apr_pstrndup(pool, path.data() + m.sub_begin, m.end - m.sub_begin);
        path.erase(m.begin, m.end - m.begin);
        // Cutting the segment can take the leading slash along: "/view=Text" leaves nothing and
        // becomes "/", "/view=Text1.html" leaves "1.html" and becomes "/1.html". An absolute URL
        // is left as it is.
        if (path.empty() || (path[0] != '/' && path.find("://") == std::string::npos)) path.insert(0, "/");
    }
    info.path = apr_pstrdup(pool, path.c_str());
    // No "?" gives null, while a "?" at the very end gives an empty string.
    info.query = q == std::string::npos ? nullptr : apr_pstrdup(pool, target.c_str() + q + 1);
    if (path.find("://") != std::string::npos) {
        rv.flags |= RVIEW_IS_PROXY;
        apr_uri_t u;
        if (apr_uri_parse(pool, info.path, &u) == APR_SUCCESS) {
            info.scheme = u.scheme;
            info.hostinfo = u.hostinfo;
            info.target_path = u.path;
        }
    } else {
        info.target_path = info.path;
    }
}

void EngineRun::set_request_header(const char *name, const char *value) {
    apr_table_set(headers_in, name, value);
}

const char *EngineRun::response_header(const char *name) const { return apr_table_get(headers_out, name); }

const std::string &EngineRun::run(const std::string &body, const std::vector<size_t> &chunks) {
    quendra_engine_setup es{};
    es.req = &info;
    es.dconf = dconf;
    es.sconf = sconf;
    es.rview = &rv;
    es.base_url = base_url;
    if (!es.base_url) {
        const bool absolute = info.path && strstr(info.path, "://");
        es.base_url = absolute && info.proxy_request
                          ? info.path
                          : apr_psprintf(pool, "http://%s:%u%s", info.host, info.port, info.path);
    }
    es.bucket_alloc = alloc;
    es.sink = {run_sink, this, note_start};
    // If the policy is off, es.fetch and its baton stay as es{} left them. The client is filled in
    // here rather than in the constructor, so changes a test makes to dconf still count.
    if (fetch_policy_on(dconf->fetch_allow)) {
        client.pool = pool;
        client.dconf = dconf;
        client.conf.policy = dconf->fetch_allow;
        client.conf.ca_file = dconf->fetch_ca_file;
        client.conf.max_parallel = FETCH_PARALLEL;
        es.fetch = dconf->fetch_client_kind == FETCH_CLIENT_SOCKET ? &socket_fetch : &curl_fetch;
        es.fetch_baton = &client;
    }
    es.titles = sconf->titles.cache.ops;
    es.titles_baton = sconf->titles.cache.baton;
    ctx = quendra_engine_open(&es);
    size_t pos = 0, k = 0;
    while (pos < body.size()) {
        // Sizes are cycled and the last is clipped: 12 bytes with {5, 4} go as 5, 4 and 3. A size
        // of 0 becomes 1, or the loop would never advance. An empty body skips the loop and is
        // only ended.
        size_t n = chunks.empty() ? body.size() : chunks[k++ % chunks.size()];
        if (n == 0) n = 1;
        if (n > body.size() - pos) n = body.size() - pos;
        quendra_engine_write(ctx, body.data() + pos, n, content_type);
        quendra_engine_pause(ctx);
        pos += n;
    }
    quendra_engine_end(ctx, content_type);
    // Both returns are references to members, so a later run() on this object changes what they
    // show.
    if (keep_skip) return capture.out;
    seen = without_skip(capture.out);
    return seen;
}

// max_chunk must be at least 1. The sizes may add up to more than total, which run() clips. A seed
// repeats its sizes with the same standard library, but the distribution may differ in another.
std::vector<size_t> random_chunks(size_t total, unsigned seed, size_t max_chunk) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> dist(1, max_chunk);
    std::vector<size_t> chunks;
    for (size_t sum = 0; sum < total;) {
        size_t n = dist(rng);
        chunks.push_back(n);
        sum += n;
    }
    return chunks;
}

const std::string &EngineRun::run_random(const std::string &body, unsigned seed, size_t max_chunk) {
    return run(body, random_chunks(body.size(), seed, max_chunk));
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string without_skip(const std::string &out) {
    std::string s = out;
    // Erases every stretch from "from" through the next "to", or just "from" when "to" is empty.
    // The search resumes at the same offset because the erase moved the following text there.
    // Without an end marker the rest is kept.
    const auto cut = [&s](const std::string &from, const std::string &to) {
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
            const auto end = to.empty() ? at + from.size() : s.find(to, at);
            if (end == std::string::npos) return;
            s.erase(at, end + to.size() - at);
        }
    };
    cut("<div id=\"quendra-skip\"", "</div>\n");
    // Order matters: whole elements go before the bare attributes, and the anchor inside a div
    // before the anchor alone. Otherwise an empty span or div would be left in the output.
    for (const char *target : {"<span id=\"quendra-content\"></span>",
                               "<span id=\"quendra-content\" tabindex=\"-1\"></span>",
                               "<div id=\"quendra-content\"></div>",
                               "<div id=\"quendra-content\" tabindex=\"-1\"></div>",
                               "<div><a name=\"quendra-content\"></a></div>",
                               "<div><a name=\"quendra-content\" tabindex=\"-1\"></a></div>",
                               "<a name=\"quendra-content\"></a>",
                               // the Outline's or Links' heading
                               " id=\"quendra-content\" tabindex=\"-1\"",
                               " id=\"quendra-content\""})
        cut(target, "");
    return s;
}

std::string body_between(const std::string &out) {
    const std::string s = without_skip(out);
    auto b = s.find("<body");
    if (b == std::string::npos) return "<no body>" + s;
    b = s.find('>', b) + 1;
    // The last end tag counts, so an earlier "</body>" inside the page's text stays in the result.
    auto e = s.rfind("</body>");
    if (e == std::string::npos || e < b) return "<no body end>" + s;
    return s.substr(b, e - b);
}
