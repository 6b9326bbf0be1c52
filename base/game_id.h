#pragma once

#include <string>
#include <string_view>

namespace kestrune::base {

// Lower-cased: ASCII letters and the letters of the Latin, Greek and Cyrillic blocks.
std::string lower_case(std::string_view text);
// A game's id from its process name (comm): trimmed of surrounding white space and lower-cased
// (ASCII and UTF-8 letters alike). The desktop names games by it and the daemon matches started
// processes against it, so both must make it the same way.
std::string game_id_of_comm(std::string_view comm);

}  // namespace kestrune::base
