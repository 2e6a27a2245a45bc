// Directive handlers, the directory record's defaults and its merge.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module_internals.h"

namespace {

// Gives each test its own pools and a command record in which only the two pools are set. The
// handlers are called directly with that record and a directory record from fresh(), the way the
// server would call them while reading its configuration. Records and strings allocated from the
// pool go away with it in TearDown, so no test frees them.
struct ConfigTest : ::testing::Test {
    apr_pool_t *pool = nullptr;
    apr_pool_t *temp_pool = nullptr;
    cmd_parms cmd{};

    // As for the server's configuration files: a pool for what is kept and
    // a temporary one.
    void SetUp() override {
        // APR must be initialised before its first pool is made. Repeating the call for each test
        // is harmless, as APR counts the calls and sets itself up only once.
        apr_initialize();
        apr_pool_create(&pool, nullptr);
        // The temporary pool is a child of the main one, so destroying the main pool in TearDown
        // releases both.
        apr_pool_create(&temp_pool, pool);
        cmd.pool = pool;
        // The two pools must differ here: add_var() takes equal pools as the sign of an .htaccess
        // file and then refuses file variables.
        cmd.temp_pool = temp_pool;
    }
    void TearDown() override { apr_pool_destroy(pool); }

    quendra_dir_conf *fresh() {
        return static_cast<quendra_dir_conf *>(create_dir_conf(pool, nullptr));
    }
    // The outer section comes first and the inner one second. Swapping them would let the outer
    // section win.
    quendra_dir_conf *merge(quendra_dir_conf *parent, quendra_dir_conf *child) {
        return static_cast<quendra_dir_conf *>(merge_dir_conf(pool, parent, child));
    }
};

// Makes a null pointer comparable and printable, as a std::string must not be built from null. "No
// error" then shows as (none) in a failure message.
std::string str(const char *s) { return s ? s : "(none)"; }

// These values double as the "not set" markers of the merge, so changing a default here also
// changes what a child section inherits.
TEST_F(ConfigTest, DefaultsWithoutAnyDirective) {
    quendra_dir_conf *c = fresh();
    EXPECT_STREQ(c->tag_close, ">");
    EXPECT_STREQ(c->handlers, "text/html");
    EXPECT_EQ(c->http_timeout, 0);
    EXPECT_EQ(c->head_banner, nullptr);
    EXPECT_EQ(c->top_banner, nullptr);
    EXPECT_EQ(c->foot_banner, nullptr);
    EXPECT_EQ(c->vars, nullptr);
    EXPECT_EQ(c->url_maps, nullptr);
    EXPECT_EQ(c->default_view, VIEW_UNSET);
    EXPECT_EQ(c->default_view_name, nullptr);
    // 0 means that nothing was set for the view. A view switched off holds VIEW_KEY_OFF instead,
    // and one with a key holds that character.
    for (unsigned char k : {c->key_asis, c->key_noframes, c->key_medium, c->key_full,
                            c->key_betsie, c->key_outline, c->key_links})
        EXPECT_EQ(k, 0);
    EXPECT_EQ(c->toolbar_pos, TOOLBAR_END);
    // The field has three states: 0 when not set, 1 after NO and -1 after YES.
    EXPECT_EQ(c->no_tabindex, 0);
}

TEST_F(ConfigTest, HttpTimeoutAcceptsDigitsOnly) {
    static constexpr char err[] = "QuendraHTTPTimeout: takes numeric argument";
    // Each row gives an argument, the expected error and the number stored. 2147483647 is the
    // largest value an int32_t holds, so it is accepted and 2147483648 is not; 4294967301 is 2^32
    // + 5 and would turn into 5 if it were cut to 32 bits.
    struct Case {
        const char *arg;
        const char *error;  // nullptr: accepted
        int32_t value;      // stored value, or the untouched previous one
    } cases[] = {
        {"", nullptr, 0},
        {"0", nullptr, 0},
        {"5", nullptr, 5},
        {"0007", nullptr, 7},
        {"2500", nullptr, 2500},
        {"2147483647", nullptr, 2147483647},
        {"+5", err, 99},
        {"-5", err, 99},
        {"5 ", err, 99},
        {" 5", err, 99},
        {"5x", err, 99},
        {"0x10", err, 99},
        {"1.5", err, 99},
        {"\xd9\xa5", err, 99},  // an Arabic-Indic digit is no decimal digit here
        // Beyond the stored number's range: rejected, not wrapped.
        {"2147483648", err, 99},
        {"4294967301", err, 99},
        {"99999999999999999999999", err, 99},
    };
    for (const Case &c : cases) {
        quendra_dir_conf *conf = fresh();
        // 99 occurs in no accepted row, so it shows both that a good argument is written, even a
        // 0, and that a refused one leaves the earlier number alone.
        conf->http_timeout = 99;
        const char *e = set_http_timeout(&cmd, conf, c.arg);
        EXPECT_EQ(str(e), str(c.error)) << "arg [" << c.arg << "]";
        EXPECT_EQ(conf->http_timeout, c.error ? 99 : c.value) << "arg [" << c.arg << "]";
    }
}

TEST_F(ConfigTest, KeywordDirectivesAreExactAndIgnoreUnknownWords) {
    // Each row lists all three fields after a single call, so it also checks that a directive
    // leaves the fields of the other two at their defaults. Matching is exact: case and trailing
    // spaces count.
    struct Case {
        const char *(*fn)(cmd_parms *, void *, const char *);
        const char *arg;
        const char *tag_close;
        int toolbar_pos;
        int no_tabindex;
    } cases[] = {
        {set_doctype, "XHTML", " />", TOOLBAR_END, 0},
        {set_doctype, "HTML", ">", TOOLBAR_END, 0},
        {set_doctype, "xhtml", ">", TOOLBAR_END, 0},
        {set_doctype, "XHTML ", ">", TOOLBAR_END, 0},
        {set_toolbar_pos, "START", ">", TOOLBAR_START, 0},
        {set_toolbar_pos, "OFF", ">", TOOLBAR_OFF, 0},
        {set_toolbar_pos, "END", ">", TOOLBAR_END, 0},
        {set_toolbar_pos, "start", ">", TOOLBAR_END, 0},
        {set_toolbar_pos, "", ">", TOOLBAR_END, 0},
        {set_tabindex, "NO", ">", TOOLBAR_END, 1},
        {set_tabindex, "YES", ">", TOOLBAR_END, -1},  // set: a tab order (none when not set)
        {set_tabindex, "no", ">", TOOLBAR_END, 0},
    };
    for (const Case &c : cases) {
        quendra_dir_conf *conf = fresh();
        // An unknown word is not reported as an error, so the stored fields are the only sign that
        // it was ignored.
        EXPECT_EQ(c.fn(&cmd, conf, c.arg), nullptr) << c.arg;
        EXPECT_STREQ(conf->tag_close, c.tag_close) << c.arg;
        EXPECT_EQ(conf->toolbar_pos, c.toolbar_pos) << c.arg;
        EXPECT_EQ(conf->no_tabindex, c.no_tabindex) << c.arg;
    }
    // An unknown word leaves an earlier setting alone rather than resetting it.
    quendra_dir_conf *conf = fresh();
    // Each directive first moves its field off the default. If the unknown word after it reset the
    // field, the value would fall back to ">", TOOLBAR_END or 0 and the checks below would fail.
    set_doctype(&cmd, conf, "XHTML");
    set_doctype(&cmd, conf, "Xhtml");
    set_toolbar_pos(&cmd, conf, "OFF");
    set_toolbar_pos(&cmd, conf, "MIDDLE");
    set_tabindex(&cmd, conf, "NO");
    set_tabindex(&cmd, conf, "MAYBE");
    EXPECT_STREQ(conf->tag_close, " />");
    EXPECT_EQ(conf->toolbar_pos, TOOLBAR_OFF);
    EXPECT_EQ(conf->no_tabindex, 1);
}

TEST_F(ConfigTest, DefaultView) {
    static constexpr char err[] = "QuendraDefaultView: invalid argument";
    // Only the five plain view names are accepted, spelt exactly. Outline and Links are refused as
    // a default view, although set_view() accepts both for keys.
    struct Case {
        const char *arg;
        const char *error;
        int mode;
    } cases[] = {
        {"Asis", nullptr, VIEW_ASIS},       {"Noframes", nullptr, VIEW_NOFRAMES},
        {"Medium", nullptr, VIEW_MEDIUM},   {"Full", nullptr, VIEW_FULL},
        {"Betsie", nullptr, VIEW_BETSIE},   {"Outline", err, VIEW_UNSET},
        {"Links", err, VIEW_UNSET},         {"full", err, VIEW_UNSET},
        {"Framed", err, VIEW_UNSET},        {"", err, VIEW_UNSET},
        {"Full-Outline", err, VIEW_UNSET},  {"Medium ", err, VIEW_UNSET},
    };
    for (const Case &c : cases) {
        quendra_dir_conf *conf = fresh();
        EXPECT_EQ(str(set_default_view(&cmd, conf, c.arg)), str(c.error)) << c.arg;
        EXPECT_EQ(conf->default_view, c.mode) << c.arg;
        // Mode and name are set together or not at all; a refused argument leaves VIEW_UNSET and a
        // null name.
        if (c.error)
            EXPECT_EQ(conf->default_view_name, nullptr) << c.arg;
        else
            EXPECT_STREQ(conf->default_view_name, c.arg);
    }
}

TEST_F(ConfigTest, ViewSettingsGiveKeyBytes) {
    // The member pointer says which key byte the row expects to change. OFF stores VIEW_KEY_OFF, a
    // single character is stored as the key itself, and ON or any other longer word stores 0.
    struct Case {
        const char *view;
        const char *setting;
        unsigned char quendra_dir_conf::*field;  // nullptr: nothing changes
        unsigned char key;
    } cases[] = {
        {"Medium", "OFF", &quendra_dir_conf::key_medium, VIEW_KEY_OFF},
        {"Medium", "ON", &quendra_dir_conf::key_medium, 0},
        {"Medium", "off", &quendra_dir_conf::key_medium, 0},
        {"Medium", "", &quendra_dir_conf::key_medium, 0},
        {"Medium", "m", &quendra_dir_conf::key_medium, 'm'},
        {"Medium", "mm", &quendra_dir_conf::key_medium, 0},
        {"Asis", "1", &quendra_dir_conf::key_asis, '1'},
        {"Noframes", "OFF", &quendra_dir_conf::key_noframes, VIEW_KEY_OFF},
        {"Full", "f", &quendra_dir_conf::key_full, 'f'},
        {"Betsie", "OFF", &quendra_dir_conf::key_betsie, VIEW_KEY_OFF},
        {"Outline", "o", &quendra_dir_conf::key_outline, 'o'},
        {"Links", "OFF", &quendra_dir_conf::key_links, VIEW_KEY_OFF},
        {"medium", "OFF", nullptr, 0},
        {"Framed", "OFF", nullptr, 0},
        {"", "OFF", nullptr, 0},
    };
    // With all seven bytes listed, every row can also check that the views it does not name keep
    // their 0.
    unsigned char quendra_dir_conf::*all[] = {
        &quendra_dir_conf::key_asis,   &quendra_dir_conf::key_noframes,
        &quendra_dir_conf::key_medium, &quendra_dir_conf::key_full,
        &quendra_dir_conf::key_betsie, &quendra_dir_conf::key_outline,
        &quendra_dir_conf::key_links,
    };
    for (const Case &c : cases) {
        quendra_dir_conf *conf = fresh();
        // Start from a non-zero byte so that a setting of 0 is seen as written.
        if (c.field) conf->*(c.field) = 'z';
        // An unknown view name gives no error either; it just changes no byte.
        EXPECT_EQ(set_view(&cmd, conf, c.view, c.setting), nullptr);
        for (auto f : all) {
            // For the row Medium with m, key_medium must be 'm' and the other six bytes 0. In rows
            // without a field f never equals the null member pointer, so all seven must be 0.
            unsigned char want = f == c.field ? c.key : 0;
            EXPECT_EQ(conf->*f, want) << c.view << " " << c.setting;
        }
    }
}

TEST_F(ConfigTest, HandlersAccumulateInOneSection) {
    quendra_dir_conf *conf = fresh();
    // The name is appended after a comma to what the record already holds, so the default
    // text/html stays in the list. A repeated name is appended again and not filtered out.
    add_handler(&cmd, conf, "proxy-server");
    EXPECT_STREQ(conf->handlers, "text/html,proxy-server");
    add_handler(&cmd, conf, "proxy-server");
    EXPECT_STREQ(conf->handlers, "text/html,proxy-server,proxy-server");
}

// An .htaccess file is read with one pool for both.
TEST_F(ConfigTest, FileVariablesRefusedInHtaccessInlineAllowed) {
    cmd_parms htaccess = cmd;
    // The copy differs from cmd in this pointer alone, so it is the equality of the pools that
    // makes add_var() refuse the file variable; the same kind of call with cmd succeeds at the end
    // of the test.
    htaccess.temp_pool = htaccess.pool;
    quendra_dir_conf *conf = fresh();
    const char *err = add_var(&htaccess, conf, "banner", "file", "/etc/passwd");
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("QuendraVar: file variables are not allowed in .htaccess"),
              std::string::npos)
        << err;
    // The refusal comes before anything is linked into the list.
    EXPECT_EQ(conf->vars, nullptr);
    EXPECT_EQ(add_var(&htaccess, conf, "banner", "inline", "<p>b</p>"), nullptr);
    ASSERT_NE(conf->vars, nullptr);
    EXPECT_EQ(conf->vars->is_file, 0);
    // The type is still checked first.
    EXPECT_STREQ(add_var(&htaccess, conf, "x", "File", "y"), "QuendraVar: type must be file or inline");
    // The server's own configuration may name files.
    EXPECT_EQ(add_var(&cmd, conf, "banner", "file", "/etc/b.html"), nullptr);
}

