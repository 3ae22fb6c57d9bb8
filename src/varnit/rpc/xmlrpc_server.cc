#include "varnit/rpc/xmlrpc_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/abyss.h>
#include <xmlrpc-c/server_abyss.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>
#include <xmlrpc-c/registry.hpp>

#include "varnit/error.h"
#include "varnit/logging.h"
#include "varnit/os_error.h"
#include "varnit/rpc/rpc_secret.h"
#include "varnit/rpc/xmlrpc_value.h"
#include "varnit/signals.h"
#include "varnit/unique_fd.h"

namespace varnit {

namespace {

// A served call that fails gives this fault code, whatever failed.
constexpr auto kFailedCallCode = static_cast<xmlrpc_c::fault::code_t>(1);
// After the reply, how long unread request bytes are drained so that closing the connection does
// not reset it before the client has read the reply.
constexpr std::chrono::milliseconds kLingerTime(250);
constexpr size_t kLingerBytes = size_t{4} << 20;

// The HTTP server reads a request head into a buffer of 4 KiB; with a longer head it only waits
// until its read time-out passes.
constexpr size_t kMaxRequestHead = 4095;
// How often a head that has begun is looked at again (the bytes looked at stay readable, so poll()
// cannot tell when more arrive).
constexpr std::chrono::milliseconds kHeadCheckInterval(10);

Logger& logger() { return get_logger("varnit.rpc"); }

void init_abyss() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    XmlRpcEnv env;
    xmlrpc_server_abyss_global_init(env.get());
    if (env.get()->fault_occurred) failure = env.get()->fault_string;
  });
  if (!failure.empty()) throw OsError("Cannot initialise the HTTP server: " + failure);
}

// Abyss reports failures as C strings it allocated.
std::string take_abyss_error(const char* error) {
  std::string text = error;
  std::free(const_cast<char*>(error));
  return text;
}

void respond(TSession* session, uint16_t status, std::string_view text,
             const char* authenticate = nullptr) {
  ResponseStatus(session, status);
  if (authenticate != nullptr) ResponseAddField(session, "WWW-Authenticate", authenticate);
  ResponseContentType(session, "text/plain");
  ResponseContentLength(session, text.size());
  ResponseWriteStart(session);
  ResponseWriteBody(session, text.data(), static_cast<uint32_t>(text.size()));
  ResponseWriteEnd(session);
}

// Every path other than the served one.
abyss_bool answer_not_found(TSession* session) {
  respond(session, 404, "Not Found\n");
  return true;
}

std::string fault_text(std::exception_ptr failure) {
  std::string message = message_of(failure);
  std::string kind = kind_name(failure);
  return message.empty() ? kind : kind + ": " + message;
}

List to_list(const xmlrpc_c::paramList& params) {
  List list;
  list.reserve(params.size());
  for (unsigned i = 0; i < params.size(); ++i) {
    XmlRpcValuePtr param(params[i].cValue());  // cValue() hands out a reference of our own
    list.push_back(from_xmlrpc(param.get()));
  }
  return list;
}

// Runs one served call; every failure becomes the call's fault.
template <typename Body>
void run_call(Body&& body, xmlrpc_c::value* result) {
  std::string failure;
  try {
    XmlRpcValuePtr reply = to_xmlrpc(body());
    *result = xmlrpc_c::value(reply.get());
    return;
  } catch (...) {
    failure = fault_text(std::current_exception());
  }
  throw xmlrpc_c::fault(failure, kFailedCallCode);
}

class TableMethod : public xmlrpc_c::method {
 public:
  TableMethod(RpcMethod method, const std::string& help) : method_(std::move(method)) {
    _signature = "?";  // parameters and reply of any type
    _help = help;
  }
  void execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) override {
    run_call([&] { return method_(to_list(params)); }, result);
  }

 private:
  RpcMethod method_;
};

class FallbackMethod : public xmlrpc_c::defaultMethod {
 public:
  explicit FallbackMethod(const RpcFallback* fallback) : fallback_(fallback) {}
  void execute(const std::string& name, const xmlrpc_c::paramList& params,
               xmlrpc_c::value* result) override {
    run_call([&] { return (*fallback_)(name, to_list(params)); }, result);
  }

