/*
 * Tests the BLAKE3 functions (one-shot hash, keyed hash, key derivation, the incremental hasher,
 * the 16-byte tag over a head and a body, and batched tags) against vectors read from
 * blake3_vectors.json, against each other, and against the b3sum program when it is installed.
 * Every test runs under each backend parameter: SetUp forces that compression path and TearDown
 * hands the choice back to detection. The helpers build deterministic inputs, hash them in one of
 * three modes, and run b3sum on a temporary file through pipes.
 */
#include "proto/blake3.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace kestrune::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two lowercase digits per byte, high nibble first (0x3a gives "3a"), which is the form of the
// vector strings and of b3sum's output.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Fixed path; the cross-check test skips itself when this file is not executable.
constexpr const char* kB3sum = "/usr/bin/b3sum";

// Byte i is i mod 251, so b[250] = 250 and b[251] = 0. The vector cases are checked against this
// input, so it must be the input their expected hashes describe.
Bytes pattern_input(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

// Each byte is the low 8 bits of one mt19937 output; the fixed seeds in the tests make every
// failure reproducible.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Assumes at least 32 bytes without checking; the vector key is asserted to be 32 bytes and random
// keys are made with 32.
std::span<const std::uint8_t, 32> key_span(const Bytes& key) { return std::span<const std::uint8_t, 32>(key.data(), 32); }

struct VectorCase {
  std::size_t input_len;
  std::string hash;
  std::string keyed_hash;
  std::string derive_key;
};

struct Vectors {
  Bytes key;
  std::string context;
  std::vector<VectorCase> cases;
};

// Parsed once into a function-local static. The JSON key is a string whose characters are taken as
// the key bytes, and nlohmann throws if the file is missing or is not valid JSON.
const Vectors& vectors() {
  static const Vectors v = [] {
    std::ifstream f(std::string(KESTRUNE_TEST_DATA_DIR) + "/blake3_vectors.json");
    nlohmann::json j = nlohmann::json::parse(f);
    Vectors out;
    std::string key = j.at("key");
    out.key.assign(key.begin(), key.end());
    out.context = j.at("context_string");
    for (const auto& c : j.at("cases")) {
      out.cases.push_back({c.at("input_len"), c.at("hash"), c.at("keyed_hash"), c.at("derive_key")});
    }
    return out;
  }();
  return v;
}

enum class Mode { kHash, kKeyed, kDerive };

struct Params {
  Mode mode;
  Bytes key;
  std::string context;
};

// out_len may be any length, so the same call yields both the extended output and the
// standard-length prefix.
Bytes one_shot(const Params& p, std::span<const std::uint8_t> in, std::size_t out_len) {
  Bytes out(out_len);
  switch (p.mode) {
    case Mode::kHash: blake3_hash(in, out); break;
    case Mode::kKeyed: blake3_keyed_hash(key_span(p.key), in, out); break;
    case Mode::kDerive: blake3_derive_key(p.context, in, out); break;
  }
  return out;
}

// kHash breaks out of the switch to the default hasher, so every mode returns a hasher.
Blake3Hasher new_hasher(const Params& p) {
  switch (p.mode) {
    case Mode::kKeyed: return Blake3Hasher::new_keyed(key_span(p.key));
    case Mode::kDerive: return Blake3Hasher::new_derive_key(p.context);
    case Mode::kHash: break;
  }
  return Blake3Hasher::new_default();
}

// Takes the hasher by const reference; FinalizeLeavesHasherUsable relies on finalize leaving the
// hasher's state unchanged.
Bytes hasher_output(const Blake3Hasher& h, std::size_t out_len) {
  Bytes out(out_len);
  h.finalize(out);
  return out;
}

// Runs a program (no shell) with the given standard input; nullopt when it
// cannot be started or exits non-zero.
std::optional<std::string> run_program(const std::vector<std::string>& args, const Bytes& stdin_data) {
  // O_CLOEXEC keeps the pipe ends out of the exec'd program except the two that dup2 copies onto
  // stdin and stdout. The parent closes the child's ends so that read sees end of file once the
  // child exits. A failed execv exits with 127, which is reported as nullopt.
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  // A failed fork gives pid < 0: nothing is written or read, waitpid is skipped, and the result is
  // nullopt.
  bool ok = pid > 0;
  std::size_t written = 0;
  while (ok && written < stdin_data.size()) {
    ssize_t n = write(in_pipe[1], stdin_data.data() + written, stdin_data.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; ok && (n = read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) != pid) return std::nullopt;
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class TempFile {
 public:
  // mkstemp fills in the XXXXXX in place, hence path_.data(). When it fails, path_ is left empty
  // and the test asserts on that; a failed write stops silently and leaves a shorter file.
  explicit TempFile(const Bytes& data) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kestrune-blake3-XXXXXX";
    int fd = mkstemp(path_.data());
    if (fd < 0) {
      path_.clear();
      return;
    }
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  }
  // Only a file that mkstemp created is removed.
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every test below runs once per compression path: the detected one, the
// portable one, and each SIMD path this CPU can run.
class Blake3Backends : public ::testing::TestWithParam<std::string> {
 protected:
  // "detected" restores automatic selection, "portable" is forced and confirmed by name, and any
  // other name is skipped when this CPU cannot run it. TearDown resets the choice so a forced path
  // does not leak into the next test.
  void SetUp() override {
    const std::string& b = GetParam();
    if (b == "detected") {
      blake3_force_backend_for_testing(nullptr);
    } else if (b == "portable") {
      blake3_force_portable_for_testing(true);
      ASSERT_STREQ(blake3_backend_name(), "portable");
    } else if (!blake3_force_backend_for_testing(b.c_str())) {
      GTEST_SKIP() << "the " << b << " code path cannot run on this CPU";
    }
  }
  void TearDown() override { blake3_force_backend_for_testing(nullptr); }
};

TEST_P(Blake3Backends, MatchesPublishedVectors) {
  const Vectors& v = vectors();
  ASSERT_EQ(v.key.size(), 32u);
  ASSERT_FALSE(v.cases.empty());
  for (const VectorCase& c : v.cases) {
    SCOPED_TRACE("input_len=" + std::to_string(c.input_len));
    const Bytes in = pattern_input(c.input_len);
    // Each mode is paired with its expected hex string. The string is 2 * xof_len digits long, and
    // its first 2 * kBlake3OutLen digits must match the standard-length output.
    const std::pair<Params, const std::string*> modes[] = {{{Mode::kHash, {}, {}}, &c.hash},
                                                           {{Mode::kKeyed, v.key, {}}, &c.keyed_hash},
                                                           {{Mode::kDerive, {}, v.context}, &c.derive_key}};
    for (const auto& [params, expected] : modes) {
      const std::size_t xof_len = expected->size() / 2;
      EXPECT_EQ(to_hex(one_shot(params, in, xof_len)), *expected);
      EXPECT_EQ(to_hex(one_shot(params, in, kBlake3OutLen)), expected->substr(0, 2 * kBlake3OutLen));
      Blake3Hasher h = new_hasher(params);
      h.update(in);
      EXPECT_EQ(to_hex(hasher_output(h, xof_len)), *expected);
      EXPECT_EQ(to_hex(hasher_output(h, kBlake3OutLen)), expected->substr(0, 2 * kBlake3OutLen));
    }
    std::array<std::uint8_t, 16> tag{};
    // The head is the first min(32, len) bytes and the body the rest, so a 10-byte input has an
    // empty body. The tag must equal the first 16 bytes of the keyed hash, which are the first 32
    // hex digits.
    const std::size_t head_len = std::min<std::size_t>(32, in.size());
    blake3_keyed_hash_16(key_span(v.key), std::span(in).first(head_len), std::span(in).subspan(head_len), tag);
    EXPECT_EQ(to_hex(tag), c.keyed_hash.substr(0, 32));
  }
}

TEST_P(Blake3Backends, PiecewiseUpdatesMatchOneShot) {
  std::mt19937 rng(20240611);
  const Params modes[] = {{Mode::kHash, {}, {}},
                          {Mode::kKeyed, random_bytes(rng, 32), {}},
                          {Mode::kDerive, {}, "kestrune piecewise test"}};
  // Lengths sit on both sides of the 64-byte block and 1024-byte chunk boundaries; six random
  // lengths up to 5000 are added.
  std::vector<std::size_t> lengths = {0, 1, 63, 64, 65, 1023, 1024, 1025, 1500, 2048, 2049, 4097, 8193, 9216, 33000};
  for (int i = 0; i < 6; ++i) lengths.push_back(rng() % 5001);
  for (std::size_t len : lengths) {
    const Bytes in = random_bytes(rng, len);
    for (const Params& p : modes) {
      const Bytes expected = one_shot(p, in, 64);
      for (int split = 0; split < 4; ++split) {
        SCOPED_TRACE("len=" + std::to_string(len) + " split=" + std::to_string(split));
        // Mix tiny, block-sized and multi-chunk pieces, empty ones included.
        const std::size_t max_piece = split % 2 == 0 ? 70 : 5000;
        Blake3Hasher h = new_hasher(p);
        std::size_t off = 0;
        while (off < in.size()) {
          // rng() % (max_piece + 1) can be 0, so empty updates are mixed in, and n is capped at
          // what remains of the input.
          std::size_t n = std::min<std::size_t>(rng() % (max_piece + 1), in.size() - off);
          h.update(std::span(in).subspan(off, n));
          off += n;
        }
        EXPECT_EQ(hasher_output(h, 64), expected);
      }
    }
  }
  // One-byte updates across 2100 bytes cross two chunk boundaries, one byte at a time.
  const Bytes in = random_bytes(rng, 2100);
  Blake3Hasher h = Blake3Hasher::new_default();
  for (std::uint8_t b : in) h.update(std::span(&b, 1));
  EXPECT_EQ(hasher_output(h, 32), one_shot(modes[0], in, 32));
}

TEST_P(Blake3Backends, FinalizeLeavesHasherUsable) {
  std::mt19937 rng(7);
  const Bytes key = random_bytes(rng, 32);
  // Finalizing twice must give the same bytes, and updating after finalize must continue from a,
  // matching the hash of a followed by b. first_len 0 starts the hasher empty.
  for (std::size_t first_len : {0u, 100u, 1024u, 3000u}) {
    const Bytes a = random_bytes(rng, first_len);
    const Bytes b = random_bytes(rng, 1500);
    Blake3Hasher h = Blake3Hasher::new_keyed(key_span(key));
    h.update(a);
    const Bytes early = hasher_output(h, 32);
    EXPECT_EQ(hasher_output(h, 32), early);
    EXPECT_EQ(early, one_shot({Mode::kKeyed, key, {}}, a, 32));
    h.update(b);
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(hasher_output(h, 32), one_shot({Mode::kKeyed, key, {}}, ab, 32));
  }
}

TEST_P(Blake3Backends, ShortOutputsArePrefixesOfLongOutput) {
  std::mt19937 rng(11);
  const Params p{Mode::kKeyed, random_bytes(rng, 32), {}};
  // A 1000-byte output is the reference; every shorter request, from both the one-shot call and
  // the hasher, must be its prefix.
  for (std::size_t len : {0u, 65u, 3000u}) {
    const Bytes in = random_bytes(rng, len);
    const Bytes full = one_shot(p, in, 1000);
    Blake3Hasher h = new_hasher(p);
    h.update(in);
    EXPECT_EQ(hasher_output(h, 1000), full);
    for (std::size_t n : {1u, 16u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 200u, 999u}) {
      SCOPED_TRACE("len=" + std::to_string(len) + " out=" + std::to_string(n));
      EXPECT_EQ(one_shot(p, in, n), Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
      EXPECT_EQ(hasher_output(h, n), Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }
}

// The tag reads header and payload in place; every payload length a packet can
// carry, behind the data-packet header (32 bytes), the peer header (10) and
// other head lengths, must equal the hash of the two glued together.
TEST_P(Blake3Backends, TagOfHeadAndBodyEqualsKeyedHashOfConcatenation) {
  std::mt19937 rng(3);
  const Bytes key = random_bytes(rng, 32);
  const Bytes payload = random_bytes(rng, 1500);
  for (std::size_t head_len : {0u, 10u, 32u, 64u, 100u}) {
    const Bytes head = random_bytes(rng, head_len);
    // The body limit is 1500 minus min(head_len, 32): 1500 bytes for head 0, 1490 for head 10, and
    // 1468 for heads of 32, 64 and 100.
    for (std::size_t body_len = 0; body_len <= 1500 - std::min<std::size_t>(head_len, 32); ++body_len) {
      const auto body = std::span(payload).first(body_len);
      Bytes joined = head;
      joined.insert(joined.end(), body.begin(), body.end());
      std::array<std::uint8_t, 32> expected{};
      blake3_keyed_hash(key_span(key), joined, expected);
      std::array<std::uint8_t, 16> tag{};
      blake3_keyed_hash_16(key_span(key), head, body, tag);
      ASSERT_TRUE(std::equal(tag.begin(), tag.end(), expected.begin()))
          << "head_len=" << head_len << " body_len=" << body_len;
    }
  }
}

// Batches mix keys, head lengths (the data header's 32, the peer header's 10,
// none) and total lengths around the one-chunk/two-chunk edge and past the two
// chunks a batch hashes side by side; every tag must equal the lone tag.
TEST_P(Blake3Backends, ManyTagsEqualTagsComputedOneAtATime) {
  std::mt19937 rng(11);
  const Bytes data = random_bytes(rng, 4096);
  std::vector<Bytes> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(random_bytes(rng, 32));
  const std::size_t edge_totals[] = {0, 1, 32, 63, 64, 65, 1023, 1024, 1025, 1088, 1232, 1500, 2048, 2049, 3000};
  for (std::size_t count = 1; count <= 40; ++count) {
    struct Input {
      std::size_t key, head_off, head_len, body_off, body_len;
    };
    std::vector<Input> inputs;
    for (std::size_t i = 0; i < count; ++i) {
      // 32 appears twice in the table, so half the picks take the data-header length. total is
      // raised to at least head_len so that body_len cannot underflow. Offsets stay below 64,
      // which keeps every span inside the 4096 bytes and not aligned to a block.
      const std::size_t head_len = std::array<std::size_t, 4>{32, 10, 0, 32}[rng() % 4];
      std::size_t total = (rng() % 3 == 0) ? edge_totals[rng() % std::size(edge_totals)] : rng() % 1501;
      total = std::max(total, head_len);
      inputs.push_back({rng() % keys.size(), rng() % 64, head_len, rng() % 64, total - head_len});
    }
    // got is sized before jobs take pointers into it, so those pointers stay valid until the batch
    // writes the tags.
    std::vector<std::array<std::uint8_t, 16>> got(count), want(count);
    std::vector<TagJob> jobs;
    for (std::size_t i = 0; i < count; ++i) {
      const Input& in = inputs[i];
      const auto head = std::span(data).subspan(in.head_off, in.head_len);
      const auto body = std::span(data).subspan(in.body_off, in.body_len);
      // Each job holds a key pointer, the head, the body and the output pointer; the lone tag for
      // the same input goes into want for comparison.
      jobs.push_back({keys[in.key].data(), head, body, got[i].data()});
      blake3_keyed_hash_16(key_span(keys[in.key]), head, body, want[i]);
    }
    blake3_keyed_hash_16_many(jobs);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(to_hex(got[i]), to_hex(want[i])) << "count=" << count << " job=" << i << " head=" << inputs[i].head_len
                                                 << " body=" << inputs[i].body_len;
    }
  }
}

TEST_P(Blake3Backends, MatchesB3sumOnRandomInputs) {
  if (access(kB3sum, X_OK) != 0) GTEST_SKIP() << kB3sum << " is not installed; cross-check skipped";
  std::mt19937 rng(99);
  const Bytes key = random_bytes(rng, 32);
  const std::string context = "kestrune b3sum cross-check 2024";
  std::vector<std::size_t> lengths = {0,    1,    31,   32,   33,   64,   65,   1023, 1024,  1025,
                                      1500, 2048, 2049, 3000, 4096, 4097, 5000, 8193, 65537, 100003};
  for (int i = 0; i < 8; ++i) lengths.push_back(rng() % 5001);
  for (std::size_t len : lengths) {
    SCOPED_TRACE("len=" + std::to_string(len));
    const Bytes in = random_bytes(rng, len);
    TempFile file(in);
    ASSERT_FALSE(file.path().empty());
    // --keyed reads the 32 key bytes from standard input. A length of 131 is not a multiple of 64,
    // so the extended output ends partway through an output block.
    const auto hash = run_program({kB3sum, "--no-names", file.path()}, {});
    const auto xof = run_program({kB3sum, "--no-names", "--length", "131", file.path()}, {});
    const auto keyed = run_program({kB3sum, "--keyed", "--no-names", file.path()}, key);
    const auto derived = run_program({kB3sum, "--derive-key", context, "--no-names", file.path()}, {});
    ASSERT_TRUE(hash && xof && keyed && derived) << "b3sum failed";
    EXPECT_EQ(to_hex(one_shot({Mode::kHash, {}, {}}, in, 32)), *hash);
    EXPECT_EQ(to_hex(one_shot({Mode::kHash, {}, {}}, in, 131)), *xof);
    EXPECT_EQ(to_hex(one_shot({Mode::kKeyed, key, {}}, in, 32)), *keyed);
    EXPECT_EQ(to_hex(one_shot({Mode::kDerive, {}, context}, in, 32)), *derived);
  }
}

// The name generator labels each test by its backend, and avx512 and the other SIMD paths are
// skipped by SetUp on CPUs that lack them.
INSTANTIATE_TEST_SUITE_P(AllPaths, Blake3Backends, ::testing::Values("detected", "portable", "sse41", "avx2", "avx512"),
                         [](const ::testing::TestParamInfo<std::string>& path) { return path.param; });

}  // namespace
}  // namespace kestrune::proto
