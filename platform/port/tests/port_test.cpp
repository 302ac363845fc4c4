// Event ports: user events in order, timer expiries with their user
// pointers, re-arming and deleting timers, time-outs and signals.

#include "plat_port.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Closes the port when the test scope ends, including the early return of a failed ASSERT. If
// port_create() gave -1, port_close() finds no such port and just returns -1.
struct PortHolder {
    int port = port_create();
    ~PortHolder() { port_close(port); }
};

// Splits the count because tv_nsec must stay below one second: 5000 gives {5, 0}, 50 gives {0,
// 50000000}.
timespec ms(long n)
{
    return timespec{n / 1000, (n % 1000) * 1000000L};
}

// A setting for port_timer_settime(); with the default interval of 0 the timer fires once. A first
// argument of 0 would disarm it instead.
itimerspec after(long ms_value, long ms_interval = 0)
{
    itimerspec its = {};
    its.it_value = ms(ms_value);
    its.it_interval = ms(ms_interval);
    return its;
}

TEST(Port, UserEventsArriveInOrderFromOtherThreads)
{
    PortHolder p;
    ASSERT_GE(p.port, 0);
    int a = 1, b = 2;
    std::thread t([&] {
        ASSERT_EQ(port_send(p.port, 7, &a), 0);
        ASSERT_EQ(port_send(p.port, 8, &b), 0);
    });
    port_event_t pe;
    // Without a time limit this blocks until the thread has posted. It does not matter which side
    // runs first, since a post waits in the queue.
    ASSERT_EQ(port_get(p.port, &pe, nullptr), 0);
    EXPECT_EQ(pe.portev_source, PORT_SOURCE_USER);
    EXPECT_EQ(pe.portev_user, &a);
    EXPECT_EQ(pe.portev_events, 7);
    ASSERT_EQ(port_get(p.port, &pe, nullptr), 0);
    EXPECT_EQ(pe.portev_user, &b);
    t.join();
    // A zero timeout makes the deadline pass at once, so an empty queue is reported as ETIME
    // without blocking.
    timespec zero = {};
    EXPECT_EQ(port_get(p.port, &pe, &zero), -1);
    EXPECT_EQ(errno, ETIME);
}

TEST(Port, TimersDeliverTheirUserPointerAndCoalesceExpiries)
{
    PortHolder p;
    int one = 0, two = 0;
    port_timer_t t1, t2;
    ASSERT_EQ(port_timer_create(CLOCK_REALTIME, p.port, &one, &t1), 0);
    ASSERT_EQ(port_timer_create(CLOCK_MONOTONIC, p.port, &two, &t2), 0);
    // Only t2 is armed here; t1 is still disarmed, so the first event can only be t2's.
    itimerspec its = after(20);
    ASSERT_EQ(port_timer_settime(t2, 0, &its, nullptr), 0);
    port_event_t pe;
    timespec limit = ms(5000);
    ASSERT_EQ(port_get(p.port, &pe, &limit), 0);
    EXPECT_EQ(pe.portev_source, PORT_SOURCE_TIMER);
    EXPECT_EQ(pe.portev_user, &two);
    EXPECT_EQ(pe.portev_object, (uintptr_t)t2);

    // A periodic timer that nobody reads for a while gives one event that
    // counts the expiries.
    its = after(5, 5);
    // Expiries come at 5, 10, 15 ms and so on, about 12 during the 60 ms sleep. One read takes the
    // whole count, and the check for 5 leaves a wide margin.
    ASSERT_EQ(port_timer_settime(t1, 0, &its, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // let expiries pile up
    ASSERT_EQ(port_get(p.port, &pe, &limit), 0);
    EXPECT_EQ(pe.portev_user, &one);
    EXPECT_GE(pe.portev_events, 5);
    // An all-zero setting disarms the timer. Setting a timerfd also clears its unread count, so an
    // expiry since the last port_get() does not show up in the wait below.
    itimerspec off = {};
    ASSERT_EQ(port_timer_settime(t1, 0, &off, nullptr), 0);
    timespec short_wait = ms(50);
    EXPECT_EQ(port_get(p.port, &pe, &short_wait), -1);
    EXPECT_EQ(errno, ETIME);
    EXPECT_EQ(port_timer_delete(t1), 0);
    EXPECT_EQ(port_timer_delete(t2), 0);
    EXPECT_EQ(port_timer_delete(t2), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Port, RearmingReplacesTheSettingAndDeletedTimersAreSilent)
{
    PortHolder p;
    int user = 0;
    port_timer_t t;
    ASSERT_EQ(port_timer_create(CLOCK_REALTIME, p.port, &user, &t), 0);
    itimerspec far = after(60000);
    ASSERT_EQ(port_timer_settime(t, 0, &far, nullptr), 0);
    itimerspec near = after(10);
    itimerspec old;
    ASSERT_EQ(port_timer_settime(t, 0, &near, &old), 0);
    // The old setting reports the time left, just under 60 s, not the value first given.
    EXPECT_GT(old.it_value.tv_sec, 50);
    port_event_t pe;
    timespec limit = ms(5000);
    ASSERT_EQ(port_get(p.port, &pe, &limit), 0);
    EXPECT_EQ(pe.portev_user, &user);

    ASSERT_EQ(port_timer_settime(t, 0, &near, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // it has expired, unread
    ASSERT_EQ(port_timer_delete(t), 0);
    timespec short_wait = ms(50);
    EXPECT_EQ(port_get(p.port, &pe, &short_wait), -1);
    EXPECT_EQ(errno, ETIME);
}

std::atomic<int> handled{0};
// Without a handler, SIGUSR1 would end the process.
void on_usr1(int) { handled++; }

TEST(Port, ASignalInterruptsABlockedWait)
{
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;  // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    PortHolder p;
    // port_get() returns 0 or -1, so 1 means that the wait has not returned yet.
    std::atomic<int> result{1}, err{0};
    std::atomic<bool> waiting{false};
    std::thread t([&] {
        port_event_t pe;
        waiting = true;
        result = port_get(p.port, &pe, nullptr);
        // errno belongs to each thread, so it is copied here for the checks after the join.
        err = errno;
    });
    while (!waiting)
        std::this_thread::yield();
    // Signal until the wait has returned; one signal may land before epoll_wait.
    for (int i = 0; i < 500 && result == 1; i++) {
        // The handle stays valid until join(), even if the thread has finished. 500 rounds of 10
        // ms limit the signalling to about 5 s.
        pthread_kill(t.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EINTR);
    EXPECT_GT(handled, 0);
}

TEST(Port, UnknownPortsAndTimersAreRefused)
{
    int port = port_create();
    ASSERT_GE(port, 0);
    ASSERT_EQ(port_close(port), 0);
    port_event_t pe;
    EXPECT_EQ(port_send(port, 0, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    // The lookup of the port fails before any waiting, so the missing time limit cannot hang the
    // test.
    EXPECT_EQ(port_get(port, &pe, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(port_close(port), -1);
    port_timer_t t;
    EXPECT_EQ(port_timer_create(CLOCK_REALTIME, port, nullptr, &t), -1);
    itimerspec its = after(1);
    EXPECT_EQ(port_timer_settime(12345, 0, &its, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
