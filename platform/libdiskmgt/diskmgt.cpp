// Disk descriptors over the disks file (or, without it, the drives file).
// A descriptor is a number handed out once; the table behind it
// (process-wide, never destroyed, as threads may still free descriptors
// while a process exits) keeps its type, the drive it belongs to and its
// place among the drive's descriptors, with the description as it was read
// when the walk began, so every answer of one walk agrees.

#include "libdiskmgt.h"

#include <kstat.h>
#include <nvlist_json.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "disks_file.h"
#include "drive_desc.h"
#include "plat_fileio.h"

namespace {

using file_ptr = std::shared_ptr<const disks_sim::disks_file>;

// Entries made from one disks file share ownership of it, so the places in drive and index stay
// valid for as long as any of them lives, and the file's data goes with the last one.
struct entry {
    dm_desc_type_t type;
    std::string name;   // the drive's ctd
    file_ptr file;      // null for a drive of the drives file
    size_t drive = 0;   // the drive's place in file
    size_t index = 0;   // the descriptor's place among the drive's of its type
};

// lock guards both by_id and next. Numbering starts at 1 because 0 ends a list, and next only
// grows, so a freed number is reported as unknown instead of reaching another drive's entry.
struct table {
    std::mutex lock;
    std::map<dm_descriptor_t, entry> by_id;
    dm_descriptor_t next = 1;
};

// In static storage, so a library that is unloaded (with a plug-in) leaves nothing allocated behind.
table &descriptors()
{
    alignas(table) static unsigned char storage[sizeof(table)];
    // The language runs this initialisation once even when several threads arrive together.
    // Because t is a plain pointer, no destructor of the table is registered for exit.
    static table *t = new (storage) table;
    return *t;
}

void set_err(int *errp, int err)
{
    if (errp != nullptr)
        *errp = err;
}

// A 0-terminated list of new descriptors.
dm_descriptor_t *make_list(const std::vector<entry> &entries, int *errp)
{
    // The extra zeroed element is the terminator. No entries therefore give a list holding just 0,
    // which callers can tell from the null of a failure.
    auto *list = static_cast<dm_descriptor_t *>(calloc(entries.size() + 1, sizeof(dm_descriptor_t)));
    if (list == nullptr) {
        set_err(errp, ENOMEM);
        return nullptr;
    }
    table &t = descriptors();
    // The lock is held for the whole batch, so a list's numbers are consecutive: with next at 5,
    // three entries give 5, 6, 7, 0 and leave next at 8.
    std::lock_guard<std::mutex> g(t.lock);
    for (size_t i = 0; i < entries.size(); i++) {
        list[i] = t.next++;
        t.by_id[list[i]] = entries[i];
    }
    set_err(errp, 0);
    return list;
}

// A null filter accepts every type, while a filter holding only DM_FILTER_END accepts none.
bool wanted(int type, const int *filter)
{
    if (filter == nullptr)
        return true;
    for (const int *f = filter; *f != DM_FILTER_END; f++)
        if (*f == type)
            return true;
    return false;
}

// Copies the entry out under the lock, so callers go on without holding it. The copy also shares
// the disks file, which keeps it alive if another thread frees the descriptor meanwhile. *errp is
// written only on failure; on success the caller still has to set it.
bool lookup(dm_descriptor_t desc, entry &out, int *errp)
{
    table &t = descriptors();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.by_id.find(desc);
    if (it == t.by_id.end()) {
        set_err(errp, ENODEV);
        return false;
    }
    out = it->second;
    return true;
}

// Null means that the type has no list of its own, which holds for DM_DRIVE as well as for slices,
// partitions and buses.
const std::vector<disks_sim::descriptor> *kind_list(const disks_sim::disk &d, dm_desc_type_t type)
{
    switch (type) {
    case DM_CONTROLLER: return &d.controllers;
    case DM_MEDIA: return &d.media;
    case DM_PATH: return &d.paths;
    case DM_ALIAS: return &d.aliases;
    default: return nullptr;
    }
}

// The descriptor an entry of the disks file stands for.
const disks_sim::descriptor &described(const entry &e)
{
    // Needs an entry with a file, which callers check first. The list can be dereferenced because
    // an entry that has a file is either a drive or was made from a list that kind_list()
    // returned. The reference points into the file, so it lasts only while e or another entry
    // holds it.
    const disks_sim::disk &d = e.file->drives[e.drive];
    return e.type == DM_DRIVE ? d.drive : (*kind_list(d, e.type))[e.index];
}

// The attributes of a typed list as a new name-value list; null with *errp for none or a failure.
nvlist_t *typed_list(const json_t *members, int *errp)
{
    // Set before the null test, so that null with 0 means no attributes and null with ENOMEM means
    // that the conversion failed.
    set_err(errp, 0);
    if (members == nullptr)
        return nullptr;
    try {
        return plat::nvlist_from_typed_json(members, "attributes", plat::typed_json_rules());
    } catch (const std::exception &) {
        set_err(errp, ENOMEM); // the list was checked when the file was read
        return nullptr;
    }
}

// The errno with which an association of a drive fails, or 0.
int association_fault(const disks_sim::disk_faults &f, dm_desc_type_t type)
{
    // The drive-wide fault wins over those of single types. Paths have no fault of their own and
    // fail only through this one.
    if (f.associated != 0)
        return f.associated;
    switch (type) {
    case DM_ALIAS: return f.alias;
    case DM_CONTROLLER: return f.controllers;
    case DM_MEDIA: return f.media;
    default: return 0;
    }
}

// The errno with which the attributes of a descriptor fail, or 0.
int attributes_fault(const entry &e)
{
    const disks_sim::disk_faults &f = e.file->drives[e.drive].faults;
    switch (e.type) {
    case DM_DRIVE: return f.attributes;
    case DM_CONTROLLER: return f.controller_attributes;
    default: return 0;
    }
}

// Only the presence of "removable" counts, not its value. A list that can't be converted makes the
// drive count as fixed.
bool is_removable(const disks_sim::disk &d)
{
    int err;
    nvlist_t *attrs = typed_list(d.drive.attributes.get(), &err);
    bool removable = attrs != nullptr && nvlist_exists(attrs, "removable");
    nvlist_free(attrs);
    return removable;
}

// The drives of the drives file, for a machine without a disks file.
dm_descriptor_t *drives_file_descriptors(int filter[], int *errp)
{
    std::vector<drive_sim::drive_desc> drives;
    std::string why;
    struct stat st;
    // Checked before loading, so that a missing file gives an empty list with *errp 0, while a
    // file that is there but can't be loaded gives EIO.
    if (plat::file_status(drive_sim::drives_file_path(), st) == ENOENT)
        return make_list({}, errp); // a machine without drives
    if (!drive_sim::load_drives(drives, why)) {
        fprintf(stderr, "libdiskmgt: %s\n", why.c_str());
        set_err(errp, EIO);
        return nullptr;
    }
    std::vector<entry> out;
    for (const auto &d : drives)
        if (wanted(d.fixed ? DM_DT_FIXED : DM_DT_UNKNOWN, filter))
            out.push_back({DM_DRIVE, d.ctd, nullptr, 0, 0});
    return make_list(out, errp);
}

// Adds the counters of one statistic to list under the given names.
struct kstat_handle {
    // Opened on construction and closed by the destructor, so the early returns of the functions
    // below don't leak the handle. kc is null when the open failed, which they test first.
    kstat_ctl_t *kc = kstat_open();
    ~kstat_handle()
    {
        if (kc != nullptr)
            kstat_close(kc);
    }
};

// Returns 0 or an errno value. It may fail after adding some counters, so the caller has to
// discard the list on failure.
int io_stats(const std::string &name, nvlist_t *list)
{
    kstat_handle h;
    if (h.kc == nullptr)
        return errno;
    kstat_t *ks = kstat_lookup(h.kc, nullptr, -1, name.c_str());
    // A statistic that is missing or of another type is no error and leaves the list empty. The
    // type test also has to come before the cast below, which fits only I/O statistics.
    if (ks == nullptr || ks->ks_type != KSTAT_TYPE_IO)
        return 0;
    // The lookup finds only the statistic's header; its data has to be read before ks_data is
    // used.
    if (kstat_read(h.kc, ks, nullptr) == -1)
        return errno;
    const auto *io = static_cast<const kstat_io_t *>(ks->ks_data);
    const std::pair<const char *, uint64_t> values[] = {
        {"nread", io->nread},           {"nwritten", io->nwritten},         {"reads", io->reads},
        {"writes", io->writes},         {"rtime", (uint64_t)io->rtime},     {"wtime", (uint64_t)io->wtime},
        {"rlentime", (uint64_t)io->rlentime}, {"wlentime", (uint64_t)io->wlentime},
    };
    for (const auto &[n, v] : values)
        if (nvlist_add_uint64(list, n, v) != 0)
            return ENOMEM;
    return 0;
}

int error_stats(const std::string &name, nvlist_t *list)
{
    kstat_handle h;
    if (h.kc == nullptr)
        return errno;
    // The error counters live in a statistic of their own: for "sd3" it is "sd3,err". The null
    // module and the instance -1 match anything.
    kstat_t *ks = kstat_lookup(h.kc, nullptr, -1, (name + ",err").c_str());
    if (ks == nullptr || ks->ks_type != KSTAT_TYPE_NAMED)
        return 0;
    if (kstat_read(h.kc, ks, nullptr) == -1)
        return errno;
    const std::pair<const char *, const char *> counters[] = {
        {"Soft Errors", "nsoft_errors"}, {"Hard Errors", "nhard_errors"}, {"Transport Errors", "ntransport_errors"}};
    for (const auto &[entry_name, stat] : counters) {
        // A counter that the statistic lacks is skipped, so the list can hold fewer than three.
        auto *kn = static_cast<kstat_named_t *>(kstat_data_lookup(ks, entry_name));
        if (kn != nullptr && nvlist_add_uint32(list, stat, kn->value.ui32) != 0)
            return ENOMEM;
    }
    return 0;
}

} // namespace

