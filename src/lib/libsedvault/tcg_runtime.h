/*
 * What every long operation of the library shares: its pauses, and the
 * signals recorded while a drive is open.
 *
 * Pauses go through one function so that tests can record them and let
 * long retry ladders run at once. A pause ends early when a signal has been
 * recorded.
 *
 * Signals: while any drive handle is open the library's handler stands for
 * SIGINT, SIGTERM, SIGQUIT and SIGHUP. It only records the signal; the
 * runner and the transport look at the record between steps, close the
 * open session and end the operation with 63. When the last handle closes,
 * the process's own actions come back and the recorded signals are raised
 * under them. The handler never touches a handle.
 */
#ifndef TCG_RUNTIME_H
#define TCG_RUNTIME_H

#include <signal.h>
#include <stdint.h>

#include <plat/boolean.h>

/* Pauses ms milliseconds (or until a signal is recorded). */
void tcg_pause_ms(uint32_t ms);

/* The pause function; tests replace it. */
typedef void (*tcg_pause_fn_t)(uint32_t ms);
extern tcg_pause_fn_t tcg_pause_fn;

/* TRUE once a guarded signal arrived while a handle was open. */
boolean_t tcg_signal_pending(void);

/*
 * Counts an open handle; the first installs the handler and keeps the four
 * actions it replaced, which are copied to saved (SIGINT, SIGTERM, SIGQUIT,
 * SIGHUP).
 */
void tcg_signals_hold(struct sigaction saved[4]);
/* Counts a closed handle; the last restores the actions and raises what was recorded. */
void tcg_signals_release(void);

/* The handler itself. */
void tcg_sig_handler(int sig);

#endif
