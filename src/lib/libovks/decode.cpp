// Decoding one statistic into the record of its kind. Most kinds are named
// statistics whose entries go to record fields by name: they are rows of
// the table `rules` (entry name, field offset, how the value is copied),
// applied in order so that a later entry present overwrites an earlier one.
// The CPU and SMB records are RAW structures of their own, and the ARC
// record picks its counters by name prefix.
//
// Every call reads the statistic's data into storage of its own (a private
// header copy whose ks_data this file allocates and frees), so concurrent
// reads of one kind never share a buffer.

#include "ovks_impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ovks {

namespace {

// Internal results of the ARC decoder; the exported call turns every
// failure into -3.
constexpr int DECODE_OK = 0;
constexpr int DECODE_FAILED = -1;     // unreadable, missing or mistyped entry
constexpr int DECODE_NOT_NAMED = -4;  // ARC statistics of another type
constexpr int DECODE_NO_MEMORY = -5;  // no buffer for the ARC statistics

// How an entry's value goes to its field.
enum class Copy {
    U64,  // numeric value at full width (signed types sign-extended)
    S32,  // the value's low 32 bits, sign-extended to 64
    U32,  // the value's low 32 bits into a 32-bit field
    TEXT, // text into a character field, NUL-terminated within it
};

struct Rule {
    const char *entry;
    size_t offset;
    Copy copy;
    size_t size; // of a TEXT field
};

#define U64(rec, entry, field) {entry, offsetof(rec, field), Copy::U64, 0}
#define S32(rec, entry, field) {entry, offsetof(rec, field), Copy::S32, 0}
#define U32(rec, entry, field) {entry, offsetof(rec, field), Copy::U32, 0}
#define TEXT(rec, entry, field) {entry, offsetof(rec, field), Copy::TEXT, sizeof(((rec *)nullptr)->field)}

const Rule mem_rules[] = {
    U64(ovks_mem_stat_t, "freemem", freemem),
    U64(ovks_mem_stat_t, "pageslocked", pageslocked),
    U64(ovks_mem_stat_t, "pagestotal", pagestotal),
    U64(ovks_mem_stat_t, "pp_kernel", pp_kernel),
};
const Rule vop_rules[] = {
    U64(ovks_io_stat_t, "read_bytes", rbytes),
    U64(ovks_io_stat_t, "write_bytes", wbytes),
};
const Rule nic_rules[] = {
    U64(ovks_nic_stat_t, "ifspeed", ifspeed),
    S32(ovks_nic_stat_t, "link_state", link_state),
    U64(ovks_nic_stat_t, "obytes64", rbytes),
    U64(ovks_nic_stat_t, "rbytes64", wbytes),
};
const Rule ipmp_rules[] = {
    S32(ovks_ipmp_stat_t, "link_up", link_up),
    U64(ovks_ipmp_stat_t, "obytes64", rbytes),
    U64(ovks_ipmp_stat_t, "rbytes64", wbytes),
};
const Rule lu_rules[] = {
    TEXT(ovks_stmf_lu_t, "lun-alias", alias),
    TEXT(ovks_stmf_lu_t, "target-alias", alias),
    TEXT(ovks_stmf_lu_t, "lun-guid", name),
    TEXT(ovks_stmf_lu_t, "target-name", name),
    TEXT(ovks_stmf_lu_t, "protocol", proto),
};
const Rule itl_rules[] = {
    TEXT(ovks_stmf_itl_io_t, "rport_name", rport_name),
    TEXT(ovks_stmf_itl_io_t, "lport_name", lport_name),
    TEXT(ovks_stmf_itl_io_t, "lu_guid", lu_guid),
    U32(ovks_stmf_itl_io_t, "proto", proto),
    U64(ovks_stmf_itl_io_t, "reads", num_reads),
    U64(ovks_stmf_itl_io_t, "rd_bytes", read_bytes),
    U64(ovks_stmf_itl_io_t, "rd_times", read_times),
    U64(ovks_stmf_itl_io_t, "writes", num_writes),
    U64(ovks_stmf_itl_io_t, "wr_bytes", write_bytes),
    U64(ovks_stmf_itl_io_t, "wr_times", write_times),
    U64(ovks_stmf_itl_io_t, "rsync_writes", num_rsync_writes),
    U64(ovks_stmf_itl_io_t, "rsync_wr_bytes", rsync_write_bytes),
    U64(ovks_stmf_itl_io_t, "rsync_wr_times", rsync_write_times),
};
const Rule rfs_rules[] = {
    U64(ovks_io_stat_t, "read", rops),
    U64(ovks_io_stat_t, "write", wops),
};
const Rule cpu_info_rules[] = {
    TEXT(ovks_cpu_info_t, "brand", brand),
    U64(ovks_cpu_info_t, "chip_id", chipid),
};
const Rule iopattern_rules[] = {
    U64(ovks_iopattern_t, "random_io", oi_random_io),
    U64(ovks_iopattern_t, "sequential_io", oi_sequential_io),
    U64(ovks_iopattern_t, "read", oi_read),
    U64(ovks_iopattern_t, "read_io", oi_read_io),
    U64(ovks_iopattern_t, "write", oi_write),
    U64(ovks_iopattern_t, "write_io", oi_write_io),
    U64(ovks_iopattern_t, "read_latency", oi_read_latency),
    U64(ovks_iopattern_t, "write_latency", oi_write_latency),
};

#undef U64
#undef S32
#undef U32
#undef TEXT

struct NamedKind {
    const Rule *rules; // nullptr: not a named kind
    size_t nrules;
    bool required;     // a missing entry fails the decode
    size_t size;       // the record's size
};

template <size_t N> constexpr NamedKind named(const Rule (&r)[N], bool required, size_t size)
{
    return {r, N, required, size};
}

constexpr NamedKind raw(size_t size)
{
    return {nullptr, 0, false, size};
}

const NamedKind kinds[OVKS_NKINDS] = {
    raw(sizeof(ovks_cpu_stat_t)),                                  // 0
    named(mem_rules, true, sizeof(ovks_mem_stat_t)),               // 1
    raw(sizeof(ovks_io_stat_t)),                                   // 2: SMB
    named(vop_rules, true, sizeof(ovks_io_stat_t)),                // 3
    named(vop_rules, true, sizeof(ovks_io_stat_t)),                // 4
    named(vop_rules, true, sizeof(ovks_io_stat_t)),                // 5
    named(nic_rules, true, sizeof(ovks_nic_stat_t)),               // 6
    named(lu_rules, false, sizeof(ovks_stmf_lu_t)),                // 7
    named(itl_rules, true, sizeof(ovks_stmf_itl_io_t)),            // 8
    named(rfs_rules, true, sizeof(ovks_io_stat_t)),                // 9
    named(rfs_rules, true, sizeof(ovks_io_stat_t)),                // 10
    named(rfs_rules, true, sizeof(ovks_io_stat_t)),                // 11
    raw(sizeof(ovks_arcstats_t)),                                  // 12: ARC
    raw(sizeof(ovks_cpu_xstat_t)),                                 // 13
    named(cpu_info_rules, true, sizeof(ovks_cpu_info_t)),          // 14
    named(ipmp_rules, true, sizeof(ovks_ipmp_stat_t)),             // 15
    named(iopattern_rules, true, sizeof(ovks_iopattern_t)),        // 16
};

// A header copy whose data this holder owns.
struct OwnRead {
    kstat_t ks;
    explicit OwnRead(const kstat_t *copy) : ks(*copy)
    {
        ks.ks_data = nullptr;
        ks.ks_next = nullptr;
    }
    ~OwnRead() { std::free(ks.ks_data); }
    OwnRead(const OwnRead &) = delete;
    OwnRead &operator=(const OwnRead &) = delete;
    bool read(kstat_ctl_t *kc) { return kstat_read(kc, &ks, nullptr) != -1; }
};

// The value of a numeric entry at full width; false for other types.
bool numeric(const kstat_named_t *kn, uint64_t &v)
{
    switch (kn->data_type) {
    case KSTAT_DATA_INT32: v = (uint64_t)(int64_t)kn->value.i32; return true;
    case KSTAT_DATA_UINT32: v = kn->value.ui32; return true;
    case KSTAT_DATA_INT64: v = (uint64_t)kn->value.i64; return true;
    case KSTAT_DATA_UINT64: v = kn->value.ui64; return true;
    default: return false;
    }
}

// Copies a text entry into a field of size bytes (a text that is not set,
// a null pointer of length 0, gives an empty field); false for other types.
bool text(const kstat_named_t *kn, char *field, size_t size)
{
    const char *src;
    size_t len;
    if (kn->data_type == KSTAT_DATA_CHAR) {
        src = kn->value.c;
        len = strnlen(src, sizeof(kn->value.c));
    } else if (kn->data_type == KSTAT_DATA_STRING) {
        src = KSTAT_NAMED_STR_PTR(kn);
        uint32_t buflen = KSTAT_NAMED_STR_BUFLEN(kn);
        len = src == nullptr || buflen == 0 ? 0 : strnlen(src, buflen);
    } else {
        return false;
    }
    len = std::min(len, size - 1);
    if (len > 0)
        std::memcpy(field, src, len);
    field[len] = '\0';
    return true;
}

bool apply(const Rule &r, const kstat_named_t *kn, unsigned char *rec)
{
    unsigned char *field = rec + r.offset;
    if (r.copy == Copy::TEXT)
        return text(kn, reinterpret_cast<char *>(field), r.size);
    uint64_t v;
    if (!numeric(kn, v))
        return false;
    if (r.copy == Copy::U64) {
        std::memcpy(field, &v, sizeof(v));
    } else if (r.copy == Copy::S32) {
        int64_t s = (int32_t)(uint32_t)v;
        std::memcpy(field, &s, sizeof(s));
    } else {
        uint32_t u = (uint32_t)v;
        std::memcpy(field, &u, sizeof(u));
    }
    return true;
}

int decode_named(kstat_t *ks, const NamedKind &kind, unsigned char *rec)
{
    for (size_t i = 0; i < kind.nrules; i++) {
        const Rule &r = kind.rules[i];
        auto *kn = static_cast<const kstat_named_t *>(kstat_data_lookup(ks, r.entry));
        if (kn == nullptr) {
            if (kind.required)
                return DECODE_FAILED;
            continue;
        }
        if (!apply(r, kn, rec))
            return DECODE_FAILED;
    }
    return DECODE_OK;
}

template <class R> void cpu_times(R *r, const cpu_stat_t &cs)
{
    r->idle = cs.idle;
    r->user = cs.user;
    r->kernel = cs.kernel;
    r->wait = cs.wait;
    r->swap = cs.swap;
}

int decode_cpu(const kstat_t *ks, int kind, unsigned char *rec)
{
    if (ks->ks_type != KSTAT_TYPE_RAW || ks->ks_data_size != sizeof(cpu_stat_t))
        return DECODE_FAILED;
    cpu_stat_t cs;
    std::memcpy(&cs, ks->ks_data, sizeof(cs));
    if (kind != OVKS_CPU_XSTAT) {
        cpu_times(reinterpret_cast<ovks_cpu_stat_t *>(rec), cs);
        return DECODE_OK;
    }
    auto *x = reinterpret_cast<ovks_cpu_xstat_t *>(rec);
    cpu_times(x, cs);
    x->xcal = cs.xcal;
    x->intr = cs.intr;
    x->ithr = cs.ithr;
    x->csw = cs.csw;
    x->icsw = cs.icsw;
    x->migr = cs.migr;
    x->syscl = cs.syscl;
    return DECODE_OK;
}

int decode_smb(const kstat_t *ks, unsigned char *rec)
{
    if (ks->ks_type != KSTAT_TYPE_RAW || ks->ks_data_size != SMBSRV_KSTAT_SIZE)
        return DECODE_FAILED;
    auto *io = reinterpret_cast<ovks_io_stat_t *>(rec);
    const auto *smb = static_cast<const smbsrv_kstats_t *>(ks->ks_data);
    io->rbytes = smb->txb;
    io->wbytes = smb->rxb;
    return DECODE_OK;
}

bool begins_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The ARC counters, read into a buffer of the statistic's listed size.
int decode_arc(kstat_ctl_t *kc, OwnRead &own, unsigned char *rec)
{
    kstat_t &ks = own.ks;
    if (ks.ks_type != KSTAT_TYPE_NAMED)
        return DECODE_NOT_NAMED;
    size_t size = ks.ks_data_size;
    std::unique_ptr<void, decltype(&std::free)> buf(std::malloc(std::max<size_t>(size, 1)), &std::free);
    if (buf == nullptr)
        return DECODE_NO_MEMORY;
    if (kstat_read(kc, &ks, buf.get()) == -1)
        return DECODE_FAILED;
    if (!begins_with(ks.ks_name, "arcstats"))
        return DECODE_FAILED;
    static const struct {
        const char *prefix;
        size_t offset;
    } counters[] = {
        {"hits", offsetof(ovks_arcstats_t, hits)},
        {"misses", offsetof(ovks_arcstats_t, misses)},
        {"l2_hits", offsetof(ovks_arcstats_t, l2_hits)},
        {"l2_misses", offsetof(ovks_arcstats_t, l2_misses)},
        {"l2_skip_meta", offsetof(ovks_arcstats_t, l2_skip_meta)},
    };
    const auto *kn = static_cast<const kstat_named_t *>(buf.get());
    size_t n = std::min<size_t>(ks.ks_ndata, ks.ks_data_size / sizeof(kstat_named_t));
    for (size_t i = 0; i < n; i++) {
        if (kn[i].data_type != KSTAT_DATA_UINT64)
            continue;
        for (const auto &c : counters)
            if (begins_with(kn[i].name, c.prefix))
                std::memcpy(rec + c.offset, &kn[i].value.ui64, sizeof(uint64_t));
    }
    return DECODE_OK;
}

void copy_name(char (&dst)[32], const char *src)
{
    size_t len = strnlen(src, KSTAT_STRLEN);
    len = std::min<size_t>(len, 30);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

void fill_header(const kstat_t &ks, unsigned char *rec)
{
    auto *hdr = reinterpret_cast<ovks_header_t *>(rec);
    copy_name(hdr->name, ks.ks_name);
    copy_name(hdr->mod, ks.ks_module);
    hdr->snaptime = ks.ks_snaptime;
    hdr->crtime = ks.ks_crtime;
}

int decode_kind(kstat_ctl_t *kc, OwnRead &own, int kind, unsigned char *rec)
{
    if (kind == OVKS_ARC_STAT)
        return decode_arc(kc, own, rec);
    if (!own.read(kc))
        return DECODE_FAILED;
    switch (kind) {
    case OVKS_CPU_STAT:
    case OVKS_CPU_XSTAT: return decode_cpu(&own.ks, kind, rec);
    case OVKS_SMB_STAT: return decode_smb(&own.ks, rec);
    default: return decode_named(&own.ks, kinds[kind], rec);
    }
}

} // namespace

size_t record_size(int kind)
{
    return kinds[kind].size;
}

bool decode(kstat_ctl_t *kc, const kstat_t *copy, int kind, void *rec)
{
    auto *out = static_cast<unsigned char *>(rec);
    OwnRead own(copy);
    if (decode_kind(kc, own, kind, out) != DECODE_OK)
        return false;
    fill_header(own.ks, out);
    return true;
}

} // namespace ovks
