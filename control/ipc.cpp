/*
 * Turns request lines sent to the daemon into IpcRequest values, and turns requests and responses
 * into one-line JSON. decode_request works in two stages: Parser builds a Node tree in which every
 * value records the line and column just after it, then to_request checks that tree. It must be an
 * object with no repeated member names and a string "cmd", plus the members that command needs,
 * which are converted to typed vectors. Each failure carries a Position, which decode_request
 * appends to the message as " at line L column C". Encoding uses nlohmann::ordered_json,
 * decode_response uses nlohmann::json, and library exceptions become error strings.
 */
#include "control/ipc.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/socket_address.h"

namespace kestrune::control {
namespace {

// Request lines come from any local user, so the decoder keeps where every value ended: its
// error texts point at the member that is wrong, not only at broken syntax.
struct Position {
  // Lines count from 1 and columns from 0. advance() moves the column past each character it
  // consumes, so after a bad character is consumed the column is that character's 1-based place on
  // its line.
  std::size_t line = 1;
  std::size_t column = 0;
};

// Declared ahead because Node holds a vector of Member before Member's definition, which
// std::vector allows for an incomplete element type.
struct Member;

// One node type serves every JSON kind; only the fields that match `kind` are filled, for example
// `items` only for arrays and `members` only for objects.
struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Numbers are kept as their source text, not converted, so integer_array_member can refuse any
  // written fraction or exponent and parse the exact digits with std::from_chars.
  std::string text;  // the number as written, or the decoded string
  std::vector<Node> items;
  // Not a std::pair: a pair of a type still being defined is refused by some standard libraries.
  std::vector<Member> members;
  // Set by parse_value once the value is consumed; the checks in to_request report their errors at
  // this position.
  Position end;  // just after the value
};

struct Member {
  std::string first;
  Node second;
};

struct DecodeError {
  std::string what;
  Position at;
};

// Caps the recursion of parse_value, parse_array and parse_object. A value at depth 128 is
// refused, so deep bracket nesting in a request cannot exhaust the stack.
constexpr int kMaxDepth = 128;
// Counted in bytes, not characters.
constexpr std::size_t kShownTextLimit = 64;

std::string at_text(const Position& p) { return fmt::format(" at line {} column {}", p.line, p.column); }

// A piece of the request quoted in an error: short, and never cut inside a UTF-8 sequence.
std::string shown(std::string_view text) {
  if (text.size() <= kShownTextLimit) return std::string(text);
  std::size_t cut = kShownTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// A strict JSON reader over a borrowed string_view. The text must outlive the parser, but every
// Node it returns owns copies of its strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  tl::expected<Node, DecodeError> parse_document() {
    skip_space();
    // Also covers a line that holds only spaces, tabs or line ends.
    if (at_end()) return fail("empty request, expected a JSON object");
    auto value = parse_value(0);
    if (!value) return value;
    skip_space();
    if (!at_end()) {
      // The offending character is consumed before failing, so the reported column points at it.
      // Example: "{} x" reports column 4. The same pattern recurs throughout the parser.
      advance();
      return fail("trailing characters after the request");
    }
    return value;
  }

