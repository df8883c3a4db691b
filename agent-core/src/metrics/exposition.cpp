#include "metrics/exposition.hpp"

#include <algorithm>
#include <mutex>

namespace agent_core::metrics {

std::string_view type_name(FamilyType type) {
  return type == FamilyType::Counter ? "counter" : "gauge";
}

Family::Family(std::string name, std::string help, FamilyType type)
    : name_(std::move(name)), help_(std::move(help)), type_(type) {
  header_ = "# HELP ";
  header_ += name_;
  header_ += ' ';
  append_escaped_help(header_, help_);
  header_ += "\n# TYPE ";
  header_ += name_;
  header_ += ' ';
  header_ += type_name(type_);
  header_ += '\n';
}

namespace {

bool is_name_start(char c, bool allow_colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':');
}
bool is_name_char(char c, bool allow_colon) {
  return is_name_start(c, allow_colon) || (c >= '0' && c <= '9');
}
bool is_valid_name(std::string_view s, bool allow_colon) {
  if (s.empty() || !is_name_start(s.front(), allow_colon)) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return is_name_char(c, allow_colon); });
}

template <bool Quote>
void append_escaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* replacement = nullptr;
    if (c == '\\') {
      replacement = "\\\\";
    } else if (c == '\n') {
      replacement = "\\n";
    } else if (Quote && c == '"') {
      replacement = "\\\"";
    }
    if (replacement) {
      out.append(text, start, i - start);
      out.append(replacement);
      start = i + 1;
    }
  }
  out.append(text, start, std::string_view::npos);
}

}  // namespace

void append_escaped_help(std::string& out, std::string_view text) {
  append_escaped<false>(out, text);
}
void append_escaped_label_value(std::string& out, std::string_view text) {
  append_escaped<true>(out, text);
}

Result<void> validate_descriptor(std::string_view name, std::string_view help,
                                 std::span<const std::string_view> label_names) {
  if (!is_valid_name(name, true)) {
    return Error("'" + std::string(name) + "' is not a valid metric name");
  }
  if (help.empty()) return Error("help is empty");
  for (size_t i = 0; i < label_names.size(); ++i) {
    const std::string_view label = label_names[i];
    // Names starting with "__" are reserved for the scraper's own use.
    if (!is_valid_name(label, false) || label.starts_with("__")) {
      return Error("'" + std::string(label) + "' is not a valid label name");
    }
    for (size_t j = 0; j < i; ++j) {
      if (label_names[j] == label) {
        return Error("label name '" + std::string(label) + "' is given more than once");
      }
    }
  }
  return Ok();
}

// Family pointers in name order; immutable once published.
struct Registry::Catalogue {
  std::vector<const Family*> by_name;
};

Registry::Registry() {
  publish_locked();
}

Registry::~Registry() = default;

bool Registry::add_locked(std::shared_ptr<const Family>& family) {
  auto it = std::lower_bound(
      families_.begin(), families_.end(), family->name(),
      [](const std::shared_ptr<const Family>& f, const std::string& n) { return f->name() < n; });
  if (it != families_.end() && (*it)->name() == family->name()) return false;
  families_.insert(it, std::move(family));
  return true;
}

void Registry::publish_locked() {
  auto catalogue = std::make_unique<Catalogue>();
  catalogue->by_name.reserve(families_.size());
  for (const auto& f : families_) catalogue->by_name.push_back(f.get());
  current_.store(catalogue.get(), std::memory_order_release);
  published_.push_back(std::move(catalogue));
}

Result<void> Registry::register_family(std::shared_ptr<const Family> family) {
  return register_families(std::span(&family, 1));
}

Result<void> Registry::register_families(std::span<const std::shared_ptr<const Family>> families) {
  std::lock_guard lock(mutex_);
  size_t added = 0;
  Result<void> outcome = Ok();
  for (std::shared_ptr<const Family> family : families) {
    if (!add_locked(family)) {
      outcome = Error("Duplicate metrics collector registration attempted");
      break;
    }
    ++added;
  }
  if (added > 0) publish_locked();
  return outcome;
}

std::vector<std::shared_ptr<const Family>> Registry::families() const {
  std::lock_guard lock(mutex_);
  return families_;
}

std::vector<GatheredFamily> Registry::gather() const {
  std::vector<GatheredFamily> out;
  const Catalogue& catalogue = current();
  out.reserve(catalogue.by_name.size());
  for (const Family* family : catalogue.by_name) {
    GatheredFamily gathered;
    family->gather(gathered.samples);
    // A labelled family may have gained its first child since; an empty one is left out.
    if (gathered.samples.empty()) continue;
    gathered.name = family->name();
    gathered.help = family->help();
    gathered.type = family->type();
    out.push_back(std::move(gathered));
  }
  return out;
}

void Registry::encode_into(std::string& out) const {
  // No lock: neither the catalogue nor a family's list of children needs one to be read.
  for (const Family* family : current().by_name) family->encode(out);
}

Result<std::string> Registry::encode() const {
  std::string out;
  const size_t hint = size_hint_.load(std::memory_order_relaxed);
  out.reserve(hint + 4096);
  encode_into(out);
  if (out.size() > hint) size_hint_.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace agent_core::metrics
