#pragma once
// How each C++ type is written and read, and the field tables that records declare once for
// both directions.
//
// A record declares, in its own namespace (found by argument-dependent lookup):
//
//   constexpr auto json_fields(json::Tag<Task>) {
//     return json::record<Task>("Task", /*array_min=*/5,
//                               json::required("id", &Task::id),
//                               json::optional("preferred_kinds", &Task::preferred_kinds),
//                               json::defaulted("retries", &Task::retries));
//   }
//
// - required: the key must be there; null is refused unless the member's codec takes it.
// - optional: a std::optional member; a missing key or null gives absent.
// - defaulted: a missing key leaves the member's default; null is refused.
// Object form: keys in any order, compared exactly; unknown keys are skipped with their value;
// a repeated known key is refused ("duplicate field `k`"); at the closing brace the first
// missing required key in declaration order is named ("missing field `k`").
// Array form: the values in declaration order, at least array_min of them and at most one per
// field; the ones left off keep their defaults. A shorter array is refused with "invalid length
// n, expected struct Task with 5 elements".
// Writing: a compact object with every key in declaration order; absent values as null.
//
// An enumeration declares its names:
//
//   constexpr auto json_enum(json::Tag<DeviceKind>) {
//     return json::enumeration<DeviceKind>("DeviceKind", {{DeviceKind::Cpu, "cpu"}, ...});
//   }
//
// and is written as its name, read from its name or from an object {"name":null}.
//
// A member needing another form names its codec: json::required<json::NullAsNaN>(...). A codec
// is a type with `static void write(std::string&, const T&)` and `static void read(Reader&, T&)`
// that reports problems through the Reader's fail_* functions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace agent_core::json {

template <class T>
struct Tag {};

template <class T, class Enable = void>
struct Codec;

// ---------------------------------------------------------------------------------------------
// Scalars

template <>
struct Codec<bool> {
  static void write(std::string& out, bool v) { append_bool(out, v); }
  static void read(Reader& r, bool& v) { v = r.read_bool("a boolean"); }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  constexpr std::string_view unsigned_names[] = {"u8", "u16", "u32", "u64"};
  constexpr std::string_view signed_names[] = {"i8", "i16", "i32", "i64"};
  constexpr size_t index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  return std::is_signed_v<T> ? signed_names[index] : unsigned_names[index];
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static_assert(sizeof(T) <= 8);
  static void write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      append_i64(out, static_cast<int64_t>(v));
    } else {
      append_u64(out, static_cast<uint64_t>(v));
    }
  }
  static void read(Reader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      v = static_cast<T>(r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       detail::integer_name<T>()));
    } else {
      v = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), detail::integer_name<T>()));
    }
  }
};

// Not-finite values are written as null; any JSON number reads.
template <>
struct Codec<double> {
  static void write(std::string& out, double v) { append_real(out, v); }
  static void read(Reader& r, double& v) { v = r.read_double("f64"); }
};

// A real that is written as null when not finite and reads null back as NaN, for readings
// where a dead sensor must not make the whole document unreadable.
struct NullAsNaN {
  static void write(std::string& out, double v) { append_real(out, v); }
  static void read(Reader& r, double& v) {
    if (r.consume_null()) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      v = r.read_double("f64");
    }
  }
};

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& v) { append_string(out, v); }
  static void read(Reader& r, std::string& v) { r.read_string(v, "a string"); }
};

// ---------------------------------------------------------------------------------------------
// Containers

template <class T, class C = Codec<T>>
struct OptionalCodec {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      C::write(out, *v);
    } else {
      append_null(out);
    }
  }
  static void read(Reader& r, std::optional<T>& v) {
    if (r.consume_null()) {
      v.reset();
      return;
    }
    C::read(r, v.emplace());
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

template <class T, class C = Codec<T>>
struct SequenceCodec {
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const T& element : v) {
      if (!first) out.push_back(',');
      first = false;
      C::write(out, element);
    }
    out.push_back(']');
  }
  static void read(Reader& r, std::vector<T>& v) {
    r.begin_array("a sequence");
    v.clear();
    for (size_t i = 0; r.next_element(i == 0); ++i) {
      T& element = v.emplace_back();
      try {
        C::read(r, element);
      } catch (detail::Failure& failure) {
        failure.add_index(i);
        throw;
      }
    }
  }
};

template <class T>
struct Codec<std::vector<T>> : SequenceCodec<T> {};

