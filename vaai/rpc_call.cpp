/*
 * One RPC call on a client, ended by a deadline counted from its send.
 *
 * The RPC library's own call restarts its wait at every read, and reads and
 * throws away records under other transaction ids without end, with every
 * signal of the calling thread blocked: a server that keeps answering under
 * other ids would hold the call, and the connection's clnt_mutex with it,
 * for ever. So the library only sends here (a call with a zero time-out
 * returns once the request is written, without reading), and the reply is
 * read from the socket in this file: whole records, until the one with the
 * call's transaction id, all before one deadline.
 *
 * The deadline is looked at before every wait and every read, whatever has
 * arrived: a server that never pauses (records under other ids back to
 * back, or empty fragments of a record that never ends) keeps poll ready
 * for ever, so a wait's own time-out would never come.
 *
 * The library's reply stream is never used, so a call that ends between two
 * records leaves the connection usable: a late reply is skipped by its id.
 * A call that ends inside a record (the deadline, or a record past
 * MVK_MAX_REPLY) shuts the socket for reading, so later calls on the client
 * fail as a lost connection instead of reading from the middle of a record.
 */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "compound.h"
#include "conn_pool.h"

namespace {

/* Reads n bytes before the deadline; *began is set once a byte is read. */
enum clnt_stat read_exact(int fd, char *p, size_t n, uint64_t deadline, bool *began,
                          struct rpc_err *err)
{
    while (n > 0) {
        if (mvk_now_us() >= deadline)
            return RPC_TIMEDOUT;
        int ready = mvk_poll_until(fd, POLLIN, deadline);
        if (ready == 0)
            return RPC_TIMEDOUT;
        ssize_t k = ready < 0 ? -1 : recv(fd, p, n, MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (k <= 0) {
            err->re_errno = k == 0 ? ECONNRESET : errno;   /* the end of the stream, as the library says */
            return RPC_CANTRECV;
        }
        *began = true;
        p += k;
        n -= (size_t)k;
    }
    return RPC_SUCCESS;
}

/* The next whole record (its fragments joined); *began tells whether any of it was read. */
enum clnt_stat read_record(int fd, uint64_t deadline, std::string &rec, bool *began,
                           struct rpc_err *err)
{
    rec.clear();
    *began = false;
    for (;;) {
        unsigned char mark[4];
        enum clnt_stat st = read_exact(fd, reinterpret_cast<char *>(mark), 4, deadline, began, err);
        if (st != RPC_SUCCESS)
            return st;
        uint32_t m = (uint32_t)mark[0] << 24 | (uint32_t)mark[1] << 16 | (uint32_t)mark[2] << 8 | mark[3];
        size_t len = m & 0x7fffffffu;
        if (len > MVK_MAX_REPLY - rec.size()) {
            err->re_errno = EMSGSIZE;
            return RPC_CANTRECV;
        }
        size_t at = rec.size();
        rec.resize(at + len);
        if ((st = read_exact(fd, rec.data() + at, len, deadline, began, err)) != RPC_SUCCESS)
            return st;
        if (m & 0x80000000u)
            return RPC_SUCCESS;
    }
}

uint32_t xid_of(const std::string &rec)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(rec.data());
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

/*
 * Frees the verifier that decoding an accepted reply header allocated, also
 * when the decoding failed after it. A denied reply has none: its fields
 * share the verifier's room.
 */
void free_verifier(struct rpc_msg *reply)
{
    if (reply->rm_reply.rp_stat != MSG_ACCEPTED || reply->acpted_rply.ar_verf.oa_base == nullptr)
        return;
    XDR x;
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    xdr_opaque_auth(&x, &reply->acpted_rply.ar_verf);
    xdr_destroy(&x);
    reply->acpted_rply.ar_verf = _null_auth;
}

/*
 * Judges the reply record of the call as the RPC library does: the reply
 * header, the verifier, then the results through the credentials' unwrap.
 * False when the header does not decode (the record is skipped). The
 * verifier is freed on every path; what a failed unwrap left in the results
 * is the caller's to free.
 */
bool judge_reply(CLIENT *client, std::string &rec, xdrproc_t xres, void *res, struct rpc_err *err)
{
    XDR x;
    xdrmem_create(&x, rec.data(), (u_int)rec.size(), XDR_DECODE);
    struct rpc_msg reply;
    memset(&reply, 0, sizeof reply);
    reply.rm_reply.rp_stat = MSG_ACCEPTED;
    reply.acpted_rply.ar_verf = _null_auth;
    reply.acpted_rply.ar_results.where = nullptr;
    reply.acpted_rply.ar_results.proc = MVK_XDR_VOID;
    bool decoded = xdr_replymsg(&x, &reply);
    if (decoded) {
        _seterr_reply(&reply, err);
        if (err->re_status == RPC_SUCCESS) {
            if (!AUTH_VALIDATE(client->cl_auth, &reply.acpted_rply.ar_verf)) {
                err->re_status = RPC_AUTHERROR;
                err->re_why = AUTH_INVALIDRESP;
            } else if (!AUTH_UNWRAP(client->cl_auth, &x, xres, static_cast<caddr_t>(res))) {
                err->re_status = RPC_CANTDECODERES;
            }
        }
    }
    free_verifier(&reply);
    xdr_destroy(&x);
    return decoded;
}

/* Reads records until the reply to xid, before the deadline. */
enum clnt_stat await_reply(CLIENT *client, uint32_t xid, uint64_t deadline, xdrproc_t xres, void *res,
                           struct rpc_err *err)
{
    int fd = -1;
    if (!clnt_control(client, CLGET_FD, reinterpret_cast<char *>(&fd)))
        return err->re_status = RPC_CANTRECV;
    std::string rec;
    for (;;) {
        bool began = false;
        enum clnt_stat st = read_record(fd, deadline, rec, &began, err);
        if (st != RPC_SUCCESS) {
            if (began || st != RPC_TIMEDOUT)
                shutdown(fd, SHUT_RD);
            return err->re_status = st;
        }
        if (rec.size() >= 4 && xid_of(rec) == xid && judge_reply(client, rec, xres, res, err))
            return err->re_status;
    }
}

/* Sends the call through the RPC library, then waits for its reply until the deadline. */
enum clnt_stat rpc_call(CLIENT *client, rpcproc_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                        void *res, struct timeval timeout, struct rpc_err *err)
{
    struct rpc_err ignored;
    if (err == nullptr)
        err = &ignored;
    memset(err, 0, sizeof *err);
    uint64_t deadline = mvk_deadline(&timeout);
    struct timeval send_only = {0, 0};
    enum clnt_stat st = clnt_call(client, proc, xargs, static_cast<caddr_t>(args), xres,
                                  static_cast<caddr_t>(res), send_only);
    if (st != RPC_TIMEDOUT) {   /* not sent: the library's own error */
        clnt_geterr(client, err);
        return err->re_status = st;
    }
    uint32_t xid = 0;
    if (!clnt_control(client, CLGET_XID, reinterpret_cast<char *>(&xid)))
        return err->re_status = RPC_CANTSEND;
    return await_reply(client, xid, deadline, xres, res, err);
}

} // namespace

enum clnt_stat mvk_null_call(CLIENT *client, struct timeval timeout)
{
    return rpc_call(client, NFSPROC4_NULL, MVK_XDR_VOID, nullptr, MVK_XDR_VOID, nullptr, timeout, nullptr);
}

enum clnt_stat mvk_compound_call(CLIENT *client, COMPOUND4args *req, COMPOUND4res *res,
                                 struct timeval timeout, struct rpc_err *err)
{
    mvk_reply_free(res);
    enum clnt_stat st = rpc_call(client, NFSPROC4_COMPOUND, (xdrproc_t)xdr_COMPOUND4args, req,
                                 (xdrproc_t)xdr_COMPOUND4res, res, timeout, err);
    if (st != RPC_SUCCESS)
        mvk_reply_free(res);   /* what a failed decoding left behind */
    return st;
}
