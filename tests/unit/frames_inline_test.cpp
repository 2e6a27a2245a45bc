// Frames: the frame paragraph in each view, frame documents fetched from a
// loopback origin and inlined between their skip link and end anchor, the
// nesting bound and unique end names.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "filter_fixture.h"
#include "filter_html5.h"
#include "loopback_origin.h"
#include "test_text.h"

using namespace loopback;

namespace {

// The label of a frame with neither title nor name: its number, in the
// module's own words and language.
std::string frame_n(int n) { return "<span lang=\"en\" dir=\"ltr\">Frame " + std::to_string(n) + "</span>"; }

// Wraps the given markup, written by the caller as it stands, in a page that has a frameset and no
// body element, so a body tag in the output must come from the filter.
std::string frameset(const std::string &frames) {
    return "<html><head><title>Page</title></head><frameset cols=\"50%,50%\">" + frames +
           "</frameset></html>";
}

struct FrameRun {
    FilterRun run;
    FrameRun(const char *uri, const char *host = "h", int port = 81) : run(uri, host, port) {
        run.set_content_type("text/html");
        // A test may change the settings after construction and before go(); the stalled origin
        // further down lowers this wait to 300.
        run.dconf->http_timeout = 2000;
    }
    // Callers bind the result to a reference, so the FrameRun has to stay in scope for as long as
    // the output is read.
    const std::string &go(const std::string &body) { return run.run(body); }
};

// The exact bytes of a frame paragraph, trailing newline included. Values go in unescaped, so
// callers pass them as they must appear in the output, such as "a.php?x=1&amp;y=2". The two style
// macros are string literals pasted in at compile time, so this text matches only in views that
// keep the page's styles; Betsie's paragraph is spelled out by hand in the next test.
std::string para(const std::string &href, const std::string &id, const std::string &text) {
    return "<p class=\"frame\"" OWN_TEXT_STYLE "><strong lang=\"en\" dir=\"ltr\">FRAME: </strong><a href=\"" + href + "\" id=\"" + id +
           "\"" OWN_LINK_STYLE ">" + text + "</a></p>\n";
}

// Betsie styles nothing of the page and so nothing of its own: its style
// sheet gives the frame paragraph its colours.
TEST(FrameParagraph, OwnColoursOnlyWhereThePageStylesStay) {
    FrameRun styled("/view=Noframes/page.html");
    FrameRun plain("/view=Betsie/page.html");
    const std::string frame = "<iframe src=\"a.html\" title=\"A\"></iframe>";
    EXPECT_NE(styled.go("<html><body>" + frame + "</body></html>").find(para("a.html", "frame:1", "A")),
              std::string::npos);
    const std::string &out = plain.go("<html><body>" + frame + "</body></html>");
    EXPECT_NE(out.find("<p class=\"frame\"><strong lang=\"en\" dir=\"ltr\">FRAME: </strong><a href=\"a.html\" id=\"frame:1\">A</a></p>"),
              std::string::npos) << out;
    // Searches the whole output and not the paragraph alone, so a forced style written elsewhere
    // would fail here too.
    EXPECT_EQ(out.find("!important"), std::string::npos) << out;
}

// Two counts run side by side here. The number in a label counts each frame that has a src, while
// the number in an id counts only those without an id of their own. So t.html, third with a src,
// is labelled Frame 3 but keeps the id "top", and c.html after it takes the id frame:3 and not
// frame:4.
TEST(FrameParagraph, IdsAndLinkText) {
    FrameRun f("/view=Noframes/page.html");
    const std::string &out = f.go(frameset(
        "<frame src=\"a.html\" name=\"an\" title=\"A title\">"
        "<frame src=\"b.html\" name=\"bn\">"
        "<frame src=\"t.html\" id=\"top\">"
        "<frame name=\"nosrc\" title=\"none\">"
        "<frame>"
        "<frame SRC=\"c.html\" Title=\"named by title\" NAME=\"c\">"));
    // With both a title and a name, the title wins.
    EXPECT_NE(out.find(para("a.html", "frame:1", "A title")), std::string::npos) << out;
    EXPECT_NE(out.find(para("b.html", "frame:2", "bn")), std::string::npos) << out;
    EXPECT_NE(out.find(para("t.html", "top", frame_n(3))), std::string::npos) << out;
    // Attribute names match in any case: this frame is written with SRC, Title and NAME.
    EXPECT_NE(out.find(para("c.html", "frame:3", "named by title")), std::string::npos) << out;
    // A frame without a src leads nowhere, so neither its name nor its title may show up.
    EXPECT_EQ(out.find("nosrc"), std::string::npos) << out;
    EXPECT_EQ(out.find("none"), std::string::npos) << out;
    // Six frames less the two without a src.
    EXPECT_EQ(count_occurrences(out, "<p class=\"frame\"" OWN_TEXT_STYLE ">"), 4u) << out;
    EXPECT_EQ(out.find("<frame"), std::string::npos) << out;
    EXPECT_EQ(out.find("<div class=\"frame\">"), std::string::npos) << "Noframes fetches nothing";
    // Only a.html, b.html and c.html took a generated id; "top" and the frames without a src leave
    // the count alone.
    EXPECT_EQ(f.run.ctx->frame_count, 3);
}

// A blank title or name labels nothing: the link text falls through to the
// next, so no frame link is left without text for a screen reader; last
// comes the frame's number in the module's words, never its URL.
TEST(FrameParagraph, BlankTitleOrNameFallsThrough) {
    FrameRun f("/view=Noframes/page.html");
    const std::string &out = f.go(
        "<html><body><iframe src=\"x.html\" title=\"\"></iframe>"
        "<iframe src=\"y.html\" title=\" \" name=\"why\"></iframe>"
        "<iframe src=\"z.html\" name=\"\"></iframe></body></html>");
    // An empty title and no name at all leave only the number.
    EXPECT_NE(out.find(para("x.html", "frame:1", frame_n(1))), std::string::npos) << out;
    // A title of one space counts as blank, so the name is used.
    EXPECT_NE(out.find(para("y.html", "frame:2", "why")), std::string::npos) << out;
    // The number is the frame's place in the page: y.html took the second place although its label
    // came from its name, so this one is 3 and not 2.
    EXPECT_NE(out.find(para("z.html", "frame:3", frame_n(3))), std::string::npos) << out;
}

TEST(FrameParagraph, ValuesEscapedAgain) {
    FrameRun f("/view=Noframes/page.html");
    // The title, src and id all hold character references. Whatever the parser decodes has to be
    // encoded again on the way out, or the quotes and ampersands would change the markup they are
    // written into; the expected text therefore equals the source text.
    const std::string &out =
        f.go("<html><body><iframe src=\"a.php?x=1&amp;y=2\" title=\"a &lt; b &quot;c&quot;\" "
             "id=\"i&amp;d\"></iframe><p>after</p></body></html>");
    EXPECT_NE(out.find(para("a.php?x=1&amp;y=2", "i&amp;d", "a &lt; b &quot;c&quot;")), std::string::npos)
        << out;
    EXPECT_NE(out.find("after"), std::string::npos);
}

TEST(FrameParagraph, ByView) {
    const std::string body = frameset("<frame src=\"a.html\" name=\"n\">");
    {
        // Asis keeps the frame, its src rewritten as a resource URL is: no
        // paragraph, no fetch.
        FrameRun f("/view=Asis/page.html");
        const std::string &out = f.go(body);
        EXPECT_EQ(out.find("FRAME:"), std::string::npos) << out;
        EXPECT_NE(out.find("<frameset cols=\"50%,50%\"><frame src=\"http://h:81/view=Asis/a.html\" "
                           "name=\"n\"></frameset>"),
                  std::string::npos)
            << out;
        // Calls the handler directly on the context the run left behind, to check its answer in
        // this view apart from the output.
        EXPECT_EQ(frame_handler(f.run.ctx, "frame", nullptr, 1), ELT_DONE);
    }
    {
        FrameRun f("/view=Medium-Outline/page.html");
        const std::string &out = f.go(body);
        // This view drops the frame entirely: neither the paragraph nor the bare URL may remain.
        EXPECT_EQ(out.find("a.html"), std::string::npos) << out;
        EXPECT_EQ(out.find("FRAME:"), std::string::npos) << out;
    }
    {
        FrameRun f("/view=Noframes-Links/page.html");
        // No origin runs in this test and the URL names port 1, so the row can be filled only from
        // the frame's own attributes.
        const std::string &out = f.go(frameset("<frame src=\"http://127.0.0.1:1/a.html\" title=\"T\">"));
        // A frame's row is named by its title.
        EXPECT_NE(out.find("<tr><td><a href=\"http://127.0.0.1:1/a.html\">T</a>"
                           "</td><td>http://127.0.0.1:1/a.html</td><td>T</td></tr>\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("FRAME:"), std::string::npos) << out;
    }
}

TEST(FrameParagraph, ProxyRequestLinksStayInView) {
    FrameRun f("/view=Noframes/page.html");
    // Has to be set before go(), since the links are rewritten while the page runs through the
    // filter.
    f.run.req.proxyreq = PROXYREQ_PROXY;
    const std::string &out = f.go(frameset("<frame src=\"/x.html\"><frame src=\"rel.html\">"));
    // A rooted link would lose the view, so the segment is put in front: /x.html becomes
    // /view=Noframes/x.html.
    EXPECT_NE(out.find("href=\"/view=Noframes/x.html\""), std::string::npos) << out;
    // A relative link already resolves below /view=Noframes/ in the browser, so it is left as
    // written.
    EXPECT_NE(out.find("href=\"rel.html\""), std::string::npos) << out;
}

// Status line, type and the empty line that ends the headers, so that a test appends just the
// body.
const std::string HTML_OK = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

// Through the forward proxy a frame document is fetched from its origin,
// which knows no view segment: an absolute src is inlined like a relative one.
TEST(FrameInline, ProxyRequestFetchesFramesWithoutViewSegment) {
    Origin origin;
    origin.page("/f1.html", "<html><body><p>Frame one</p></body></html>");
    origin.page("/f2.html", "<html><body><p>Frame two</p></body></html>");
    // The request URL carries the view segment while the origin's pages are registered without it.
    // The relative f2.html resolves to /view=Medium/f2.html, and the segment has to come off again
    // before the fetch.
    const std::string target = origin.url("/view=Medium/page.html");
    FrameRun f(target.c_str(), "127.0.0.1", 1);
    f.run.req.proxyreq = PROXYREQ_PROXY;
    const std::string &out = f.go("<html><body><iframe src=\"" + origin.url("/f1.html") +
                                  "\"></iframe><iframe src=\"f2.html\"></iframe></body></html>");
    EXPECT_EQ(count_occurrences(out, "<p>Frame one</p>"), 1u) << out;
    EXPECT_EQ(count_occurrences(out, "<p>Frame two</p>"), 1u) << out;
    // Hits are looked up by path, so a request that still had /view=Medium/ in it would not be
    // counted here.
    EXPECT_EQ(origin.hits("/f1.html"), 1);
    EXPECT_EQ(origin.hits("/f2.html"), 1);
}

// Through the forward proxy a target is fetched only when the proxy's own
// rules would let this client ask for it.
TEST(FrameInline, ProxyRequestFetchesOnlyWhatTheProxyAllows) {
    Origin origin;
    origin.page("/ok.html", "<p>allowed frame</p>");
    origin.page("/no.html", "<p>refused frame</p>");
    // The shim's documents outlive a single test, so they are cleared before use and again after
    // the run.
    shim_local_reset();
    ShimDoc refused;
    refused.access = HTTP_FORBIDDEN;
    // Only the refused URL is registered, under its full address; ok.html is unknown to the shim
    // and passes the check.
    shim_local_doc(origin.url("/no.html"), refused);
    FrameRun f(origin.url("/view=Medium/page.html").c_str(), "127.0.0.1", 1);
    f.run.req.proxyreq = PROXYREQ_PROXY;
    // The plain link names the refused URL a second time, so the zero hits expected below cover
    // the link as well as the frame.
    const std::string &out = f.go("<html><body><iframe src=\"ok.html\"></iframe><iframe src=\"no.html\">"
                                  "</iframe><p><a href=\"no.html\">link</a></p></body></html>");
    shim_local_reset();
    EXPECT_NE(out.find("allowed frame"), std::string::npos) << out;
    EXPECT_EQ(out.find("refused frame"), std::string::npos) << out;
    EXPECT_EQ(origin.hits("/no.html"), 0);
    // The refused frame keeps its paragraph: the reader can still follow the link, only the
    // inlining is left out.
    EXPECT_EQ(count_occurrences(out, "<p class=\"frame\"" OWN_TEXT_STYLE ">"), 2u) << out;
}

// Frames and titles are asked for as a browser asks: blanks and controls at
// either end and tabs and newlines dropped, spaces and controls encoded.
// Through the forward proxy the check of the proxy's sections gets the same
// URL: httpd's proxy refuses a raw one, logging an error for each.
TEST(FrameInline, LinksWrittenWithBlanksAndControls) {
    Origin origin;
    // Registered in the encoded form, so a request line with a raw space would not find the page.
    origin.page("/f%201.html", "<p>Frame one</p>");
    origin.page("/f2.html", "<p>Frame two</p>");
    origin.page("/tx.html", "<title>Tab Dropped</title>");
    origin.page("/q.html?a=b%20c", "<title>Query Encoded</title>");
    // The same page runs once as a local request and once through the forward proxy, against one
    // origin whose hits add up over both passes.
    for (const bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "forward proxy" : "local");
        shim_local_reset();
        // Empties the log left by earlier runs, so the check at the end of the pass sees only its
        // own entries.
        shim_take_log();
        FrameRun f(proxy ? origin.url("/view=Full/page.html").c_str() : "/view=Full/page.html",
                   proxy ? "127.0.0.1" : "h", proxy ? 1 : 81);
        if (proxy) f.run.req.proxyreq = PROXYREQ_PROXY;
        // Each URL is flawed in its own way: a space inside the path, a newline, space and tab
        // around the whole, a tab in the middle of the path, and a space in the query followed by
        // a fragment. The last must be asked for as /q.html?a=b%20c, with the fragment left off.
        const std::string &out =
            f.go("<html><body><iframe src=\"" + origin.url("/f 1.html") + "\"></iframe><iframe src=\"\n " +
                 origin.url("/f2.html") + "\t\"></iframe><p><a href=\" " + origin.url("/t\tx.html") +
                 "\n\">t</a> <a href=\"" + origin.url("/q.html?a=b c#top") + "\">q</a></p></body></html>");
        EXPECT_EQ(count_occurrences(out, "<p>Frame one</p>"), 1u) << out;
        EXPECT_EQ(count_occurrences(out, "<p>Frame two</p>"), 1u) << out;
        EXPECT_NE(out.find("title=\"Tab Dropped\""), std::string::npos) << out;
        EXPECT_NE(out.find("title=\"Query Encoded\""), std::string::npos) << out;
        // Two frames and two link titles make four requests a pass, so the total is 4 after the
        // local pass and 8 after the proxy pass.
        EXPECT_EQ(origin.total_hits(), proxy ? 8 : 4);
        EXPECT_EQ(shim_take_log(), std::vector<std::string>{});
    }
    shim_local_reset();
}

// Documents of this server come from subrequests: read with the client's
// rights, never when the server refuses them, only as HTML or XHTML.
TEST(FrameInline, DocumentsOfThisServerThroughSubrequests) {
    shim_local_reset();
    // The defaults describe a document that may be inlined. Each refused case below changes one
    // thing only, be it type, access, status or encoding, so a failure points at the check that
    // let it through.
    auto doc = [](const char *body, const char *type = "text/html", int access = OK, int status = 200,
                  const char *encoding = "") {
        ShimDoc d;
        d.body = body;
        d.type = type;
        d.access = access;
        d.status = status;
        d.encoding = encoding;
        return d;
    };
    shim_local_doc("/d/ok.html", doc("<p>local body</p>"));
    // The query is part of the key, so the subrequest has to carry it along.
    shim_local_doc("/d/q.html?x=1", doc("<p>query body</p>"));
    shim_local_doc("/d/denied.html", doc("<p>denied body</p>", "text/html", HTTP_FORBIDDEN));
    shim_local_doc("/d/auth.html", doc("<p>auth body</p>", "text/html", HTTP_UNAUTHORIZED));
    shim_local_doc("/d/error.html", doc("<p>error body</p>", "text/html", OK, 500));
    shim_local_doc("/d/notes.txt", doc("<p>text body</p>", "text/plain"));
    shim_local_doc("/d/zip.html", doc("<p>zipped body</p>", "text/html", OK, 200, "gzip"));
    // The host and port equal those in the absolute src below, which makes that URL one of this
    // server's own documents.
    FrameRun f("/view=Medium/d/page.html", "127.0.0.1", 8181);
    std::string frames;
    // Relative names resolve below /d/. The last src is ok.html once more, written in full and
    // with a fragment; it must be recognised as the same document and not be read again.
    for (const char *src : {"ok.html", "q.html?x=1", "/d/denied.html", "auth.html", "error.html", "notes.txt",
                            "zip.html", "http://127.0.0.1:8181/d/ok.html#again"})
        frames += std::string("<iframe src=\"") + src + "\"></iframe>";
    const std::string &out = f.go("<html><body>" + frames + "</body></html>");
    EXPECT_EQ(count_occurrences(out, "local body"), 1u) << out;
    EXPECT_EQ(count_occurrences(out, "query body"), 1u) << out;
    for (const char *gone : {"denied body", "auth body", "error body", "text body", "zipped body"})
        EXPECT_EQ(out.find(gone), std::string::npos) << gone << "\n" << out;
    // Only ok.html and q.html are inlined, yet all eight frames keep their paragraph.
    EXPECT_EQ(count_occurrences(out, "<div class=\"frame\">"), 2u) << out;
    EXPECT_EQ(count_occurrences(out, "<p class=\"frame\"" OWN_TEXT_STYLE ">"), 8u) << out;
    // A refused document is never run; each URL is read once.
    EXPECT_EQ(shim_local_hits("/d/denied.html"), 0);
    EXPECT_EQ(shim_local_hits("/d/ok.html"), 1);
    shim_local_reset();
}

TEST(FrameInline, DocumentWrittenInPlace) {
    Origin origin;
    // A complete document with doctype, head and style, so that the counts below show whether
    // anything but the content of its body gets through.
    origin.page("/f1.html",
                "<!DOCTYPE html><html><head><title>Frame Head</title><style>p{}</style></head>"
                "<body><p>Frame one</p></body></html>");
    FrameRun f("/view=Medium/page.html");
    const std::string src = origin.url("/f1.html");
    const std::string &out = f.go(frameset("<frame src=\"" + src + "\" name=\"one\">") );
    // Labelled by its document's title, before its name.
    const std::string expected = para(src, "frame:1", "Frame Head") +
                                 "<div class=\"frame\">\n<p lang=\"en\" dir=\"ltr\"" OWN_TEXT_STYLE "><a href=\"#end1\"" OWN_LINK_STYLE ">Skip Frame</a></p>\n";
    // The paragraph, the opening div and the skip link must follow each other with nothing
    // between. Each later search starts where the one before matched, which proves the order:
    // label, skip link, content, end anchor.
    const size_t at = out.find(expected);
    ASSERT_NE(at, std::string::npos) << out;
    const size_t body = out.find("<p>Frame one</p>", at);
    ASSERT_NE(body, std::string::npos) << out;
    const size_t end = out.find("<p lang=\"en\" dir=\"ltr\"" OWN_TEXT_STYLE "><a name=\"end1\" id=\"end1\"" OWN_LINK_STYLE ">End of Frame</a></p>\n</div>\n", body);
    EXPECT_NE(end, std::string::npos) << out;
    EXPECT_EQ(count_occurrences(out, "Frame one"), 1u);
    EXPECT_EQ(count_occurrences(out, "Frame Head"), 1u) << out;  // the label alone, not the head
    // The page as sent has neither a doctype nor a body element, and the frame document has both.
    // One of each in the output means the filter wrote the page's own and dropped the frame's.
    EXPECT_EQ(count_occurrences(out, "<!DOCTYPE"), 1u) << out;
    EXPECT_EQ(count_occurrences(out, "<body"), 1u) << out;
    // The end of the frame document must not pass for the end of the page: the response is closed
    // once, after the outer page.
    EXPECT_EQ(f.run.capture.eos_count, 1);
    // Context as before, apart from the count; the sub-view is the request's.
    EXPECT_EQ(f.run.ctx->frame_depth, 0);
    EXPECT_EQ(f.run.ctx->rview->subview, nullptr);
    // Stops the test here on a wrong count, since the next line indexes the first request.
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].find("X-quendra-frame-depth"), std::string::npos)
        << origin.requests()[0];
}

