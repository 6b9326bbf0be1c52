#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kestrune::desktop {

// Replaces the file at `path` by `content` without following a link at either name: the data
// goes to "<path>.tmp", created afresh (a link or file already there is removed, never opened),
// which is then renamed over `path` (a link there is replaced, not written through). A desktop
// run as root with the player's HOME must not write where a planted link points. `mode` is
// filtered by the umask. With `sync`, the data and the rename reach the disk before it returns,
// so a crash leaves either the old or the new file whole. The directory must exist. The error
// names the step that failed.
tl::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content,
                                             mode_t mode, bool sync);

}  // namespace kestrune::desktop