 private:
  bool at_end() const noexcept { return index_ >= text_.size(); }
  // Precondition: !at_end(). Every caller checks that first, and advance() has the same
  // precondition.
  char peek() const noexcept { return text_[index_]; }
  void advance() noexcept {
    if (text_[index_] == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    ++index_;
  }
  tl::unexpected<DecodeError> fail(std::string what) const { return tl::unexpected(DecodeError{std::move(what), pos_}); }

  void skip_space() noexcept {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  tl::expected<Node, DecodeError> parse_value(int depth) {
    if (depth >= kMaxDepth) {
      advance();
      return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
    }
    // Reached when a separator such as `,` or `:` ends the input.
    if (at_end()) return fail("unexpected end of the request, expected a value");
    Node node;
    switch (peek()) {
      case '{': {
        auto r = parse_object(depth, node);
        if (!r) return tl::unexpected(r.error());
        break;
      }
      case '[': {
        auto r = parse_array(depth, node);
        if (!r) return tl::unexpected(r.error());
        break;
      }
      case '"': {
        node.kind = Node::Kind::String;
        auto s = parse_string();
        if (!s) return tl::unexpected(s.error());
        node.text = std::move(*s);
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        auto r = parse_literal(node);
        if (!r) return tl::unexpected(r.error());
        break;
      }
      default: {
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          auto r = parse_number(node);
          if (!r) return tl::unexpected(r.error());
          break;
        }
        advance();
        return fail("expected a value");
      }
    }
    // Recorded after the whole value, including any closing bracket, so errors about an array or
    // object point just past its end.
    node.end = pos_;
    return node;
  }

  tl::expected<void, DecodeError> parse_literal(Node& node) {
    static constexpr std::array<std::pair<std::string_view, Node::Kind>, 3> kWords{
        {{"true", Node::Kind::Bool}, {"false", Node::Kind::Bool}, {"null", Node::Kind::Null}}};
    for (const auto& [word, kind] : kWords) {
      // The first letter picks the word; 't', 'f' and 'n' each start exactly one. A mismatch
      // later, such as "nul" at the end or "trux", fails in the inner loop.
      if (word[0] != peek()) continue;
      for (char c : word) {
        if (at_end()) return fail("unexpected end of the request, expected a value");
        if (peek() != c) {
          advance();
          return fail("expected a value");
        }
        advance();
      }
      node.kind = kind;
      node.boolean = word == "true";
      return {};
    }
    advance();
    return fail("expected a value");
  }

  // Follows the JSON number grammar: optional minus, then either a single 0 or digits, then an
  // optional fraction and exponent. Only the shape is checked here; range checks happen in
  // integer_array_member.
  tl::expected<void, DecodeError> parse_number(Node& node) {
    const std::size_t start = index_;
    auto digits = [this] {
      std::size_t n = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        ++n;
      }
      return n;
    };
    if (peek() == '-') advance();
    if (at_end()) return fail("unexpected end of the request inside a number");
    // A leading 0 takes no more digits. In "01" the `1` is left over and the caller rejects it, as
    // trailing characters or as a missing `,`.
    if (peek() == '0') {
      advance();
    } else if (digits() == 0) {
      advance();
      return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (digits() == 0) {
        // Only consumes when a character is there, so a number cut off by the end of input never
        // reads past the text.
        if (!at_end()) advance();
        return fail("invalid number: expected a digit after the decimal point");
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) {
        if (!at_end()) advance();
        return fail("invalid number: expected a digit in the exponent");
      }
    }
    node.kind = Node::Kind::Number;
    // Stores the literal as written, for example "-1.5e3", and also reports it in errors through
    // shown().
    node.text = std::string(text_.substr(start, index_ - start));
    return {};
  }

  // Encodes a code point as UTF-8 in 1 to 4 bytes. Example: U+00E9 becomes 0xC3 0xA9. The largest
  // input, from a surrogate pair, is 0x10FFFF, so four bytes always suffice.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits in either case, shifting four bits per digit, so "00e9" gives
  // 0xE9. Each digit is consumed before it is checked, which makes the error column point at the
  // bad digit.
  tl::expected<std::uint32_t, DecodeError> parse_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("unexpected end of the request inside a string");
      const char c = peek();
      advance();
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid \\u escape in a string");
      }
    }
    return v;
  }

  // Bytes other than the quote, the backslash and control characters are copied as they come,
  // without UTF-8 validation. Such bytes can later appear in error messages.
  tl::expected<std::string, DecodeError> parse_string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail("unexpected end of the request inside a string");
      const char c = peek();
      advance();
      if (c == '"') return out;
      // JSON forbids raw control characters in strings. A raw newline therefore fails here instead
      // of ending the line.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return fail("unexpected end of the request inside a string");
      const char e = peek();
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = parse_hex4();
          if (!hi) return tl::unexpected(hi.error());
          std::uint32_t cp = *hi;
          // A low surrogate is only valid as the second half of a pair, which the branch below
          // reads.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate in a \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end() || peek() != '\\') return fail("lone high surrogate in a \\u escape");
            advance();
            if (at_end() || peek() != 'u') return fail("lone high surrogate in a \\u escape");
            advance();
            auto lo = parse_hex4();
            if (!lo) return tl::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone high surrogate in a \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape in a string");
      }
    }
  }

  tl::expected<void, DecodeError> parse_array(int depth, Node& node) {
    node.kind = Node::Kind::Array;
    advance();  // [
    skip_space();
    // The empty array is handled first, so "[]" never asks for a value. Inside the loop a trailing
    // comma, as in "[1,]", fails in parse_value with "expected a value".
    if (!at_end() && peek() == ']') {
      advance();
      return {};
    }
    for (;;) {
      skip_space();
      auto item = parse_value(depth + 1);
      if (!item) return tl::unexpected(item.error());
      node.items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return fail("unexpected end of the request inside an array");
      const char c = peek();
      advance();
      if (c == ']') return {};
      if (c != ',') return fail("expected `,` or `]`");
    }
  }

  // Same structure as parse_array. Each member name must be a quoted string followed by `:`, and
  // members are appended in order, repeats included.
  tl::expected<void, DecodeError> parse_object(int depth, Node& node) {
    node.kind = Node::Kind::Object;
    advance();  // {
    skip_space();
    if (!at_end() && peek() == '}') {
      advance();
      return {};
    }
    for (;;) {
      skip_space();
      if (at_end()) return fail("unexpected end of the request inside an object");
      if (peek() != '"') {
        advance();
        return fail("expected a member name in double quotes");
      }
      auto key = parse_string();
      if (!key) return tl::unexpected(key.error());
      skip_space();
      if (at_end()) return fail("unexpected end of the request inside an object");
      if (peek() != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      skip_space();
      auto value = parse_value(depth + 1);
      if (!value) return tl::unexpected(value.error());
      node.members.push_back(Member{std::move(*key), std::move(*value)});
      skip_space();
      if (at_end()) return fail("unexpected end of the request inside an object");
      const char c = peek();
      advance();
      if (c == '}') return {};
      if (c != ',') return fail("expected `,` or `}`");
    }
  }

  std::string_view text_;
  std::size_t index_ = 0;
  Position pos_;
};

