#include "desktop/game_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "desktop/catalogue.h"
#include "desktop/scanner.h"

namespace kestrune::desktop {
namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = base::logger("kestrune_desktop::games");
  return l;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The parent id is the second field after the command, which is in parentheses and may
// itself contain spaces and parentheses: search from the last ')'.
std::optional<std::uint32_t> parent_of_stat(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " S 1234 ..."
  auto state_at = rest.find_first_not_of(' ');
  if (state_at == std::string_view::npos) return std::nullopt;
  rest = rest.substr(state_at);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  rest = rest.substr(space + 1);
  auto end = rest.find(' ');
  return parse_pid(rest.substr(0, end));
}

// "<pid>/<file>", relative to the /proc directory, without allocating.
class ProcPath {
 public:
  ProcPath(std::uint32_t pid, std::string_view file) {
    char* end = std::to_chars(text_, text_ + 16, pid).ptr;
    *end++ = '/';
    std::memcpy(end, file.data(), file.size());
    end[file.size()] = '\0';
  }
  const char* c_str() const noexcept { return text_; }

 private:
  char text_[32];
};

// A whole pass reads a file per process: one read call each, into a buffer kept between them.
class FileReader {
 public:
  // The content of a small file below an open directory; none when it cannot be opened or read.
  std::optional<std::string_view> read(int dir_fd, const char* relative) {
    int fd = ::openat(dir_fd, relative, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t used = 0;
    for (;;) {
      if (used == buffer_.size()) {
        if (buffer_.size() >= kMaxFile) break;
        buffer_.resize(buffer_.size() * 2);
      }
      ssize_t n = ::read(fd, buffer_.data() + used, buffer_.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      used += static_cast<std::size_t>(n);
      // A /proc file comes whole in the first read when it fits; a short read is its end.
      if (used < buffer_.size()) break;
    }
    ::close(fd);
    return std::string_view(buffer_.data(), used);
  }

 private:
  static constexpr std::size_t kMaxFile = 64 * 1024;
  std::vector<char> buffer_ = std::vector<char>(1024);
};

// The real user id on the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> real_uid_of_status(std::string_view status) {
  const auto at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + 5);
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return uid;
}

// Re-reading bounds how long a change the cheap checks cannot see stays hidden: the exe link
// of every sixteenth process each pass (an exec that keeps the short name: eight seconds of
// monitor passes at most), the parent of every sixty-fourth (a dead parent still a zombie
// when its children were handed on: half a minute; a stat read costs four exe reads).
constexpr std::uint32_t kExeRefreshPasses = 16;
constexpr std::uint32_t kParentRefreshPasses = 64;

}  // namespace

class ProcessCache {
 public:
  // What a scan keeps about one process between passes. /proc gives every process directory
  // a new inode, so a pid that another process reuses shows up with another inode number.
  struct Process {
    std::uint64_t inode = 0;
    std::string comm;  // as read; a change means an exec or a rename
    std::string id;
    bool parent_known = false;
    std::uint32_t parent = 0;  // 0: none
    std::uint64_t parent_inode = 0;
    std::optional<bool> located;
    std::uint64_t pass = 0;  // the last pass that listed it
  };

  struct Listed {
    std::uint32_t pid;
    std::uint64_t inode;
    Process* process;  // null when its comm could not be read
  };

  // Reads what every pass must: the list of processes and each one's comm.
  void list(int proc_fd, DIR* dir) {
    ++pass_;
    listed_.clear();
    while (dirent* entry = ::readdir(dir)) {
      auto pid = parse_pid(entry->d_name);
      if (pid) listed_.push_back({*pid, static_cast<std::uint64_t>(entry->d_ino), nullptr});
    }
    by_pid_.clear();
    for (std::uint32_t i = 0; i < listed_.size(); ++i) by_pid_.emplace_back(listed_[i].pid, i);
    if (!std::is_sorted(by_pid_.begin(), by_pid_.end())) std::sort(by_pid_.begin(), by_pid_.end());

    for (auto& listed : listed_) {
      auto text = reader_.read(proc_fd, ProcPath(listed.pid, "comm").c_str());
      if (!text) continue;
      Process& process = processes_[listed.pid];
      if (process.inode != listed.inode || listed.inode == 0) process = Process{.inode = listed.inode};
      if (process.comm != *text || process.pass == 0) {
        process.comm.assign(*text);
        process.id = game_id_of_comm(*text);
        process.located.reset();
      }
      const std::uint64_t turn = listed.pid + pass_;
      if (turn % kExeRefreshPasses == 0) process.located.reset();
      if (turn % kParentRefreshPasses == 0) process.parent_known = false;
      process.pass = pass_;
      listed.process = &process;
    }
    for (auto it = processes_.begin(); it != processes_.end();) {
      it = it->second.pass == pass_ ? std::next(it) : processes_.erase(it);
    }
  }

