/*
 * The processes below one process, read from Linux /proc: what the
 * contract library and the contract's holder both walk. Internal to the
 * contract layer (C++).
 *
 * A process is known by its pid and its start time (clock ticks after
 * boot): a pid that another process took over after the first one ended
 * is another process, so it is never listed as the first one, nor
 * signalled in its place.
 */
#ifndef PLAT_CONTRACT_PROCESS_TREE_H
#define PLAT_CONTRACT_PROCESS_TREE_H

#include <sys/types.h>

#include <vector>

namespace contract_tree {

struct process {
    pid_t pid;
    pid_t ppid;
    char state;                // as /proc/<pid>/stat shows it ('Z' for a zombie)
    unsigned long long start;  // clock ticks after boot
    char name[16];             // the command name (at most 15 bytes), NUL-terminated
};

/* The name, state, parent and start time of pid; false when it cannot be read (gone). */
bool read_process(pid_t pid, process *out);

/* The children of every thread of pid (/proc/<pid>/task/<tid>/children), appended to out. */
void children_of(pid_t pid, std::vector<pid_t> *out);

/*
 * Every process below top (top itself left out), zombies included, as
 * one walk down the children lists finds them. *settled is false when a
 * process vanished or changed its parent during the walk, or a zombie
 * was found that the walk before (`before`, when there was one) did not
 * find a zombie already: a child that such a process had may have been
 * moving to top (its subreaper) while the walk read past it, so the walk
 * is worth repeating before it is taken as complete. A process that was
 * a zombie in the walk before had handed its children to top before that
 * walk read it, so before this walk listed top's children: none of them
 * can have been missed.
 */
std::vector<process> descendants(pid_t top, bool *settled, const std::vector<process> &before = {});

/* True when p runs the holder program (its command name is the holder's). */
bool is_holder(const process &p);

/*
 * Sends sig to the process seen as pid with that start time, through a
 * pidfd checked against the start time once open; never to another
 * process that took the pid over. True when it was sent.
 */
bool signal_process(pid_t pid, unsigned long long start, int sig);

} // namespace contract_tree

#endif
