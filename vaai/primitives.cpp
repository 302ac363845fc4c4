/*
 * The statistics and clone primitives, and how they report to the host.
 *
 * STATX looks the file up and reads SIZE, SPACE_USED and attribute 78 with
 * one GETATTR. CLONEFILE looks the source up, creates and sizes the
 * destination, then has the server copy the source chunk by chunk with
 * OP_COPY: the first attempt of a chunk is one direct call; after a
 * transport failure the connection is rebuilt and the copy resumes from
 * the last offset the server reported as FILE_SYNC4, under the full retry
 * policy. The source connection's lock is held across two successive
 * chunks and released around DELAY waits, retry pauses and at the end, so
 * sessions sharing the connection take turns. Progress never goes back:
 * after a rewind it grows only once the copy passes it again. A COPY that
 * claims more than was asked, or more than the source holds from its
 * offset, ends the clone, so the offset never passes the source's size.
 */
#include <string.h>

#include <algorithm>

#include "conn_pool.h"
#include "lookup_fh.h"

namespace {

// Answers size queries about files on an NFS server and clones files there without moving their
// data through this process. Each exchange made here builds a request, sends it with a connection
// locked, and checks the results in the order sent before reading any value. A clone is one
// clone_run: run() prepares the destination, then copy_chunks() cycles through send_chunk(),
// judge() and either delay_wait() or report() until finish(). Those steps share the offset, the
// chunk length, the resume point and the lock flag, so a step may drop the lock and the next turn
// takes it again. The host's progress record is both the starting point and the output.
constexpr uint64_t nfs_plugin_copy_xfr_sz = 4194304;
constexpr uint64_t delay_step_us = 1000;
constexpr uint64_t delay_ask_us = 1000000;   /* DELAY waiting between two callbacks */
const char *const in_progress = "CloneFile: InProgress";

// Owns one decoded reply and releases it at the end of the scope, so pointers taken from its
// results must not outlive it. Pass it by reference: a copy would release the same arrays twice.
// at() does no range check, so callers compare count() first.
struct reply {
    COMPOUND4res res{};
    ~reply() { mvk_reply_free(&res); }
    u_int count() const { return res.resarray.resarray_len; }
    const nfs_resop4 &at(u_int i) const { return res.resarray.resarray_val[i]; }
};

// Owns the attribute values that a lookup copies out, so every return path releases them.
struct attrs_holder {
    fattr4 a{};
    ~attrs_holder() { fattr4_free_val(&a); }
};

/* The clone of one file: copy state and the chunk loop. */
class clone_run {
public:
    clone_run(exNasPluginSession *src, exNasPluginSession *dst, VixDiskLibNasPluginCloneFileParams *p)
        : src_(src), dst_(dst), p_(p), pr_(p->common.progressRecord), h_(src->handle)
    {
    }
    // Releases the connection on the returns that do not unlock themselves, such as a failed build
    // or a reply that judge() rejects.
    ~clone_run() { unlock(); }

    VixError run();

private:
    VixError prepare();
    VixError set_dst_size(const fattr4 *size_attrs);
    VixError copy_chunks();
    VixError send_chunk(mvk_request &req, reply &r);
    VixError judge(const reply &r, bool *delayed);
    VixError report();
    VixError finish();
    VixError delay_wait();
    // Does nothing when this clone holds the lock already, which is the case for the second chunk
    // of a pair.
    void lock()
    {
        if (!held_) {
            conn_lock(h_);
            held_ = true;
        }
    }
    // Also restarts the count of chunks, so each new hold of the lock gets its full share of two.
    void unlock()
    {
        if (held_) {
            conn_unlock(h_);
            held_ = false;
        }
        chunks_held_ = 0;
    }
    VixError cancelled()
    {
        unlock();
        p_->common.result->status = VIX_E_CANCELLED;
        return VIX_E_CANCELLED;
    }
    // The request carries offset_ and chunk_ as they are now, so it must be built again after
    // either changes. 0 means success.
    int build(mvk_request &req)
    {
        return build_clone(req, src_fh_, dst_fh_, offset_, chunk_, mvk_copy_flags(p_->cloneFlags), dst_rel_);
    }