TEST_F(ConfigTest, ListsAreNewestFirstAndCopied) {
    quendra_dir_conf *conf = fresh();
    // Writable arrays stand in for argument text that changes after the call; they are overwritten
    // below.
    char name[] = "footer", value[] = "<p>a</p>";
    EXPECT_EQ(add_var(&cmd, conf, name, "inline", value), nullptr);
    EXPECT_EQ(add_var(&cmd, conf, "banner", "file", "/etc/b.html"), nullptr);
    EXPECT_STREQ(add_var(&cmd, conf, "x", "File", "y"), "QuendraVar: type must be file or inline");
    EXPECT_STREQ(add_var(&cmd, conf, "x", "", "y"), "QuendraVar: type must be file or inline");
    // The replacements have exactly the old lengths, 6 and 8 characters, so they fit the arrays. A
    // record that kept the pointers would now show only z.
    std::strcpy(name, "zzzzzz");  // the record holds its own copies
    std::strcpy(value, "zzzzzzzz");
    ASSERT_NE(conf->vars, nullptr);
    // The variable added last is at the head. The two refused calls in between left no entry, so
    // the list ends after footer.
    EXPECT_STREQ(conf->vars->name, "banner");
    EXPECT_STREQ(conf->vars->value, "/etc/b.html");
    EXPECT_EQ(conf->vars->is_file, 1);
    ASSERT_NE(conf->vars->next, nullptr);
    EXPECT_STREQ(conf->vars->next->name, "footer");
    EXPECT_STREQ(conf->vars->next->value, "<p>a</p>");
    EXPECT_EQ(conf->vars->next->is_file, 0);
    EXPECT_EQ(conf->vars->next->next, nullptr);

    EXPECT_EQ(add_url_map(&cmd, conf, "http://a/", "http://b/"), nullptr);
    EXPECT_EQ(add_url_map(&cmd, conf, "/old/", "/new/"), nullptr);
    ASSERT_NE(conf->url_maps, nullptr);
    EXPECT_STREQ(conf->url_maps->from, "/old/");
    EXPECT_STREQ(conf->url_maps->to, "/new/");
    ASSERT_NE(conf->url_maps->next, nullptr);
    EXPECT_STREQ(conf->url_maps->next->from, "http://a/");
    EXPECT_EQ(conf->url_maps->next->next, nullptr);

    // One buffer serves all three banners. Changing its first byte afterwards would show in any
    // banner that was not copied.
    char banner[] = "<div>top</div>";
    set_head_banner(&cmd, conf, banner);
    set_top_banner(&cmd, conf, banner);
    set_foot_banner(&cmd, conf, banner);
    banner[0] = 'X';
    EXPECT_STREQ(conf->head_banner, "<div>top</div>");
    EXPECT_STREQ(conf->top_banner, "<div>top</div>");
    EXPECT_STREQ(conf->foot_banner, "<div>top</div>");
}

