/*
 * The vitals plug-in: the snapshot manager "VitalsObject", a health summary
 * of the whole machine built from the latest snapshots of seven other
 * managers (sensors, ethernet ports, SAS phys and links, fibre-channel
 * ports, NTB transports, memory modules). It has no hardware access of its
 * own: each update holds one dependent snapshot at a time, walks one of its
 * indices and adds small summary objects whose members are shared with the
 * source (the same JSON values, never copies).
 *
 * This header joins the plug-in's files: the exported manager and section
 * builders, the reading of a dependent's snapshot, the summary-object
 * builder, bounded key formatting, and the plug-in's log lines.
 *
 * Everything here runs on the vitals monitor thread, except the event
 * handler (vitals_plugin.cpp), which runs on the thread of the manager that
 * made a snapshot.
 */
#ifndef VITALS_PLUGIN_H
#define VITALS_PLUGIN_H

#include <hmond.h>

extern "C" {

/* The vitals manager, set by init; every log line takes its name and mask from it. */
extern HMOND_PLUGIN_EXPORT hmond_snapshot_manager_t *plugin;

/*
 * The six sections of an update, run in this order. Each adds its objects
 * to data and reports its own problems on stack; none stops the others.
 * 0 when the section read its source, -1 when it reported why it could not.
 */
HMOND_PLUGIN_EXPORT int add_platform_sensors(hmond_snapshot_manager_t *hmsm, json_t *data,
                                             hmond_error_stack_t *stack);
HMOND_PLUGIN_EXPORT int add_platform_ethernet(hmond_snapshot_manager_t *hmsm, json_t *data,
                                              hmond_error_stack_t *stack);
HMOND_PLUGIN_EXPORT int add_platform_sas(hmond_snapshot_manager_t *hmsm, json_t *data,
                                         hmond_error_stack_t *stack);
HMOND_PLUGIN_EXPORT int add_platform_fc(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack);
HMOND_PLUGIN_EXPORT int add_platform_ntb(hmond_snapshot_manager_t *hmsm, json_t *data,
                                         hmond_error_stack_t *stack);
HMOND_PLUGIN_EXPORT int add_platform_dimm(hmond_snapshot_manager_t *hmsm, json_t *data,
                                          hmond_error_stack_t *stack);

} // extern "C"

/*
 * The last step of the SAS section: one "sasLink" per connection between
 * the phys added so far; 0.
 */
int add_sas_phy_links(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack);

/* ---- Log lines ------------------------------------------------------------ */

/*
 * A debug message of the plug-in, gated by the manager's own mask word
 * (every category bit): "[VitalsObject DEBUG: <file> at line <n> in <fn>()] ".
 */
#define VITALS_DEBUG(fmt, ...)                                                                              \
    do {                                                                                                    \
        if (plugin != nullptr)                                                                              \
            print_debug(plugin->debug_mask, 0xffffffffu, "[%s DEBUG: %s at line %d in %s()] " fmt,         \
                        plugin->manager_name, HMON_SRC_FILE, __LINE__, __func__, ##__VA_ARGS__);           \
    } while (0)

/* Pushes a snapshot error and logs it as the plug-ins' snapshot-error line, at level. */
void vitals_error(info_level_t level, hmond_error_stack_t *stack, int code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* ---- Reading a dependent's snapshot ------------------------------------------ */

/* The three messages of a section that cannot read its source, and their level (code EIO). */
struct section_messages {
    info_level_t level;
    const char *no_manager;                /* the manager is not loaded */
    const char *no_data;                   /* no snapshot could be held */
    const char *no_index;                  /* the held snapshot lacks the index */
};

/* Starts the bound of this update's waits for dependents' first snapshots. */
void start_dependent_waits();

/*
 * The reading steps, one dependent at a time: the constructor finds the
 * manager and holds its latest snapshot of this machine as the vitals
 * manager (owner type "snapshotManager"), waiting within this update's
 * bound for a first snapshot; index() looks up the index the section
 * walks; the destructor releases the hold in every case. Each failure
 * pushes the section's message.
 */
class dependent_hold {
public:
    dependent_hold(hmond_snapshot_manager_t *hmsm, const char *manager, const section_messages &messages,
                   hmond_error_stack_t *stack);
    ~dependent_hold();
    dependent_hold(const dependent_hold &) = delete;
    dependent_hold &operator=(const dependent_hold &) = delete;

    /* The index of the held snapshot (borrowed while held), or NULL after the no-index message. */
    json_t *index(const char *name);

private:
    hmond_snapshot_manager_t *hmsm_;
    hmond_snapshot_manager_t *source_ = nullptr;
    const section_messages &messages_;
    hmond_error_stack_t *stack_;
    json_t *data_ = nullptr;
    char *held_ = nullptr;                 /* the held snapshot's UUID (owned) */
};

/* ---- Summary objects ------------------------------------------------------- */

/*
 * Builds one summary object, members in the order they are set, starting
 * with "objectType". A member whose source is absent (or a value that could
 * not be made) fails the whole object; a JSON null in the source is a value.
 * Texts are used as they stand: they are the plug-in's own words or come
 * from other managers' snapshots (keys made of them included), whose texts
 * went through the daemon's conversion when their objects were made, so a
 * key here is its source's text byte for byte.
 */
class summary_builder {
public:
    explicit summary_builder(const char *object_type);
    ~summary_builder();
    summary_builder(const summary_builder &) = delete;
    summary_builder &operator=(const summary_builder &) = delete;

    /* name: the source's member of the same name, shared. */
    summary_builder &shared(const char *name, json_t *source) { return shared(name, source, name); }
    /* name: the source's member `member`, shared. */
    summary_builder &shared(const char *name, json_t *source, const char *member);
    /* name: value (taking over the reference; NULL fails the object). */
    summary_builder &value_new(const char *name, json_t *value);
    /* name: a new text, taken as it stands (NULL fails the object). */
    summary_builder &text(const char *name, const char *value);
    /* name: JSON null. */
    summary_builder &null(const char *name) { return value_new(name, json_null()); }

    /* The object (new reference), or NULL when a member failed. */
    json_t *release();
    /* Why the object failed: EIO when a source lacks a member, ENOMEM when memory ran out; 0 when it has not. */
    int failure() const { return failure_; }

private:
    json_t *object_;
    int failure_;
};

/* ---- Keys and members -------------------------------------------------------- */

/*
 * Formats a key into buf (size bytes); false, with nothing usable in buf,
 * when the key would not fit. Keys are never truncated.
 */
bool format_key(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* The member's text, or NULL when it is absent or no text. */
const char *member_text(json_t *object, const char *name);
/* Whether the member is the text `text`. */
bool member_text_is(json_t *object, const char *name, const char *text);
/* The member's text, or "" (for messages). */
const char *member_text_or_empty(json_t *object, const char *name);
/* Whether the member is an integer; its value in *value. */
bool member_integer(json_t *object, const char *name, json_int_t *value);

#endif