// A frame's label: its title, else its inlined document's title, else its
// name, else its number; a document that is only linked to labels nothing.
TEST(FrameInline, LabelPrefersTitleThenDocumentTitleThenName) {
    Origin origin;
    origin.page("/t.html", "<html><head><title>Doc &amp; title</title></head><body><p>T</p></body></html>");
    // A title of one space is blank, so the label falls through to the frame's name.
    origin.page("/u.html", "<html><head><title> </title></head><body><p>U</p></body></html>");
    origin.page("/v.html", "<html><body><p>V</p></body></html>");
    // A null label stands for the frame's number; it is expected for the frame named
    // media-84457006, whose name is not used as a label.
    struct Case {
        const char *view;
        const char *frame;  // {S} is the origin
        const char *label;
    } cases[] = {
        {"Medium", "<frame src=\"{S}/t.html\" title=\"Own\" name=\"n\">", "Own"},
        {"Medium", "<frame src=\"{S}/t.html\" name=\"n\">", "Doc &amp; title"},
        {"Medium", "<frame src=\"{S}/u.html\" name=\"n\">", "n"},
        {"Medium", "<frame src=\"{S}/v.html\" name=\"n\">", "n"},
        {"Medium", "<frame src=\"{S}/v.html\" name=\"media-84457006\">", nullptr},
        {"Noframes", "<frame src=\"{S}/t.html\" name=\"n\">", "n"},
    };
    for (const Case &c : cases) {
        std::string frame = c.frame;
        frame.replace(frame.find("{S}"), 3, origin.url(""));
        // The opening <frame src=" is 12 characters long, so the URL runs from index 12 to the
        // next quote. Each case has to begin with exactly that text.
        const std::string src = frame.substr(12, frame.find('"', 12) - 12);
        FrameRun f((std::string("/view=") + c.view + "/page.html").c_str());
        const std::string &out = f.go(frameset(frame));
        EXPECT_NE(out.find(para(src, "frame:1", c.label ? c.label : frame_n(1))), std::string::npos)
            << c.view << " " << c.frame << "\n" << out;
    }
}

