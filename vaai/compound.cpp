/*
 * The COMPOUND frame, the common reply check and the catalogue builders.
 *
 * A builder fills an mvk_request: compound4_init gives the frame, and every
 * text, handle, bitmap and attribute copy that an operation points to is
 * owned by the request, so one destructor frees a request whatever the
 * builder got to. Builders report -12 when memory runs out.
 */
#include "compound.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "nas_plugin.h"

// Builds the NFSv4.0 compounds that the plug-in sends and does the first check on their replies. A
// builder takes a fresh mvk_request, has compound4_init size the operation array, then fills the
// slots in the order the server runs them, since each operation works on the file handle left by
// those before it. Operations hold bare pointers into storage kept by the request, or into static
// text, so the request must outlive its encoding and sending. Replies go through
// compound4_res_common and are released with mvk_reply_free, separately from the request.
const char clientIdString[] = "mvk-vaai-nas-diskplugin";

namespace {

// The format below gives "1.0.15.710000", because %f prints six decimals: 13 characters and the
// terminator, which fit in 16 bytes.
char clientVerString[16];
std::once_flag clientVerOnce;

} // namespace

const char *mvk_client_version(void)
{
    // call_once lets concurrent first callers wait until the text is complete; later calls only
    // return the same static buffer, which callers must not free.
    std::call_once(clientVerOnce, [] {
        Log("MorvekNasPlugin: OrvaVersion: setting the client vers string\n");
        snprintf(clientVerString, sizeof clientVerString, "%d.%d.%f", 1, 0, 15.71);
    });
    return clientVerString;
}

int compound4_init(COMPOUND4args *args, const char *tag, int n)
{
    size_t len = strlen(tag);
    // Zeroing first means that a failure below leaves null pointers, so compound4_free can still
    // run on args. It also drops earlier pointers without freeing them, so a frame is initialised
    // once.
    memset(args, 0, sizeof *args);
    // malloc(0) may return null, which would look like running out of memory, so an empty tag
    // still asks for one byte.
    char *copy = static_cast<char *>(malloc(len ? len : 1));
    // calloc leaves every operation's arguments zero, so builders set only the fields that matter.
    nfs_argop4 *ops = static_cast<nfs_argop4 *>(calloc(n > 0 ? n : 1, sizeof(nfs_argop4)));
    if (copy == nullptr || ops == nullptr) {
        free(copy);
        free(ops);
        return -12;
    }
    memcpy(copy, tag, len);
    args->tag.utf8string_len = len;
    args->tag.utf8string_val = copy;
    args->minorversion = 0;
    args->argarray.argarray_len = n;
    args->argarray.argarray_val = ops;
    return 0;
}

void compound4_free(COMPOUND4args *args)
{
    free(args->tag.utf8string_val);
    free(args->argarray.argarray_val);
    // With the pointers cleared, a second call frees only null.
    memset(args, 0, sizeof *args);
}

