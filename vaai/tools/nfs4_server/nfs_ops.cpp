/*
 * One RPC call: the call header, NULL and COMPOUND, the operations the
 * plug-in's catalogue sends, and the trace line.
 *
 * A COMPOUND's operations are all decoded first (up to the first one this
 * server cannot decode, which ends the request as RFC 7530 says: an unknown
 * number as OP_ILLEGAL, a known but unserved one as NFS4ERR_NOTSUPP), then
 * the fault rules are applied to the decoded names, then the operations run
 * in order until the first failure. Open-owners keep the answer of their
 * last seqid operation for a resend of it (server.h).
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "server.h"

namespace {

/* NFSv4 status values used here. */
enum : uint32_t {
    // These numbers go on the wire as they are, so they are fixed by the protocol and cannot be
    // renumbered.
    OK = 0, ERR_PERM = 1, ERR_NOENT = 2, ERR_IO = 5, ERR_ACCESS = 13, ERR_EXIST = 17,
    ERR_NOTDIR = 20, ERR_ISDIR = 21, ERR_INVAL = 22, ERR_NOSPC = 28, ERR_NAMETOOLONG = 63,
    ERR_NOTSUPP = 10004, ERR_SERVERFAULT = 10006, ERR_BADTYPE = 10007, ERR_RESOURCE = 10018,
    ERR_MOVED = 10019, ERR_NOFILEHANDLE = 10020, ERR_MINOR_VERS_MISMATCH = 10021,
    ERR_STALE_CLIENTID = 10022, ERR_STALE_STATEID = 10023, ERR_OLD_STATEID = 10024,
    ERR_BAD_STATEID = 10025, ERR_BAD_SEQID = 10026, ERR_SYMLINK = 10029, ERR_ATTRNOTSUPP = 10032,
    ERR_BADXDR = 10036, ERR_BADOWNER = 10039, ERR_BADNAME = 10041, ERR_OP_ILLEGAL = 10044,
};

// OP_COPY and OP_ORVAVERSION are decoded only while the extension setting is on. OP_ILLEGAL has
// the same number as ERR_OP_ILLEGAL, but stands in a result where the operation number goes.
enum : uint32_t {
    OP_CLOSE = 4, OP_GETATTR = 9, OP_GETFH = 10, OP_LOOKUP = 15, OP_OPEN = 18, OP_OPEN_CONFIRM = 20,
    OP_OPEN_DOWNGRADE = 21, OP_PUTFH = 22, OP_PUTROOTFH = 24, OP_RENEW = 30, OP_RESTOREFH = 31, OP_SAVEFH = 32,
    OP_SETATTR = 34, OP_SETCLIENTID = 35, OP_SETCLIENTID_CONFIRM = 36, OP_COPY = 59,
    OP_ORVAVERSION = 99, OP_ILLEGAL = 10044,
};

// Upper limits handed to the XDR reader, for single strings and for the packed values of an
// attribute set.
constexpr size_t STR_MAX = 4096;
constexpr size_t ATTR_MAX = 65536;

/* Supported attributes, in the order they are encoded. */
constexpr uint32_t A_SUPPORTED = 0, A_TYPE = 1, A_SIZE = 4, A_FILEID = 20, A_MODE = 33,
                   A_NUMLINKS = 35, A_OWNER = 36, A_GROUP = 37, A_SPACE_USED = 45,
                   A_RESERVED = 77, A_FREED = 78;
// The order must stay ascending, because encode_attrs packs the values in this order and a client
// unpacks them by rising bit number. A new entry also needs a case in encode_attrs, or its bit
// would be set with no value behind it.
const uint32_t supported_attrs[] = {A_SUPPORTED, A_TYPE, A_SIZE, A_FILEID, A_MODE, A_NUMLINKS,
                                    A_OWNER, A_GROUP, A_SPACE_USED, A_RESERVED, A_FREED};

// Owns one reference and drops it when the scope ends, so the early returns of handle need no
// release of their own. A copy would drop the reference twice.
struct json_ref {
    json_t *j;
    explicit json_ref(json_t *v) : j(v) {}
    ~json_ref() { json_decref(j); }
};

bool has_bit(const std::vector<uint32_t> &mask, uint32_t attr)
{
    // Each word holds 32 attributes, lowest bit first: attribute 33 is bit 1 of word 1. An
    // attribute beyond the end of the mask counts as not set, so short masks need no padding.
    return attr / 32 < mask.size() && (mask[attr / 32] >> (attr % 32) & 1u);
}

void set_bit(std::vector<uint32_t> &mask, uint32_t attr)
{
    // The mask grows just far enough: setting attribute 77 in an empty mask makes three words and
    // sets bit 13 of the last.
    if (mask.size() <= attr / 32)
        mask.resize(attr / 32 + 1, 0);
    mask[attr / 32] |= 1u << (attr % 32);
}

json_t *attr_list(const std::vector<uint32_t> &mask)
{
    // The caller receives the new reference and must hand it on or release it.
    json_t *a = json_array();
    for (uint32_t i = 0; i < mask.size() * 32; i++)
        if (has_bit(mask, i))
            json_array_append_new(a, json_integer(i));
    return a;
}

json_t *jtext(const std::string &s)
{
    // Jansson returns null for bytes that are not valid UTF-8. The placeholder keeps the member in
    // the trace line whatever the client sent as a name.
    json_t *v = json_stringn(s.data(), s.size());
    return v ? v : json_string("<not utf-8>");
}

uint32_t errno_to_nfs(int e)
{
    switch (e) {
    // EXDEV is what openat2 reports when a path would leave the served tree; the client is told
    // that there is no such file.
    case ENOENT: case EXDEV: return ERR_NOENT;
    case EACCES: return ERR_ACCESS;
    case EPERM: return ERR_PERM;
    case EEXIST: return ERR_EXIST;
    case ENOTDIR: return ERR_NOTDIR;
    case EISDIR: return ERR_ISDIR;
    // ELOOP is how openat2 reports a symbolic link it was told not to follow.
    case ELOOP: return ERR_SYMLINK;
    case ENOSPC: return ERR_NOSPC;
    case ENAMETOOLONG: return ERR_NAMETOOLONG;
    case EINVAL: return ERR_INVAL;
    default: return ERR_IO;
    }
}

/* A decoded attribute set (fattr4). */
struct attrs_in {
    std::vector<uint32_t> mask;
    std::string vals;
};

attrs_in read_fattr(xdr_reader &r)
{
    attrs_in a;
    // The values stay packed here. Their total length is known from the opaque, so a set with an
    // unsupported attribute still leaves the reader at the next operation, and parse_settable can
    // refuse it later with a status of its own.
    a.mask = r.bitmap();
    a.vals = r.opaque(ATTR_MAX);
    return a;
}

/* The settable attributes of a SETATTR or a create. */
struct settable {
    // Optional, because zero is a real request: size 0 truncates the file, while an absent size
    // leaves it alone.
    std::optional<uint64_t> size;
    std::optional<uint32_t> mode;
    std::optional<std::string> owner, group;
};

