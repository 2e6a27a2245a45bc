// Address policy of the module's own fetches: the default refusal by class,
// numeric spellings resolved as the fetch clients resolve them, allow
// entries, this server's own address, and the directive's error texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "apr_pool_guard.h"
#include "remote_policy.h"

namespace {

// A numeric address, port included, as a socket address.
sockaddr_storage numeric(const std::string &text, unsigned port = 80) {
    // Starts zeroed so that the fields not set below, such as the IPv6 flow and scope, stay zero.
    // Both pointers view the same storage, and the family written last decides which layout a
    // reader uses.
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        // Socket addresses hold the port in network byte order.
        in->sin_port = htons(static_cast<uint16_t>(port));
    } else if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
        // Marks the test as failed but goes on. The caller then gets an address whose family is
        // still zero.
        ADD_FAILURE() << "not numeric: " << text;
    }
    return ss;
}

// The result points into ss and is good only as long as ss lives, so the tests keep each address
// in a named variable.
const sockaddr *sa(const sockaddr_storage &ss) { return reinterpret_cast<const sockaddr *>(&ss); }

// One row of the classification table: an address numeric() can read, and the class expected for
// it.
struct ClassCase {
    const char *addr;
    fetch_addr_class cls;
};

TEST(FetchPolicy, ClassifiesAddresses) {
    const ClassCase cases[] = {
        {"8.8.8.8", ADDR_PUBLIC},
        {"93.184.216.34", ADDR_PUBLIC},
        {"127.0.0.1", ADDR_LOOPBACK},
        {"127.255.255.254", ADDR_LOOPBACK},
        {"10.1.2.3", ADDR_PRIVATE},
        {"172.16.0.1", ADDR_PRIVATE},
        {"172.31.255.255", ADDR_PRIVATE},
        {"172.32.0.1", ADDR_PUBLIC},
        {"172.15.255.255", ADDR_PUBLIC},
        {"192.168.1.1", ADDR_PRIVATE},
        {"192.169.0.1", ADDR_PUBLIC},
        {"100.64.0.1", ADDR_PRIVATE},
        {"100.127.255.255", ADDR_PRIVATE},
        {"100.128.0.1", ADDR_PUBLIC},
        {"100.63.255.255", ADDR_PUBLIC},
        {"169.254.169.254", ADDR_LINK_LOCAL},
        {"0.0.0.0", ADDR_UNSPECIFIED},
        {"0.1.2.3", ADDR_UNSPECIFIED},
        {"224.0.0.1", ADDR_MULTICAST},
        {"239.255.255.250", ADDR_MULTICAST},
        {"255.255.255.255", ADDR_BROADCAST},
        {"240.0.0.1", ADDR_RESERVED},
        {"192.0.0.8", ADDR_RESERVED},
        {"198.19.1.1", ADDR_RESERVED},
        {"::", ADDR_UNSPECIFIED},
        {"::1", ADDR_LOOPBACK},
        {"::7f00:1", ADDR_RESERVED},
        {"fe80::1", ADDR_LINK_LOCAL},
        {"febf:ffff::1", ADDR_LINK_LOCAL},
        {"fec0::1", ADDR_UNIQUE_LOCAL},
        {"fc00::1", ADDR_UNIQUE_LOCAL},
        {"fd12:3456::1", ADDR_UNIQUE_LOCAL},
        {"ff02::1", ADDR_MULTICAST},
        {"::ffff:127.0.0.1", ADDR_LOOPBACK},
        {"::ffff:10.0.0.1", ADDR_PRIVATE},
        {"::ffff:8.8.8.8", ADDR_PUBLIC},
        {"64:ff9b::7f00:1", ADDR_LOOPBACK},
        {"64:ff9b::a00:1", ADDR_PRIVATE},
        {"64:ff9b::808:808", ADDR_PUBLIC},
        {"64:ff9b:1::1", ADDR_RESERVED},
        {"2002:7f00:1::1", ADDR_LOOPBACK},
        {"2002:c0a8:101::1", ADDR_PRIVATE},
        {"2606:4700::1111", ADDR_PUBLIC},
        // Documentation and discard-only ranges: no host of the Internet.
        {"192.0.2.1", ADDR_RESERVED},
        {"198.51.100.200", ADDR_RESERVED},
        {"203.0.113.9", ADDR_RESERVED},
        {"192.0.3.1", ADDR_PUBLIC},
        {"198.51.101.1", ADDR_PUBLIC},
        {"203.0.114.1", ADDR_PUBLIC},
        {"2001:db8::1", ADDR_RESERVED},
        {"2001:db8:ffff::1", ADDR_RESERVED},
        {"2001:db9::1", ADDR_PUBLIC},
        {"100::1", ADDR_RESERVED},
        {"100:0:0:1::1", ADDR_PUBLIC},
        {"::ffff:192.0.2.1", ADDR_RESERVED},
        {"64:ff9b::c000:201", ADDR_RESERVED},
    };
    for (const ClassCase &c : cases) {
        const sockaddr_storage ss = numeric(c.addr);
        EXPECT_EQ(fetch_addr_classify(sa(ss)), c.cls)
            << c.addr << " is " << fetch_addr_class_name(fetch_addr_classify(sa(ss)));
    }
    // A family that is neither IPv4 nor IPv6 has no range to match. It must come out as unknown,
    // and unknown must be refused, so that a new kind of address is not let through by default.
    sockaddr_storage unix_addr{};
    unix_addr.ss_family = AF_UNIX;
    EXPECT_EQ(fetch_addr_classify(sa(unix_addr)), ADDR_UNKNOWN);
    EXPECT_FALSE(fetch_policy_allows(nullptr, "x", sa(unix_addr), nullptr));
}