VixError compound4_res_common(const COMPOUND4res *res, const char *label)
{
    if (res == nullptr) {
        Log("MorvekNasPlugin: %s: RES_proc: RPC error\n", label);
        return VIX_E_HOST_CONNECTION_LOST;
    }
    int n = (int)res->resarray.resarray_len;
    // The tag is counted, not terminated, so logging passes an explicit precision, capped at 63
    // bytes.
    int taglen = res->tag.utf8string_len < 63 ? (int)res->tag.utf8string_len : 63;
    const char *tag = res->tag.utf8string_val ? res->tag.utf8string_val : "";
    // An empty result array is tested before the null pointer, since a reply without results may
    // well carry a null array.
    if (n == 0) {
        Log("MorvekNasPlugin: %s: RES_proc: No op results, nfs=%d\n", label, res->status);
        return VIX_E_FAIL;
    }
    if (res->resarray.resarray_val == nullptr) {
        Log("MorvekNasPlugin: %s: RES_proc: status %d tag %.*s results %d resarray_val[0] is null\n",
            label, res->status, taglen, tag, n);
        return VIX_E_INVALID_ARG;
    }
    // Only the first result is judged. VIX_OK means that the starting file handle was set; a later
    // LOOKUP or OPEN may still have failed, so callers must check those results themselves. A
    // reply that starts with another operation, such as SETCLIENTID, ends in VIX_E_FAIL here even
    // if it succeeded.
    const nfs_resop4 &first = res->resarray.resarray_val[0];
    if (first.resop == OP_PUTFH || first.resop == OP_PUTROOTFH) {
        nfsstat4 st = first.resop == OP_PUTFH ? first.nfs_resop4_u.opputfh.status
                                              : first.nfs_resop4_u.opputrootfh.status;
        if (st == NFS4_OK)
            return VIX_OK;
        Log("MorvekNasPlugin: %s: RES_proc: status %d tag %.*s results %d putfh/putrootfh failed: "
            "nfs=%d\n",
            label, res->status, taglen, tag, n, st);
        return VIX_E_HOST_SERVER_NOT_FOUND;
    }
    Log("MorvekNasPlugin: %s: RES_proc: status %d tag %.*s results %d first op not putrootfh or "
        "putfh, op=%d nfs=%d\n",
        label, res->status, taglen, tag, n, first.resop, res->status);
    return VIX_E_FAIL;
}

void mvk_reply_free(COMPOUND4res *res)
{
    // xdr_free releases what the decoder allocated inside the reply, not the structure itself,
    // which stays the caller's.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_COMPOUND4res), reinterpret_cast<char *>(res));
    memset(res, 0, sizeof *res);
}

uint32_t mvk_copy_flags(uint32_t clone_flags)
{
    // Host bits are translated one by one and unknown ones are dropped. For example, GUARDED with
    // LAZY gives 0x02000002 | 0x1 | 0x8 = 0x0200000B.
    uint32_t flags = MVK_COPY_FLAGS_BASE;
    if (clone_flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED)
        flags |= MVK_COPY_FLAG_GUARDED;
    if (clone_flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES)
        flags |= MVK_COPY_FLAG_SKIPZEROES;
    if (clone_flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY)
        flags |= MVK_COPY_FLAG_LAZY;
    return flags;
}

/* ---- the request's own storage ---- */

mvk_request::~mvk_request()
{
    // Masks and attribute sets are freed through these lists only. The operations hold shallow
    // copies with the same pointers, so freeing through the operations as well would free them
    // twice.
    for (bitmap4 &b : bitmaps_)
        free(b.bitmap4_val);
    for (fattr4 &a : attrs_)
        fattr4_free_val(&a);
    compound4_free(&args);
}

char *mvk_request::keep(const std::string &text)
{
    // A deque does not move its elements when it grows at the end, so pointers handed out earlier
    // stay valid, even for short strings stored inside the string object. A vector would break
    // them.
    texts_.push_back(text);
    return texts_.back().data();
}

bitmap4 *mvk_request::new_bitmap()
{
    // The entry joins the list before its words are allocated, so the destructor covers it from
    // the start.
    bitmaps_.emplace_back();
    bitmap4 *b = &bitmaps_.back();
    *b = {};
    if (bitmap4_alloc(b, "REQ_prep: attrs") != 0)
        return nullptr;
    return b;
}

fattr4 *mvk_request::copy_attrs(const fattr4 *src, const char *label, int *rc)
{
    attrs_.emplace_back();
    fattr4 *dst = &attrs_.back();
    *dst = {};
    *rc = fattr4_alloc_copy(src, dst, label);
    // On null, *rc tells the builders whether memory ran out (-12) or the source set was unusable
    // (-22).
    return *rc == 0 ? dst : nullptr;
}

/* ---- catalogue ---- */

