/*
 * MorvekNasLookupFH: a host path to a file handle, and the creation of a
 * clone's destination.
 *
 * One call makes passes until it has a result: a creation registers a new
 * client id (SETCLIENTID and its CONFIRM), then sends "mvk.open"; a lookup
 * sends "mvk.lookupfh". The server's transient answers start new passes:
 * an existing file or a share conflict turns the creation into a lookup,
 * an expired lease allows three further passes with new client ids, and
 * the grace period one wait. A created file is then confirmed and closed.
 * Replies are judged result by result in the order sent, so a compound
 * that the server stopped at its first failure gives that failure's code.
 *
 * A guarded creation never takes over a file that was there before the
 * call: an existing file or a share conflict ends it with
 * VIX_E_FILE_ALREADY_EXISTS, before anything is written. The call's own
 * file is the exception, and only once one of its OPENs was answered with
 * success (a lease that expired at the confirm starts the creation again,
 * and its new OPEN meets that file): the file is then looked up as the
 * unguarded creation does. An OPEN that got no answer proves nothing: its
 * resend carries the same seqid and arguments, so a server that keeps the
 * open-owner's last answer replays the first one's success, while an
 * existing file answered to the resend may have been there all along.
 */
#include "lookup_fh.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "conn_pool.h"

namespace {

// Makes the client id strings of one process differ; raised once for each SETCLIENTID attempt.
unsigned sci_counter;
pthread_mutex_t sci_counter_mutex = PTHREAD_MUTEX_INITIALIZER;

/* The SETCLIENTID verifier, the same for the life of the process. */
const char *client_verifier()
{
    static char verifier[NFS4_VERIFIER_SIZE];
    static std::once_flag once;
    std::call_once(once, [] {
        // Seconds go in the upper 32 bits and the process id in the lower, then the bytes are
        // written highest first: i 0 shifts by 56, i 7 by 0. Process id 1234 (0x4d2) therefore
        // ends the verifier with 00 00 04 d2.
        uint64_t v = (uint64_t)time(nullptr) << 32 | (uint32_t)getpid();
        for (int i = 0; i < NFS4_VERIFIER_SIZE; i++)
            verifier[i] = (char)(v >> (8 * (NFS4_VERIFIER_SIZE - 1 - i)));
    });
    return verifier;
}

uint64_t be64(const char *b)
{
    return xdr_inline_get_uint64_t(b);
}

/* A COMPOUND4res freed on every path. */
struct reply {
    // Zeroed at the start, so the destructor has a valid empty reply to free when an exchange
    // fails before anything is decoded.
    COMPOUND4res res{};
    ~reply() { mvk_reply_free(&res); }
    u_int count() const { return res.resarray.resarray_len; }
    // No bounds check: callers compare the index with count() first, since a server that stops at
    // a failure sends fewer results than operations.
    const nfs_resop4 &at(u_int i) const { return res.resarray.resarray_val[i]; }
};

/* One exchange under the retry policy with clnt_mutex held around it. */
VixError exchange(exNasPluginSession *s, mvk_request &req, reply &r, const char *label)
{
    conn_lock(s->handle);
    VixError rc = MorvekNas_doNfs4Compound_RetryCall(s, &req.args, &r.res, label);
    conn_unlock(s->handle);
    return rc;
}

/* The status every result of the standard operations begins with. */
nfsstat4 status_of(const nfs_resop4 &r)
{
    return r.nfs_resop4_u.opputfh.status;
}

// PASS_DONE makes the pass's rc the result of the call; PASS_AGAIN discards that rc and starts
// another pass.
enum pass_outcome { PASS_DONE, PASS_AGAIN };

// Holds what must survive from one pass to the next. Each reason for another pass is limited:
// three expired leases counted in retries_, one grace wait, and one switch from creation to
// lookup, after which no further pass is asked for. That is what ends the loop in run().
class lookup_call {
public:
    lookup_call(exNasPluginSession *s, const std::string &path, bool create, uint32_t flags,
                mvk_fh *fh, fattr4 *attrs, const char *label, bool want_size)
        : s_(s), path_(path), create_(create), flags_(flags), fh_(fh), attrs_(attrs),
          label_(label), want_size_(want_size)
    {
    }

