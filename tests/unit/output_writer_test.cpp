// The output writer: pieces go into the free room of the buffer bucket at
// the brigade's tail on apr_brigade_write's terms (a piece goes whole into
// the buffer it fits in, else it starts the next one), so that batches and
// passes stay where they were; every byte arrives, in order, whatever the
// piece sizes and wherever a buffer ends.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "filter_html5.h"

namespace {

constexpr size_t BUFF = APR_BUCKET_BUFF_SIZE;

// The lengths of the buckets the writes left in the brigade.
std::vector<size_t> layout(apr_bucket_brigade *bb) {
    std::vector<size_t> lens;
    for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = APR_BUCKET_NEXT(b))
        lens.push_back(b->length);
    return lens;
}

// A piece of n bytes, none of them escaped, told apart by where it starts.
std::string piece(size_t n, size_t at) {
    std::string s(n, 'x');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (at + i) % 26);
    return s;
}

TEST(OutputWriter, RandomPiecesArriveWholeInBuffersTheyFit) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        EngineCtx e;
        std::mt19937 rng(seed);
        // Mostly small pieces, as markup makes them, with a long run now and then.
        std::uniform_int_distribution<size_t> small(1, seed % 2 ? 40 : 300), large(500, 7000);
        std::string expected;
        std::vector<size_t> pieces;
        // Below a batch: nothing is passed, the brigade shows every buffer.
        while (expected.size() < 40000) {
            const size_t n = rng() % 16 == 0 ? large(rng) : small(rng);
            const std::string p = piece(n, expected.size());
            if (n == 1 && rng() % 2)
                put_char(&e.ctx, p[0]);
            else
                put_bytes(&e.ctx, p.data(), p.size());
            expected += p;
            pieces.push_back(n);
        }
        const std::vector<size_t> got = layout(e.ctx.bb);
        // Each buffer holds whole pieces, and the next one starts only where
        // the next piece would not have fitted.
        size_t k = 0;
        for (size_t b = 0; b < got.size(); ++b) {
            size_t filled = 0;
            while (k < pieces.size() && filled + pieces[k] <= BUFF && filled < got[b]) filled += pieces[k++];
            ASSERT_EQ(filled, got[b]) << "seed " << seed << ", buffer " << b;
            if (b + 1 < got.size()) {
                ASSERT_GT(filled + pieces[k], BUFF) << "seed " << seed << ", buffer " << b;
            }
        }
        EXPECT_EQ(k, pieces.size()) << "seed " << seed;
        EXPECT_EQ(e.capture.passes, 0);
        EXPECT_EQ(e.flushed(), expected) << "seed " << seed;
    }
}

TEST(OutputWriter, PiecesAtABuffersEnd) {
    struct Case {
        const char *what;
        std::vector<int> pieces;  // > 0: bytes; -1: a character; -2: "&" escaped
        std::vector<size_t> buckets;
    };
    const Case cases[] = {
        {"ends at the buffer's end", {7990, 10}, {8000}},
        {"then one more byte", {7990, 10, 1}, {8000, 1}},
        {"crosses the end", {7995, 10}, {7995, 10}},
        {"a character into the last byte", {7999, -1}, {8000}},
        {"a character past the end", {8000, -1}, {8000, 1}},
        {"a piece longer than a buffer", {100, 8001, 5}, {100, 8001, 5}},
        {"an entity that fits", {7995, -2}, {8000}},
        {"an entity that does not", {7998, -2}, {7998, 5}},
    };
    for (const Case &c : cases) {
        EngineCtx e;
        std::string expected;
        for (int p : c.pieces) {
            if (p == -1) {
                put_char(&e.ctx, '!');
                expected += '!';
            } else if (p == -2) {
                put_escaped_bytes(&e.ctx, "&", 1);
                expected += "&amp;";
            } else {
                const std::string s = piece(static_cast<size_t>(p), expected.size());
                put_bytes(&e.ctx, s.data(), s.size());
                expected += s;
            }
        }
        EXPECT_EQ(layout(e.ctx.bb), c.buckets) << c.what;
        EXPECT_EQ(e.flushed(), expected) << c.what;
    }
}

// A bucket that shares its buffer (a title's place split it) takes no more
// bytes: they would land in memory another bucket may come to cover.
TEST(OutputWriter, SharedBufferTakesNoMore) {
    EngineCtx e;
    put_bytes(&e.ctx, "abcdef", 6);
    apr_bucket *tail = APR_BRIGADE_LAST(e.ctx.bb);
    ASSERT_EQ(apr_bucket_split(tail, 3), APR_SUCCESS);
    put_bytes(&e.ctx, "ghi", 3);
    put_char(&e.ctx, 'j');
    EXPECT_EQ(layout(e.ctx.bb), (std::vector<size_t>{3, 3, 4}));
    EXPECT_EQ(e.flushed(), "abcdefghij");
}

