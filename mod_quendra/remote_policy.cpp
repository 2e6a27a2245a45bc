// Address policy of the module's own fetches.
#include "remote_policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

#include "apr_strings.h"

namespace {

// An address reduced to what the policy looks at. An IPv4-mapped IPv6
// address is its IPv4 address: the kernel connects to that.
struct net_addr {
    // Zero marks a missing address or a family other than the two handled. It matches no row and
    // no allow entry, so classify calls it unknown and fetch_policy_allows refuses it.
    unsigned char family;  // 4, 6, or 0 when unknown
    // In network byte order. IPv4 uses the first four bytes and leaves the rest zero.
    unsigned char b[16];
    unsigned port;
};

// The first 96 bits of ::ffff:0:0/96. Both socket addresses and configured addresses are tested
// against it, so the two sides reach in_net in the same reduced form.
constexpr unsigned char V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The family field decides which structure sa is read as, so the storage behind sa must be large
// enough for the family it states. A null sa gives family 0.
net_addr to_net_addr(const sockaddr *sa) {
    net_addr a{};
    if (!sa) return a;
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        a.family = 4;
        memcpy(a.b, &in->sin_addr, 4);
        a.port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        const auto *raw = reinterpret_cast<const unsigned char *>(&in6->sin6_addr);
        a.port = ntohs(in6->sin6_port);
        if (memcmp(raw, V4_MAPPED, sizeof V4_MAPPED) == 0) {
            a.family = 4;
            memcpy(a.b, raw + 12, 4);
        } else {
            a.family = 6;
            memcpy(a.b, raw, 16);
        }
    }
    return a;
}

// True when the first bits of a equal those of prefix. The families must agree first, since a
// 4-byte and a 16-byte address can share leading bytes by chance. A length of 0 matches every
// address of the family.
bool in_net(const net_addr &a, unsigned char family, const unsigned char *prefix, unsigned bits) {
    if (a.family != family) return false;
    const unsigned whole = bits / 8;
    if (memcmp(a.b, prefix, whole) != 0) return false;
    const unsigned rest = bits % 8;
    // Leaving here for whole-byte lengths also keeps the last step inside the array: with 128
    // bits, whole is 16, one past the end of b.
    if (!rest) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a.b[whole] & mask) == (prefix[whole] & mask);
}

struct class_row {
    unsigned char family;
    unsigned char bits;
    unsigned char prefix[16];
    fetch_addr_class cls;
};

// First match wins: the exact rows stand before the ranges that hold them.
constexpr class_row V4_ROWS[] = {
    {4, 8, {0}, ADDR_UNSPECIFIED},
    {4, 8, {10}, ADDR_PRIVATE},
    {4, 10, {100, 64}, ADDR_PRIVATE},
    {4, 8, {127}, ADDR_LOOPBACK},
    {4, 16, {169, 254}, ADDR_LINK_LOCAL},
    {4, 12, {172, 16}, ADDR_PRIVATE},
    {4, 24, {192, 0, 0}, ADDR_RESERVED},
    // Documentation ranges: no host of the Internet has them, an internal
    // network may.
    {4, 24, {192, 0, 2}, ADDR_RESERVED},
    {4, 24, {198, 51, 100}, ADDR_RESERVED},
    {4, 24, {203, 0, 113}, ADDR_RESERVED},
    {4, 16, {192, 168}, ADDR_PRIVATE},
    {4, 15, {198, 18}, ADDR_RESERVED},
    {4, 4, {224}, ADDR_MULTICAST},
    {4, 32, {255, 255, 255, 255}, ADDR_BROADCAST},
    {4, 4, {240}, ADDR_RESERVED},
};

constexpr class_row V6_ROWS[] = {
    {6, 128, {0}, ADDR_UNSPECIFIED},
    {6, 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ADDR_LOOPBACK},
    // The deprecated IPv4-compatible form; nothing legitimate uses it.
    {6, 96, {0}, ADDR_RESERVED},
    {6, 10, {0xfe, 0x80}, ADDR_LINK_LOCAL},
    {6, 10, {0xfe, 0xc0}, ADDR_UNIQUE_LOCAL},
    {6, 7, {0xfc}, ADDR_UNIQUE_LOCAL},
    {6, 8, {0xff}, ADDR_MULTICAST},
    // Local-use NAT64 prefixes translate to whatever the operator chose.
    {6, 48, {0, 0x64, 0xff, 0x9b, 0, 1}, ADDR_RESERVED},
    // Discard-only and documentation.
    {6, 64, {0x01, 0x00}, ADDR_RESERVED},
    {6, 32, {0x20, 0x01, 0x0d, 0xb8}, ADDR_RESERVED},
};

