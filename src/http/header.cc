/*
 * Stores header fields in a vector in order of first appearance, with a hash index from name to
 * position once there are kIndexFrom names. Lookups and edits bring the name to canonical form
 * first, then go through Find, which compares exact bytes. Every change to the vector has to leave
 * the index either empty or matching all positions, since Find trusts a non-empty index
 * completely.
 */
#include "http/header.h"

#include <algorithm>
#include <cstddef>

namespace vantrel::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case 0x7f:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  if (IsCanonical(name)) return out;
  // The whole name is checked before any letter changes, so "bad name" comes back untouched rather
  // than half converted.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // A hyphen raises the next letter, even after another hyphen: "a--b" becomes "A--B".
    upper = c == '-';
  }
  return out;
}

std::vector<Header::Field>::iterator Header::Find(std::string_view canonical) {
  if (!index_.empty()) {
    auto it = index_.find(canonical);
    return it == index_.end() ? fields_.end()
                              : fields_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const Field& f) { return f.first == canonical; });
}

std::vector<Header::Field>::const_iterator Header::Find(std::string_view canonical) const {
  if (!index_.empty()) {
    auto it = index_.find(canonical);
    return it == index_.end() ? fields_.end()
                              : fields_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  return std::find_if(fields_.begin(), fields_.end(),
                      [&](const Field& f) { return f.first == canonical; });
}

void Header::Append(std::string key, std::string value) {
  // A header block seldom has more names than this: one allocation, not four.
  if (fields_.empty()) fields_.reserve(kTypicalNames);
  fields_.emplace_back(std::move(key), FieldValues());
  fields_.back().second.push_back(std::move(value));
  // The index is built when the 32nd name arrives and extended from then on. By now `key` has been
  // moved from, so the stored name is used.
  if (!index_.empty()) {
    index_.emplace(fields_.back().first, fields_.size() - 1);
  } else if (fields_.size() == kIndexFrom) {
    for (size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].first, i);
  }
}

void Header::Reindex() {
  index_.clear();
  if (fields_.size() < kIndexFrom) return;
  for (size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].first, i);
}

// The pointer leads into fields_: adding a new name or deleting one can invalidate it.
const FieldValues* Header::Values(FieldName name) const {
  auto it = name.canonical() ? Find(name.text()) : Find(CanonicalKey(name.text()));
  return it == fields_.end() ? nullptr : &it->second;
}

// An absent field and one whose first value is empty look the same here; Has tells them apart.
std::string_view Header::Get(FieldName name) const {
  const FieldValues* values = Values(name);
  return values && !values->empty() ? std::string_view(values->front()) : std::string_view();
}

void Header::Add(FieldName name, std::string value) {
  std::string key = name.canonical() ? std::string(name.text()) : CanonicalKey(name.text());
  auto it = Find(key);
  if (it == fields_.end()) {
    Append(std::move(key), std::move(value));
  } else {
    it->second.push_back(std::move(value));
  }
}

// An existing field keeps its place in the order and loses all its earlier values.
void Header::Set(FieldName name, std::string value) {
  std::string key = name.canonical() ? std::string(name.text()) : CanonicalKey(name.text());
  auto it = Find(key);
  if (it == fields_.end()) {
    Append(std::move(key), std::move(value));
  } else {
    it->second.clear();
    it->second.push_back(std::move(value));
  }
}

void Header::Del(FieldName name) {
  auto it = name.canonical() ? Find(name.text()) : Find(CanonicalKey(name.text()));
  if (it == fields_.end()) return;
  // This must precede the erase from fields_, after which `it` no longer refers to this field.
  // Later fields move down one: with position 5 deleted, 6 becomes 5.
  if (!index_.empty()) {
    size_t at = static_cast<size_t>(it - fields_.begin());
    index_.erase(it->first);
    for (auto& [name, position] : index_) {
      if (position > at) --position;
    }
  }
  fields_.erase(it);
  if (fields_.size() < kIndexFrom) index_.clear();
}

}  // namespace vantrel::http
