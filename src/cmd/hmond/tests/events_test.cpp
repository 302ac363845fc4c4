// The in-process event registry.

#include <gtest/gtest.h>

#include "hmond.h"

namespace {

// Registers handlers on a private, zeroed state and broadcasts to them, with each handler
// appending a line to this shared list. Comparing the list shows both who was called and in what
// order, so it is cleared before each round that is compared.
std::vector<std::string> calls;

void on_all(hmond_event_type_t t, void *) { calls.push_back("all:" + std::to_string(t)); }
void on_update(hmond_event_type_t t, void *data)
{
    calls.push_back("update:" + std::to_string(t) + ":" + static_cast<const char *>(data));
}

TEST(Events, BroadcastCallsMatchingHandlersNewestFirst)
{
    hmond_state_t h = {};
    pthread_mutex_init(&h.event_mutex, nullptr);
    calls.clear();
    // Without a handler the broadcast reports -1. Null data is fine here because on_update, which
    // reads it as a string, is not registered yet.
    EXPECT_EQ(broadcast_event(&h, HMOND_EV_SNAPSHOT_UPDATE, nullptr), -1);
    ASSERT_EQ(register_event_handler(&h, HMOND_EV_ALL, on_all, "all"), 0);
    ASSERT_EQ(register_event_handler(&h, HMOND_EV_SNAPSHOT_UPDATE, on_update, "update"), 0);
    char data[] = "snap";
    EXPECT_EQ(broadcast_event(&h, HMOND_EV_SNAPSHOT_UPDATE, data), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"update:1:snap", "all:1"}));

    calls.clear();
    EXPECT_EQ(broadcast_event(&h, (hmond_event_type_t)2, data), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"all:2"}));

    // Type and function must both match; on_all is registered, but under HMOND_EV_ALL.
    EXPECT_EQ(unregister_event_handler(&h, HMOND_EV_SNAPSHOT_UPDATE, on_all), -1);
    EXPECT_EQ(unregister_event_handler(&h, HMOND_EV_SNAPSHOT_UPDATE, on_update), 0);
    ASSERT_EQ(register_event_handler(&h, HMOND_EV_SNAPSHOT_UPDATE, on_update, "again"), 0);
    // HMOND_EV_ALL with a null function removes both remaining handlers, whatever their type.
    EXPECT_EQ(unregister_event_handler(&h, HMOND_EV_ALL, nullptr), 0);
    EXPECT_EQ(h.event_handlers, nullptr);
    EXPECT_EQ(broadcast_event(&h, HMOND_EV_SNAPSHOT_UPDATE, data), -1);
}

} // namespace
