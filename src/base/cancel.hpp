// The flag through which the interface asks a run to stop: shared by the
// worker, its HTTP requests and the window, set once and never cleared.
#pragma once

#include <atomic>
#include <memory>

namespace tervane {

// A shared flag that only ever goes from false to true.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_set() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace tervane