// A child section holding a field's default inherits the parent's value.
TEST_F(ConfigTest, MergeTreatsDefaultsAsUnset) {
    // One directive call, made on either the parent's or the child's record before the merge.
    struct Step {
        const char *(*fn)(cmd_parms *, void *, const char *);
        const char *arg;
    };
    // Parent and child each get one step, and check looks at the merged record only. Steps with an
    // unknown word, such as bogus or MAYBE, stand for a section that sets nothing, since those
    // words change no field.
    struct Case {
        const char *label;
        Step parent;
        Step child;
        bool (*check)(const quendra_dir_conf *);
    } cases[] = {
        {"HTML below XHTML", {set_doctype, "XHTML"}, {set_doctype, "HTML"},
         [](const quendra_dir_conf *m) { return std::strcmp(m->tag_close, " />") == 0; }},
        {"XHTML below HTML", {set_doctype, "HTML"}, {set_doctype, "XHTML"},
         [](const quendra_dir_conf *m) { return std::strcmp(m->tag_close, " />") == 0; }},
        {"END below START", {set_toolbar_pos, "START"}, {set_toolbar_pos, "END"},
         [](const quendra_dir_conf *m) { return m->toolbar_pos == TOOLBAR_START; }},
        {"END below OFF", {set_toolbar_pos, "OFF"}, {set_toolbar_pos, "END"},
         [](const quendra_dir_conf *m) { return m->toolbar_pos == TOOLBAR_OFF; }},
        {"OFF below START", {set_toolbar_pos, "START"}, {set_toolbar_pos, "OFF"},
         [](const quendra_dir_conf *m) { return m->toolbar_pos == TOOLBAR_OFF; }},
        // YES is a setting of its own now (the default has no tab order).
        {"YES below NO", {set_tabindex, "NO"}, {set_tabindex, "YES"},
         [](const quendra_dir_conf *m) { return m->no_tabindex == -1; }},
        {"nothing below YES", {set_tabindex, "YES"}, {set_tabindex, "MAYBE"},
         [](const quendra_dir_conf *m) { return m->no_tabindex == -1; }},
        {"timeout 0 below 300", {set_http_timeout, "300"}, {set_http_timeout, "0"},
         [](const quendra_dir_conf *m) { return m->http_timeout == 300; }},
        {"timeout 20 below 300", {set_http_timeout, "300"}, {set_http_timeout, "20"},
         [](const quendra_dir_conf *m) { return m->http_timeout == 20; }},
        {"default view below default view", {set_default_view, "Full"},
         {set_default_view, "Asis"},
         [](const quendra_dir_conf *m) {
             // Mode and name are checked together, because a record with the mode of one section
             // and the name of the other would contradict itself.
             return m->default_view == VIEW_ASIS && std::strcmp(m->default_view_name, "Asis") == 0;
         }},
        // Noframes is mode 0, which is not the unset marker of default_view.
        {"Noframes below Full", {set_default_view, "Full"}, {set_default_view, "Noframes"},
         [](const quendra_dir_conf *m) { return m->default_view == VIEW_NOFRAMES; }},
        {"handler only in parent", {add_handler, "proxy-server"}, {set_doctype, "bogus"},
         [](const quendra_dir_conf *m) {
             // The child's list is still the plain default, which counts as not set, so the
             // parent's longer list is taken over whole.
             return std::strcmp(m->handlers, "text/html,proxy-server") == 0;
         }},
        {"handler in child hides parent's", {add_handler, "proxy-server"},
         {add_handler, "cgi-script"},
         [](const quendra_dir_conf *m) {
             // The child began its own list from the default text/html, and that list replaces the
             // parent's. The two are not joined, so proxy-server is gone.
             return std::strcmp(m->handlers, "text/html,cgi-script") == 0;
         }},
        {"top banner inherited", {set_top_banner, "<b>t</b>"}, {set_doctype, "bogus"},
         [](const quendra_dir_conf *m) { return std::strcmp(m->top_banner, "<b>t</b>") == 0; }},
        {"foot banner replaced", {set_foot_banner, "p"}, {set_foot_banner, "c"},
         [](const quendra_dir_conf *m) { return std::strcmp(m->foot_banner, "c") == 0; }},
    };
    for (const Case &c : cases) {
        quendra_dir_conf *parent = fresh();
        quendra_dir_conf *child = fresh();
        c.parent.fn(&cmd, parent, c.parent.arg);
        c.child.fn(&cmd, child, c.child.arg);
        // Copies taken before the merge, for the byte comparisons below. They cover the fields and
        // pointers of the records, not the strings and lists behind the pointers.
        quendra_dir_conf before_parent = *parent, before_child = *child;
        quendra_dir_conf *m = merge(parent, child);
        EXPECT_TRUE(c.check(m)) << c.label;
        // The result must be a third record: the server may merge the same parent with many
        // sections, so writing into it would leak one section's settings into the others.
        EXPECT_NE(m, parent);
        EXPECT_NE(m, child);
        EXPECT_EQ(std::memcmp(&before_parent, parent, sizeof *parent), 0) << c.label;
        EXPECT_EQ(std::memcmp(&before_child, child, sizeof *child), 0) << c.label;
    }
}