// An inlined frame document's images, in HTML5: each srcset URL as the
// src, against the frame document's own URL and its base.
TEST(FrameInline, SrcsetAsSrcAgainstTheFrameDocument) {
    Origin origin;
    origin.page("/d/f.html", "<html><body><img src=\"a.png\" srcset=\"a.png 1x, /b.png 2x\" alt=\"\"></body></html>");
    // The base moves the relative URLs from /d/, where the document lies, to /e/: c.webp becomes
    // /e/c.webp on the origin.
    origin.page("/d/g.html", "<html><head><base href=\"/e/\"></head><body><picture>"
                             "<source srcset=\"c.webp 1x\"><img src=\"c.png\" alt=\"\"></picture></body></html>");
    FrameRun f("/view=Medium/page.html");
    // The setting holds the constant plus one, and has to be in place before the run.
    f.run.dconf->doctype = DOC_HTML5 + 1;
    const std::string &out = f.go("<html><body><iframe src=\"" + origin.url("/d/f.html") + "\"></iframe><iframe src=\"" +
                                  origin.url("/d/g.html") + "\"></iframe></body></html>");
    const std::string o = origin.url("");
    // In srcset a.png follows the document's directory and gives /d/a.png, while /b.png starts at
    // the origin's root. The 1x and 2x descriptors stay with their URLs.
    EXPECT_NE(out.find("<img src=\"" + o + "/d/a.png\" srcset=\"" + o + "/d/a.png 1x, " + o + "/b.png 2x\" alt=\"\">"),
              std::string::npos) << out;
    EXPECT_NE(out.find("<source srcset=\"" + o + "/e/c.webp 1x\"><img src=\"" + o + "/e/c.png\" alt=\"\">"),
              std::string::npos) << out;
}

