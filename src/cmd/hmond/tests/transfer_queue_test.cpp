// Pinger initialisation, the transfer queues and their holds, the retry
// rule after a failed send, the restart transfer, the status report, the
// shutdown, and the bounded peers table. Pingers are initialised from a
// configuration but never started: nothing answers at their targets.

#include "snapshot_test_support.h"

#include "hmon_test.h"
#include "pingers_internal.h"

using namespace snapshot_test;

namespace {

// Adds pingers and a peers table to the daemon state of SnapshotTest. The tests drive the queues
// directly, standing in for the pinger threads, so the order of queueing, popping and requeueing
// is fixed by the test itself.
class Pingers : public SnapshotTest {
protected:
    void SetUp() override
    {
        // The base goes first because it resets the daemon state; the peers table is not part of
        // what it sets up, so it is created here.
        SnapshotTest::SetUp();
        own_ = hmon_test::test_address();
        peer1_ = hmon_test::test_address(1);
        peer2_ = hmon_test::test_address(2);
        hmond.peers_js = json_object();
    }

    void TearDown() override
    {
        // The pingers must go before the base frees the manager array: queued transfer records
        // point at their managers and hold snapshots in them.
        drop_pingers();
        json_decref(hmond.peers_js);
        hmond.peers_js = nullptr;
        SnapshotTest::TearDown();
    }

    // Configures "bindAddrs" [own] and the given "peerAddrs" (absent for
    // nullptr) and initialises the pingers; their count.
    int init(const char *peer_addrs)
    {
        // A second initialisation is refused while pingers exist, so the old set is dropped first.
        // This lets one test call init several times.
        drop_pingers();
        std::string text = "{\"bindAddrs\": [\"" + own_ + "\"]";
        if (peer_addrs != nullptr)
            text += std::string(", \"peerAddrs\": ") + peer_addrs;
        json_decref(hmond.config_js);
        // The release hands the reference to the daemon state; the next init or the base TearDown
        // drops it.
        hmond.config_js = parse(text + "}").release();
        return hmond_init_pingers(&hmond);
    }

    int init_two_peers()
    {
        // The own address is listed too and gets no pinger, so the count is 2, with peer1 at index
        // 0 and peer2 at index 1.
        return init(("[\"" + own_ + "\", \"" + peer1_ + "\", \"" + peer2_ + "\"]").c_str());
    }

    // Pass false when the test has already signalled and shut down the pingers itself; only the
    // sockets and the array are then cleaned up. Calling it again is harmless, since the cleared
    // array pointer ends it at once.
    void drop_pingers(bool shut_down = true)
    {
        if (hmond.hmond_pingers == nullptr)
            return;
        if (shut_down) {
            hmond_signal_pingers(&hmond);
            hmond_shutdown_pingers(&hmond);
        }
        // A negative sock means there is no socket to disconnect.
        for (uint32_t i = 0; i < hmond.n_pingers; i++)
            if (hmond.hmond_pingers[i].sock >= 0)
                hmonc_disconnect(hmond.hmond_pingers[i].sock, hmond.hmond_pingers[i].epid);
        free(hmond.hmond_pingers);
        // Both are cleared so that the next initialisation does not take the pingers for already
        // started, and nothing walks the freed array.
        hmond.hmond_pingers = nullptr;
        hmond.n_pingers = 0;
    }

    // "<manager>:<snapshot>" for each queued record, in queue order.
    std::vector<std::string> queue(uint32_t i)
    {
        std::vector<std::string> out;
        hmond_pinger_t *p = pinger_at(&hmond, i);
        // Held for the whole walk, as the next links and the records belong to the queue and may
        // change once it is unlocked.
        pthread_mutex_lock(&p->mutex);
        for (hmond_transfer_t *r = p->pending_transfers; r != nullptr; r = r->next)
            out.push_back(std::string(r->hmsm->manager_name) + ":" + json_string_value(r->snapshot_uuid_js));
        pthread_mutex_unlock(&p->mutex);
        return out;
    }

