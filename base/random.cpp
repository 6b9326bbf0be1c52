/*
 * Fills buffers with random bytes from getrandom, or from a function installed by tests, and ends
 * the process through fatal_exit when the source fails. An atomic flag lets normal calls skip the
 * mutex that guards the test source.
 */
#include "base/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace kestrune::base {
namespace {

std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}
RandomSource& test_source() {
  static RandomSource s;
  return s;
}
// Read without the mutex on the hot path: tests install a source before any use.
std::atomic<bool> g_have_test_source{false};

bool kernel_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from the count already
    // filled.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out, std::string_view fatal_message) {
  bool ok;
  if (g_have_test_source.load(std::memory_order_acquire)) {
    std::lock_guard lock(source_mutex());
    // After the test source is reset to an empty function, this falls back to the kernel.
    ok = test_source() ? test_source()(out) : kernel_random(out);
  } else {
    ok = kernel_random(out);
  }
  if (!ok) fatal_exit(fatal_message);
}

void fatal_exit(std::string_view message) {
  if (logging_installed()) {
    logger("kestrune")->error("{}", message);
    logger("kestrune")->flush();
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors.
  std::_Exit(1);
}

void set_random_source_for_testing(RandomSource source) {
  std::lock_guard lock(source_mutex());
  // The flag and the source change under the same lock that readers take once they see the flag,
  // so a reader never uses a half-assigned source.
  g_have_test_source.store(static_cast<bool>(source), std::memory_order_release);
  test_source() = std::move(source);
}

}  // namespace kestrune::base
