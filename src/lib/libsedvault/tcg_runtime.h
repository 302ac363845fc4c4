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
 *
 * A change of a drive's credentials or of its ownership runs under a
 * tcg_signal_hold: in that thread the record is not looked at until the
 * hold ends, so a signal never stops a change between two steps that must
 * agree (SID and Admin1, a key and its locking state, the Sets of a disable
 * and its revert). What cannot be held (SIGKILL, a power loss, a failing
 * transport) is found and completed by the credential probe.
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

/*
 * TRUE once a guarded signal arrived while a handle was open, unless this
 * thread holds a tcg_signal_hold.
 */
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

#ifdef __cplusplus
/*
 * Keeps this thread from acting on recorded signals for the holder's life,
 * so that the change it covers runs to a whole state. A hold taken while a
 * signal is already pending (and no outer hold is in force) does not hold:
 * interrupted() is then true and the change must not start.
 */
class tcg_signal_hold {
public:
    tcg_signal_hold();
    ~tcg_signal_hold();
    tcg_signal_hold(const tcg_signal_hold &) = delete;
    tcg_signal_hold &operator=(const tcg_signal_hold &) = delete;
    bool interrupted() const { return !held_; }

private:
    bool held_;
};
#endif

#endif
