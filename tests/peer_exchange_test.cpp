// Peer exchange end to end: two daemons on two loopback addresses, each
// naming the other in "peerAddrs", exchange their test snapshots, list each
// other as peers, notice a restart and send again; requests that merely
// claim to come from a peer, and malformed snapshots, change nothing; a
// peer whose answers come late, also across its restart, leaves nothing
// behind. A canned stand-in peer shows the wire form of pings and transfers
// and plays a peer that fails, answers garbage, late or never.

#include <gtest/gtest.h>
#include <jansson.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "hmon_test.h"

using namespace hmon_test;

namespace {

struct json_holder {
    json_t *j = nullptr;
    json_holder() = default;
    explicit json_holder(json_t *js) : j(js) {}
    ~json_holder() { json_decref(j); }
    json_holder(const json_holder &) = delete;
    json_holder &operator=(const json_holder &) = delete;
    json_t **out()
    {
        json_decref(j);
        j = nullptr;
        return &j;
    }
    json_t *response() const { return json_object_get(j, "response"); }
};

json_t *parse(const std::string &text)
{
    json_error_t error;
    json_t *js = json_loads(text.c_str(), 0, &error);
    EXPECT_NE(js, nullptr) << error.text << " in " << text;
    return js;
}

std::string text_of(json_t *js)
{
    const char *s = json_string_value(js);
    return s != nullptr ? s : "";
}

const std::vector<std::string> daemon_args = {"-v", "-w", "4", "-P", build_path("tests/plugins")};

// A daemon with the test plug-ins, one test object, and the given peers.
void prepare(Daemon &d, const std::vector<std::string> &peers, bool with_peer_addrs = true)
{
    std::string config = "{\"bindAddrs\": [\"" + d.address() + "\"]";
    if (with_peer_addrs) {
        config += ", \"peerAddrs\": [";
        for (size_t i = 0; i < peers.size(); i++)
            config += (i > 0 ? ", \"" : "\"") + peers[i] + "\"";
        config += "]";
    }
    d.root().write("etc/hmond_config.json", config + "}", 0600);
    d.root().write("platform/testobject.json", R"({"objects": [{"serial": 1, "location": "bay 1", "slot": "s1"}]})");
}

std::string uuid_of(const Daemon &d)
{
    json_holder config(d.config());
    return text_of(json_object_get(config.j, "hmondUUID"));
}

std::vector<std::string> peers_of(const Daemon &d)
{
    json_holder r;
    std::vector<std::string> out;
    if (d.exec("listPeers", "", false, r.out()) != 0)
        return {"(listPeers failed)"};
    size_t i;
    json_t *uuid;
    json_array_foreach(r.response(), i, uuid) {
        out.push_back(text_of(uuid));
    }
    return out;
}

// The UUID of the TestObject snapshot a daemon holds as the machine's
// latest (machine "" is its own); mode 1 makes a new one first.
std::string latest_snapshot(const Daemon &d, const std::string &machine = "", int mode = 0)
{
    static int probes = 0;
    std::string owner = "probe-" + std::to_string(++probes);
    std::string params = "ownerUUID=" + owner + ", mode=" + std::to_string(mode) + ", timeout=20";
    if (!machine.empty())
        params += ", machineUUID=" + machine;
    json_holder r;
    if (d.exec("testHoldTestObject", params, false, r.out(), nullptr, "none", 30000) != 0)
        return "";
    std::string uuid = text_of(json_object_get(r.response(), "snapshotUUID"));
    std::string release = "snapshotUUID=" + uuid + ", ownerUUID=" + owner;
    if (!machine.empty())
        release += ", machineUUID=" + machine;
    EXPECT_EQ(d.exec("testReleaseTestObject", release), 0);
    return uuid;
}

std::string imported(const std::string &snapshot, const std::string &machine)
{
    return "Imported TestObject snapshot " + snapshot + " for machine " + machine;
}

// Two daemons, each naming the other as its peer.
class PeerPair : public ::testing::Test {
protected:
    Daemon a{"", test_address()};
    Daemon b{"", test_address(1)};
    std::string a_uuid, b_uuid;

