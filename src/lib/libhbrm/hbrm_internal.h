// Inside libhbrm: the driver requests that the exported calls share.
#ifndef HBRM_INTERNAL_H
#define HBRM_INTERNAL_H

#include "libhbrm.h"

#include <plat_syslog.h>

#define HBRM_LOG(...) plat_syslog(HBRM_SYSLOG_PRIORITY, __VA_ARGS__)

static_assert(HBRM_SYSLOG_PRIORITY == (LOG_LOCAL7 | LOG_INFO), "local7.info");

namespace hbrm {

// The pause between two opens of a busy device: a function of the
// milliseconds to wait. Tests replace it to count the pauses of a device
// that stays busy through every retry (nullptr restores the real sleep).
using pause_fn = void (*)(unsigned ms);
void set_retry_pause(pause_fn fn);

// Opens the driver's node (flags plus no-delay), retrying while it is busy.
// 0 and the descriptor in *fd, or HBRM_E_DEV_BUSY, HBRM_E_DEV_ACCESS or
// HBRM_E_DEV_OPEN.
int open_driver(int flags, int *fd);

// Whether id is given and terminated within its 128 bytes; logs why not.
bool usable_id(const char *fn, const char *id);

// Register, modify and deregister: one op record sent with cmd. fn names
// the exported call in the log.
int send_heartbeat(const char *fn, uint32_t cmd, const hbrm_srg_hb_t *hb);

} // namespace hbrm

#endif