extern "C" dm_descriptor_t *dm_get_descriptors(dm_desc_type_t type, int filter[], int *errp)
{
    if (type != DM_DRIVE) {
        set_err(errp, EINVAL);
        return nullptr;
    }
    auto file = std::make_shared<disks_sim::disks_file>();
    std::string why;
    int loaded = disks_sim::load_disks(*file, why);
    // 0 means that there is no disks file, and only then is the drives file used; a negative
    // result is a failure and doesn't fall back.
    if (loaded == 0)
        return drives_file_descriptors(filter, errp);
    if (loaded < 0) {
        fprintf(stderr, "libdiskmgt: %s\n", why.c_str());
        set_err(errp, EINVAL);
        return nullptr;
    }
    if (file->descriptors_fault != 0) {
        set_err(errp, file->descriptors_fault);
        return nullptr;
    }
    std::vector<entry> out;
    for (size_t i = 0; i < file->drives.size(); i++) {
        const disks_sim::disk &d = file->drives[i];
        // Drives are sorted into these two types only, so a filter naming just DM_DT_CDROM, for
        // example, gives an empty list, not an error.
        if (wanted(is_removable(d) ? DM_DT_UNKNOWN : DM_DT_FIXED, filter))
            out.push_back({DM_DRIVE, d.name, file, i, 0});
    }
    return make_list(out, errp);
}

