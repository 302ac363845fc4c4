// The SMP response decoders on frames written by hand, byte by byte, from
// the DISCOVER, REPORT PHY ERROR LOG and REPORT PHY EVENT layouts: what each
// field becomes, what "nothing attached" hides, short frames, and event
// counts that claim more than the frame holds.

#include "phy_decode.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

// Bytes from hexadecimal pairs; blanks and line breaks are ignored.
std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out;
    std::string digits;
    // The cast matters because isxdigit() is undefined for negative values, which a plain char can
    // hold.
    for (char c : text)
        if (isxdigit((unsigned char)c))
            digits += c;
    // Testing i + 1 keeps an empty text from wrapping the unsigned size, and drops a lone last
    // digit instead of reading past the end.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Owns one reference and releases it when the test ends, including after a failed ASSERT. A NULL
// from a decoder may be held too, since json_decref() accepts it. Copying is deleted because two
// owners would release the same reference twice.
struct Json {
    json_t *j;
    explicit Json(json_t *v) : j(v) {}
    ~Json() { json_decref(j); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
};

std::string dump(json_t *v)
{
    // No sorting is asked for, so comparing two dumps also compares the order of their members.
    char *s = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    // The text is copied before it is freed, and a failed dump becomes a readable "(null)" instead
    // of a null pointer given to std::string.
    std::string out = s != nullptr ? s : "(null)";
    free(s);
    return out;
}

// An end device on phy 9: SSP and SMP initiator, STP target and SATA device.
const std::string kDiscoverAttached = R"(
    41 10 00 1a  01 23 00 00  00 09 00 00  12 3a 0a 05
    50 03 04 80  0a 1b 2c 3f  50 00 cc a2  a1 b2 c0 f6
    01 00 00 00  00 00 00 00  98 bb 00 00  00 00 00 00
    00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00
    00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00
    00 00 00 00  00 00 00 00  00 00 00 00  00 00 4b 00)";

TEST(PhyDecode, DiscoverOfAnAttachedPhy)
{
    std::vector<uint8_t> f = hex(kDiscoverAttached);
    // Guards the hand-written bytes: a pair too many or too few would shift fields and make the
    // later failures misleading.
    ASSERT_EQ(f.size(), 96u);
    Json phy(smp_phy_json(f.data(), f.size()));
    // Traced from the frame: bytes 4 and 5, 01 23, are 291. Byte 13 is 0x3a, of which only the low
    // half, 10, is used, giving "6GBps". Byte 14 is 0x0a, so bits 3 and 1 set the SSP and SMP
    // initiators; byte 15 is 0x05, so bits 2 and 0 set the STP target and the SATA device. Byte 40
    // is 0x98: programmed minimum 9, "3GBps", over hardware minimum 8, "1.5GBps".
    Json want(json_loads(R"({"changeCount": 291, "address": "500304800a1b2c3f", "identifier": 9,
        "reason": "Loss of dword sync", "minimumPhysicalLinkRate": "1.5GBps", "maximumPhysicalLinkRate": "12GBps",
        "programmedMinimumPhysicalLinkRate": "3GBps", "programmedMaximumPhysicalLinkRate": "12GBps",
        "attachedAddress": "5000cca2a1b2c0f6", "attachedIdentifier": 1, "attachedReason": "Hard reset",
        "attachedDeviceType": "SAS/SATA", "negotiatedLogicalLinkRate": "6GBps", "negotiatedPhysicalLinkRate": "12GBps",
        "attachedSSPInitiatorPort": true, "attachedSTPInitiatorPort": false, "attachedSMPInitiatorPort": true,
        "attachedSATAHost": false, "attachedSSPTargetPort": false, "attachedSTPTargetPort": true,
        "attachedSMPTargetPort": false, "attachedSATADevice": true, "events": null, "errorCounters": null})",
                         JSON_PRESERVE_ORDER, nullptr));
    // If the expected text failed to parse while the decoder also returned NULL, both dumps would
    // read "(null)" and the comparison would pass.
    ASSERT_NE(want.j, nullptr);
    EXPECT_EQ(dump(phy.j), dump(want.j));
}