    void SetUp() override
    {
        prepare(a, {b.address()});
        prepare(b, {a.address()});
        ASSERT_TRUE(a.start(daemon_args)) << a.output();
        ASSERT_TRUE(b.start(daemon_args)) << b.output();
        a_uuid = uuid_of(a);
        b_uuid = uuid_of(b);
        ASSERT_FALSE(a_uuid.empty());
        ASSERT_NE(a_uuid, b_uuid);
    }

    void wait_for_pairing()
    {
        auto paired = [&] {
            return peers_of(a) == std::vector<std::string>{b_uuid} && peers_of(b) == std::vector<std::string>{a_uuid};
        };
        ASSERT_TRUE(wait_until(paired, 30000ms))
            << "A lists " << testing::PrintToString(peers_of(a)) << ", B lists " << testing::PrintToString(peers_of(b))
            << "\nA:\n"
            << a.output() << "\nB:\n"
            << b.output();
    }
};

TEST_F(PeerPair, ExchangeSnapshotsAndSendAgainAfterARestart)
{
    wait_for_pairing();

    // Each side imports the other's snapshot and answers for that machine.
    std::string a_snap = latest_snapshot(a), b_snap = latest_snapshot(b);
    ASSERT_FALSE(a_snap.empty());
    ASSERT_TRUE(b.child().wait_for_output(imported(a_snap, a_uuid), 20000ms)) << b.output();
    ASSERT_TRUE(a.child().wait_for_output(imported(b_snap, b_uuid), 20000ms)) << a.output();
    EXPECT_EQ(latest_snapshot(b, a_uuid), a_snap);
    EXPECT_EQ(latest_snapshot(a, b_uuid), b_snap);
    EXPECT_TRUE(a.child().wait_for_output("Exported TestObject snapshot " + a_snap + " for machine " + a_uuid));

    // The peer record carries both directions of pinging.
    json_holder r;
    ASSERT_EQ(a.exec("getPeer", "peerUUID=" + b_uuid, false, r.out()), 0);
    EXPECT_EQ(text_of(json_object_get(r.response(), "UUID")), b_uuid);
    for (const char *member : {"lastPingSent", "machineName", "startTime", "lastPingReceived"})
        EXPECT_TRUE(json_is_string(json_object_get(r.response(), member))) << member;
    ASSERT_EQ(a.exec("getPeer", "", false, r.out()), 0);
    EXPECT_EQ(json_object_size(r.response()), 1u);
    EXPECT_NE(json_object_get(r.response(), b_uuid.c_str()), nullptr);

    // A new snapshot goes across too.
    std::string a_new = latest_snapshot(a, "", 1);
    ASSERT_FALSE(a_new.empty());
    ASSERT_NE(a_new, a_snap);
    ASSERT_TRUE(b.child().wait_for_output(imported(a_new, a_uuid), 20000ms)) << b.output();
    EXPECT_EQ(latest_snapshot(b, a_uuid), a_new);

    // B restarts: A notices the new start time and sends its latest again.
    ASSERT_EQ(b.stop(), 0);
    ASSERT_TRUE(b.start(daemon_args)) << b.output();
    EXPECT_TRUE(a.child().wait_for_output("Peer node " + b_uuid + " has restarted", 30000ms)) << a.output();
    EXPECT_TRUE(b.child().wait_for_output(imported(a_new, a_uuid), 30000ms)) << b.output();
    EXPECT_TRUE(wait_until([&] { return peers_of(b) == std::vector<std::string>{a_uuid}; }, 20000ms));
    EXPECT_EQ(a.child().count_output("Peer node " + b_uuid + " has restarted"), 1u);
}

TEST_F(PeerPair, ClaimedPeersAndMalformedSnapshotsChangeNothing)
{
    wait_for_pairing();
    std::string a_snap = latest_snapshot(a);
    ASSERT_TRUE(b.child().wait_for_output(imported(a_snap, a_uuid), 20000ms)) << b.output();
    const std::string valid =
        R"({"snapshotUUID": "forged-snapshot", "snapshot": {"UUIDIndex": {}}, "snapshotTimeStamp": "now",)"
        R"( "snapshotGeneration": 1})";

    // A ping from a machine B never reached is refused, but tells who answers.
    json_holder r;
    for (const std::string &stranger : {std::string("forged-machine"), b_uuid}) {
        EXPECT_EQ(b.exec("ping", "machineUUID=" + stranger + ", machineName=forger", false, r.out()), 13) << stranger;
        EXPECT_EQ(text_of(json_object_get(r.response(), "machineUUID")), b_uuid);
    }
    EXPECT_EQ(peers_of(b), std::vector<std::string>{a_uuid});
    EXPECT_EQ(b.exec("getPeer", "peerUUID=forged-machine", false, r.out()), 2);
    EXPECT_EQ(error_strings(r.j), std::vector<std::string>{"No peer with UUID forged-machine exists"});

    struct transfer_case {
        const char *what;
        std::string machine, manager;
        const char *data;  // nullptr: no data
        int error;
        const char *text;  // first error text expected, or nullptr
    };
    std::vector<transfer_case> cases = {
        {"unknown machine", "forged-machine", "TestObject", valid.c_str(), 13, nullptr},
        {"this machine", b_uuid, "TestObject", valid.c_str(), 13, nullptr},
        {"no data", a_uuid, "TestObject", nullptr, 22, "Missing data key in request data"},
        {"no generation", a_uuid, "TestObject",
         R"({"snapshotUUID": "x", "snapshot": {"UUIDIndex": {}}, "snapshotTimeStamp": "now"})", 22,
         "Missing snapshotGeneration key in request data"},
        {"snapshot not an object", a_uuid, "TestObject",
         R"({"snapshotUUID": "x", "snapshot": [], "snapshotTimeStamp": "now", "snapshotGeneration": 1})", 22, nullptr},
        {"no UUIDIndex", a_uuid, "TestObject",
         R"({"snapshotUUID": "x", "snapshot": {"serialIndex": {}}, "snapshotTimeStamp": "now",)"
         R"( "snapshotGeneration": 1})",
         22, nullptr},
        {"object without UUID", a_uuid, "TestObject",
         R"({"snapshotUUID": "x", "snapshot": {"UUIDIndex": {"u": {"serial": 1}}}, "snapshotTimeStamp": "now",
             "snapshotGeneration": 1})",
         22, nullptr},
        {"generation a text", a_uuid, "TestObject",
         R"({"snapshotUUID": "x", "snapshot": {"UUIDIndex": {}}, "snapshotTimeStamp": "now",)"
         R"( "snapshotGeneration": "1"})",
         22, nullptr},
    };
    for (const auto &c : cases) {
        json_holder data(c.data != nullptr ? parse(c.data) : nullptr);
        int rc = b.exec("transferSnapshot", "machineUUID=" + c.machine + ", snapshotName=" + c.manager, false, r.out(),
                        data.j, "deflate");
        EXPECT_EQ(rc, c.error) << c.what;
        if (c.text != nullptr) {
            EXPECT_EQ(error_strings(r.j), std::vector<std::string>{c.text}) << c.what;
        }
    }
    EXPECT_EQ(b.child().count_output("Imported TestObject snapshot forged-snapshot"), 0u);
    EXPECT_EQ(b.child().count_output("Imported TestObject snapshot x "), 0u);
    EXPECT_EQ(latest_snapshot(b, a_uuid), a_snap) << "the store still holds the peer's real snapshot";

    // From a peer, a manager that is not loaded here is not an error.
    json_holder data(parse(valid));
    EXPECT_EQ(b.exec("transferSnapshot", "machineUUID=" + a_uuid + ", snapshotName=NoSuchManager", false, r.out(),
                     data.j, "deflate"),
              0);
    EXPECT_TRUE(b.child().wait_for_output("Unknown snapshot manager NoSuchManager"));
    EXPECT_EQ(peers_of(b), std::vector<std::string>{a_uuid});
}