extern "C" dm_descriptor_t *dm_get_associated_descriptors(dm_descriptor_t desc, dm_desc_type_t type, int *errp)
{
    entry e;
    if (!lookup(desc, e, errp))
        return nullptr;
    // Associations start from a drive only: asking for those of a media or alias descriptor gives
    // EINVAL.
    if (e.type != DM_DRIVE || (e.file == nullptr && type != DM_ALIAS)) {
        set_err(errp, EINVAL);
        return nullptr;
    }
    if (e.file == nullptr)
        return make_list({{DM_ALIAS, e.name, nullptr, 0, 0}}, errp);
    const disks_sim::disk &d = e.file->drives[e.drive];
    const auto *list = kind_list(d, type);
    // Tested before the fault switches, so an unsupported type gives EINVAL even for a drive whose
    // associations are set to fail.
    if (list == nullptr) {
        set_err(errp, EINVAL);
        return nullptr;
    }
    if (int fault = association_fault(d.faults, type); fault != 0) {
        set_err(errp, fault);
        return nullptr;
    }
    // The new entries take over the drive's share of the file, so they stay usable after the
    // drive's own descriptor is freed.
    std::vector<entry> out;
    for (size_t i = 0; i < list->size(); i++)
        out.push_back({type, e.name, e.file, e.drive, i});
    return make_list(out, errp);
}

