/*
 * Helpers shared by the peer-exchange sources of hmond; not part of the
 * daemon's contract (hmond_peers.h is).
 */
#ifndef HMOND_PINGERS_INTERNAL_H
#define HMOND_PINGERS_INTERNAL_H

#include "hmond.h"

#include <string>

/* Lets transfer_snapshot() queue for the pingers (after hmond_init_pingers). */
void pinger_queues_open();
/* Ends queueing and frees every queued record; their holds end with the stores. */
void pinger_queues_close(hmond_state_t *h);

/*
 * The largest answer the pinger takes from its peer: the daemon's own
 * maximum message size, narrowed to the peer's once that is known, and
 * HMOND_PEER_ANSWER_CEILING when neither bounds its messages. Never -1.
 */
int pinger_receive_limit(const hmond_pinger_t *p);

/* A request parameter value in double quotes, with '"' and '\' escaped. */
std::string quoted_param(const char *value);

#endif
