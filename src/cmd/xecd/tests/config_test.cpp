// The configuration merge of xecd: defaults merged into what the file holds.

#include "xecd.h"

#include <gtest/gtest.h>

namespace {

// Feeds configuration texts and one shared set of defaults to xecd_merge_config_objects and
// compares the return code and, where the table gives one, the resulting object. A second test
// looks at what xecd_default_config builds. The configuration's own values win as long as their
// JSON type matches the default's, arrays are joined, and the result code tells whether anything
// had to be filled in. Objects are compared with json_equal, so the order of keys plays no part in
// the merge cases.
struct MergeCase {
    const char *label;
    const char *conf;
    const char *expect;  // the merged object, or NULL for MERGE_FAILED
    xecd_merge_result_t result;
};

TEST(XecdConfigMerge, DefaultsFillWhatIsMissingOrOfAnotherType)
{
    const char *defaults = R"({"xecdUUID": "new", "bindAddrs": ["127.0.0.1", "10.1.1.1"], "flag": true,
                               "nested": {"a": 1, "b": [2]}})";
    // Types are compared as jansson has them: 7 against the default 1 stays, since both are
    // integers, while 1.5 is a real and gives way to 1. True and false are two types in jansson,
    // so a false flag is replaced as well. The first case lists the two addresses in the other
    // order and still yields MERGE_NOCHANGE.
    const MergeCase cases[] = {
        {"everything present", R"({"xecdUUID": "old", "bindAddrs": ["10.1.1.1", "127.0.0.1"], "flag": true,
                                   "nested": {"a": 7, "b": [2]}})",
         R"({"xecdUUID": "old", "bindAddrs": ["10.1.1.1", "127.0.0.1"], "flag": true, "nested": {"a": 7, "b": [2]}})",
         MERGE_NOCHANGE},
        {"missing keys", "{}",
         R"({"xecdUUID": "new", "bindAddrs": ["127.0.0.1", "10.1.1.1"], "flag": true, "nested": {"a": 1, "b": [2]}})",
         MERGE_CHANGED},
        {"array gains the missing elements after its own", R"({"xecdUUID": "old", "bindAddrs": ["192.0.2.1"], "flag": true,
                                                              "nested": {"a": 1, "b": [2]}})",
         R"({"xecdUUID": "old", "bindAddrs": ["192.0.2.1", "127.0.0.1", "10.1.1.1"], "flag": true,
             "nested": {"a": 1, "b": [2]}})",
         MERGE_CHANGED},
        {"a string where an array belongs", R"({"xecdUUID": "old", "bindAddrs": "10.0.0.1", "flag": true,
                                                "nested": {"a": 1, "b": [2]}})",
         R"({"xecdUUID": "old", "bindAddrs": ["127.0.0.1", "10.1.1.1"], "flag": true, "nested": {"a": 1, "b": [2]}})",
         MERGE_CHANGED},
        {"false is another type than true", R"({"xecdUUID": "old", "bindAddrs": ["127.0.0.1", "10.1.1.1"], "flag": false,
                                                "nested": {"a": 1, "b": [2]}})",
         R"({"xecdUUID": "old", "bindAddrs": ["127.0.0.1", "10.1.1.1"], "flag": true, "nested": {"a": 1, "b": [2]}})",
         MERGE_CHANGED},
        {"nested object merged", R"({"xecdUUID": "old", "bindAddrs": ["127.0.0.1", "10.1.1.1"], "flag": true,
                                     "nested": {"a": 1.5}, "extra": 3})",
         R"({"xecdUUID": "old", "bindAddrs": ["127.0.0.1", "10.1.1.1"], "flag": true, "nested": {"a": 1, "b": [2]},
             "extra": 3})",
         MERGE_CHANGED},
        {"a top-level array", "[1, 2]", nullptr, MERGE_FAILED},
    };
    // Parsed once and used by every case, so a merge that altered the defaults would disturb the
    // cases after it.
    json_t *def = json_loads(defaults, 0, nullptr);
    for (const MergeCase &c : cases) {
        json_t *conf = json_loads(c.conf, JSON_DECODE_ANY, nullptr);
        ASSERT_NE(conf, nullptr) << c.label;
        // The merge gets the address of conf; what conf points to afterwards is compared and
        // released here, also after MERGE_FAILED.
        EXPECT_EQ(xecd_merge_config_objects(&conf, def), c.result) << c.label;
        if (c.expect != nullptr) {
            json_t *want = json_loads(c.expect, 0, nullptr);
            char *got = json_dumps(conf, JSON_COMPACT);
            EXPECT_TRUE(json_equal(conf, want)) << c.label << ": " << got;
            free(got);
            json_decref(want);
        }
        json_decref(conf);
    }
    json_decref(def);
}

TEST(XecdConfigMerge, DefaultsHoldAFreshUuidAndLoopback)
{
    json_t *a = xecd_default_config();
    json_t *b = xecd_default_config();
    ASSERT_NE(a, nullptr);
    // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(strlen(json_string_value(json_object_get(a, "xecdUUID"))), 36u);
    EXPECT_FALSE(json_equal(json_object_get(a, "xecdUUID"), json_object_get(b, "xecdUUID")));
    EXPECT_STREQ(json_string_value(json_array_get(json_object_get(a, "bindAddrs"), 0)), "127.0.0.1");
    const char *key;
    json_t *v;
    std::string order;
    // Keys are joined in iteration order, so this also fixes the order in which the defaults are
    // written out.
    json_object_foreach(a, key, v) order += std::string(key) + ",";
    EXPECT_EQ(order, "xecdUUID,bindAddrs,");
    json_decref(a);
    json_decref(b);
}

} // namespace
