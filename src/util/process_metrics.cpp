/*
 * Takes the process's CPU time, start time, memory and descriptor figures from /proc and system
 * calls, and writes them as metric families. ReadProcessStats fills a ProcessStats whose fields
 * stay unset when a figure cannot be read or parsed. WriteProcessMetrics then skips the family of
 * an unset field, so that a failed reading does not show up as zero.
 */
#include "util/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>


namespace util {
namespace {

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses; field 3 of the
// manual (the state) is the first.
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The last parenthesis ends the name, whatever the name holds: "7 (a) b) S 1" gives the fields
  // "S" and "1".
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return fields;
}

// Accepts digits alone; an empty text, a sign or a blank gives nothing instead of a partly read
// number.
std::optional<uint64_t> Number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::string> ReadSmallFile(const char* path) {
  // Files under /proc report a size of zero, so the text is read in chunks until none is left. The
  // "e" closes the descriptor on exec.
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  std::fclose(file);
  return text;
}

// The "btime" line of /proc/stat: when the system booted.
std::optional<uint64_t> BootTime() {
  const std::optional<std::string> stat = ReadSmallFile("/proc/stat");
  if (!stat) return std::nullopt;
  // The leading line feed ties the match to the start of a line; the 7 added below is the length
  // of the whole search text.
  const std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + 7;
  return Number(std::string_view(*stat).substr(start, stat->find('\n', start) - start));
}

// Counts the entries of /proc/self/fd, each named after a descriptor number. Opening the directory
// takes a descriptor too, which is why one entry is left out.
std::optional<uint64_t> OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t count = 0;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    // The listing's own descriptor is not one the process holds.
    if (Number(entry->d_name) == static_cast<uint64_t>(own)) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // The tick rate is a divisor below, and sysconf returns -1 on failure, so nothing from this file
  // is used without a positive rate.
  if (const std::optional<std::string> stat = ReadSmallFile("/proc/self/stat"); stat && ticks > 0) {
    // Fields 14 and 15 (utime, stime), 22 (starttime), 23 (vsize), counted
    // from 1 in the manual; the list starts at field 3.
    const std::vector<std::string_view> fields = StatFields(*stat);
    // Manual field n sits at index n - 3, so 14 is at 11 and 23 at 20. The last index used is 20,
    // hence at least 21 fields.
    if (fields.size() > 20) {
      const std::optional<uint64_t> user = Number(fields[11]);
      const std::optional<uint64_t> system = Number(fields[12]);
      if (user && system) {
        stats.cpu_seconds = static_cast<double>(*user + *system) / static_cast<double>(ticks);
      }
      const std::optional<uint64_t> started = Number(fields[19]);
      const std::optional<uint64_t> boot = BootTime();
      if (started && boot) {
        // The kernel gives the start in ticks after boot. With boot at 1000 and 250 ticks at 100 a
        // second, the process started at 1002.5.
        stats.start_time_seconds =
            static_cast<double>(*boot) + static_cast<double>(*started) / static_cast<double>(ticks);
      }
      // Already in bytes, unlike the page counts in statm below.
      stats.virtual_bytes = Number(fields[20]);
    }
  }
  if (const std::optional<std::string> statm = ReadSmallFile("/proc/self/statm"); statm && page > 0) {
    // size resident shared ...: pages.
    const std::size_t first = statm->find(' ');
    if (first != std::string::npos) {
      const std::size_t second = statm->find(' ', first + 1);
      // Takes the text between the first two blanks: in "500 120 30" they are at 3 and 7, so three
      // characters from 4 give "120". With 4096-byte pages that is 491520 bytes.
      const std::optional<uint64_t> resident =
          Number(std::string_view(*statm).substr(first + 1, second - first - 1));
      if (resident) stats.resident_bytes = *resident * static_cast<uint64_t>(page);
    }
  }
  stats.open_fds = OpenDescriptors();
  rlimit limit{};
  // This is the soft limit, the one that applies to the process. An unlimited one stays unset, as
  // there is no number to report.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.max_fds = limit.rlim_cur;
  }
  return stats;
}

// Seconds go through Sample because they can have a fraction; bytes and descriptors go through
// Count and stay integers.
void WriteProcessMetrics(MetricsText& out, const ProcessStats& stats) {
  if (stats.cpu_seconds) {
    out.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.")
        .Sample("process_cpu_seconds_total", {}, *stats.cpu_seconds);
  }
  if (stats.open_fds) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.")
        .Count("process_open_fds", {}, *stats.open_fds);
  }
  if (stats.max_fds) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.")
        .Count("process_max_fds", {}, *stats.max_fds);
  }
  if (stats.virtual_bytes) {
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.")
        .Count("process_virtual_memory_bytes", {}, *stats.virtual_bytes);
  }
  if (stats.resident_bytes) {
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.")
        .Count("process_resident_memory_bytes", {}, *stats.resident_bytes);
  }
  if (stats.start_time_seconds) {
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.")
        .Sample("process_start_time_seconds", {}, *stats.start_time_seconds);
  }
}

}  // namespace util