constexpr unsigned char NAT64_PREFIX[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

// Anything that no row claims is public, so a range missing from the tables is open by default. A
// family that is neither 4 nor 6 is unknown, not public.
fetch_addr_class classify(const net_addr &a) {
    if (a.family == 4) {
        for (const class_row &r : V4_ROWS)
            if (in_net(a, 4, r.prefix, r.bits)) return r.cls;
        return ADDR_PUBLIC;
    }
    if (a.family != 6) return ADDR_UNKNOWN;
    for (const class_row &r : V6_ROWS)
        if (in_net(a, 6, r.prefix, r.bits)) return r.cls;
    // Forms that carry an IPv4 address which a gateway connects to: the
    // well-known NAT64 prefix and 6to4. They are what that address is.
    net_addr v4{};
    v4.family = 4;
    if (memcmp(a.b, NAT64_PREFIX, sizeof NAT64_PREFIX) == 0) {
        memcpy(v4.b, a.b + 12, 4);
        return classify(v4);
    }
    if (a.b[0] == 0x20 && a.b[1] == 0x02) {
        memcpy(v4.b, a.b + 2, 4);
        return classify(v4);
    }
    return ADDR_PUBLIC;
}

// ASCII only and independent of the locale, so host names compare the same under any server
// setting.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool eq_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The host as the policy compares it: without IPv6 brackets and without a
// final dot.
std::string_view bare_host(const char *host) {
    // The result is a view into host, so host must outlive it. Null becomes an empty view, which
    // name_matches refuses.
    std::string_view h(host ? host : "");
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    return h;
}

// The entry's first character selects the kind of match: without a leading dot the whole name must
// be equal, ignoring case.
bool name_matches(const char *entry, std::string_view host) {
    std::string_view e(entry);
    if (e.empty() || host.empty()) return false;
    if (e.front() != '.') return eq_nocase(e, host);
    // ".example.org": the domain itself and every name under it.
    const std::string_view domain = e.substr(1);
    if (eq_nocase(domain, host)) return true;
    return host.size() > e.size() && eq_nocase(e, host.substr(host.size() - e.size()));
}

// Address and port must both agree, so another service on the same machine is not taken for this
// server. Both sides go through to_net_addr, so a mapped and a plain spelling of one IPv4 address
// are equal.
bool same_address(const net_addr &a, const apr_sockaddr_t *self) {
    if (!self) return false;
    const net_addr s = to_net_addr(reinterpret_cast<const sockaddr *>(&self->sa));
    if (!s.family || s.family != a.family || s.port != a.port) return false;
    return memcmp(a.b, s.b, a.family == 4 ? 4 : 16) == 0;
}

fetch_door to_door(const net_addr &a, unsigned port) {
    fetch_door d{};
    d.family = a.family;
    d.port = static_cast<unsigned short>(port);
    memcpy(d.addr, a.b, 16);
    static const unsigned char zero[16] = {};
    d.any = memcmp(a.b, zero, a.family == 4 ? 4 : 16) == 0;
    return d;
}

bool same_bytes(const fetch_door &d, const net_addr &a) {
    return d.family == a.family && memcmp(d.addr, a.b, a.family == 4 ? 4 : 16) == 0;
}

void push_door(apr_pool_t *p, fetch_door **arr, int *n, int *cap, const fetch_door &d) {
    for (int i = 0; i < *n; ++i)
        if (memcmp(&(*arr)[i], &d, sizeof d) == 0) return;
    if (*n == *cap) {
        const int grown = *cap ? *cap * 2 : 8;
        auto *na = static_cast<fetch_door *>(apr_pcalloc(p, sizeof(fetch_door) * static_cast<size_t>(grown)));
        if (*n) memcpy(na, *arr, sizeof(fetch_door) * static_cast<size_t>(*n));
        *arr = na;
        *cap = grown;
    }
    (*arr)[(*n)++] = d;
}

// One of the machine's own addresses: an interface's, or loopback, which a
// listener on the unspecified address also answers.
bool own_address(const fetch_doors *d, const net_addr &a) {
    if (classify(a) == ADDR_LOOPBACK) return true;
    for (int i = 0; i < d->n_own; ++i)
        if (same_bytes(d->own[i], a)) return true;
    return false;
}

// The connection would reach one of this server's listeners.
bool at_door(const fetch_doors *d, const net_addr &a) {
    if (!d) return false;
    for (int i = 0; i < d->n; ++i) {
        const fetch_door &l = d->doors[i];
        if (l.port != a.port) continue;
        if (l.any ? own_address(d, a) : same_bytes(l, a)) return true;
    }
    return false;
}

bool own_interface(const fetch_doors *d, const net_addr &a) {
    if (!d) return false;
    for (int i = 0; i < d->n_own; ++i)
        if (same_bytes(d->own[i], a)) return true;
    return false;
}

// Parses an IPv4 dotted quad or an IPv6 address (brackets allowed).
bool parse_address(apr_pool_t *p, std::string_view text, fetch_net *net) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // inet_pton needs a terminated string, and text may be a slice of a longer argument, such as
    // the part before a slash.
    const char *s = apr_pstrmemdup(p, text.data(), text.size());
    if (inet_pton(AF_INET, s, net->addr) == 1) {
        net->family = 4;
        net->bits = 32;
        return true;
    }
    if (inet_pton(AF_INET6, s, net->addr) == 1) {
        // An allowed IPv4-mapped address allows that IPv4 address.
        if (memcmp(net->addr, V4_MAPPED, sizeof V4_MAPPED) == 0) {
            // The IPv4 part moves to the front, where in_net looks for it, and the rest is
            // cleared. A caller that needs to know the address was written in mapped form must
            // look at the text, as fetch_policy_add does.
            memmove(net->addr, net->addr + 12, 4);
            memset(net->addr + 4, 0, 12);
            net->family = 4;
            net->bits = 32;
        } else {
            net->family = 6;
            net->bits = 128;
        }
        return true;
    }
    return false;
}

