#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::http {

// The canonical form of a field name: first letter and every letter after a
// hyphen upper case, the others lower case. A name with a byte that is not a
// token character is returned unchanged.
std::string CanonicalKey(std::string_view name);

// Header fields: canonical name to its values in order of arrival; fields keep
// the order in which they first appeared.
class Header {
 public:
  using Field = std::pair<std::string, std::vector<std::string>>;

  // Values of the field with this name (canonicalised), or null.
  const std::vector<std::string>* Values(std::string_view name) const;
  // The first value, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field>::iterator Find(std::string_view canonical);
  std::vector<Field>::const_iterator Find(std::string_view canonical) const;
  std::vector<Field> fields_;
};

}  // namespace vantrel::http