// Client traffic on a daemon while its peer stops answering for a while:
// a parked wait ended by a refresh, a system event, plain commands.
class ClientTraffic {
public:
    explicit ClientTraffic(Daemon &d) : d_(d), thread_([this] { loop(); }) {}
    ~ClientTraffic()
    {
        done_ = true;
        thread_.join();
    }
    ClientTraffic(const ClientTraffic &) = delete;
    ClientTraffic &operator=(const ClientTraffic &) = delete;

private:
    void loop()
    {
        while (!done_) {
            std::thread wait([this] { d_.exec("getTestObjectSummary", "waitForUpdate=true, timeout=10"); });
            d_.exec("getTestObjectSummary", "refreshCache=true");
            wait.join();
            run({build_path("bin/simctl"), "sysevent", "EC_test", "ESC_test"}, {{"PLATFORM_ROOT", d_.root().path()}});
            d_.exec("listPeers");
            d_.exec("getInfo");
        }
    }

    Daemon &d_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// B stops answering while A's pings wait for it, so that its answers come
// after A gave up on them: once when B goes on, once after B restarted. An
// answer nobody waits for is freed when A reads it, and is never a reason
// to send anything again: A's SIGTERM ends it with 0 under the leak check.
TEST(PeerRestart, LateAnswersOfARestartedPeerAreFreed)
{
    Daemon a{"", test_address()};
    Daemon b{"", test_address(1)};
    prepare(a, {b.address()});
    prepare(b, {a.address()});
    a.root().write("platform/testobject.json", R"({"objects": [{"serial": 1, "slot": "s1"}], "sysevDelay": 0})");
    std::vector<std::string> a_args = daemon_args;
    a_args.insert(a_args.end(), {"-d", "Client|Transfer"});
    ASSERT_TRUE(a.start(a_args)) << a.output();
    ASSERT_TRUE(b.start(daemon_args)) << b.output();
    std::string b_uuid = uuid_of(b);
    ASSERT_TRUE(wait_until([&] { return peers_of(a) == std::vector<std::string>{b_uuid}; }, 30000ms)) << a.output();

    const std::string finished = "Finished transfers for", unanswered = "No answer to ping request";
    const std::string dropped = "that does not answer this ping request";
    auto traffic = std::make_unique<ClientTraffic>(a);
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "B restarted" : "B goes on");
        // B stops while A's pinger waits for its next ping, not in the middle of a transfer.
        size_t done = a.child().count_output(finished);
        ASSERT_TRUE(wait_until([&] { return a.child().count_output(finished) > done; }, 20000ms)) << a.output();
        size_t seen = a.child().count_output(unanswered), drops = a.child().count_output(dropped);
        b.child().signal(SIGSTOP);
        EXPECT_TRUE(wait_until([&] { return a.child().count_output(unanswered) > seen; }, 20000ms)) << a.output();
        if (!restart) {
            b.child().signal(SIGCONT);
            // B answers the ping it missed; A reads that answer at its next ping.
            EXPECT_TRUE(wait_until([&] { return a.child().count_output(dropped) > drops; }, 20000ms)) << a.output();
            continue;
        }
        b.child().signal(SIGTERM);
        b.child().signal(SIGCONT);
        ASSERT_EQ(b.child().wait_exit(30000ms), std::optional<int>(0)) << b.output();
        ASSERT_TRUE(b.start(daemon_args)) << b.output();
        EXPECT_TRUE(a.child().wait_for_output("Peer node " + b_uuid + " has restarted", 30000ms)) << a.output();
    }
    traffic.reset();
    EXPECT_TRUE(wait_until([&] { return peers_of(b) == std::vector<std::string>{uuid_of(a)}; }, 20000ms));
    EXPECT_EQ(a.stop(), 0) << a.output();
}

