#include "varnit/net/rpc/xmlrpc_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <xmlrpc-c/registry.hpp>
#include <xmlrpc-c/xml.hpp>

#include "varnit/core/error.h"
#include "varnit/core/os_error.h"
#include "varnit/core/unique_fd.h"
#include "varnit/log/logging.h"
#include "varnit/net/rpc/rpc_secret.h"
#include "varnit/net/rpc/xmlrpc_value.h"
#include "varnit/process/signals.h"

namespace varnit {

namespace {

// What xmlrpc-c says of a reply past its own size bound.
constexpr std::string_view kXmlRpcBlockTooLarge = "Memory block too large";

// A served call that fails gives this fault code, whatever failed.
constexpr auto kFailedCallCode = static_cast<xmlrpc_c::fault::code_t>(1);

Logger& logger() { return get_logger("varnit.rpc"); }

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

// The server's own methods: xmlrpc-c registers more (system.multicall, system.shutdown,
// system.capabilities, ...) and cannot unregister them, so calls of those are answered here.
constexpr std::string_view kIntrospectionMethods[] = {
    "system.listMethods", "system.methodSignature", "system.methodHelp"};

bool is_introspection(std::string_view name) {
  return std::find(std::begin(kIntrospectionMethods), std::end(kIntrospectionMethods), name) !=
         std::end(kIntrospectionMethods);
}

void log_http_error(void*, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string_view line(text);
  while (line.ends_with('\n')) line.remove_suffix(1);
  logger().debug(fmt::format("HTTP server: {}", line));
}

// Queues a reply that ends the connection; `text` is copied.
MHD_Result reply(MHD_Connection* connection, unsigned status, std::string_view text,
                 const char* content_type = "text/plain",
                 std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  MHD_Response* response = MHD_create_response_from_buffer(
      text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value);
  MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// The body of one request, gathered as it arrives.
struct PendingRequest {
  std::string body;
};

}  // namespace

struct XmlRpcServer::State {
  XmlRpcServerOptions options;
  std::string expected_authorization;
  int listener = -1;  // owned by the daemon once it runs (it closes it when stopped)
  MHD_Daemon* daemon = nullptr;
  RpcFallback fallback;
  xmlrpc_c::registry registry;
  std::vector<std::string> method_names;  // in the order they were added
  // Connections whose request head has not arrived yet: each one's socket and head deadline.
  struct Unheaded {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    bool cut = false;
  };
  std::unordered_map<MHD_Connection*, Unheaded> unheaded;
  // Connections whose reply is queued and not yet written out.
  std::unordered_set<MHD_Connection*> answering;
  size_t open = 0;
  // Set once the owner stops serving: no further request is dispatched.
  bool stopping = false;

  ~State() {
    if (daemon != nullptr) {
      MHD_stop_daemon(daemon);
    } else if (listener >= 0) {
      ::close(listener);
    }
  }

  static void on_connection(void* self, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code) {
    auto* state = static_cast<State*>(self);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      state->unheaded.erase(connection);
      state->answering.erase(connection);
      --state->open;
      return;
    }
    ++state->open;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    state->unheaded[connection] = {
        info->connect_fd, std::chrono::steady_clock::now() + state->options.first_byte_deadline};
  }

  static void on_completed(void*, MHD_Connection*, void** request, MHD_RequestTerminationCode) {
    delete static_cast<PendingRequest*>(*request);
    *request = nullptr;
  }

