/*
 * Keeps the count of request-body bytes held against a fixed total under one mutex; a Lease raises
 * its share with hold and gives all of it back at once with release.
 */
#include "http/body_budget.hpp"

namespace agent_core::http {

std::size_t BodyBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

bool BodyBudget::take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > total_ - used_) return false;
  used_ += bytes;
  return true;
}

void BodyBudget::give_back(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ -= bytes;
}

bool BodyBudget::Lease::hold(std::size_t bytes) {
  if (bytes <= held_) return true;
  // Only the increase is taken: a lease holding 100 that asks for 250 takes 150 more.
  if (!budget_->take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BodyBudget::Lease::release() {
  if (held_ == 0) return;
  budget_->give_back(held_);
  held_ = 0;
}

}  // namespace agent_core::http
