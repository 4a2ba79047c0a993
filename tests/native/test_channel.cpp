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

// A whole batch lands in order, interleaved with single sends from other
// producers only between batches; a closed channel refuses a batch and
// still empties the caller's vector.
static void batches_arrive_whole() {
  {
    auto channel = Channel<Item>::create();
    constexpr int kProducers = 3, kBatches = 2000, kPerBatch = 7;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([tx = channel->sender(), p] {
        std::vector<Item> batch;
        int index = 0;
        for (int b = 0; b < kBatches; ++b) {
          for (int i = 0; i < kPerBatch; ++i) batch.push_back(Item{p, index++});
          tx.send_all(batch);
          if (!batch.empty()) return;
          tx.send(Item{p, index++});
        }
      });
    }
    std::vector<int> next(kProducers, 0);
    int total = 0;
    bool ordered = true, whole = true;
    std::deque<Item> got;
    while (channel->receive(got, 5s) == Channel<Item>::Status::items) {
      for (size_t k = 0; k < got.size(); ++k) {
        const Item& item = got[k];
        ordered = ordered && item.index == next[item.producer];
        next[item.producer] = item.index + 1;
        ++total;
        // The first value of a batch is followed by the rest of it.
        if (item.index % (kPerBatch + 1) == 0) {
          for (int i = 1; i < kPerBatch; ++i) {
            whole = whole && k + i < got.size() && got[k + i].producer == item.producer &&
                    got[k + i].index == item.index + i;
          }
        }
      }
      got.clear();
    }
    for (auto& t : threads) t.join();
    CHECK(ordered);
    CHECK(whole);
    CHECK(total == kProducers * kBatches * (kPerBatch + 1));
  }
  {
    auto channel = Channel<int>::create();
    auto tx = channel->sender();
    std::vector<int> values{1, 2, 3};
    CHECK(tx.send_all(values));
    CHECK(values.empty());
    std::deque<int> got;
    CHECK(channel->receive(got, 1s) == Channel<int>::Status::items);
    CHECK(got.size() == 3 && got[0] == 1 && got[1] == 2 && got[2] == 3);
    std::vector<int> none;
    CHECK(tx.send_all(none));
    channel->close();
    values = {4, 5};
    CHECK(!tx.send_all(values));
    CHECK(values.empty());
    CHECK(channel->size() == 0);
  }
}

int main() {
  many_producers_lose_nothing();
  batches_arrive_whole();
  waits_end_promptly();
  return native_test::finish("test_channel");
}