namespace detail {
// Map keys are JSON strings; integer keys are decimal text inside the quotes.
template <class K>
struct MapKey;

template <>
struct MapKey<std::string> {
  static void write(std::string& out, const std::string& k) { append_string(out, k); }
  static std::string from(Reader&, std::string_view key) { return std::string(key); }
};

template <class K>
requires(std::is_integral_v<K> && !std::is_same_v<K, bool>) struct MapKey<K> {
  static void write(std::string& out, K k) {
    out.push_back('"');
    Codec<K>::write(out, k);
    out.push_back('"');
  }
  static K from(Reader& r, std::string_view key) {
    // Plain JSON integer text: an optional "-" (signed keys only), no leading zero.
    size_t i = 0;
    bool negative = false;
    if constexpr (std::is_signed_v<K>) {
      if (!key.empty() && key[0] == '-') {
        negative = true;
        i = 1;
      }
    }
    const bool shape_ok = i < key.size() && (key[i] != '0' || key.size() == i + 1);
    uint64_t magnitude = 0;
    bool ok = shape_ok;
    for (size_t j = i; ok && j < key.size(); ++j) {
      const char c = key[j];
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const auto d = static_cast<uint64_t>(c - '0');
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) ok = false;
      magnitude = magnitude * 10 + d;
    }
    using U = std::make_unsigned_t<K>;
    const uint64_t limit =
        negative ? static_cast<uint64_t>(std::numeric_limits<K>::max()) + 1
                 : static_cast<uint64_t>(static_cast<U>(std::numeric_limits<K>::max()));
    if (!ok || magnitude > limit)
      r.fail_data("invalid value: expected key to be a number in quotes");
    if (negative)
      return static_cast<K>(magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1);
    return static_cast<K>(magnitude);
  }
};
}  // namespace detail

// A JSON object as a map; a key given twice keeps its last value.
template <class Map, class C = Codec<typename Map::mapped_type>>
struct MapCodec {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  static void write(std::string& out, const Map& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      detail::MapKey<K>::write(out, k);
      out.push_back(':');
      C::write(out, v);
    }
    out.push_back('}');
  }
  static void read(Reader& r, Map& m) {
    r.begin_object("a map");
    m.clear();
    std::string scratch;
    std::string_view key;
    for (bool first = true; r.next_key(key, scratch, first); first = false) {
      K k = detail::MapKey<K>::from(r, key);
      V value{};
      try {
        C::read(r, value);
      } catch (detail::Failure& failure) {
        failure.add_field(key);
        throw;
      }
      m.insert_or_assign(std::move(k), std::move(value));
    }
  }
};

template <class K, class V, class Cmp, class A>
struct Codec<std::map<K, V, Cmp, A>> : MapCodec<std::map<K, V, Cmp, A>> {};
template <class K, class V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> : MapCodec<std::unordered_map<K, V, H, E, A>> {};

// A JSON object held as a list of (name, value) pairs in reading order; a name given twice
// keeps its last value in the place of its first appearance.
template <class V, class C = Codec<V>>
struct PairsObject {
  using List = std::vector<std::pair<std::string, V>>;
  static void write(std::string& out, const List& pairs) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : pairs) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, k);
      out.push_back(':');
      C::write(out, v);
    }
    out.push_back('}');
  }
  static void read(Reader& r, List& pairs) {
    r.begin_object("a map");
    pairs.clear();
    std::string scratch;
    std::string_view key;
    for (bool first = true; r.next_key(key, scratch, first); first = false) {
      V value{};
      try {
        C::read(r, value);
      } catch (detail::Failure& failure) {
        failure.add_field(key);
        throw;
      }
      bool replaced = false;
      for (auto& pair : pairs) {
        if (pair.first == key) {
          pair.second = std::move(value);
          replaced = true;
          break;
        }
      }
      if (!replaced) pairs.emplace_back(std::string(key), std::move(value));
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Enumerations

template <class E, size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> values;
};

template <class E, size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name,
                                     const std::pair<E, std::string_view> (&values)[N]) {
  EnumDesc<E, N> desc{name, {}};
  for (size_t i = 0; i < N; ++i) desc.values[i] = values[i];
  return desc;
}

template <class E>
concept Enumeration = requires {
  json_enum(Tag<E>{});
};

template <class E>
inline constexpr auto enum_desc = json_enum(Tag<E>{});

namespace detail {
std::string unknown_variant(std::string_view text, const std::string_view* names, size_t count);
}