// Unlike the test above, several fields are set on both sides here, to show that each is decided
// by itself: one record can take a key from the parent, another from the child and a whole list
// from either.
TEST_F(ConfigTest, MergeKeysAndListsFieldByField) {
    quendra_dir_conf *parent = fresh();
    quendra_dir_conf *child = fresh();
    set_view(&cmd, parent, "Medium", "OFF");
    set_view(&cmd, parent, "Links", "l");
    set_view(&cmd, child, "Medium", "ON");  // the unset marker: parent's OFF stays
    set_view(&cmd, child, "Full", "f");
    add_var(&cmd, parent, "a", "inline", "1");
    add_var(&cmd, parent, "b", "inline", "2");
    add_var(&cmd, child, "c", "inline", "3");
    add_url_map(&cmd, parent, "/p/", "/q/");
    quendra_dir_conf *m = merge(parent, child);
    // The parent's OFF and l come through because the child's Medium byte is 0 and its Links byte
    // was never set. Full comes from the child, and Asis, set by neither, stays 0.
    EXPECT_EQ(m->key_medium, VIEW_KEY_OFF);
    EXPECT_EQ(m->key_links, 'l');
    EXPECT_EQ(m->key_full, 'f');
    EXPECT_EQ(m->key_asis, 0);
    // The child's list replaces the parent's entirely; entries are shared.
    EXPECT_EQ(m->vars, child->vars);
    // The child's c is the only entry; the parent's b and a are not chained behind it.
    EXPECT_EQ(m->vars->next, nullptr);
    // The merged record points at the parent's own entries, so these must live at least as long as
    // the merged record and must not be changed through it.
    EXPECT_EQ(m->url_maps, parent->url_maps);

    // Three levels: a grandchild that sets nothing sees everything above.
    quendra_dir_conf *grand = merge(m, fresh());
    // The middle record is now the parent, so OFF has come down two levels and the variable list
    // one.
    EXPECT_EQ(grand->key_medium, VIEW_KEY_OFF);
    EXPECT_EQ(grand->vars, child->vars);
    // Fields that no level set still hold their defaults after two merges, and so still count as
    // not set for a further section.
    EXPECT_STREQ(grand->handlers, "text/html");
    EXPECT_EQ(grand->default_view, VIEW_UNSET);
    EXPECT_EQ(grand->toolbar_pos, TOOLBAR_END);
}

}  // namespace

