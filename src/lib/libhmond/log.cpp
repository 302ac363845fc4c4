// The logging facility: levels, debug categories, the main stream with its
// repeat suppression, and JSON traces.
//
// One mutex serialises every write to the main stream, so lines of different
// threads never interleave and the repeat state stays consistent. The write
// path formats into fixed buffers and allocates nothing. The level, the mask
// words and the category list are read without the lock: they are single
// words, written at start-up and by rare commands.
//
// A Critical message ends the process from whatever thread wrote it: the
// line is on disk (each write is flushed), so the process leaves with
// _exit, never with exit, whose static destructors would tear down
// registries that the other threads still use.

#include "libhmond.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <plat_fileio.h>

extern "C" {
uint32_t global_debug_mask = 0;
boolean_t abort_on_error = B_FALSE;
debug_mask_desc_t *debug_mask_descs = nullptr;

const info_level_desc_t info_level_descs[] = {
    {"Critical", INFO_CRITICAL}, {"Error", INFO_ERROR}, {"Warning", INFO_WARN},
    {"Info", INFO_INFO},         {"Debug", INFO_DEBUG}, {nullptr, INFO_CRITICAL},
};
}

namespace {

constexpr size_t MSGBUF_SIZE = 4096;
constexpr size_t TIMEBUF_SIZE = 24;
constexpr size_t DESC_STR_SIZE = 256;

std::atomic<unsigned> info_level{INFO_WARN};

FILE *info_file = nullptr;
FILE *exec_log_file = nullptr;
std::mutex log_mutex;
std::mutex exec_log_mutex;

char last_msgbuf[MSGBUF_SIZE];
char last_msgtime[TIMEBUF_SIZE];
int msgbuf_rep = 0;
char desc_str[DESC_STR_SIZE];

// The time prefix of a line: "YYYY-MM-DDTHH:MM:SSZ : " on a file, empty on stderr.
void time_prefix(FILE *stream, char *buf, size_t size)
{
    buf[0] = '\0';
    if (stream == stderr)
        return;
    char when[21];
    time_t now = time(nullptr);
    struct tm tm;
    if (gmtime_r(&now, &tm) == nullptr || strftime(when, sizeof(when), "%FT%TZ", &tm) == 0)
        when[0] = '\0';
    snprintf(buf, size, "%s : ", when);
}

void vlog(const char *format, va_list ap)
{
    char msg[MSGBUF_SIZE];
    char prefix[TIMEBUF_SIZE];
    vsnprintf(msg, sizeof(msg), format, ap);

    std::lock_guard<std::mutex> lock(log_mutex);
    FILE *stream = info_file != nullptr ? info_file : stderr;
    time_prefix(stream, prefix, sizeof(prefix));
    if (strcmp(msg, last_msgbuf) == 0) {
        snprintf(last_msgtime, sizeof(last_msgtime), "%s", prefix);
        msgbuf_rep++;
        return;
    }
    if (msgbuf_rep > 0)
        fprintf(stream, "%sLast message repeated %d times\n", last_msgtime, msgbuf_rep);
    fprintf(stream, "%s%s", prefix, msg);
    fflush(stream);
    msgbuf_rep = 0;
    snprintf(last_msgbuf, sizeof(last_msgbuf), "%s", msg);
}

bool debug_gate(uint32_t debug_mask, uint32_t debug_type)
{
    return info_level.load(std::memory_order_relaxed) > INFO_INFO && (debug_mask & debug_type) != 0;
}

void apply_bits(debug_mask_desc_t *d, debug_mask_action_t action)
{
    if (action == DEBUG_MASK_ACTION_SET)
        *d->debug_mask_ptr |= d->debug_bit;
    else
        *d->debug_mask_ptr &= ~d->debug_bit;
}

// Sets or clears one category by name, or every category when name is NULL.
int process_mask_for_item(const char *debug_ident, debug_mask_action_t action)
{
    if (debug_ident == nullptr) {
        for (debug_mask_desc_t *d = debug_mask_descs; d != nullptr; d = d->next)
            apply_bits(d, action);
        return debug_mask_descs != nullptr ? 0 : -1;
    }
    for (debug_mask_desc_t *d = debug_mask_descs; d != nullptr; d = d->next) {
        if (strcmp(d->debug_ident, debug_ident) == 0) {
            apply_bits(d, action);
            return 0;
        }
    }
    return -1;
}

// A whole text that is a number (decimal, octal, hexadecimal; a minus wraps).
bool parse_unsigned(const char *text, uint32_t *value)
{
    char *end;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (end == text || *end != '\0')
        return false;
    *value = (uint32_t)v;
    return true;
}

int process_debug_masks_from_string(debug_mask_action_t action, const char *debug_mask_str,
                                    boolean_t show_errors)
{
    if (debug_mask_str == nullptr || *debug_mask_str == '\0') {
        INFO_MSG(INFO_ERROR, "No debug mask supplied\n");
        return -1;
    }
    uint32_t bits;
    if (parse_unsigned(debug_mask_str, &bits)) {
        if (action == DEBUG_MASK_ACTION_SET)
            global_debug_mask |= bits;
        else
            global_debug_mask &= ~bits;
        return 0;
    }
    if (strcmp(debug_mask_str, "All") == 0) {
        process_mask_for_item(nullptr, action);
        return 0;
    }
    char *copy = strdup(debug_mask_str);
    if (copy == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to duplicate debug mask string\n");
        return -1;
    }
    int rc = -1;
    char *save = nullptr;
    for (char *piece = strtok_r(copy, "|", &save); piece != nullptr;
         piece = strtok_r(nullptr, "|", &save)) {
        rc = process_mask_for_item(piece, action);
        if (rc != 0 && show_errors)
            INFO_MSG(INFO_ERROR, "Invalid debug type '%s' specified\n", piece);
    }
    free(copy);
    return rc;
}

// The log file's descriptor, or -1 with errno. A log is appended to only
// when it is a regular file, never through a final symbolic link: a link
// planted at a daemon's log would have every line written where it points
// (ELOOP), and a FIFO there would stall the open until a reader came (it
// opens without blocking and is refused: ENXIO with no reader, else
// EINVAL, as anything else that is no regular file).
int open_log_descriptor(const char *filename)
{
    return plat::open_regular(filename, O_WRONLY | O_APPEND | O_CREAT | O_DSYNC | O_NOFOLLOW, 0644);
}

FILE *open_log_file(const char *filename)
{
    int fd = open_log_descriptor(filename);
    if (fd < 0) {
        const char *why = errno == EINVAL ? "not a regular file" : strerror(errno);
        INFO_MSG(INFO_ERROR, "Unable to open log file %s: %s\n", filename, why);
        return nullptr;
    }
    FILE *stream = fdopen(fd, "a");
    if (stream == nullptr) {
        INFO_MSG(INFO_ERROR, "Unable to open log file %s: %s\n", filename, strerror(errno));
        close(fd);
    }
    return stream;
}

int install_stream(const char *filename, FILE **slot, std::mutex &mutex)
{
    FILE *stream = open_log_file(filename);
    std::lock_guard<std::mutex> lock(mutex);
    if (*slot != nullptr)
        fclose(*slot);
    *slot = stream;
    return stream != nullptr ? 0 : -1;
}

} // namespace