    // Holds of owner type "transfer" on a snapshot of this machine; -1 when it is not stored.
    int transfer_holds(hmond_snapshot_manager_t *hmsm, const char *snapshot)
    {
        // A record that is found comes back with the manager's mutex locked, so it can be read
        // safely and must be unlocked below. When nothing is found the mutex is not held, hence
        // the early return without unlocking.
        json_t *record = snapshot_for_uuid(hmsm, nullptr, snapshot);
        if (record == nullptr)
            return -1;
        int n = 0;
        const char *owner;
        json_t *o;
        json_object_foreach(json_object_get(record, "owners"), owner, o) {
            // The record also has a "snapshotManager" owner, put there by record_for. Counting by
            // type leaves it out, so a stored snapshot that is not queued gives 0, not 1.
            if (strcmp(json_string_value(json_object_get(o, "type")), SNAPSHOT_OWNER_TRANSFER) == 0)
                n++;
        }
        pthread_mutex_unlock(&hmsm->mutex);
        return n;
    }

    // The new snapshot becomes the manager's latest and is then queued on the pingers. A failed
    // ASSERT here returns from this helper only; the calling test carries on.
    void store_and_queue(hmond_snapshot_manager_t *hmsm, const char *uuid)
    {
        store(hmsm, uuid, new_snapshot(hmsm));
        ASSERT_EQ(transfer_snapshot(hmsm, uuid, B_TRUE), 0);
    }

    // Must equal the pinger's target URL character for character, brackets included, because
    // pingers are looked up by that text.
    std::string url(const std::string &addr) const { return "tcp://[" + addr + "]:5555"; }

