// An unbounded multi-producer channel between a backend's polling thread and
// a dispatcher's consumer thread.
//
// Sends never wait. The channel closes for the receiver once every sender is
// gone, and a send fails once the receiver is gone, so each side learns that
// the other has finished without any flag of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace keyboard_mouse {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone; the item is then dropped.
    bool send(T item) {
      if (!state_) return false;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->items.push_back(std::move(item));
      }
      state_->ready.notify_one();
      return true;
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      bool last;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        last = --state_->senders == 0;
      }
      // Wake the receiver so it sees the close at once, not at its time-out.
      if (last) state_->ready.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  enum class Status { item, timeout, closed };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }

    // Waits up to `timeout` for an item. Items sent before the last sender
    // left are still handed out before `closed` is reported.
    template <class Rep, class Period>
    Status receive(T& out, std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock<std::mutex> lock(state_->mutex);
      bool woke = state_->ready.wait_for(
          lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (!state_->items.empty()) {
        out = std::move(state_->items.front());
        state_->items.pop_front();
        return Status::item;
      }
      return woke ? Status::closed : Status::timeout;
    }

   private:
    std::shared_ptr<State> state_;
  };

  // A connected pair: one sender, one receiver.
  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace keyboard_mouse
