/*
 * The library's own debug log, switched by the environment when the
 * library is loaded, its hex dump, and the machine's identity: the
 * controller number of the dual-controller appliance and the host session
 * number of Opal sessions.
 *
 * No credential reaches the log: callers never dump a payload, packet or
 * reply that carries a PIN, the MSID, the PSID, a passcode or key material;
 * they log its description and length instead.
 */
#ifndef TCG_DEBUG_H
#define TCG_DEBUG_H

#include <stdint.h>
#include <stdio.h>

#include <plat/boolean.h>

/* Debug settings, written only by tcg_debug_init (and by tests). */
extern int tcg_debug_output;             /* 0 none, 1 standard output, 2 log file */
extern int tcg_debug_session_msdelay;    /* pause around every session close (ms) */
extern int tcg_debug_leave_open_session; /* session closes still to skip */
extern boolean_t tcg_debug_retry_busy_on_get_status;
extern boolean_t tcg_debug_stat_auth_test;
extern FILE *tcg_dbg_file;

/* Reads the environment and opens the stream; tcg_debug_fini closes it. */
void tcg_debug_init(void);
void tcg_debug_fini(void);

/* One prefixed line (time, process and thread) when debug output is on. */
void tcg_debug_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Text without prefix when a stream is open. */
void tcg_debug_printf_cont(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tcg_debug_printf_flush(void);
/* A hex dump, 16 bytes to a line, runs of zero lines shortened. */
void tcg_dump_memory(const uint8_t *bytes, uint32_t count, const char *indent);

/* The controller number, 0 or 1 (CONTROLLER_NO, else the configuration file, else 0). */
int getNodeId(void);
/* Forgets the cached controller number (tests). */
void tcg_forget_node_id(void);
/* The host identifier, the host session number of Opal sessions. */
uint32_t get_hsn(void);

#endif