    // The argument checks concern creation alone; a lookup may come with null attrs. A creation
    // needs a readable OWNER attribute because its text is also passed to build_open as the owner.
    VixError run()
    {
        if (create_ && (attrs_ == nullptr || attrs_->attrmask.bitmap4_val == nullptr)) {
            Log("MorvekNasPlugin: %s: ARGCheck: create set and attr or attrmask val is null (%p, %p)\n",
                label_, (void *)attrs_, attrs_ ? (void *)attrs_->attrmask.bitmap4_val : nullptr);
            return VIX_E_INVALID_ARG;
        }
        if (create_ && fattr4_get_text(attrs_, MVK_ATTR_OWNER, label_, &owner_, &owner_len_) != 0) {
            Log("MorvekNasPlugin: %s: ARGCheck: create set and no readable OWNER in attrs\n", label_);
            return VIX_E_INVALID_ARG;
        }
        for (;;) {
            VixError rc = VIX_OK;
            if (pass(&rc) == PASS_DONE)
                return rc;
        }
    }

private:
    // Asked again for each pass, together with own_file_: the flag alone does not decide what an
    // existing file means.
    bool guarded() const { return (flags_ & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED) != 0; }

    pass_outcome pass(VixError *rc);
    VixError set_client_id();
    pass_outcome judge_open_status(const reply &r, VixError *rc);
    VixError judge_results(const reply &r, size_t n, stateid4 *open_sid);
    pass_outcome confirm(stateid4 *sid, VixError *rc);
    VixError close_file(const stateid4 &sid);