  // Called once the head is whole, then for each piece of the body, then once more when the body
  // is complete. A request without the secret, or with a body over the cap, is answered at the
  // first call, before any of its body is read.
  static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url,
                               const char* method, const char*, const char* upload_data,
                               size_t* upload_data_size, void** request) noexcept {
    auto* state = static_cast<State*>(self);
    if (state->stopping) return MHD_NO;  // closes the connection unanswered
    MHD_Result queued = MHD_YES;
    try {
      if (*request == nullptr) {
        state->unheaded.erase(connection);
        std::optional<unsigned> refusal = state->refusal(connection, url, method);
        if (refusal) queued = state->refuse(connection, *refusal);
        if (refusal) return state->answered(connection, queued);
        *request = new PendingRequest;
        return MHD_YES;
      }
      auto* pending = static_cast<PendingRequest*>(*request);
      if (*upload_data_size > 0) {
        pending->body.append(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
      }
      std::string response = state->process_call(pending->body);
      queued = reply(connection, MHD_HTTP_OK, response, "text/xml; charset=\"utf-8\"");
    } catch (...) {
      // Its caller sees only the status: the reason goes to this process's log.
      logger().error("A request failed: " + fault_text(std::current_exception()));
      queued = reply(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "Internal Server Error\n");
    }
    return state->answered(connection, queued);
  }

  // The reply to one call. xmlrpc-c's system methods other than introspection are answered as
  // unregistered names are, and system.listMethods lists only what is served.
  std::string process_call(const std::string& body) {
    std::string name;
    xmlrpc_c::paramList params;
    try {
      xmlrpc_c::xml::parseCall(body, &name, &params);
    } catch (...) {
      name.clear();  // the registry answers a malformed call with its own fault
    }
    std::string response;
    if (name == "system.listMethods" && params.size() == 0) {
      std::vector<xmlrpc_c::value> listed;
      for (std::string_view method : kIntrospectionMethods) {
        listed.push_back(xmlrpc_c::value_string(std::string(method)));
      }
      for (const std::string& method : method_names) {
        listed.push_back(xmlrpc_c::value_string(method));
      }
      xmlrpc_c::xml::generateResponse(xmlrpc_c::rpcOutcome(xmlrpc_c::value_array(listed)),
                                      &response);
    } else if (name.starts_with("system.") && !is_introspection(name)) {
      xmlrpc_c::xml::generateResponse(unregistered(name, params), &response);
    } else if (std::optional<std::string> hidden = asks_about_hidden_method(name, params)) {
      // Answered as the registry answers introspection of a name it does not know.
      xmlrpc_c::xml::generateResponse(
          xmlrpc_c::fault(fmt::format("Method '{}' does not exist", *hidden),
                          xmlrpc_c::fault::CODE_NO_SUCH_METHOD),
          &response);
    } else {
      try {
        registry.processCall(body, &response);
      } catch (const std::exception& failure) {
        // xmlrpc-c gives up on a reply past a bound of its own (128 MiB), which is past ours.
        if (std::string_view(failure.what()).find(kXmlRpcBlockTooLarge) == std::string_view::npos) {
          throw;
        }
        return oversized_reply(name, std::nullopt);
      }
    }
    if (response.size() > options.max_reply_size) {
      return oversized_reply(name, response.size());
    }
    return response;
  }

  // The fault that answers a call of `name` whose reply (of `size` bytes, when known) is longer
  // than a reply may be: the caller would refuse it, so it is told why instead, and so is this
  // process's log.
  std::string oversized_reply(const std::string& name, std::optional<size_t> size) const {
    const std::string takes = size ? fmt::format("takes {} bytes,", *size) : std::string("is");
    std::string text =
        fmt::format("The reply to '{}' {} longer than the {} bytes an XML-RPC reply may take", name,
                    takes, options.max_reply_size);
    logger().error(text);
    std::string response;
    xmlrpc_c::xml::generateResponse(xmlrpc_c::fault(text, kFailedCallCode), &response);
    return response;
  }

  // The system method a methodHelp or methodSignature call asks about, if it is one not served.
  static std::optional<std::string> asks_about_hidden_method(const std::string& name,
                                                             const xmlrpc_c::paramList& params) {
    if (!is_introspection(name) || name == "system.listMethods" || params.size() != 1 ||
        params[0].type() != xmlrpc_c::value::TYPE_STRING) {
      return std::nullopt;
    }
    std::string asked = xmlrpc_c::value_string(params[0]);
    if (!asked.starts_with("system.") || is_introspection(asked)) return std::nullopt;
    return asked;
  }

  // What a call of an unregistered name gets: the fallback's answer, or xmlrpc-c's fault.
  xmlrpc_c::rpcOutcome unregistered(const std::string& name, const xmlrpc_c::paramList& params) {
    if (!fallback) {
      return xmlrpc_c::fault(fmt::format("Method '{}' not defined", name),
                             xmlrpc_c::fault::CODE_NO_SUCH_METHOD);
    }
    try {
      xmlrpc_c::value result;
      FallbackMethod(&fallback).execute(name, params, &result);
      return xmlrpc_c::rpcOutcome(result);
    } catch (const xmlrpc_c::fault& fault) {
      return xmlrpc_c::rpcOutcome(fault);
    }
  }

  MHD_Result answered(MHD_Connection* connection, MHD_Result queued) {
    if (queued == MHD_YES) answering.insert(connection);
    return queued;
  }

  // The status that refuses the request whose head has arrived, if it is refused.
  std::optional<unsigned> refusal(MHD_Connection* connection, std::string_view url,
                                  std::string_view method) const {
    const char* authorization =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (authorization == nullptr ||
        !equal_in_constant_time(authorization, expected_authorization)) {
      return MHD_HTTP_UNAUTHORIZED;
    }
    if (url != options.path) return MHD_HTTP_NOT_FOUND;
    if (method != MHD_HTTP_METHOD_POST) return MHD_HTTP_METHOD_NOT_ALLOWED;
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // Without a length the cap cannot be checked before the body is read.
    if (length == nullptr) {
      const char* coding = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_TRANSFER_ENCODING);
      return coding != nullptr ? std::optional<unsigned>(MHD_HTTP_LENGTH_REQUIRED) : std::nullopt;
    }
    // The HTTP server has already refused a length that is not a number.
    if (std::strtoull(length, nullptr, 10) > options.max_request_size) {
      return MHD_HTTP_CONTENT_TOO_LARGE;
    }
    return std::nullopt;
  }