extern "C" char *dm_get_name(dm_descriptor_t desc, int *errp)
{
    entry e;
    if (!lookup(desc, e, errp))
        return nullptr;
    const std::string *name = &e.name;
    if (e.file != nullptr) {
        // The name is optional in the file. This reference stays valid up to the strdup() below
        // because the local e holds the file.
        const auto &n = described(e).name;
        if (!n) {
            set_err(errp, 0);
            return nullptr;
        }
        name = &*n;
    }
    char *copy = strdup(name->c_str());
    set_err(errp, copy == nullptr ? ENOMEM : 0);
    return copy;
}

extern "C" nvlist_t *dm_get_attributes(dm_descriptor_t desc, int *errp)
{
    entry e;
    if (!lookup(desc, e, errp))
        return nullptr;
    if (e.file == nullptr) {
        set_err(errp, 0);
        return nullptr;
    }
    if (int fault = attributes_fault(e); fault != 0) {
        set_err(errp, fault);
        return nullptr;
    }
    return typed_list(described(e).attributes.get(), errp);
}

extern "C" char *dm_get_ksname(dm_descriptor_t desc, int *errp)
{
    entry e;
    if (!lookup(desc, e, errp))
        return nullptr;
    if (e.type != DM_DRIVE) {
        set_err(errp, EINVAL);
        return nullptr;
    }
    const disks_sim::disk *d = e.file != nullptr ? &e.file->drives[e.drive] : nullptr;
    // A drive without a statistics name gives ENOENT whatever its fault switch says. Passing the
    // test below also proves that d is not null.
    int fault = d == nullptr || d->statistics.empty() ? ENOENT : d->faults.ksname;
    if (fault != 0) {
        set_err(errp, fault);
        return nullptr;
    }
    char *copy = strdup(d->statistics.c_str());
    set_err(errp, copy == nullptr ? ENOMEM : 0);
    return copy;
}

extern "C" nvlist_t *dm_get_stats(dm_descriptor_t desc, int stat_type, int *errp)
{
    entry e;
    if (!lookup(desc, e, errp))
        return nullptr;
    // The range test relies on the three kinds being numbered 0 to 2 without a gap.
    if (e.type != DM_DRIVE || stat_type < DM_DRV_STAT_PERFORMANCE || stat_type > DM_DRV_STAT_TEMPERATURE) {
        set_err(errp, EINVAL);
        return nullptr;
    }
    const disks_sim::disk *d = e.file != nullptr ? &e.file->drives[e.drive] : nullptr;
    if (d != nullptr && d->faults.statistics != 0) {
        set_err(errp, d->faults.statistics);
        return nullptr;
    }
    // A drive without a described temperature goes on to the code below and gets an empty list.
    if (d != nullptr && stat_type == DM_DRV_STAT_TEMPERATURE && d->temperature != nullptr)
        return typed_list(d->temperature.get(), errp);
    nvlist_t *list = nullptr;
    if (nvlist_alloc(&list, NV_UNIQUE_NAME, 0) != 0) {
        set_err(errp, ENOMEM);
        return nullptr;
    }
    int err = 0;
    if (d != nullptr && !d->statistics.empty() && stat_type == DM_DRV_STAT_PERFORMANCE)
        err = io_stats(d->statistics, list);
    else if (d != nullptr && !d->statistics.empty() && stat_type == DM_DRV_STAT_DIAGNOSTIC)
        err = error_stats(d->statistics, list);
    // Drops a partly filled list, so that a caller gets either a complete answer or null with the
    // errno.
    if (err != 0) {
        nvlist_free(list);
        list = nullptr;
    }
    set_err(errp, err);
    return list;
}

extern "C" void dm_free_descriptor(dm_descriptor_t desc)
{
    table &t = descriptors();
    std::lock_guard<std::mutex> g(t.lock);
    // Erasing a number that is unknown or already freed does nothing. Erasing the last entry of a
    // walk also releases the file's data, unless a call in progress still holds a copy.
    t.by_id.erase(desc);
}

extern "C" void dm_free_descriptors(dm_descriptor_t *desc_list)
{
    if (desc_list == nullptr)
        return;
    // Each call takes the table's lock for itself. The lock isn't recursive, so it must not be
    // held around this loop.
    for (dm_descriptor_t *d = desc_list; *d != 0; d++)
        dm_free_descriptor(*d);
    free(desc_list);
}

extern "C" void dm_free_name(char *name)
{
    // Names are made with strdup(), so free() is their match, and a null name is accepted.
    free(name);
}