// Gives the wording for type errors. Example: a string "5" where a boolean belongs yields "invalid
// type: string \"5\", expected a boolean".
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Number: return fmt::format("number {}", shown(n.text));
    case Node::Kind::String: return fmt::format("string \"{}\"", shown(n.text));
    case Node::Kind::Array: return "an array";
    case Node::Kind::Object: return "an object";
  }
  return "a value";
}

tl::unexpected<DecodeError> wrong_type(const Node& n, std::string_view expected) {
  return tl::unexpected(DecodeError{fmt::format("invalid type: {}, expected {}", describe(n), expected), n.end});
}

// Must list the names in the same order as the alternatives of IpcRequest::command, because
// command_name indexes this array by the variant's index.
constexpr std::array<std::string_view, 10> kCommandNames{
    "PING",           "STATUS",       "SET_DNS",       "SET_OPTIMIZATION", "SYNC_ROUTES", "SYNC_GAME_PORTS",
    "SYNC_GAME_PIDS", "SAMPLE_PORTS", "SWITCH_EGRESS", "WATCH_GAMES"};

// The member `name` of the request object, or an error naming it.
tl::expected<const Node*, DecodeError> member(const Node& object, std::string_view name) {
  // Returns the first match. By the time any lookup runs, to_request has already rejected repeated
  // names, so there is only ever one match.
  for (const auto& [key, value] : object.members) {
    if (key == name) return &value;
  }
  // A missing member is reported at the end of the whole object, since it has no position of its
  // own.
  return tl::unexpected(DecodeError{fmt::format("missing member `{}`", name), object.end});
}

tl::expected<bool, DecodeError> boolean_member(const Node& object, std::string_view name) {
  auto n = member(object, name);
  if (!n) return tl::unexpected(n.error());
  if ((*n)->kind != Node::Kind::Bool) return wrong_type(**n, "a boolean");
  return (*n)->boolean;
}

// No game has anywhere near this many ports, processes or servers; each entry may cost the
// daemon a system command, so a longer list is refused before any of it is acted on.
tl::expected<void, DecodeError> check_array_length(const Node& array, std::string_view plural) {
  // kMaxArrayEntries is checked on the raw item count, before any entry is converted.
  if (array.items.size() <= kMaxArrayEntries) return {};
  return tl::unexpected(DecodeError{
      fmt::format("too many {}: {}, at most {} are accepted", plural, array.items.size(), kMaxArrayEntries), array.end});
}

