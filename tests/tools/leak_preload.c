/*
 * leak_preload: a library for LD_PRELOAD that makes chosen programs leak
 * one block of 4 KiB, so that a test run shows whether every fixture that
 * starts such a program sees its exit status, which is where the sanitizer
 * build reports a leak. Test tooling only; nothing in the build loads it.
 *
 *   HMON_LEAK_PROGRAMS   the programs that leak, by name, separated by
 *                        commas (default "hmond"); every other program that
 *                        inherits the preload is left untouched
 *   HMON_LEAK_RECORD     optional: a file that gains one line for each
 *                        program made to leak, "<program>\t<test>", the test
 *                        being the nearest ancestor process run with a
 *                        GoogleTest filter (its filter), or "-"; so that a
 *                        run shows which tests started a program and must
 *                        have failed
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
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

/* Reads the whole of a small /proc file into buf (NUL-terminated); its length, or -1. */
static ssize_t read_proc(pid_t pid, const char *what, char *buf, size_t size)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/%s", (int)pid, what);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

/* The parent of pid, from the field after the command's closing parenthesis; 0 when unknown. */
static pid_t parent_of(pid_t pid)
{
    char stat[1024];
    if (read_proc(pid, "stat", stat, sizeof(stat)) <= 0)
        return 0;
    const char *end = strrchr(stat, ')');
    int ppid = 0;
    return end != NULL && sscanf(end + 1, " %*c %d", &ppid) == 1 ? (pid_t)ppid : 0;
}

/* Appends "<program>\t<test>" to the file named by HMON_LEAK_RECORD. */
static void record(void)
{
    const char *file = getenv("HMON_LEAK_RECORD");
    if (file == NULL || *file == '\0')
        return;
    const char *test = "-";
    char cmdline[8192];
    for (pid_t pid = getppid(); pid > 1 && strcmp(test, "-") == 0; pid = parent_of(pid)) {
        ssize_t n = read_proc(pid, "cmdline", cmdline, sizeof(cmdline));
        for (ssize_t at = 0; at < n; at += (ssize_t)strlen(cmdline + at) + 1)
            if (strncmp(cmdline + at, "--gtest_filter=", 15) == 0)
                test = cmdline + at + 15;
    }
    char line[8400];
    int len = snprintf(line, sizeof(line), "%s\t%s\n", program_invocation_short_name, test);
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0 && len > 0) {
        ssize_t written = write(fd, line, (size_t)len < sizeof(line) ? (size_t)len : sizeof(line) - 1);
        (void)written;
    }
    if (fd >= 0)
        close(fd);
}

static __attribute__((constructor)) void leak_at_start(void)
{
    const char *list = getenv("HMON_LEAK_PROGRAMS");
    if (listed(list != NULL && *list != '\0' ? list : "hmond", program_invocation_short_name)) {
        leak_block();
        scrub_stack();
        record();
    }
}
