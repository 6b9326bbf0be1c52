/*
 * Start-up helpers for the relay: they read environment variables as UTF-8, parse addresses and
 * counts (a failure becomes a StartupError), choose the key file path, and load or create the
 * static secret. obtain_static_secret reads an existing key file. If the file is missing or short,
 * it generates a fresh secret, creates the parent directories and writes the secret owner-only
 * through store_secret. Any read or write failure falls back to a secret held only in memory and
 * logs a warning, so the key file never stops start-up.
 */
#include "relay/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/env.h"
#include "base/log.h"
#include "base/random.h"
#include "relay/logs.h"

namespace kestrune::relay {
namespace {

constexpr std::string_view kFatalRandom = "Failed to get system randomness for server key";


// Walks the string one encoded sequence at a time: the lead byte gives the length (2 to 4) and the
// top bits, and each continuation byte must be 10xxxxxx and adds six bits. Example: C3 A9 gives
// 0x03<<6 | 0x29 = 0xE9, which is at least kMin[2] = 0x80, so it passes. C0 80 decodes to 0, below
// 0x80, and fails as overlong.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond the last code point are not Unicode.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length, so entries 0 and 1 are never read.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::system_category())); }

proto::Key fresh_secret() {
  proto::Key k{};
  base::random_bytes(k, kFatalRandom);
  return k;
}

proto::Key in_memory_after(const std::string& path, const std::string& error) {
  server_log().warn("Failed to load or save key to {}: {}. Generating in-memory key.", path, error);
  return fresh_secret();
}

// Retries on EINTR and continues after partial writes. A write that returns zero is turned into
// EIO, so the caller always has a nonzero errno to report.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes the secret so that no other user can ever read a byte of it: a new file is created
// owner-only; a short file we replace is restricted before anything is written to it, and one
// whose mode we cannot restrict is not used.
std::optional<int> store_secret(const std::string& path, const proto::Key& secret, bool replace_existing) {
  // Replacing opens the existing file without O_CREAT. Otherwise O_EXCL makes creation fail if a
  // file appeared meanwhile, rather than writing into a file of unknown ownership.
  const int fd = replace_existing ? ::open(path.c_str(), O_WRONLY | O_CLOEXEC)
                                  : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  bool ok = true;
  // fchmod runs before ftruncate and the write, so no byte of the secret is written while the old
  // mode still applies.
  if (replace_existing) ok = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, 0) == 0;
  ok = ok && write_all(fd, secret.data(), secret.size());
  // errno is saved before close, which can overwrite it. The first failure is the one reported,
  // and a close failure is reported only when everything before it succeeded.
  const int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) return errno;
  if (!ok) return err;
  return std::nullopt;
}

}  // namespace

// Relay errors use RelayError's own debug form.
std::string debug_string(const StartupError& e) {
  if (e.kind == StartupError::Kind::InvalidAddress) {
    return fmt::format("InvalidAddress {{ variable: \"{}\", value: \"{}\" }}", e.variable, e.value);
  }
  if (e.kind == StartupError::Kind::InvalidNumber) {
    return fmt::format("InvalidNumber {{ variable: \"{}\", value: \"{}\" }}", e.variable, e.value);
  }
  return debug_string(e.relay);
}

std::optional<std::string> unicode_env(const char* name) {
  auto v = base::env_var(name);
  if (!v || !valid_utf8(*v)) return std::nullopt;
  return v;
}

tl::expected<base::SocketAddress, StartupError> parse_address_variable(std::string_view variable,
                                                                      std::string_view text) {
  if (auto a = base::parse_socket_address(text)) return *a;
  return tl::unexpected(StartupError::invalid_address(variable, text));
}

tl::expected<std::size_t, StartupError> parse_count_variable(std::string_view variable, std::string_view text) {
  std::size_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars accepts no sign and no leading space. Requiring ptr to reach the end rejects
  // trailing text such as "8x", and zero is refused. Example: "16" gives 16, while "" and "0" both
  // fail.
  if (text.empty() || ec != std::errc() || ptr != end || value == 0) {
    return tl::unexpected(StartupError::invalid_number(variable, text));
  }
  return value;
}

std::string choose_key_path() {
  if (auto p = unicode_env("RELAY_KEY_PATH")) return *p;
  struct stat st{};
  // Only the existence of /opt/kestrune is checked; stat failing for any reason selects the
  // working-directory file.
  if (::stat("/opt/kestrune", &st) == 0) return "/opt/kestrune/server.key";
  return "./server.key";
}

proto::Key obtain_static_secret(const std::string& path) {
  bool replace_existing = false;
  struct stat st{};
  // When the file exists, up to 32 bytes are read in a loop that retries EINTR and stops at end of
  // file, so got counts what the file really held.
  if (::stat(path.c_str(), &st) == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return in_memory_after(path, errno_text(errno));
    // Only the first 32 bytes matter; a longer file is accepted as it is.
    proto::Key key{};
    std::size_t got = 0;
    int err = 0;
    while (got < key.size()) {
      const ssize_t r = ::read(fd, key.data() + got, key.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err = errno;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    // A read error falls back to an in-memory secret and leaves the file alone; only a readable
    // but short file is overwritten.
    if (err != 0) return in_memory_after(path, errno_text(err));
    if (got == key.size()) {
      server_log().info("Loaded static server key from {}", path);
      return key;
    }
    server_log().warn("Key file {} is shorter than 32 bytes, regenerating", path);
    // The short file is rewritten in place: store_secret opens it without creating it and tightens
    // its mode before writing.
    replace_existing = true;
  }

  const proto::Key secret = fresh_secret();
  const auto parent = std::filesystem::path(path).parent_path();
  // Directory creation errors are ignored; if the parent is still missing, the open in
  // store_secret fails and the in-memory fallback applies.
  if (!parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  if (const auto err = store_secret(path, secret, replace_existing)) return in_memory_after(path, errno_text(*err));
  server_log().info("Generated new static server key at {}", path);
  return secret;
}

// Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
std::string hex_key(const proto::Key& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (const auto b : key) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

}  // namespace kestrune::relay