TEST(FrameInline, DocumentInBlocksAndCharset) {
    Origin origin;
    std::string filler;
    // About 6 KB of numbered lines, so that a block lost or written twice would change the count
    // of 400.
    for (int i = 0; i < 400; ++i) filler += "<p>line " + std::to_string(i) + "</p>\n";
    // The pauses make the document arrive in several pieces, and the charset is named in the
    // header alone.
    origin.route("/big.html", {say("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n"
                                   "<html><body><p>caf\xe9</p>"),
                               wait_ms(), say(filler), wait_ms(), say("<p>last</p></body></html>")});
    FrameRun f("/view=Full/page.html");
    const std::string &out = f.go(frameset("<frame src=\"" + origin.url("/big.html") + "\">"));
    // Byte E9 is e with an acute accent in ISO-8859-1 and becomes the two bytes C3 A9 in UTF-8.
    EXPECT_NE(out.find("caf\xc3\xa9"), std::string::npos) << out;
    EXPECT_EQ(count_occurrences(out, "<p>line "), 400u);
    const size_t last = out.find("<p>last</p>");
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(last, out.find("End of Frame"));
}

TEST(FrameInline, SameServerFrameNeverFetchedOverTheNetwork) {
    Origin origin;
    // Both pages contain the word "copy", so a fetch of either path, with or without a view
    // segment, would show in the output as well as in the hit count.
    origin.page("/d/f.html", "<html><body><p>network copy</p></body></html>");
    origin.page("/view=Medium-Framed/d/f.html", "<html><body><p>framed copy</p></body></html>");
    // The request names the origin's own address, so the frame lies on this
    // server: it is read by a subrequest (which needs a real server), never
    // by a connection of the server to itself.
    FrameRun f("/view=Medium/d/page.html", "127.0.0.1", origin.port());
    const std::string &out = f.go(frameset("<frame src=\"f.html\">"));
    EXPECT_EQ(origin.total_hits(), 0) << out;
    EXPECT_EQ(out.find("copy"), std::string::npos) << out;
    EXPECT_NE(out.find(para("f.html", "frame:1", frame_n(1))), std::string::npos) << out;
    EXPECT_EQ(f.run.ctx->rview->subview, nullptr);
}