/* 0 or an NFS status. */
uint32_t parse_settable(const attrs_in &a, settable *s)
{
    // Walks the mask by rising bit number, the order in which the values are packed. With bits 4
    // and 33 set, it takes eight bytes as the size and then four as the mode.
    xdr_reader r(reinterpret_cast<const uint8_t *>(a.vals.data()), a.vals.size());
    for (uint32_t i = 0; i < a.mask.size() * 32; i++) {
        if (!has_bit(a.mask, i))
            continue;
        switch (i) {
        case A_SIZE: s->size = r.u64(); break;
        case A_MODE: s->mode = r.u32(); break;
        case A_OWNER: s->owner = r.opaque(STR_MAX); break;
        case A_GROUP: s->group = r.opaque(STR_MAX); break;
        // The walk has to stop here, since the length of an unknown value is not known and the
        // values after it cannot be found.
        default: return ERR_ATTRNOTSUPP;
        }
    }
    // The reads above are not checked one by one; this single check relies on the reader
    // remembering a failure.
    return r.ok() ? OK : ERR_BADXDR;
}

bool name_to_id(const std::string &name, bool group, uint32_t *id)
{
    char *end = nullptr;
    // A name that is a number throughout is taken as the id itself, before the user or group
    // database is asked: "1000" gives 1000. This also reads back the decimal form that id_to_name
    // falls back to.
    unsigned long n = strtoul(name.c_str(), &end, 10);
    if (!name.empty() && *end == '\0') {
        *id = (uint32_t)n;
        return true;
    }
    char buf[4096];
    if (group) {
        struct group g, *gp = nullptr;
        if (getgrnam_r(name.c_str(), &g, buf, sizeof buf, &gp) != 0 || gp == nullptr)
            return false;
        *id = gp->gr_gid;
    } else {
        struct passwd p, *pp = nullptr;
        if (getpwnam_r(name.c_str(), &p, buf, sizeof buf, &pp) != 0 || pp == nullptr)
            return false;
        *id = pp->pw_uid;
    }
    return true;
}

std::string id_to_name(uint32_t id, bool group)
{
    char buf[4096];
    if (group) {
        struct group g, *gp = nullptr;
        // The name points into buf, so it has to be copied into the returned string before this
        // function ends.
        if (getgrgid_r(id, &g, buf, sizeof buf, &gp) == 0 && gp != nullptr)
            return gp->gr_name;
    } else {
        struct passwd p, *pp = nullptr;
        if (getpwuid_r(id, &p, buf, sizeof buf, &pp) == 0 && pp != nullptr)
            return pp->pw_name;
    }
    // An id without a database entry goes out as decimal digits, so a client still gets an owner
    // or group string.
    return std::to_string(id);
}

/* Applies settable attributes to an open descriptor; the set mask goes to *set. */
uint32_t apply_settable(int fd, const settable &s, std::vector<uint32_t> *set)
{
    // Goes owner, mode, size and stops at the first failure. Each bit is set right after its step
    // succeeded, so *set tells what was really changed even when an error is returned; SETATTR
    // sends it in both cases. The mode comes after the owner because fchown can clear the
    // set-user-ID and set-group-ID bits.
    if (s.owner || s.group) {
        // fchown leaves an id of -1 as it is, so one call serves for owner, group or both. Both
        // names are resolved before it, so an unknown group does not leave the owner changed.
        uint32_t uid = (uint32_t)-1, gid = (uint32_t)-1;
        if (s.owner && !name_to_id(*s.owner, false, &uid))
            return ERR_BADOWNER;
        if (s.group && !name_to_id(*s.group, true, &gid))
            return ERR_BADOWNER;
        if (fchown(fd, uid, gid) != 0)
            return errno_to_nfs(errno);
        if (s.owner)
            set_bit(*set, A_OWNER);
        if (s.group)
            set_bit(*set, A_GROUP);
    }
    if (s.mode) {
        if (fchmod(fd, *s.mode & 07777) != 0)
            return errno_to_nfs(errno);
        set_bit(*set, A_MODE);
    }
    if (s.size) {
        if (ftruncate(fd, (off_t)*s.size) != 0)
            return errno_to_nfs(errno);
        set_bit(*set, A_SIZE);
    }
    return OK;
}