TEST(PeerLimits, SnapshotTooLargeForThePeerIsDroppedAndTheRestGoesOn)
{
    Daemon a{"", test_address()};
    Daemon b{"", test_address(1)};
    prepare(a, {b.address()});
    prepare(b, {a.address()});
    // Objects carrying text that does not compress: far beyond B's 4096 bytes.
    std::mt19937 random(7);
    std::string objects;
    for (int i = 0; i < 3; i++) {
        std::string blob;
        for (int j = 0; j < 12000; j++)
            blob += "0123456789abcdef"[random() % 16];
        objects += (i > 0 ? ", " : "") + std::string("{\"serial\": ") + std::to_string(i) + ", \"blob\": \"" + blob +
                   "\"}";
    }
    a.root().write("platform/testobject.json", "{\"objects\": [" + objects + "]}");
    ASSERT_TRUE(a.start(daemon_args)) << a.output();
    std::vector<std::string> small = daemon_args;
    small.insert(small.end(), {"-m", "4096"});
    ASSERT_TRUE(b.start(small)) << b.output();

    std::string a_uuid = uuid_of(a);
    std::string big = latest_snapshot(a);
    ASSERT_TRUE(a.child().wait_for_output("Dropped TestObject snapshot " + big, 30000ms)) << a.output();
    // The manager behind it in the queue still gets through.
    ASSERT_TRUE(b.child().wait_for_output("Imported TestDependent snapshot", 20000ms)) << b.output();
    EXPECT_NE(b.output().find("for machine " + a_uuid), std::string::npos);
    EXPECT_EQ(b.child().count_output("Imported TestObject snapshot " + big), 0u);
    EXPECT_EQ(peers_of(b), std::vector<std::string>{a_uuid}) << "both keep serving";
    EXPECT_EQ(peers_of(a), std::vector<std::string>{uuid_of(b)});
}