TEST(PhyDecode, NothingAttachedHidesTheAttachedFields)
{
    // Type 0 in byte 12, but stale values in every attached field.
    std::vector<uint8_t> f = hex(R"(
        41 10 00 1a  00 07 00 00  00 14 00 00  0f 0b 0f 0f
        50 03 04 80  0a 1b 2c 3f  50 00 cc a2  a1 b2 c0 f6
        05 00 00 00  00 00 00 00  88 bb 00 00  00 00 00 00
        00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00
        00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00
        00 00 00 00  00 00 00 00  00 00 00 00  00 00 1b)");
    // Exactly DISCOVER_RESPONSE_MIN, so this also shows that the shortest allowed frame is
    // accepted.
    ASSERT_EQ(f.size(), 95u);
    Json phy(smp_phy_json(f.data(), f.size()));
    ASSERT_NE(phy.j, nullptr);
    // Byte 94 is 0x1b: its low half, the negotiated rate, must be hidden here, while its high half
    // still gives the phy's own reason, "Power on", below.
    for (const char *m : {"attachedAddress", "attachedIdentifier", "attachedReason", "negotiatedLogicalLinkRate",
                          "negotiatedPhysicalLinkRate"})
        EXPECT_TRUE(json_is_null(json_object_get(phy.j, m))) << m;
    // The device type is the one attached code that stays a text, since "None" is itself the
    // answer.
    EXPECT_STREQ(json_string_value(json_object_get(phy.j, "attachedDeviceType")), "None");
    EXPECT_STREQ(json_string_value(json_object_get(phy.j, "reason")), "Power on");
    EXPECT_EQ(json_integer_value(json_object_get(phy.j, "identifier")), 20);
    // The protocol bits are read as they are.
    EXPECT_TRUE(json_is_true(json_object_get(phy.j, "attachedSATAHost")));
    EXPECT_TRUE(json_is_true(json_object_get(phy.j, "attachedSSPTargetPort")));
    // One byte short of the negotiated physical link rate: no phy.
    EXPECT_EQ(smp_phy_json(f.data(), 94), nullptr);
    EXPECT_EQ(smp_phy_json(nullptr, 0), nullptr);
}

TEST(PhyDecode, CodeTexts)
{
    struct Case {
        uint8_t byte12;
        const char *type, *attached_reason;
    };
    // The pairs sit on the tables' edges. 0x39 takes the last entry of both, 0x4a is one past both
    // (type 4, reason 10), and 0x70 joins the highest type to reason 0, whose entry is a null
    // pointer.
    for (const Case &c : std::vector<Case>{{0x21, "Expander", "Power on"},
                                           {0x39, "Expander (old)", "Expander reduced functionality"},
                                           {0x4a, "Unknown", "Unknown"},
                                           {0x70, "Unknown", "Unknown"},
                                           {0x15, "SAS/SATA", "MUX received in logical link 1/0"}}) {
        // Each case starts from a fresh frame, so no changed byte carries over to the next.
        std::vector<uint8_t> f = hex(kDiscoverAttached);
        f[12] = c.byte12;
        Json phy(smp_phy_json(f.data(), f.size()));
        // The byte is cast to int for the failure message, as a uint8_t would be printed as a
        // character.
        EXPECT_STREQ(json_string_value(json_object_get(phy.j, "attachedDeviceType")), c.type) << (int)c.byte12;
        EXPECT_STREQ(json_string_value(json_object_get(phy.j, "attachedReason")), c.attached_reason) << (int)c.byte12;
    }
    // One entry for each value that four bits can hold; the decoder's table ends at 11, so 12 to
    // 15 must be "Unknown".
    const char *rates[16] = {"Unchanged",        "Disabled", "Reset problem", "Spinup hold", "Port selector",
                             "Rate reset",       "Rate unsupported", "Unknown", "1.5GBps", "3GBps", "6GBps",
                             "12GBps",           "Unknown",  "Unknown",       "Unknown",     "Unknown"};
    // One field is in a low half and the other in a high half, with the other half of each byte
    // zero. A decoder that took the wrong half would answer "Unchanged" for each rate but 0.
    for (uint8_t rate = 0; rate < 16; rate++) {
        std::vector<uint8_t> f = hex(kDiscoverAttached);
        f[13] = rate;                       // negotiated logical link rate
        f[40] = (uint8_t)(rate << 4);       // programmed minimum
        Json phy(smp_phy_json(f.data(), f.size()));
        EXPECT_STREQ(json_string_value(json_object_get(phy.j, "negotiatedLogicalLinkRate")), rates[rate]) << (int)rate;
        EXPECT_STREQ(json_string_value(json_object_get(phy.j, "programmedMinimumPhysicalLinkRate")), rates[rate]);
    }
    EXPECT_STREQ(smp_result_str(5), "Busy");
    EXPECT_STREQ(smp_result_str(22), "PHY vacant");
    EXPECT_STREQ(smp_result_str(41), "Disabled password not supported");
    // 7 is the first number in a gap between the codes, and 42 the first after the last one.
    EXPECT_STREQ(smp_result_str(7), "Unknown");
    EXPECT_STREQ(smp_result_str(42), "Unknown");
}

