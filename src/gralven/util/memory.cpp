#include "gralven/util/memory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/util/release.h"
#include "gralven/util/text.h"

namespace gralven::util {

namespace {

namespace fs = std::filesystem;

// Control groups write "no limit" as "max" (version 2) or as a number near
// 2**63 (version 1).
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A whole unsigned decimal number, nothing else.
std::optional<std::uint64_t> whole_number(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The number that leads `s` after white space ("  123 kB" gives 123).
std::optional<std::uint64_t> leading_number(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The value after "Key:" in a file of such lines, in kB as the kernel
// writes them, as bytes.
std::optional<std::uint64_t> kb_field(const fs::path& file, std::string_view key) {
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  for (std::string_view line : lines_of(*text)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      const auto kb = leading_number(line.substr(key.size() + 1));
      if (!kb || *kb > (~std::uint64_t{0} >> 10)) return std::nullopt;
      return *kb * 1024;
    }
  }
  return std::nullopt;
}

double system_available(const fs::path& root) {
  if (const auto bytes = kb_field(root / "proc/meminfo", "MemAvailable"))
    return static_cast<double>(*bytes);
  const long pages = ::sysconf(_SC_AVPHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0.0;
  return static_cast<double>(pages) * static_cast<double>(page);
}

// The soft limit of one row of proc/self/limits ("Max data size",
// "Max address space"): none when unlimited. Without the file, the
// process's own limit when `root` is the system's.
std::optional<double> soft_limit(const fs::path& root, std::string_view row, int resource) {
  if (const auto text = read_text(root / "proc/self/limits")) {
    for (std::string_view line : lines_of(*text)) {
      if (!line.starts_with(row) || line.size() == row.size() || line[row.size()] != ' ') continue;
      std::string_view rest = trim(line.substr(row.size()));
      rest = rest.substr(0, rest.find(' '));
      if (rest == "unlimited") return std::nullopt;
      const auto v = whole_number(rest);
      if (!v) return std::nullopt;
      return static_cast<double>(*v);
    }
    return std::nullopt;
  }
  if (root != fs::path("/")) return std::nullopt;
  struct rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<double>(limit.rlim_cur);
}

// What the process may still map under its address-space and data-segment
// limits; none when neither is set.
std::optional<double> limit_room(const fs::path& root) {
  std::optional<double> out;
  const fs::path status = root / "proc/self/status";
  const std::pair<std::string_view, std::pair<std::string_view, int>> limits[] = {
      {"Max address space", {"VmSize", RLIMIT_AS}},
      {"Max data size", {"VmData", RLIMIT_DATA}},
  };
  for (const auto& [row, use] : limits) {
    const auto limit = soft_limit(root, row, use.second);
    if (!limit) continue;
    const double used = static_cast<double>(kb_field(status, use.first).value_or(0));
    const double left = *limit - used;
    out = out ? std::min(*out, left) : left;
  }
  return out;
}

// The value of `key` in a memory.stat file; 0 when it is not there.
std::uint64_t stat_value(const fs::path& file, std::string_view key) {
  const auto text = read_text(file);
  if (!text) return 0;
  for (std::string_view line : lines_of(*text)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != key) continue;
    return whole_number(line.substr(space + 1)).value_or(0);
  }
  return 0;
}

// The least room under the memory limit of the process's control group and
// of every group above it: the limit less the memory in use that the kernel
// cannot simply drop (the group's inactive file pages).
std::optional<double> cgroup_room(const fs::path& root) {
  const auto membership = read_text(root / "proc/self/cgroup");
  if (!membership) return std::nullopt;
  std::optional<double> out;
  for (std::string_view line : lines_of(*membership)) {
    const std::size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    const std::size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view number = line.substr(0, a);
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string_view path = line.substr(b + 1);

    const char* files[3];
    fs::path base = root / "sys/fs/cgroup";
    if (number == "0" && controllers.empty()) {
      files[0] = "memory.max";
      files[1] = "memory.current";
      files[2] = "inactive_file";
    } else {
      bool memory = false;
      for (std::string_view rest = controllers; !memory;) {
        const std::size_t comma = rest.find(',');
        memory = rest.substr(0, comma) == "memory";
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!memory) continue;
      files[0] = "memory.limit_in_bytes";
      files[1] = "memory.usage_in_bytes";
      files[2] = "total_inactive_file";
      base /= "memory";
    }
    // The group's folder and each one above it, up to the hierarchy's root.
    std::vector<std::string_view> parts;
    for (std::string_view rest = path; !rest.empty();) {
      const std::size_t slash = rest.find('/');
      if (slash != 0) parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    for (std::size_t depth = parts.size() + 1; depth-- > 0;) {
      fs::path folder = base;
      for (std::size_t i = 0; i < depth; ++i) folder /= std::string(parts[i]);
      const auto limit_text = read_text(folder / files[0]);
      if (!limit_text || trim(*limit_text) == "max") continue;
      const auto limit = whole_number(*limit_text);
      if (!limit || *limit >= kNoLimit) continue;
      const auto used_text = read_text(folder / files[1]);
      const auto used = used_text ? whole_number(*used_text) : std::nullopt;
      if (!used) continue;
      const std::uint64_t inactive = stat_value(folder / "memory.stat", files[2]);
      const double in_use = static_cast<double>(*used - std::min(*used, inactive));
      const double room = static_cast<double>(*limit) - in_use;
      out = out ? std::min(*out, room) : room;
    }
  }
  return out;
}

std::mutex root_mutex;
fs::path& current_root() {
  static fs::path root = "/";
  return root;
}

}  // namespace

std::uint64_t available_memory(const std::filesystem::path& root) {
  double free = system_available(root);
  for (const auto room : {limit_room(root), cgroup_room(root)})
    if (room) free = std::min(free, *room);
  if (!(free > 0.0)) return 0;
  return static_cast<std::uint64_t>(free);
}

std::uint64_t available_memory() {
  // Buffers on their way back to the system are memory to be had.
  wait_for_releases();
  fs::path root;
  {
    std::lock_guard lock(root_mutex);
    root = current_root();
  }
  return available_memory(root);
}

std::filesystem::path set_memory_root(std::filesystem::path root) {
  std::lock_guard lock(root_mutex);
  return std::exchange(current_root(), std::move(root));
}

void prefer_huge_pages(const void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  if (bytes < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

std::string memory_text(double bytes) {
  if (bytes >= 1e9) return fixed_number(bytes / 1e9, 1) + " GB";
  return fixed_number(bytes / 1e6, 1) + " MB";
}

}  // namespace gralven::util
