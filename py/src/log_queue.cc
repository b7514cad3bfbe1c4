#include "log_queue.h"

namespace ambrel::py {

LogQueue::LogQueue(std::size_t capacity) : capacity_(capacity) {}

bool LogQueue::push(QueuedLogEvent&& event, bool wake) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= capacity_) {
      ++dropped_total_;
      ++dropped_unreported_;
      return false;
    }
    events_.push_back(std::move(event));
    pending_.store(true, std::memory_order_relaxed);
    if (!wake) return true;
    woken_ = true;
  }
  woken_cv_.notify_one();
  return true;
}

bool LogQueue::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  woken_cv_.wait_for(lock, timeout, [this] { return woken_ || stopped_; });
  woken_ = false;
  return !stopped_;
}

void LogQueue::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  woken_cv_.notify_all();
}

std::uint64_t LogQueue::take(std::vector<QueuedLogEvent>& out) {
  out.clear();
  std::lock_guard lock(mu_);
  out.swap(events_);
  pending_.store(false, std::memory_order_relaxed);
  return std::exchange(dropped_unreported_, 0);
}

std::uint64_t LogQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_total_;
}

void LogQueue::set_capacity(std::size_t capacity) {
  std::lock_guard lock(mu_);
  capacity_ = capacity;
}

}  // namespace ambrel::py
