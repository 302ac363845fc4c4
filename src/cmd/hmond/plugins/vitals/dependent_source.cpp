// Reading the dependents' snapshots, and the pieces every section shares:
// the summary-object builder, bounded keys and typed member lookups.
//
// A section holds one dependent snapshot at a time, as the vitals manager
// with owner type "snapshotManager", so the data cannot be freed while it
// is read; the section only reads it. A dependent that has no snapshot yet
// is waited for, but all such waits of one update share one bound (the
// daemon's wait for dependents, about a minute), so a dependent whose
// updates keep failing costs each update at most that long, and a shutdown
// (which stops every manager and wakes every waiter) ends the wait at once.
// The section then reports its missing-data message and the next update
// tries again.
//
// Dependents' objects are not trusted shapes (overlays and imported peer
// snapshots can carry any member), so keys are formatted into the fixed
// buffers of their kind and an entry whose key does not fit is passed over;
// nothing is ever truncated.

#include "vitals_plugin.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

// The end of this update's waits for first snapshots (monitor thread only).
time_t waits_end = 0;

// Whole seconds of the clock that the store's timed waits end on. time()
// may lag it by a tick, which would grant a second wait after the first
// one timed out at the end of the bound.
time_t realtime_now()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

bool vitals_runs()
{
    return __atomic_load_n(&plugin->run, __ATOMIC_ACQUIRE) != B_FALSE;
}

// Seconds left for waiting in this update; 0 once the manager is stopping.
int wait_left()
{
    if (!vitals_runs())
        return 0;
    time_t left = waits_end - realtime_now();
    return left > 0 ? (int)left : 0;
}

} // namespace

void start_dependent_waits()
{
    waits_end = realtime_now() + snapshot_dependents_timeout();
}

dependent_hold::dependent_hold(hmond_snapshot_manager_t *hmsm, const char *manager, const section_messages &messages,
                               hmond_error_stack_t *stack)
    : hmsm_(hmsm), messages_(messages), stack_(stack)
{
    hmond_snapshot_manager_t *source = snapshot_manager_with_name(hmsm->hmond, manager);
    if (source == nullptr) {
        vitals_error(messages.level, stack, EIO, "%s", messages.no_manager);
        return;
    }
    json_t *uuid = nullptr, *data = nullptr;
    int rc = snapshot_obtain(source, nullptr, nullptr, hmsm->manager_uuid_str, SNAPSHOT_OWNER_MANAGER,
                             SNAPSHOT_UPDATE_NONE, wait_left(), &uuid, &data, nullptr, nullptr);
    if (rc != 0) {
        vitals_error(messages.level, stack, EIO, "%s", messages.no_data);
        return;
    }
    // Stored records always carry their UUID text; the copy names the hold
    // at its release, after which the record may be gone.
    const char *held = json_string_value(uuid);
    held_ = held != nullptr ? strdup(held) : nullptr;
    if (held_ == nullptr) {
        if (held != nullptr)
            snapshot_release(source, nullptr, held, hmsm->manager_uuid_str, SNAPSHOT_OWNER_MANAGER);
        vitals_error(messages.level, stack, EIO, "%s", messages.no_data);
        return;
    }
    source_ = source;
    data_ = data;
}

dependent_hold::~dependent_hold()
{
    if (source_ != nullptr)
        snapshot_release(source_, nullptr, held_, hmsm_->manager_uuid_str, SNAPSHOT_OWNER_MANAGER);
    free(held_);
}

json_t *dependent_hold::index(const char *name)
{
    if (source_ == nullptr)
        return nullptr;
    json_t *index = snapshot_index_for_key(data_, name);
    if (!json_is_object(index)) {
        vitals_error(messages_.level, stack_, EIO, "%s", messages_.no_index);
        return nullptr;
    }
    return index;
}

summary_builder::summary_builder(const char *object_type) : object_(json_object()), failure_(0)
{
    if (object_ == nullptr)
        failure_ = ENOMEM;
    text("objectType", object_type);
}

summary_builder::~summary_builder()
{
    json_decref(object_);
}

summary_builder &summary_builder::shared(const char *name, json_t *source, const char *member)
{
    json_t *value = json_object_get(source, member);
    if (failure_ == 0 && value == nullptr)
        failure_ = EIO;
    else if (failure_ == 0 && json_object_set(object_, name, value) != 0)
        failure_ = ENOMEM;
    return *this;
}

summary_builder &summary_builder::value_new(const char *name, json_t *value)
{
    if (failure_ != 0)
        json_decref(value);
    else if (value == nullptr)
        failure_ = EIO;
    else if (json_object_set_new(object_, name, value) != 0)
        failure_ = ENOMEM;
    return *this;
}

summary_builder &summary_builder::text(const char *name, const char *value)
{
    if (failure_ == 0 && value == nullptr)
        failure_ = EIO;
    json_t *text = failure_ == 0 ? json_string(value) : nullptr;
    if (failure_ == 0 && text == nullptr)
        failure_ = ENOMEM;
    return value_new(name, text);
}

json_t *summary_builder::release()
{
    if (failure_ != 0)
        return nullptr;
    json_t *object = object_;
    object_ = nullptr;
    return object;
}

bool format_key(char *buf, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= size) {
        if (size > 0)
            buf[0] = '\0';
        return false;
    }
    return true;
}

const char *member_text(json_t *object, const char *name)
{
    return json_string_value(json_object_get(object, name));
}

bool member_text_is(json_t *object, const char *name, const char *text)
{
    const char *value = member_text(object, name);
    return value != nullptr && strcmp(value, text) == 0;
}

const char *member_text_or_empty(json_t *object, const char *name)
{
    const char *text = member_text(object, name);
    return text != nullptr ? text : "";
}

bool member_integer(json_t *object, const char *name, json_int_t *value)
{
    json_t *member = json_object_get(object, name);
    if (!json_is_integer(member))
        return false;
    *value = json_integer_value(member);
    return true;
}
