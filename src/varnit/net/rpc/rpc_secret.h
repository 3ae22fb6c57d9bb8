// The shared secret that admits a caller to a local RPC server, and the HTTP Basic credentials
// that carry it. The secret travels only in the Authorization header: never in an address, an
// argument, the environment or a log.
#pragma once

#include <string>
#include <string_view>

namespace varnit {

/// The user name of the Basic credentials (the secret is the password).
inline constexpr std::string_view kRpcUser = "rpc";

/// A new secret: 32 bytes from getrandom() as 64 hexadecimal digits. Throws OsError when the
/// kernel gives no random bytes.
std::string make_rpc_secret();

/// The Authorization header value that carries `secret`: "Basic " and base64 of "rpc:<secret>".
/// Throws nothing but std::bad_alloc.
std::string basic_authorization(std::string_view secret);

/// Whether `a` and `b` are equal, in a time that depends only on their lengths. Throws nothing.
bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace varnit