namespace {

// Adds two helpers for the fetch directives: allow() feeds entries to a record, and allows() asks
// the resulting policy about one address.
struct FetchDirectives : ConfigTest {
    const fetch_policy *allow(quendra_dir_conf *c, std::initializer_list<const char *> args) {
        // The handler takes one entry per call, so a directive line with several entries is a
        // series of calls on the same record.
        for (const char *a : args) EXPECT_EQ(add_fetch_allow(&cmd, c, a), nullptr) << a;
        return c->fetch_allow;
    }
    bool allows(const quendra_dir_conf *c, const char *addr) {
        apr_sockaddr_t *sa = nullptr;
        // The tests pass numeric addresses, which APR converts without asking a name server, so
        // the result does not depend on the network.
        apr_sockaddr_info_get(&sa, addr, APR_UNSPEC, 80, 0, pool);
        // The host name is always "h", which is in none of the lists, so only the address entries
        // can allow the request.
        return fetch_policy_allows_apr(c->fetch_allow, "h", sa, nullptr);
    }
};

TEST_F(FetchDirectives, AllowEntriesAddUpWithinASectionAndReplaceAcrossSections) {
    quendra_dir_conf *parent = fresh();
    // Without any directive the pointer is null, and a null policy allows no address from these
    // checks.
    EXPECT_EQ(parent->fetch_allow, nullptr);
    EXPECT_FALSE(allows(parent, "10.1.1.1"));
    // Several on a line (one call each) and several lines.
    allow(parent, {"10.0.0.0/8", "intranet.example"});
    allow(parent, {"127.0.0.1"});
    EXPECT_TRUE(allows(parent, "10.1.1.1"));
    EXPECT_TRUE(allows(parent, "127.0.0.1"));
    EXPECT_FALSE(allows(parent, "192.168.1.1"));
    // Host names have a check of their own, which needs no address.
    EXPECT_TRUE(fetch_policy_allows_name(parent->fetch_allow, "intranet.example"));

    quendra_dir_conf *child = fresh();
    allow(child, {"192.168.0.0/16"});
    quendra_dir_conf *m = merge(parent, child);
    EXPECT_TRUE(allows(m, "192.168.1.1"));
    EXPECT_FALSE(allows(m, "10.1.1.1"));
    EXPECT_EQ(merge(parent, fresh())->fetch_allow, parent->fetch_allow);

    quendra_dir_conf *off = fresh();
    // The word none is a setting in its own right and not the same as giving no entry, so the
    // merge below keeps it instead of falling back to the parent's list.
    allow(off, {"none"});
    EXPECT_FALSE(fetch_policy_on(merge(parent, off)->fetch_allow));
    // Nothing may be added after none in the same section, so contradictory lines are reported and
    // not settled by their order.
    const char *err = add_fetch_allow(&cmd, off, "10.0.0.0/8");
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("cannot follow 'none'"), std::string::npos) << err;
    err = add_fetch_allow(&cmd, fresh(), "127.1");
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("QuendraFetchAllow: '127.1'"), std::string::npos) << err;
}

