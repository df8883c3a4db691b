#include "metrics/exposition.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "text/format.hpp"

namespace agent_core::metrics {

std::string_view type_name(FamilyType type) {
  return type == FamilyType::Counter ? "counter" : "gauge";
}

Family::Family(std::string name, std::string help, FamilyType type)
    : name_(std::move(name)), help_(std::move(help)), type_(type) {
  header_ = "# HELP ";
  header_ += name_;
  header_ += ' ';
  text::append_exposition_help(header_, help_);
  header_ += "\n# TYPE ";
  header_ += name_;
  header_ += ' ';
  header_ += type_name(type_);
  header_ += '\n';
}

Result<void> validate_descriptor(std::string_view name, std::string_view help,
                                 std::span<const std::string_view> label_names) {
  if (!text::is_exposition_metric_name(name)) {
    return Error("'" + std::string(name) + "' is not a valid metric name");
  }
  if (help.empty()) return Error("help is empty");
  for (size_t i = 0; i < label_names.size(); ++i) {
    const std::string_view label = label_names[i];
    // Names starting with "__" are reserved for the scraper's own use.
    if (!text::is_exposition_label_name(label) || label.starts_with("__")) {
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
  if (added > 0) {
    publish_locked();
    changes_->note();
  }
  return outcome;
}

std::vector<std::shared_ptr<const Family>> Registry::families() const {
  std::lock_guard lock(mutex_);
  return families_;
}

std::vector<GatheredFamily> Registry::gather() const {
  std::vector<GatheredFamily> out;
  const ReadDomain::Guard guard = domain_->enter();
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
  const ReadDomain::Guard guard = domain_->enter();
  for (const Family* family : current().by_name) family->encode(out);
}

Result<std::string> Registry::encode() const {
  std::string out;
  const size_t hint = size_hint_.load(std::memory_order_relaxed);
  out.reserve(hint + 4096);
  encode_into(out);
  if (out.size() != hint) size_hint_.store(out.size(), std::memory_order_relaxed);
  return out;
}

Registry::SharedRender Registry::latest() const {
  std::lock_guard lock(latest_mutex_);
  return latest_;
}

void Registry::set_latest(SharedRender render) const {
  std::shared_ptr<const std::string> replaced;
  std::lock_guard lock(latest_mutex_);
  replaced = std::exchange(latest_.text, std::move(render.text));
  latest_.changes = render.changes;
}

Result<std::shared_ptr<const std::string>> Registry::encode_shared() const {
  // A render stamped with the count now holds every write that was done before this call.
  auto fresh = [this](const SharedRender& render) {
    return render.text && render.changes == changes_->now();
  };
  if (SharedRender latest = this->latest(); fresh(latest)) return std::move(latest.text);
  std::lock_guard lock(render_mutex_);
  // Another call may have rendered while this one waited.
  if (SharedRender latest = this->latest(); fresh(latest)) return std::move(latest.text);
  // A stale render is not handed out again, so it is not kept while the next one is made.
  set_latest({});
  SharedRender render;
  // Read before the values: a write the render misses moves the count past its stamp.
  render.changes = changes_->now();
  Result<std::string> text = encode();
  if (!text.ok()) return std::move(text).error();
  render.text = std::make_shared<const std::string>(std::move(text.value()));
  shared_renders_.fetch_add(1, std::memory_order_relaxed);
  set_latest(render);
  return std::move(render.text);
}

}  // namespace agent_core::metrics
