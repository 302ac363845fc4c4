// Kernel statistics as JSON. Every call opens its own statistics handle,
// walks or looks up the chain, reads what matches and closes the handle, so
// nothing is shared between threads. Each statistic type has a decoder of
// the kstat_json_fn_t shape; RAW statistics, whose layout only their module
// knows, are decoded by a function found by name in the running program, so
// the daemon and its plug-ins can each bring decoders for their own records.
// A failure is logged and pushed on the caller's stack, with the severity
// its log level maps to, and the statistic concerned is left out. Names and
// texts of statistics are the platform's, so they reach JSON through
// json_text().

#include "hmond_kstat.h"
#include "text_format.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A fixed-size text of the platform, which may fill its array without a NUL.
std::string text_of(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// Returns a copy, so the text outlives the statistics handle. A c_str() taken from the temporary
// is good only within the same expression, which is why longer functions keep the string in a
// variable.
std::string module_of(const kstat_t *ksp)
{
    return text_of(ksp->ks_module, sizeof(ksp->ks_module));
}

std::string name_of(const kstat_t *ksp)
{
    return text_of(ksp->ks_name, sizeof(ksp->ks_name));
}

// For messages only: a nullptr filter matches anything, and printing it with %s directly would be
// undefined.
const char *or_wildcard(const char *s)
{
    return s != nullptr ? s : "*";
}

// Keeps log and error stack in step: critical and error levels become errors, a warning stays a
// warning, and whatever else comes, INFO_INFO included, is a notice.
hmond_error_severity_t severity_for(info_level_t level)
{
    switch (level) {
    case INFO_CRITICAL:
    case INFO_ERROR:
        return HMOND_ERROR_SEVERITY_ERROR;
    case INFO_WARN:
        return HMOND_ERROR_SEVERITY_WARNING;
    default:
        return HMOND_ERROR_SEVERITY_NOTICE;
    }
}

// The statistic's data as one record of type T, or NULL (with an error)
// when the data is missing or too short to hold one.
template <class T> const T *record_of(kstat_t *ksp, hmond_error_stack_t *stack)
{
    // The size may exceed one record but not fall short of it. The pointer leads into the
    // statistic's own data, so it must be used before the handle is closed.
    if (ksp->ks_data != nullptr && ksp->ks_data_size >= sizeof(T))
        return static_cast<const T *>(ksp->ks_data);
    add_kstat_error(INFO_ERROR, stack, EIO, "Failed to decode kstat %s for %s%d: %zu bytes of data, %zu expected",
                    name_of(ksp).c_str(), module_of(ksp).c_str(), ksp->ks_instance, ksp->ks_data_size,
                    sizeof(T));
    return nullptr;
}

// Lets a decoder end in a single return: the object passes through, and a failed json_pack is
// reported on the way.
json_t *packed(json_t *obj, hmond_error_stack_t *stack)
{
    if (obj == nullptr)
        add_kstat_error(INFO_ERROR, stack, ENOMEM, "Failed to pack kstat");
    return obj;
}

// Converts one named entry by its data type. nullptr stands for an unknown type, a string entry
// without a string, or a value that could not be built; nothing is reported here, so that is left
// to the caller.
json_t *named_kstat_value_json(const kstat_named_t *kn)
{
    switch (kn->data_type) {
    case KSTAT_DATA_CHAR:
        // The character array may be full and have no NUL, so its size is passed along with it.
        return json_textn(kn->value.c, sizeof(kn->value.c));
    case KSTAT_DATA_INT32:
        return json_integer(kn->value.i32);
    case KSTAT_DATA_UINT32:
        return json_integer(kn->value.ui32);
    case KSTAT_DATA_INT64:
        return json_integer(kn->value.i64);
    // The largest value, 2^64 - 1, thus appears as -1.
    case KSTAT_DATA_UINT64:
        // Above the signed range the value wraps to its two's-complement negative.
        return json_integer((json_int_t)kn->value.ui64);
    case KSTAT_DATA_STRING: {
        const char *s = KSTAT_NAMED_STR_PTR(kn);
        if (s == nullptr)
            return nullptr;
        return json_textn(s, KSTAT_NAMED_STR_BUFLEN(kn));
    }
    default:
        return nullptr;
    }
}

// Makes one member per named entry. An entry without a name or with an undecodable value is
// reported and skipped, while failure to add a member gives up the whole object. A statistic
// without data gives an empty object, not an error.
json_t *named_kstat_json(kstat_t *ksp, hmond_error_stack_t *stack)
{
    std::string module = module_of(ksp), name = name_of(ksp);
    json_t *obj = json_object();
    if (obj == nullptr) {
        add_kstat_error(INFO_ERROR, stack, ENOMEM, "Failed to allocate kstat");
        return nullptr;
    }
    const auto *kn = static_cast<const kstat_named_t *>(ksp->ks_data);
    // The entry count is capped by what the data can hold: a count of 10 with room for 8 records
    // reads 8. Without the cap the loop could run past the end of the data.
    size_t n = kn == nullptr ? 0 : std::min<size_t>(ksp->ks_ndata, ksp->ks_data_size / sizeof(kstat_named_t));
    for (size_t i = 0; i < n; i++) {
        std::string entry = text_of(kn[i].name, sizeof(kn[i].name));
        if (entry.empty()) {
            add_kstat_error(INFO_INFO, stack, EIO, "Missing name in named kstat %s of %s%d", name.c_str(),
                            module.c_str(), ksp->ks_instance);
            continue;
        }
        json_t *value = named_kstat_value_json(&kn[i]);
        if (value == nullptr) {
            add_kstat_error(INFO_ERROR, stack, EIO, "Failed to decode %s in named kstat %s of %s%d", entry.c_str(),
                            name.c_str(), module.c_str(), ksp->ks_instance);
            continue;
        }
        if (json_object_set_text_key_new(obj, entry.c_str(), value) != 0) {
            add_kstat_error(INFO_ERROR, stack, ENOMEM, "Failed to add %s to named kstat %s of %s%d", entry.c_str(),
                            name.c_str(), module.c_str(), ksp->ks_instance);
            json_decref(obj);
            return nullptr;
        }
    }
    return obj;
}

json_t *intr_kstat_json(kstat_t *ksp, hmond_error_stack_t *stack)
{
    const kstat_intr_t *in = record_of<kstat_intr_t>(ksp, stack);
    if (in == nullptr)
        return nullptr;
    return packed(json_pack("{s:I,s:I,s:I,s:I,s:I}", "hard", (json_int_t)in->intrs[KSTAT_INTR_HARD], "soft",
                            (json_int_t)in->intrs[KSTAT_INTR_SOFT], "watchdog",
                            (json_int_t)in->intrs[KSTAT_INTR_WATCHDOG], "spurious",
                            (json_int_t)in->intrs[KSTAT_INTR_SPURIOUS], "multipleService",
                            (json_int_t)in->intrs[KSTAT_INTR_MULTSVC]),
                  stack);
}

// In this record the w fields belong to the wait queue and the r fields to the run queue, so rTime
// and rCount say nothing about reads; those are in nRead and reads.
json_t *io_kstat_json(kstat_t *ksp, hmond_error_stack_t *stack)
{
    const kstat_io_t *io = record_of<kstat_io_t>(ksp, stack);
    if (io == nullptr)
        return nullptr;
    return packed(json_pack("{s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:I}", "nRead", (json_int_t)io->nread,
                            "nWritten", (json_int_t)io->nwritten, "reads", (json_int_t)io->reads, "writes",
                            (json_int_t)io->writes, "wTime", (json_int_t)io->wtime, "wLenTime",
                            (json_int_t)io->wlentime, "wLastUpdate", (json_int_t)io->wlastupdate, "rTime",
                            (json_int_t)io->rtime, "rLenTime", (json_int_t)io->rlentime, "rLastUpdate",
                            (json_int_t)io->rlastupdate, "wCount", (json_int_t)io->wcnt, "rCount",
                            (json_int_t)io->rcnt),
                  stack);
}

// The timer's name is a fixed-size array, so it goes through json_textn() with its size. If that
// gives nullptr, the pack fails and packed() reports it.
json_t *timer_kstat_json(kstat_t *ksp, hmond_error_stack_t *stack)
{
    const kstat_timer_t *t = record_of<kstat_timer_t>(ksp, stack);
    if (t == nullptr)
        return nullptr;
    return packed(json_pack("{s:o,s:I,s:I,s:I,s:I,s:I,s:I}", "name", json_textn(t->name, sizeof(t->name)),
                            "numEvents", (json_int_t)t->num_events, "elapsedTime", (json_int_t)t->elapsed_time,
                            "minTime", (json_int_t)t->min_time, "maxTime", (json_int_t)t->max_time, "startTime",
                            (json_int_t)t->start_time, "stopTime", (json_int_t)t->stop_time),
                  stack);
}

// Builds a function name from module and statistic name and looks it up in the running program:
// module unix with name vminfo leads to raw_unix_vminfo_kstat_json, defined below. A decoder must
// have C linkage, or its symbol would not match, and exactly the kstat_json_fn_t shape, because
// the cast cannot check it.
json_t *raw_kstat_json(kstat_t *ksp, hmond_error_stack_t *stack)
{
    // A null file name opens the program itself, with its libraries and whatever was loaded with
    // global symbols.
    void *self = dlopen(nullptr, RTLD_LAZY);
    if (self == nullptr) {
        add_kstat_error(INFO_ERROR, stack, EIO, "Failed to examine symbol table");
        return nullptr;
    }
    std::string module = module_of(ksp), name = name_of(ksp);
    char symbol[256];
    snprintf(symbol, sizeof(symbol), "raw_%s_%s_kstat_json", module.c_str(), name.c_str());
    json_t *data = nullptr;
    if (void *sym = dlsym(self, symbol)) {
        data = reinterpret_cast<kstat_json_fn_t>(sym)(ksp, stack);
    } else {
        // A missing decoder is expected for many RAW statistics, so it leaves a debug message and
        // no error on the stack; the statistic is then dropped.
        DEBUG_MSG(HMOND_DEBUG_KSTAT, "Failed to decode raw kstat %s for %s, no decoder %s\n", name.c_str(),
                  module.c_str(), symbol);
    }
    dlclose(self);
    return data;
}

// The type decides the decoder. nullptr marks a type unknown here, which kstat_json() reports as a
// warning.
kstat_json_fn_t decoder_for(uchar_t type)
{
    switch (type) {
    case KSTAT_TYPE_RAW: return raw_kstat_json;
    case KSTAT_TYPE_NAMED: return named_kstat_json;
    case KSTAT_TYPE_INTR: return intr_kstat_json;
    case KSTAT_TYPE_IO: return io_kstat_json;
    case KSTAT_TYPE_TIMER: return timer_kstat_json;
    default: return nullptr;
    }
}

// Joins module, instance and name, so instance 0 of module unix with name vminfo is unix0-vminfo.
json_t *kstat_identifier_json(const kstat_t *ksp)
{
    std::string id = module_of(ksp) + std::to_string(ksp->ks_instance) + "-" + name_of(ksp);
    return json_textn(id.data(), id.size());
}

// Sets key to value, which it takes over; false when either is missing.
bool put(json_t *obj, const char *key, json_t *value)
{
    return json_object_set_new(obj, key, value) == 0;
}

// The statistic object around its decoded data, which it takes over.
json_t *statistic_object(const kstat_t *ksp, json_t *data)
{
    json_t *obj = json_object();
    // The chain stops at the first failure, and a value is created only when its turn comes, so
    // none is left over to release. It starts by testing obj.
    bool ok = obj != nullptr &&
              put(obj, "class", json_textn(ksp->ks_class, sizeof(ksp->ks_class))) &&
              put(obj, "module", json_text(module_of(ksp).c_str())) &&
              put(obj, "instance", json_integer(ksp->ks_instance)) &&
              put(obj, "name", json_text(name_of(ksp).c_str())) &&
              put(obj, "identifier", kstat_identifier_json(ksp)) &&
              put(obj, "creationTime", hrtime_json(ksp->ks_crtime)) &&
              put(obj, "snapshotTime", hrtime_json(ksp->ks_snaptime));
    if (ok)
        return put(obj, "data", data) ? obj : (json_decref(obj), nullptr);
    json_decref(data);
    json_decref(obj);
    return nullptr;
}

// Reads one statistic and wraps its decoded data. nullptr means the statistic is to be left out of
// the answer; the cause has been reported by then, though for a RAW statistic without a decoder
// only as a debug message.
json_t *kstat_json(kstat_ctl_t *kc, kstat_t *ksp, hmond_error_stack_t *stack)
{
    std::string module = module_of(ksp), name = name_of(ksp);
    kstat_json_fn_t decode = decoder_for(ksp->ks_type);
    if (decode == nullptr) {
        add_kstat_error(INFO_WARN, stack, EIO, "Failed to decode unknown kstat %s for %s%d", name.c_str(),
                        module.c_str(), ksp->ks_instance);
        return nullptr;
    }
    // Walking the chain yields just the headers. This call fetches the data and sets the snapshot
    // time, so it has to come before both decode() and statistic_object().
    if (kstat_read(kc, ksp, nullptr) == -1) {
        // errno is saved at once, since building the message could change it.
        int err = errno;
        add_kstat_error(INFO_ERROR, stack, EIO, "Failed to read kstat %s for %s%d: %s", name.c_str(), module.c_str(),
                        ksp->ks_instance, strerror(err));
        return nullptr;
    }
    json_t *data = decode(ksp, stack);
    if (data == nullptr)
        return nullptr;
    json_t *obj = statistic_object(ksp, data);
    if (obj == nullptr)
        add_kstat_error(INFO_WARN, stack, ENOMEM, "Failed to create kstat %s for %s%d", name.c_str(), module.c_str(),
                        ksp->ks_instance);
    return obj;
}

// A nullptr module or name and a negative instance match anything: module cpu_info with instance
// -1 and no name selects all statistics of that module. The comparisons are bounded by the array
// size because the fields may lack a NUL.
bool matches(const kstat_t *ksp, const char *module, int instance, const char *name)
{
    return (module == nullptr || strncmp(ksp->ks_module, module, sizeof(ksp->ks_module)) == 0) &&
           (instance < 0 || ksp->ks_instance == instance) &&
           (name == nullptr || strncmp(ksp->ks_name, name, sizeof(ksp->ks_name)) == 0);
}

} // namespace

