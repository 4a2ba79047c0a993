// The unbounded channel: nothing lost or reordered per producer, and every
// way of ending a wait (value, last sender gone, close, time-out) wakes the
// consumer when it should.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "check.hpp"
#include "platform/channel.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::Channel;

struct Item {
  int producer;
  int index;
};

static void many_producers_lose_nothing() {
  auto channel = Channel<Item>::create();
  constexpr int kProducers = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([tx = channel->sender(), p] {
      for (int i = 0; i < kEach; ++i) tx.send(Item{p, i});
    });
  }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  bool ordered = true;
  std::deque<Item> batch;
  for (;;) {
    auto status = channel->receive(batch, 5s);
    if (status != Channel<Item>::Status::items) {
      CHECK(status == Channel<Item>::Status::disconnected);
      break;
    }
    for (const Item& item : batch) {
      ordered = ordered && item.index == next[item.producer];
      next[item.producer] = item.index + 1;
      ++total;
    }
    batch.clear();
  }
  for (auto& t : threads) t.join();
  CHECK(ordered);
  CHECK(total == kProducers * kEach);
}

static void waits_end_promptly() {
  {  // time-out with a live sender
    auto channel = Channel<int>::create();
    auto tx = channel->sender();
    std::deque<int> batch;
    auto t0 = Clock::now();
    CHECK(channel->receive(batch, 50ms) == Channel<int>::Status::timeout);
    CHECK(Clock::now() - t0 >= 45ms);
  }
  {  // the last sender going away wakes a long wait at once
    auto channel = Channel<int>::create();
    auto tx = std::make_unique<Channel<int>::Sender>(channel->sender());
    std::thread dropper([&] {
      std::this_thread::sleep_for(20ms);
      tx.reset();
    });
    std::deque<int> batch;
    auto t0 = Clock::now();
    CHECK(channel->receive(batch, 10s) == Channel<int>::Status::disconnected);
    CHECK(Clock::now() - t0 < 2s);
    dropper.join();
  }
  {  // values sent before the last sender left are still received
    auto channel = Channel<int>::create();
    {
      auto tx = channel->sender();
      tx.send(1);
      tx.send(2);
    }
    std::deque<int> batch;
    CHECK(channel->receive(batch, 1s) == Channel<int>::Status::items);
    CHECK(batch.size() == 2);
    batch.clear();
    CHECK(channel->receive(batch, 1s) == Channel<int>::Status::disconnected);
  }
  {  // close wakes the consumer, drops the queue and refuses later sends
    auto channel = Channel<int>::create();
    auto tx = channel->sender();
    std::thread closer([&] {
      std::this_thread::sleep_for(20ms);
      channel->close();
    });
    std::deque<int> batch;
    auto t0 = Clock::now();
    CHECK(channel->receive(batch, 10s) == Channel<int>::Status::disconnected);
    CHECK(Clock::now() - t0 < 2s);
    closer.join();
    CHECK(!tx.send(3));
    CHECK(channel->size() == 0);
  }
  {  // a send wakes a waiting consumer without waiting out its time-out
    auto channel = Channel<int>::create();
    auto tx = channel->sender();
    std::thread sender([&] {
      std::this_thread::sleep_for(20ms);
      tx.send(7);
    });
    std::deque<int> batch;
    auto t0 = Clock::now();
    CHECK(channel->receive(batch, 10s) == Channel<int>::Status::items);
    CHECK(Clock::now() - t0 < 2s);
    CHECK(batch.size() == 1 && batch.front() == 7);
    sender.join();
  }
}

int main() {
  many_producers_lose_nothing();
  waits_end_promptly();
  return native_test::finish("test_channel");
}
