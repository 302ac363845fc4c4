/*
 * leak_preload: a library for LD_PRELOAD that makes chosen programs leak
 * one block of 4 KiB, so that a test run shows whether every fixture that
 * starts such a program sees its exit status, which is where the sanitizer
 * build reports a leak. Test tooling only; nothing in the build loads it.
 *
 *   HMON_LEAK_PROGRAMS   the programs that leak, by name, separated by
 *                        commas (default "hmond"); every other program that
 *                        inherits the preload is left untouched
 *
 * The build's programs load AddressSanitizer's runtime, which checks that it
 * comes first in the library list; a preloaded library comes before it, so
 * that check is switched off for the run:
 *
 *   LD_PRELOAD=$PWD/tests/libleak_preload.so \
 *   ASAN_OPTIONS=verify_asan_link_order=0 ctest -R e2e_ --output-on-failure
 *
 * The block is allocated before main and only the complement of its address
 * is kept, so no memory that the leak check scans points at it.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

enum { LEAK_SIZE = 4096, STACK_SCRUB = 16384 };

/* The leaked block's address, complemented: no pointer to the block. */
static volatile uintptr_t leaked_complement;

/* 1 when name is one of the comma-separated names in list. */
static int listed(const char *list, const char *name)
{
    size_t len = strlen(name);
    for (const char *p = list; *p != '\0';) {
        const char *end = strchr(p, ',');
        size_t n = end != NULL ? (size_t)(end - p) : strlen(p);
        if (n == len && strncmp(p, name, n) == 0)
            return 1;
        p += n + (end != NULL);
    }
    return 0;
}

static __attribute__((noinline)) void leak_block(void)
{
    char *block = malloc(LEAK_SIZE);
    if (block != NULL) {
        memset(block, 0x5a, LEAK_SIZE);
        leaked_complement = ~(uintptr_t)block;
    }
}

/* Overwrites the stack below the caller, where the block's address was. */
static __attribute__((noinline)) void scrub_stack(void)
{
    volatile char area[STACK_SCRUB];
    for (size_t i = 0; i < sizeof(area); i++)
        area[i] = 0;
}

static __attribute__((constructor)) void leak_at_start(void)
{
    const char *list = getenv("HMON_LEAK_PROGRAMS");
    if (listed(list != NULL && *list != '\0' ? list : "hmond", program_invocation_short_name)) {
        leak_block();
        scrub_stack();
    }
}