// One daemon whose peers are absent or itself.
struct single_case {
    const char *what;
    bool with_peer_addrs;
    bool own_address;  // "peerAddrs" holds only the daemon's own address
    bool says_none_configured;
};

TEST(PeerConfig, OwnAddressesAreNoPeers)
{
    for (const single_case &c : {single_case{"no peerAddrs", false, false, true},
                                 single_case{"only its own address", true, true, false}}) {
        Daemon d("", test_address(c.own_address ? 2 : 3));
        prepare(d, c.own_address ? std::vector<std::string>{d.address()} : std::vector<std::string>{},
                c.with_peer_addrs);
        ASSERT_TRUE(d.start(daemon_args)) << d.output();
        EXPECT_EQ(d.output().find("No ping targets configured") != std::string::npos, c.says_none_configured)
            << c.what;
        json_holder r;
        ASSERT_EQ(d.exec("getInfo", "property=nPingers", false, r.out()), 0) << c.what;
        EXPECT_EQ(json_integer_value(r.response()), 0) << c.what;
        EXPECT_TRUE(peers_of(d).empty()) << c.what;
        ASSERT_EQ(d.exec("getPeer", "", false, r.out()), 0) << c.what;
        EXPECT_TRUE(json_is_object(r.response()) && json_object_size(r.response()) == 0) << c.what;
        EXPECT_EQ(d.stop(), 0) << c.what;
    }
}

TEST(PeerConfig, HelpListsOnlyThePublicPeerCommands)
{
    Daemon d;
    ASSERT_TRUE(d.start()) << d.output();
    json_holder r;
    ASSERT_EQ(d.exec("help", "", false, r.out()), 0);
    EXPECT_NE(json_object_get(r.response(), "listPeers"), nullptr);
    EXPECT_NE(json_object_get(r.response(), "getPeer"), nullptr);
    EXPECT_EQ(json_object_get(r.response(), "ping"), nullptr);
    EXPECT_EQ(json_object_get(r.response(), "transferSnapshot"), nullptr);
}