template <typename Int>
tl::expected<std::vector<Int>, DecodeError> integer_array_member(const Node& object, std::string_view name,
                                                                 std::string_view expected, std::string_view plural) {
  auto n = member(object, name);
  if (!n) return tl::unexpected(n.error());
  if ((*n)->kind != Node::Kind::Array) return wrong_type(**n, fmt::format("an array of {}", plural));
  if (auto too_long = check_array_length(**n, plural); !too_long) return tl::unexpected(too_long.error());
  std::vector<Int> out;
  out.reserve((*n)->items.size());
  for (const auto& item : (*n)->items) {
    // Integral here means written without `.`, `e` or `E`. So 80.0 and 8e1 are refused as the
    // wrong type, even though their values are whole numbers.
    const bool integral = item.kind == Node::Kind::Number && item.text.find_first_of(".eE") == std::string::npos;
    if (!integral) return wrong_type(item, expected);
    Int value{};
    const char* first = item.text.data();
    const char* last = first + item.text.size();
    const bool negative = item.text[0] == '-';
    // A negative number gets an empty range, so it never parses and is reported as out of range
    // ("number out of range: -1"), as is "-0". Values too large for Int, such as 65536 for
    // std::uint16_t, fail through `ec`.
    auto [ptr, ec] = negative ? std::from_chars(first, first, value) : std::from_chars(first, last, value);
    // `ptr != last` catches a parse that stopped before the end of the digits.
    if (negative || ec != std::errc{} || ptr != last) {
      return tl::unexpected(
          DecodeError{fmt::format("number out of range: {}, expected {}", shown(item.text), expected), item.end});
    }
    out.push_back(value);
  }
  return out;
}

tl::expected<std::vector<asio::ip::address_v4>, DecodeError> ipv4_array_member(const Node& object, std::string_view name) {
  auto n = member(object, name);
  if (!n) return tl::unexpected(n.error());
  if ((*n)->kind != Node::Kind::Array) return wrong_type(**n, "an array of IPv4 address strings");
  if (auto too_long = check_array_length(**n, "IPv4 addresses"); !too_long) return tl::unexpected(too_long.error());
  std::vector<asio::ip::address_v4> out;
  out.reserve((*n)->items.size());
  for (const auto& item : (*n)->items) {
    if (item.kind != Node::Kind::String) return wrong_type(item, "an IPv4 address string");
    auto parsed = base::parse_ip(item.text);
    // Strings that base::parse_ip accepts but that are not IPv4 are refused with the same message
    // as unparsable ones.
    if (!parsed || !parsed->is_v4()) {
      return tl::unexpected(DecodeError{
          fmt::format("invalid IPv4 address \"{}\", expected dotted decimal such as 198.51.100.7", shown(item.text)),
          item.end});
    }
    out.emplace_back(parsed->v4_host_order());
  }
  return out;
}

tl::expected<std::vector<std::string>, DecodeError> name_array_member(const Node& object, std::string_view name) {
  auto n = member(object, name);
  if (!n) return tl::unexpected(n.error());
  if ((*n)->kind != Node::Kind::Array) return wrong_type(**n, "an array of game names");
  if (auto too_long = check_array_length(**n, "game names"); !too_long) return tl::unexpected(too_long.error());
  std::vector<std::string> out;
  out.reserve((*n)->items.size());
  for (const auto& item : (*n)->items) {
    if (item.kind != Node::Kind::String) return wrong_type(item, "a game name string");
    // The length is counted in bytes, so a multi-byte name can reach the limit with fewer
    // characters.
    if (item.text.empty() || item.text.size() > kMaxGameNameBytes) {
      return tl::unexpected(DecodeError{
          fmt::format("invalid game name \"{}\", expected 1 to {} bytes", shown(item.text), kMaxGameNameBytes),
          item.end});
    }
    out.push_back(item.text);
  }
  return out;
}