namespace {

void set_text(utf8string &s, char *bytes, size_t len)
{
    // Nothing is copied here: bytes must come from keep() or be static.
    s.utf8string_len = len;
    s.utf8string_val = bytes;
}

void set_name(mvk_request &r, component4 &c, const std::string &name)
{
    set_text(c, r.keep(name), name.size());
}

void set_fh(mvk_request &r, nfs_fh4 &fh, const mvk_fh &from)
{
    fh.nfs_fh4_len = from.len;
    // Handles are binary and may contain zero bytes, hence the explicit length; from.len must not
    // exceed NFS4_FHSIZE.
    fh.nfs_fh4_val = r.keep(std::string(from.bytes, from.len));
}

/* Runs a builder body, turning an allocation failure into -12. */
template <class F> int guarded(F body)
{
    // keep() and the deques throw when memory runs out. The half-built request remains valid for
    // its destructor, so no cleanup is needed here.
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return -12;
    }
}

nfs_argop4 &op(mvk_request &r, int i, nfs_opnum4 num)
{
    // The index is not checked: i must be below the count given to compound4_init. argop selects
    // the union member that gets encoded, so it must match the member the caller fills.
    nfs_argop4 &o = r.args.argarray.argarray_val[i];
    o.argop = num;
    return o;
}

} // namespace

int build_orvaversion(mvk_request &r)
{
    if (compound4_init(&r.args, "mvk.orvaversion", 1) != 0)
        return -12;
    ORVAVERSION4args &a = op(r, 0, OP_ORVAVERSION).nfs_argop4_u.oporvaversion;
    const char *ver = mvk_client_version();
    // Both texts are static, so nothing is kept and nothing here can throw; that is why this
    // builder does without guarded().
    set_text(a.oa_clntid, const_cast<char *>(clientIdString), strlen(clientIdString));
    set_text(a.oa_clntver_str, const_cast<char *>(ver), strlen(ver));
    a.oa_clntver_major = 1;
    a.oa_clntver_minor = 0;
    a.oa_clntver_point = 15;
    return 0;
}

int build_setclientid(mvk_request &r, const char verifier[NFS4_VERIFIER_SIZE], const std::string &id)
{
    return guarded([&] {
        if (compound4_init(&r.args, "mvk.setclientid", 1) != 0)
            return -12;
        SETCLIENTID4args &a = op(r, 0, OP_SETCLIENTID).nfs_argop4_u.opsetclientid;
        memcpy(a.client.verifier, verifier, NFS4_VERIFIER_SIZE);
        a.client.id.id_len = id.size();
        a.client.id.id_val = r.keep(id);
        a.callback.cb_program = 0;
        // The callback fields hold fixed words instead of a real network id and address, so the
        // server gets no usable callback path.
        a.callback.cb_location.r_netid = r.keep("r_netid");
        a.callback.cb_location.r_addr = r.keep("r_addr");
        a.callback_ident = 0;
        return 0;
    });
}

int build_setclientid_confirm(mvk_request &r, clientid4 clientid, const char confirm[NFS4_VERIFIER_SIZE])
{
    if (compound4_init(&r.args, "mvk.setclientidconfirm", 1) != 0)
        return -12;
    SETCLIENTID_CONFIRM4args &a = op(r, 0, OP_SETCLIENTID_CONFIRM).nfs_argop4_u.opsetclientid_confirm;
    // Both values come from the server's SETCLIENTID reply; the client id is usable for opens only
    // once this confirmation succeeds.
    a.clientid = clientid;
    memcpy(a.setclientid_confirm, confirm, NFS4_VERIFIER_SIZE);
    return 0;
}