    std::string own_, peer1_, peer2_;
};

TEST_F(Pingers, OnePingerPerPeerAddressThatIsNotBound)
{
    struct init_case {
        const char *what;
        std::string peer_addrs;  // "" leaves "peerAddrs" out
        int pingers;
        // True only when the list is absent or empty. A list naming just the own address also
        // gives 0 pingers, but something was configured, so the message is not expected.
        bool says_none_configured;
    };
    std::vector<init_case> cases = {
        {"no peerAddrs", "", 0, true},
        {"empty peerAddrs", "[]", 0, true},
        {"only own address", "[\"" + own_ + "\"]", 0, false},
        {"own and two peers", "[\"" + peer1_ + "\", \"" + own_ + "\", \"" + peer2_ + "\"]", 2, false},
    };
    for (const auto &c : cases) {
        INFO_MSG(INFO_INFO, "Case %s\n", c.what);  // identical consecutive lines would be folded
        // The log grows across the cases, so only the difference counts: 1 if this case wrote the
        // message, 0 if not.
        size_t before = log_count("No ping targets configured");
        EXPECT_EQ(init(c.peer_addrs.empty() ? nullptr : c.peer_addrs.c_str()), c.pingers) << c.what;
        EXPECT_EQ(hmond.n_pingers, (uint32_t)c.pingers) << c.what;
        EXPECT_EQ(log_count("No ping targets configured") - before, c.says_none_configured ? 1u : 0u) << c.what;
    }
    // These are the pingers of the last case, whose list was peer1, own, peer2. The skipped own
    // address leaves no gap: peer2 is at index 1, not 2.
    EXPECT_STREQ(pinger_target_url(pinger_at(&hmond, 0)), url(peer1_).c_str());
    EXPECT_STREQ(pinger_target_url(pinger_at(&hmond, 1)), url(peer2_).c_str());
    EXPECT_EQ(pinger_for_machine(&hmond, url(peer2_).c_str()), pinger_at(&hmond, 1));
    // The same address without brackets is a different text and finds no pinger.
    EXPECT_EQ(pinger_for_machine(&hmond, ("tcp://" + peer2_ + ":5555").c_str()), nullptr);
    EXPECT_STRNE(pinger_uuid(pinger_at(&hmond, 0)), pinger_uuid(pinger_at(&hmond, 1)));

    // Called directly, without the drop that init does first, so it meets the existing pingers and
    // is refused.
    EXPECT_EQ(hmond_init_pingers(&hmond), -1);
    EXPECT_TRUE(log_has("hmond pingers already started"));
}

TEST_F(Pingers, NewSnapshotReplacesTheQueuedOneAndReleasesItsHold)
{
    hmond_snapshot_manager_t *thing = add_manager("Thing");
    ASSERT_EQ(init_two_peers(), 2);
    store_and_queue(thing, "s1");
    EXPECT_EQ(transfer_holds(thing, "s1"), 2);  // one record per pinger
    // Each queue swaps its s1 record for s2. The holds on s1 fall from 2 to 0, and as s1 is no
    // longer the latest, it leaves the store.
    store_and_queue(thing, "s2");
    for (uint32_t i = 0; i < 2; i++)
        EXPECT_EQ(queue(i), std::vector<std::string>{"Thing:s2"});
    EXPECT_EQ(transfer_holds(thing, "s1"), -1) << "the older snapshot left the store with its last hold";
    EXPECT_EQ(transfer_holds(thing, "s2"), 2);
    EXPECT_EQ(stored(thing), 1u);
}

TEST_F(Pingers, QueueKeepsOneRecordPerManagerNewestAtTheTail)
{
    hmond_snapshot_manager_t *a = add_manager("Alpha");
    hmond_snapshot_manager_t *b = add_manager("Beta");
    ASSERT_EQ(init_two_peers(), 2);
    store_and_queue(a, "a1");
    store_and_queue(b, "b1");
    // Queue by queue: Alpha:a1, then a1 and b1, then a2 removes a1 and joins at the tail. A
    // manager that sends often therefore does not push ahead of the others.
    store_and_queue(a, "a2");
    EXPECT_EQ(queue(0), (std::vector<std::string>{"Beta:b1", "Alpha:a2"}));

    // Popping takes the head off the queue and hands the record to the caller. Its hold lasts
    // until hmt_release, which brings the holds on b1 from 2 down to 1.
    hmond_transfer_t *first = hmp_pop_hmt(pinger_at(&hmond, 0));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(json_string_value(first->snapshot_uuid_js), "b1");
    hmt_release(first);
    EXPECT_EQ(transfer_holds(b, "b1"), 1) << "only the other pinger's record holds it now";
    EXPECT_EQ(queue(0), std::vector<std::string>{"Alpha:a2"});
}

TEST_F(Pingers, FailedSendGoesBackToTheHeadUnlessANewerSnapshotIsQueued)
{
    hmond_snapshot_manager_t *a = add_manager("Alpha");
    hmond_snapshot_manager_t *b = add_manager("Beta");
    ASSERT_EQ(init_two_peers(), 2);
    hmond_pinger_t *p = pinger_at(&hmond, 0);

    // No newer record: the failed one is retried first.
    store_and_queue(a, "a1");
    store_and_queue(b, "b1");
    // Plays the pinger thread taking a1 to send; b1 is all that stays in the queue meanwhile.
    hmond_transfer_t *sending = hmp_pop_hmt(p);
    ASSERT_NE(sending, nullptr);
    // Gives the record back, so the test must not release it as well.
    hmp_requeue_failed_hmt(p, sending);
    EXPECT_EQ(queue(0), (std::vector<std::string>{"Alpha:a1", "Beta:b1"}));

    // A newer snapshot queued while the older was on its way wins.
    sending = hmp_pop_hmt(p);
    // With a1 out of this queue there is no Alpha record to replace, so a2 is simply appended
    // after b1. In the other pinger's queue a2 replaces a1.
    store_and_queue(a, "a2");
    hmp_requeue_failed_hmt(p, sending);
    EXPECT_EQ(queue(0), (std::vector<std::string>{"Beta:b1", "Alpha:a2"}));
    // The requeue dropped the popped record along with its hold, which was the last one on a1, so
    // the snapshot is gone from the store.
    EXPECT_EQ(transfer_holds(a, "a1"), -1);
}

TEST_F(Pingers, RestartTransferQueuesTheLatestOfEveryManagerForOnePeer)
{
    hmond_snapshot_manager_t *thing = add_manager("Thing");
    add_manager("Empty");
    ASSERT_EQ(init_two_peers(), 2);
    // Stored but not queued, so whatever shows up in a queue was put there by the restart
    // transfer.
    store(thing, "t1", new_snapshot(thing));
    // The manager without a snapshot only causes a log line; it neither fails the call nor keeps
    // the other manager's snapshot from being queued.
    ASSERT_EQ(transfer_all_snapshots_to_peer(&hmond, url(peer2_).c_str()), 0);
    EXPECT_TRUE(queue(0).empty());
    EXPECT_EQ(queue(1), std::vector<std::string>{"Thing:t1"});
    EXPECT_TRUE(log_has("No snapshot with UUID '' exists"));

    ASSERT_EQ(transfer_all_snapshots_to_peer(&hmond, url(peer2_).c_str()), 0);
    EXPECT_EQ(queue(1), std::vector<std::string>{"Thing:t1"}) << "queued again, not twice";
    EXPECT_EQ(transfer_all_snapshots_to_peer(&hmond, "tcp://[nowhere]:5555"), -1);
    EXPECT_TRUE(log_has("Failed to transfer to tcp://[nowhere]:5555: no pinger"));

    EXPECT_EQ(hmt_allocate(thing, "no-such-snapshot"), nullptr);
    EXPECT_TRUE(log_has("No snapshot with UUID 'no-such-snapshot' exists"));
}

TEST_F(Pingers, StatusListsTheQueuedTransfersInOrder)
{
    hmond_snapshot_manager_t *a = add_manager("Alpha");
    hmond_snapshot_manager_t *b = add_manager("Beta");
    ASSERT_EQ(init_two_peers(), 2);
    store_and_queue(a, "a1");
    store_and_queue(b, "b1");
    hmond_pinger_t *p = pinger_at(&hmond, 0);
    // The json_ptr owns the report. The pending array and its elements are borrowed from it and
    // stay valid only while it lives.
    json_ptr status(pinger_json(p));
    ASSERT_TRUE(status);
    EXPECT_STREQ(json_string_value(json_object_get(status.get(), "UUID")), pinger_uuid(p));
    EXPECT_STREQ(json_string_value(json_object_get(status.get(), "targetURL")), url(peer1_).c_str());
    EXPECT_TRUE(json_is_false(json_object_get(status.get(), "threadStats"))) << "the thread never started";
    json_t *pending = json_object_get(status.get(), "pendingTransfers");
    ASSERT_EQ(json_array_size(pending), 2u);
    json_t *first = json_array_get(pending, 0);
    EXPECT_STREQ(json_string_value(json_object_get(first, "snapshotType")), "Alpha");
    EXPECT_STREQ(json_string_value(json_object_get(first, "snapshotUUID")), "a1");
    EXPECT_STREQ(json_string_value(json_object_get(first, "snapshotManagerUUID")), a->manager_uuid_str);
    // The time stamp is the snapshot's own, the fixed one from record_for, and not the time of
    // queueing.
    EXPECT_STREQ(json_string_value(json_object_get(first, "snapshotTimeStamp")), "2024-01-01T00:00:00.000000+0000");
    EXPECT_TRUE(json_is_string(json_object_get(first, "transferUUID")));
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(pending, 1), "snapshotType")), "Beta");
}