TEST_F(FetchDirectives, CaFileMustHoldPemCertificates) {
    // mkdtemp() writes the final name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/quendra-ca-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pem = std::string(dir) + "/ca.pem", junk = std::string(dir) + "/junk.txt";
    FILE *f = fopen(pem.c_str(), "w");
    // The text between the markers is far too short for a real certificate, so the handler is not
    // expected to parse it. The line before the marker shows that leading comments are allowed.
    fputs("# test CA\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", f);
    fclose(f);
    f = fopen(junk.c_str(), "w");
    fputs("not a certificate\n", f);
    fclose(f);
    quendra_dir_conf *c = fresh();
    EXPECT_EQ(set_fetch_ca_file(&cmd, c, pem.c_str()), nullptr);
    EXPECT_EQ(str(c->fetch_ca_file), pem);
    // Both failing calls use the record that already holds a good path, so that the check further
    // down can show the path was kept.
    const char *err = set_fetch_ca_file(&cmd, c, junk.c_str());
    ASSERT_NE(err, nullptr);
    // The whole message is compared here because it is made only of the file name and fixed text.
    // The error for the missing file is matched by a part of it.
    EXPECT_EQ(std::string(err), "QuendraFetchCACertificateFile: '" + junk + "' holds no PEM certificate");
    err = set_fetch_ca_file(&cmd, c, (std::string(dir) + "/missing.pem").c_str());
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("cannot read"), std::string::npos) << err;
    EXPECT_EQ(str(c->fetch_ca_file), pem);
    quendra_dir_conf *child = fresh();
    EXPECT_EQ(str(merge(c, child)->fetch_ca_file), pem);
    // The files go first, as rmdir() only removes an empty directory.
    unlink(pem.c_str());
    unlink(junk.c_str());
    rmdir(dir);
}