tl::expected<IpcRequest, DecodeError> to_request(const Node& root) {
  if (root.kind != Node::Kind::Object) return wrong_type(root, "an object with a \"cmd\" member");
  // A repeated member would leave it unclear which value counts. Any local user can send an
  // object with thousands of members, so the check is one pass.
  std::unordered_set<std::string_view> names;
  names.reserve(root.members.size());
  for (const auto& m : root.members) {
    // This runs before "cmd" is looked up, so a request that repeats "cmd" fails as a duplicate.
    if (!names.insert(m.first).second) {
      return tl::unexpected(DecodeError{fmt::format("duplicate member `{}`", shown(m.first)), m.second.end});
    }
  }
  auto cmd = member(root, "cmd");
  if (!cmd) return tl::unexpected(cmd.error());
  if ((*cmd)->kind != Node::Kind::String) return wrong_type(**cmd, "a command name string");
  const std::string& tag = (*cmd)->text;

  using R = IpcRequest;
  // `wrap` builds requests with no members. `with` passes a member decoding error straight
  // through, or hands the decoded value to `make` to build the alternative.
  auto wrap = [](auto&& v) -> tl::expected<IpcRequest, DecodeError> { return IpcRequest{std::forward<decltype(v)>(v)}; };
  auto with = [&](auto&& parsed, auto make) -> tl::expected<IpcRequest, DecodeError> {
    if (!parsed) return tl::unexpected(parsed.error());
    return IpcRequest{make(std::move(*parsed))};
  };
  constexpr std::string_view kPort = "a port number 0-65535";
  constexpr std::string_view kPid = "a process id 0-4294967295";

  // Members the command does not use are never looked up, so extra members are accepted. For
  // example, {"cmd":"PING","x":1} decodes to Ping.
  if (tag == "PING") return wrap(R::Ping{});
  if (tag == "STATUS") return wrap(R::Status{});
  if (tag == "SWITCH_EGRESS") return wrap(R::SwitchEgress{});
  if (tag == "SET_DNS") return with(boolean_member(root, "enabled"), [](bool b) { return R::SetDns{b}; });
  if (tag == "SET_OPTIMIZATION")
    return with(boolean_member(root, "enabled"), [](bool b) { return R::SetOptimization{b}; });
  if (tag == "SYNC_ROUTES") return with(ipv4_array_member(root, "ips"), [](auto v) { return R::SyncRoutes{std::move(v)}; });
  if (tag == "SYNC_GAME_PORTS")
    return with(integer_array_member<std::uint16_t>(root, "ports", kPort, "port numbers"),
                [](auto v) { return R::SyncGamePorts{std::move(v)}; });
  if (tag == "SYNC_GAME_PIDS")
    return with(integer_array_member<std::uint32_t>(root, "pids", kPid, "process ids"),
                [](auto v) { return R::SyncGamePids{std::move(v)}; });
  if (tag == "SAMPLE_PORTS")
    return with(integer_array_member<std::uint16_t>(root, "ports", kPort, "port numbers"),
                [](auto v) { return R::SamplePorts{std::move(v)}; });
  if (tag == "WATCH_GAMES") return with(name_array_member(root, "names"), [](auto v) { return R::WatchGames{std::move(v)}; });

  // The error lists all ten accepted names in kCommandNames order.
  std::string accepted;
  for (auto name : kCommandNames) {
    if (!accepted.empty()) accepted += ", ";
    accepted += fmt::format("`{}`", name);
  }
  return tl::unexpected(
      DecodeError{fmt::format("unknown command `{}`, expected one of {}", shown(tag), accepted), (*cmd)->end});
}

using Json = nlohmann::ordered_json;

// JSON has no NaN or infinity, so a non-finite value is written as null. decode_response reads
// null back as quiet NaN, so infinity comes back as NaN.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

std::string_view command_name(const IpcRequest& request) { return kCommandNames[request.command.index()]; }

tl::expected<IpcRequest, std::string> decode_request(std::string_view line) {
  auto root = Parser(line).parse_document();
  if (!root) return tl::unexpected(root.error().what + at_text(root.error().at));
  auto request = to_request(*root);
  if (!request) return tl::unexpected(request.error().what + at_text(request.error().at));
  return std::move(*request);
}

std::string encode_request(const IpcRequest& request) {
  // ordered_json keeps insertion order, so "cmd" is always the first member of the output.
  Json j;
  j["cmd"] = std::string(command_name(request));
  // Ping, Status and SwitchEgress fall through every branch and carry only "cmd".
  std::visit(
      [&j](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, IpcRequest::SetDns> || std::is_same_v<T, IpcRequest::SetOptimization>) {
          j["enabled"] = c.enabled;
        } else if constexpr (std::is_same_v<T, IpcRequest::SyncRoutes>) {
          Json ips = Json::array();
          for (const auto& ip : c.ips) ips.push_back(ip.to_string());
          j["ips"] = std::move(ips);
        } else if constexpr (std::is_same_v<T, IpcRequest::SyncGamePorts> || std::is_same_v<T, IpcRequest::SamplePorts>) {
          j["ports"] = c.ports;
        } else if constexpr (std::is_same_v<T, IpcRequest::SyncGamePids>) {
          j["pids"] = c.pids;
        } else if constexpr (std::is_same_v<T, IpcRequest::WatchGames>) {
          j["names"] = c.names;
        }
      },
      request.command);
  // dump() without indentation escapes line ends inside strings, so the result is a single line
  // with no line end.
  return j.dump();
}