TEST_F(Pingers, ShutdownDropsTheQueuesAndEndsQueueing)
{
    hmond_snapshot_manager_t *thing = add_manager("Thing");
    ASSERT_EQ(init_two_peers(), 2);
    store_and_queue(thing, "s1");
    hmond_signal_pingers(&hmond);
    // The result is the number of pingers shut down. The array itself stays allocated and is freed
    // by drop_pingers at the end.
    EXPECT_EQ(hmond_shutdown_pingers(&hmond), 2);
    store(thing, "s2", new_snapshot(thing));
    // Queueing after the shutdown is not an error: the call returns 0 and adds no record. The hold
    // count is 0 and not -1, because s2 is still stored as the latest.
    EXPECT_EQ(transfer_snapshot(thing, "s2", B_TRUE), 0);
    EXPECT_EQ(transfer_holds(thing, "s2"), 0) << "nothing is queued once the pingers are gone";
    // The pingers were shut down above, so only the cleanup is left. TearDown then finds no array
    // and does not shut them down a second time.
    drop_pingers(false);
}

// Fake pingers for the peers table: only their identity matters.
class PeerTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        hmond.uuid_js = json_string("own-uuid");
        hmond.peers_js = json_object();
        for (auto &p : pingers_) {
            p.hmond = &hmond;
            // A string literal, so it must be neither changed nor freed. Both pingers share the
            // same URL, which leaves the table to tell them apart by the pinger itself.
            p.target_url = const_cast<char *>("tcp://[peer]:5555");
        }
    }
    void TearDown() override
    {
        // What the pingers learnt is dropped while the table still exists; afterwards it would
        // refer to a freed object.
        for (auto &p : pingers_)
            peer_forget_pinger(&p);
        json_decref(hmond.peers_js);
        hmond.peers_js = nullptr;
        json_decref(hmond.uuid_js);
        hmond.uuid_js = nullptr;
    }
    std::vector<std::string> peers()
    {
        std::vector<std::string> out;
        const char *uuid;
        json_t *peer;
        // Jansson walks an object in insertion order, so the expected lists in the test name the
        // peers in the order they were learnt.
        json_object_foreach(hmond.peers_js, uuid, peer) {
            out.push_back(uuid);
        }
        return out;
    }
    hmond_pinger_t pingers_[2] = {};
};