extern "C" {

// Formats the message once and uses it for both log and stack. stack may be nullptr, in which case
// the log alone gets it.
void add_kstat_error(info_level_t level, hmond_error_stack_t *stack, int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    INFO_MSG(level, "KStat error: %s : %s\n", strerror(code), text.c_str());
    // The finished text is passed as an argument to %s, so a percent sign in a statistic's name is
    // not taken for a format.
    if (stack != nullptr)
        stack_errorf(stack, severity_for(level), code, "%s", text.c_str());
}

// Returns an array the caller owns. No match, or matches that could not be read or decoded, leave
// it empty or shorter; nullptr is kept for failure to open the statistics or to build the array
// itself.
json_t *kstats_json(const char *module, int instance, const char *name, hmond_error_stack_t *stack)
{
    DEBUG_MSG(HMOND_DEBUG_KSTAT, "Obtain kstats for module %s instance %d name %s\n", or_wildcard(module), instance,
              or_wildcard(name));
    kstat_ctl_t *kc = kstat_open();
    if (kc == nullptr) {
        int err = errno;
        add_kstat_error(INFO_ERROR, stack, EIO, "Failed to open kstat: %s", strerror(err));
        return nullptr;
    }
    json_t *array = json_array();
    if (array == nullptr) {
        add_kstat_error(INFO_ERROR, stack, ENOMEM, "Failed to allocate kstats array");
        kstat_close(kc);
        return nullptr;
    }
    // The chain and its entries belong to kc and vanish with kstat_close(), so everything needed
    // from them is copied into JSON inside the loop.
    for (kstat_t *ksp = kc->kc_chain; ksp != nullptr; ksp = ksp->ks_next) {
        if (!matches(ksp, module, instance, name))
            continue;
        json_t *obj = kstat_json(kc, ksp, stack);
        if (obj == nullptr)
            continue;
        DEBUG_MSG(HMOND_DEBUG_KSTAT, "Adding kstat %s module %s instance %d\n", name_of(ksp).c_str(),
                  module_of(ksp).c_str(), ksp->ks_instance);
        // The array takes over obj even on failure, so only the array is released. The break,
        // unlike a return, still reaches the kstat_close() below.
        if (json_array_append_new(array, obj) != 0) {
            add_kstat_error(INFO_ERROR, stack, ENOMEM, "Failed to append kstat array");
            json_decref(array);
            array = nullptr;
            break;
        }
    }
    kstat_close(kc);
    return array;
}

// Finds one entry of one NAMED statistic and returns its bare value, without the wrapping object
// that kstats_json() gives. As in matches(), nullptr and -1 act as wildcards for module, statistic
// and instance, and the first statistic that fits is used.
json_t *kstat_lookup_named_json(const char *module, int instance, const char *statistic, const char *entry,
                                hmond_error_stack_t *stack)
{
    DEBUG_MSG(HMOND_DEBUG_KSTAT, "Looking up named kstat %s in %s of module %s instance %d\n", or_wildcard(entry),
              or_wildcard(statistic), or_wildcard(module), instance);
    kstat_ctl_t *kc = kstat_open();
    if (kc == nullptr) {
        int err = errno;
        add_kstat_error(INFO_ERROR, stack, EIO, "Failed to open kstat: %s", strerror(err));
        return nullptr;
    }
    json_t *value = nullptr;
    kstat_t *ksp = kstat_lookup(kc, module, instance, statistic);
    if (ksp == nullptr) {
        int err = errno;
        // A statistic that is not there is pushed as a notice, because INFO_INFO maps to that; an
        // entry missing from a statistic that does exist is pushed as an error.
        add_kstat_error(INFO_INFO, stack, EIO, "Failed to lookup stat %s of %s in %s%d: %s", or_wildcard(entry),
                        or_wildcard(statistic), or_wildcard(module), instance, strerror(err));
    } else if (kstat_read(kc, ksp, nullptr) == -1) {
        int err = errno;
        add_kstat_error(INFO_INFO, stack, EIO, "Failed to read kstat: %s", strerror(err));
    } else {
        // Only a NAMED statistic holds named entries; a TIMER's entries are timers.
        void *found = ksp->ks_type == KSTAT_TYPE_NAMED ? kstat_data_lookup(ksp, entry) : (errno = EINVAL, nullptr);
        // For a type other than NAMED the line above sets errno to EINVAL itself, so the message
        // has a cause to show.
        if (found == nullptr) {
            int err = errno;
            add_kstat_error(INFO_ERROR, stack, EIO, "Failed to lookup kstat data: %s", strerror(err));
        } else {
            // found points into the data held by kc, so the value is made before the handle is
            // closed. An entry that cannot be decoded gives nullptr with no message.
            value = named_kstat_value_json(static_cast<const kstat_named_t *>(found));
        }
    }
    kstat_close(kc);
    return value;
}

// Not called by name: raw_kstat_json() finds it through its symbol, so renaming it would silently
// drop the statistic. The memory figures are running sums, increased at each update, so a reader
// takes two samples and divides: freeMemory up by 5000 while updates rises by 5 means 1000 pages
// free on average.
json_t *raw_unix_vminfo_kstat_json(kstat_t *ksp, hmond_error_stack_t *stack)
{
    const vminfo_t *vm = record_of<vminfo_t>(ksp, stack);
    if (vm == nullptr)
        return nullptr;
    return packed(json_pack("{s:I,s:I,s:I,s:I,s:I,s:I}", "freeMemory", (json_int_t)vm->freemem, "reservedSwap",
                            (json_int_t)vm->swap_resv, "allocatedSwap", (json_int_t)vm->swap_alloc,
                            "availableSwap", (json_int_t)vm->swap_avail, "freeSwap", (json_int_t)vm->swap_free,
                            "updates", (json_int_t)vm->updates),
                  stack);
}

// Reached through its symbol name as well. The queue members are running sums too: runque grows by
// the queue length and runocc by one when the queue is not empty, so a rise of 30 against 10 means
// an average length of 3 while occupied.
json_t *raw_unix_sysinfo_kstat_json(kstat_t *ksp, hmond_error_stack_t *stack)
{
    const sysinfo_t *si = record_of<sysinfo_t>(ksp, stack);
    if (si == nullptr)
        return nullptr;
    return packed(json_pack("{s:I,s:I,s:I,s:I,s:I,s:I}", "updates", (json_int_t)si->updates, "runque",
                            (json_int_t)si->runque, "runocc", (json_int_t)si->runocc, "swpque",
                            (json_int_t)si->swpque, "swpocc", (json_int_t)si->swpocc, "waiting",
                            (json_int_t)si->waiting),
                  stack);
}

} // extern "C"