template <Enumeration E>
struct Codec<E> {
  static constexpr const auto& desc = enum_desc<E>;

  static void write(std::string& out, E v) {
    for (const auto& [value, name] : desc.values) {
      if (value == v) {
        out.push_back('"');
        out.append(name);
        out.push_back('"');
        return;
      }
    }
    append_null(out);  // a value outside the declared set has no name to write
  }

  static void read(Reader& r, E& v) {
    std::string scratch;
    const int c = r.peek();
    if (c == '"') {
      v = lookup(r, r.read_string_view(scratch, "a string"));
      return;
    }
    if (c == '{') {
      // {"Name":null}: the unit variant's object form.
      const std::string expected = "enum " + std::string(desc.name);
      r.begin_object(expected);
      std::string_view key;
      if (!r.next_key(key, scratch, true))
        r.fail_data("invalid type: empty map, expected " + expected);
      v = lookup(r, key);
      if (!r.consume_null()) r.fail_invalid_type("unit variant");
      if (r.next_key(key, scratch, false)) {
        r.fail_data("invalid length: a map with more than one key, expected " + expected);
      }
      return;
    }
    r.fail_invalid_type("enum " + std::string(desc.name));
  }

 private:
  static E lookup(Reader& r, std::string_view text) {
    for (const auto& [value, name] : desc.values) {
      if (name == text) return value;
    }
    std::array<std::string_view, desc.values.size()> names{};
    for (size_t i = 0; i < names.size(); ++i) names[i] = desc.values[i].second;
    r.fail_data(detail::unknown_variant(text, names.data(), names.size()));
  }
};

// ---------------------------------------------------------------------------------------------
// Records

enum class Presence : uint8_t { Required, Optional, Defaulted };

template <class Owner, class Member, class C>
struct Field {
  using owner = Owner;
  using member_type = Member;
  using codec = C;
  std::string_view name;
  Member Owner::*member;
  Presence presence;
};

namespace detail {
template <class C, class M>
using CodecOr = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

template <class C = void, class Owner, class Member>
constexpr Field<Owner, Member, detail::CodecOr<C, Member>> required(std::string_view name,
                                                                    Member Owner::*member) {
  return {name, member, Presence::Required};
}

template <class C = void, class Owner, class Member>
constexpr Field<Owner, Member, detail::CodecOr<C, Member>> optional(std::string_view name,
                                                                    Member Owner::*member) {
  static_assert(detail::is_optional<Member>, "an optional field is a std::optional member");
  return {name, member, Presence::Optional};
}

template <class C = void, class Owner, class Member>
constexpr Field<Owner, Member, detail::CodecOr<C, Member>> defaulted(std::string_view name,
                                                                     Member Owner::*member) {
  return {name, member, Presence::Defaulted};
}

template <class T, class... Fields>
struct RecordDesc {
  std::string_view name;
  size_t array_min;
  std::tuple<Fields...> fields;
  static constexpr size_t size = sizeof...(Fields);
};

// array_min: the fewest values the array form may hold.
template <class T, class... Fields>
constexpr RecordDesc<T, Fields...> record(std::string_view name, size_t array_min,
                                          Fields... fields) {
  static_assert((std::is_same_v<typename Fields::owner, T> && ...),
                "every field is a member of the record");
  return {name, array_min, std::tuple<Fields...>(fields...)};
}

template <class T>
concept Record = requires {
  json_fields(Tag<T>{});
};

template <class T>
inline constexpr auto record_desc = json_fields(Tag<T>{});

namespace detail {
// `,"name":` (or without the comma for the first key), built at compile time.
struct KeyText {
  char data[72] = {};
  size_t size = 0;
  constexpr std::string_view view() const { return {data, size}; }
};
constexpr KeyText key_text(std::string_view name, bool comma) {
  KeyText k;
  if (comma) k.data[k.size++] = ',';
  k.data[k.size++] = '"';
  for (char c : name) k.data[k.size++] = c;
  k.data[k.size++] = '"';
  k.data[k.size++] = ':';
  return k;
}
[[noreturn]] void fail_array_length(Reader& r, size_t found, std::string_view record, size_t size);
[[noreturn]] void fail_array_too_long(Reader& r, std::string_view record, size_t size);
[[noreturn]] void fail_missing(Reader& r, std::string_view key);
[[noreturn]] void fail_duplicate(Reader& r, std::string_view key);
[[noreturn]] void fail_record_type(Reader& r, std::string_view record);
}  // namespace detail

template <Record T>
struct Codec<T> {
  static constexpr const auto& desc = record_desc<T>;
  static constexpr size_t N = std::remove_cvref_t<decltype(desc)>::size;
  static_assert(N > 0 && N <= 64, "a record has 1 to 64 fields");
  static_assert(desc.array_min <= N);