 private:
  const RpcFallback* fallback_;  // owned by the server's state, which outlives the registry
};

// Whether `data` begins with a whole request head: a line, then an empty line (blank lines before
// the request line do not count).
bool holds_request_head(std::string_view data) {
  size_t start = data.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return false;
  data.remove_prefix(start);
  return data.find("\n\r\n") != std::string_view::npos ||
         data.find("\n\n") != std::string_view::npos;
}

// Waits, running signal actions, until `connection` has sent its whole request head, which stays
// unread. Returns false when the deadline passes first, when the head is longer than the HTTP
// server takes, or when the connection ends or fails before.
bool wait_for_request_head(int connection, const Deadline& deadline) {
  std::vector<pollfd> readable{pollfd{connection, POLLIN, 0}};
  if (interruptible_poll(readable, deadline.remaining()) == 0) return false;
  char head[kMaxRequestHead];
  for (;;) {
    ssize_t got = ::recv(connection, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (got > 0 && holds_request_head(std::string_view(head, static_cast<size_t>(got)))) {
      return true;
    }
    if (got == static_cast<ssize_t>(sizeof head) || deadline.passed()) return false;
    interruptible_sleep(deadline.at_most(kHeadCheckInterval));
  }
}

// Reads and drops what the client still sends, for a short while, after our side has finished.
void linger_and_close(UniqueFd connection) {
  ::shutdown(connection.get(), SHUT_WR);
  const Deadline deadline(kLingerTime);
  size_t drained = 0;
  char buffer[16384];
  while (drained < kLingerBytes && !deadline.passed()) {
    pollfd entry{connection.get(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline.remaining());
    if (::poll(&entry, 1, static_cast<int>(left.count()) + 1) <= 0) break;
    ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    drained += static_cast<size_t>(got);
  }
}

}  // namespace

struct XmlRpcServer::State {
  XmlRpcServerOptions options;
  std::string expected_authorization;
  UniqueFd listener;
  TServer server{};
  bool server_made = false;
  RpcFallback fallback;
  xmlrpc_c::registry registry;

  ~State() {
    if (server_made) ServerFree(&server);
  }

  // Runs before every other handler: a request without the secret, or with a body over the cap,
  // is answered here, before anything reads its body.
  static void check_request(void* self, TSession* session, abyss_bool* handled) {
    auto* state = static_cast<State*>(self);
    const char* authorization = RequestHeaderValue(session, "authorization");
    if (authorization == nullptr ||
        !equal_in_constant_time(authorization, state->expected_authorization)) {
      respond(session, 401, "Unauthorized\n", "Basic realm=\"rpc\"");
      *handled = true;
      return;
    }
    if (const char* length = RequestHeaderValue(session, "content-length")) {
      std::string_view text(length);
      size_t size = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
      if (error != std::errc() || end != text.data() + text.size()) {
        respond(session, 400, "Bad Request\n");
        *handled = true;
        return;
      }
      if (size > state->options.max_request_size) {
        respond(session, 413, "Payload Too Large\n");
        *handled = true;
        return;
      }
    }
    *handled = false;
  }

  static void process_call(xmlrpc_env* env, void* self, const char* call_xml, size_t call_size,
                           TSession*, xmlrpc_mem_block** response_xml) {
    auto* state = static_cast<State*>(self);
    try {
      std::string response;
      state->registry.processCall(std::string(call_xml, call_size), &response);
      xmlrpc_mem_block* block = xmlrpc_mem_block_new(env, response.size());
      if (env->fault_occurred) return;
      std::memcpy(xmlrpc_mem_block_contents(block), response.data(), response.size());
      *response_xml = block;
    } catch (...) {
      xmlrpc_faultf(env, "%s", fault_text(std::current_exception()).c_str());
    }
  }
};

XmlRpcServer::XmlRpcServer(XmlRpcServerOptions options) : state_(std::make_unique<State>()) {
  if (options.secret.size() < 16) {
    throw InvalidValueError("The RPC server's secret must be at least 16 characters long");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
    throw InvalidValueError(
        fmt::format("The RPC server's host '{}' is not an IPv4 address", options.host));
  }
  init_xmlrpc();
  init_abyss();
  // Writing a reply to a client that went away must fail, not end the process.
  ignore_sigpipe();

  State& state = *state_;
  state.expected_authorization = basic_authorization(options.secret);
  state.options = std::move(options);
  state.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!state.listener.valid()) raise_os_error("socket (RPC server)");
  if (::bind(state.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    raise_os_error(fmt::format("bind ({}:{})", state.options.host, state.options.port));
  }
  if (::listen(state.listener.get(), SOMAXCONN) != 0) raise_os_error("listen (RPC server)");
  socklen_t length = sizeof address;
  if (::getsockname(state.listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    raise_os_error("getsockname (RPC server)");
  }
  port_ = ntohs(address.sin_port);

  // This process accepts the connections itself (to bound how long a silent one may stay), so
  // the HTTP server only ever runs a channel it is handed.
  if (!ServerCreateNoAccept(&state.server, "rpc", nullptr, nullptr)) {
    throw OsError("Cannot make the RPC server's HTTP server");
  }
  state.server_made = true;
  ServerSetAdvertise(&state.server, false);
  ServerSetKeepaliveMaxConn(&state.server, 1);  // one request per connection
  ServerSetTimeout(&state.server, static_cast<uint32_t>(state.options.read_timeout.count()));
  ServerDefaultHandler(&state.server, &answer_not_found);
  xmlrpc_server_abyss_set_handler2(&state.server, state.options.path.c_str(), &State::process_call,
                                   &state, 0, false);
  // Abyss asks the handler added last first.
  ServerReqHandler3 check{nullptr, &State::check_request, &state, 0};
  abyss_bool added = false;
  ServerAddHandler3(&state.server, &check, &added);
  if (!added) throw OsError("Cannot add the RPC server's request check");
}

XmlRpcServer::~XmlRpcServer() = default;

int XmlRpcServer::listening_fd() const noexcept { return state_->listener.get(); }

void XmlRpcServer::add_method(const std::string& name, RpcMethod method, const std::string& help) {
  if (name.empty() || name.starts_with("system.")) {
    throw InvalidValueError(fmt::format("Cannot serve a method named '{}'", name));
  }
  state_->registry.addMethod(name, xmlrpc_c::methodPtr(new TableMethod(std::move(method), help)));
}

void XmlRpcServer::set_fallback(RpcFallback fallback) {
  bool first = !state_->fallback;
  state_->fallback = std::move(fallback);
  if (first) {
    state_->registry.setDefaultMethod(
        xmlrpc_c::defaultMethodPtr(new FallbackMethod(&state_->fallback)));
  }
}

bool XmlRpcServer::handle_ready_connection() {
  State& state = *state_;
  UniqueFd connection(::accept4(state.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection.valid()) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
      return false;
    }
    raise_os_error("accept (RPC server)");
  }
  // Abyss's own time-out bounds neither a silent connection nor, before it, a head that stalls,
  // and any local user can connect: the whole head must arrive within the first-byte deadline.
  if (!wait_for_request_head(connection.get(), Deadline(state.options.first_byte_deadline))) {
    logger().debug("Dropped a connection that did not send a whole request head in time");
    return false;
  }
  // The reply goes out in one piece rather than a segment for each header line, which the client
  // would wake up for one by one; it is released once the reply is written.
  int cork = 1;
  ::setsockopt(connection.get(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  TChannel* channel = nullptr;
  abyss_unix_chaninfo* channel_info = nullptr;
  const char* error = nullptr;
  ChannelUnixCreateFd(connection.get(), &channel, &channel_info, &error);
  if (error != nullptr) throw OsError("Cannot serve a connection: " + take_abyss_error(error));
  ServerRunChannel(&state.server, channel, channel_info, &error);
  ChannelDestroy(channel);
  std::free(channel_info);
  if (error != nullptr) logger().debug("A connection failed: " + take_abyss_error(error));
  cork = 0;
  ::setsockopt(connection.get(), IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  linger_and_close(std::move(connection));
  return true;
}

bool XmlRpcServer::handle_request(Timeout wait) {
  std::vector<pollfd> listening{pollfd{state_->listener.get(), POLLIN, 0}};
  if (interruptible_poll(listening, wait) == 0) return false;
  return handle_ready_connection();
}

}  // namespace varnit
