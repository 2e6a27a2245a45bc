// Address policy of the module's own fetches: which addresses a fetch may
// connect to. Checked on the address actually connected to, after the name
// is resolved, so that numeric spellings of an address and names that
// resolve to the network behind the server are caught alike.
//
// APR and the socket headers only: no httpd types.
#ifndef QUENDRA_REMOTE_POLICY_H
#define QUENDRA_REMOTE_POLICY_H

#include <cstdint>

#include <sys/socket.h>

#include "apr_network_io.h"
#include "apr_pools.h"

// What an address is, as far as the default refusal goes. ADDR_PUBLIC is
// the only class a fetch reaches without an allow entry.
enum fetch_addr_class : int {
    ADDR_PUBLIC = 0,
    ADDR_LOOPBACK,
    ADDR_PRIVATE,       // 10/8, 172.16/12, 192.168/16, 100.64/10 (shared address space)
    ADDR_LINK_LOCAL,    // 169.254/16, fe80::/10
    ADDR_UNIQUE_LOCAL,  // fc00::/7, and fec0::/10 (the site-local range it replaced)
    ADDR_UNSPECIFIED,   // 0.0.0.0/8, ::
    ADDR_MULTICAST,     // 224/4, ff00::/8
    ADDR_BROADCAST,     // 255.255.255.255
    ADDR_RESERVED,      // 240/4, 192.0.0/24, 198.18/15, ::/96, 64:ff9b:1::/48, 100::/64,
                        // and the documentation ranges 192.0.2/24, 198.51.100/24,
                        // 203.0.113/24, 2001:db8::/32
    ADDR_UNKNOWN,       // not an IPv4 or IPv6 address
};

// One allowed network: the first bits of addr (4 bytes for IPv4, 16 for IPv6).
struct fetch_net {
    unsigned char family;  // 4 or 6
    unsigned char bits;
    unsigned char addr[16];
};

// One QuendraFetchAllow entry: a network, or a host name (lower case; a
// leading dot names a domain and every name under it).
struct fetch_allow {
    fetch_allow *next;
    const char *name;  // null for a network
    fetch_net net;
};

struct fetch_policy {
    fetch_allow *allow;  // newest first
    int off;             // "none": the module fetches nothing at all
};

// This server's own doors, server-wide: every address and port it listens
// on (a listener on the unspecified address: its port on every address of
// this machine), and the machine's own interface addresses (port 0).
struct fetch_door {
    unsigned char family;  // 4 or 6
    bool any;              // a wildcard listener: every local address
    unsigned short port;
    unsigned char addr[16];
};
struct fetch_doors {
    fetch_door *doors;  // listeners
    int n, cap;
    fetch_door *own;    // interface addresses
    int n_own, cap_own;
};
// Adds a listener (sa's address, and port, or sa's own port when 0).
void fetch_doors_add(apr_pool_t *p, fetch_doors *d, const apr_sockaddr_t *sa, unsigned port);
// Whether a connection to sa would reach one of the listeners.
bool fetch_at_door(const fetch_doors *d, const sockaddr *sa);
// Adds the machine's interface addresses (getifaddrs).
void fetch_doors_add_interfaces(apr_pool_t *p, fetch_doors *d);

// Adds one directive argument ("none", a network in CIDR form, a single
// address, or a host name) to policy. Returns null, or an error text from p.
const char *fetch_policy_add(apr_pool_t *p, fetch_policy *policy, const char *arg);

// The class of an IPv4 or IPv6 socket address (IPv4-mapped IPv6 as IPv4).
fetch_addr_class fetch_addr_classify(const sockaddr *sa);
const char *fetch_addr_class_name(fetch_addr_class c);

// Whether the URL's host name is allowed by name (an allow entry names it).
bool fetch_policy_allows_name(const fetch_policy *policy, const char *host);

// Whether a fetch of a URL whose host is host may connect to sa. policy null
// means the default policy (public addresses only). self, when given, is this
// server's own address: a fetch to exactly that address and port is refused
// whatever the policy says, or with self_allowed allowed whatever it says
// (except that a policy that is off allows nothing).
// doors: a fetch to any of this server's listeners is refused whatever the
// policy says; one to another port of the machine's own addresses only
// where the policy names that address (a network or a single address).
bool fetch_policy_allows(const fetch_policy *policy, const char *host, const sockaddr *sa,
                         const apr_sockaddr_t *self, bool self_allowed = false,
                         const fetch_doors *doors = nullptr);

// The same for an APR address (the socket client's lookups).
inline bool fetch_policy_allows_apr(const fetch_policy *policy, const char *host,
                                    const apr_sockaddr_t *sa, const apr_sockaddr_t *self,
                                    bool self_allowed = false, const fetch_doors *doors = nullptr) {
    return sa && fetch_policy_allows(policy, host, reinterpret_cast<const sockaddr *>(&sa->sa), self,
                                     self_allowed, doors);
}

// What a fetch may connect to: the policy and this server's own address.
struct fetch_rules {
    const fetch_policy *policy;   // null: the default policy
    const apr_sockaddr_t *self;   // or null
    bool self_allowed;            // self allowed rather than refused
    const fetch_doors *doors = nullptr;  // this server's listeners, or null
};

// Whether the policy lets the module fetch anything at all.
inline bool fetch_policy_on(const fetch_policy *policy) { return !policy || !policy->off; }

#endif  // QUENDRA_REMOTE_POLICY_H
