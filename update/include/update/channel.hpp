// An unbounded first-in first-out channel between threads. The receiving end learns
// that the channel has closed when every sending end is gone and nothing is left.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace update {

namespace channel_detail {
template <class T>
struct Shared {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<T> queue;
  std::size_t senders = 0;
};
}  // namespace channel_detail

// A sending end; copies are further senders. Sending never blocks.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : shared_(std::move(s)) { attach(); }
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // False when this end was already released.
  bool send(T value) {
    if (!shared_) return false;
    {
      std::lock_guard g(shared_->lock);
      shared_->queue.push_back(std::move(value));
    }
    shared_->wake.notify_one();
    return true;
  }
  // Gives up this end now; the receiver sees the close once every sender has.
  void release() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard g(shared_->lock);
      last = --shared_->senders == 0;
    }
    if (last) shared_->wake.notify_all();
    shared_.reset();
  }

 private:
  void attach() {
    if (!shared_) return;
    std::lock_guard g(shared_->lock);
    ++shared_->senders;
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : shared_(std::move(s)) {}
  // Blocks until a value arrives (queued values first) or the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock g(shared_->lock);
    shared_->wake.wait(g, [this] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (shared_->queue.empty()) return std::nullopt;
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

 private:
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace update