bool host_bits_clear(const fetch_net &n) {
    const unsigned len = n.family == 4 ? 4 : 16;
    for (unsigned i = 0; i < len; ++i) {
        const unsigned first_bit = i * 8;
        unsigned char keep;
        if (first_bit + 8 <= n.bits) keep = 0xff;
        else if (first_bit >= n.bits) keep = 0;
        else keep = static_cast<unsigned char>(0xff << (8 - (n.bits - first_bit)));
        if (n.addr[i] & static_cast<unsigned char>(~keep)) return false;
    }
    return true;
}

void clear_host_bits(fetch_net &n) {
    const unsigned len = n.family == 4 ? 4 : 16;
    for (unsigned i = 0; i < len; ++i) {
        const unsigned first_bit = i * 8;
        if (first_bit >= n.bits) n.addr[i] = 0;
        else if (first_bit + 8 > n.bits)
            n.addr[i] &= static_cast<unsigned char>(0xff << (8 - (n.bits - first_bit)));
    }
}

const char *format_net(apr_pool_t *p, const fetch_net &n) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(n.family == 4 ? AF_INET : AF_INET6, n.addr, text, sizeof text);
    return apr_psprintf(p, "%s/%u", text, static_cast<unsigned>(n.bits));
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A host name as a resolver takes it: letters, digits, "-" and "_" in labels
// of 1 to 63 bytes, 253 bytes in all. A last label of digits only is refused:
// resolvers read such names ("127.1", "2130706434", "0x7f.1") as numbers.
const char *check_host_name(apr_pool_t *p, std::string_view name, const char *arg) {
    if (name.empty() || name.size() > 253)
        return apr_psprintf(p, "QuendraFetchAllow: '%s' is not a host name", arg);
    size_t label = 0;
    bool last_all_digits = true;
    // The loop runs one step past the last character so that the end of the name closes the final
    // label just as a dot does.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (label == 0 || label > 63)
                return apr_psprintf(p, "QuendraFetchAllow: '%s' is not a host name (empty or "
                                       "overlong label)", arg);
            // The digits flag restarts at each dot but not at the end, so after the loop it
            // describes the last label alone: "10.example" passes, "example.10" is refused.
            if (i < name.size()) {
                label = 0;
                last_all_digits = true;
            }
            continue;
        }
        const char c = name[i];
        const bool alnum = is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z');
        if (!alnum && c != '-' && c != '_')
            return apr_psprintf(p, "QuendraFetchAllow: '%s' is neither a network (such as "
                                   "10.0.0.0/8 or fd00::/8), an address, nor a host name", arg);
        if (!is_digit(c)) last_all_digits = false;
        ++label;
    }
    // A lone label such as "0x7f000001" contains an x, so the all-digits test does not see it as a
    // number.
    const bool hex_number = name.find('.') == std::string_view::npos && name.size() > 2 &&
                            name[0] == '0' && lower(name[1]) == 'x';
    if (last_all_digits || hex_number)
        return apr_psprintf(p, "QuendraFetchAllow: '%s' is not an address in standard form; "
                               "write IPv4 addresses as four decimal numbers (127.0.0.1), or a "
                               "network (127.0.0.0/8)", arg);
    return nullptr;
}

}  // namespace

