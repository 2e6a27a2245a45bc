// An APR pool that lives as long as a test's scope: APR is set up first (the
// first caller does it; later calls only count), the pool goes at the end.
#ifndef APR_POOL_GUARD_H
#define APR_POOL_GUARD_H

#include <apr_general.h>
#include <apr_pools.h>

struct AprPool {
    apr_pool_t *p = nullptr;
    AprPool() {
        apr_initialize();
        apr_pool_create(&p, nullptr);
    }
    ~AprPool() {
        if (p) apr_pool_destroy(p);
    }
    AprPool(const AprPool &) = delete;
    AprPool &operator=(const AprPool &) = delete;
};

#endif
