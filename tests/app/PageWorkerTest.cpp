#include "app/PageWorker.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace imagrex {
namespace {

// A worker posts many calls, each carrying values of its own; the GUI thread
// runs every one of them itself, in the order they were posted.
TEST(GuiMailbox, CallsPostedByAWorkerRunOnTheGuiThreadInOrder) {
    constexpr int kCalls = 2000;
    GuiMailbox mailbox(nullptr);
    std::vector<int> order;
    std::vector<std::string> texts;
    bool elsewhere = false;
    const std::thread::id gui = std::this_thread::get_id();

    PageWorker worker;
    worker.start([&] {
        for (int i = 0; i < kCalls; ++i)
            mailbox.post([&, i, text = std::to_string(i)] {
                order.push_back(i);
                texts.push_back(text);
                elsewhere |= std::this_thread::get_id() != gui;
            });
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return order.size() == std::size_t(kCalls); }, 20000));
    worker.join();

    ASSERT_EQ(order.size(), std::size_t(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(order[std::size_t(i)], i);
        ASSERT_EQ(texts[std::size_t(i)], std::to_string(i));
    }
    EXPECT_FALSE(elsewhere) << "every call ran on the GUI thread";
}

// A page that goes takes its mailbox with it: what a worker posted to it and
// the GUI thread did not run yet is dropped, so no call reaches a page that
// is gone.
TEST(GuiMailbox, CallsStillWaitingWhenThePageGoesAreDropped) {
    int ran = 0;
    auto page = std::make_unique<QObject>();
    auto* mailbox = new GuiMailbox(page.get());
    std::thread worker([&] {
        for (int i = 0; i < 10; ++i) mailbox->post([&ran] { ++ran; });
    });
    worker.join();
    page.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 0);
}

} // namespace
} // namespace imagrex