// Past a batch the brigade is passed on at a buffer's end, and the writes
// after it start afresh in an empty brigade.
TEST(OutputWriter, PassedOnAtABatchThenWritesGoOn) {
    EngineCtx e;
    std::string expected;
    std::mt19937 rng(7);
    while (expected.size() < 300 * 1024) {
        const std::string p = piece(1 + rng() % 200, expected.size());
        put_bytes(&e.ctx, p.data(), p.size());
        expected += p;
    }
    EXPECT_GE(e.capture.passes, 3);
    EXPECT_LE(e.capture.passes, 5);
    EXPECT_EQ(e.flushed(), expected);
}

}  // namespace

// ---------------------------------------------------------------------------
// Escaping, against the byte-by-byte escaping it replaced.

namespace {

// The replaced writer: each byte looked at in turn.
std::string escaped_per_byte(const std::string &s, bool xml) {
    std::string out;
    const size_t len = s.size();
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "&quot;"; continue;
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        default: break;
        }
        if (!xml) {
            out += static_cast<char>(c);
            continue;
        }
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            if (c == '\f') out += ' ';
            continue;
        }
        const auto c1 = i + 1 < len ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (c == 0xED && c1 >= 0xA0) {
            out += "\xEF\xBF\xBD";
            i += i + 2 < len ? 2 : 1;
            continue;
        }
        if (c == 0xEF && c1 == 0xBF && i + 2 < len && (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
            out += "\xEF\xBF\xBD";
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

std::string escaped_now(const std::string &s, doc_kind doc) {
    EngineCtx e;
    e.ctx.doc = static_cast<unsigned char>(doc);
    put_escaped_bytes(&e.ctx, s.data(), s.size());
    return e.flushed();
}

// Every input in every doctype: the escaping of XHTML, and that of HTML 4
// and HTML5, which is the same.
void expect_as_before(const std::vector<std::string> &inputs, const char *what) {
    for (doc_kind doc : {DOC_HTML4, DOC_XHTML, DOC_HTML5})
        for (const std::string &s : inputs)
            ASSERT_EQ(escaped_now(s, doc), escaped_per_byte(s, doc == DOC_XHTML))
                << what << ", doctype " << doc << ", input of " << s.size() << " bytes";
}

TEST(OutputEscaping, EveryByteAtEveryPlaceOfARun) {
    // Each byte alone, and in runs of clean text long and short enough to put
    // it before, in and after every 16-byte block and the overlapping last.
    std::vector<std::string> inputs;
    for (int c = 0; c < 256; ++c) {
        inputs.emplace_back(1, static_cast<char>(c));
        for (size_t len : {2, 15, 16, 17, 31, 32, 33, 47})
            for (size_t at = 0; at < len; ++at) {
                std::string s = piece(len, at);
                s[at] = static_cast<char>(c);
                inputs.push_back(s);
            }
    }
    expect_as_before(inputs, "one byte in a run");
}

TEST(OutputEscaping, SequencesXmlForbidsAtEveryPlace) {
    // Surrogates, non-characters and their near misses, cut short at the
    // end, across a 16-byte block's end; real UTF-8 beside them.
    const char *seqs[] = {"\xED\xA0\x80", "\xED\xBF\xBF", "\xED\x9F\xBF", "\xED\xA0", "\xED",
                          "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xEF\xBF\xBD", "\xEF\xBF", "\xEF",
                          "\xEF\xBB\xBF", "\xEF\xBE\xBE", "\xE2\x80\x94", "\xC3\xA9", "\xF0\x9F\x98\x80",
                          "\f", "\t\n\r", "\x01\x1F", "&amp;", "\"<>\""};
    std::vector<std::string> inputs;
    for (const char *q : seqs)
        for (size_t len : {0, 1, 13, 14, 15, 16, 17, 29, 30, 31, 40})
            for (size_t at = 0; at <= len; ++at) {
                std::string s = piece(len, 0);
                s.insert(at, q);
                inputs.push_back(s);
            }
    expect_as_before(inputs, "a sequence in a run");
}

TEST(OutputEscaping, RandomTextOfWhatNeedsEscaping) {
    // Text dense in what is replaced, of every length up to a few blocks.
    const std::string alphabet = std::string("\"&<>\t\n\r\f\x01\x1F \xED\xEF\xA0\xBF\xBE\x80 azAZ09\xC3\xA9");
    std::vector<std::string> inputs;
    std::mt19937 rng(23);
    for (int n = 0; n < 3000; ++n) {
        std::string s(rng() % 100, ' ');
        // Now dense, now sparse in bytes to replace.
        const bool sparse = n % 2;
        for (char &c : s) c = sparse && rng() % 8 ? 'x' : alphabet[rng() % alphabet.size()];
        inputs.push_back(s);
    }
    expect_as_before(inputs, "random text");
}

// NUL-terminated text (attribute values, libxml2's strings) escapes the same.
TEST(OutputEscaping, TerminatedTextAsItsBytes) {
    for (const char *s : {"", "a", "a&b", "x=\"1\" <y>", "Caf\xC3\xA9 \xED\xA0\x80!", "\f\x02tail"}) {
        EngineCtx e;
        e.ctx.doc = DOC_XHTML;
        put_escaped(&e.ctx, s);
        EXPECT_EQ(e.flushed(), escaped_per_byte(s, true)) << s;
    }
}

}  // namespace