TEST(PeerConfig, PeerThatIsDownCostsNothingAndHoldsItsQueue)
{
    Daemon d;
    prepare(d, {test_address(1)});  // nothing listens there
    ASSERT_TRUE(d.start(daemon_args)) << d.output();
    std::string snapshot = latest_snapshot(d);
    json_holder r;
    ASSERT_TRUE(wait_until([&] {
        if (d.exec("getInfo", "", false, r.out()) != 0)
            return false;
        json_t *pingers = json_object_get(r.response(), "pingers");
        const char *uuid;
        json_t *p;
        json_object_foreach(pingers, uuid, p) {
            bool queued = false;
            size_t i;
            json_t *t;
            json_array_foreach(json_object_get(p, "pendingTransfers"), i, t) {
                queued = queued || (text_of(json_object_get(t, "snapshotType")) == "TestObject" &&
                                    text_of(json_object_get(t, "snapshotUUID")) == snapshot);
            }
            return queued && text_of(json_object_get(p, "targetURL")) == "tcp://[" + test_address(1) + "]:5555" &&
                   json_is_object(json_object_get(p, "threadStats"));
        }
        return false;
    })) << d.output();
    EXPECT_EQ(json_integer_value(json_object_get(r.response(), "nPingers")), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stop(), 0) << d.output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the pinger must not hold up the shutdown";
}

// A daemon whose one peer is hmond_canned with the given answers.
class CannedPeer : public ::testing::Test {
protected:
    Daemon d;
    std::unique_ptr<Child> peer;

    void start(const std::string &answers, const std::vector<std::string> &extra_args = {})
    {
        d.root().write("canned.json", answers);
        peer = std::make_unique<Child>(
            std::vector<std::string>{build_path("tests/hmond_canned"), test_address(1), d.root().at("canned.json")});
        ASSERT_TRUE(peer->wait_for_output("hmond_canned ready")) << peer->output();
        prepare(d, {test_address(1)});
        std::vector<std::string> args = daemon_args;
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        ASSERT_TRUE(d.start(args)) << d.output();
    }

    // A peer that answers pings as ping says (and getInfo's maxMessageSize
    // with max_msgsz): once it has written `answered` answers and received
    // `pings` pings, the daemon has no peer and has sent no transfer, still
    // serves its clients, and its SIGTERM ends it with 0 (no leak) at once.
    struct bad_peer {
        const char *what;
        const char *max_msgsz;
        const char *ping;
        const char *logged = nullptr;  // what the daemon says of a failed ping
        std::vector<std::string> daemon_args = {};
        size_t answered = 0;
        size_t pings = 2;
    };

    void expect_no_peer(const bad_peer &c)
    {
        SCOPED_TRACE(c.what);
        start(std::string("{\"getInfo\": {\"response\": ") + c.max_msgsz + "}, \"ping\": " + c.ping +
                  R"(, "transferSnapshot": {}})",
              c.daemon_args);
        ASSERT_TRUE(wait_until(
            [&] { return peer->count_output("answered ping") >= c.answered && requests("ping").size() >= c.pings; },
            30000ms))
            << d.output() << peer->output();
        if (c.logged != nullptr) {
            EXPECT_TRUE(d.child().wait_for_output(c.logged, 20000ms)) << d.output();
        }
        EXPECT_TRUE(peers_of(d).empty());
        EXPECT_TRUE(requests("transferSnapshot").empty());
        json_holder r;
        EXPECT_EQ(d.exec("getInfo", "property=nPingers", false, r.out()), 0) << "the daemon keeps serving";
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(d.stop(), 0) << d.output();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
        peer.reset();
    }

    using request_ptr = std::shared_ptr<json_t>;