  const std::vector<Listed>& listed() const noexcept { return listed_; }

  // The parent's short name holds a launcher word.
  bool launched(int proc_fd, const Listed& listed) {
    Process& process = *listed.process;
    if (process.parent_known && process.parent != 0) {
      // A parent that ended has handed its children on to another.
      const Listed* parent = find(process.parent);
      if (parent == nullptr || parent->inode != process.parent_inode) process.parent_known = false;
    }
    if (!process.parent_known) {
      auto stat = reader_.read(proc_fd, ProcPath(listed.pid, "stat").c_str());
      if (!stat) return false;
      auto parent = parent_of_stat(*stat);
      if (!parent) return false;
      const Listed* parent_listed = find(*parent);
      process.parent_known = true;
      process.parent = *parent;
      process.parent_inode = parent_listed != nullptr ? parent_listed->inode : 0;
    }
    if (process.parent == 0) return false;
    const Listed* parent = find(process.parent);
    return parent != nullptr && parent->process != nullptr && has_launcher_word(parent->process->id);
  }

  // Read each time it is asked: only processes already taken for games get this far. The real
  // user, not the owner of the files of /proc/<pid>, which is root for a game that made itself
  // undumpable.
  std::optional<uid_t> real_uid(int proc_fd, const Listed& listed) {
    const auto status = reader_.read(proc_fd, ProcPath(listed.pid, "status").c_str());
    return status ? real_uid_of_status(*status) : std::nullopt;
  }

  // The exe link points into a game location.
  bool located(int proc_fd, const Listed& listed) {
    Process& process = *listed.process;
    if (!process.located) {
      char target[4096];
      ssize_t n = ::readlinkat(proc_fd, ProcPath(listed.pid, "exe").c_str(), target, sizeof target);
      process.located = n > 0 && is_game_location(lower_case(std::string_view(target, static_cast<std::size_t>(n))));
    }
    return *process.located;
  }

 private:
  const Listed* find(std::uint32_t pid) const {
    auto it = std::lower_bound(by_pid_.begin(), by_pid_.end(), std::pair<std::uint32_t, std::uint32_t>(pid, 0));
    if (it == by_pid_.end() || it->first != pid) return nullptr;
    return &listed_[it->second];
  }

  std::uint64_t pass_ = 0;
  std::unordered_map<std::uint32_t, Process> processes_;
  std::vector<Listed> listed_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_pid_;  // pid, index in listed_
  FileReader reader_;
};

nlohmann::ordered_json to_json(const GameRecord& r) {
  return nlohmann::ordered_json{
      {"id", r.id},
      {"name", r.name},
      {"pid", r.pid},
      {"enabled", r.enabled},
      {"pending_prompt", r.pending_prompt},
      {"original_ping", r.original_ping},
      {"optimized_ping", r.optimized_ping},
      {"gain_percent", r.gain_percent},
      {"packet_loss", r.packet_loss},
      {"jitter_ms", r.jitter_ms},
      {"server_ip", r.server_ip ? nlohmann::ordered_json(*r.server_ip) : nlohmann::ordered_json(nullptr)},
  };
}

GameRegistry::GameRegistry(GameRegistryOptions options) : options_(std::move(options)) {
  if (options_.catalogue_path) choices_ = read_catalogue(*options_.catalogue_path);
}

GameRegistry::~GameRegistry() = default;

bool GameRegistry::knows(const std::string& id) const {
  if (is_known_game(id)) return true;
  {
    std::lock_guard lock(choices_mutex_);
    if (choices_.accepted.contains(id) || choices_.ignored.contains(id) || choices_.disabled.contains(id)) return true;
  }
  {
    std::lock_guard lock(dynamic_mutex_);
    if (dynamic_.contains(id)) return true;
  }
  const auto running = scan(0, 0, 0, 0);
  return std::any_of(running.begin(), running.end(), [&](const GameRecord& r) { return r.id == id; });
}

void GameRegistry::accept(const std::string& id) {
  {
    std::lock_guard lock(choices_mutex_);
    choices_.accepted.insert(id);
    choices_.ignored.erase(id);
    choices_.disabled.erase(id);
  }
  save();
}

void GameRegistry::ignore(const std::string& id) {
  {
    std::lock_guard lock(choices_mutex_);
    choices_.ignored.insert(id);
    choices_.accepted.erase(id);
  }
  save();
}

