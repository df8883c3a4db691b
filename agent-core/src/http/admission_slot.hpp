#pragma once
// One of a bounded few slots (a long-lived response's share of the connections, say): held for
// as long as any copy of it lives, then given back once, by the function it was made with. An
// empty slot holds nothing.
#include <functional>
#include <memory>
#include <utility>

namespace agent_core::http {

class AdmissionSlot {
 public:
  AdmissionSlot() = default;
  explicit AdmissionSlot(std::function<void()> give_back)
      : held_(std::make_shared<const Holder>(std::move(give_back))) {}

  explicit operator bool() const { return held_ != nullptr; }
  void reset() { held_.reset(); }

 private:
  struct Holder {
    explicit Holder(std::function<void()> f) : give_back(std::move(f)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
      if (give_back) give_back();
    }
    std::function<void()> give_back;
  };
  std::shared_ptr<const Holder> held_;
};

}  // namespace agent_core::http