/* A checked file name of LOOKUP and OPEN; 0 or a status. */
uint32_t check_name(const std::string &n)
{
    // The name becomes one component of a path. A slash or a dot name would make join name
    // something other than an entry of the directory, and a zero byte would cut the path short
    // where open_beneath passes it as a C string.
    if (n.empty())
        return ERR_INVAL;
    if (n.size() > 255)
        return ERR_NAMETOOLONG;
    if (n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\0') != std::string::npos)
        return ERR_BADNAME;
    return OK;
}

std::string join(const std::string &dir, const std::string &name)
{
    // The root is the empty path, so its entries get no leading slash: "" and "a" give "a", "a"
    // and "b" give "a/b". A leading slash would make the path absolute, which RESOLVE_BENEATH
    // refuses.
    return dir.empty() ? name : dir + "/" + name;
}

/* One decoded operation. */
struct op_call {
    // One flat record serves for all operations. decode_op fills the fields that belong to op and
    // the others keep their defaults, so code must look at op before it reads a field.
    uint32_t op = 0;
    bool decoded = true;     /* false: the request ends here (illegal or not served) */
    // Kept as raw bytes so that replay_of can tell a true resend from a new request that reuses
    // the seqid.
    std::string args;        /* the encoded arguments */
    std::string name, fh;
    std::vector<uint32_t> mask;
    attrs_in attrs;
    uint32_t seqid = 0, share_access = 0, share_deny = 0, opentype = 0, createmode = 0, claim = 0;
    uint64_t clientid = 0;
    std::string owner, verifier, id, netid, addr, confirm;
    uint32_t cb_program = 0, cb_ident = 0;
    uint32_t sid_seqid = 0;
    std::string sid_other;
    uint64_t src_off = 0, dst_off = 0, count = 0;
    uint32_t flags = 0, nservers = 0;
    std::string destination, cid, cver;
    uint32_t major = 0, minor = 0, point = 0;
};

void read_stateid(xdr_reader &r, op_call &c)
{
    // A stateid is a four-byte seqid and twelve further bytes. Those twelve are the key of
    // fs_state::opens; the seqid tells which state of that open the client last saw.
    c.sid_seqid = r.u32();
    c.sid_other = r.fixed(12);
}

/* Decodes the arguments of c.op; false when r failed. */
bool decode_op(xdr_reader &r, op_call &c, bool extension)
{
    // Two kinds of failure are kept apart. A false return means malformed bytes, and the whole
    // call is answered with GARBAGE_ARGS. A true return with c.decoded false means an operation
    // that is not served: those before it still run, and this one gets an error result.
    switch (c.op) {
    case OP_GETFH: case OP_PUTROOTFH: case OP_SAVEFH: case OP_RESTOREFH:
        break;
    case OP_PUTFH:
        c.fh = r.opaque(128);
        break;
    case OP_LOOKUP:
        c.name = r.opaque(STR_MAX);
        break;
    case OP_GETATTR:
        c.mask = r.bitmap();
        break;
    case OP_SETATTR:
        read_stateid(r, c);
        c.attrs = read_fattr(r);
        break;
    case OP_RENEW:
        c.clientid = r.u64();
        break;
    case OP_SETCLIENTID:
        c.verifier = r.fixed(8);
        c.id = r.opaque(1024);
        c.cb_program = r.u32();
        c.netid = r.opaque(STR_MAX);
        c.addr = r.opaque(STR_MAX);
        c.cb_ident = r.u32();
        break;
    case OP_SETCLIENTID_CONFIRM:
        c.clientid = r.u64();
        c.confirm = r.fixed(8);
        break;
    case OP_OPEN:
        c.seqid = r.u32();
        c.share_access = r.u32();
        c.share_deny = r.u32();
        c.clientid = r.u64();
        c.owner = r.opaque(1024);
        c.opentype = r.u32();
        // The create mode and what follows it are on the wire only when opentype is 1, a create.
        // Reading them for a plain open would swallow the claim.
        if (c.opentype == 1) {
            c.createmode = r.u32();
            // Modes 0 and 1 carry attributes and mode 2 an eight-byte verifier. With another mode
            // the length of what follows is unknown, so the reader is failed.
            if (c.createmode == 0 || c.createmode == 1)
                c.attrs = read_fattr(r);
            else if (c.createmode == 2)
                c.verifier = r.fixed(8);
            else
                r.fail();
        }
        // Claim 0 names a file in the current directory. The arguments of another claim are left
        // unread, so the reader no longer stands at an operation boundary; handle stops decoding
        // when it sees decoded false.
        c.claim = r.u32();
        if (c.claim == 0)
            c.name = r.opaque(STR_MAX);
        else
            c.decoded = false;   /* other claims are not served */
        break;
    case OP_OPEN_CONFIRM:
        read_stateid(r, c);
        c.seqid = r.u32();
        break;
    case OP_OPEN_DOWNGRADE:
        read_stateid(r, c);
        c.seqid = r.u32();
        c.share_access = r.u32();
        c.share_deny = r.u32();
        break;
    case OP_CLOSE:
        // CLOSE has its seqid before the stateid, the reverse of OPEN_CONFIRM and OPEN_DOWNGRADE.
        c.seqid = r.u32();
        read_stateid(r, c);
        break;
    case OP_COPY: {
        // The comma expression clears decoded and returns true. With the extension off, the
        // operation is thus treated like an unknown number and its arguments stay unread.
        if (!extension)
            return c.decoded = false, true;
        // Two stateids of 16 bytes each, which the copy does not use; they are read to bring the
        // reader to the offsets.
        std::string skip = r.fixed(16) + r.fixed(16);
        c.src_off = r.u64();
        c.dst_off = r.u64();
        c.count = r.u64();
        c.flags = r.u32();
        c.destination = r.opaque(STR_MAX);
        c.nservers = r.u32();
        // Limits how long a client can keep the loop below busy; the failed reader also ends that
        // loop before its first turn.
        if (c.nservers > 1024)
            r.fail();
        for (uint32_t i = 0; i < c.nservers && r.ok(); i++) {
            uint32_t type = r.u32();
            // Types 0 and 1 hold one string and type 2 holds two. The values are read past, as
            // only the number of servers is kept for the trace.
            if (type == 0 || type == 1) {
                r.opaque(STR_MAX);
            } else if (type == 2) {
                r.opaque(STR_MAX);
                r.opaque(STR_MAX);
            } else {
                r.fail();
            }
        }
        break;
    }
    case OP_ORVAVERSION:
        if (!extension)
            return c.decoded = false, true;
        c.cid = r.opaque(STR_MAX);
        c.cver = r.opaque(STR_MAX);
        c.major = r.u32();
        c.minor = r.u32();
        c.point = r.u32();
        break;
    default:
        // The reader is still good at this point, so the result is true: an unknown number ends
        // the request with an operation error and not with GARBAGE_ARGS.
        c.decoded = false;
        break;
    }
    return r.ok();
}

/* The trace object of one decoded operation. */
json_t *trace_op(const op_call &c)
{
    // Works from decoded arguments alone, so handle can trace operations that a fault rule or an
    // earlier failure keeps from running. The caller owns the returned object; handle adds the
    // status to it once the operation has run.
    json_t *o = json_object();
    json_object_set_new(o, "op", json_string(op_name(c.op).c_str()));
    switch (c.op) {
    case OP_LOOKUP:
        json_object_set_new(o, "name", jtext(c.name));
        break;
    case OP_GETATTR:
        json_object_set_new(o, "attrs", attr_list(c.mask));
        json_object_set_new(o, "maskWords", json_integer((json_int_t)c.mask.size()));
        break;
    case OP_SETATTR: {
        settable s;
        // Parsed here just for the trace. A set that does not parse leaves the size out, and
        // do_setattr reports the error itself when it runs.
        if (parse_settable(c.attrs, &s) == OK && s.size)
            json_object_set_new(o, "size", json_integer((json_int_t)*s.size));
        break;
    }
    case OP_OPEN: {
        static const char *const modes[] = {"UNCHECKED4", "GUARDED4", "EXCLUSIVE4"};
        json_object_set_new(o, "seqid", json_integer(c.seqid));
        json_object_set_new(o, "shareAccess", json_integer(c.share_access));
        json_object_set_new(o, "shareDeny", json_integer(c.share_deny));
        json_object_set_new(o, "owner", jtext(c.owner));
        // The limit on createmode protects the array index: an OPEN that failed to decode because
        // of its create mode is traced too.
        if (c.opentype == 1 && c.createmode <= 2)
            json_object_set_new(o, "createmode", json_string(modes[c.createmode]));
        json_object_set_new(o, "name", jtext(c.name));
        break;
    }
    case OP_OPEN_CONFIRM: case OP_CLOSE:
        json_object_set_new(o, "seqid", json_integer(c.seqid));
        break;
    case OP_OPEN_DOWNGRADE:
        json_object_set_new(o, "seqid", json_integer(c.seqid));
        json_object_set_new(o, "shareAccess", json_integer(c.share_access));
        json_object_set_new(o, "shareDeny", json_integer(c.share_deny));
        break;
    case OP_SETCLIENTID:
        json_object_set_new(o, "id", jtext(c.id));
        json_object_set_new(o, "program", json_integer(c.cb_program));
        json_object_set_new(o, "netid", jtext(c.netid));
        json_object_set_new(o, "addr", jtext(c.addr));
        break;
    case OP_COPY:
        // With the extension off the arguments were not read, so the fields would show zeros that
        // the client did not send.
        if (!c.decoded)
            break;
        json_object_set_new(o, "srcOffset", json_integer((json_int_t)c.src_off));
        json_object_set_new(o, "dstOffset", json_integer((json_int_t)c.dst_off));
        json_object_set_new(o, "count", json_integer((json_int_t)c.count));
        json_object_set_new(o, "flags", json_integer(c.flags));
        json_object_set_new(o, "destination", jtext(c.destination));
        json_object_set_new(o, "sourceServers", json_integer(c.nservers));
        break;
    case OP_ORVAVERSION:
        if (!c.decoded)
            break;
        json_object_set_new(o, "clientId", jtext(c.cid));
        json_object_set_new(o, "clientVersion", jtext(c.cver));
        json_object_set_new(o, "major", json_integer(c.major));
        json_object_set_new(o, "minor", json_integer(c.minor));
        json_object_set_new(o, "point", json_integer(c.point));
        break;
    default:
        break;
    }
    return o;
}

/* Runs the operations of one COMPOUND. */
class compound_run {
public:
    // Made anew for each COMPOUND, so the current and saved handles do not outlive the request. It
    // keeps references, so fs and set must live longer than the run.
    compound_run(fs_state &fs, const server_settings &set) : fs_(fs), set_(set) {}

    /* Runs c (or fails it with forced); appends its result; returns its status. */
    uint32_t run(const op_call &c, std::optional<uint32_t> forced, xdr_writer &w);

private:
    // Gives the path behind the current handle. The root gives an empty string, so the status and
    // not the path tells whether there was a handle.
    uint32_t need_cur(std::string *path)
    {
        if (!cur_)
            return ERR_NOFILEHANDLE;
        *path = fs_.path_by_id(*cur_);
        return OK;
    }
    uint32_t do_lookup(const op_call &c);
    uint32_t do_getattr(const op_call &c, xdr_writer &w);
    uint32_t do_setattr(const op_call &c, std::vector<uint32_t> *set);
    uint32_t do_open(const op_call &c, xdr_writer &w);
    uint32_t open_file(const op_call &c, const std::string &dir, uint64_t *file, struct stat *before,
                       std::vector<uint32_t> *attrset);
    uint32_t do_open_stateid_op(const op_call &c, xdr_writer &w);
    uint32_t do_setclientid(const op_call &c, xdr_writer &w);
    uint32_t do_setclientid_confirm(const op_call &c);
    uint32_t do_copy(const op_call &c, xdr_writer &w);
    void encode_attrs(const struct stat &st, const std::vector<uint32_t> &req, xdr_writer &w);

    fs_state &fs_;
    const server_settings &set_;
    // Indexes into the path table of fs_state. Index 0 is the root and a valid handle, so "no
    // handle yet" needs the empty optional.
    std::optional<uint64_t> cur_, saved_;
};

// Writes what the result of a failed operation carries after its status. Leaving it out would
// shift what the client reads from there on.
void failure_tail(uint32_t op, xdr_writer &w)
{
    switch (op) {
    case OP_SETATTR:
        w.bitmap({});
        break;
    case OP_SETCLIENTID:   /* only NFS4ERR_CLID_INUSE carries data */
        break;
    case OP_COPY:
        w.u64(0);   /* cr_bytes_copied */
        break;
    case OP_ORVAVERSION:
        w.opaque("");
        w.u32(0);
        w.u32(0);
        w.u32(0);
        break;
    default:
        break;
    }
}

uint32_t compound_run::run(const op_call &c, std::optional<uint32_t> forced, xdr_writer &w)
{
    if (!c.decoded) {
        // Numbers 3 to 39 are the operations of NFSv4.0. One of those that is not served, such as
        // 12, is answered under its own number with ERR_NOTSUPP. One outside, such as 59 with the
        // extension off, is answered as OP_ILLEGAL with ERR_OP_ILLEGAL.
        bool illegal = !(c.op >= 3 && c.op <= 39);
        w.u32(illegal ? OP_ILLEGAL : c.op);
        uint32_t st = illegal ? ERR_OP_ILLEGAL : ERR_NOTSUPP;
        w.u32(st);
        return st;
    }
    w.u32(c.op);
    if (forced) {
        w.u32(*forced);
        // 10017 is NFS4ERR_CLID_INUSE, whose result names the address of the client that holds the
        // id: two strings, sent empty here.
        if (c.op == OP_SETCLIENTID && *forced == 10017) {
            w.opaque("");
            w.opaque("");
        } else if (*forced != OK) {
            failure_tail(c.op, w);
        }
        // A forced failure returns before the switch, so the operation has no effect on files,
        // tables or handles.
        if (*forced != OK)
            return *forced;
    }
    // Results are gathered apart because the status comes before them on the wire and is known
    // only after the operation has run. On failure the body is left out.
    xdr_writer body;
    uint32_t st = OK;
    std::vector<uint32_t> attrsset;
    switch (c.op) {
    case OP_PUTROOTFH:
        cur_ = 0;
        break;
    case OP_PUTFH: {
        std::string path;
        st = fs_.path_of(c.fh, &path);
        // Turns the bytes of the handle into its path and the path back into its index; cur_ stays
        // as it was when the handle is refused.
        if (st == OK)
            cur_ = fs_.id_of(path);
        break;
    }
    case OP_GETFH: {
        std::string path;
        st = need_cur(&path);
        if (st == OK)
            body.opaque(fs_.handle_of(path));
        break;
    }
    case OP_SAVEFH:
        // saved_ is overwritten even when there is no current handle, but the error then ends the
        // request, and this object with it.
        st = cur_ ? OK : ERR_NOFILEHANDLE;
        saved_ = cur_;
        break;
    case OP_RESTOREFH:
        st = saved_ ? (uint32_t)OK : 10030u;   /* NFS4ERR_RESTOREFH */
        cur_ = saved_;
        break;
    case OP_LOOKUP:
        st = do_lookup(c);
        break;
    case OP_GETATTR:
        st = do_getattr(c, body);
        break;
    case OP_SETATTR:
        st = do_setattr(c, &attrsset);
        break;
    case OP_OPEN:
        st = do_open(c, body);
        break;
    case OP_OPEN_CONFIRM: case OP_OPEN_DOWNGRADE: case OP_CLOSE:
        st = do_open_stateid_op(c, body);
        break;
    case OP_SETCLIENTID:
        st = do_setclientid(c, body);
        break;
    case OP_SETCLIENTID_CONFIRM:
        st = do_setclientid_confirm(c);
        break;
    case OP_RENEW: {
        // RENEW just looks the client id up; no lease time is recorded.
        std::lock_guard<std::mutex> g(fs_.mu);
        st = fs_.client_ids.count(c.clientid) ? OK : ERR_STALE_CLIENTID;
        break;
    }
    case OP_COPY:
        st = do_copy(c, body);
        break;
    case OP_ORVAVERSION:
        body.opaque(set_.version_text);
        body.u32(set_.version_major);
        body.u32(set_.version_minor);
        body.u32(set_.version_point);
        break;
    }
    w.u32(st);
    // SETATTR sends its mask of changed attributes on success and on failure alike, so it takes
    // neither of the paths below.
    if (c.op == OP_SETATTR)
        w.bitmap(attrsset);
    else if (st == OK || c.op == OP_ORVAVERSION)
        w.append(body);
    else
        failure_tail(c.op, w);
    return st;
}

uint32_t compound_run::do_lookup(const op_call &c)
{
    // Checks the directory before the name, so that a current handle that is not a directory gives
    // its own error and not that of a failed open. cur_ moves on success alone.
    std::string dir;
    uint32_t st = need_cur(&dir);
    if (st != OK)
        return st;
    if ((st = check_name(c.name)) != OK)
        return st;
    // O_PATH is enough for fstat and needs no read permission on the object itself.
    int dfd = open_beneath(fs_.rootfd(), dir, O_PATH, 0);
    if (dfd < 0)
        return errno_to_nfs(errno);
    struct stat ds;
    int rc = fstat(dfd, &ds);
    close(dfd);
    if (rc != 0)
        return errno_to_nfs(errno);
    if (S_ISLNK(ds.st_mode))
        return ERR_SYMLINK;
    if (!S_ISDIR(ds.st_mode))
        return ERR_NOTDIR;
    std::string path = join(dir, c.name);
    // O_PATH with O_NOFOLLOW opens a final symbolic link as itself, where other opens would fail.
    // LOOKUP can therefore give a link a handle, and GETATTR can report it as a link. The
    // descriptor just proves that the name exists and is closed again.
    int fd = open_beneath(fs_.rootfd(), path, O_PATH | O_NOFOLLOW, 0);
    if (fd < 0)
        return errno_to_nfs(errno);
    close(fd);
    cur_ = fs_.id_of(path);
    return OK;
}

void compound_run::encode_attrs(const struct stat &st, const std::vector<uint32_t> &req, xdr_writer &w)
{
    // The answer has as many mask words as the request, or fewer if mask_words says so. With
    // mask_words 1, a request for attributes 4 and 33 is answered with 4 alone, because 33 lies in
    // word 1.
    size_t words = req.size();
    if (set_.mask_words && *set_.mask_words < words)
        words = *set_.mask_words;
    std::vector<uint32_t> mask(words, 0);
    xdr_writer vals;
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    uint64_t used = (uint64_t)st.st_blocks * 512;
    for (uint32_t a : supported_attrs) {
        // A skipped attribute loses both its bit and its value. The two must go together, or the
        // client would read the next value as this one. The first test also keeps set_bit below
        // from growing the mask.
        if (a / 32 >= words || !has_bit(req, a) || set_.omit.count(a))
            continue;
        set_bit(mask, a);
        switch (a) {
        case A_SUPPORTED: {
            // Lists the whole table, including attributes that the omit set or the word limit
            // keeps out of this answer.
            std::vector<uint32_t> sup;
            for (uint32_t s : supported_attrs)
                set_bit(sup, s);
            vals.bitmap(sup);
            break;
        }
        case A_TYPE:
            // NFS file types: 2 is a directory, 5 a symbolic link, 1 a regular file. Whatever else
            // is found goes out as 7.
            vals.u32(S_ISDIR(st.st_mode) ? 2 : S_ISLNK(st.st_mode) ? 5 : S_ISREG(st.st_mode) ? 1 : 7);
            break;
        case A_SIZE: vals.u64((uint64_t)st.st_size); break;
        case A_FILEID: vals.u64((uint64_t)st.st_ino); break;
        case A_MODE: vals.u32(st.st_mode & 07777); break;
        case A_NUMLINKS: vals.u32((uint32_t)st.st_nlink); break;
        case A_OWNER: vals.opaque(id_to_name(st.st_uid, false)); break;
        case A_GROUP: vals.opaque(id_to_name(st.st_gid, true)); break;
        case A_SPACE_USED: vals.u64(used); break;
        case A_RESERVED: vals.boolean(false); break;
        // Without a space_freed setting the freed space equals the used space, as if no block were
        // shared with another file.
        case A_FREED: vals.u64(set_.space_freed ? *set_.space_freed : used); break;
        }
    }
    // The values go out as one opaque behind the mask, the form that read_fattr takes in on the
    // other side.
    w.bitmap(mask);
    w.opaque(std::string(vals.bytes().begin(), vals.bytes().end()));
}

uint32_t compound_run::do_getattr(const op_call &c, xdr_writer &w)
{
    std::string path;
    uint32_t st = need_cur(&path);
    if (st != OK)
        return st;
    // Opened like the name in do_lookup, so a handle to a symbolic link yields the attributes of
    // the link.
    int fd = open_beneath(fs_.rootfd(), path, O_PATH | O_NOFOLLOW, 0);
    if (fd < 0)
        return errno_to_nfs(errno);
    struct stat sb;
    int rc = fstat(fd, &sb);
    close(fd);
    if (rc != 0)
        return errno_to_nfs(errno);
    encode_attrs(sb, c.mask, w);
    return OK;
}

uint32_t compound_run::do_setattr(const op_call &c, std::vector<uint32_t> *set)
{
    std::string path;
    uint32_t st = need_cur(&path);
    if (st != OK)
        return st;
    settable s;
    if ((st = parse_settable(c.attrs, &s)) != OK)
        return st;
    // A real open is needed, as fchown and fchmod refuse an O_PATH descriptor. Write access is
    // asked for only when ftruncate needs it, so the mode or owner of a directory can still be
    // set: a directory cannot be opened for writing.
    int fd = open_beneath(fs_.rootfd(), path, s.size ? O_WRONLY : O_RDONLY, 0);
    if (fd < 0)
        return errno_to_nfs(errno);
    st = apply_settable(fd, s, set);
    close(fd);
    return st;
}

/* Errors after which an open-owner's seqid stays as it was (RFC 7530). */
bool keeps_seqid(uint32_t st)
{
    // After one of these statuses keep_answer stores nothing, so the client may send the same
    // seqid again and the operation is run afresh. After other statuses, failures included, the
    // seqid counts as used.
    switch (st) {
    case ERR_STALE_CLIENTID: case ERR_STALE_STATEID: case ERR_BAD_STATEID: case ERR_BAD_SEQID:
    case ERR_BADXDR: case ERR_RESOURCE: case ERR_NOFILEHANDLE: case ERR_MOVED:
        return true;
    default:
        return false;
    }
}

/* The kept answer when c, run on current file handle on, resends the owner's last seqid operation, else null. */
const seqid_answer *replay_of(const open_owner_state &ow, const op_call &c, uint64_t on)
{
    // All of seqid, operation, current handle and argument bytes must match. If the answer to
    // seqid 5 was lost, the same call sent again finds it here; different arguments under 5 give
    // null, and for a confirmed owner the caller then fails with ERR_BAD_SEQID, since 6 is due.
    // The pointer leads into ow, so fs_state::mu must stay held while it is used.
    if (ow.last && c.seqid == ow.last_seqid && ow.last->op == c.op && ow.last->on == on && ow.last->args == c.args)
        return &*ow.last;
    return nullptr;
}

/* Keeps the answer of a seqid operation that was run on current file handle on (fs_state::mu held). */
void keep_answer(open_owner_state &ow, const op_call &c, uint64_t on, uint32_t st, const xdr_writer &body,
                 uint64_t file)
{
    if (keeps_seqid(st))
        return;
    // Failures are kept as well, with an empty body, so that a resend gets the same status and
    // does not run the operation a second time.
    ow.last_seqid = c.seqid;
    ow.last = seqid_answer{c.op, on, c.args, st, st == OK ? body : xdr_writer(), file};
}

uint32_t compound_run::do_open(const op_call &c, xdr_writer &w)
{
    std::string dir;
    uint32_t st = need_cur(&dir);
    if (st != OK)
        return st;
    // The client id is in decimal and so holds no colon; the first colon ends it, and two
    // different pairs cannot give the same key.
    std::string owner_key = std::to_string(c.clientid) + ":" + c.owner;
    // Taken before cur_ moves to the opened file. A resend arrives with the directory as its
    // current handle, and replay_of compares against that.
    const uint64_t on = *cur_;
    {
        std::lock_guard<std::mutex> g(fs_.mu);
        auto cl = fs_.client_ids.find(c.clientid);
        // An id known from SETCLIENTID but not yet confirmed is refused like an unknown one.
        if (cl == fs_.client_ids.end() || !fs_.clients_by_id[cl->second].confirmed)
            return ERR_STALE_CLIENTID;
        auto ow = fs_.owners.find(owner_key);
        if (ow != fs_.owners.end()) {
            if (const seqid_answer *a = replay_of(ow->second, c, on)) {
                // A resent OPEN must move the current handle as the first one did, or a GETFH
                // after it would return the directory.
                if (a->status == OK)
                    cur_ = a->file;
                w.append(a->body);
                return a->status;
            }
            // An owner that is not confirmed may start at whatever seqid it likes; once confirmed,
            // it must send the last one plus one.
            if (ow->second.confirmed && c.seqid != ow->second.last_seqid + 1)
                return ERR_BAD_SEQID;
        }
    }
    uint64_t file = 0;
    struct stat before = {};
    std::vector<uint32_t> attrset;
    // The file work runs without the lock, so a slow open does not hold up the other connections.
    // The iterators from above are not used past this point; the owner is looked up again under
    // the new lock.
    st = open_file(c, dir, &file, &before, &attrset);
    std::lock_guard<std::mutex> g(fs_.mu);
    // The lookup makes the record when this is the first OPEN of the owner, whether or not the
    // open succeeded, because a failure may have to be kept too.
    open_owner_state &ow = fs_.owners[owner_key];
    xdr_writer answer;
    if (st == OK) {
        // Four zero bytes, then a counter with its highest byte first: the value 258 ends in 01
        // 02. The counter gives each open a key of its own in fs_state::opens.
        std::string other(12, '\0');
        uint64_t n = fs_.next_state++;
        for (int i = 0; i < 8; i++)
            other[4 + i] = (char)(n >> (8 * (7 - i)));
        // The 1 is the seqid of the new stateid, the same one that is sent to the client below;
        // the final false means not closed.
        fs_.opens[other] = {owner_key, file, 1, c.share_access, c.share_deny, false};
        answer.u32(1);            /* stateid: seqid */
        answer.fixed(other.data(), 12);
        answer.boolean(true);     /* cinfo */
        answer.u64((uint64_t)before.st_ctim.tv_sec);
        answer.u64((uint64_t)time(nullptr));
        // Flag 2 asks the client for an OPEN_CONFIRM. A new owner gets 2 | 4 = 6, a confirmed one
        // gets 4.
        answer.u32((ow.confirmed ? 0 : 2) | 4);   /* OPEN4_RESULT_CONFIRM, OPEN4_RESULT_LOCKTYPE_POSIX */
        answer.bitmap(attrset);
        answer.u32(0);            /* OPEN_DELEGATE_NONE */
        cur_ = file;
        w.append(answer);
    }
    // Done still under the lock taken above, so no other thread sees the new open without its kept
    // answer. When the open failed, answer is empty and file is 0; a replay uses file just for
    // status OK.
    keep_answer(ow, c, on, st, answer, file);
    return st;
}

/* The file work of an OPEN: the opened file's path index, its state before, the attributes set. */
uint32_t compound_run::open_file(const op_call &c, const std::string &dir, uint64_t *file, struct stat *before,
                                 std::vector<uint32_t> *attrset)
{
    uint32_t st = check_name(c.name);
    if (st != OK)
        return st;
    // The access must be 1 to 3 (read, write or both), and the deny bits 0 to 3.
    if ((c.share_access & 3) == 0 || c.share_access > 3 || c.share_deny > 3)
        return ERR_INVAL;
    settable s;
    // An exclusive create carries a verifier in place of attributes, so there is nothing to parse.
    if (c.opentype == 1 && c.createmode != 2 && (st = parse_settable(c.attrs, &s)) != OK)
        return st;
    std::string path = join(dir, c.name);
    int flags = O_RDWR | O_NOFOLLOW;
    // Modes 1 and 2 must make the file themselves, so an existing one fails with EEXIST; mode 0
    // accepts it.
    if (c.opentype == 1)
        flags |= O_CREAT | (c.createmode != 0 ? O_EXCL : 0);
    unsigned mode = s.mode ? (*s.mode & 07777) : 0644;
    // Looks at the name before it is opened for real. This tells a file made here from one that
    // was there, fills *before, and gives directories and links their own errors without opening
    // them.
    int probe = open_beneath(fs_.rootfd(), path, O_PATH | O_NOFOLLOW, 0);
    bool existed = probe >= 0;
    if (existed) {
        fstat(probe, before);
        close(probe);
        if (S_ISDIR(before->st_mode))
            return ERR_ISDIR;
        if (S_ISLNK(before->st_mode))
            return ERR_SYMLINK;
    }
    // Opened for reading and writing whatever share_access asks, and closed again below: an open
    // lives on as an entry in the tables and not as a descriptor.
    int fd = open_beneath(fs_.rootfd(), path, flags, mode);
    if (fd < 0)
        return errno_to_nfs(errno);
    if (c.opentype == 1 && !existed) {
        // The mode went in with the create, and main clears the umask, so the file has it exactly
        // and no fchmod is needed. As apply_settable now reports no mode, its bit is set by hand
        // below.
        s.mode.reset();   /* given at creation */
        st = apply_settable(fd, s, attrset);
        if (st == OK && has_bit(c.attrs.mask, A_MODE))
            set_bit(*attrset, A_MODE);
    }
    close(fd);
    if (st == OK)
        *file = fs_.id_of(path);
    return st;
}

/* OPEN_CONFIRM, OPEN_DOWNGRADE or CLOSE of an open that is not resent; fs_state::mu held. */
uint32_t change_open(const op_call &c, const std::string &other, open_state &os, open_owner_state &ow,
                     xdr_writer &body)
{
    // The seqid is checked before the stateid. Of the errors here, ERR_BAD_SEQID and
    // ERR_BAD_STATEID leave the owner's seqid as it was, while ERR_OLD_STATEID and ERR_INVAL use
    // it up; see keeps_seqid.
    if (c.seqid != ow.last_seqid + 1)
        return ERR_BAD_SEQID;
    if (os.closed)
        return ERR_BAD_STATEID;
    // A lower seqid belongs to a state that has since been replaced. A higher one was not given
    // out for this open, so it is a bad stateid and not an old one.
    if (c.sid_seqid < os.seqid)
        return ERR_OLD_STATEID;
    if (c.sid_seqid != os.seqid)
        return ERR_BAD_STATEID;
    switch (c.op) {
    case OP_OPEN_CONFIRM:
        if (ow.confirmed)
            return ERR_BAD_STATEID;
        // Confirms the owner, not just this open: its later OPENs go out without the confirm flag
        // and must follow the seqid order.
        ow.confirmed = true;
        break;
    case OP_OPEN_DOWNGRADE:
        /* Only to a subset of what the open holds. */
        if ((c.share_access & 3) == 0 || (c.share_access & ~os.share_access) != 0 ||
            (c.share_deny & ~os.share_deny) != 0)
            return ERR_INVAL;
        // The narrower rights become the new limit. An open with access 3 can go down to 1, but
        // from there not to 2, as 2 & ~1 is not zero.
        os.share_access = c.share_access;
        os.share_deny = c.share_deny;
        break;
    default:   /* OP_CLOSE */
        // The entry stays in the table, marked closed. A resent CLOSE looks its stateid up before
        // the kept answer is found, and would get ERR_BAD_STATEID if the entry were gone.
        os.closed = true;
        break;
    }
    // Each change gives the stateid its next seqid: OPEN hands out 1, a confirm after it 2 and a
    // close after that 3.
    body.u32(++os.seqid);
    body.fixed(other.data(), 12);
    return OK;
}

uint32_t compound_run::do_open_stateid_op(const op_call &c, xdr_writer &w)
{
    if (!cur_)
        return ERR_NOFILEHANDLE;
    std::lock_guard<std::mutex> g(fs_.mu);
    auto os = fs_.opens.find(c.sid_other);
    // The stateid has to belong to the current file; one of another file is refused even if it is
    // valid there.
    if (os == fs_.opens.end() || os->second.file != *cur_)
        return ERR_BAD_STATEID;
    open_owner_state &ow = fs_.owners[os->second.owner_key];
    // This must come before change_open. A resend carries the seqid already used and the stateid
    // from before the change, both of which change_open would refuse.
    if (const seqid_answer *a = replay_of(ow, c, *cur_)) {
        w.append(a->body);
        return a->status;
    }
    xdr_writer body;
    uint32_t st = change_open(c, os->first, os->second, ow, body);
    // On failure change_open returns before it writes to body, and keep_answer decides by the
    // status whether the seqid moves on.
    keep_answer(ow, c, *cur_, st, body, *cur_);
    if (st == OK)
        w.append(body);
    return st;
}

uint32_t compound_run::do_setclientid(const op_call &c, xdr_writer &w)
{
    std::lock_guard<std::mutex> g(fs_.mu);
    // The lookup makes an empty record for an id string not seen before; a client id of 0 marks it
    // as new.
    client_record &r = fs_.clients_by_id[c.id];
    // A changed verifier means that the client restarted. Its old number is removed, so calls that
    // still use it get ERR_STALE_CLIENTID, and the new number has to be confirmed. With the same
    // verifier the number and its confirmed state are kept.
    if (r.clientid == 0 || r.verifier != c.verifier) {
        if (r.clientid != 0)
            fs_.client_ids.erase(r.clientid);
        r.id = c.id;
        r.verifier = c.verifier;
        r.clientid = fs_.next_clientid++;
        r.confirmed = false;
        fs_.client_ids[r.clientid] = c.id;
    }
    // A fresh value at each call, so SETCLIENTID_CONFIRM accepts the one from the latest answer
    // and no earlier one.
    uint64_t n = fs_.next_confirm++;
    r.confirm.assign(8, '\0');
    for (int i = 0; i < 8; i++)
        r.confirm[i] = (char)(n >> (8 * (7 - i)));
    w.u64(r.clientid);
    w.fixed(r.confirm.data(), 8);
    return OK;
}

uint32_t compound_run::do_setclientid_confirm(const op_call &c)
{
    std::lock_guard<std::mutex> g(fs_.mu);
    auto id = fs_.client_ids.find(c.clientid);
    if (id == fs_.client_ids.end())
        return ERR_STALE_CLIENTID;
    client_record &r = fs_.clients_by_id[id->second];
    // A confirm value that is out of date gets the same status as an unknown client id. A repeated
    // confirm with the right value succeeds again.
    if (r.confirm != c.confirm)
        return ERR_STALE_CLIENTID;
    r.confirmed = true;
    return OK;
}

uint32_t compound_run::do_copy(const op_call &c, xdr_writer &w)
{
    // The source is the saved handle and the destination the current one, so a client has to send
    // PUTFH, SAVEFH, PUTFH and then COPY.
    if (!cur_ || !saved_)
        return ERR_NOFILEHANDLE;
    std::string src = fs_.path_by_id(*saved_), dst = fs_.path_by_id(*cur_);
    int in = open_beneath(fs_.rootfd(), src, O_RDONLY | O_NOFOLLOW, 0);
    if (in < 0)
        return errno_to_nfs(errno);
    int out = open_beneath(fs_.rootfd(), dst, O_WRONLY | O_NOFOLLOW, 0);
    if (out < 0) {
        uint32_t st = errno_to_nfs(errno);
        close(in);
        return st;
    }
    struct stat sb;
    uint32_t st = OK;
    int64_t done = 0;
    if (fstat(in, &sb) != 0) {
        st = errno_to_nfs(errno);
    } else if (!S_ISREG(sb.st_mode)) {
        st = S_ISDIR(sb.st_mode) ? ERR_ISDIR : ERR_INVAL;
    } else {
        uint64_t count = c.count;
        if (set_.copy_max_count && *set_.copy_max_count < count)
            count = *set_.copy_max_count;
        uint64_t size = (uint64_t)sb.st_size;
        // Cut to what the source holds from src_off on: with size 100, offset 40 and count 1000,
        // 60 bytes are copied. Testing the offset first keeps the subtraction from wrapping below
        // zero.
        count = c.src_off >= size ? 0 : std::min(count, size - c.src_off);
        done = server_copy(in, out, c.src_off, c.dst_off, count, set_.copy_committed);
        // server_copy returns a negative errno on failure, so the sign is turned back before the
        // mapping.
        if (done < 0)
            st = errno_to_nfs((int)-done);
    }
    close(in);
    close(out);
    if (st != OK)
        return st;
    w.u32(0);   /* wr_callback_id: none */
    // The claimed count replaces the real one in the answer alone; the bytes copied are the same.
    w.u64(set_.copy_claimed_count ? *set_.copy_claimed_count : (uint64_t)done);
    w.u32(set_.copy_committed);
    // The same verifier for the whole life of the process, so a client that sees it change knows
    // that the server was restarted.
    w.fixed(fs_.write_verifier, 8);
    return OK;
}

/* ---- RPC ---- */

/* The header of an accepted reply; its AUTH_NONE verifier carries verifier_bytes bytes of body. */
void accepted_header(xdr_writer &w, uint32_t xid, uint32_t accept_stat, uint32_t verifier_bytes = 0)
{
    w.u32(xid);
    w.u32(1);   /* REPLY */
    w.u32(0);   /* MSG_ACCEPTED */
    w.u32(0);   /* verifier AUTH_NONE */
    // With 0 bytes this is the ordinary empty verifier.
    w.opaque(std::string(verifier_bytes, 'v'));
    w.u32(accept_stat);
}

void rpc_error_reply(xdr_writer &w, uint32_t xid, const std::string &err, uint32_t verifier_bytes)
{
    // A denied reply has no verifier field, so verifier_bytes has no effect on it.
    if (err == "AUTH_ERROR") {
        w.u32(xid);
        w.u32(1);
        w.u32(1);   /* MSG_DENIED */
        w.u32(1);   /* AUTH_ERROR */
        w.u32(1);   /* AUTH_BADCRED */
        return;
    }
    // An error name that is not listed falls through to 5, SYSTEM_ERR.
    uint32_t st = err == "PROG_UNAVAIL"    ? 1
                  : err == "PROG_MISMATCH" ? 2
                  : err == "PROC_UNAVAIL"  ? 3
                  : err == "GARBAGE_ARGS"  ? 4
                                           : 5;
    accepted_header(w, xid, st, verifier_bytes);
    if (st == 2)
        w.u32(4), w.u32(4);   /* the versions served: 4 only */
}

json_t *flavor_name(uint32_t flavor)
{
    switch (flavor) {
    case 0: return json_string("AUTH_NONE");
    case 1: return json_string("AUTH_UNIX");
    case 6: return json_string("RPCSEC_GSS");
    default: return json_integer(flavor);
    }
}

uint64_t now_us()
{
    // Monotonic time, so trace times do not jump when the clock is set. They serve for differences
    // and are not times of day.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

} // namespace

nfs_server::outcome nfs_server::handle(const std::vector<uint8_t> &call, uint64_t conn, xdr_writer &out,
                                       uint64_t *resend_ms)
{
    // One copy of the settings serves for decoding and running the operations, so a change of the
    // settings file does not show halfway through them.
    server_settings set = settings_.current();
    xdr_reader r(call.data(), call.size());
    // The declarators are evaluated from left to right, so the six words are read in the order
    // they have on the wire.
    uint32_t xid = r.u32(), type = r.u32(), rpcvers = r.u32(), prog = r.u32(), vers = r.u32(),
             proc = r.u32();
    uint32_t flavor = r.u32();
    // 400 bytes is the most that RPC allows for a credential or verifier body. Both are read past;
    // the flavor is kept for the trace and the identity is not used.
    r.opaque(400);
    r.u32();
    r.opaque(400);   /* verifier */
    // Without a whole header there is no call to answer. The connection is dropped and no trace
    // line is written.
    if (!r.ok() || type != 0)
        return outcome::drop;

    json_ref line(json_object());
    json_object_set_new(line.j, "t", json_integer((json_int_t)now_us()));
    json_object_set_new(line.j, "conn", json_integer((json_int_t)conn));
    json_object_set_new(line.j, "proc", json_integer(proc));
    json_object_set_new(line.j, "flavor", flavor_name(flavor));

    if (rpcvers != 2) {
        // In order: the transaction id, REPLY, MSG_DENIED, RPC_MISMATCH, then lowest and highest
        // RPC version, both 2.
        out.u32(xid), out.u32(1), out.u32(1), out.u32(0), out.u32(2), out.u32(2);   /* RPC_MISMATCH */
        trace_.write(line.j);
        return outcome::reply;
    }
    if (prog != 100003 || vers != 4 || proc > 1) {
        // The first mismatch decides: program gives 1, version 2, procedure 3. A version mismatch
        // must also carry the lowest and highest version served.
        accepted_header(out, xid, prog != 100003 ? 1 : vers != 4 ? 2 : 3);
        if (prog == 100003 && vers != 4)
            out.u32(4), out.u32(4);
        trace_.write(line.j);
        return outcome::reply;
    }

    std::string tag;
    uint32_t minor = 0;
    std::vector<op_call> ops;
    bool garbage = false;
    if (proc == 1) {
        tag = r.opaque(STR_MAX);
        minor = r.u32();
        uint32_t n = r.u32();
        garbage = !r.ok() || n > 1024;
        // With another minor version nothing is decoded, as its operations may have a different
        // layout. ops stays empty, and the answer is ERR_MINOR_VERS_MISMATCH with no results.
        for (uint32_t i = 0; i < n && !garbage && minor == 0; i++) {
            op_call c;
            c.op = r.u32();
            const uint8_t *args = r.at();
            garbage = !decode_op(r, c, set.extension);
            // The bytes between the two reader positions are the arguments just as they arrived;
            // replay_of compares them.
            c.args.assign(reinterpret_cast<const char *>(args), (size_t)(r.at() - args));
            // Kept even when decoding failed, so that the trace shows the operation at which the
            // call broke.
            ops.push_back(c);
            if (!c.decoded)
                break;
        }
        json_object_set_new(line.j, "tag", jtext(tag));
        json_object_set_new(line.j, "minorversion", json_integer(minor));
    }
    std::vector<std::string> names;
    for (const op_call &c : ops)
        names.push_back(op_name(c.op));
    // Asked after decoding, because the rules are given the tag and the operation names.
    fault_decision d = settings_.decide((int)proc, tag, names);
    if (!d.key.empty())
        json_object_set_new(line.j, "fault", json_string(d.key.c_str()));
    // Sleeps in the thread of this connection and without fs_state::mu, so other connections go
    // on.
    if (d.delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(d.delay_ms));

    json_t *trace_ops = json_array();
    for (const op_call &c : ops)
        json_array_append_new(trace_ops, trace_op(c));
    // The setter takes over the reference. For a NULL call the list is not attached, so it is
    // released here.
    if (proc == 1)
        json_object_set_new(line.j, "ops", trace_ops);
    else
        json_decref(trace_ops);

    // These rules end the call before it is run, so files and tables stay as they were. A lose
    // rule below has the operations run first.
    if (d.drop || d.silent) {
        trace_.write(line.j);
        return d.drop ? outcome::drop : outcome::silent;
    }
    /*
     * The request is carried out; a lose rule then keeps its answer from the
     * client, an emptyFragments rule sends empty fragments in its place, an
     * otherXid rule sends it under the next transaction id.
     */
    outcome answered = d.lose == "drop" ? outcome::drop : d.lose == "silent" ? outcome::silent : outcome::reply;
    // An earlier choice wins: a lose rule goes before empty fragments, and those before another
    // transaction id.
    if (answered == outcome::reply && d.empty_fragments)
        answered = outcome::empty_fragments;
    if (answered == outcome::reply && d.other_xid_ms) {
        answered = outcome::misaddressed;
        *resend_ms = *d.other_xid_ms;
        // Done before a header is written, so error replies carry the changed id too.
        xid++;
    }
    if (!d.rpc_error.empty() || garbage) {
        // Malformed arguments win over the error a rule asks for. In both cases none of the
        // operations runs, not even those decoded before the bad one.
        rpc_error_reply(out, xid, garbage ? "GARBAGE_ARGS" : d.rpc_error, d.verifier_bytes);
        trace_.write(line.j);
        return answered;
    }
    accepted_header(out, xid, 0, d.verifier_bytes);
    if (proc == 0) {
        trace_.write(line.j);
        return answered;
    }

    uint32_t status = OK;
    xdr_writer results;
    uint32_t count = 0;
    if (minor != 0) {
        status = ERR_MINOR_VERS_MISMATCH;
    } else {
        compound_run run(fs_, set);
        for (size_t i = 0; i < ops.size(); i++) {
            // op_status is indexed like names, which was built from ops, so entry i belongs to
            // operation i. A status found there replaces the run of the operation.
            uint32_t st = run.run(ops[i], d.op_status[i], results);
            count++;
            // The ops array was filled in the same order, so index i is the trace object of this
            // operation. Operations after the first failure get no status member.
            json_object_set_new(json_array_get(json_object_get(line.j, "ops"), i), "status",
                                json_integer(st));
            if (st != OK) {
                status = st;
                break;
            }
        }
    }
    // Status and count come before the results on the wire, which is why the results were gathered
    // in a writer of their own. The count includes the failed operation, and the status is that of
    // the last one run.
    out.u32(status);
    out.opaque(tag);
    out.u32(count);
    out.append(results);
    json_object_set_new(line.j, "status", json_integer(status));
    trace_.write(line.j);
    return answered;
}
