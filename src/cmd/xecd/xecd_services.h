/*
 * The command database and the legacy protocol, as the start-up, the main
 * loop and the operations call them.
 */
#ifndef XECD_SERVICES_H
#define XECD_SERVICES_H

#include "xecd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens (creating) the command database and marks running records lost; 0 or -1. */
int xecd_cmd_db_open(xecd_state_t *x);
int xecd_cmd_db_close(xecd_state_t *x);

/* The legacy listener on 127.0.0.1:4562: start, serve one connection (0, or -1 to end the main loop), stop. */
int xec_legacy_start(xecd_state_t *x);
int xec_legacy_poll(xecd_state_t *x);
void xec_legacy_stop(xecd_state_t *x);

#ifdef __cplusplus
}
#endif

#endif
