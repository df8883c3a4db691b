/*
 * Builds the error texts that the record and enumeration codecs raise and hands them to the
 * Reader's fail_data or fail_invalid_type. codec.hpp declares the fail_* functions here
 * [[noreturn]], so those Reader calls must not return.
 */
#include "json/codec.hpp"

namespace agent_core::json::detail {

// Text "gpu" with names cpu and cuda gives: unknown variant `gpu`, expected one of `cpu`, `cuda`.
// One name gives: expected `cpu`. With count 0 the text ends after "one of ".
std::string unknown_variant(std::string_view text, const std::string_view* names, size_t count) {
  std::string out = "unknown variant `";
  out.append(text);
  out.append("`, expected ");
  if (count == 1) {
    out.push_back('`');
    out.append(names[0]);
    out.push_back('`');
    return out;
  }
  out.append("one of ");
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

// Found 3 for Task with 5 fields gives: invalid length 3, expected struct Task with 5 elements.
// size is the field count, not array_min.
void fail_array_length(Reader& r, size_t found, std::string_view record, size_t size) {
  std::string message = "invalid length ";
  text::append_u64(message, found);
  message.append(", expected struct ");
  message.append(record);
  message.append(" with ");
  text::append_u64(message, size);
  message.append(size == 1 ? " element" : " elements");
  r.fail_data(std::move(message));
}

// The word "element" is singular only when the record has exactly one field.
void fail_array_too_long(Reader& r, std::string_view record, size_t size) {
  std::string message = "trailing characters: more values than expected for struct ";
  message.append(record);
  message.append(" with ");
  text::append_u64(message, size);
  message.append(size == 1 ? " element" : " elements");
  r.fail_data(std::move(message));
}

void fail_missing(Reader& r, std::string_view key) {
  r.fail_data("missing field `" + std::string(key) + "`");
}

void fail_duplicate(Reader& r, std::string_view key) {
  r.fail_data("duplicate field `" + std::string(key) + "`");
}

void fail_record_type(Reader& r, std::string_view record) {
  r.fail_invalid_type("struct " + std::string(record));
}

}  // namespace agent_core::json::detail
