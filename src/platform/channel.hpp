// Unbounded multi-producer, single-consumer channel.
//
// Producers never block (a watcher thread that waits on a slow Python
// consumer would let the kernel queue overflow), so the queue has no bound.
// The consumer sleeps on a condition variable and is woken by the first send,
// by the last sender going away, or by close().
//
//   auto channel = platform::Channel<Message>::create();
//   platform::Channel<Message>::Sender tx = channel->sender();   // copyable
//   tx.send(message);                     // false once the channel is closed
//   std::vector<Message> many = ...;
//   tx.send_all(many);                    // one lock for all; `many` is left empty
//   std::deque<Message> batch;
//   switch (channel->receive(batch, std::chrono::milliseconds(200))) { ... }
//   channel->close();                     // drops what is queued, wakes the consumer
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

template <class T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
 public:
  enum class Status { items, timeout, disconnected };

  // A sending end. Copies count as separate senders; when the last one is
  // destroyed the consumer is woken and sees `disconnected` once the queue
  // is empty.
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
      if (channel_) channel_->add_sender();
    }
    Sender(const Sender& other) : Sender(other.channel_) {}
    Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(channel_, other.channel_);
      return *this;
    }
    ~Sender() {
      if (channel_) channel_->drop_sender();
    }
    // False when the channel is closed (the consumer is gone): the value is
    // dropped, which is what a producer outliving its consumer wants.
    bool send(T value) const { return channel_ && channel_->push(std::move(value)); }
    // Queues every value of `values` in order under one lock (a producer
    // that reads events in batches pays one lock round per batch, not one
    // per value) and leaves `values` empty. False, with the values dropped,
    // when the channel is closed.
    bool send_all(std::vector<T>& values) const {
      if (values.empty()) return static_cast<bool>(channel_);
      bool sent = channel_ && channel_->push_all(values);
      values.clear();
      return sent;
    }
    explicit operator bool() const noexcept { return static_cast<bool>(channel_); }

   private:
    std::shared_ptr<Channel> channel_;
  };

  static std::shared_ptr<Channel> create() { return std::shared_ptr<Channel>(new Channel()); }

  Sender sender() { return Sender(this->shared_from_this()); }

  // Waits up to `timeout` for at least one value, then moves every queued
  // value to the back of `out` in arrival order. Taking the whole queue in
  // one step keeps the lock out of the consumer's per-value work.
  template <class Rep, class Period>
  Status receive(std::deque<T>& out, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return closed_ || !queue_.empty() || senders_ == 0; };
    if (!ready()) {
      if (!cv_.wait_for(lock, timeout, ready)) return Status::timeout;
    }
    if (closed_) return Status::disconnected;
    if (queue_.empty()) return Status::disconnected;  // no sender left
    if (out.empty()) {
      out.swap(queue_);
    } else {
      for (T& value : queue_) out.push_back(std::move(value));
      queue_.clear();
    }
    return Status::items;
  }

  // Ends the channel from the consumer's side: queued values are dropped,
  // later sends fail, a waiting receive returns `disconnected`.
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  Channel() = default;

  bool push(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
      // Only the first value needs a wake-up: the consumer takes the whole
      // queue at once, so later values ride along without a syscall.
      if (queue_.size() != 1) return true;
    }
    cv_.notify_one();
    return true;
  }

  bool push_all(std::vector<T>& values) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
      bool was_empty = queue_.empty();
      for (T& value : values) queue_.push_back(std::move(value));
      if (!was_empty) return true;
    }
    cv_.notify_one();
    return true;
  }

  void add_sender() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  size_t senders_ = 0;
  bool closed_ = false;
};

}  // namespace platform