// The frame is read without the page's sub-view, and the page's links
// after it keep that sub-view as the links before it do.
TEST(FrameInline, PageSubviewSurvivesTheFrame) {
    // The shim stands in for the real server here, so the subrequest finds the document and the
    // sub-view is tested with a frame that is in fact inlined.
    shim_local_reset();
    ShimDoc doc;
    doc.body = "<html><body><p>framed copy</p></body></html>";
    shim_local_doc("/d/f.html", doc);
    FrameRun f("/view=Medium-Zz/d/page.html", "127.0.0.1", 8181);
    const std::string self = "http://127.0.0.1:8181";
    const std::string &out = f.go("<html><body><a href=\"" + self + "/x.html\">before</a>"
                                  "<iframe src=\"f.html\"></iframe>"
                                  "<a href=\"" + self + "/y.html\">after</a></body></html>");
    shim_local_reset();
    EXPECT_NE(out.find("framed copy"), std::string::npos) << out;
    // A link to this server gains the view segment with the sub-view in it: /x.html becomes
    // /view=Medium-Zz/x.html.
    EXPECT_NE(out.find("href=\"" + self + "/view=Medium-Zz/x.html\""), std::string::npos) << out;
    EXPECT_NE(out.find("href=\"" + self + "/view=Medium-Zz/y.html\""), std::string::npos) << out;
    EXPECT_STREQ(f.run.ctx->rview->subview, "Zz");
}

