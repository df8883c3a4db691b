#pragma once
// A metric family as the registry sees it: a name, a help text, a type, and its samples, which it
// can render as exposition text or hand out as gathered records.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace agent_core::metrics {

enum class FamilyType { Gauge, Counter };

std::string_view type_name(FamilyType type);

struct GatheredSample {
  // Sorted by label name.
  std::vector<std::pair<std::string, std::string>> labels;
  // Integer counters are converted to a double.
  double value = 0;
};

struct GatheredFamily {
  std::string name;
  std::string help;  // unescaped
  FamilyType type = FamilyType::Gauge;
  // Sorted by label values, compared one at a time in label-name order, byte by byte.
  std::vector<GatheredSample> samples;
};

class Family {
 public:
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  FamilyType type() const { return type_; }

  virtual bool has_samples() const = 0;
  // Appends the HELP and TYPE lines and one line per sample; nothing when there is no sample.
  virtual void encode(std::string& out) const = 0;
  // Appends one record per sample, in render order.
  virtual void gather(std::vector<GatheredSample>& out) const = 0;

 protected:
  Family(std::string name, std::string help, FamilyType type);
  // "# HELP ...\n# TYPE ...\n", rendered once.
  const std::string& header() const { return header_; }

 private:
  std::string name_;
  std::string help_;
  FamilyType type_;
  std::string header_;
};

// The checks a family's descriptor must pass before the family is built: a valid metric name,
// a non-empty help text, valid and distinct label names.
Result<void> validate_descriptor(std::string_view name, std::string_view help,
                                 std::span<const std::string_view> label_names);

}  // namespace agent_core::metrics
