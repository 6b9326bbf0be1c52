#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrune::desktop {

// What the monitor loop measured for a game's current server.
struct GameMeasurement {
  std::uint32_t original_ping = 0;
  std::uint32_t optimized_ping = 0;
  std::uint32_t gain_percent = 0;
  std::optional<std::string> server_ip;

  friend bool operator==(const GameMeasurement&, const GameMeasurement&) = default;
};

// One running game process as the interface lists it.
struct GameRecord {
  std::string id;    // comm, trimmed and lower-cased
  std::string name;  // display name
  std::uint32_t pid = 0;
  bool enabled = false;
  bool pending_prompt = false;
  std::uint32_t original_ping = 0;
  std::uint32_t optimized_ping = 0;
  std::uint32_t gain_percent = 0;
  float packet_loss = 0;
  std::uint32_t jitter_ms = 0;
  std::optional<std::string> server_ip;

  friend bool operator==(const GameRecord&, const GameRecord&) = default;
};

// The members of a record in the order of the struct (id, name, pid, ...), which readers of
// /api/games see; nlohmann's default object would sort them by key.
nlohmann::ordered_json to_json(const GameRecord& record);

// The player's choices as the catalogue file stores them.
struct GameChoices {
  std::set<std::string> accepted;
  std::set<std::string> ignored;
  std::set<std::string> disabled;

  friend bool operator==(const GameChoices&, const GameChoices&) = default;
};

struct GameRegistryOptions {
  // Where games.json lives; none keeps the choices in memory only.
  std::optional<std::filesystem::path> catalogue_path;
  std::filesystem::path proc_root = "/proc";
  // Only processes of this user are games; none: every user's (a desktop run by root).
  std::optional<uid_t> only_uid;
};

// What earlier scans learned about each process; defined with the scan.
class ProcessCache;

// Catalogue sets, learned game names and per-game measurements. Thread-safe: one mutex over
// the three choice sets (so concurrent operations cannot interleave their changes in any
// order), one each for the learned names and the measurements. A scan copies the sets and
// releases the locks before it touches /proc.
class GameRegistry {
 public:
  // Loads the catalogue (a missing or unreadable file gives empty sets).
  explicit GameRegistry(GameRegistryOptions options);
  ~GameRegistry();

  // Each operation changes the sets in one step, then writes the catalogue file.
  void accept(const std::string& id);
  void ignore(const std::string& id);
  void toggle(const std::string& id);

  GameChoices choices() const;

  // A known game, an id of the choices or of the learned names, or the id of a game that runs
  // now (a fresh scan, only when nothing else names it).
  bool knows(const std::string& id) const;

  // Replaces the names learned from the games TXT record.
  void set_dynamic(std::set<std::string> names);
  std::set<std::string> dynamic() const;

  void set_measurement(const std::string& id, GameMeasurement measurement);
  std::optional<GameMeasurement> measurement(const std::string& id) const;
  // Changes the entry only while it still describes `server`: a late result for a server the
  // game has left must not overwrite the figures of the new one.
  void update_measurement_if_server(const std::string& id, const std::string& server,
                                    const std::function<void(GameMeasurement&)>& change);

  // One pass over /proc: the game processes in /proc order. Arguments are the current metric
  // cells: baseline and tunnel latency in ms (0 = unknown), jitter in ms, loss in percent.
  // Every pass reads each process's comm; the parent and the exe link are remembered from
  // earlier passes while the process (its /proc directory), its comm and its parent stay the
  // same, and read again for a few of the processes each pass.
  std::vector<GameRecord> scan(std::uint32_t baseline, std::uint32_t relay, std::uint32_t jitter, float loss) const;

  const std::optional<std::filesystem::path>& catalogue_path() const noexcept { return options_.catalogue_path; }
  const std::filesystem::path& proc_root() const noexcept { return options_.proc_root; }

 private:
  void save() const;

  GameRegistryOptions options_;
  mutable std::mutex choices_mutex_;
  GameChoices choices_;
  mutable std::mutex save_mutex_;
  mutable std::mutex dynamic_mutex_;
  std::set<std::string> dynamic_;
  mutable std::mutex measurements_mutex_;
  std::map<std::string, GameMeasurement> measurements_;
  // Taken out by a scan and put back when it ends: a scan that finds it taken by another
  // reads everything itself instead of waiting.
  mutable std::mutex cache_mutex_;
  mutable std::unique_ptr<ProcessCache> cache_;
};

}  // namespace kestrune::desktop