TEST(FrameInline, RejectedFetchLeavesParagraphOnly) {
    // Each script is one way for a fetch to fail: a wrong status, a missing or unsuitable type, a
    // body too short or compressed, a broken or silent connection, or an answer that is not HTTP.
    // A body of three bytes is refused even when its headers are right.
    struct Case {
        const char *name;
        std::vector<Step> script;
    } cases[] = {
        {"404", {say("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>missing page</p>")}},
        {"image", {say("HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n<p>png bytes</p>")}},
        {"no content type", {say("HTTP/1.0 200 OK\r\n\r\n<p>untyped</p>")}},
        {"short type", {say("HTTP/1.0 200 OK\r\nContent-Type: tex\r\n\r\n<p>short type</p>")}},
        {"fewer than 4 bytes", {say(HTML_OK + "<p>")}},
        {"redirect", {say("HTTP/1.0 301 Moved\r\nContent-Type: text/html\r\n\r\n<p>moved</p>")}},
        {"plain text", {say("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n<p>plain text</p>")}},
        {"style sheet", {say("HTTP/1.0 200 OK\r\nContent-Type: text/css\r\n\r\n<p>css</p>")}},
        {"gzip though not asked",
         {say("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n\x1f\x8b\x08\x00<p>zipped</p>")}},
        {"reset", {reset()}},
        {"closes at once", {close_now()}},
        {"stalls", {stall()}},
        {"plain text", {say("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n<script>x()</script>")}},
        {"not HTTP", {say("<html><body><p>no status line</p></body></html>")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new origin for each case, so that no script or connection carries over to the next.
        Origin origin;
        origin.route("/f.html", c.script);
        FrameRun f("/view=Medium/page.html");
        // The stalled origin never answers, so its case lasts as long as this wait.
        f.run.dconf->http_timeout = 300;
        const std::string &out = f.go("<html><body><p>before</p><iframe src=\"" + origin.url("/f.html") +
                                      "\"></iframe><p>after</p></body></html>");
        EXPECT_NE(out.find(para(origin.url("/f.html"), "frame:1", frame_n(1))), std::string::npos)
            << out;
        // Neither the div nor the skip link may be written before the answer has been accepted,
        // since output already sent could not be taken back.
        EXPECT_EQ(out.find("<div class=\"frame\">"), std::string::npos) << out;
        EXPECT_EQ(out.find("Skip Frame"), std::string::npos) << out;
        EXPECT_NE(out.find("<p>after</p>"), std::string::npos) << out;
    }
}

TEST(FrameInline, AcceptedTypes) {
    // The type is compared without regard to case, and parameters after the semicolon do not
    // count.
    for (const char *type : {"TEXT/HTML", "application/xhtml+xml", "Text/Html; charset=utf-8"}) {
        SCOPED_TRACE(type);
        Origin origin;
        origin.page("/f.html", "<p>typed body</p>", type);
        FrameRun f("/view=Betsie/page.html");
        const std::string &out = f.go(frameset("<frame src=\"" + origin.url("/f.html") + "\">"));
        EXPECT_NE(out.find("typed body"), std::string::npos) << out;
        EXPECT_EQ(count_occurrences(out, "End of Frame"), 1u) << out;
    }
}

TEST(FrameInline, SelfFramingDocumentIsFetchedOnce) {
    Origin origin;
    // The relative src resolves to the document's own URL, so without a check for repeated URLs
    // each copy would fetch the next.
    origin.page("/self.html", "<html><body><p>self</p><iframe src=\"self.html\"></iframe></body></html>");
    FrameRun f("/view=Medium/page.html");
    const std::string &out =
        f.go("<html><body><iframe src=\"" + origin.url("/self.html") + "\"></iframe></body></html>");
    // Each URL once per response: the document's own frame keeps its paragraph.
    EXPECT_EQ(origin.hits("/self.html"), 1);
    // The outer frame is inlined, giving one div, and both frames have a paragraph.
    EXPECT_EQ(count_occurrences(out, "<div class=\"frame\">"), 1u) << out;
    EXPECT_EQ(count_occurrences(out, "<p class=\"frame\"" OWN_TEXT_STYLE ">"), 2u) << out;
    EXPECT_EQ(f.run.ctx->frame_depth, 0);
}

TEST(FrameInline, NestingIsBounded) {
    // Each document frames the next one: a new URL every level.
    Origin origin;
    // Documents 0 to 9, each framing its successor by a change of the query. The chain has to be
    // at least as long as the bound for the counts below to hold, so a MAX_FRAME_DEPTH above 10
    // needs more documents.
    for (int i = 0; i < 10; ++i)
        origin.page("/n.html?" + std::to_string(i),
                    "<html><body><p>level " + std::to_string(i) + "</p><iframe src=\"n.html?" +
                        std::to_string(i + 1) + "\"></iframe></body></html>");
    FrameRun f("/view=Medium/page.html");
    const std::string &out =
        f.go("<html><body><iframe src=\"" + origin.url("/n.html?0") + "\"></iframe></body></html>");
    EXPECT_EQ(origin.total_hits(), MAX_FRAME_DEPTH);
    EXPECT_EQ(count_occurrences(out, "<div class=\"frame\">"), static_cast<size_t>(MAX_FRAME_DEPTH)) << out;
    // Matching the closing div together with the end anchor shows that each level that was opened
    // is closed again.
    EXPECT_EQ(count_occurrences(out, "End of Frame</a></p>\n</div>\n"), static_cast<size_t>(MAX_FRAME_DEPTH));
    // One more than the levels inlined: the deepest document still gets a paragraph for the frame
    // that is no longer fetched.
    EXPECT_EQ(count_occurrences(out, "<p class=\"frame\"" OWN_TEXT_STYLE ">"), static_cast<size_t>(MAX_FRAME_DEPTH + 1));
    // No header tells another server how deep it is.
    for (const std::string &r : origin.requests()) EXPECT_EQ(r.find("X-quendra-frame-depth"), std::string::npos);
    EXPECT_EQ(f.run.ctx->frame_depth, 0);
}

TEST(FrameInline, FetchLimitAndOncePerUrl) {
    Origin origin;
    for (int i = 0; i < 8; ++i) origin.page("/f.html?" + std::to_string(i), "<p>doc</p>");
    std::string frames;
    for (int i = 0; i < 8; ++i) frames += "<iframe src=\"" + origin.url("/f.html?" + std::to_string(i)) + "\"></iframe>";
    // A ninth frame repeats the first URL, so there are nine frames but only eight documents to
    // fetch.
    frames += "<iframe src=\"" + origin.url("/f.html?0") + "\"></iframe>";
    struct {
        int32_t limit;
        int fetched;
    } cases[] = {{-1, 8}, {3, 3}, {0, 0}};
    // A limit of -1 leaves room for all eight documents, 3 stops after three and 0 turns fetching
    // off.
    for (auto &c : cases) {
        SCOPED_TRACE(c.limit);
        // The origin serves all the cases, so each one counts from the hits made before it.
        const int before = origin.total_hits();
        FrameRun f("/view=Medium/page.html");
        f.run.dconf->max_frame_fetches = c.limit;
        const std::string &out = f.go("<html><body>" + frames + "</body></html>");
        EXPECT_EQ(origin.total_hits() - before, c.fetched);
        EXPECT_EQ(count_occurrences(out, "<div class=\"frame\">"), static_cast<size_t>(c.fetched)) << out;
        // Neither the limit nor the repeated URL costs a frame its paragraph.
        EXPECT_EQ(count_occurrences(out, "<p class=\"frame\"" OWN_TEXT_STYLE ">"), 9u) << out;
    }
}

TEST(FrameInline, HeadFetchesNothing) {
    Origin origin;
    origin.page("/f.html", "<p>doc</p>");
    FrameRun f("/view=Medium/page.html");
    // Marks the request as HEAD. The page still runs through the filter, so the paragraph is
    // written, but no frame is worth a fetch when no body is sent.
    f.run.req.header_only = 1;
    const std::string &out = f.go("<html><body><iframe src=\"" + origin.url("/f.html") + "\"></iframe></body></html>");
    EXPECT_EQ(origin.total_hits(), 0) << out;
    EXPECT_NE(out.find("<p class=\"frame\"" OWN_TEXT_STYLE ">"), std::string::npos) << out;
}

TEST(FrameInline, FallbackLeftOutOnceInlined) {
    Origin origin;
    origin.page("/f.html", "<p>doc body</p>");
    // Nothing is registered for missing.html, so a frame that names it cannot be inlined.
    const std::string good = origin.url("/f.html"), missing = origin.url("/missing.html");
    FrameRun f("/view=Medium/page.html");
    // The fallback of the first iframe holds an iframe of its own. The inner end tag must not end
    // the outer fallback, or "link in fallback" would reach the output.
    const std::string &out = f.go(
        "<html><body><iframe src=\"" + good + "\"><p>fallback one</p><iframe src=\"" + missing +
        "\">nested fallback</iframe><a href=\"x.html\">link in fallback</a></iframe><p>between</p>"
        "<iframe src=\"" + missing + "\">fallback two</iframe><p>after</p></body></html>");
    EXPECT_NE(out.find("doc body"), std::string::npos) << out;
    for (const char *gone : {"fallback one", "nested fallback", "link in fallback"})
        EXPECT_EQ(out.find(gone), std::string::npos) << gone << out;
    // The frame that could not be inlined keeps its fallback.
    EXPECT_NE(out.find("fallback two"), std::string::npos) << out;
    EXPECT_NE(out.find("between"), std::string::npos) << out;
    EXPECT_NE(out.find("<p>after</p>"), std::string::npos) << out;
    // One for each outer iframe; the one nested in the dropped fallback gets none.
    EXPECT_EQ(count_occurrences(out, "<p class=\"frame\"" OWN_TEXT_STYLE ">"), 2u) << out;
    // Both must be back at zero, or the rest of the page would be dropped along with the fallback.
    EXPECT_EQ(f.run.ctx->suppress, 0);
    EXPECT_EQ(f.run.ctx->fallback_depth, 0u);
}

TEST(FrameInline, ParagraphLinksOfAnInlinedDocumentLeadToItsFrames) {
    Origin origin;
    // Neither inner frame has a page at the origin, so both stay plain paragraphs and only their
    // links are tested.
    origin.page("/dir/fs.html", frameset("<frame src=\"/x.html\" title=\"Rooted\"><frame src=\"rel.html\" title=\"Rel\">"));
    FrameRun f("/view=Medium/page.html");
    const std::string &out = f.go("<html><body><iframe src=\"" + origin.url("/dir/fs.html") + "\"></iframe></body></html>");
    // The link is absolute because the reader is on the outer page, where /x.html would lead to
    // the wrong server. The outer iframe took frame:1, and numbering runs on inside its document.
    EXPECT_NE(out.find(para(origin.url("/x.html"), "frame:2", "Rooted")), std::string::npos) << out;
    // Relative to the frame document and not to the page: rel.html in /dir/fs.html gives
    // /dir/rel.html.
    EXPECT_NE(out.find(para(origin.url("/dir/rel.html"), "frame:3", "Rel")), std::string::npos) << out;
}

TEST(FrameInline, EndNamesUnique) {
    Origin origin;
    for (int i = 0; i < 8; ++i) origin.page("/f.html?" + std::to_string(i), "<p>inner</p>");
    origin.page("/nest.html", "<html><body><iframe src=\"f.html?6\" id=\"deep\"></iframe>"
                              "<iframe src=\"f.html?7\"></iframe></body></html>");
    // Each frame a URL of its own: a URL is fetched once per response.
    auto u = [&](int i) { return origin.url("/f.html?" + std::to_string(i)); };
    FrameRun f("/view=Medium/page.html");
    // Mixes frames with and without an id, and nests two more, since end names have to be unique
    // over the whole response and not just within one document.
    const std::string &out = f.go(frameset(
        "<frame src=\"" + u(0) + "\" id=\"a\">"   // before any id-less frame
        "<frame src=\"" + u(1) + "\" id=\"b\">"
        "<frame src=\"" + u(2) + "\">"              // frame:1 -> end1
        "<frame src=\"" + u(3) + "\" id=\"top\">"
        "<frame src=\"" + origin.url("/nest.html") + "\">"  // frame:2, nested ones inside
        "<frame src=\"" + u(4) + "\">"));
    // Captures the target of each skip link, and the name and id of each end anchor.
    std::regex skip("<a href=\"#([^\"]+)\"" OWN_LINK_STYLE ">Skip Frame</a>"),
        anchor("<a name=\"([^\"]+)\" id=\"([^\"]+)\"" OWN_LINK_STYLE ">End of Frame");
    std::vector<std::string> skips, names;
    for (std::sregex_iterator i(out.begin(), out.end(), skip), e; i != e; ++i) skips.push_back((*i)[1]);
    for (std::sregex_iterator i(out.begin(), out.end(), anchor), e; i != e; ++i) {
        EXPECT_EQ((*i)[1], (*i)[2]);
        names.push_back((*i)[1]);
    }
    // Six frames in the page and two in nest.html, each inlined.
    EXPECT_EQ(skips.size(), 8u) << out;
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << out;
    // Equal sets mean that each skip link has an anchor to lead to and no anchor is left without a
    // link.
    EXPECT_EQ(std::set<std::string>(skips.begin(), skips.end()), unique);
    // The first id-less frame keeps the plain name.
    EXPECT_NE(out.find(para(u(2), "frame:1", frame_n(3)) + "<div class=\"frame\">\n<p lang=\"en\" dir=\"ltr\"" OWN_TEXT_STYLE "><a href=\"#end1\"" OWN_LINK_STYLE ">"), std::string::npos)
        << out;
}

}  // namespace
