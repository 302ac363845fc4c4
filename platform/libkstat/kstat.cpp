// The statistics handle. A handle owns its chain: each kstat_t is the C face
// of a Statistic that also owns the storage its data lives in. The chain is
// a snapshot of the file taken at open (and at kstat_chain_update); every
// read takes the file again and looks its statistic up by module, instance
// and name, so a test can change values between two reads by replacing the
// file. The file is that of the process's machine root at each reading, not
// at open: a handle opened by a library's load-time code, before the program
// named its machine, reads the same machine as one opened later. Nothing is
// shared between handles and no C++ exception leaves here.
//
// A read finds its header in the handle's registry (module, instance and
// name to identifier and chain header), never by walking the chain. The
// registry has its own mutex, held while the chain is relinked, so a
// private copy of a header can be read on one thread while another updates
// the chain: the copy's data goes to storage of its holder.

#include "kstat.h"
#include "kstat_file.h"

#include <plat_root.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>

namespace {

struct Statistic : kstat_t {
    std::vector<uint64_t> storage; // ks_data points here once read
};

using Key = std::tuple<std::string, int, std::string>;

// A statistic of the chain as the registry knows it.
struct Registered {
    kid_t kid;
    Statistic *header;
};

struct Handle : kstat_ctl_t {
    std::vector<std::unique_ptr<Statistic>> chain;
    std::mutex registry_lock;                  // guards the two below and relinking
    std::map<Key, Registered> registry;        // every statistic of the chain
    kid_t next_kid = 1;                        // identifiers issued so far are below it
};

Key key_of(const kstat_t *ks)
{
    return {ks->ks_module, ks->ks_instance, ks->ks_name};
}

void copy_text(char (&dst)[KSTAT_STRLEN], const std::string &src)
{
    std::memset(dst, 0, sizeof(dst));
    std::memcpy(dst, src.data(), std::min(src.size(), sizeof(dst) - 1));
}

std::unique_ptr<Statistic> new_statistic(Handle *h, const kstat_file::Stat &st)
{
    auto s = std::make_unique<Statistic>(); // value-initialised: the header starts zeroed
    kstat_t &ks = *s;
    ks.ks_crtime = st.crtime;
    ks.ks_kid = h->next_kid++;
    copy_text(ks.ks_module, st.module);
    ks.ks_instance = st.instance;
    copy_text(ks.ks_name, st.name);
    ks.ks_type = st.type;
    copy_text(ks.ks_class, st.cls);
    ks.ks_ndata = st.ndata;
    ks.ks_data_size = kstat_file::data_size(st);
    ks.ks_snaptime = st.snaptime;
    return s;
}

// Reads the machine description of the machine root into out; false with
// errno set (and the message of a broken file written to standard error).
bool load_machine(kstat_file::Machine &out)
{
    char path[PATH_MAX];
    if (plat_machine_file("kstat", path, sizeof(path)) == nullptr)
        return false; // errno from plat_machine_file
    kstat_file::Load l = kstat_file::load(path);
    if (l.error != 0) {
        std::fprintf(stderr, "%s\n", l.message.c_str());
        errno = l.error;
        return false;
    }
    out = std::move(l.machine);
    return true;
}

// Rebuilds the chain in the file's order, keeping the statistics that
// still exist with the same type. True when the chain changed.
bool relink(Handle *h, const kstat_file::Machine &m)
{
    std::lock_guard<std::mutex> hold(h->registry_lock);
    std::vector<const kstat_t *> before;
    std::map<Key, std::unique_ptr<Statistic>> old;
    for (auto &s : h->chain) {
        before.push_back(s.get());
        old.emplace(key_of(s.get()), std::move(s));
    }
    std::vector<std::unique_ptr<Statistic>> chain;
    for (const auto &st : m.stats) {
        auto it = old.find(Key(st.module, st.instance, st.name));
        if (it != old.end() && it->second->ks_type == st.type)
            chain.push_back(std::move(it->second));
        else
            chain.push_back(new_statistic(h, st));
    }
    h->chain = std::move(chain); // frees the statistics that are gone
    std::vector<const kstat_t *> after;
    for (size_t i = 0; i < h->chain.size(); i++) {
        h->chain[i]->ks_next = i + 1 < h->chain.size() ? h->chain[i + 1].get() : nullptr;
        after.push_back(h->chain[i].get());
    }
    h->kc_chain = h->chain.empty() ? nullptr : h->chain.front().get();
    h->registry.clear();
    for (auto &s : h->chain)
        h->registry.emplace(key_of(s.get()), Registered{s->ks_kid, s.get()});
    if (before == after)
        return false;
    h->kc_chain_id++;
    return true;
}

// What a header given to kstat_read is.
enum class Header { CHAIN, COPY, GONE, FOREIGN };

// Also gives the chain identifier, which a concurrent update may change.
Header classify(Handle *h, const kstat_t *ksp, kid_t &chain_id)
{
    std::lock_guard<std::mutex> hold(h->registry_lock);
    chain_id = h->kc_chain_id;
    auto it = h->registry.find(key_of(ksp));
    if (it != h->registry.end() && it->second.kid == ksp->ks_kid)
        return it->second.header == ksp ? Header::CHAIN : Header::COPY;
    return ksp->ks_kid >= 1 && ksp->ks_kid < h->next_kid ? Header::GONE : Header::FOREIGN;
}

const kstat_file::Stat *find_in(const kstat_file::Machine &m, const kstat_t *ks)
{
    for (const auto &st : m.stats)
        if (st.instance == ks->ks_instance && st.module == ks->ks_module && st.name == ks->ks_name)
            return &st;
    return nullptr;
}

} // namespace

