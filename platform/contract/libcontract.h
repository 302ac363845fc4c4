/*
 * Process contracts, as the original platform offers them to a daemon that
 * runs programs for others: a template that a thread activates, so that
 * the processes it forks meanwhile form a new contract; the contract's
 * members; a signal to every member; abandoning it.
 *
 * Here a contract is a process group: ct_spawn puts the child in a group of
 * its own whose id is the contract id. The calling process becomes a child
 * subreaper, so members that lose their parent stay its descendants; the
 * members are the group's live processes found through /proc (among the
 * descendants of the calling process), every live process that a member
 * forked, also one that left the group (setsid, setpgid), and the
 * processes seen as members before that still live.
 * Zombies are no members. Limit: a process that leaves the group and whose
 * parent ends before a member list or a look-up has found it is lost to
 * its contract; re-parented to the calling process, it is reaped when it
 * ends (below).
 *
 * A process is one of the contract's only while it is the process first
 * seen under its pid (the same start time): a pid that an unrelated process
 * took over after a member ended is never listed, reaped or signalled.
 *
 * The fatal event set: when a member other than the direct child dies by a
 * signal (CT_PR_EV_SIGNAL) or a hardware error (CT_PR_EV_HWERR), the layer
 * kills the rest. The layer reaps the members that were re-parented to the
 * process, never the direct child of a contract the caller still follows,
 * whose status the caller collects; its pid names the contract's group, so
 * the caller reaps it only when it no longer follows the contract (after the
 * last ct_members, ct_wait or ct_sigsend). An abandoned contract whose
 * members still live stays known as an orphan until they are gone: a thread
 * of the layer waits for their ends, reaps every one that ends as a child of
 * the process, and reaps the direct child last (holding it keeps the id
 * from being reused while the orphan is known). That thread also reaps
 * every process adopted by the calling process that belongs to no known
 * contract (outside the process's own group, no contract's direct child)
 * when it ends, within 250 ms. A child of the process in its own group that
 * belongs to no contract (a fork of its own) is never reaped here.
 * Templates and "latest" ids belong to the calling thread.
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
 * Starts a child process that runs child(arg) and must end in execve(2) or
 * _exit(2); with an active template on the calling thread the child starts
 * a new contract (its own process group) that becomes the thread's latest.
 * The child shares the caller's memory, on a stack of its own, and the
 * call returns once the child has executed a program or ended (vfork(2)
 * semantics), so nothing of a large threaded caller is copied. child runs
 * with every signal blocked and must make only async-signal-safe calls; a
 * return from it ends the child with the returned status. The child's pid,
 * or -1 with errno.
 */
pid_t ct_spawn(int (*child)(void *), void *arg);
/* The id of the contract the calling thread created last, or -1 with errno ESRCH. */
ctid_t ct_latest(void);

/*
 * The live members of the contract into pids (at most max), their count, or
 * -1 with errno (ESRCH for an unknown contract). Reaps re-parented members
 * that have ended and applies the fatal set on the way.
 */
int ct_members(ctid_t ctid, pid_t *pids, size_t max);
/*
 * Waits up to ms milliseconds, returning early when one of the members that
 * the last ct_members found alive ends; 0, or -1 with errno.
 */
int ct_wait(ctid_t ctid, int ms);
/*
 * Sends sig to every member, each through a pidfd checked against the
 * member's start time; the number signalled, or -1 with errno.
 */
int ct_sigsend(ctid_t ctid, int sig);
/*
 * The caller leaves the contract: it is forgotten at once when no member
 * lives, else once the last member has ended (an orphan meanwhile, whose
 * ended members and direct child the layer reaps). 0, or -1 with errno ESRCH.
 */
int ct_abandon(ctid_t ctid);
/* The cookie of a known contract (orphans included) into *cookie; 0, or -1 with errno ESRCH. */
int ct_cookie(ctid_t ctid, uint64_t *cookie);
/*
 * The known contract (orphans included) of the process pid of group pgid
 * and parent ppid, started at start (clock ticks after boot, field 22 of
 * /proc/<pid>/stat), all read from one look at the process; -1 for a
 * process of no contract. A member is known by its pid and start time, or
 * by the contract's group, or else by the nearest of its ancestors that is
 * known so (a process that a member forked is a member); a child that a
 * spawn still in flight started is answered once that spawn has recorded
 * its contract.
 */
ctid_t ct_pr_contract(pid_t pid, pid_t pgid, pid_t ppid, unsigned long long start);

#ifdef __cplusplus
}
#endif

#endif