extern "C" {

void set_abort_on_error(boolean_t new_value)
{
    abort_on_error = new_value;
}

void set_info_level(info_level_t new_level)
{
    info_level.store((unsigned)new_level, std::memory_order_relaxed);
}

info_level_t get_info_level(void)
{
    return (info_level_t)info_level.load(std::memory_order_relaxed);
}

const char *info_level2str(info_level_t level)
{
    for (const info_level_desc_t *d = info_level_descs; d->item != nullptr; d++)
        if (d->level == level)
            return d->item;
    return "Unknown";
}

int str2info_level(const char *desc, info_level_t *level)
{
    if (desc == nullptr) {
        INFO_MSG(INFO_ERROR, "No info level supplied\n");
        return -1;
    }
    char *end;
    long number = strtol(desc, &end, 0);
    if (end != desc && *end == '\0') {
        if (number < INFO_ERROR || number > INFO_DEBUG) {
            INFO_MSG(INFO_ERROR, "Invalid info level %ld supplied\n", number);
            return -1;
        }
        *level = (info_level_t)number;
        return 0;
    }
    for (const info_level_desc_t *d = info_level_descs; d->item != nullptr; d++) {
        if (strcmp(d->item, desc) == 0) {
            *level = d->level;
            return 0;
        }
    }
    INFO_MSG(INFO_ERROR, "Invalid info level '%s' supplied\n", desc);
    return -1;
}

void set_global_debug_mask(uint32_t new_mask)
{
    global_debug_mask = new_mask;
}

int debug_register_mask_desc(uint32_t debug_bit, uint32_t *debug_mask_ptr, const char *debug_ident)
{
    for (debug_mask_desc_t *d = debug_mask_descs; d != nullptr; d = d->next) {
        if ((d->debug_bit == debug_bit && d->debug_mask_ptr == debug_mask_ptr) ||
            strcmp(d->debug_ident, debug_ident) == 0) {
            INFO_MSG(INFO_ERROR, "Unable to register debreug desc %s (0x%x) as it duplicates %s (0x%x)\n",
                     debug_ident, debug_bit, d->debug_ident, d->debug_bit);
            return -1;
        }
    }
    auto *d = static_cast<debug_mask_desc_t *>(calloc(1, sizeof(debug_mask_desc_t)));
    char *name = d != nullptr ? strdup(debug_ident) : nullptr;
    if (name == nullptr) {
        free(d);
        INFO_MSG(INFO_ERROR, "Unable to register mask for %s (0x%x)\n", debug_ident, debug_bit);
        return -1;
    }
    d->debug_ident = name;
    d->debug_bit = debug_bit;
    d->debug_mask_ptr = debug_mask_ptr;
    d->next = debug_mask_descs;
    debug_mask_descs = d;
    return 0;
}

const char *debug_masks2str(void)
{
    size_t len = 0;
    desc_str[0] = '\0';
    for (debug_mask_desc_t *d = debug_mask_descs; d != nullptr && len < DESC_STR_SIZE - 1; d = d->next) {
        if ((*d->debug_mask_ptr & d->debug_bit) == 0)
            continue;
        int n = snprintf(desc_str + len, DESC_STR_SIZE - len, "|%s", d->debug_ident);
        len = n < 0 ? len : std::min(DESC_STR_SIZE - 1, len + (size_t)n);
    }
    return desc_str[0] == '|' ? desc_str + 1 : desc_str;
}

int set_debug_masks_from_string(const char *debug_mask_str, boolean_t show_errors)
{
    return process_debug_masks_from_string(DEBUG_MASK_ACTION_SET, debug_mask_str, show_errors);
}

int clear_debug_masks_from_string(const char *debug_mask_str, boolean_t show_errors)
{
    return process_debug_masks_from_string(DEBUG_MASK_ACTION_CLEAR, debug_mask_str, show_errors);
}

int set_log_file(const char *filename)
{
    return install_stream(filename, &info_file, log_mutex);
}

int set_exec_log_file(const char *filename)
{
    return install_stream(filename, &exec_log_file, exec_log_mutex);
}

int exec_log_json(const json_t *record)
{
    std::lock_guard<std::mutex> lock(exec_log_mutex);
    if (exec_log_file == nullptr)
        return 0;
    int rc = json_dumpf(record, exec_log_file, JSON_INDENT(4));
    fputc('\n', exec_log_file);
    fflush(exec_log_file);
    return rc == 0 ? 0 : -1;
}

void vprint_info(info_level_t level, const char *format, va_list ap)
{
    if ((unsigned)level > info_level.load(std::memory_order_relaxed))
        return;
    vlog(format, ap);
    if (level == INFO_CRITICAL) {
        if (abort_on_error)
            abort();
        _exit(1);
    }
}

void print_info(info_level_t level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vprint_info(level, format, ap);
    va_end(ap);
}

void print_debug(uint32_t debug_mask, uint32_t debug_type, const char *format, ...)
{
    if (!debug_gate(debug_mask, debug_type))
        return;
    va_list ap;
    va_start(ap, format);
    vlog(format, ap);
    va_end(ap);
}

void json_trace(uint32_t debug_mask, uint32_t debug_type, const json_t *obj_js, int json_flags,
                const char *format, ...)
{
    if (!debug_gate(debug_mask, debug_type))
        return;
    char msg[MSGBUF_SIZE];
    char prefix[TIMEBUF_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof(msg), format, ap);
    va_end(ap);

    std::lock_guard<std::mutex> lock(log_mutex);
    FILE *stream = info_file != nullptr ? info_file : stderr;
    time_prefix(stream, prefix, sizeof(prefix));
    fprintf(stream, "%s%s", prefix, msg);
    if (obj_js == nullptr || json_dumpf(obj_js, stream, (size_t)json_flags) != 0)
        fputs("<--- DUMP INCOMPLETE", stream);
    fputc('\n', stream);
    fflush(stream);
}

} // extern "C"
