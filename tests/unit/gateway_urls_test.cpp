// A gateway page's URLs (gateway_prefix in the request record): what the
// reader follows becomes a gateway URL in the same view, what the browser
// loads stays at its origin, written absolute; the page's scripts are gone
// in every view; the toolbar leads to the other views of the same target,
// the original page and the start page.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "filter_html5.h"

namespace {

constexpr const char TARGET[] = "https://site.example/dir/page.html";

std::string render(const char *view, const std::string &body, bool toolbar = false,
                   unsigned char doctype = 0) {
    const std::string uri = std::string("/view=") + view + "/p.html";
    EngineRun r(uri.c_str(), "127.0.0.1", 1);
    r.info.gateway_prefix = "/read";
    r.info.without_scripts = true;
    r.info.path = TARGET;
    r.info.query = nullptr;
    r.info.style_base = "/.quendra/";
    r.base_url = TARGET;
    if (!toolbar) r.dconf->toolbar_pos = TOOLBAR_OFF;
    r.dconf->doctype = doctype;
    return r.run("<html><head><title>T</title></head><body>" + body + "</body></html>");
}

struct Case {
    const char *body;
    const char *want;  // in the output of every view listed
};

const Case link_cases[] = {
    // Relative, root-relative, protocol-relative and absolute links.
    {"<a href=\"x.html\">x</a>", "href=\"/read/view=Medium/https://site.example/dir/x.html\""},
    {"<a href=\"../up.html\">x</a>", "href=\"/read/view=Medium/https://site.example/dir/../up.html\""},
    {"<a href=\"/r?q=1&amp;s=2\">x</a>", "href=\"/read/view=Medium/https://site.example/r?q=1&amp;s=2\""},
    {"<a href=\"//other.example/p\">x</a>", "href=\"/read/view=Medium/https://other.example/p\""},
    {"<a href=\"http://plain.example/\">x</a>", "href=\"/read/view=Medium/http://plain.example/\""},
    {"<a href=\"x.html#s\">x</a>", "href=\"/read/view=Medium/https://site.example/dir/x.html#s\""},
    // A view segment in the target's own path is the target's.
    {"<a href=\"/view=Full/x\">x</a>", "href=\"/read/view=Medium/https://site.example/view=Full/x\""},
    // What stays as written.
    {"<a href=\"#frag\">x</a>", "href=\"#frag\""},
    {"<a href=\"mailto:a@b.example\">x</a>", "href=\"mailto:a@b.example\""},
    // An image map's areas are links.
    {"<map name=\"m\"><area href=\"m.html\" alt=\"m\" shape=\"rect\" coords=\"0,0,1,1\"></map>",
     "href=\"/read/view=Medium/https://site.example/dir/m.html\""},
    // Forms: GET stays in the gateway, POST goes to its own site.
    {"<form action=\"find\"><input name=\"q\"></form>", "action=\"/read/view=Medium/https://site.example/dir/find\""},
    {"<form method=\"POST\" action=\"send\"><input name=\"q\"></form>", "action=\"https://site.example/dir/send\""},
    // Resources load from their origin.
    {"<img src=\"i.png\" alt=\"i\">", "src=\"https://site.example/dir/i.png\""},
    {"<img src=\"//cdn.example/i.png\" alt=\"i\">", "src=\"https://cdn.example/i.png\""},
    {"<object data=\"/o.swf\"></object>", "data=\"https://site.example/o.swf\""},
};

TEST(GatewayUrls, LinksStayInGatewayResourcesAtOrigin) {
    for (const Case &c : link_cases) {
        const std::string out = render("Medium", c.body);
        EXPECT_NE(out.find(c.want), std::string::npos) << c.body << "\n" << out;
    }
}

TEST(GatewayUrls, FrameLinksInGateway) {
    const std::string out = render("Noframes", "<iframe src=\"f.html\" title=\"F\"></iframe>");
    EXPECT_NE(out.find("href=\"/read/view=Noframes/https://site.example/dir/f.html\""), std::string::npos) << out;
}

TEST(GatewayUrls, BaseElementResolvesLinksAndResources) {
    const std::string out =
        render("Medium", "<base href=\"https://b.example/x/\"><a href=\"y\">y</a><img src=\"i.png\" alt=\"i\">");
    EXPECT_NE(out.find("href=\"/read/view=Medium/https://b.example/x/y\""), std::string::npos) << out;
    EXPECT_NE(out.find("src=\"https://b.example/x/i.png\""), std::string::npos) << out;
}

TEST(GatewayUrls, SameViewAndSubviewInEveryView) {
    // A Links row leads to the page itself, in the main view in force.
    struct Case {
        const char *view, *link_view;
    } cases[] = {{"Asis", "Asis"}, {"Noframes", "Noframes"}, {"Full", "Full"}, {"Betsie", "Betsie"},
                 {"Medium-Links", "Medium"}};
    for (const Case &c : cases) {
        const char *view = c.view;
        const std::string out = render(view, "<p><a href=\"x.html\">x</a></p>");
        const std::string want = std::string("href=\"/read/view=") + c.link_view + "/https://site.example/dir/x.html\"";
        EXPECT_NE(out.find(want), std::string::npos) << view << "\n" << out;
    }
}

TEST(GatewayUrls, SrcsetAtOrigin) {
    const std::string out =
        render("Medium", "<img src=\"a.png\" srcset=\"a.png 1x, /b.png 2x\" alt=\"a\">", false, DOC_HTML5 + 1);
    EXPECT_NE(out.find("srcset=\"https://site.example/dir/a.png 1x, https://site.example/b.png 2x\""),
              std::string::npos)
        << out;
}

TEST(GatewayUrls, RefreshMovesOnInGateway) {
    EngineRun r("/view=Medium/p.html", "127.0.0.1", 1);
    r.info.gateway_prefix = "/read";
    r.info.without_scripts = true;
    r.info.path = TARGET;
    r.base_url = TARGET;
    r.dconf->toolbar_pos = TOOLBAR_OFF;
    const std::string out = r.run("<html><head><meta http-equiv=\"refresh\" content=\"3; URL='n.html'\">"
                                  "<title>T</title></head><body><p>x</p></body></html>");
    EXPECT_NE(out.find("content=\"3; url=/read/view=Medium/https://site.example/dir/n.html\""),
              std::string::npos)
        << out;
}

TEST(GatewayUrls, NoScriptInAnyView) {
    const std::string page =
        "<script>document.title='RAN'</script><p onclick=\"x()\">t</p>"
        "<a href=\"javascript:x()\">j</a><noscript><p>NOSCRIPT</p></noscript>"
        "<img src=\"i.png\" alt=\"i\" onerror=\"x()\">";
    for (const char *view : {"Asis", "Noframes", "Medium", "Full", "Betsie"}) {
        const std::string out = render(view, page);
        EXPECT_EQ(out.find("<script"), std::string::npos) << view;
        EXPECT_EQ(out.find("onclick"), std::string::npos) << view;
        EXPECT_EQ(out.find("onerror"), std::string::npos) << view;
        EXPECT_EQ(out.find("javascript:"), std::string::npos) << view;
        EXPECT_NE(out.find("NOSCRIPT"), std::string::npos) << view;
        EXPECT_EQ(out.find("<noscript"), std::string::npos) << view;
    }
}

TEST(GatewayUrls, ToolbarLeadsToViewsOriginalAndStart) {
    const std::string out = render("Betsie", "<p>x</p>", true);
    EXPECT_NE(out.find("href=\"/read/view=Medium/https://site.example/dir/page.html\""), std::string::npos) << out;
    EXPECT_NE(out.find("href=\"/read/view=Betsie-Outline/https://site.example/dir/page.html\""),
              std::string::npos)
        << out;
    // After the views in the tab order too.
    const auto original = out.find("<a href=\"https://site.example/dir/page.html\">Original page</a>");
    const auto start = out.find("<a href=\"/read/\">Read another address</a>");
    ASSERT_NE(original, std::string::npos) << out;
    ASSERT_NE(start, std::string::npos) << out;
    EXPECT_LT(original, start);
    EXPECT_NE(out.find("href=\"/.quendra/betsie.css\""), std::string::npos) << out;
}

}  // namespace
