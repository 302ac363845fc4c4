// Named queries: every named and I/O statistic whose module, class and name
// match a filter, with the entries whose names match. Queries use a handle
// of their own, serialised by their own mutex, so they never touch the
// typed lists. Two passes over the chain: the first reads the matching
// statistics and counts their entries, the second fills the two arrays of
// the result, sized exactly, from the data the first pass read.

#include "ovks_impl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <time.h>
#include <vector>

namespace ovks {

namespace {

std::mutex named_lock;
kstat_ctl_t *named_kc = nullptr; // guarded by named_lock

constexpr int IO_STATS = 8; // entries an I/O statistic gives

// A filter field as a NUL-terminated text; the caller's field may fill all
// its bytes.
std::string field_text(const char (&field)[OVKS_NAMELEN])
{
    return std::string(field, strnlen(field, OVKS_NAMELEN));
}

struct Filter {
    std::string name, cls, module, stat;
};

bool field_matches(const std::string &pattern, const char *text)
{
    return pattern.empty() || ovks_wildcard_match(pattern.c_str(), text);
}

bool statistic_matches(const std::vector<Filter> &filters, const kstat_t *ks)
{
    for (const Filter &f : filters)
        if (field_matches(f.module, ks->ks_module) && field_matches(f.cls, ks->ks_class) &&
            field_matches(f.name, ks->ks_name))
            return true;
    return false;
}

// The entry's name matches the onf_stat of any filter.
bool entry_matches(const std::vector<Filter> &filters, const kstat_named_t &kn)
{
    char name[KSTAT_STRLEN + 1] = {};
    std::memcpy(name, kn.name, KSTAT_STRLEN);
    for (const Filter &f : filters)
        if (field_matches(f.stat, name))
            return true;
    return false;
}

bool entry_counts(const std::vector<Filter> &filters, const kstat_named_t &kn)
{
    return kn.data_type != KSTAT_DATA_CHAR && entry_matches(filters, kn);
}

size_t named_count(const kstat_t *ks)
{
    return std::min<size_t>(ks->ks_ndata, ks->ks_data_size / sizeof(kstat_named_t));
}

// A statistic of the result: read by the first pass, with its entry count.
struct Instance {
    kstat_t *ks;
    uint32_t nstats;
};

// The first pass: the matching statistics that could be read.
std::vector<Instance> first_pass(kstat_ctl_t *kc, const std::vector<Filter> &filters)
{
    std::vector<Instance> found;
    for (kstat_t *ks = kc->kc_chain; ks != nullptr; ks = ks->ks_next) {
        if (ks->ks_type != KSTAT_TYPE_NAMED && ks->ks_type != KSTAT_TYPE_IO)
            continue;
        if (!statistic_matches(filters, ks) || kstat_read(kc, ks, nullptr) == -1)
            continue;
        uint32_t n = 0;
        if (ks->ks_type == KSTAT_TYPE_IO) {
            n = IO_STATS;
        } else {
            const auto *kn = static_cast<const kstat_named_t *>(ks->ks_data);
            for (size_t i = 0; i < named_count(ks); i++)
                n += entry_counts(filters, kn[i]) ? 1 : 0;
        }
        if (n > 0)
            found.push_back({ks, n});
    }
    return found;
}

void set_name(char (&dst)[OVKS_NAMELEN], const char *src)
{
    size_t len = strnlen(src, OVKS_NAMELEN - 1);
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

void set_uint(ovks_named_stat_t *s, const char *name, uint64_t v)
{
    set_name(s->ons_name, name);
    s->ons_type = OVKS_NAMED_UINT;
    s->ons_intvalue.ui64 = v;
}

ovks_named_stat_t *io_stats(const kstat_t *ks, ovks_named_stat_t *s)
{
    const auto *io = static_cast<const kstat_io_t *>(ks->ks_data);
    set_uint(s++, "reads", io->reads);
    set_uint(s++, "writes", io->writes);
    set_uint(s++, "nread", io->nread);
    set_uint(s++, "nwritten", io->nwritten);
    set_uint(s++, "wtime", (uint64_t)io->wtime);
    set_uint(s++, "wlentime", (uint64_t)io->wlentime);
    set_uint(s++, "rtime", (uint64_t)io->rtime);
    set_uint(s++, "rlentime", (uint64_t)io->rlentime);
    return s;
}

void named_value(const kstat_named_t &kn, ovks_named_stat_t *s)
{
    char name[KSTAT_STRLEN + 1] = {};
    std::memcpy(name, kn.name, KSTAT_STRLEN);
    set_name(s->ons_name, name);
    switch (kn.data_type) {
    case KSTAT_DATA_INT32: s->ons_type = OVKS_NAMED_INT; s->ons_intvalue.i64 = kn.value.i32; break;
    case KSTAT_DATA_INT64: s->ons_type = OVKS_NAMED_INT; s->ons_intvalue.i64 = kn.value.i64; break;
    case KSTAT_DATA_UINT32: s->ons_type = OVKS_NAMED_UINT; s->ons_intvalue.ui64 = kn.value.ui32; break;
    case KSTAT_DATA_UINT64: s->ons_type = OVKS_NAMED_UINT; s->ons_intvalue.ui64 = kn.value.ui64; break;
    default: s->ons_type = OVKS_NAMED_NOVALUE; s->ons_intvalue.ui64 = 0; break;
    }
    s->ons_strvalue = nullptr;
}

ovks_named_stat_t *named_stats(const kstat_t *ks, const std::vector<Filter> &filters, ovks_named_stat_t *s)
{
    const auto *kn = static_cast<const kstat_named_t *>(ks->ks_data);
    for (size_t i = 0; i < named_count(ks); i++)
        if (entry_counts(filters, kn[i]))
            named_value(kn[i], s++);
    return s;
}

// The second pass: fills the result's arrays, already sized.
void second_pass(const std::vector<Instance> &found, const std::vector<Filter> &filters,
                 ovks_named_matches_t *m)
{
    ovks_named_stat_t *s = m->onm_stats;
    for (size_t i = 0; i < found.size(); i++) {
        const kstat_t *ks = found[i].ks;
        ovks_named_instance_t *oi = &m->onm_instances[i];
        set_name(oi->oni_name, ks->ks_name);
        set_name(oi->oni_module, ks->ks_module);
        oi->oni_instance = (uint32_t)ks->ks_instance;
        oi->oni_snaptime = ks->ks_snaptime;
        oi->oni_crtime = ks->ks_crtime;
        oi->oni_stats = s;
        oi->oni_nstats = found[i].nstats;
        s = ks->ks_type == KSTAT_TYPE_IO ? io_stats(ks, s) : named_stats(ks, filters, s);
    }
}

// Brings the handle up to date, waiting out a busy kernel.
bool update_chain(kstat_ctl_t *kc)
{
    for (;;) {
        if (kstat_chain_update(kc) != -1)
            return true;
        if (errno != EAGAIN)
            return false;
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Fills m for the filters; false when it fails (m then holds no arrays).
bool query(kstat_ctl_t *kc, const std::vector<Filter> &filters, ovks_named_matches_t *m)
{
    if (!update_chain(kc))
        return false;
    std::vector<Instance> found = first_pass(kc, filters);
    size_t nstats = 0;
    for (const Instance &i : found)
        nstats += i.nstats;
    if (nstats == 0)
        return true;
    m->onm_instances = static_cast<ovks_named_instance_t *>(std::calloc(found.size(), sizeof(ovks_named_instance_t)));
    m->onm_stats = static_cast<ovks_named_stat_t *>(std::calloc(nstats, sizeof(ovks_named_stat_t)));
    if (m->onm_instances == nullptr || m->onm_stats == nullptr || nstats > UINT32_MAX) {
        std::free(m->onm_instances);
        std::free(m->onm_stats);
        m->onm_instances = nullptr;
        m->onm_stats = nullptr;
        return false;
    }
    second_pass(found, filters, m);
    m->onm_ninstances = (uint32_t)found.size();
    m->onm_nstats = (uint32_t)nstats;
    return true;
}

} // namespace

void named_open()
{
    std::lock_guard<std::mutex> hold(named_lock);
    if (named_kc == nullptr)
        named_kc = kstat_open();
}

void named_close()
{
    std::lock_guard<std::mutex> hold(named_lock);
    if (named_kc != nullptr)
        kstat_close(named_kc);
    named_kc = nullptr;
}

} // namespace ovks

using namespace ovks;

extern "C" ovks_named_matches_t *ovks_get_named_matches(ovks_named_filter_t *filters, uint32_t count)
{
    if (filters == nullptr && count > 0)
        return nullptr;
    try {
        std::vector<Filter> fs;
        for (uint32_t i = 0; i < count; i++)
            fs.push_back({field_text(filters[i].onf_name), field_text(filters[i].onf_class),
                          field_text(filters[i].onf_module), field_text(filters[i].onf_stat)});
        std::lock_guard<std::mutex> hold(named_lock);
        if (named_kc == nullptr && (named_kc = kstat_open()) == nullptr)
            return nullptr;
        auto *m = static_cast<ovks_named_matches_t *>(std::calloc(1, sizeof(ovks_named_matches_t)));
        if (m == nullptr)
            return nullptr;
        if (!query(named_kc, fs, m)) {
            std::free(m);
            return nullptr;
        }
        return m;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" void ovks_free_named_matches(ovks_named_matches_t *matches)
{
    if (matches == nullptr)
        return;
    std::free(matches->onm_instances);
    std::free(matches->onm_stats);
    std::free(matches);
}
