#include "agent/slot_identity.h"

#include <limits>
#include <optional>

#include "util/go_path.h"
#include "util/go_strconv.h"
#include "util/utf8.h"
#include "util/working_directory.h"

namespace agent {
namespace {

constexpr std::string_view kSlotPrefix = "orvane-slot-";

// Returns N when `component` is "orvane-slot-" followed by optional blanks
// (no line break), an optional sign and decimal digits that read as a
// positive 64-bit N; whatever follows the digits is ignored.
std::optional<int64_t> SlotNumber(std::string_view component) {
  if (!component.starts_with(kSlotPrefix)) return std::nullopt;
  std::string_view rest = component.substr(kSlotPrefix.size());

  while (!rest.empty()) {
    const util::DecodedRune d = util::DecodeRune(rest, 0);
    if (d.rune == '\n' || !util::IsSpace(d.rune)) break;
    rest.remove_prefix(d.size);
  }
  std::size_t length = 0;
  if (length < rest.size() && (rest[0] == '+' || rest[0] == '-')) ++length;
  const std::size_t digits_start = length;
  while (length < rest.size() && rest[length] >= '0' && rest[length] <= '9') {
    ++length;
  }
  if (length == digits_start) return std::nullopt;

  const util::Result<int64_t> number = util::ParseInt(rest.substr(0, length), 10);
  if (!number.ok() || number.value() <= 0) return std::nullopt;
  // A port past the 64-bit range would wrap around to a negative number;
  // such a name is treated like one whose digits do not fit.
  if (number.value() > std::numeric_limits<int64_t>::max() - kSlotPortBase) {
    return std::nullopt;
  }
  return number.value();
}

}  // namespace

util::Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string current(path);
  while (true) {
    const std::string component = util::PathBase(current);
    if (const std::optional<int64_t> n = SlotNumber(component)) {
      return SlotInfo{component, kSlotPortBase + *n, current};
    }
    std::string parent = util::PathDir(current);
    if (parent == current) break;
    current = std::move(parent);
  }
  return util::Error("not inside a orvane-slot-N worktree (current path: " +
                     std::string(path) + ")");
}

util::Result<SlotInfo> currentSlotInfo() {
  util::Result<std::string> directory = util::WorkingDirectory();
  if (!directory.ok()) {
    return util::Wrap("getting working directory", directory.error());
  }
  return slotInfoFromPath(directory.value());
}

}  // namespace agent
