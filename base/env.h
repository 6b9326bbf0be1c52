#pragma once

#include <optional>
#include <string>

namespace kestrune::base {

// The variable's value, or nothing when it is unset. An empty value is a value.
std::optional<std::string> env_var(const char* name);

// Nothing when unset or empty: most settings treat "" like unset.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace kestrune::base