  MHD_Result refuse(MHD_Connection* connection, unsigned status) const {
    switch (status) {
      case MHD_HTTP_UNAUTHORIZED:
        return reply(connection, status, "Unauthorized\n", "text/plain",
                     {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"rpc\""}});
      case MHD_HTTP_NOT_FOUND:
        return reply(connection, status, "Not Found\n");
      case MHD_HTTP_METHOD_NOT_ALLOWED:
        return reply(connection, status, "Method Not Allowed\n", "text/plain",
                     {{MHD_HTTP_HEADER_ALLOW, "POST"}});
      case MHD_HTTP_LENGTH_REQUIRED:
        return reply(connection, status, "Length Required\n");
      default:
        return reply(connection, status, "Payload Too Large\n");
    }
  }

  // Closes, unanswered, each connection whose head is overdue; returns the next head deadline.
  std::optional<std::chrono::steady_clock::time_point> cut_overdue_heads() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto& [connection, head] : unheaded) {
      if (head.cut) continue;
      if (head.deadline <= now) {
        // The daemon sees the end of the stream and closes the connection itself, so its
        // descriptor is never closed behind its back.
        ::shutdown(head.fd, SHUT_RDWR);
        head.cut = true;
        logger().debug("Dropped a connection that did not send a whole request head in time");
      } else if (!next || head.deadline < *next) {
        next = head.deadline;
      }
    }
    return next;
  }

  // How long a wait of at most `wait` may last before the daemon or a head deadline needs a turn.
  Timeout wait_bound(Timeout wait,
                     std::optional<std::chrono::steady_clock::time_point> next_head) const {
    auto shorter = [&](std::chrono::nanoseconds other) {
      if (!wait || other < *wait) wait = std::max(other, std::chrono::nanoseconds(0));
    };
    MHD_UNSIGNED_LONG_LONG daemon_wait = 0;
    if (MHD_get_timeout(daemon, &daemon_wait) == MHD_YES) {
      shorter(std::chrono::milliseconds(daemon_wait));
    }
    if (next_head) shorter(*next_head - std::chrono::steady_clock::now());
    return wait;
  }

  int events_fd() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    return info == nullptr ? -1 : info->epoll_fd;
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
  // Writing a reply to a client that went away must fail, not end the process.
  ignore_sigpipe();

  State& state = *state_;
  state.expected_authorization = basic_authorization(options.secret);
  state.options = std::move(options);
  state.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state.listener < 0) raise_os_error("socket (RPC server)");
  if (::bind(state.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    raise_os_error(fmt::format("bind ({}:{})", state.options.host, state.options.port));
  }
  if (::listen(state.listener, SOMAXCONN) != 0) raise_os_error("listen (RPC server)");
  socklen_t length = sizeof address;
  if (::getsockname(state.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    raise_os_error("getsockname (RPC server)");
  }
  port_ = ntohs(address.sin_port);

  // No thread of its own: this process drives the daemon from its loop (run_once), through the
  // daemon's one epoll descriptor.
  const auto silence =
      static_cast<unsigned>(std::max<int64_t>(1, state.options.read_timeout.count()));
  state.daemon =
      MHD_start_daemon(MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_USE_SUPPRESS_DATE_NO_CLOCK, 0,
                       nullptr, nullptr, &State::on_request, &state,                 //
                       MHD_OPTION_LISTEN_SOCKET, state.listener,                     //
                       MHD_OPTION_CONNECTION_TIMEOUT, silence,                       //
                       MHD_OPTION_NOTIFY_CONNECTION, &State::on_connection, &state,  //
                       MHD_OPTION_NOTIFY_COMPLETED, &State::on_completed, &state,    //
                       MHD_OPTION_EXTERNAL_LOGGER, &log_http_error, nullptr,         //
                       MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,                         //
                       MHD_OPTION_END);
  if (state.daemon == nullptr) throw OsError("Cannot make the RPC server's HTTP server");
}

XmlRpcServer::~XmlRpcServer() = default;

int XmlRpcServer::listening_fd() const noexcept { return state_->listener; }

size_t XmlRpcServer::open_connections() const noexcept { return state_->open; }

void XmlRpcServer::add_method(const std::string& name, RpcMethod method, const std::string& help) {
  if (name.empty() || name.starts_with("system.")) {
    throw InvalidValueError(fmt::format("Cannot serve a method named '{}'", name));
  }
  state_->registry.addMethod(name, xmlrpc_c::methodPtr(new TableMethod(std::move(method), help)));
  state_->method_names.push_back(name);
}

void XmlRpcServer::set_fallback(RpcFallback fallback) {
  bool first = !state_->fallback;
  state_->fallback = std::move(fallback);
  if (first) {
    state_->registry.setDefaultMethod(
        xmlrpc_c::defaultMethodPtr(new FallbackMethod(&state_->fallback)));
  }
}

void XmlRpcServer::run_once(Timeout wait) {
  State& state = *state_;
  std::vector<pollfd> ready{pollfd{state.events_fd(), POLLIN, 0}};
  interruptible_poll(ready, state.wait_bound(wait, state.cut_overdue_heads()));
  MHD_run(state.daemon);
  state.cut_overdue_heads();
}

void XmlRpcServer::finish_replies(std::chrono::milliseconds limit) noexcept {
  State& state = *state_;
  state.stopping = true;
  const Deadline deadline(limit);
  while (!state.answering.empty() && !deadline.passed()) {
    pollfd entry{state.events_fd(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline.at_most(std::chrono::milliseconds(50)));
    ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
    MHD_run(state.daemon);
  }
}

}  // namespace varnit
