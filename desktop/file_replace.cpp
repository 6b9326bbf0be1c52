#include "desktop/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kestrune::desktop {
namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

tl::expected<void, std::string> failed(std::string_view step, const std::filesystem::path& path, int error) {
  return tl::unexpected(fmt::format("{} {}: {}", step, path.string(), errno_text(error)));
}

tl::expected<void, std::string> write_all(int fd, const std::filesystem::path& path, std::string_view content,
                                          bool sync) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write", path, errno);
    done += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) return failed("fsync", path, errno);
  return {};
}

// Makes the rename itself durable; a directory that cannot be opened or synced only loses
// durability of the latest write, never the file's integrity, so it is not an error.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

tl::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content,
                                             mode_t mode, bool sync) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // Left by a crash, or planted: either way it goes, and O_EXCL makes sure that whatever
  // appears there meanwhile is not opened.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return failed("remove", temporary, errno);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed("open", temporary, errno);
  auto written = write_all(fd, temporary, content, sync);
  if (::close(fd) != 0 && written) written = failed("close", temporary, errno);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = tl::unexpected(
        fmt::format("rename {} to {}: {}", temporary.string(), path.string(), errno_text(errno)));
  }
  if (!written) {
    (void)::unlink(temporary.c_str());
    return written;
  }
  if (sync) sync_directory(path.parent_path());
  return {};
}

}  // namespace kestrune::desktop
