// Reading optional members of JSON documents that come from outside (manifests).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace plumora {

// The member under key, or nothing when the value is no object or has no such key.
inline const nlohmann::json* json_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member under key when it is a text, otherwise nothing.
inline const std::string* json_text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = json_member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace plumora
