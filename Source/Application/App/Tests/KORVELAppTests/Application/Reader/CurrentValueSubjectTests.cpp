/*
 * Checks the order in which a CurrentValueSubject delivers values when its subscribers change
 * things in the middle of a delivery. A new subscriber gets the current value at once, later ones
 * come through send(), and a subscription ends when it is reset. The callbacks log what they hear,
 * so the expected lists show the exact order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "Reader/CurrentValueSubject.h"

using namespace korvel;

namespace {

class CurrentValueSubjectTest : public ::testing::Test {
protected:
    TestExecutor executor;

    template <class F>
    void onMain(F step) {
        // The step may be captured by reference because the executor runs it before this function
        // returns.
        executor.post([&] { step(); });
        executor.runUntilIdle();
    }
};

}  // namespace

TEST_F(CurrentValueSubjectTest, AValueSentDuringADeliveryReachesEverySubscriberAfterIt) {
    CurrentValueSubject<int> subject(executor, 0);
    std::vector<std::string> heard;
    onMain([&] {
        auto first = subject.subscribe([&](const int& value) {
            heard.push_back("first " + std::to_string(value));
            if (value == 1) subject.send(2);
        });
        auto second = subject.subscribe([&](const int& value) { heard.push_back("second " + std::to_string(value)); });
        // Drops the 0 that both subscribers received on joining.
        heard.clear();
        subject.send(1);
        EXPECT_EQ(subject.value(), 2);
    });
    // The 2 is sent while 1 is still being delivered and has to wait. Delivered at once, it would
    // reach the second subscriber before the 1.
    EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "second 1", "first 2", "second 2"}));
}

TEST_F(CurrentValueSubjectTest, ReleasingDuringADeliveryStopsThatSubscriberAtOnce) {
    CurrentValueSubject<int> subject(executor, 0);
    std::vector<std::string> heard;
    onMain([&] {
        // Declared before the first subscriber, whose callback captures it by reference and resets
        // it.
        CurrentValueSubject<int>::Subscription second;
        auto first = subject.subscribe([&](const int& value) {
            heard.push_back("first " + std::to_string(value));
            if (value == 1) second.reset();
        });
        second = subject.subscribe([&](const int& value) { heard.push_back("second " + std::to_string(value)); });
        subject.send(1);
        subject.send(2);
    });
    // The first subscriber is served first and releases the second, which therefore misses even
    // the 1 being delivered.
    EXPECT_EQ(heard, (std::vector<std::string>{"first 0", "second 0", "first 1", "first 2"}));
}

TEST_F(CurrentValueSubjectTest, ASubscriberJoiningDuringADeliveryGetsThatValueOnce) {
    CurrentValueSubject<int> subject(executor, 0);
    std::vector<std::string> heard;
    onMain([&] {
        // Kept outside the callback so that the subscription is still there for the 2.
        CurrentValueSubject<int>::Subscription joined;
        auto first = subject.subscribe([&](const int& value) {
            if (value == 1) {
                joined = subject.subscribe([&](const int& v) { heard.push_back("joined " + std::to_string(v)); });
            }
        });
        subject.send(1);
        subject.send(2);
    });
    // Joining hands over the current 1, and the delivery still running must not bring it a second
    // time.
    EXPECT_EQ(heard, (std::vector<std::string>{"joined 1", "joined 2"}));
}

TEST_F(CurrentValueSubjectTest, ASubscriptionMayOutliveItsSubject) {
    onMain([&] {
        // Held by pointer so that the subject can be destroyed before its subscription.
        auto subject = std::make_unique<CurrentValueSubject<int>>(executor, 0);
        auto subscription = subject->subscribe([](const int&) {});
        subject.reset();
        subscription.reset();  // ends nothing, and does not touch the gone subject
    });
}