    // The requests the peer received with command cmd, in order.
    std::vector<request_ptr> requests(const std::string &cmd)
    {
        std::vector<request_ptr> out;
        std::string text = peer->output();
        size_t pos = 0;
        while ((pos = text.find("request {", pos)) != std::string::npos) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                break;  // a line still being written
            request_ptr js(json_loads(text.substr(pos + 8, end - pos - 8).c_str(), 0, nullptr), json_decref);
            pos = end;
            if (text_of(json_object_get(json_object_get(js.get(), "args"), "cmd")) == cmd)
                out.push_back(js);
        }
        return out;
    }

    // TestObject snapshot UUIDs sent so far, in order.
    std::vector<std::string> transfers()
    {
        std::vector<std::string> out;
        for (const request_ptr &req : requests("transferSnapshot"))
            if (text_of(json_object_get(json_object_get(req.get(), "args"), "snapshotName")) == "TestObject")
                out.push_back(text_of(json_object_get(json_object_get(req.get(), "data"), "snapshotUUID")));
        return out;
    }
};

const char *identity = R"("ping": {"response": {"machineUUID": "canned-machine", "machineName": "canned",
                                                 "machineStartTime": "2026-01-01T00:00:00.000000+0000"}})";

TEST_F(CannedPeer, PingAndTransferOnTheWire)
{
    start(std::string("{\"getInfo\": {\"response\": 1048576}, ") + identity + R"(, "transferSnapshot": {}})");
    std::string snapshot = latest_snapshot(d);
    ASSERT_TRUE(wait_until([&] { return !transfers().empty(); }, 20000ms)) << d.output() << peer->output();

    auto pings = requests("ping");
    ASSERT_FALSE(pings.empty());
    json_t *ping = json_object_get(pings.front().get(), "args");
    EXPECT_EQ(text_of(json_object_get(ping, "machineUUID")), uuid_of(d));
    EXPECT_TRUE(json_is_string(json_object_get(ping, "machineName")));
    EXPECT_EQ(text_of(json_object_get(ping, "compression")), "none");
    EXPECT_EQ(json_integer_value(json_object_get(ping, "dataSize")), 0);
    EXPECT_EQ(json_object_get(ping, "authority"), nullptr);

    request_ptr sent;
    for (const request_ptr &req : requests("transferSnapshot"))
        if (text_of(json_object_get(json_object_get(req.get(), "args"), "snapshotName")) == "TestObject")
            sent = req;
    ASSERT_TRUE(sent);
    json_t *transfer = sent.get();
    json_t *args = json_object_get(transfer, "args");
    EXPECT_EQ(text_of(json_object_get(args, "machineUUID")), uuid_of(d));
    EXPECT_EQ(text_of(json_object_get(args, "compression")), "deflate");
    EXPECT_EQ(json_object_get(args, "authority"), nullptr);
    json_t *data = json_object_get(transfer, "data");
    EXPECT_EQ(text_of(json_object_get(data, "snapshotUUID")), snapshot);
    EXPECT_TRUE(json_is_string(json_object_get(data, "snapshotTimeStamp")));
    EXPECT_TRUE(json_is_integer(json_object_get(data, "snapshotGeneration")));
    EXPECT_EQ(json_object_size(json_object_get(json_object_get(data, "snapshot"), "UUIDIndex")), 1u);

    EXPECT_TRUE(d.child().wait_for_output("Exported TestObject snapshot " + snapshot + " for machine " + uuid_of(d)));
    EXPECT_EQ(peers_of(d), std::vector<std::string>{"canned-machine"});
    json_holder r;
    ASSERT_EQ(d.exec("getPeer", "peerUUID=canned-machine", false, r.out()), 0);
    EXPECT_EQ(text_of(json_object_get(r.response(), "machineName")), "canned");
    EXPECT_EQ(text_of(json_object_get(r.response(), "startTime")), "2026-01-01T00:00:00.000000+0000");
    EXPECT_TRUE(json_is_string(json_object_get(r.response(), "lastPingSent")));
    EXPECT_EQ(json_object_get(r.response(), "lastPingReceived"), nullptr);
}