// Member names and types mirror those that decode_response reads back.
std::string encode_response(const IpcResponse& r) {
  Json j;
  j["status"] = r.status;
  j["is_root"] = r.is_root;
  j["dns_active"] = r.dns_active;
  j["optimization_active"] = r.optimization_active;
  if (r.message) j["message"] = *r.message;
  if (r.multipath_stats) {
    const auto& s = *r.multipath_stats;
    Json m;
    m["route_a"] = s.route_a;
    m["route_b"] = s.route_b;
    m["rtt_a_ms"] = number_or_null(s.rtt_a_ms);
    m["rtt_b_ms"] = number_or_null(s.rtt_b_ms);
    m["rx_count_a"] = s.rx_count_a;
    m["rx_count_b"] = s.rx_count_b;
    m["jitter_a_ms"] = number_or_null(s.jitter_a_ms);
    m["jitter_b_ms"] = number_or_null(s.jitter_b_ms);
    m["loss_a_pct"] = number_or_null(s.loss_a_pct);
    m["loss_b_pct"] = number_or_null(s.loss_b_pct);
    m["down_a"] = s.down_a;
    m["down_b"] = s.down_b;
    m["egress"] = s.egress;
    // Both an unset value and a non-finite one become null, and decode_response leaves
    // direct_rtt_ms unset for either.
    m["direct_rtt_ms"] = s.direct_rtt_ms ? number_or_null(*s.direct_rtt_ms) : Json(nullptr);
    m["primary"] = s.primary;
    m["duplicating"] = s.duplicating;
    m["fec"] = s.fec;
    j["multipath_stats"] = std::move(m);
  }
  if (r.routed_ips) j["routed_ips"] = *r.routed_ips;
  // Messages can quote request text; never let a stray byte turn the reply into an exception.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A missing required member makes at() throw, and a wrong type makes get() throw. Both throws are
// nlohmann::json exceptions, and the handler below turns them into the returned error text.
tl::expected<IpcResponse, std::string> decode_response(std::string_view line) {
  try {
    const auto j = nlohmann::json::parse(line);
    IpcResponse r;
    r.status = j.at("status").get<std::string>();
    r.is_root = j.at("is_root").get<bool>();
    r.dns_active = j.at("dns_active").get<bool>();
    r.optimization_active = j.at("optimization_active").get<bool>();
    // message, routed_ips and multipath_stats are optional. Absent or null, each stays an empty
    // optional.
    if (auto it = j.find("message"); it != j.end() && !it->is_null()) r.message = it->get<std::string>();
    if (auto it = j.find("routed_ips"); it != j.end() && !it->is_null()) {
      r.routed_ips = it->get<std::vector<std::string>>();
    }
    if (auto it = j.find("multipath_stats"); it != j.end() && !it->is_null()) {
      const auto& m = *it;
      // Each statistic member must be present, but it may be null, which reads as NaN.
      auto num = [&m](const char* key) {
        const auto& v = m.at(key);
        return v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.get<double>();
      };
      MultipathStatsReport s;
      s.route_a = m.at("route_a").get<std::string>();
      s.route_b = m.at("route_b").get<std::string>();
      s.rtt_a_ms = num("rtt_a_ms");
      s.rtt_b_ms = num("rtt_b_ms");
      s.rx_count_a = m.at("rx_count_a").get<std::uint64_t>();
      s.rx_count_b = m.at("rx_count_b").get<std::uint64_t>();
      s.jitter_a_ms = num("jitter_a_ms");
      s.jitter_b_ms = num("jitter_b_ms");
      s.loss_a_pct = num("loss_a_pct");
      s.loss_b_pct = num("loss_b_pct");
      s.down_a = m.at("down_a").get<bool>();
      s.down_b = m.at("down_b").get<bool>();
      s.egress = m.at("egress").get<std::string>();
      if (const auto& d = m.at("direct_rtt_ms"); !d.is_null()) s.direct_rtt_ms = d.get<double>();
      s.primary = m.at("primary").get<std::string>();
      s.duplicating = m.at("duplicating").get<bool>();
      s.fec = m.at("fec").get<bool>();
      r.multipath_stats = std::move(s);
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace kestrune::control
