/*
 * Wraps getenv into copied optional strings; env_nonempty builds on env_var and folds an empty
 * value into unset.
 */
#include "base/env.h"

#include <cstdlib>

namespace kestrune::base {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_var(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace kestrune::base
