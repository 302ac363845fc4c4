/*
 * Making an RPC connection to a server's NFSv4 service and proving it.
 *
 * The client speaks program 100003 version 4 over TCP to port 2049 of the
 * address, RFC 7530's registered port, without asking a portmapper: the
 * address is resolved, the socket connected within the caller's time-out,
 * and the connected socket handed to the RPC layer. A new connection is
 * proven by a NULL call and the version operation; a rebuild repeats
 * creation and NULL calls that failed by send, receive or time-out, with
 * MvkRpcSessThrottleDelay between two attempts.
 */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "compound.h"
#include "conn_pool.h"

namespace {

void set_create_error(enum clnt_stat st, int err)
{
    rpc_createerr.cf_stat = st;
    rpc_createerr.cf_error.re_errno = err;
}

/* Connects fd to addr, waiting at most timeout; 0 or an errno value. */
int connect_within(int fd, const struct addrinfo *ai, const struct timeval *timeout)
{
    uint64_t deadline = mvk_deadline(timeout);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return errno;
        int n = mvk_poll_until(fd, POLLOUT, deadline);
        if (n == 0)
            return ETIMEDOUT;
        socklen_t len = sizeof err;
        if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return errno;
        if (err != 0)
            return err;
    }
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : errno;
}

/* A client on a connected socket, or null with rpc_createerr set. */
CLIENT *client_create(const char *address, const struct timeval *timeout)
{
    /*
     * The RPC library makes its shared AUTH_NONE record on first use without
     * guarding the first look at it; make it once here, before clients are
     * created from several threads at once.
     */
    static std::once_flag auth_none_made;
    std::call_once(auth_none_made, [] { authnone_create(); });
    struct addrinfo hints = {}, *list = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(address, MVK_NFS_PORT, &hints, &list) != 0) {
        set_create_error(RPC_UNKNOWNHOST, 0);
        return nullptr;
    }
    int err = ECONNREFUSED;
    CLIENT *client = nullptr;
    for (struct addrinfo *ai = list; ai != nullptr && client == nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if ((err = connect_within(fd, ai, timeout)) != 0) {
            close(fd);
            continue;
        }
        struct netbuf raddr = {(unsigned)ai->ai_addrlen, (unsigned)ai->ai_addrlen, ai->ai_addr};
        client = clnt_vc_create(fd, &raddr, NFS4_PROGRAM, NFS_V4, 0, 0);
        if (client == nullptr) {
            close(fd);
            err = -1;
        } else {
            clnt_control(client, CLSET_FD_CLOSE, nullptr);
        }
    }
    freeaddrinfo(list);
    if (client == nullptr && err != -1)
        set_create_error(RPC_SYSTEMERROR, err);
    return client;
}

void log_no_client(const char *label, const char *address)
{
    Log("MorvekNasPlugin: %s: could not create RPC client for the remote host %s %s\n", label,
        address, clnt_spcreateerror("error:"));
}

/* The version probe of a new connection: 0, 17, or 12 when the request cannot be built. */
int prove(CLIENT *client, const char *label)
{
    mvk_request req;
    if (build_orvaversion(req) != 0) {
        Log("MorvekNasPlugin: %s: out of memory\n", label);
        return MVK_POOL_NO_CLIENT;
    }
    COMPOUND4res res = {};
    enum clnt_stat st =
        mvk_compound_call(client, &req.args, &res, mvk_timeval(mvk_tunables.default_timeout_us));
    int status = MVK_POOL_NOT_PROVEN;
    int n = (int)res.resarray.resarray_len;
    if (st != RPC_SUCCESS || n < 1 || res.resarray.resarray_val == nullptr) {
        Log("MorvekNasPlugin: %s: expected 1 result, got %d, compound op status=%d\n", label, n,
            st == RPC_SUCCESS ? (int)res.status : (int)st);
    } else if (res.resarray.resarray_val[0].resop != OP_ORVAVERSION) {
        Log("MorvekNasPlugin: %s: Expected OP_ORVAVERSION result, got op=%d\n", label,
            res.resarray.resarray_val[0].resop);
    } else if (int os = res.resarray.resarray_val[0].nfs_resop4_u.oporvaversion.or_status) {
        Log("MorvekNasPlugin: %s: OP_ORVAVERSION failed, op_status=%d\n", label, os);
    } else {
        status = 0;
    }
    mvk_reply_free(&res);
    return status;
}

} // namespace

void cleanup_rpc_client_handle(CLIENT *client)
{
    if (client == nullptr)
        return;
    if (client->cl_auth != nullptr)
        auth_destroy(client->cl_auth);
    client->cl_auth = nullptr;
    clnt_destroy(client);
}

int create_connection(const char *address, const struct timeval *timeout, CLIENT **out,
                      int attempts, int rebuild, const char *label)
{
    *out = nullptr;
    if (address == nullptr) {
        log_no_client(label, "NO REMOTE IP");
        return MVK_POOL_NO_CLIENT;
    }
    int status = MVK_POOL_NO_CLIENT;
    int tries = 0;
    CLIENT *client = nullptr;
    while (status != 0 && tries < attempts) {
        if (tries > 0) {
            mvk_pause(mvk_tunables.throttle_delay_us);
            cleanup_rpc_client_handle(client);
            client = nullptr;
        }
        tries++;
        client = client_create(address, timeout);
        if (client == nullptr) {
            Log("MorvekNasPlugin: %s: clnt_create: failed for %s tried %d/%d %s\n", label, address,
                tries, attempts, clnt_spcreateerror("error:"));
            if (rebuild)
                continue;
            log_no_client(label, address);
            return status;
        }
        if (client->cl_auth != nullptr)
            auth_destroy(client->cl_auth);
        client->cl_auth = authunix_create_default();
        if (client->cl_auth == nullptr) {
            Log("MorvekNasPlugin: %s: Could not set Auth flavor to Unix: %d/%d\n", label, tries,
                attempts);
            cleanup_rpc_client_handle(client);
            log_no_client(label, address);
            return MVK_POOL_NO_AUTH;
        }
        enum clnt_stat st = mvk_null_call(client, *timeout);
        bool transient = st == RPC_CANTSEND || st == RPC_CANTRECV || st == RPC_TIMEDOUT;
        if (st != RPC_SUCCESS) {
            Log("MorvekNasPlugin: %s: NULL proc failed %d/%d: status %d %s \n", label, tries,
                attempts, st, clnt_sperrno(st));
            status = st;
            if (!transient)
                break;
        }
        if (rebuild) {
            if (st == RPC_SUCCESS)
                status = 0;
            continue;
        }
        status = prove(client, label);
        break;
    }
    if (status == 0) {
        Log("MorvekNasPlugin: %s: connection to %s established successfully after %d/%d tries\n",
            label, address, tries, attempts);
        *out = client;
        return 0;
    }
    if (client != nullptr) {
        Log("MorvekNasPlugin: %s: could not finalize rpc communication with remote server %s; \n"
            "   prog %d version %d proc %d; status %d %s\n",
            label, address, NFS4_PROGRAM, NFS_V4, NFSPROC4_NULL, status,
            clnt_sperrno((enum clnt_stat)status));
        cleanup_rpc_client_handle(client);
    } else {
        log_no_client(label, address);
    }
    return status;
}
