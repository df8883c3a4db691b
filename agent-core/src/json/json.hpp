#pragma once
// agent_core::json: the compact writer and the typed one-pass reader of our JSON documents.
// Types take part through codec.hpp (records declare a field table once for both directions).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace agent_core::json {

// Appends the compact JSON of `value`.
template <class T>
void append(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}

template <class T>
std::string to_string(const T& value) {
  std::string out;
  append(out, value);
  return out;
}

// Reads the whole text (one value, then only white space) into `out`. Members the text does not
// set keep what `out` held, so pass a default-constructed value unless every field is required
// (reusing a record's storage). Returns the error, or nothing on success.
template <class T>
std::optional<ReadError> read_into(std::string_view text, T& out) {
  Reader reader(text);
  try {
    Codec<T>::read(reader, out);
    reader.expect_end();
    return std::nullopt;
  } catch (detail::Failure& failure) {
    return detail::finish_failure(text, std::move(failure));
  }
}

// The same as a Result: the error's message is ReadError::text().
template <class T>
Result<T> read(std::string_view text) {
  T value{};
  if (std::optional<ReadError> error = read_into(text, value)) return error->to_error();
  return value;
}

}  // namespace agent_core::json