extern "C" {

kstat_ctl_t *kstat_open(void)
{
    try {
        auto h = std::make_unique<Handle>(); // value-initialised: no chain yet
        kstat_file::Machine m;
        if (!load_machine(m))
            return nullptr;
        if (m.fail_open) {
            errno = EACCES;
            return nullptr;
        }
        relink(h.get(), m);
        h->kc_chain_id = 1;
        return h.release();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
}

int kstat_close(kstat_ctl_t *kc)
{
    if (kc == nullptr) {
        errno = EINVAL;
        return -1;
    }
    delete static_cast<Handle *>(kc);
    return 0;
}

kid_t kstat_read(kstat_ctl_t *kc, kstat_t *ksp, void *buf)
{
    if (kc == nullptr || ksp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto *h = static_cast<Handle *>(kc);
    try {
        kid_t chain_id = 0;
        Header what = classify(h, ksp, chain_id);
        if (what == Header::FOREIGN || what == Header::GONE) {
            errno = what == Header::GONE ? ENXIO : EINVAL;
            return -1;
        }
        kstat_file::Machine m;
        if (!load_machine(m)) {
            errno = EIO;
            return -1;
        }
        const kstat_file::Stat *st = find_in(m, ksp);
        if (st == nullptr || st->type != ksp->ks_type) {
            errno = ENXIO;
            return -1;
        }
        if (st->fail_read) {
            errno = EIO;
            return -1;
        }
        size_t size = kstat_file::data_size(*st);
        if (buf != nullptr && size > ksp->ks_data_size) {
            errno = ENOMEM;
            return -1;
        }
        if (what == Header::CHAIN) {
            auto *s = static_cast<Statistic *>(ksp);
            s->storage.assign(size / sizeof(uint64_t) + 1, 0);
            kstat_file::build_data(*st, s->storage.data());
            s->ks_data = s->storage.data();
        } else if (buf == nullptr) {
            if (ksp->ks_data == nullptr || size > ksp->ks_data_size) {
                void *grown = std::realloc(ksp->ks_data, std::max<size_t>(size, 1));
                if (grown == nullptr) {
                    errno = ENOMEM;
                    return -1;
                }
                ksp->ks_data = grown;
            }
            kstat_file::build_data(*st, ksp->ks_data);
        }
        if (buf != nullptr)
            kstat_file::build_data(*st, buf);
        ksp->ks_ndata = st->ndata;
        ksp->ks_data_size = size;
        ksp->ks_snaptime = st->snaptime;
        return chain_id;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

kstat_t *kstat_lookup(kstat_ctl_t *kc, const char *module, int instance, const char *name)
{
    if (kc != nullptr) {
        for (kstat_t *ks = kc->kc_chain; ks != nullptr; ks = ks->ks_next) {
            if ((module == nullptr || std::strcmp(ks->ks_module, module) == 0) &&
                (instance < 0 || ks->ks_instance == instance) &&
                (name == nullptr || std::strcmp(ks->ks_name, name) == 0))
                return ks;
        }
    }
    errno = ENOENT;
    return nullptr;
}

void *kstat_data_lookup(kstat_t *ksp, const char *name)
{
    if (ksp == nullptr || name == nullptr ||
        (ksp->ks_type != KSTAT_TYPE_NAMED && ksp->ks_type != KSTAT_TYPE_TIMER)) {
        errno = EINVAL;
        return nullptr;
    }
    if (ksp->ks_data != nullptr) {
        if (ksp->ks_type == KSTAT_TYPE_NAMED) {
            auto *kn = static_cast<kstat_named_t *>(ksp->ks_data);
            for (uint_t i = 0; i < ksp->ks_ndata; i++)
                if (std::strncmp(kn[i].name, name, KSTAT_STRLEN) == 0)
                    return &kn[i];
        } else {
            auto *kt = static_cast<kstat_timer_t *>(ksp->ks_data);
            for (uint_t i = 0; i < ksp->ks_ndata; i++)
                if (std::strncmp(kt[i].name, name, KSTAT_STRLEN) == 0)
                    return &kt[i];
        }
    }
    errno = ENOENT;
    return nullptr;
}

kid_t kstat_chain_update(kstat_ctl_t *kc)
{
    if (kc == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto *h = static_cast<Handle *>(kc);
    try {
        kstat_file::Machine m;
        if (!load_machine(m))
            return -1;
        if (!relink(h, m))
            return 0;
        return h->kc_chain_id;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
}

} // extern "C"
