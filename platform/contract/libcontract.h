/*
 * Process contracts, as the original platform offers them to a daemon that
 * runs programs for others: a template that a thread activates, so that
 * the process it starts meanwhile begins a new contract; the contract's
 * members; a signal to every member; abandoning it.
 *
 * Here a contract is the subtree of a holder: ct_spawn with an active
 * template starts a small holder process, a child subreaper, and the
 * child below it. Every process that the child or any member starts is a
 * member, whatever it does (a new session or process group, a double
 * fork, a parent that exits at once): a process whose parent ends is
 * re-parented to the holder, never out of the contract, until it ends.
 * The members are the live processes below the holder; zombies are no
 * members while one lives. The holder reaps every member, reports the
 * direct child's status and, once no member is left, that the contract is
 * empty; then it ends. Membership never depends on the caller looking in
 * time.
 *
 * A process is known by its pid and its start time: a pid that an
 * unrelated process took over after a member ended is never listed nor
 * signalled. A signal goes through a pidfd checked against the start time.
 *
 * The fatal event set: when a member that the holder reaps (the direct
 * child, or one re-parented to the holder) dies by a signal
 * (CT_PR_EV_SIGNAL or CT_PR_EV_HWERR set), the holder kills every other
 * member, and goes on until none is left. The holder itself takes no signal but SIGKILL and
 * SIGSTOP. Templates and "latest" ids belong to the calling thread;
 * contract ids are never reused within the process.
 *
 * An abandoned contract whose members still live stays known (with its
 * cookie, and as the contract of its members) until the last member has
 * ended; a thread of the layer then reaps its holder and forgets it. The
 * layer reaps its holders and nothing else: the caller's other children
 * keep their status for the caller.
 *
 * A contract carries the cookie of its template, so that the caller finds
 * its own record of a contract from one of its processes: ct_pr_contract
 * names the contract of a process (the process file system's pr_contract),
 * ct_cookie the contract's cookie.
 */
#ifndef PLAT_LIBCONTRACT_H
#define PLAT_LIBCONTRACT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t ctid_t;

#define CT_PR_EV_SIGNAL 0x10
#define CT_PR_EV_HWERR 0x20

/* A new template descriptor, or -1 with errno. */
int ct_tmpl_open(void);
int ct_pr_tmpl_set_svc_aux(int tmpl, const char *aux);
int ct_pr_tmpl_set_fatal(int tmpl, unsigned events);
int ct_tmpl_set_critical(int tmpl, unsigned events);
/* The cookie that the contracts the template makes carry (0 at open); 0 or -1 with errno. */
int ct_tmpl_set_cookie(int tmpl, uint64_t cookie);
/* Makes the template the calling thread's active one; 0 or -1 with errno. */
int ct_tmpl_activate(int tmpl);
/* Clears the calling thread's active template; 0 or -1. */
int ct_tmpl_clear(int tmpl);
int ct_tmpl_close(int tmpl);

/*
 * Starts a process that runs child(arg), which must end in execve(2) or
 * _exit(2). With an active template on the calling thread the process is
 * the direct child of a new contract, below its holder, and the contract
 * becomes the thread's latest; without one it is a plain child of the
 * caller. The process shares the caller's memory, on a stack of its own,
 * and the call returns once it has executed a program or ended (and the
 * holder has started), as vfork(2) does, so nothing of a large threaded
 * caller is copied. child runs with every signal blocked and must make
 * only async-signal-safe calls; a return from it ends the process with the
 * returned status. The child's pid, or -1 with errno.
 */
pid_t ct_spawn(int (*child)(void *), void *arg);
/* The id of the contract the calling thread created last, or -1 with errno ESRCH. */
ctid_t ct_latest(void);

/*
 * The live members of the contract into pids (at most max), their count, or
 * -1 with errno (ESRCH for an unknown contract). When none lives but the
 * holder has not yet told that the contract is empty, the members that
 * ended and are not reaped yet (they count until then). 0 once the holder
 * has told that no member is left.
 */
int ct_members(ctid_t ctid, pid_t *pids, size_t max);
/*
 * The wait status (as waitpid(2) gives it) of the contract's direct child
 * into *status once the holder has reaped it; 0, or -1 with errno EAGAIN
 * while it has not, ECHILD when the holder ended without telling it, ESRCH
 * for an unknown contract.
 */
int ct_child_status(ctid_t ctid, int *status);
/*
 * Waits up to ms milliseconds, returning early when the holder reports
 * (the direct child's end, or the contract's); 0, or -1 with errno.
 */
int ct_wait(ctid_t ctid, int ms);
/*
 * Sends sig to every member, each through a pidfd checked against the
 * member's start time, and again to the members that appear meanwhile
 * (forked, or re-parented from a parent that ended) until a look finds
 * none new; the number signalled, or -1 with errno.
 */
int ct_sigsend(ctid_t ctid, int sig);
/*
 * The caller leaves the contract; it stays known until its holder has
 * ended (at once when no member lives, else after the last one). 0, or -1
 * with errno ESRCH.
 */
int ct_abandon(ctid_t ctid);
/* The cookie of a known contract (abandoned ones included) into *cookie; 0, or -1 with errno ESRCH. */
int ct_cookie(ctid_t ctid, uint64_t *cookie);
/* What ct_pr_contract answers for a process below a holder that the caller did not start. */
#define CT_FOREIGN ((ctid_t)-2)

/*
 * The known contract (abandoned ones included) of the process pid of
 * parent ppid, started at start (clock ticks after boot, field 22 of
 * /proc/<pid>/stat), both read from one look at the process: the contract
 * of the nearest holder above it; CT_FOREIGN when that holder is none of
 * the caller's (an earlier run of the caller left it, or another process
 * started it: its contract is unknown here, never taken for none); -1 for
 * a process below no holder (a holder is none). A process below a holder
 * that a spawn still in flight started is answered once that spawn has
 * recorded its contract.
 */
ctid_t ct_pr_contract(pid_t pid, pid_t ppid, unsigned long long start);

#ifdef __cplusplus
}
#endif

#endif