TEST_F(CannedPeer, FailedTransferIsRetriedWithTheNewestSnapshot)
{
    start(std::string("{\"getInfo\": {\"response\": 1048576}, ") + identity +
          R"(, "transferSnapshot": {"errors": [{"errorCode": 12, "errorString": "Out of memory"}]}})");
    std::string first = latest_snapshot(d);
    ASSERT_TRUE(wait_until([&] { return transfers().size() >= 2; }, 30000ms)) << d.output();
    EXPECT_EQ(transfers()[0], first);
    EXPECT_EQ(transfers()[1], first) << "retried after the next ping";

    std::string newer = latest_snapshot(d, "", 1);
    ASSERT_NE(newer, first);
    ASSERT_TRUE(wait_until([&] { return transfers().back() == newer; }, 30000ms)) << d.output();
    size_t at = transfers().size();
    ASSERT_TRUE(wait_until([&] { return transfers().size() >= at + 1; }, 30000ms));
    EXPECT_EQ(transfers().back(), newer) << "the older snapshot is never sent again";
}

TEST_F(CannedPeer, TransferThePeerCanNeverTakeIsDropped)
{
    start(std::string("{\"getInfo\": {\"response\": 1048576}, ") + identity +
          R"(, "transferSnapshot": {"errors": [{"errorCode": 22, "errorString": "Malformed"}]}})");
    std::string snapshot = latest_snapshot(d);
    ASSERT_TRUE(d.child().wait_for_output("Dropped TestObject snapshot " + snapshot, 20000ms)) << d.output();
    size_t pings = requests("ping").size();
    ASSERT_TRUE(wait_until([&] { return requests("ping").size() >= pings + 2; }, 20000ms));
    EXPECT_EQ(transfers(), std::vector<std::string>{snapshot});
}

TEST_F(CannedPeer, PeerAnsweringBadlyIsNoPeer)
{
    const char *broke = "the connection broke before the answer came (the peer went away, or answered more than "
                        "1048576 bytes)";
    for (const bad_peer &c :
         {bad_peer{"garbage", "1048576", R"({"raw": "HMONDP garbage"})"},
          bad_peer{"silent", "1048576", R"({"silent": true})"},
          bad_peer{"wrong types", "1048576",
                   R"({"response": {"machineUUID": 5, "machineName": "x", "machineStartTime": "t"}})"},
          bad_peer{"refusing without identity", "1048576", R"({"errors": [{"errorCode": 13, "errorString": "No"}]})"},
          // The daemon's own limit stands: the frame is refused before anything is allocated for it.
          bad_peer{"no limit claimed, then an answer of 2^40 bytes", "-1", R"({"frameLength": 1099511627776})", broke},
          // Neither side has a limit: the daemon still bounds what it takes from its peer.
          bad_peer{"no limit on either side, then an answer of 2^40 bytes", "-1", R"({"frameLength": 1099511627776})",
                   broke, {"-m", "-1"}},
          // Each ping gets half a frame: the next ping's frame completes it
          // with garbage, and what is left of it is read as a length.
          bad_peer{"garbled: half of each answer's frame", "1048576",
                   R"({"response": {"machineUUID": "canned-machine", "machineName": "canned",
                                    "machineStartTime": "t"}, "halfFrame": true})",
                   broke}})
        expect_no_peer(c);
}

TEST_F(CannedPeer, PeerAnsweringLateIsNoPeer)
{
    // Well-formed answers that nobody waits for any more: each is dropped
    // and freed when the next ping reads it, never taken for that ping's.
    const std::string answer = R"({"response": {"machineUUID": "canned-machine", "machineName": "canned",
                                                "machineStartTime": "t"}, "delayMs": )";
    const std::string after_time_out = answer + "1500}", after_next_ping = answer + "5500}";
    for (const bad_peer &c : {bad_peer{"after the time-out", "1048576", after_time_out.c_str(), nullptr, {}, 2, 3},
                              bad_peer{"after the next ping", "1048576", after_next_ping.c_str(), nullptr, {}, 1, 3}})
        expect_no_peer(c);
}

} // namespace