int build_open(mvk_request &r, const std::vector<std::string> &components, clientid4 clientid,
               const char *owner, uint32_t owner_len, const fattr4 *attrs, bool guarded_create,
               const char *label)
{
    // Without a last component there is no file to open, and components[n - 1] would read before
    // the start.
    if (components.empty())
        return -22;
    return guarded([&] {
        int n = (int)components.size();
        // One PUTROOTFH, n - 1 LOOKUPs, OPEN and GETFH make n + 2. For vol/dir/disk, n is 3: slot
        // 0 is PUTROOTFH, 1 and 2 are LOOKUPs, 3 is OPEN and 4 is GETFH.
        if (compound4_init(&r.args, "mvk.open", n + 2) != 0)
            return -12;
        op(r, 0, OP_PUTROOTFH);
        for (int i = 0; i < n - 1; i++)
            set_name(r, op(r, 1 + i, OP_LOOKUP).nfs_argop4_u.oplookup.objname, components[i]);
        OPEN4args &o = op(r, n, OP_OPEN).nfs_argop4_u.opopen;
        o.seqid = 0;
        o.share_access = OPEN4_SHARE_ACCESS_BOTH;
        o.share_deny = OPEN4_SHARE_DENY_NONE;
        o.owner.clientid = clientid;
        o.owner.owner.owner_len = owner_len;
        o.owner.owner.owner_val = r.keep(std::string(owner, owner_len));
        o.openhow.opentype = OPEN4_CREATE;
        createhow4 &how = o.openhow.openflag4_u.how;
        // GUARDED4 makes the server refuse a file that already exists, while UNCHECKED4 opens it.
        how.mode = guarded_create ? GUARDED4 : UNCHECKED4;
        int rc = 0;
        mvk_label l = mvk_label_make(label, "open: REQ_prep: attrs");
        fattr4 *copy = r.copy_attrs(attrs, l.text, &rc);
        if (copy == nullptr)
            return rc == -12 ? -12 : -22;
        how.createhow4_u.createattrs = *copy;
        // CLAIM_NULL names the file relative to the current handle, the directory that the LOOKUPs
        // reached.
        o.claim.claim = CLAIM_NULL;
        set_name(r, o.claim.open_claim4_u.file, components[n - 1]);
        op(r, n + 1, OP_GETFH);
        return 0;
    });
}

int build_lookupfh(mvk_request &r, const std::vector<std::string> &components, bool want_size)
{
    return guarded([&] {
        int n = (int)components.size();
        // An empty component list is allowed here, unlike in build_open: the three remaining
        // operations then describe the root itself.
        if (compound4_init(&r.args, "mvk.lookupfh", n + 3) != 0)
            return -12;
        op(r, 0, OP_PUTROOTFH);
        for (int i = 0; i < n; i++)
            set_name(r, op(r, 1 + i, OP_LOOKUP).nfs_argop4_u.oplookup.objname, components[i]);
        op(r, n + 1, OP_GETFH);
        bitmap4 *mask = r.new_bitmap();
        if (mask == nullptr)
            return -12;
        if (want_size) {
            bitmap4_set(mask, MVK_ATTR_SIZE);
        } else {
            bitmap4_set(mask, MVK_ATTR_MODE);
            bitmap4_set(mask, MVK_ATTR_OWNER);
            bitmap4_set(mask, MVK_ATTR_OWNER_GROUP);
        }
        // This copies the structure, not its words, which stay owned by the request.
        op(r, n + 2, OP_GETATTR).nfs_argop4_u.opgetattr.attr_request = *mask;
        return 0;
    });
}

int build_open_confirm(mvk_request &r, const mvk_fh &fh, const stateid4 &open_stateid)
{
    return guarded([&] {
        if (compound4_init(&r.args, "mvk.lookupfhopenconfirm", 2) != 0)
            return -12;
        set_fh(r, op(r, 0, OP_PUTFH).nfs_argop4_u.opputfh.object, fh);
        OPEN_CONFIRM4args &c = op(r, 1, OP_OPEN_CONFIRM).nfs_argop4_u.opopen_confirm;
        c.open_stateid = open_stateid;
        // The open owner's sequence number is taken from the stateid. build_open sends 0, so a
        // first stateid numbered 1 gives 1, the next number due. Pass the stateid from the latest
        // reply.
        c.seqid = open_stateid.seqid;
        return 0;
    });
}