TEST(PhyDecode, ErrorLogCounters)
{
    // 28 bytes, the shortest frame accepted. The last two counters, 0x80000000 and 0xffffffff,
    // would come out negative if they passed through a signed 32-bit integer.
    std::vector<uint8_t> f = hex(R"(
        41 11 00 06  00 05 00 00  00 03 00 00  00 00 00 07
        00 00 01 00  80 00 00 00  ff ff ff ff)");
    Json counters(phy_error_counters_json(f.data(), f.size()));
    EXPECT_EQ(dump(counters.j), R"({"invalidDWordCount":7,"runningDisparityErrorCount":256,)"
                                R"("lossOfDWordSyncCount":2147483648,"phyResetProblemCount":4294967295})");
    // With 27 bytes only the last byte of the last counter is missing, yet the whole object is
    // refused.
    EXPECT_EQ(phy_error_counters_json(f.data(), 27), nullptr);
}

TEST(PhyDecode, EventsNamesPeaksAndValues)
{
    // In each row after the first, the fourth byte is the source, followed by the value and then
    // the threshold. Sources 0x2b and 0x2e are the ends of the peak range, 43 and 46; 0x2a and
    // 0x2f lie just outside it.
    std::vector<uint8_t> f = hex(R"(
        41 14 00 0f  00 05 00 00  00 03 00 00  00 00 03 05
        00 00 00 00  00 00 00 05  00 00 00 09
        00 00 00 2f  00 00 01 00  00 00 00 00
        00 00 00 2b  00 00 00 11  00 00 03 e8
        00 00 00 2e  ff ff ff ff  00 00 00 02
        00 00 00 2a  00 00 00 03  00 00 00 04)");
    const char *why = nullptr;
    Json events(phy_events_decode(f.data(), f.size(), &why));
    // The first event has 9 in its threshold bytes but shows null, because source 0 is not a peak.
    // 0x3e8 is the threshold of 1000.
    EXPECT_EQ(dump(events.j), R"([{"name":"No event","peakDetectorThreshold":null,"value":5},)"
                              R"({"name":"Unknown","peakDetectorThreshold":null,"value":256},)"
                              R"({"name":"Peak transmitted pathway blocked count","peakDetectorThreshold":1000,"value":17},)"
                              R"({"name":"Peak connection time","peakDetectorThreshold":2,"value":4294967295},)"
                              R"({"name":"Connection count","peakDetectorThreshold":null,"value":3}])");
}

TEST(PhyDecode, EventsReadOnlyInsideTheFrame)
{
    // Byte 15 claims nine descriptors; two are whole, the third is cut.
    std::vector<uint8_t> f = hex(R"(
        41 14 00 0a  00 05 00 00  00 03 00 00  00 00 03 09
        00 00 00 01  00 00 00 01  00 00 00 00
        00 00 00 02  00 00 00 02  00 00 00 00
        00 00 00 03  00 00)");
    const char *why = nullptr;
    Json events(phy_events_decode(f.data(), f.size(), &why));
    ASSERT_TRUE(json_is_array(events.j));
    EXPECT_EQ(json_array_size(events.j), 2u);
    // At 15 bytes the count itself is out of reach, and the result is an empty array, not NULL.
    Json none(phy_events_decode(f.data(), 15, &why));
    EXPECT_EQ(json_array_size(none.j), 0u);
    // The descriptors are still in the frame, so this shows that the count limits the reading just
    // as the length does.
    f[15] = 0;
    Json zero(phy_events_decode(f.data(), f.size(), &why));
    EXPECT_EQ(json_array_size(zero.j), 0u);
}

} // namespace