    exNasPluginSession *src_, *dst_;
    VixDiskLibNasPluginCloneFileParams *p_;
    VixDiskLibNasPluginProgressRecord *pr_;
    conn_handle_t *h_;
    std::string src_rel_, dst_rel_;
    mvk_fh src_fh_, dst_fh_;
    // offset_ is the next byte to ask for, chunk_ the length to ask, and stable_ the offset to
    // fall back to after a transport failure. offset_ stays at or below size_, which keeps size_ -
    // offset_ from wrapping.
    uint64_t size_ = 0, offset_ = 0, chunk_ = nfs_plugin_copy_xfr_sz, stable_ = 0;
    // delay_ is the current wait and delay_unasked_ the waiting since the host was last asked,
    // both in microseconds. since_report_ counts bytes of new progress and reports_ the reports
    // made.
    uint64_t delay_ = 0, delay_unasked_ = 0, since_report_ = 0, reports_ = 0;
    bool held_ = false;
    int chunks_held_ = 0;
};

VixError clone_run::run()
{
    VixError rc = prepare();
    if (rc != VIX_OK)
        return rc;
    // An empty source ends here (0 >= 0) without any COPY, which matters because judge() treats a
    // zero count as a failure. chunk_ is cleared so that the closing log line shows nothing left
    // to transfer.
    if (pr_->progressBytes >= size_) {
        chunk_ = 0;
        return finish();
    }
    // Continues where the host's record stands. stable_ stays 0, so a transport failure before the
    // first FILE_SYNC4 answer restarts the copy at 0, not at this offset.
    offset_ = pr_->progressBytes;
    return copy_chunks();
}

// Must finish before the first lock(): the lookups take the connection's mutex themselves, and
// source and destination sessions may share one pooled connection.
VixError clone_run::prepare()
{
    if (mvk_relative_path(src_, p_->srcFileName, &src_rel_) != VIX_OK ||
        mvk_relative_path(dst_, p_->dstFileName, &dst_rel_) != VIX_OK) {
        Log("MorvekNasPlugin: CloneFile: failed INVALID ARGS(file names outside the mount points)\n");
        return VIX_E_INVALID_ARG;
    }
    // Used twice: the source lookup fills it, and the creation below takes it as the attributes of
    // the new file. An existing destination may overwrite it, so it no longer describes the source
    // afterwards.
    attrs_holder attrs;
    VixError rc = MorvekNasLookupFH(src_, src_rel_, false, 0, &src_fh_, &attrs.a, "CloneFile: GetSrcFH", false);
    if (rc != VIX_OK)
        return rc;
    const char *sa = "CloneFile: SrcAttrs";
    Log("MorvekNasPlugin: %s: fattr4\n", sa);
    MvkDumpBitmap4(sa, (int)attrs.a.attrmask.bitmap4_len, attrs.a.attrmask.bitmap4_val);
    Log("MorvekNasPlugin: %s: attrlist len:%d addr:%p\n", sa, (int)attrs.a.attr_vals.attrlist4_len,
        (void *)attrs.a.attr_vals.attrlist4_val);
    rc = MorvekNasLookupFH(dst_, dst_rel_, true, p_->cloneFlags, &dst_fh_, &attrs.a, "CloneFile: CreateDst", false);
    if (rc != VIX_OK)
        return rc;

    // The first lookup did not ask for SIZE, so the source is looked up again. The copy keeps
    // using src_fh_; the second handle only fills the output parameter.
    attrs_holder size;
    mvk_fh again;
    rc = MorvekNasLookupFH(src_, src_rel_, false, 0, &again, &size.a, "CloneFile: GetSrcSize", true);
    if (rc != VIX_OK)
        return rc;
    if (fattr4_get_uint64(&size.a, MVK_ATTR_SIZE, "CloneFile: GetSrcSize", &size_) != 0) {
        Log("MorvekNasPlugin: CloneFile: GetSrcSize: failed for attr FATTR4_SIZE\n");
        return VIX_E_FAIL;
    }
    Log("MorvekNasPlugin: CloneFile: SrcAttrs: size %lld\n", (long long)size_);
    return set_dst_size(&size.a);
}

// Gives the destination the source's full size before any data is copied. It locks the
// destination's connection directly, because lock() and held_ track only the source's.
VixError clone_run::set_dst_size(const fattr4 *size_attrs)
{
    const char *label = "CloneFile: SetDstSize";
    mvk_request req;
    int built = build_setsize(req, dst_fh_, size_attrs, label);
    if (built == -12) {
        Log("MorvekNasPlugin: %s: out of memory\n", label);
        return VIX_E_OUT_OF_MEMORY;
    }
    if (built != 0)
        return VIX_E_FAIL;
    reply r;
    conn_lock(dst_->handle);
    VixError rc = MorvekNas_doNfs4Compound_RetryCall(dst_, &req.args, &r.res, label);
    conn_unlock(dst_->handle);
    if (rc == VIX_OK)
        rc = compound4_res_common(&r.res, label);
    if (rc != VIX_OK)
        return rc;
    if (r.count() < 2 || r.at(1).resop != OP_SETATTR) {
        Log("MorvekNasPlugin: %s: expected setattr, got op=%d, nfs=%d\n", label,
            r.count() < 2 ? 0 : (int)r.at(1).resop, r.res.status);
        return VIX_E_FAIL;
    }
    return VIX_OK;
}

VixError clone_run::copy_chunks()
{
    for (;;) {
        mvk_request req;
        if (build(req) != 0) {
            Log("MorvekNasPlugin: CloneFile: out of memory\n");
            return VIX_E_OUT_OF_MEMORY;
        }
        // Taken on every turn, since judge() and delay_wait() may have released it.
        lock();
        reply r;
        VixError rc = send_chunk(req, r);
        if (rc != VIX_OK)
            return rc;
        bool delayed = false;
        if ((rc = judge(r, &delayed)) != VIX_OK)
            return rc;
        // offset_ and chunk_ are untouched after a DELAY, so the next turn asks for the same range
        // again.
        if (delayed) {
            if ((rc = delay_wait()) != VIX_OK)
                return rc;
            continue;
        }
        if ((rc = report()) != VIX_OK)
            return rc;
        if (offset_ >= size_)
            return finish();
    }
}

// Sends the chunk once directly; on failure it refreshes the connection where that may help,
// rewinds to stable_ and sends a new request under the retry policy. On success r holds the answer
// for the current offset_, which may differ from the one the caller built its request for. The
// source connection must be locked on entry.
VixError clone_run::send_chunk(mvk_request &req, reply &r)
{
    CLIENT *client = h_->clnt;
    enum clnt_stat st;
    struct rpc_err err = {};
    if (client == nullptr) {
        Log("MorvekNasPlugin: %s: prep: clnt is NULL, trying for a new connection\n", in_progress);
        // A missing client is treated as a failed send, so it takes the same path to a rebuilt
        // connection.
        st = RPC_CANTSEND;
    } else {
        st = mvk_compound_call(client, &req.args, &r.res, mvk_timeval(mvk_tunables.sync_copy_timeout_us), &err);
    }
    if (st == RPC_SUCCESS)
        return VIX_OK;

    int rebuild = -1;   /* -1 none, 0 without check, 1 with check */
    if (st == RPC_CANTSEND || st == RPC_CANTRECV) {
        Log("MorvekNasPlugin: %s: RESP_proc: CANTSEND/CANTRECV on RPC connection to %s, rc %d\n", in_progress,
            src_->remoteIP, st);
        rebuild = 0;
    } else if (st == RPC_TIMEDOUT) {
        Log("MorvekNasPlugin: %s: RESP_proc: RPC call to %s timed out, rc %d\n", in_progress, src_->remoteIP, st);
        rebuild = 1;
    } else {
        Log("MorvekNasPlugin: %s: RESP_proc: RPC Error rpc return = %d, rpc status = %d rpc errno = %d\n",
            in_progress, st, err.re_status, err.re_errno);
    }
    // Other RPC errors keep the connection and go straight to the rewind and the retry.
    if (rebuild >= 0) {
        mvk_label l = mvk_label_make(in_progress, "ConnRefresh");
        struct timeval tv = src_->timeout;
        if (conn_refresh_in_pool(&global_conn_pool, src_->remoteIP, h_, &tv, rebuild, l.text) != 0)
            Log("MorvekNasPlugin: %s: ConnRefresh: falied Connection to %s lost\n", in_progress, src_->remoteIP);
    }
    Log("MorvekNasPlugin: CloneFile: InProgress: stable_offset %lld , stable_progress_bytes %lld\n",
        (long long)stable_, (long long)offset_);
    // Data not reported as FILE_SYNC4 may be lost if the server restarts, so it is copied again.
    // The chunk length never grows back: for 10485760 bytes, after two full chunks chunk_ is
    // 2097152, and a rewind to 0 continues in steps of 2097152.
    offset_ = stable_;
    chunk_ = std::min(chunk_, size_ - stable_);
    // Read again from the handle, because the refresh may have replaced the client or left none.
    if (h_->clnt == nullptr) {
        unlock();
        return VIX_E_HOST_CONNECTION_LOST;
    }
    // The caller's request still names the offset from before the rewind.
    mvk_request again;
    if (build(again) != 0) {
        Log("MorvekNasPlugin: CloneFile: out of memory\n");
        return VIX_E_OUT_OF_MEMORY;
    }
    VixError rc = MorvekNas_doNfs4Compound_RetryCall(src_, &again.args, &r.res, in_progress);
    if (rc != VIX_OK)
        unlock();
    return rc;
}

// Checks the reply step by step and, for a good COPY, advances the copy state. A DELAY returns
// VIX_OK with *delayed set and changes no state.
VixError clone_run::judge(const reply &r, bool *delayed)
{
    VixError rc = compound4_res_common(&r.res, "CloneFile:InProgress");
    if (rc != VIX_OK)
        return rc;
    /* The results in the order sent: PUTFH (checked), SAVEFH, PUTFH, COPY. */
    auto short_reply = [&] {
        Log("MorvekNasPlugin: CloneFile: InProgress: compound op didn't complete: reslen=%d nfs=%d\n",
            (int)r.count(), r.res.status);
        return VIX_E_FAIL;
    };
    if (r.count() < 2)
        return short_reply();
    if (r.at(1).resop != OP_SAVEFH) {
        Log("MorvekNasPlugin: CloneFile: InProgress: expected savefh, got op=%d, nfs=%d\n", r.at(1).resop,
            r.res.status);
        return VIX_E_FAIL;
    }
    if (nfsstat4 st = r.at(1).nfs_resop4_u.opsavefh.status) {
        Log("MorvekNasPlugin: CloneFile: InProgress: savefh failed, nfs=%d\n", st);
        return MorvekNasMakeVixError(0, st);
    }
    // A COMPOUND stops at its first failing operation, so a failed PUTFH is the last result.
    // Testing it before the count of four reports its own status instead of a short reply.
    if (r.count() >= 3 && r.at(2).resop == OP_PUTFH && r.at(2).nfs_resop4_u.opputfh.status != NFS4_OK) {
        nfsstat4 st = r.at(2).nfs_resop4_u.opputfh.status;
        Log("MorvekNasPlugin: CloneFile: InProgress: putfh failed, nfs=%d\n", st);
        return MorvekNasMakeVixError(0, st);
    }
    if (r.count() < 4)
        return short_reply();
    if (r.at(3).resop != OP_COPY) {
        Log("MorvekNasPlugin: CloneFile: InProgress: expected copy, got op=%d, nfs=%d\n", r.at(3).resop,
            r.res.status);
        return VIX_E_FAIL;
    }
    const COPY4res &c = r.at(3).nfs_resop4_u.opcopy;
    if (c.cr_status == NFS4ERR_DELAY) {
        *delayed = true;
        return VIX_OK;
    }
    if (c.cr_status != NFS4_OK) {
        Log("MorvekNasPlugin: CloneFile: InProgress: copy failed, nfs=%d\n", c.cr_status);
        VixError e = MorvekNasMakeVixError(0, c.cr_status);
        p_->common.result->status = e;
        return e;
    }
    uint64_t count = c.COPY4res_u.resok4.wr_count;
    if (count > chunk_) {
        Log("MorvekNasPlugin: CloneFile: InProgress: copy claims %lld bytes of %lld asked at offset %lld\n",
            (long long)count, (long long)chunk_, (long long)offset_);
        return VIX_E_FAIL;
    }
    // The check above is not enough while chunk_ is still at its initial value: for a 1000-byte
    // source the first request asks for 4194304, so a claim of 1001 passes there and is caught
    // here.
    if (count > size_ - offset_) {
        Log("MorvekNasPlugin: CloneFile: InProgress: copy claims %lld bytes at offset %lld of a %lld-byte source\n",
            (long long)count, (long long)offset_, (long long)size_);
        return VIX_E_FAIL;
    }
    // Without this, a successful COPY of nothing would leave offset_ in place and the loop would
    // repeat the same request forever.
    if (count == 0) {
        Log("MorvekNasPlugin: CloneFile: InProgress: no bytes copied at offset %lld\n", (long long)offset_);
        return VIX_E_FAIL;
    }
    offset_ += count;
    // With 8388608 bytes recorded and a rewind to 0, a chunk that ends at 2097152 leaves the
    // record at 8388608 and adds 0 to since_report_.
    uint64_t progress = std::max<uint64_t>(pr_->progressBytes, offset_);
    since_report_ += progress - pr_->progressBytes;
    pr_->progressBytes = progress;
    chunk_ = std::min(chunk_, size_ - offset_);
    if (c.COPY4res_u.resok4.wr_committed == FILE_SYNC4)
        stable_ = offset_;
    // Only the growing wait starts over; delay_unasked_ keeps adding up across chunks until the
    // host is asked.
    delay_ = 0;
    if (++chunks_held_ == 2)
        unlock();
    return VIX_OK;
}

// Each DELAY in a row waits 1 ms longer than the last: 1, 2, 3 ms and so on. Starting from zero
// the sum is 990 ms after 44 and 1035 ms after 45, so the callback is first asked at the 45th,
// before that pause. The lock is dropped first, so neither the callback nor the pause holds up
// other sessions.
VixError clone_run::delay_wait()
{
    delay_ += delay_step_us;
    unlock();
    delay_unasked_ += delay_;
    if (delay_unasked_ >= delay_ask_us && pr_->callback != nullptr) {
        delay_unasked_ = 0;
        if (!pr_->callback(pr_))
            return cancelled();
    }
    mvk_pause(delay_);
    return VIX_OK;
}

// Calls the host once at least updateBytes of new progress has gathered. The counter then returns
// to 0 and any excess is not carried over: with updateBytes at 1048576, a full chunk of 4194304
// gives one call, not four.
VixError clone_run::report()
{
    if (since_report_ < pr_->updateBytes)
        return VIX_OK;
    reports_++;
    // Logs the 1st, 11th, 21st report and so on.
    if (reports_ % 10 == 1)
        Log("MorvekNasPlugin: CloneFile: InProgress: xfr'd %lld bytes, remaining %lld,  next iter xfer %lld\n",
            (long long)pr_->progressBytes, (long long)(size_ - pr_->progressBytes), (long long)chunk_);
    // The lock may still be held here, after the first chunk of a pair; cancelled() releases it.
    if (pr_->callback != nullptr && !pr_->callback(pr_))
        return cancelled();
    since_report_ = 0;
    return VIX_OK;
}

VixError clone_run::finish()
{
    unlock();
    uint64_t done = pr_->progressBytes;
    // The host's record may start beyond the source's size, so the subtraction is guarded against
    // wrapping.
    Log("MorvekNasPlugin: CloneFile: Finished: xfr'd %lld bytes, remaining %lld,  next iter xfer %lld\n",
        (long long)done, (long long)(size_ > done ? size_ - done : 0), (long long)chunk_);
    p_->common.result->status = VIX_OK;
    return VIX_OK;
}

} // namespace