// Adds to policy only once the whole argument has been accepted; each error return leaves policy
// as it was. "none" and allow entries exclude each other in either order, while repeating "none"
// does no harm.
const char *fetch_policy_add(apr_pool_t *p, fetch_policy *policy, const char *arg) {
    std::string_view a(arg ? arg : "");
    if (a == "none") {
        if (policy->allow)
            return "QuendraFetchAllow: 'none' turns the module's own fetches off and cannot be "
                   "combined with networks or host names";
        policy->off = 1;
        return nullptr;
    }
    if (policy->off)
        return apr_psprintf(p, "QuendraFetchAllow: '%s' cannot follow 'none', which turns the "
                               "module's own fetches off", arg);
    if (a.empty()) return "QuendraFetchAllow: empty argument";

    // Tested before the slash is looked for, since the slashes of a URL would otherwise lead to a
    // misleading message about a bad network address.
    if (a.find("://") != std::string_view::npos)
        return apr_psprintf(p, "QuendraFetchAllow: '%s' is a URL; name its host or network only",
                            arg);

    // Zeroed memory leaves name null, which is what marks an entry as a network. After an error
    // the entry stays unlinked and goes with the pool.
    auto *entry = static_cast<fetch_allow *>(apr_pcalloc(p, sizeof(fetch_allow)));
    const size_t slash = a.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view addr = a.substr(0, slash);
        const std::string_view bits = a.substr(slash + 1);
        if (!parse_address(p, addr, &entry->net))
            return apr_psprintf(p, "QuendraFetchAllow: '%s': '%s' is not an IPv4 or IPv6 address "
                                   "in standard form", arg, apr_pstrmemdup(p, addr.data(), addr.size()));
        const unsigned max = entry->net.family == 4 ? 32 : 128;
        // A mapped IPv6 network names IPv4 addresses: its length counts from bit 96.
        const bool mapped = entry->net.family == 4 && addr.find(':') != std::string_view::npos;
        unsigned n = 0;
        bool ok = !bits.empty() && bits.size() <= 3;
        for (char c : bits) {
            if (!is_digit(c)) ok = false;
            else n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (mapped) {
            if (n < 96) ok = false;
            else n -= 96;
        }
        if (!ok || n > max)
            return apr_psprintf(p, "QuendraFetchAllow: '%s': the prefix length must be a number "
                                   "from 0 to %u", arg, mapped ? 128u : max);
        entry->net.bits = static_cast<unsigned char>(n);
        if (!host_bits_clear(entry->net)) {
            fetch_net fixed = entry->net;
            clear_host_bits(fixed);
            return apr_psprintf(p, "QuendraFetchAllow: '%s' has bits set past its prefix length "
                                   "(the network would be %s)", arg, format_net(p, fixed));
        }
    } else if (!parse_address(p, a, &entry->net)) {
        std::string_view name = a;
        // Drops the final dot, as bare_host does for the URL's host, so that the two can match. A
        // lone "." is kept and then fails as an empty name.
        if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
        const bool domain = name.front() == '.';
        if (name.find('*') != std::string_view::npos)
            return apr_psprintf(p, "QuendraFetchAllow: '%s': no wildcards; a name with a leading "
                                   "dot (.example.org) allows a domain and every name under it", arg);
        // The leading dot of a domain entry is left out of the check, where it would count as an
        // empty label, but stays in the stored name, where name_matches relies on it.
        if (const char *err = check_host_name(p, domain ? name.substr(1) : name, arg)) return err;
        char *lowered = apr_pstrmemdup(p, name.data(), name.size());
        for (char *c = lowered; *c; ++c) *c = lower(*c);
        entry->name = lowered;
    }
    // Entries go in at the head. Their order has no effect on the outcome, since each one can only
    // allow.
    entry->next = policy->allow;
    policy->allow = entry;
    return nullptr;
}