TEST_F(FetchDirectives, ClientChoice) {
    quendra_dir_conf *c = fresh();
    // The unset marker is a value of its own, so the merge can tell a section that chose a client
    // from one that did not.
    EXPECT_EQ(c->fetch_client_kind, FETCH_CLIENT_UNSET);
    EXPECT_EQ(set_fetch_client_kind(&cmd, c, "socket"), nullptr);
    EXPECT_EQ(c->fetch_client_kind, FETCH_CLIENT_SOCKET);
    // Unlike the keyword directives tested above, an unknown word is an error here, and so is the
    // wrong case in Curl. Neither call changes the earlier choice.
    EXPECT_STREQ(set_fetch_client_kind(&cmd, c, "nanohttp"), "QuendraFetchClient: curl or socket");
    EXPECT_STREQ(set_fetch_client_kind(&cmd, c, "Curl"), "QuendraFetchClient: curl or socket");
    EXPECT_EQ(c->fetch_client_kind, FETCH_CLIENT_SOCKET);
    quendra_dir_conf *child = fresh();
    // The child has chosen nothing yet and inherits socket. Once it is set to curl, merging the
    // same pair again gives curl.
    EXPECT_EQ(merge(c, child)->fetch_client_kind, FETCH_CLIENT_SOCKET);
    EXPECT_EQ(set_fetch_client_kind(&cmd, child, "curl"), nullptr);
    EXPECT_EQ(merge(c, child)->fetch_client_kind, FETCH_CLIENT_CURL);
}

}  // namespace