void GameRegistry::toggle(const std::string& id) {
  {
    std::lock_guard lock(choices_mutex_);
    if (!choices_.disabled.erase(id)) choices_.disabled.insert(id);
  }
  save();
}

void GameRegistry::save() const {
  if (!options_.catalogue_path) return;
  // Two operations may finish their changes in one order and their writes in the other;
  // writing the latest sets under the save lock means the file always ends with the newest.
  std::lock_guard save_lock(save_mutex_);
  GameChoices latest = choices();
  if (auto written = write_catalogue(*options_.catalogue_path, latest); !written) {
    log()->warn("Could not save the game choices to {}: {}", options_.catalogue_path->string(), written.error());
  }
}

GameChoices GameRegistry::choices() const {
  std::lock_guard lock(choices_mutex_);
  return choices_;
}

void GameRegistry::set_dynamic(std::set<std::string> names) {
  std::lock_guard lock(dynamic_mutex_);
  dynamic_ = std::move(names);
}

std::set<std::string> GameRegistry::dynamic() const {
  std::lock_guard lock(dynamic_mutex_);
  return dynamic_;
}

void GameRegistry::set_measurement(const std::string& id, GameMeasurement measurement) {
  std::lock_guard lock(measurements_mutex_);
  measurements_[id] = std::move(measurement);
}

std::optional<GameMeasurement> GameRegistry::measurement(const std::string& id) const {
  std::lock_guard lock(measurements_mutex_);
  if (auto it = measurements_.find(id); it != measurements_.end()) return it->second;
  return std::nullopt;
}

void GameRegistry::update_measurement_if_server(const std::string& id, const std::string& server,
                                                const std::function<void(GameMeasurement&)>& change) {
  std::lock_guard lock(measurements_mutex_);
  auto it = measurements_.find(id);
  if (it != measurements_.end() && it->second.server_ip == server) change(it->second);
}

std::vector<GameRecord> GameRegistry::scan(std::uint32_t baseline, std::uint32_t relay, std::uint32_t jitter,
                                           float loss) const {
  GameChoices sets = choices();
  std::set<std::string> learned = dynamic();
  std::map<std::string, GameMeasurement> measured;
  {
    std::lock_guard lock(measurements_mutex_);
    measured = measurements_;
  }

  std::unique_ptr<ProcessCache> cache;
  {
    std::lock_guard lock(cache_mutex_);
    cache = std::move(cache_);
  }
  if (!cache) cache = std::make_unique<ProcessCache>();

  auto give_back = [&] {
    std::lock_guard lock(cache_mutex_);
    cache_ = std::move(cache);
  };

  std::vector<GameRecord> records;
  int proc_fd = ::open(options_.proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) {
    give_back();
    return records;
  }
  DIR* dir = ::fdopendir(::dup(proc_fd));
  if (dir == nullptr) {
    ::close(proc_fd);
    give_back();
    return records;
  }
  cache->list(proc_fd, dir);
  ::closedir(dir);

  const std::uint32_t fallback_original = baseline != 0 ? baseline : 45;
  const std::uint32_t fallback_optimized = relay != 0 ? relay : fallback_original;

  for (const auto& listed : cache->listed()) {
    if (listed.process == nullptr) continue;
    const std::string& id = listed.process->id;
    if (sets.ignored.contains(id)) continue;

    bool known = is_known_game(id) || learned.contains(id);
    if (!known) {
      if (is_never_game(id)) continue;
      if (!cache->launched(proc_fd, listed) && !cache->located(proc_fd, listed)) continue;
    }
    // Another user's game is theirs to speed up: naming a program "cs2" must not steer it.
    // Checked last, as few processes get this far.
    if (options_.only_uid && cache->real_uid(proc_fd, listed) != options_.only_uid) continue;

    GameRecord record;
    record.id = id;
    record.name = display_name(id);
    record.pid = listed.pid;
    if (known || sets.accepted.contains(id)) {
      record.pending_prompt = false;
      record.enabled = !sets.disabled.contains(id);
    } else {
      record.pending_prompt = true;
      record.enabled = false;
    }
    if (auto it = measured.find(id); it != measured.end()) {
      record.original_ping = it->second.original_ping;
      record.optimized_ping = it->second.optimized_ping;
      record.gain_percent = it->second.gain_percent;
      record.server_ip = it->second.server_ip;
    } else {
      record.original_ping = fallback_original;
      record.optimized_ping = fallback_optimized;
      record.gain_percent = 0;
    }
    record.jitter_ms = jitter;
    record.packet_loss = loss;
    records.push_back(std::move(record));
  }
  ::close(proc_fd);
  give_back();
  return records;
}

}  // namespace kestrune::desktop