fetch_addr_class fetch_addr_classify(const sockaddr *sa) { return classify(to_net_addr(sa)); }

// Returns constant strings that need no freeing. The switch has no default, so a value outside the
// enumeration also ends as "unknown".
const char *fetch_addr_class_name(fetch_addr_class c) {
    switch (c) {
    case ADDR_PUBLIC: return "public";
    case ADDR_LOOPBACK: return "loopback";
    case ADDR_PRIVATE: return "private";
    case ADDR_LINK_LOCAL: return "link-local";
    case ADDR_UNIQUE_LOCAL: return "unique-local";
    case ADDR_UNSPECIFIED: return "unspecified";
    case ADDR_MULTICAST: return "multicast";
    case ADDR_BROADCAST: return "broadcast";
    case ADDR_RESERVED: return "reserved";
    case ADDR_UNKNOWN: break;
    }
    return "unknown";
}

// With no policy there are no entries, so no name is allowed; that alone does not refuse the
// fetch, as fetch_policy_allows goes on to judge the address.
bool fetch_policy_allows_name(const fetch_policy *policy, const char *host) {
    if (!policy || policy->off) return false;
    const std::string_view h = bare_host(host);
    for (const fetch_allow *e = policy->allow; e; e = e->next)
        if (e->name && name_matches(e->name, h)) return true;
    return false;
}

void fetch_doors_add(apr_pool_t *p, fetch_doors *d, const apr_sockaddr_t *sa, unsigned port) {
    for (; sa; sa = sa->next) {
        const net_addr a = to_net_addr(reinterpret_cast<const sockaddr *>(&sa->sa));
        if (!a.family) continue;
        push_door(p, &d->doors, &d->n, &d->cap, to_door(a, port ? port : a.port));
    }
}

bool fetch_at_door(const fetch_doors *d, const sockaddr *sa) { return at_door(d, to_net_addr(sa)); }

void fetch_doors_add_interfaces(apr_pool_t *p, fetch_doors *d) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        const net_addr a = to_net_addr(i->ifa_addr);
        if (a.family) push_door(p, &d->own, &d->n_own, &d->cap_own, to_door(a, 0));
    }
    freeifaddrs(list);
}

bool fetch_policy_allows(const fetch_policy *policy, const char *host, const sockaddr *sa,
                         const apr_sockaddr_t *self, bool self_allowed, const fetch_doors *doors) {
    if (policy && policy->off) return false;
    const net_addr a = to_net_addr(sa);
    if (!a.family) return false;
    // Every listener of this server is this server: a connection there would
    // pass its access rules as the server itself, whatever the policy
    // allows, also under a name the policy names.
    if (at_door(doors, a)) return false;
    // This server's documents are read by subrequests, with the client's own
    // rights; a connection of the server to itself would pass access rules
    // such as Require ip as the server. Through the forward proxy, whose
    // rules have let the client ask for the target, it is what the proxy
    // itself would do.
    if (same_address(a, self)) return self_allowed;
    if (policy)
        for (const fetch_allow *e = policy->allow; e; e = e->next)
            if (!e->name && in_net(a, e->net.family, e->net.addr, e->net.bits)) return true;
    // The machine's own addresses, public or not, lead to its other
    // services: only where the policy names the address.
    if (own_interface(doors, a)) return false;
    if (host && fetch_policy_allows_name(policy, host)) return true;
    return classify(a) == ADDR_PUBLIC;
}
