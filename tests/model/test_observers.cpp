// The one observer registry: observers that come and go while being
// notified, on its own and as the MMIO bus and the I2C bus use it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bus/i2c_bus.h"
#include "bus_master.h"
#include "chip/stm32f103c8.h"
#include "core/mmio_bus.h"
#include "core/observers.h"

namespace tw {
namespace {

using Log = std::vector<std::string>;

// Checks what happens to a registry when its callbacks change it while it is calling them.
// Callbacks append text to a shared log, and comparing the whole log fixes the order of calls as
// well as their number. A removal takes effect at once for calls still to come, while an addition
// waits for the next event. The later tests repeat this through the two buses, which count calls,
// and through Signal, which carries several arguments.
TEST(ObserverList, AnObserverThatRemovesItselfFinishesItsCallAndHearsNothingMore) {
    ObserverList<int> list;
    Log log;
    int self = 0;
    const std::string name = "first";
    // The handle is captured by reference because add() returns it only after the lambda exists;
    // the name is captured by value, so reading it after remove() shows that the callable outlives
    // its own removal.
    self = list.add([&, name](int e) {
        list.remove(self);
        log.push_back(name + ":" + std::to_string(e));  // its captures are still alive
    });
    list.add([&](int e) { log.push_back("second:" + std::to_string(e)); });
    list.notify(1);
    list.notify(2);
    EXPECT_EQ(log, (Log{"first:1", "second:1", "second:2"}));
    EXPECT_EQ(list.size(), 1u);
}

TEST(ObserverList, OneAddedDuringANotificationHearsFromTheNextEvent) {
    ObserverList<int> list;
    Log log;
    bool added = false;
    list.add([&](int e) {
        log.push_back("a:" + std::to_string(e));
        // Without this guard the second event would add another 64 observers and the final size
        // would not be 1 + 64 = 65.
        if (added) return;
        added = true;
        // Enough to make any vector move its elements.
        for (int i = 0; i < 64; ++i)
            list.add([&, i](int ev) {
                if (i == 63) log.push_back("late:" + std::to_string(ev));
            });
    });
    list.notify(1);
    list.notify(2);
    EXPECT_EQ(log, (Log{"a:1", "a:2", "late:2"}));
    EXPECT_EQ(list.size(), 65u);
}

TEST(ObserverList, OneRemovedByAnotherDuringANotificationIsSkippedAtOnce) {
    ObserverList<int> list;
    Log log;
    int victim = 0;
    // Registered before its victim, so it runs first; in the other order the victim would log
    // event 1 before being removed.
    list.add([&](int e) {
        log.push_back("killer:" + std::to_string(e));
        list.remove(victim);
        list.remove(victim);  // twice, and a handle never given out: both harmless
        list.remove(999);
    });
    victim = list.add([&](int e) { log.push_back("victim:" + std::to_string(e)); });
    list.notify(1);
    EXPECT_EQ(log, (Log{"killer:1"}));
    EXPECT_EQ(list.size(), 1u);
}

TEST(ObserverList, ANotificationFromInsideANotificationReachesEveryoneAndRemovalsWait) {
    ObserverList<int> list;
    Log log;
    int first = 0;
    first = list.add([&](int e) {
        log.push_back("first:" + std::to_string(e));
        if (e == 1) {
            list.remove(first);
            // The nested event runs to its end before the outer one goes on, so the second
            // observer logs 10 before 1; the first, already removed, misses 10.
            list.notify(10);  // an event caused by an event
        }
    });
    list.add([&](int e) { log.push_back("second:" + std::to_string(e)); });
    list.notify(1);
    list.notify(2);
    EXPECT_EQ(log, (Log{"first:1", "second:10", "second:1", "second:2"}));
    EXPECT_TRUE(!list.empty());
}

// Both buses hand their observers to the registry: one that unsubscribes
// and subscribes a successor from inside its call.
TEST(ObserverList, TheMmioBusAndTheI2cBusLetObserversComeAndGoWhileNotified) {
    std::ostringstream text;
    Diagnostics diag(text);
    Scheduler time;
    MmioBus mmio(time, diag, kStm32f103c8.peripherals);
    I2cBus i2c(time);
    int mmio_first = 0, mmio_second = 0, i2c_first = 0, i2c_second = 0;
    int handle = 0;
    handle = mmio.add_observer([&](const RegisterAccess&) {
        ++mmio_first;
        mmio.remove_observer(handle);
        mmio.add_observer([&](const RegisterAccess&) { ++mmio_second; });
    });
    int i2c_handle = 0;
    i2c_handle = i2c.add_observer([&](const I2cEvent&) {
        ++i2c_first;
        i2c.remove_observer(i2c_handle);
        i2c.add_observer([&](const I2cEvent&) { ++i2c_second; });
    });
    diag.set_quiet(true);
    // The first read reaches the original observer, which swaps itself out; its successor hears
    // reads two and three, hence the counts 1 and 2.
    for (int i = 0; i < 3; ++i) mmio.read(0x40007000, 4);
    test::HandMaster master(i2c);
    master.start();
    master.stop();
    master.start();
    EXPECT_EQ(mmio_first, 1);
    EXPECT_EQ(mmio_second, 2);
    EXPECT_EQ(i2c_first, 1);
    EXPECT_EQ(i2c_second, 2);
    EXPECT_TRUE(mmio.observed());
}

TEST(Signal, EveryListenerHearsEachEmitWithItsArgumentsAndADisconnectedOneNothingMore) {
    Signal<int, char> signal;
    EXPECT_FALSE(signal.connected());
    Log log;
    // The char is appended as a character, not as a number: 1 and 'a' give "1a".
    const int first = signal.connect([&](int n, char c) { log.push_back("first:" + std::to_string(n) + c); });
    signal.connect([&](int n, char c) { log.push_back("second:" + std::to_string(n) + c); });
    EXPECT_EQ(signal.size(), 2u);
    signal.emit(1, 'a');
    signal.disconnect(first);
    signal.emit(2, 'b');
    EXPECT_EQ(log, (Log{"first:1a", "second:1a", "second:2b"}));
    EXPECT_TRUE(signal.connected());
}

}  // namespace
}  // namespace tw