  template <size_t I>
  static constexpr const auto& field() {
    return std::get<I>(desc.fields);
  }

  template <size_t... I>
  static constexpr bool required_fit_array(std::index_sequence<I...>) {
    return ((field<I>().presence != Presence::Required || I < desc.array_min) && ...);
  }
  static_assert(required_fit_array(std::make_index_sequence<N>{}),
                "the array form cannot leave off a required field");

  template <size_t... I>
  static constexpr std::array<detail::KeyText, N> make_keys(std::index_sequence<I...>) {
    return {detail::key_text(field<I>().name, I > 0)...};
  }
  static constexpr std::array<detail::KeyText, N> keys = make_keys(std::make_index_sequence<N>{});

  template <size_t... I>
  static constexpr std::array<std::string_view, N> make_names(std::index_sequence<I...>) {
    return {field<I>().name...};
  }
  static constexpr std::array<std::string_view, N> names =
      make_names(std::make_index_sequence<N>{});

  template <size_t... I>
  static constexpr uint64_t make_required(std::index_sequence<I...>) {
    return ((field<I>().presence == Presence::Required ? uint64_t{1} << I : 0) | ...);
  }
  static constexpr uint64_t required_mask = make_required(std::make_index_sequence<N>{});

  template <size_t I>
  static void write_field(std::string& out, const T& v) {
    constexpr const auto& f = field<I>();
    using F = std::remove_cvref_t<decltype(f)>;
    out.append(keys[I].view());
    F::codec::write(out, v.*(f.member));
  }
  template <size_t... I>
  static void write_fields(std::string& out, const T& v, std::index_sequence<I...>) {
    (write_field<I>(out, v), ...);
  }
  static void write(std::string& out, const T& v) {
    out.push_back('{');
    write_fields(out, v, std::make_index_sequence<N>{});
    out.push_back('}');
  }

  template <size_t I>
  static void read_field(Reader& r, T& v) {
    constexpr const auto& f = field<I>();
    using F = std::remove_cvref_t<decltype(f)>;
    try {
      F::codec::read(r, v.*(f.member));
    } catch (detail::Failure& failure) {
      failure.add_field(f.name);
      throw;
    }
  }
  using FieldReader = void (*)(Reader&, T&);
  template <size_t... I>
  static constexpr std::array<FieldReader, N> make_readers(std::index_sequence<I...>) {
    return {&read_field<I>...};
  }
  static constexpr std::array<FieldReader, N> readers = make_readers(std::make_index_sequence<N>{});

  static size_t find(std::string_view key, size_t hint) {
    // Documents usually list keys in declaration order: try the one after the last match.
    if (hint < N && names[hint] == key) return hint;
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == key) return i;
    }
    return N;
  }

  static void read(Reader& r, T& v) {
    const int c = r.peek();
    if (c == '{') {
      read_object(r, v);
    } else if (c == '[') {
      read_array(r, v);
    } else {
      detail::fail_record_type(r, desc.name);
    }
  }

  static void read_object(Reader& r, T& v) {
    r.begin_object({});
    uint64_t seen = 0;
    size_t hint = 0;
    std::string scratch;
    std::string_view key;
    for (bool first = true; r.next_key(key, scratch, first); first = false) {
      const size_t index = find(key, hint);
      if (index == N) {
        r.skip_value();
        continue;
      }
      const uint64_t bit = uint64_t{1} << index;
      if (seen & bit) detail::fail_duplicate(r, names[index]);
      seen |= bit;
      hint = index + 1;
      readers[index](r, v);
    }
    if (const uint64_t missing = required_mask & ~seen) {
      detail::fail_missing(r, names[static_cast<size_t>(__builtin_ctzll(missing))]);
    }
  }

  static void read_array(Reader& r, T& v) {
    r.begin_array({});
    for (size_t i = 0; i < N; ++i) {
      if (!r.next_element(i == 0)) {
        if (i < desc.array_min) detail::fail_array_length(r, i, desc.name, N);
        return;
      }
      readers[i](r, v);
    }
    if (r.next_element(false)) detail::fail_array_too_long(r, desc.name, N);
  }
};

}  // namespace agent_core::json