// Fills result only after all three values are settled, so a failed query leaves it as it was.
VixError MorvekNasGetXStats(exNasPluginSession *s, VixDiskLibNasPluginStatXResult *result, const char *fileName)
{
    Log("MorvekNasPlugin: StatX: params '%s'\n", fileName ? fileName : "(null)");
    std::string rel;
    if (result == nullptr || mvk_relative_path(s, fileName, &rel) != VIX_OK)
        return VIX_E_INVALID_ARG;
    mvk_fh fh;
    VixError rc = MorvekNasLookupFH(s, rel, false, 0, &fh, nullptr, "StatX: GetFH", false);
    if (rc != VIX_OK)
        return rc;
    mvk_request req;
    if (int built = build_getxstat(req, fh)) {
        (void)built;
        Log("MorvekNasPlugin: StatX: REQ_prep: failed OUT_OF_MEMORY(compound4_init)\n");
        return VIX_E_OUT_OF_MEMORY;
    }
    reply r;
    // Locked only now, because the lookup above takes the same mutex itself.
    conn_lock(s->handle);
    rc = MorvekNas_doNfs4Compound_RetryCall(s, &req.args, &r.res, "StatX");
    conn_unlock(s->handle);
    if (rc == VIX_OK)
        rc = compound4_res_common(&r.res, "StatX");
    if (rc != VIX_OK)
        return rc;
    if (r.count() < 2) {
        Log("MorvekNasPlugin: StatX: RES_proc: failed, resarray_len %d\n", (int)r.count());
        return VIX_E_FAIL;
    }
    const nfs_resop4 &g = r.at(1);
    if (g.resop != OP_GETATTR) {
        Log("MorvekNasPlugin: StatX: RES_proc: failed expected getattr, got op=%d, status=%d\n", g.resop,
            g.nfs_resop4_u.opputfh.status);
        return VIX_E_FAIL;
    }
    if (nfsstat4 st = g.nfs_resop4_u.opgetattr.status) {
        Log("MorvekNasPlugin: StatX: RES_proc: failed op GETATTR status=%d\n", st);
        return MorvekNasMakeVixError(0, st);
    }
    const fattr4 *f = &g.nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
    // Attribute 78 is bit 14 of the third 32-bit mask word (78 = 2 * 32 + 14), so a shorter mask
    // cannot contain it.
    if (f->attrmask.bitmap4_len < 3) {
        Log("MorvekNasPlugin: StatX: RES_proc: failed ATTR_NOT_SUPP(bitmap4 len %d < 3)\n",
            (int)f->attrmask.bitmap4_len);
        return VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT;
    }
    const char *label = "StatX: RES_proc";
    uint64_t total, alloced, unique;
    if (fattr4_get_uint64(f, MVK_ATTR_SIZE, label, &total) != 0) {
        Log("MorvekNasPlugin: StatX: RES_proc: failed for attr FATTR4_SIZE\n");
        return VIX_E_FAIL;
    }
    if (fattr4_get_uint64(f, MVK_ATTR_SPACE_USED, label, &alloced) != 0) {
        Log("MorvekNasPlugin: StatX: RES_proc: failed for attr FATTR4_SPACE_USED\n");
        return VIX_E_FAIL;
    }
    if (fattr4_get_uint64(f, MVK_ATTR_SPACE_FREED, label, &unique) != 0) {
        Log("MorvekNasPlugin: StatX: RES_proc: failed for attr FATTR4_SPACE_FREED\n");
        // A missing value here is not fatal: all allocated bytes are then reported as unique.
        unique = alloced;
    }
    result->totalBytes = total;
    result->allocedBytes = alloced;
    result->uniqueBytes = unique;
    Log("MorvekNasPlugin: StatX: RESULTS: %llu %llu %llu\n", (unsigned long long)total,
        (unsigned long long)alloced, (unsigned long long)unique);
    return VIX_OK;
}

// Both pointers are checked before clone_run exists, since its constructor reads the progress
// record and its later steps write the result. src, dst and p themselves must not be null.
VixError MorvekNasCloneFile(exNasPluginSession *src, exNasPluginSession *dst, VixDiskLibNasPluginCloneFileParams *p)
{
    Log("MorvekNasPlugin: CloneFile: params: %s to %s, flags 0x%x\n", p->srcFileName ? p->srcFileName : "(null)",
        p->dstFileName ? p->dstFileName : "(null)", p->cloneFlags);
    Log("MorvekNasPlugin: CloneFile: params: common primID %d\n", (int)p->common.primitiveID);
    if (p->common.progressRecord == nullptr) {
        Log("MorvekNasPlugin: CloneFile: failed INVALID ARGS(progressRecord: %p)\n", (void *)p->common.progressRecord);
        return VIX_E_INVALID_ARG;
    }
    if (p->common.result == nullptr) {
        Log("MorvekNasPlugin: CloneFile: failed INVALID ARGS(result %p)\n", (void *)p->common.result);
        return VIX_E_INVALID_ARG;
    }
    clone_run run(src, dst, p);
    return run.run();
}
