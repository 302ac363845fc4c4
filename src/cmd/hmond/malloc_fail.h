/*
 * Scopes of JSON allocations that a test build can make fail
 * (HMOND_MALLOC_FAIL_SCOPE, see malloc_fail.cpp). Internal to hmond.
 */
#ifndef HMOND_MALLOC_FAIL_H
#define HMOND_MALLOC_FAIL_H

typedef enum hmond_alloc_scope {
    HMOND_ALLOC_SCOPE_NONE = 0,
    HMOND_ALLOC_SCOPE_CONFIG,     /* loading the configuration file */
    HMOND_ALLOC_SCOPE_SNAPSHOTS,  /* loading a snapshot file */
    HMOND_ALLOC_SCOPE_WORKERS     /* a worker thread */
} hmond_alloc_scope_t;

/* Marks the calling thread's allocations as of one scope while it lives. */
class malloc_fail_scope {
public:
    explicit malloc_fail_scope(hmond_alloc_scope_t scope);
    ~malloc_fail_scope();
    malloc_fail_scope(const malloc_fail_scope &) = delete;
    malloc_fail_scope &operator=(const malloc_fail_scope &) = delete;

private:
    hmond_alloc_scope_t outer_;
};

/* True when JSON allocations must go through hmond_malloc. */
bool malloc_fail_active(void);
/* From now on the "workers" scope fails (test builds). */
void malloc_fail_startup_complete(void);

#endif