TEST_F(PeerTable, HoldsOnlyWhatThePingersLearntAtMostOnePerPinger)
{
    EXPECT_FALSE(peer_is_known(&hmond, "X"));
    json_t *x = peer_learnt_by_pinger(&pingers_[0], "X");
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(x, "UUID")), "X");
    // The table's own object is returned, not a copy, and the reference is borrowed: the test does
    // not decref it.
    EXPECT_EQ(peer_for_uuid(&hmond, "X"), x);
    EXPECT_TRUE(peer_is_known(&hmond, "X"));
    EXPECT_FALSE(peer_is_known(&hmond, "own-uuid"));

    // Both pingers reach X; the first one's target then answers as Y.
    peer_learnt_by_pinger(&pingers_[1], "X");
    // Pinger 0 moves from X to Y, but X stays because pinger 1 still reaches it. An entry goes
    // only with its last pinger, which happens to X when pinger 1 learns Z.
    peer_learnt_by_pinger(&pingers_[0], "Y");
    EXPECT_EQ(peers(), (std::vector<std::string>{"X", "Y"}));
    // Nobody reaches X any more.
    peer_learnt_by_pinger(&pingers_[1], "Z");
    EXPECT_EQ(peers(), (std::vector<std::string>{"Y", "Z"}));
    EXPECT_FALSE(peer_is_known(&hmond, "X"));

    // A target answering with a new UUID every time never grows the table.
    for (int i = 0; i < 50; i++)
        peer_learnt_by_pinger(&pingers_[0], ("random-" + std::to_string(i)).c_str());
    // Each new UUID displaces the one pinger 0 had before, starting with Y, so only the last of
    // the 50 is left. Z belongs to pinger 1 and comes first because it was added earlier.
    EXPECT_EQ(peers(), (std::vector<std::string>{"Z", "random-49"}));
}

} // namespace
