// The publisher and its bindings, against a real subscriber on loopback.

#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "hmond.h"

using namespace hmon_test;

namespace {

// A std::string of a literal with embedded NULs (its own NUL left out).
template <size_t N> std::string bytes(const char (&lit)[N])
{
    // N counts the NUL the compiler adds. "hmond.bare\0" has 10 letters, the written NUL and the
    // added one, so N is 12 and the string keeps 11 bytes.
    return std::string(lit, N - 1);
}

// Runs a publisher on a loopback address taken from a small configuration and connects one
// subscriber socket to it. Tests choose prefixes with subscribe() first, since a subscriber
// without a subscription receives nothing, and then compare the raw bytes that arrive.
class Publisher : public ::testing::Test {
protected:
    hmond_state_t h = {};
    std::string addr = test_address();
    int sub = -1;

    void SetUp() override
    {
        pthread_mutex_init(&h.daemon_mutex, nullptr);
        // The configuration names only the address; the publisher adds port 5556 itself, as the
        // connect below relies on.
        h.config_js = json_pack("{s:[s]}", "bindAddrs", addr.c_str());
        ASSERT_EQ(hmond_init_publisher(&h), 0);
        sub = nn_socket(AF_SP, NN_SUB);
        int timeout = 5000;
        nn_setsockopt(sub, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout));
        // nn_connect returns before the connection is up, so success here doesn't mean that a
        // message would arrive yet.
        ASSERT_GE(nn_connect(sub, ("tcp://" + addr + ":5556").c_str()), 0);
    }
    void TearDown() override
    {
        nn_close(sub);
        // Null when hmond_init_publisher failed and SetUp stopped early.
        if (h.hmond_publisher != nullptr)
            hmond_shutdown_publisher(&h);
        json_decref(h.config_js);
    }

    void subscribe(const char *prefix) { nn_setsockopt(sub, NN_SUB, NN_SUB_SUBSCRIBE, prefix, strlen(prefix)); }

    // Publishes until the subscriber is connected and has the message.
    std::string publish_and_receive(const char *topic, json_t *data)
    {
        // A publisher drops messages while no subscriber is connected, so the message is sent
        // again after each 25 ms wait, for at most 200 rounds or about 5 seconds.
        for (int i = 0; i < 200; i++) {
            EXPECT_EQ(hmond_publish_json(&h, topic, data), 0);
            int timeout = 25;
            // The short timeout stays on the socket afterwards; a test that then receives by
            // itself must set a longer one.
            nn_setsockopt(sub, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout));
            char *buf = nullptr;
            int n = nn_recv(sub, &buf, NN_MSG, 0);
            if (n >= 0) {
                // The length is passed because the message has NULs inside. NN_MSG made the
                // library allocate buf, so it goes back through nn_freemsg.
                std::string msg(buf, (size_t)n);
                nn_freemsg(buf);
                return msg;
            }
        }
        return "";
    }
};

TEST_F(Publisher, MessageIsTopicNulJsonNul)
{
    subscribe("");
    json_t *data = json_pack("{s:i,s:s}", "a", 1, "b", "x");
    std::string msg = publish_and_receive("hmond.newSnapshot.Test", data);
    // Publishing takes no reference of the caller's, which is also why the loop can send the same
    // data repeatedly.
    json_decref(data);
    EXPECT_EQ(msg, bytes("hmond.newSnapshot.Test\0{\"a\":1,\"b\":\"x\"}\0"));
    // Without data the message ends after the topic and its NUL.
    msg = publish_and_receive("hmond.bare", nullptr);
    EXPECT_EQ(msg, bytes("hmond.bare\0"));
}

TEST_F(Publisher, SubscribersSelectByPrefix)
{
    subscribe("hmond.newSnapshot.");
    // Deliver one wanted message so the connection is known to be up.
    ASSERT_EQ(publish_and_receive("hmond.newSnapshot.A", nullptr), bytes("hmond.newSnapshot.A\0"));
    int timeout = 5000;
    nn_setsockopt(sub, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout));
    // The unwanted message goes first: if the prefix let it through, it would be received before B
    // and the comparison would fail.
    hmond_publish_json(&h, "hmond.snapshotUpdate.A.x", nullptr);
    hmond_publish_json(&h, "hmond.newSnapshot.B", nullptr);
    char *buf = nullptr;
    int n = nn_recv(sub, &buf, NN_MSG, 0);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(buf, (size_t)n), bytes("hmond.newSnapshot.B\0"));
    nn_freemsg(buf);
}

TEST_F(Publisher, BindingsAreUniqueAndRemovable)
{
    hmond_publisher_t *p = h.hmond_publisher;
    std::string url = "tcp://[" + addr + "]:5556";
    // SetUp already bound this address, so a second binding must be refused.
    EXPECT_EQ(hmond_bind_publisher(p, url.c_str()), -1);
    std::string other = "tcp://[" + test_address(1) + "]:5556";
    EXPECT_EQ(hmond_bind_publisher(p, other.c_str()), 0);
    // A new binding goes to the head of the list.
    EXPECT_STREQ(p->pub_bindings->binding_url, other.c_str());
    EXPECT_EQ(hmond_unbind_publisher(p, other.c_str()), 0);
    // The first unbind took the entry out, so repeating it finds nothing and fails.
    EXPECT_EQ(hmond_unbind_publisher(p, other.c_str()), -1);
    EXPECT_EQ(hmond_bind_publisher(nullptr, other.c_str()), -1);
}

TEST(PublisherAbsent, PublishFailsQuietly)
{
    // A zeroed state has no publisher; both calls report -1 instead of using the null pointer.
    hmond_state_t h = {};
    EXPECT_EQ(hmond_publish_json(&h, "t", nullptr), -1);
    EXPECT_EQ(hmond_shutdown_publisher(&h), -1);
}

} // namespace