    exNasPluginSession *s_;
    std::string path_;
    // Starts as the caller's wish and turns false when an existing file is to be looked up; it
    // does not turn back.
    bool create_;
    uint32_t flags_;
    mvk_fh *fh_;
    // Input for a creation, output for a lookup. A creation that became a lookup uses it for both,
    // one after the other.
    fattr4 *attrs_;
    const char *label_;
    bool want_size_;
    // Points into the value bytes of attrs_ and is not a copy. It holds good because attrs_ is
    // replaced only in a lookup pass, after which no OPEN is built.
    const char *owner_ = nullptr;
    uint32_t owner_len_ = 0;
    // Expired leases seen so far, counted together for OPEN and OPEN_CONFIRM.
    int retries_ = 0;
    bool grace_spent_ = false;
    bool own_file_ = false;   /* an OPEN of this call has succeeded */
};

// Runs one attempt from start to end: path, client id for a creation, request, exchange,
// judgement, then confirm and close for a new file. The reply lives only as long as the pass, so
// whatever must outlast it is copied out.
pass_outcome lookup_call::pass(VixError *rc)
{
    std::string server_path;
    try {
        // Surplus slashes do not matter, as the split drops empty parts: "/vol/ds" and "vm/a.img"
        // give vol, ds, vm, a.img.
        server_path = std::string(s_->remoteMountPoint) + "/" + path_;
    } catch (const std::bad_alloc &) {
        Log("MorvekNasPlugin: %s: ARGCheck: failed OUT_OF_MEMORY(pathname)\n", label_);
        *rc = VIX_E_OUT_OF_MEMORY;
        return PASS_DONE;
    }
    Log("MorvekNasPlugin: %s: ARGs: path %s, cr/f(%d/%d)\n", label_, server_path.c_str(), (int)create_,
        (int)flags_);
    std::vector<std::string> comps = mvk_path_components(server_path);
    // The caller's path is checked by itself. In the joined path an empty one would go unnoticed,
    // and the last part of the mount point would be taken for the name of the file to create.
    if (create_ && mvk_path_components(path_).empty()) {
        Log("MorvekNasPlugin: %s: ARGCheck: no file name in path %s\n", label_, server_path.c_str());
        *rc = VIX_E_INVALID_ARG;
        return PASS_DONE;
    }
    // Each creation pass registers anew, which is also how an expired lease is overcome: the next
    // OPEN carries the client id just confirmed.
    if (create_ && (*rc = set_client_id()) != VIX_OK)
        return PASS_DONE;

    mvk_request req;
    int built;
    if (create_) {
        Log("MorvekNasPlugin: %s: open: REQ_prep(args): owner len %d\n", label_, (int)owner_len_);
        built = build_open(req, comps, s_->clientid, owner_, owner_len_, attrs_, guarded(), label_);
    } else {
        built = build_lookupfh(req, comps, want_size_);
        if (built == 0) {
            // The first operation is at 0, the LOOKUPs at 1 to n, GETFH at n + 1 and GETATTR at n
            // + 2. With three components the GETATTR is operation 5.
            const bitmap4 &mask = req.args.argarray.argarray_val[comps.size() + 2].nfs_argop4_u.opgetattr.attr_request;
            mvk_label l = mvk_label_make(label_, "REQ_prep: attrs");
            MvkDumpBitmap4(l.text, (int)mask.bitmap4_len, mask.bitmap4_val);
        }
    }
    // The builders report lack of memory as -12; another non-zero value becomes the general
    // failure below.
    if (built == -12) {
        Log(create_ ? "MorvekNasPlugin: %s: open: REQ_prep: failed OUT_OF_MEMORY(compound4_init)\n"
                    : "MorvekNasPlugin: %s: REQ_prep: failed OUT_OF_MEMORY(compound4_init)\n",
            label_);
        *rc = VIX_E_OUT_OF_MEMORY;
        return PASS_DONE;
    }
    if (built != 0) {
        *rc = VIX_E_FAIL;
        return PASS_DONE;
    }
    reply r;
    if ((*rc = exchange(s_, req, r, label_)) != VIX_OK)
        return PASS_DONE;
    if ((*rc = compound4_res_common(&r.res, label_)) != VIX_OK)
        return PASS_DONE;
    // Comes before the results are judged, because these statuses call for another pass or a
    // special code, where judge_results would report a failed OPEN.
    if (create_ && judge_open_status(r, rc) == PASS_AGAIN)
        return PASS_AGAIN;
    // PASS_DONE with rc still VIX_OK means the status was not one of the special ones. It may
    // still be a failure, which judge_results then finds.
    if (*rc != VIX_OK)
        return PASS_DONE;

    stateid4 sid{};
    // A lookup is complete here, with fh_ and any wanted attributes filled. A creation still holds
    // an open file and goes on.
    if ((*rc = judge_results(r, comps.size(), &sid)) != VIX_OK || !create_)
        return PASS_DONE;
    // Must be set before the confirm, which can start a new pass. That pass's OPEN may meet the
    // file just made, and a guarded creation would otherwise refuse it as somebody else's.
    own_file_ = true;
    if (confirm(&sid, rc) == PASS_AGAIN)
        return PASS_AGAIN;
    // By now sid is the stateid returned by the confirm, which replaced the one from OPEN.
    if (*rc == VIX_OK)
        *rc = close_file(sid);
    return PASS_DONE;
}

// SETCLIENTID yields a client id and a confirm verifier, and the second exchange sends both back.
// The session's fields are written only after both succeed, so a failure leaves the earlier values
// in place.
VixError lookup_call::set_client_id()
{
    mvk_label l = mvk_label_make(label_, "setCID");
    struct utsname u;
    if (uname(&u) != 0) {
        Log("MorvekNasPlugin: %s: failed error %d on uname\n", l.text, errno);
        return VIX_E_FAIL;
    }
    pthread_mutex_lock(&sci_counter_mutex);
    // Copied while the mutex is held, so that two threads cannot end up with the same number.
    unsigned counter = ++sci_counter;
    pthread_mutex_unlock(&sci_counter_mutex);
    char id[257];
    // Counter 3 in process 1234 on host1 gives "3-4d2-host1". The host name comes last, so if the
    // text had to be cut, the parts that tell attempts and processes apart would remain.
    snprintf(id, sizeof id, "%x-%x-%s", counter, (unsigned)getpid(), u.nodename);
    Log("MorvekNasPlugin: %s: params: CIdString %s\n", l.text, id);

    mvk_request sc;
    if (build_setclientid(sc, client_verifier(), id) != 0) {
        Log("MorvekNasPlugin: %s: out of memory\n", l.text);
        return VIX_E_OUT_OF_MEMORY;
    }
    reply r;
    VixError rc = exchange(s_, sc, r, l.text);
    if (rc != VIX_OK)
        return rc;
    // These replies do not go through compound4_res_common, so the count, the operation and the
    // status are each checked here before the result is read.
    if (r.count() < 1) {
        Log("MorvekNasPlugin: %s: expected 1 result, got %d, nfs=%d\n", l.text, (int)r.count(), r.res.status);
        return VIX_E_FAIL;
    }
    if (r.at(0).resop != OP_SETCLIENTID) {
        Log("MorvekNasPlugin: %s: Expected OP_SETCLIENTID result, got op=%d\n", l.text, r.at(0).resop);
        return VIX_E_FAIL;
    }
    const SETCLIENTID4res &res = r.at(0).nfs_resop4_u.opsetclientid;
    if (res.status != NFS4_OK) {
        Log("MorvekNasPlugin: %s: OP_SETCLIENTID failed, nfs=%d\n", l.text, res.status);
        return VIX_E_FAIL;
    }
    clientid4 cid = res.SETCLIENTID4res_u.resok4.clientid;
    char confirm[NFS4_VERIFIER_SIZE];
    // Kept as raw bytes, because the server expects exactly these back; the conversion to a number
    // serves the log alone.
    memcpy(confirm, res.SETCLIENTID4res_u.resok4.setclientid_confirm, sizeof confirm);
    Log("MorvekNasPlugin: %s: got cid %llx, verifier %llx\n", l.text, (unsigned long long)cid,
        (unsigned long long)be64(confirm));

    mvk_request cc;
    if (build_setclientid_confirm(cc, cid, confirm) != 0) {
        Log("MorvekNasPlugin: %s: out of memory\n", l.text);
        return VIX_E_OUT_OF_MEMORY;
    }
    reply rc2;
    if ((rc = exchange(s_, cc, rc2, l.text)) != VIX_OK)
        return rc;
    if (rc2.count() < 1) {
        Log("MorvekNasPlugin: %s: expected 1 result, got %d, nfs=%d\n", l.text, (int)rc2.count(), rc2.res.status);
        return VIX_E_FAIL;
    }
    if (rc2.at(0).resop != OP_SETCLIENTID_CONFIRM) {
        Log("MorvekNasPlugin: %s: Expected OP_SETCLIENTID_CONFIRM result, got op=%d\n", l.text, rc2.at(0).resop);
        return VIX_E_FAIL;
    }
    // NFS4_OK is 0, so the branch is taken for failures only.
    if (nfsstat4 st = rc2.at(0).nfs_resop4_u.opsetclientid_confirm.status) {
        Log("MorvekNasPlugin: %s: OP_SETCLIENTID_CONFIRM failed, nfs=%d\n", l.text, st);
        return VIX_E_FAIL;
    }
    s_->clientid = cid;
    memcpy(s_->verifier, confirm, sizeof confirm);
    return VIX_OK;
}

// Works from the status of the whole compound, which in NFSv4 is that of the last operation
// executed. Leaves rc alone unless it decides the result itself.
pass_outcome lookup_call::judge_open_status(const reply &r, VixError *rc)
{
    nfsstat4 st = r.res.status;
    if ((st == NFS4ERR_EXIST || st == NFS4ERR_SHARE_DENIED) && retries_ <= 2) {
        if (guarded() && !own_file_) {
            Log("MorvekNasPlugin: %s: open: RESP_proc: OPEN failed, nfs=%d\n", label_, st);
            *rc = VIX_E_FILE_ALREADY_EXISTS;
            return PASS_DONE;
        }
        Log("MorvekNasPlugin: %s: RESP_proc: File already exists/Share denied\n", label_);
        // The next pass skips the client id and the OPEN, and fetches the handle and attributes of
        // the file that is there.
        create_ = false;
        return PASS_AGAIN;
    }
    // Passes with retries_ at 0, 1 and 2 may each start another; at 3 the status falls through and
    // is reported as a failure.
    if (st == NFS4ERR_EXPIRED && retries_ <= 2) {
        Log("MorvekNasPlugin: %s: RESP_proc: client lease expired, retry\n", label_);
        retries_++;
        return PASS_AGAIN;
    }
    if (st == NFS4ERR_GRACE && !grace_spent_) {
        Log("MorvekNasPlugin: %s: RESP_proc: server in grace period, retry\n", label_);
        // The connection is not blocked during the wait, since exchange() has already released
        // clnt_mutex.
        mvk_pause(mvk_tunables.grace_wait_us);
        grace_spent_ = true;
        return PASS_AGAIN;
    }
    return PASS_DONE;
}

// Rebuilds the list of operations sent and compares it with the reply, where result 0 belongs to
// the first operation and ops[k] to result k + 1. For three components, a creation expects LOOKUP,
// LOOKUP, OPEN, GETFH after the first (5 in all), and a lookup expects three LOOKUPs, GETFH,
// GETATTR (6 in all).
VixError lookup_call::judge_results(const reply &r, size_t n, stateid4 *open_sid)
{
    /* The operations sent after the first, in order. */
    std::vector<nfs_opnum4> ops;
    // In a creation the last component is the name given to OPEN, so it has no LOOKUP of its own.
    size_t lookups = create_ ? n - 1 : n;
    ops.assign(lookups, OP_LOOKUP);
    if (create_)
        ops.push_back(OP_OPEN);
    ops.push_back(OP_GETFH);
    if (!create_)
        ops.push_back(OP_GETATTR);
    size_t sent = ops.size() + 1;
    for (size_t k = 0; k < ops.size(); k++) {
        u_int i = (u_int)(k + 1);
        // A failed operation is the last result in the reply and is normally judged before the
        // results run out: if the second LOOKUP fails, 3 results arrive and index 2 returns its
        // code. A failure of the first operation leaves one result and ends here.
        if (i >= r.count()) {
            Log("MorvekNasPlugin: %s: RESP_proc: expected %d results, got %d, nfs=%d\n", label_, (int)sent,
                (int)r.count(), r.res.status);
            return VIX_E_FAIL;
        }
        const nfs_resop4 &res = r.at(i);
        nfsstat4 st = status_of(res);
        switch (ops[k]) {
        case OP_LOOKUP:
            if (res.resop != OP_LOOKUP) {
                Log("MorvekNasPlugin: %s: RESP_proc: Expected OP_LOOKUP result, got op=%d\n", label_, res.resop);
                return VIX_E_FAIL;
            }
            // Whatever the server's reason, be it a missing name or denied access, the caller gets
            // the same code; the log keeps the NFS status.
            if (st != NFS4_OK) {
                Log("MorvekNasPlugin: %s: RESP_proc: LOOKUP failed, nfs=%d\n", label_, st);
                return VIX_E_FILE_NOT_FOUND;
            }
            break;
        case OP_OPEN:
            if (res.resop != OP_OPEN) {
                Log("MorvekNasPlugin: %s: open: RESP_proc: Expected OP_OPEN result, got op=%d\n", label_, res.resop);
                return VIX_E_FAIL;
            }
            if (st != NFS4_OK) {
                Log("MorvekNasPlugin: %s: open: RESP_proc: OPEN failed, nfs=%d\n", label_, st);
                return VIX_E_INVALID_HANDLE;
            }
            *open_sid = res.nfs_resop4_u.opopen.OPEN4res_u.resok4.stateid;
            break;
        case OP_GETFH: {
            if (res.resop != OP_GETFH) {
                Log("MorvekNasPlugin: %s: RESP_proc: Expected OP_GETFH result, got op=%d\n", label_, res.resop);
                return VIX_E_FAIL;
            }
            if (st != NFS4_OK) {
                Log("MorvekNasPlugin: %s: RESP_proc: GETFH failed, status=%d\n", label_, st);
                return VIX_E_FILE_NOT_FOUND;
            }
            const nfs_fh4 &obj = res.nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
            fh_->len = obj.nfs_fh4_len;
            memcpy(fh_->bytes, obj.nfs_fh4_val, obj.nfs_fh4_len);
            break;
        }
        // ops holds just four kinds of operation, so the default can only be GETATTR.
        default: {   /* OP_GETATTR */
            if (res.resop != OP_GETATTR) {
                Log("MorvekNasPlugin: %s: RESP_proc: Expected OP_GETATTR result, got op=%d\n", label_, res.resop);
                return VIX_E_FAIL;
            }
            if (st != NFS4_OK) {
                Log("MorvekNasPlugin: %s: RESP_proc: GETATTR failed, nfs=%d\n", label_, st);
                return VIX_E_INVALID_HANDLE;
            }
            // A caller without interest in attributes passes null; the GETATTR has still been
            // checked for success.
            if (attrs_ == nullptr)
                break;
            // fattr4_alloc_copy clears its target without freeing it, so the old arrays must go
            // first. If the copy fails, attrs_ is left empty. In a creation turned lookup this
            // discards the caller's creation attributes, and owner_ must not be used from here on.
            fattr4_free_val(attrs_);
            mvk_label l = mvk_label_make(label_, "RESP_proc: attrs");
            const fattr4 &got = res.nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
            if (int e = fattr4_alloc_copy(&got, attrs_, l.text)) {
                Log("MorvekNasPlugin: %s: RESP_proc: attrs: failed error (%d) copying fattr4 attrlist\n", label_, e);
                return VIX_E_FAIL;
            }
            break;
        }
        }
    }
    return VIX_OK;
}

// Sends the stateid from OPEN and, on success, overwrites it with the one OPEN_CONFIRM returns,
// which the CLOSE has to carry. On failure sid keeps its old value and the file is not closed.
pass_outcome lookup_call::confirm(stateid4 *sid, VixError *rc)
{
    mvk_label l = mvk_label_make(label_, "OpenCnfrm");
    mvk_request req;
    if (build_open_confirm(req, *fh_, *sid) != 0) {
        Log("MorvekNasPlugin: %s: OpenCnfrm: failed OUT_OF_MEMORY(compound4_init)\n", label_);
        *rc = VIX_E_OUT_OF_MEMORY;
        return PASS_DONE;
    }
    reply r;
    if ((*rc = exchange(s_, req, r, l.text)) != VIX_OK)
        return PASS_DONE;
    if ((*rc = compound4_res_common(&r.res, l.text)) != VIX_OK)
        return PASS_DONE;
    // Starts the whole creation again, as the confirm alone would be useless: the open belongs to
    // the client id whose lease has gone.
    if (r.res.status == NFS4ERR_EXPIRED && retries_ <= 2) {
        Log("MorvekNasPlugin: %s: client lease expired, retry\n", l.text);
        retries_++;
        return PASS_AGAIN;
    }
    // The result wanted is at index 1, after that of the first operation; if the first fails, the
    // reply holds just one.
    if (r.count() < 2) {
        Log("MorvekNasPlugin: %s: compound op didn't complete: reslen=%d nfs=%d\n", l.text, (int)r.count(),
            r.res.status);
        *rc = VIX_E_FAIL;
    } else if (r.at(1).resop != OP_OPEN_CONFIRM) {
        Log("MorvekNasPlugin: %s: Expected OP_OPEN_CONFIRM result, got op=%d\n", l.text, r.at(1).resop);
        *rc = VIX_E_FAIL;
    } else if (nfsstat4 st = r.at(1).nfs_resop4_u.opopen_confirm.status) {
        Log("MorvekNasPlugin: %s: OP_OPEN_CONFIRM failed, status=%d\n", l.text, st);
        *rc = VIX_E_INVALID_HANDLE;
    } else {
        *sid = r.at(1).nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid;
    }
    return PASS_DONE;
}

// The last step of a creation. An error returned here is the result of the whole call, even though
// the file has by then been made on the server.
VixError lookup_call::close_file(const stateid4 &sid)
{
    mvk_label l = mvk_label_make(label_, "Close");
    mvk_request req;
    if (build_close(req, *fh_, sid) != 0) {
        Log("MorvekNasPlugin: %s: OUT_OF_MEMORY(compound4_init)\n", l.text);
        return VIX_E_OUT_OF_MEMORY;
    }
    reply r;
    VixError rc = exchange(s_, req, r, l.text);
    if (rc == VIX_OK)
        rc = compound4_res_common(&r.res, l.text);
    if (rc != VIX_OK)
        return rc;
    if (r.res.status == NFS4ERR_EXPIRED && retries_ == 0) {
        Log("MorvekNasPlugin: %s: client lease expired, retry\n", l.text);
        return VIX_OK;
    }
    if (r.count() < 2) {
        Log("MorvekNasPlugin: %s: compound op didn't complete: reslen=%d nfs=%d\n", l.text, (int)r.count(),
            r.res.status);
        return VIX_E_FAIL;
    }
    if (r.at(1).resop != OP_CLOSE) {
        Log("MorvekNasPlugin: %s: Expected OP_CLOSE result, got op=%d\n", l.text, r.at(1).resop);
        return VIX_E_FAIL;
    }
    if (nfsstat4 st = r.at(1).nfs_resop4_u.opclose.status) {
        Log("MorvekNasPlugin: %s: CLOSE failed, nfs=%d\n", l.text, st);
        return VIX_E_INVALID_HANDLE;
    }
    return VIX_OK;
}

} // namespace