int build_close(mvk_request &r, const mvk_fh &fh, const stateid4 &open_stateid)
{
    return guarded([&] {
        if (compound4_init(&r.args, "mvk.lookupfhclose", 2) != 0)
            return -12;
        set_fh(r, op(r, 0, OP_PUTFH).nfs_argop4_u.opputfh.object, fh);
        CLOSE4args &c = op(r, 1, OP_CLOSE).nfs_argop4_u.opclose;
        // As in build_open_confirm, the number follows the stateid, so after a confirmation the
        // stateid it returned must be used.
        c.seqid = open_stateid.seqid;
        c.open_stateid = open_stateid;
        return 0;
    });
}

int build_getxstat(mvk_request &r, const mvk_fh &fh)
{
    return guarded([&] {
        if (compound4_init(&r.args, "mvk.getxstat", 2) != 0)
            return -12;
        set_fh(r, op(r, 0, OP_PUTFH).nfs_argop4_u.opputfh.object, fh);
        bitmap4 *mask = r.new_bitmap();
        if (mask == nullptr)
            return -12;
        // Attribute n is bit n % 32 of word n / 32: SPACE_USED (45) is word 1, bit 13, and
        // SPACE_FREED (78) is word 2, bit 14, so all three words are needed.
        bitmap4_set(mask, MVK_ATTR_SIZE);
        bitmap4_set(mask, MVK_ATTR_SPACE_USED);
        bitmap4_set(mask, MVK_ATTR_SPACE_RESERVED);
        bitmap4_set(mask, MVK_ATTR_SPACE_FREED);
        op(r, 1, OP_GETATTR).nfs_argop4_u.opgetattr.attr_request = *mask;
        return 0;
    });
}

int build_setsize(mvk_request &r, const mvk_fh &fh, const fattr4 *size_attrs, const char *label)
{
    return guarded([&] {
        if (compound4_init(&r.args, "mvk.SetSize", 2) != 0)
            return -12;
        set_fh(r, op(r, 0, OP_PUTFH).nfs_argop4_u.opputfh.object, fh);
        SETATTR4args &s = op(r, 1, OP_SETATTR).nfs_argop4_u.opsetattr;
        // The all-zero stateid is the protocol's anonymous one, so the size can be set without an
        // open of the file.
        memset(&s.stateid, 0, sizeof s.stateid);
        int rc = 0;
        fattr4 *copy = r.copy_attrs(size_attrs, label, &rc);
        if (copy == nullptr)
            return rc == -12 ? -12 : -22;
        s.obj_attributes = *copy;
        return 0;
    });
}

int build_clone(mvk_request &r, const mvk_fh &src, const mvk_fh &dst, uint64_t offset,
                uint64_t count, uint32_t flags, const std::string &destination)
{
    return guarded([&] {
        if (compound4_init(&r.args, "mvk.clone", 4) != 0)
            return -12;
        set_fh(r, op(r, 0, OP_PUTFH).nfs_argop4_u.opputfh.object, src);
        // COPY reads from the saved handle and writes to the current one. SAVEFH must therefore
        // come between the two PUTFHs, or the source handle would be lost.
        op(r, 1, OP_SAVEFH);
        set_fh(r, op(r, 2, OP_PUTFH).nfs_argop4_u.opputfh.object, dst);
        COPY4args &c = op(r, 3, OP_COPY).nfs_argop4_u.opcopy;
        memset(&c.ca_src_stateid, 0, sizeof c.ca_src_stateid);
        memset(&c.ca_dst_stateid, 0, sizeof c.ca_dst_stateid);
        c.ca_src_offset = offset;
        c.ca_dst_offset = offset;
        c.ca_count = count;
        c.ca_flags = flags;
        set_name(r, c.ca_destination, destination);
        // An empty source server means that source and destination are on the server receiving the
        // request.
        c.ca_source_server.ca_source_server_len = 0;
        c.ca_source_server.ca_source_server_val = nullptr;
        return 0;
    });
}
