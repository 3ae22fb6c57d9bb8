// Links between simulated devices that run in network namespaces of their own.
#pragma once

#include <string>
#include <string_view>

#include "launcher.h"

namespace simdevice {

/// Why `name` cannot name a network interface ("" when it can): 1 to 15 bytes, no '/', no
/// blanks or control characters, not "." or "..". Throws nothing.
std::string interface_name_problem(std::string_view name);

/// Joins `a` and `b` by a link: a veth pair made straight into their namespaces, the interface
/// `a_interface` in a's and `b_interface` in b's, both up. The pair goes with whichever device
/// ends first, so nothing of it outlives them. Throws InvalidValueError when a device does not
/// run with an isolated network or a name is no interface name; OsError when the kernel refuses
/// (a name already taken in that namespace, no privilege), naming the link.
void link_devices(const LaunchedDevice& a, const std::string& a_interface, const LaunchedDevice& b,
                  const std::string& b_interface);

}  // namespace simdevice
