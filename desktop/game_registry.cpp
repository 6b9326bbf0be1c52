#include "desktop/game_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <unordered_map>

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

// Reads a small file below an open directory; none when it cannot be opened or read.
std::optional<std::string> read_small(int dir_fd, const char* relative) {
  int fd = ::openat(dir_fd, relative, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  std::string out;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > 64 * 1024) break;
  }
  ::close(fd);
  return out;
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

// The short name and the parent of a process both come from /proc/<pid>/stat, whose name
// field is the same text as /proc/<pid>/comm: one read per process instead of two, which
// is most of the cost of a scan. Parents are looked up once per scan.
struct ProcessInfo {
  std::string id;
  std::optional<std::uint32_t> parent;
};

struct ProcessView {
  int proc_fd;
  std::unordered_map<std::uint32_t, std::optional<ProcessInfo>> cache;

  const std::optional<ProcessInfo>& info_of(std::uint32_t pid) {
    if (auto it = cache.find(pid); it != cache.end()) return it->second;
    std::optional<ProcessInfo> info;
    std::string path = std::to_string(pid) + "/stat";
    if (auto stat = read_small(proc_fd, path.c_str())) {
      auto open = stat->find('(');
      auto close = stat->rfind(')');
      if (open != std::string::npos && close != std::string::npos && close > open) {
        info = ProcessInfo{game_id_of_comm(std::string_view(*stat).substr(open + 1, close - open - 1)),
                           parent_of_stat(*stat)};
      }
    }
    return cache.emplace(pid, std::move(info)).first->second;
  }

  bool launched(const ProcessInfo& process) {
    if (!process.parent) return false;
    const auto& parent = info_of(*process.parent);
    return parent && has_launcher_word(parent->id);
  }

  bool located(std::uint32_t pid) {
    std::string path = std::to_string(pid) + "/exe";
    char target[4096];
    ssize_t n = ::readlinkat(proc_fd, path.c_str(), target, sizeof target);
    if (n <= 0) return false;
    return is_game_location(lower_case(std::string_view(target, static_cast<std::size_t>(n))));
  }
};

}  // namespace

nlohmann::json to_json(const GameRecord& r) {
  return nlohmann::json{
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
      {"server_ip", r.server_ip ? nlohmann::json(*r.server_ip) : nlohmann::json(nullptr)},
  };
}

GameRegistry::GameRegistry(GameRegistryOptions options) : options_(std::move(options)) {
  if (options_.catalogue_path) choices_ = read_catalogue(*options_.catalogue_path);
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

  std::vector<GameRecord> records;
  int proc_fd = ::open(options_.proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return records;
  DIR* dir = ::fdopendir(::dup(proc_fd));
  if (dir == nullptr) {
    ::close(proc_fd);
    return records;
  }
  ProcessView view{proc_fd, {}};

  const std::uint32_t fallback_original = baseline != 0 ? baseline : 45;
  const std::uint32_t fallback_optimized = relay != 0 ? relay : fallback_original;

  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    const auto& info = view.info_of(*pid);
    if (!info) continue;
    const std::string* id = &info->id;
    if (sets.ignored.contains(*id)) continue;

    bool known = is_known_game(*id) || learned.contains(*id);
    if (!known) {
      if (is_never_game(*id)) continue;
      if (!view.launched(*info) && !view.located(*pid)) continue;
    }

    GameRecord record;
    record.id = *id;
    record.name = display_name(*id);
    record.pid = *pid;
    if (known || sets.accepted.contains(*id)) {
      record.pending_prompt = false;
      record.enabled = !sets.disabled.contains(*id);
    } else {
      record.pending_prompt = true;
      record.enabled = false;
    }
    if (auto it = measured.find(*id); it != measured.end()) {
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
  ::closedir(dir);
  ::close(proc_fd);
  return records;
}

}  // namespace kestrune::desktop