// What a page may write as a host: once resolved as the fetch clients
// resolve it, every spelling of a loopback or private address is refused.
TEST(FetchPolicy, NumericSpellingsResolveToRefusedAddresses) {
    AprPool pool;
    const struct {
        const char *spelling;
        const char *addr;
    } cases[] = {
        {"2130706434", "127.0.0.2"},  {"0x7f.0.0.2", "127.0.0.2"}, {"127.2", "127.0.0.2"},
        {"0177.0.0.1", "127.0.0.1"},  {"0x7f000001", "127.0.0.1"}, {"017700000001", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.2"},   {"167772161", "10.0.0.1"},   {"::ffff:127.0.0.2", nullptr},
        {"::ffff:7f00:2", nullptr},   {"0:0:0:0:0:0:0:1", nullptr},
    };
    for (const auto &c : cases) {
        apr_sockaddr_t *found = nullptr;
        // An assertion, not an expectation, because the loop below needs a list to walk.
        // APR_UNSPEC leaves the family open, so one table serves IPv4 and IPv6 spellings.
        ASSERT_EQ(apr_sockaddr_info_get(&found, c.spelling, APR_UNSPEC, 80, 0, pool.p), APR_SUCCESS)
            << c.spelling;
        int n = 0;
        // A lookup can give several addresses linked through next. Each of them must be refused,
        // because a client may connect to any one of them.
        for (apr_sockaddr_t *a = found; a; a = a->next, ++n) {
            EXPECT_FALSE(fetch_policy_allows_apr(nullptr, c.spelling, a, nullptr)) << c.spelling;
            if (c.addr && a->family == APR_INET) {
                char *ip = nullptr;
                apr_sockaddr_ip_get(&ip, a);
                EXPECT_STREQ(ip, c.addr) << c.spelling;
            }
        }
        // With an empty list the loop above would check nothing and the row would pass.
        EXPECT_GT(n, 0) << c.spelling;
    }
}

// Builds a policy as repeated directives would, adding the arguments in order to a zeroed record.
// The order counts, since 'none' and other entries exclude each other. The pool is handed to each
// fetch_policy_add call, so it should outlive the policy returned. Errors are reported with EXPECT
// because a gtest ASSERT cannot be used in a function that returns a value.
fetch_policy make_policy(apr_pool_t *p, const std::vector<const char *> &args) {
    fetch_policy pol{};
    for (const char *a : args) {
        const char *err = fetch_policy_add(p, &pol, a);
        EXPECT_EQ(err, nullptr) << a << ": " << (err ? err : "");
    }
    return pol;
}

// One decision: the policy's entries, the host as the page names it, the address that host
// resolved to, and the expected answer.
struct AllowCase {
    std::vector<const char *> allow;  // empty: the default policy
    const char *host;
    const char *addr;
    bool allowed;
};

TEST(FetchPolicy, AllowEntries) {
    AprPool pool;
    const AllowCase cases[] = {
        {{}, "example.org", "93.184.216.34", true},
        {{}, "example.org", "127.0.0.1", false},
        {{}, "example.org", "2606:4700::1111", true},
        {{"127.0.0.0/8"}, "h", "127.0.0.2", true},
        {{"127.0.0.0/8"}, "h", "::ffff:127.0.0.2", true},
        {{"127.0.0.0/8"}, "h", "10.0.0.1", false},
        {{"127.0.0.0/8"}, "h", "::1", false},
        {{"127.0.0.0/8"}, "h", "8.8.8.8", true},
        {{"127.0.0.1"}, "h", "127.0.0.1", true},
        {{"127.0.0.1"}, "h", "127.0.0.2", false},
        {{"10.0.0.0/8", "192.168.0.0/16"}, "h", "192.168.7.7", true},
        {{"10.0.0.0/8", "192.168.0.0/16"}, "h", "10.9.9.9", true},
        {{"10.0.0.0/8", "192.168.0.0/16"}, "h", "172.16.0.1", false},
        {{"172.16.0.0/12"}, "h", "172.31.0.1", true},
        {{"172.16.0.0/12"}, "h", "172.32.0.1", true},  // public anyway
        {{"172.16.0.0/13"}, "h", "172.24.0.1", false},
        {{"::1"}, "h", "::1", true},
        {{"[::1]"}, "h", "::1", true},
        {{"fd00::/8"}, "h", "fd00:1::5", true},
        {{"fd00::/8"}, "h", "fc00::5", false},
        {{"::ffff:127.0.0.0/104"}, "h", "127.3.0.1", true},
        {{"0.0.0.0/0"}, "h", "127.0.0.1", true},
        {{"0.0.0.0/0"}, "h", "::1", false},
        {{"::/0"}, "h", "::1", true},
        {{"intranet.example"}, "intranet.example", "10.1.1.1", true},
        {{"intranet.example"}, "INTRANET.Example.", "10.1.1.1", true},
        {{"intranet.example"}, "[intranet.example]", "10.1.1.1", true},
        {{"intranet.example"}, "other.example", "10.1.1.1", false},
        {{"intranet.example"}, "a.intranet.example", "10.1.1.1", false},
        {{".corp.example"}, "wiki.corp.example", "10.1.1.1", true},
        {{".corp.example"}, "corp.example", "10.1.1.1", true},
        {{".corp.example"}, "xcorp.example", "10.1.1.1", false},
        {{"none"}, "example.org", "93.184.216.34", false},
    };
    for (const AllowCase &c : cases) {
        fetch_policy pol = make_policy(pool.p, c.allow);
        const sockaddr_storage ss = numeric(c.addr);
        // An empty row passes a null policy, which is how the default is expressed, so the record
        // built above goes unused there. The last argument is null, so no address counts as this
        // server's own.
        EXPECT_EQ(fetch_policy_allows(c.allow.empty() ? nullptr : &pol, c.host, sa(ss), nullptr),
                  c.allowed)
            << (c.allow.empty() ? "(default)" : c.allow[0]) << " " << c.host << " " << c.addr;
    }
}

TEST(FetchPolicy, ThisServersOwnAddressIsRefused) {
    AprPool pool;
    apr_sockaddr_t *self = nullptr;
    // The server's own address is a pair of address and port; the variants below change one part
    // at a time.
    ASSERT_EQ(apr_sockaddr_info_get(&self, "127.0.0.1", APR_INET, 8080, 0, pool.p), APR_SUCCESS);
    const sockaddr_storage same = numeric("127.0.0.1", 8080);
    // The same endpoint as an AF_INET6 address. Comparing families or raw bytes would miss it and
    // let the server fetch from itself.
    const sockaddr_storage mapped = numeric("::ffff:127.0.0.1", 8080);
    const sockaddr_storage other_port = numeric("127.0.0.1", 8081);
    const sockaddr_storage other_host = numeric("127.0.0.2", 8080);
    // Never the server itself, not even where the policy allows its network.
    fetch_policy loopback = make_policy(pool.p, {"127.0.0.0/8"});
    const fetch_policy *policies[] = {nullptr, &loopback};
    for (const fetch_policy *p : policies) {
        EXPECT_FALSE(fetch_policy_allows(p, "localhost", sa(same), self));
        EXPECT_FALSE(fetch_policy_allows(p, "localhost", sa(mapped), self));
    }
    // Another port is not the server itself, so the ordinary rules decide: loopback is refused by
    // default and allowed once its network is named.
    EXPECT_FALSE(fetch_policy_allows(nullptr, "localhost", sa(other_port), self));
    EXPECT_TRUE(fetch_policy_allows(&loopback, "localhost", sa(other_port), self));
    EXPECT_TRUE(fetch_policy_allows(&loopback, "localhost", sa(other_host), self));
    // Through the forward proxy, whose rules decided, this server is allowed.
    EXPECT_TRUE(fetch_policy_allows(nullptr, "localhost", sa(same), self, true));
    EXPECT_FALSE(fetch_policy_allows(nullptr, "localhost", sa(other_port), self, true));
    // Off means off, for this server too.
    fetch_policy none = make_policy(pool.p, {"none"});
    EXPECT_FALSE(fetch_policy_allows(&none, "localhost", sa(same), self));
    EXPECT_FALSE(fetch_policy_allows(&none, "localhost", sa(same), self, true));
    // Only the policy holding 'none' reads as off here; a null policy means the default rules,
    // which still allow fetches.
    EXPECT_FALSE(fetch_policy_on(&none));
    EXPECT_TRUE(fetch_policy_on(nullptr));
}

// Every listener of the server and the machine's own addresses: a
// listener is refused whatever the policy allows, names included; another
// port of an own address only where the policy names the address.
TEST(FetchPolicy, EveryDoorOfThisServerIsRefused) {
    AprPool pool;
    fetch_doors doors{};
    apr_sockaddr_t *a = nullptr;
    ASSERT_EQ(apr_sockaddr_info_get(&a, "127.0.0.1", APR_INET, 8080, 0, pool.p), APR_SUCCESS);
    fetch_doors_add(pool.p, &doors, a, 0);
    ASSERT_EQ(apr_sockaddr_info_get(&a, "127.0.0.3", APR_INET, 1, 0, pool.p), APR_SUCCESS);
    fetch_doors_add(pool.p, &doors, a, 9443);  // a virtual host's address and port
    ASSERT_EQ(apr_sockaddr_info_get(&a, "0.0.0.0", APR_INET, 8000, 0, pool.p), APR_SUCCESS);
    fetch_doors_add(pool.p, &doors, a, 0);  // a wildcard listener
    ASSERT_EQ(apr_sockaddr_info_get(&a, "::", APR_INET6, 8001, 0, pool.p), APR_SUCCESS);
    fetch_doors_add(pool.p, &doors, a, 0);
    fetch_doors_add(pool.p, &doors, a, 0);  // once is enough
    // Five additions with one repeated leave four doors.
    EXPECT_EQ(doors.n, 4);
    // The machine's own public address, as an interface would give it.
    doors.n_own = 1;
    doors.cap_own = 1;
    fetch_door own{};
    // The family is the number 4 here, not AF_INET, and the address bytes are in network order, 93
    // first.
    own.family = 4;
    const unsigned char pub[4] = {93, 184, 216, 34};
    memcpy(own.addr, pub, 4);
    doors.own = &own;

    const fetch_policy everything = make_policy(pool.p, {"0.0.0.0/0", "::/0", "localhost", "intranet.example"});
    const fetch_policy loopback = make_policy(pool.p, {"127.0.0.0/8"});
    const fetch_policy own_named = make_policy(pool.p, {"93.184.216.34"});
    const struct {
        const char *addr;
        unsigned port;
        const fetch_policy *policy;
        const char *host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", 8080, &everything, "localhost", false},
        {"::ffff:127.0.0.1", 8080, &everything, "localhost", false},
        {"127.0.0.3", 9443, &everything, "intranet.example", false},
        {"127.0.0.3", 9444, &loopback, "x", true},
        {"127.0.0.9", 8000, &everything, "x", false},   // the wildcard listener answers every loopback address
        {"93.184.216.34", 8000, &everything, "x", false},  // and the machine's own address
        {"93.184.216.35", 8000, &everything, "x", true},   // not this machine
        {"::1", 8001, &everything, "x", false},
        {"127.0.0.1", 8081, &loopback, "x", true},
        // Another port of the machine's own public address: not public.
        {"93.184.216.34", 443, nullptr, "x", false},
        {"93.184.216.34", 443, &everything, "intranet.example", true},  // its network named
        {"93.184.216.34", 443, &own_named, "x", true},
        {"93.184.216.34", 443, &loopback, "x", false},
    };
    for (const auto &c : cases) {
        const sockaddr_storage ss = numeric(c.addr, c.port);
        // The single own address is null in these calls, so a refusal of a listener can come only
        // from doors.
        EXPECT_EQ(fetch_policy_allows(c.policy, c.host, sa(ss), nullptr, false, &doors), c.allowed)
            << c.addr << ":" << c.port;
        // A connection to itself allowed by the caller does not open a listener.
        if (!c.allowed) {
            EXPECT_FALSE(fetch_policy_allows(c.policy, c.host, sa(ss), nullptr, true, &doors));
        }
    }
    // A name alone does not open the machine's other ports either.
    const fetch_policy by_name = make_policy(pool.p, {"www.example"});
    const sockaddr_storage own443 = numeric("93.184.216.34", 443);
    // In AllowEntries a matching name was enough to open 10.1.1.1. For an address of this machine
    // it is not, since whoever controls the name's records could point it here.
    EXPECT_FALSE(fetch_policy_allows(&by_name, "www.example", sa(own443), nullptr, false, &doors));
}

TEST(FetchPolicy, DirectiveErrors) {
    AprPool pool;
    const struct {
        std::vector<const char *> before;
        const char *arg;
        const char *message;  // a part of the error text; null: accepted
    } cases[] = {
        {{}, "127.0.0.0/8", nullptr},
        {{}, "0.0.0.0/0", nullptr},
        {{}, "::/0", nullptr},
        {{}, "fd00::/8", nullptr},
        {{}, "[::1]", nullptr},
        {{}, "example.org", nullptr},
        {{}, "example.org.", nullptr},
        {{}, ".example.org", nullptr},
        {{}, "origin_2.test", nullptr},
        {{}, "none", nullptr},
        {{}, "10.0.0.0/33", "prefix length must be a number from 0 to 32"},
        {{}, "::1/129", "from 0 to 128"},
        {{}, "10.0.0.0/", "prefix length"},
        {{}, "10.0.0.0/x8", "prefix length"},
        {{}, "::ffff:127.0.0.0/64", "from 0 to 128"},
        {{}, "10.1.2.3/8", "bits set past its prefix length (the network would be 10.0.0.0/8)"},
        {{}, "192.168.1.0/16", "would be 192.168.0.0/16"},
        {{}, "10.0.0/8", "'10.0.0' is not an IPv4 or IPv6 address"},
        {{}, "127.1", "not an address in standard form"},
        {{}, "2130706434", "not an address in standard form"},
        {{}, "0x7f.0.0.1", "not an address in standard form"},
        {{}, "0x7f000001", "not an address in standard form"},
        {{}, "*.example.org", "no wildcards"},
        {{}, "exa mple.org", "neither a network"},
        {{}, "http://example.org/", "is a URL; name its host"},
        {{}, "a..b", "not a host name"},
        {{}, "", "empty"},
        {{"10.0.0.0/8"}, "none", "cannot be combined"},
        {{"none"}, "10.0.0.0/8", "cannot follow 'none'"},
    };
    for (const auto &c : cases) {
        // The earlier entries must all be accepted; make_policy reports it if one is not.
        fetch_policy pol = make_policy(pool.p, c.before);
        const char *err = fetch_policy_add(pool.p, &pol, c.arg);
        if (!c.message) {
            EXPECT_EQ(err, nullptr) << c.arg << ": " << err;
            continue;
        }
        // Stops the test here, because the lines below build a std::string from err, which must
        // not be null.
        ASSERT_NE(err, nullptr) << c.arg;
        // The directive's name has to be in each message, and the row's own text is matched as a
        // part, so the rest of the wording may change.
        EXPECT_NE(std::string(err).find("QuendraFetchAllow: "), std::string::npos) << err;
        EXPECT_NE(std::string(err).find(c.message), std::string::npos) << c.arg << ": " << err;
    }
}

}  // namespace
