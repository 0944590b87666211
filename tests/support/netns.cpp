/*
 * Builds and removes a network namespace by running the ip command, and runs test code inside it.
 * Create makes the namespace first, then picks a free address block and wires up the veth pair;
 * AddCallerAddresses can later route a larger range through that pair. The object's name fields
 * record what has to be undone, so a half-built object can simply be destroyed. Run moves a thread
 * of its own into the namespace, and a PlainHttpCall made there goes out from inside.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/raw_http_client.h"

namespace test_support {
namespace {

// Returns "" on success, otherwise the command line with its error output, or with its exit status
// when it printed none.
std::string RunIp(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult run = RunProcess(argv);
  if (run.exit_code == 0) return "";
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  return command + ": " + (run.err.empty() ? "exit " + std::to_string(run.exit_code) : run.err);
}

}  // namespace

std::unique_ptr<NetNamespace> NetNamespace::Create(std::string& why_not) {
  if (geteuid() != 0) {
    why_not = "network namespaces need root";
    return nullptr;
  }
  static std::atomic<int> counter{0};
  const int serial = counter++;
  const long pid = static_cast<long>(getpid());

  std::unique_ptr<NetNamespace> ns(new NetNamespace());
  const std::string tag = std::to_string(pid) + "n" + std::to_string(serial);
  ns->name_ = "orvane-test-" + tag;
  // With a seven-digit pid, "ovh4194304n3" takes 12 characters, which leaves room for serials of
  // up to four digits.
  ns->host_link_ = "ovh" + tag;  // interface names stop at 15 characters
  const std::string inside_link = "ovi" + tag;
  if (std::string failed = RunIp({"netns", "add", ns->name_}); !failed.empty()) {
    // With both names empty the destructor runs no ip command.
    ns->name_.clear();  // nothing to remove
    ns->host_link_.clear();
    why_not = failed;
    return nullptr;
  }
  // One /30 of 10.200.0.0/16 that no interface here uses yet: other test
  // processes may hold namespaces of their own at the same time.
  for (long attempt = 0; attempt < 64 && ns->host_address_.empty(); ++attempt) {
    const long block = (pid * 131 + serial * 17 + attempt * 257) % 16384;
    const std::string prefix = "10.200." + std::to_string(block / 64) + ".";
    const long base = (block % 64) * 4;
    const ProcessResult used =
        RunProcess({"ip", "-o", "addr", "show", "to", prefix + std::to_string(base) + "/30"});
    if (used.exit_code != 0) {
      why_not = "ip addr show: " + used.err;
      return nullptr;
    }
    if (!used.out.empty()) continue;
    ns->host_address_ = prefix + std::to_string(base + 1);
    ns->inside_address_ = prefix + std::to_string(base + 2);
  }
  if (ns->host_address_.empty()) {
    why_not = "no free /30 in 10.200.0.0/16 for a veth pair";
    return nullptr;
  }

  // The order matters: the link must exist before it can take addresses. The peer is created
  // directly inside the namespace, so its steps go through "ip -n". A new namespace starts with lo
  // down.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"link", "add", ns->host_link_, "type", "veth", "peer", "name", inside_link, "netns",
            ns->name_},
           {"addr", "add", ns->host_address_ + "/30", "dev", ns->host_link_},
           {"link", "set", ns->host_link_, "up"},
           {"-n", ns->name_, "addr", "add", ns->inside_address_ + "/30", "dev", inside_link},
           {"-n", ns->name_, "link", "set", inside_link, "up"},
           {"-n", ns->name_, "link", "set", "lo", "up"},
       }) {
    if (std::string failed = RunIp(step); !failed.empty()) {
      why_not = failed;
      return nullptr;  // the destructor removes what was made
    }
  }
  return ns;
}

std::vector<std::string> NetNamespace::AddCallerAddresses(int count, std::string& why_not) {
  if (count > 2000) {
    why_not = "at most 2,000 caller addresses";
    return {};
  }
  const long pid = static_cast<long>(getpid());
  // One /21 of 10.201.0.0/16 that no other test process routes yet.
  for (long attempt = 0; attempt < 32 && caller_range_.empty(); ++attempt) {
    const long block = (pid * 7 + attempt * 13) % 32;
    const std::string range = "10.201." + std::to_string(block * 8) + ".0/21";
    // Adding a route that already exists fails, so the add itself claims the range, with no gap
    // between a check and its use.
    if (!RunIp({"route", "add", range, "via", inside_address_}).empty()) continue;
    if (std::string failed = RunIp({"-n", name_, "route", "add", "local", range, "dev", "lo"});
        !failed.empty()) {
      // caller_range_ is not set yet, so the destructor would not remove this route.
      RunIp({"route", "del", range});
      why_not = failed;
      return {};
    }
    caller_range_ = range;
  }
  if (caller_range_.empty()) {
    why_not = "no free /21 in 10.201.0.0/16 for caller addresses";
    return {};
  }
  // Skips the seven characters of "10.201."; stoi then stops at the next dot, giving 192 for
  // "192.0/21". A later call reuses the range and counts from its start again.
  const int third = std::stoi(caller_range_.substr(7));
  std::vector<std::string> addresses;
  for (int i = 1; static_cast<int>(addresses.size()) < count; ++i) {
    // Leaves out last octets 0 and 255. The eight /24s then hold 8 * 254 = 2032 addresses, enough
    // for the limit of 2000.
    if (i % 256 == 0 || i % 256 == 255) continue;
    addresses.push_back("10.201." + std::to_string(third + i / 256) + "." +
                        std::to_string(i % 256));
  }
  return addresses;
}

NetNamespace::~NetNamespace() {
  if (!caller_range_.empty()) RunIp({"route", "del", caller_range_});
  // Removing one end removes the pair; a namespace's own end goes with it.
  if (!host_link_.empty()) RunIp({"link", "del", host_link_});
  if (!name_.empty()) RunIp({"netns", "del", name_});
}

void NetNamespace::Run(const std::function<void()>& work) const {
  // setns moves only the calling thread, so a separate one keeps the caller in its own network.
  // Joining before return keeps the captured references valid.
  std::thread inside([&] {
    const std::string path = "/run/netns/" + name_;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      // Never fall back to this machine's own network.
      if (fd >= 0) close(fd);
      std::abort();
    }
    close(fd);
    work();
  });
  inside.join();
}

PlainReply PlainHttpCall(const std::string& address, int port, const std::string& method,
                         const std::string& target, const std::string& body) {
  std::string why;
  const std::optional<RawReply> reply = RawHttpCall(
      port, method, target, body, {.address = address, .wait = std::chrono::seconds(10)}, &why);
  if (!reply) return {0, why};
  return {reply->status, reply->body};
}

}  // namespace test_support