// Empty parts are dropped, so "//a/b/" gives a and b, and "" or "/" gives nothing. Parts such as
// "." and ".." are kept as they are.
std::vector<std::string> mvk_path_components(const std::string &path)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            out.push_back(path.substr(at, slash - at));
        // When no slash was left, this moves past the end and stops the loop; an empty path takes
        // one turn and adds nothing.
        at = slash + 1;
    }
    return out;
}

// Strips the local mount point from a host path. The name must go on below the mount point: the
// mount point itself, with or without slashes after it, is refused. rel may already have been
// written when the last check fails.
VixError mvk_relative_path(const exNasPluginSession *s, const char *name, std::string *rel)
{
    if (name == nullptr)
        return VIX_E_INVALID_ARG;
    size_t n = (size_t)s->localMPLen;
    if (strncmp(name, s->localMountPoint, n) != 0)
        return VIX_E_INVALID_ARG;
    const char *rest = name + n;
    // The prefix has to end at a slash. With mount point "/mnt/ds1", the name "/mnt/ds10/a"
    // matches the prefix but leaves "0/a" and is refused. A mount point that ends in a slash
    // already supplies the boundary.
    bool boundary = n > 0 && s->localMountPoint[n - 1] == '/';
    if (!boundary) {
        if (*rest != '/')
            return VIX_E_INVALID_ARG;
        rest++;
    }
    *rel = rest;
    if (mvk_path_components(*rel).empty())
        return VIX_E_INVALID_ARG;
    return VIX_OK;
}

// The state of the passes lives in an object local to this call, while fh and attrs are written
// directly. fh can thus be filled although the result is an error, as when the confirm or the
// close fails after a good GETFH.
VixError MorvekNasLookupFH(exNasPluginSession *session, const std::string &path, bool create,
                           uint32_t create_flags, mvk_fh *fh, fattr4 *attrs, const char *label,
                           bool want_size)
{
    lookup_call call(session, path, create, create_flags, fh, attrs, label, want_size);
    return call.run();
}
