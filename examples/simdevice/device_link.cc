#include "device_link.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "varnit/core/error.h"
#include "varnit/core/os_error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/process/fork.h"

namespace simdevice {

namespace {

// One request to the kernel's routing socket, answered by an acknowledgement.
class LinkRequest {
 public:
  LinkRequest(uint16_t type, uint16_t flags) : buffer_(MNL_SOCKET_BUFFER_SIZE) {
    message_ = mnl_nlmsg_put_header(buffer_.data());
    message_->nlmsg_type = type;
    message_->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    message_->nlmsg_seq = ++sequence_;
    header_ = interface_header();
  }
  nlmsghdr* message() { return message_; }
  /// The interface header after the message header (the first call), or within a nest.
  ifinfomsg* interface_header() {
    auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload_tail(message_));
    std::memset(info, 0, sizeof *info);
    info->ifi_family = AF_UNSPEC;
    message_->nlmsg_len += MNL_ALIGN(sizeof(ifinfomsg));
    return info;
  }
  ifinfomsg* header() { return header_; }

  /// Sends the request; the errno of the kernel's refusal, or 0.
  int send() {
    std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)> socket(
        mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC), mnl_socket_close);
    if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return errno;
    if (mnl_socket_sendto(socket.get(), message_, message_->nlmsg_len) < 0) return errno;
    std::vector<char> reply(MNL_SOCKET_BUFFER_SIZE);
    ssize_t got = mnl_socket_recvfrom(socket.get(), reply.data(), reply.size());
    if (got < 0) return errno;
    if (mnl_cb_run(reply.data(), static_cast<size_t>(got), message_->nlmsg_seq,
                   mnl_socket_get_portid(socket.get()), nullptr, nullptr) < 0) {
      return errno;
    }
    return 0;
  }

 private:
  static inline unsigned int sequence_ = 0;
  std::vector<char> buffer_;
  nlmsghdr* message_;
  ifinfomsg* header_;
};

void mark_up(ifinfomsg* info) {
  info->ifi_flags = IFF_UP;
  info->ifi_change = IFF_UP;
}

// Brings the interface `name` up in the network namespace of the process `pid`, from a child
// that joins that namespace; deletes the interface (and so its pair) when that fails. Returns the
// errno of the failure, or 0.
int bring_up_in_namespace_of(pid_t pid, const std::string& name) {
  varnit::ChildProcess helper = varnit::fork_child([pid, &name] {
    std::string path = fmt::format("/proc/{}/ns/net", pid);
    varnit::UniqueFd network(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!network.valid() || ::setns(network.get(), CLONE_NEWNET) != 0) return errno;
    LinkRequest up(RTM_NEWLINK, 0);
    mark_up(up.header());
    mnl_attr_put_strz(up.message(), IFLA_IFNAME, name.c_str());
    int err = up.send();
    if (err != 0) {
      LinkRequest remove(RTM_DELLINK, 0);
      mnl_attr_put_strz(remove.message(), IFLA_IFNAME, name.c_str());
      remove.send();
    }
    return err;
  });
  helper.wait();
  return helper.exit_code().value_or(EIO);
}

}  // namespace

std::string interface_name_problem(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return "an interface name has 1 to 15 bytes";
  if (name == "." || name == "..") return "an interface name cannot be '.' or '..'";
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == ':') {
      return "an interface name cannot contain blanks, control characters, '/' or ':'";
    }
  }
  return "";
}

void link_devices(const LaunchedDevice& a, const std::string& a_interface, const LaunchedDevice& b,
                  const std::string& b_interface) {
  std::string link = fmt::format("{}:{} -- {}:{}", a.name(), a_interface, b.name(), b_interface);
  for (const LaunchedDevice* device : {&a, &b}) {
    if (!device->network_isolated()) {
      throw varnit::InvalidValueError(
          fmt::format("cannot make the link {}: device {} does not run with an isolated network",
                      link, device->name()));
    }
  }
  for (const std::string* name : {&a_interface, &b_interface}) {
    if (std::string problem = interface_name_problem(*name); !problem.empty()) {
      throw varnit::InvalidValueError(fmt::format("cannot make the link {}: {}", link, problem));
    }
  }

  auto fail = [&link](int err) {
    varnit::raise_os_error(fmt::format("cannot make the link {}", link), err);
  };
  // Both ends are made straight in their namespaces, so a name taken on either side refuses the
  // whole pair. The kernel brings a veth end up at creation only when its peer exists already:
  // the first end comes up with the pair, the second from within b's namespace.
  LinkRequest create(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  mark_up(create.header());
  mnl_attr_put_strz(create.message(), IFLA_IFNAME, a_interface.c_str());
  mnl_attr_put_u32(create.message(), IFLA_NET_NS_PID, static_cast<uint32_t>(a.pid()));
  nlattr* link_info = mnl_attr_nest_start(create.message(), IFLA_LINKINFO);
  mnl_attr_put_strz(create.message(), IFLA_INFO_KIND, "veth");
  nlattr* info_data = mnl_attr_nest_start(create.message(), IFLA_INFO_DATA);
  nlattr* peer = mnl_attr_nest_start(create.message(), VETH_INFO_PEER);
  create.interface_header();
  mnl_attr_put_strz(create.message(), IFLA_IFNAME, b_interface.c_str());
  mnl_attr_put_u32(create.message(), IFLA_NET_NS_PID, static_cast<uint32_t>(b.pid()));
  mnl_attr_nest_end(create.message(), peer);
  mnl_attr_nest_end(create.message(), info_data);
  mnl_attr_nest_end(create.message(), link_info);
  if (int err = create.send()) fail(err);
  if (int err = bring_up_in_namespace_of(b.pid(), b_interface)) fail(err);
}

}  // namespace simdevice
