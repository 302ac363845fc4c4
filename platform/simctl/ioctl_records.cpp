// The spd ioctl records of simctl ioctl: JSON in, caller memory for the
// call, JSON out. A 32-bit caller's records use the 32-bit forms of spd.h
// and live below 4 GiB so that their 32-bit pointers reach them.

#include "ioctl_records.h"

#include <sys/mman.h>

#include <cstring>
#include <map>

#include <spd.h>

namespace spd_records {

caller_memory::~caller_memory()
{
    for (auto &[p, n] : maps_)
        munmap(p, n);
}

uint8_t *caller_memory::alloc(size_t n)
{
    size_t len = n ? n : 1;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    if (low_)
        flags |= MAP_32BIT;
#endif
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED || (low_ && (uintptr_t)p + len > 0xffffffffu)) {
        if (p != MAP_FAILED)
            munmap(p, len);
        throw std::runtime_error("no caller memory below 4 GiB");
    }
    maps_.emplace_back(p, len);
    return static_cast<uint8_t *>(p);
}

std::string hex(const void *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *b = static_cast<const uint8_t *>(p);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

namespace {

const std::map<std::string, int> ioctl_names = {
    {"SPD_IOCTL_GET_SPD", SPD_IOCTL_GET_SPD},
    {"SPD_IOCTL_READ_SPD", SPD_IOCTL_READ_SPD},
    {"SPD_IOCTL_HAS_BACKUP", SPD_IOCTL_HAS_BACKUP},
    {"SPD_IOCTL_RESTORE_STATUS", SPD_IOCTL_RESTORE_STATUS},
    {"SPD_IOCTL_RELEASE_FLASH", SPD_IOCTL_RELEASE_FLASH},
    {"SPD_IOCTL_FLASH_STATUS", SPD_IOCTL_FLASH_STATUS},
    {"SPD_IOCTL_ENABLE_BACKUP", SPD_IOCTL_ENABLE_BACKUP},
    {"SPD_IOCTL_DISABLE_BACKUP", SPD_IOCTL_DISABLE_BACKUP},
    {"SPD_IOCTL_NVDIMM_READY", SPD_IOCTL_NVDIMM_READY},
    {"SPD_IOCTL_CONTROLLER_READY", SPD_IOCTL_CONTROLLER_READY},
    {"SPD_IOCTL_DEBUG_LOG", SPD_IOCTL_DEBUG_LOG},
    {"SPD_IOCTL_GET_REGB", SPD_IOCTL_GET_REGB},
    {"SPD_IOCTL_PUT_REGB", SPD_IOCTL_PUT_REGB},
    {"SPD_IOCTL_RW_REGLIST", SPD_IOCTL_RW_REGLIST},
    {"SPD_IOCTL_GET_REGW", SPD_IOCTL_GET_REGW},
    {"SPD_IOCTL_PUT_REGW", SPD_IOCTL_PUT_REGW},
    {"SPD_IOCTL_GET_REGPB", SPD_IOCTL_GET_REGPB},
    {"SPD_IOCTL_PUT_REGPB", SPD_IOCTL_PUT_REGPB},
};

const std::map<std::string, int> op_names = {
    {"SPD_RW_READ_BLK", SPD_RW_READ_BLK},   {"SPD_RW_WRITE_BLK", SPD_RW_WRITE_BLK},
    {"SPD_RW_WAIT_EQ", SPD_RW_WAIT_EQ},     {"SPD_RW_WAIT_NE", SPD_RW_WAIT_NE},
    {"SPD_RW_DELAY", SPD_RW_DELAY},         {"SPD_RW_READ_REG", SPD_RW_READ_REG},
    {"SPD_RW_WRITE_REG", SPD_RW_WRITE_REG}, {"SPD_RW_READ_WBLK", SPD_RW_READ_WBLK},
    {"SPD_RW_WRITE_WBLK", SPD_RW_WRITE_WBLK},
};

// Checks that obj (NULL: none given) has only the members allowed.
void members(const json_t *obj, const char *what, std::initializer_list<const char *> allowed)
{
    if (obj == nullptr)
        return;
    if (!json_is_object(obj))
        throw bad_step(std::string(what) + ": the argument must be a JSON object");
    const char *key;
    json_t *v;
    json_object_foreach(const_cast<json_t *>(obj), key, v) {
        bool ok = false;
        for (const char *a : allowed)
            ok = ok || strcmp(a, key) == 0;
        if (!ok)
            throw bad_step(std::string(what) + ": unknown member \"" + key + "\"");
    }
}

uint64_t number(const json_t *obj, const char *key, uint64_t max, uint64_t dflt)
{
    const json_t *v = obj ? json_object_get(obj, key) : nullptr;
    if (v == nullptr)
        return dflt;
    if (!json_is_integer(v) || json_integer_value(v) < 0 || (uint64_t)json_integer_value(v) > max)
        throw bad_step(std::string("\"") + key + "\" must be an integer from 0 to " + std::to_string(max));
    return (uint64_t)json_integer_value(v);
}

void set(json_t *obj, const char *key, json_int_t v)
{
    json_object_set_new(obj, key, json_integer(v));
}

std::vector<uint8_t> byte_array(const json_t *v, const char *key)
{
    std::vector<uint8_t> out;
    if (v == nullptr)
        return out;
    if (!json_is_array(v))
        throw bad_step(std::string("\"") + key + "\" must be an array of bytes");
    size_t i;
    const json_t *e;
    json_array_foreach(v, i, e) {
        if (!json_is_integer(e) || json_integer_value(e) < 0 || json_integer_value(e) > 255)
            throw bad_step(std::string("\"") + key + "\" must be an array of bytes");
        out.push_back((uint8_t)json_integer_value(e));
    }
    return out;
}

json_t *bytes_json(const uint8_t *p, size_t n)
{
    json_t *a = json_array();
    for (size_t i = 0; i < n; ++i)
        json_array_append_new(a, json_integer(p[i]));
    return a;
}

class no_arg : public ioctl_arg {
public:
    intptr_t address() const override { return 0; }
    void render(json_t *) const override {}
};

// A zeroed scratch buffer for a code this tool has no record for.
class scratch_arg : public ioctl_arg {
public:
    explicit scratch_arg(caller_memory &mem) : p_(mem.alloc(256)) {}
    intptr_t address() const override { return (intptr_t)p_; }
    void render(json_t *) const override {}

private:
    uint8_t *p_;
};

class dimm_arg : public ioctl_arg {
public:
    dimm_arg(const json_t *json, caller_memory &mem)
    {
        members(json, "spd_dimm_t", {});
        d_ = reinterpret_cast<spd_dimm_t *>(mem.alloc(sizeof(spd_dimm_t)));
    }
    intptr_t address() const override { return (intptr_t)d_; }
    void render(json_t *line) const override
    {
        json_t *r = json_object();
        set(r, "socket", d_->socket);
        set(r, "slot", d_->slot);
        set(r, "manu_id", d_->manu_id);
        set(r, "dram_type", d_->dram_type);
        set(r, "non_volatile", d_->non_volatile);
        uint32_t dimm_type; // the whole SPD byte: may lie outside the enumeration
        memcpy(&dimm_type, reinterpret_cast<const uint8_t *>(d_) + offsetof(spd_dimm_t, dimm_type), sizeof dimm_type);
        set(r, "dimm_type", dimm_type);
        set(r, "size", d_->size);
        set(r, "version", d_->version);
        set(r, "ranks", d_->ranks);
        set(r, "banks", d_->banks);
        set(r, "rows", d_->rows);
        set(r, "columns", d_->columns);
        set(r, "bits", d_->bits);
        set(r, "year", d_->year);
        set(r, "week", d_->week);
        set(r, "serial_no", d_->serial_no);
        set(r, "revision", d_->revision);
        set(r, "ftb_dividend", d_->ftb_dividend);
        set(r, "ftb_divisor", d_->ftb_divisor);
        set(r, "mtb_dividend", d_->mtb_dividend);
        set(r, "mtb_divisor", d_->mtb_divisor);
        set(r, "min_ctime_mtb", d_->min_ctime_mtb);
        set(r, "min_ctime_ftb", d_->min_ctime_ftb);
        json_object_set_new(r, "part_no", json_stringn(d_->part_no, strnlen(d_->part_no, sizeof d_->part_no)));
        set(r, "prod_id", d_->prod_id);
        set(r, "write_protected", d_->write_protected);
        json_object_set_new(line, "record", r);
        json_object_set_new(line, "hex", json_string(hex(d_, sizeof *d_).c_str()));
    }

private:
    spd_dimm_t *d_;
};

// spd_rw_regb_t, spd_rw_regw_t and spd_rw_regpb_t: byte fields by name.
class reg_arg : public ioctl_arg {
public:
    reg_arg(std::vector<const char *> fields, const json_t *json, caller_memory &mem) : fields_(std::move(fields))
    {
        if (json != nullptr && !json_is_object(json))
            throw bad_step("the register record must be a JSON object");
        const char *key;
        json_t *v;
        if (json != nullptr)
            json_object_foreach(const_cast<json_t *>(json), key, v) {
                bool ok = false;
                for (const char *f : fields_)
                    ok = ok || strcmp(f, key) == 0;
                if (!ok)
                    throw bad_step(std::string("register record: unknown member \"") + key + "\"");
            }
        p_ = mem.alloc(fields_.size());
        for (size_t i = 0; i < fields_.size(); ++i)
            p_[i] = (uint8_t)number(json, fields_[i], 255, 0);
    }
    intptr_t address() const override { return (intptr_t)p_; }
    void render(json_t *line) const override
    {
        json_t *r = json_object();
        for (size_t i = 0; i < fields_.size(); ++i)
            set(r, fields_[i], p_[i]);
        json_object_set_new(line, "record", r);
        json_object_set_new(line, "hex", json_string(hex(p_, fields_.size()).c_str()));
    }

private:
    std::vector<const char *> fields_;
    uint8_t *p_;
};

class dbg_log_arg : public ioctl_arg {
public:
    dbg_log_arg(const json_t *json, bool ilp32, caller_memory &mem) : ilp32_(ilp32)
    {
        members(json, "spd_dbg_log_t", {"log_type", "log_size"});
        uint32_t type = (uint32_t)number(json, "log_type", UINT32_MAX, 0);
        bool sized = json != nullptr && json_object_get(json, "log_size") != nullptr;
        uint32_t size = (uint32_t)number(json, "log_size", 16u << 20, 0);
        buf_ = sized ? mem.alloc(size) : nullptr;
        buf_size_ = size;
        rec_ = mem.alloc(ilp32 ? sizeof(spd_dl32_t) : sizeof(spd_dbg_log_t));
        if (ilp32) {
            auto *l = reinterpret_cast<spd_dl32_t *>(rec_);
            *l = {type, size, (spd_caddr32_t)(uintptr_t)buf_};
        } else {
            auto *l = reinterpret_cast<spd_dbg_log_t *>(rec_);
            *l = {type, size, reinterpret_cast<char *>(buf_)};
        }
    }
    intptr_t address() const override { return (intptr_t)rec_; }
    void render(json_t *line) const override
    {
        uint32_t type, size;
        if (ilp32_) {
            auto *l = reinterpret_cast<const spd_dl32_t *>(rec_);
            type = l->log_type;
            size = l->log_size;
        } else {
            auto *l = reinterpret_cast<const spd_dbg_log_t *>(rec_);
            type = l->log_type;
            size = l->log_size;
        }
        json_t *r = json_object();
        set(r, "log_type", type);
        set(r, "log_size", size);
        json_object_set_new(line, "record", r);
        json_object_set_new(line, "hex",
                            json_string(hex(rec_, ilp32_ ? sizeof(spd_dl32_t) : sizeof(spd_dbg_log_t)).c_str()));
        if (buf_ != nullptr)
            json_object_set_new(line, "log",
                                json_stringn((const char *)buf_, strnlen((const char *)buf_, buf_size_)));
    }

private:
    bool ilp32_;
    uint8_t *rec_;
    uint8_t *buf_;
    size_t buf_size_;
};

bool block_op(int op)
{
    return op == SPD_RW_READ_BLK || op == SPD_RW_WRITE_BLK || op == SPD_RW_READ_WBLK || op == SPD_RW_WRITE_WBLK;
}

int entry_op(const json_t *e)
{
    const json_t *op = json_object_get(e, "op");
    if (json_is_string(op)) {
        auto it = op_names.find(json_string_value(op));
        if (it == op_names.end())
            throw bad_step(std::string("unknown op \"") + json_string_value(op) + "\"");
        return it->second;
    }
    return (int)number(e, "op", 255, 0);
}

// An entry as the caller's list holds it: the 64-bit or the 32-bit form.
struct entry_view {
    uint8_t *p;
    bool ilp32;
    uint8_t &op() { return p[0]; }
    uint8_t *u() { return p + (ilp32 ? offsetof(spd_ro32_t, u) : offsetof(spd_rw_regop_t, u)); }
    spd_rw_regb_t &rg() { return *reinterpret_cast<spd_rw_regb_t *>(u()); }
    spd_rw_waitcond_t &wc() { return *reinterpret_cast<spd_rw_waitcond_t *>(u()); }
    uint32_t &us() { return *reinterpret_cast<uint32_t *>(u()); }
    uint8_t &off0() { return u()[0]; }
    uint16_t &nregs() { return *reinterpret_cast<uint16_t *>(u() + 2); }
    uint8_t *regs() const
    {
        uint8_t *base = p + (ilp32 ? offsetof(spd_ro32_t, u) : offsetof(spd_rw_regop_t, u));
        if (ilp32)
            return (uint8_t *)(uintptr_t) * reinterpret_cast<spd_caddr32_t *>(base + offsetof(spd_rb32_t, regs));
        return *reinterpret_cast<uint8_t **>(base + offsetof(spd_rw_regblk_t, regs));
    }
    void set_regs(uint8_t *r)
    {
        if (ilp32)
            *reinterpret_cast<spd_caddr32_t *>(u() + offsetof(spd_rb32_t, regs)) = (spd_caddr32_t)(uintptr_t)r;
        else
            *reinterpret_cast<uint8_t **>(u() + offsetof(spd_rw_regblk_t, regs)) = r;
    }
};

class reglist_arg : public ioctl_arg {
public:
    reglist_arg(const json_t *json, bool ilp32, caller_memory &mem) : ilp32_(ilp32)
    {
        members(json, "spd_rw_reglist_t", {"page", "nentries", "regops"});
        const json_t *ops = json ? json_object_get(json, "regops") : nullptr;
        if (ops != nullptr && !json_is_array(ops))
            throw bad_step("\"regops\" must be an array of entries");
        size_t count = ops ? json_array_size(ops) : 0;
        if (count > SPD_REGLIST_MAX + 1)
            throw bad_step("more than 1025 entries");
        uint32_t nentries = (uint32_t)number(json, "nentries", UINT32_MAX, count);
        // Room for every entry the driver may read, never beyond the list's largest size.
        slots_ = std::max<size_t>(count, std::min<size_t>(nentries, SPD_REGLIST_MAX));
        stride_ = ilp32 ? sizeof(spd_ro32_t) : sizeof(spd_rw_regop_t);
        entries_ = mem.alloc(slots_ * stride_);
        for (size_t i = 0; i < count; ++i)
            fill(json_array_get(ops, i), entry(i), mem);
        uint8_t page = (uint8_t)number(json, "page", 255, 0);
        rec_ = mem.alloc(ilp32 ? sizeof(spd_rl32_t) : sizeof(spd_rw_reglist_t));
        if (ilp32)
            *reinterpret_cast<spd_rl32_t *>(rec_) = {page, nentries, (spd_caddr32_t)(uintptr_t)entries_};
        else
            *reinterpret_cast<spd_rw_reglist_t *>(rec_) = {page, nentries,
                                                           reinterpret_cast<spd_rw_regop_t *>(entries_)};
        count_ = count;
    }
    intptr_t address() const override { return (intptr_t)rec_; }
    void render(json_t *line) const override
    {
        json_t *r = json_object();
        uint8_t page = rec_[0];
        uint32_t nentries;
        memcpy(&nentries, rec_ + 4, sizeof nentries);
        set(r, "page", page);
        set(r, "nentries", nentries);
        json_t *ops = json_array();
        for (size_t i = 0; i < count_; ++i)
            json_array_append_new(ops, render_entry(entry(i)));
        json_object_set_new(r, "regops", ops);
        json_object_set_new(line, "record", r);
        json_object_set_new(line, "hex",
                            json_string(hex(rec_, ilp32_ ? sizeof(spd_rl32_t) : sizeof(spd_rw_reglist_t)).c_str()));
        json_object_set_new(line, "regops_hex", json_string(hex(entries_, count_ * stride_).c_str()));
    }

private:
    entry_view entry(size_t i) const { return entry_view{entries_ + i * stride_, ilp32_}; }

    static void fill(const json_t *e, entry_view v, caller_memory &mem)
    {
        members(e, "entry", {"op", "rg", "rb", "wc", "us"});
        int op = entry_op(e);
        v.op() = (uint8_t)op;
        if (const json_t *rg = json_object_get(e, "rg")) {
            members(rg, "rg", {"off", "val"});
            v.rg().off = (uint8_t)number(rg, "off", 255, 0);
            v.rg().val = (uint8_t)number(rg, "val", 255, 0);
        }
        if (const json_t *wc = json_object_get(e, "wc")) {
            members(wc, "wc", {"off", "mask", "val", "maxretries", "usdelta"});
            v.wc().off = (uint8_t)number(wc, "off", 255, 0);
            v.wc().mask = (uint8_t)number(wc, "mask", 255, 0);
            v.wc().val = (uint8_t)number(wc, "val", 255, 0);
            v.wc().maxretries = (uint32_t)number(wc, "maxretries", UINT32_MAX, 0);
            v.wc().usdelta = (uint32_t)number(wc, "usdelta", UINT32_MAX, 0);
        }
        if (json_object_get(e, "us") != nullptr)
            v.us() = (uint32_t)number(e, "us", UINT32_MAX, 0);
        if (const json_t *rb = json_object_get(e, "rb")) {
            members(rb, "rb", {"off0", "nregs", "regs"});
            std::vector<uint8_t> data = byte_array(json_object_get(rb, "regs"), "regs");
            v.off0() = (uint8_t)number(rb, "off0", 255, 0);
            v.nregs() = (uint16_t)number(rb, "nregs", UINT16_MAX, data.size());
            uint8_t *buf = mem.alloc(std::max<size_t>(v.nregs(), data.size()));
            if (!data.empty())
                memcpy(buf, data.data(), data.size());
            v.set_regs(buf);
        }
    }

    static json_t *render_entry(entry_view v)
    {
        json_t *e = json_object();
        int op = v.op();
        set(e, "op", op);
        if (block_op(op)) {
            json_t *rb = json_object();
            set(rb, "off0", v.off0());
            set(rb, "nregs", v.nregs());
            if (v.regs() != nullptr)
                json_object_set_new(rb, "regs", bytes_json(v.regs(), v.nregs()));
            json_object_set_new(e, "rb", rb);
        } else if (op == SPD_RW_WAIT_EQ || op == SPD_RW_WAIT_NE) {
            json_t *wc = json_object();
            set(wc, "off", v.wc().off);
            set(wc, "mask", v.wc().mask);
            set(wc, "val", v.wc().val);
            set(wc, "maxretries", v.wc().maxretries);
            set(wc, "usdelta", v.wc().usdelta);
            json_object_set_new(e, "wc", wc);
        } else if (op == SPD_RW_DELAY) {
            set(e, "us", v.us());
        } else if (op == SPD_RW_READ_REG || op == SPD_RW_WRITE_REG) {
            json_t *rg = json_object();
            set(rg, "off", v.rg().off);
            set(rg, "val", v.rg().val);
            json_object_set_new(e, "rg", rg);
        }
        return e;
    }

    bool ilp32_;
    size_t slots_ = 0, stride_ = 0, count_ = 0;
    uint8_t *entries_ = nullptr;
    uint8_t *rec_ = nullptr;
};

} // namespace

long ioctl_code(const std::string &name)
{
    auto it = ioctl_names.find(name);
    return it == ioctl_names.end() ? -1 : it->second;
}

std::unique_ptr<ioctl_arg> make_arg(int code, const json_t *json, bool ilp32, caller_memory &mem)
{
    switch (code) {
    case SPD_IOCTL_GET_SPD:
    case SPD_IOCTL_READ_SPD:
        return std::make_unique<dimm_arg>(json, mem);
    case SPD_IOCTL_HAS_BACKUP:
    case SPD_IOCTL_RESTORE_STATUS:
    case SPD_IOCTL_RELEASE_FLASH:
    case SPD_IOCTL_FLASH_STATUS:
    case SPD_IOCTL_ENABLE_BACKUP:
    case SPD_IOCTL_DISABLE_BACKUP:
    case SPD_IOCTL_NVDIMM_READY:
    case SPD_IOCTL_CONTROLLER_READY:
        members(json, "this ioctl", {});
        return std::make_unique<no_arg>();
    case SPD_IOCTL_DEBUG_LOG:
        return std::make_unique<dbg_log_arg>(json, ilp32, mem);
    case SPD_IOCTL_GET_REGB:
    case SPD_IOCTL_PUT_REGB:
        return std::make_unique<reg_arg>(std::vector<const char *>{"off", "val"}, json, mem);
    case SPD_IOCTL_GET_REGW:
    case SPD_IOCTL_PUT_REGW:
        return std::make_unique<reg_arg>(std::vector<const char *>{"off", "val0", "val1"}, json, mem);
    case SPD_IOCTL_GET_REGPB:
    case SPD_IOCTL_PUT_REGPB:
        return std::make_unique<reg_arg>(std::vector<const char *>{"page", "off", "val"}, json, mem);
    case SPD_IOCTL_RW_REGLIST:
        return std::make_unique<reglist_arg>(json, ilp32, mem);
    default:
        members(json, "this code", {});
        return std::make_unique<scratch_arg>(mem);
    }
}

} // namespace spd_records
