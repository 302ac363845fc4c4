/*
 * One COMPOUND exchange under the retry policy.
 *
 * The caller holds the session connection's clnt_mutex. A lost connection
 * (send or receive failure, or no client) is rebuilt without check and the
 * exchange goes on with up to MvkRpcSessErrMaxRetries attempts and the
 * longer time-out; a time-out pauses k "seconds" after attempt k, checks the
 * connection and allows 3 attempts; any other failure is retried as the
 * previous outcome left the policy. Each attempt times out at its time-out
 * after its send, whatever the server sends meanwhile, so the exchange ends
 * within its attempts. clnt_mutex is released only around the pauses, so
 * sessions sharing the connection get their turn.
 *
 * Every attempt sends the same request, so a server keeping its answers by
 * open-owner seqid answers a resent OPEN, OPEN_CONFIRM or CLOSE with what
 * the first one got instead of running it again.
 */
#include "compound.h"
#include "conn_pool.h"

namespace {

enum rebuild_kind { NO_REBUILD, REBUILD, REBUILD_CHECKED };

} // namespace

VixError MorvekNas_doNfs4Compound_RetryCall(exNasPluginSession *s, COMPOUND4args *req,
                                            COMPOUND4res *res, const char *label)
{
    conn_handle_t *h = s->handle;
    if (!conn_held_by_me(h)) {
        Log("MorvekNasPlugin: %s: REQ_snd: clnt_mutex not held\n", label);
        return VIX_E_FAIL;
    }
    Log("MorvekNasPlugin: %s: REQ_snd: Retry count:%d\n", label, 0);
    uint64_t timeout = mvk_tunables.sync_copy_timeout_us;
    int max_attempts = 3;
    int pause = 1;
    VixError result = VIX_E_FAIL;
    for (int k = 1;; k++) {
        CLIENT *client = h->clnt;
        enum clnt_stat st;
        struct rpc_err err = {};
        if (client == nullptr) {
            mvk_reply_free(res);
            Log("MorvekNasPlugin: %s: REQ_snd: clnt is NULL, trying for a new connection\n", label);
            st = RPC_CANTSEND;
        } else {
            st = mvk_compound_call(client, req, res, mvk_timeval(timeout), &err);
        }
        if (st == RPC_SUCCESS)
            return VIX_OK;

        rebuild_kind rebuild = NO_REBUILD;
        if (st == RPC_CANTSEND || st == RPC_CANTRECV) {
            Log("MorvekNasPlugin: %s: RESP_proc: CANTSEND/CANTRECV on RPC connection to %s, rc %d\n",
                label, s->remoteIP, st);
            result = VIX_E_HOST_CONNECTION_LOST;
            pause = 0;
            max_attempts = MvkRpcSessErrMaxRetries;
            timeout = mvk_tunables.err_sync_copy_timeout_us;
            rebuild = REBUILD;
        } else if (st == RPC_TIMEDOUT) {
            Log("MorvekNasPlugin: %s: RESP_proc: RPC call to %s timed out, rc %d\n", label,
                s->remoteIP, st);
            result = VIX_E_FAIL;
            pause = k;
            max_attempts = 3;
            timeout = mvk_tunables.sync_copy_timeout_us;
            rebuild = REBUILD_CHECKED;
        } else {
            Log("MorvekNasPlugin: %s: RESP_proc: rpc error from server; rpc return = %d, rpc status "
                "= %d rpc errno = %d\n",
                label, st, err.re_status, err.re_errno);
            result = VIX_E_FAIL;
        }
        if (rebuild != NO_REBUILD) {
            mvk_label l = mvk_label_make(label, "ConnRefresh");
            struct timeval tv = s->timeout;
            if (conn_refresh_in_pool(&global_conn_pool, s->remoteIP, h, &tv,
                                     rebuild == REBUILD_CHECKED, l.text) != 0) {
                Log("MorvekNasPlugin: %s: ConnRefresh: failed Connection to %s lost\n", label,
                    s->remoteIP);
                return VIX_E_HOST_CONNECTION_LOST;
            }
        }
        if (k >= max_attempts)
            return result;
        Log("MorvekNasPlugin: %s: REQ_snd: Retry count:%d\n", label, k);
        if (pause != 0) {
            Log("MorvekNasPlugin: %s: REQ_snd: Sleeping for %d sec, rpc return = %d\n", label, pause,
                st);
            conn_unlock(h);
            mvk_pause((uint64_t)pause * mvk_tunables.retry_pause_unit_us);
            conn_lock(h);
        }
    }
}
