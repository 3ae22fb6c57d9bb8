/*
 * Sends one XML-RPC call as an HTTP POST through libcurl and turns the answer into a Value or an
 * exception. The parameters are serialized first, then the shared transfer handle is pointed at
 * this call's buffers, the reply is gathered in memory, and only a reply with status 200 is
 * parsed. The handle is made by the first call and kept, though call() is const. It has no lock,
 * so calls that share it must not overlap.
 */
#include "varnit/net/rpc/xmlrpc_client.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "varnit/net/curl_session.h"
#include "varnit/net/rpc/rpc_secret.h"
#include "varnit/net/rpc/xmlrpc_value.h"

namespace varnit {

namespace {

struct MemBlockRelease {
  void operator()(xmlrpc_mem_block* block) const { xmlrpc_mem_block_free(block); }
};

// Turns a call into its XML text. The C library reports failure through `env`, so it is checked
// after each step before the result is used. The i8 dialect lets integers beyond 32 bits cross.
std::string serialize_call(const std::string& method, const List& params) {
  XmlRpcValuePtr array = to_xmlrpc_params(params);
  XmlRpcEnv env;
  std::unique_ptr<xmlrpc_mem_block, MemBlockRelease> block(xmlrpc_mem_block_new(env.get(), 0));
  env.check("XML-RPC call");
  xmlrpc_serialize_call2(env.get(), block.get(), method.c_str(), array.get(), xmlrpc_dialect_i8);
  env.check(fmt::format("XML-RPC call of '{}'", method));
  // The length is passed explicitly, and the text is copied because the block is freed on return.
  return std::string(static_cast<const char*>(xmlrpc_mem_block_contents(block.get())),
                     xmlrpc_mem_block_size(block.get()));
}

// Collects the reply body, up to the size that a reply may have at all.
struct ReplyBody {
  std::string text;
  bool too_large = false;

  // libcurl's write callback, static so that it fits a C function pointer; `self` is the
  // CURLOPT_WRITEDATA pointer. A piece that would pass the limit is refused whole, while a reply
  // of exactly the limit is accepted.
  static size_t append(char* data, size_t size, size_t count, void* self) {
    auto* body = static_cast<ReplyBody*>(self);
    if (body->text.size() + size * count > kXmlRpcSizeLimit) {
      body->too_large = true;
      return 0;  // stops the transfer
    }
    body->text.append(data, size * count);
    return size * count;
  }
};

// Sorts a reply into three outcomes: unreadable XML, a fault, or a value. The parse error is
// tested first, since the other outputs mean something only after a successful parse.
Value parse_reply(const std::string& what, const std::string& reply) {
  XmlRpcEnv env;
  xmlrpc_value* result = nullptr;
  int fault_code = 0;
  const char* fault_string = nullptr;
  xmlrpc_parse_response2(env.get(), reply.data(), reply.size(), &result, &fault_code,
                         &fault_string);
  if (env.get()->fault_occurred) {
    throw XmlRpcProtocolError(
        200, fmt::format("{}: the reply is not XML-RPC: {}", what, env.get()->fault_string));
  }
  if (fault_string != nullptr) {
    // The parser allocated this string for the caller, so it is copied and then freed before the
    // throw.
    std::string text = fault_string;
    std::free(const_cast<char*>(fault_string));
    throw XmlRpcFault(fault_code, text);
  }
  // Holds the reference so that it is released even when the conversion throws.
  XmlRpcValuePtr owned(result);
  return from_xmlrpc(result);
}

}  // namespace

// The base class is built first, so the message is formatted before the text is moved into its
// member. Code 1 with text "no" reads "<Fault 1: no>".
XmlRpcFault::XmlRpcFault(int code, std::string fault_string)
    : Error(fmt::format("<Fault {}: {}>", code, fault_string)),
      code_(code),
      fault_string_(std::move(fault_string)) {}

XmlRpcProtocolError::XmlRpcProtocolError(long status, const std::string& message)
    : Error(message), status_(status) {}

XmlRpcClient::XmlRpcClient(XmlRpcClientOptions options) : options_(std::move(options)) {}

std::string XmlRpcClient::url() const {
  return fmt::format("http://{}:{}{}", options_.host, options_.port, options_.path);
}

Value XmlRpcClient::call(const std::string& method, const List& params) const {
  return call(method, params, WaitNotice{});
}

Value XmlRpcClient::call(const std::string& method, const List& params,
                         const WaitNotice& notice) const {
  init_xmlrpc();
  const std::string address = url();
  const std::string what = fmt::format("XML-RPC call of '{}' at {}", method, address);
  // Done before the handle is touched: a parameter that cannot be sent fails the call without a
  // connection.
  const std::string body = serialize_call(method, params);

  // Copies of the client made before this point each get a handle of their own; later copies share
  // this one.
  if (!curl_) {
    curl_ = std::make_shared<CurlHandle>(std::nullopt);  // a call may run as long as it works
    curl_->stop_only_on_interrupt();
    // The server serves one connection at a time and waits for nothing else meanwhile: a
    // connection kept open after the reply would hold it.
    curl_->set(CURLOPT_FORBID_REUSE, 1L, "connection reuse");
  }
  CurlHandle& curl = *curl_;
  curl.set(CURLOPT_URL, address.c_str(), what);
  curl.set(CURLOPT_PROTOCOLS_STR, "http", "allowed protocols");
  // Straight to the local server, whatever proxy the environment names: a proxy would be handed
  // the secret.
  curl.set(CURLOPT_PROXY, "", "proxy");
  curl.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC), "authentication");
  // c_str() needs a terminated string, which a string_view does not promise. libcurl copies string
  // options such as this one, so the handle keeps no pointer to it.
  const std::string user(kRpcUser);
  curl.set(CURLOPT_USERNAME, user.c_str(), "authentication");
  curl.set(CURLOPT_PASSWORD, options_.secret.c_str(), "authentication");
  std::unique_ptr<curl_slist, CurlSlistDeleter> headers(
      curl_api().slist_append(nullptr, "Content-Type: text/xml"));
  // An empty "Expect:" keeps libcurl from announcing a larger body and waiting for a 100 Continue.
  // Appending returns the same list head, so `headers` still owns both entries and `more` only
  // tells whether it worked.
  curl_slist* more = headers ? curl_api().slist_append(headers.get(), "Expect:") : nullptr;
  if (more == nullptr) throw OsError("Cannot build the request headers");
  ReplyBody reply;
  // The handle outlives the call: it keeps no pointer to what the call owns.
  struct Unhook {
    CurlHandle& curl;
    ~Unhook() {
      curl_api().easy_setopt(curl.get(), CURLOPT_HTTPHEADER, nullptr);
      curl_api().easy_setopt(curl.get(), CURLOPT_POSTFIELDS, nullptr);
      curl_api().easy_setopt(curl.get(), CURLOPT_WRITEDATA, nullptr);
      curl.notice_waits({}, nullptr);
    }
  } unhook{curl};
  curl.notice_waits(notice.every, notice.still_waiting);
  curl.set(CURLOPT_HTTPHEADER, headers.get(), what);
  // libcurl does not copy this buffer: `body` must live until the transfer ends. `unhook` is
  // declared after all the buffers, so it is destroyed before them, also when something throws.
  curl.set(CURLOPT_POSTFIELDS, body.data(), what);
  curl.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()), what);
  curl.set(CURLOPT_WRITEFUNCTION, &ReplyBody::append, what);
  curl.set(CURLOPT_WRITEDATA, &reply, what);
  try {
    curl.perform(what);
  } catch (const OsError&) {
    // A refused piece surfaces as an ordinary transfer failure; the flag tells it from a broken
    // connection.
    if (reply.too_large) {
      throw XmlRpcProtocolError(
          200, fmt::format("{}: the reply is longer than {} bytes", what, kXmlRpcSizeLimit));
    }
    throw;
  }
  long status = 0;
  curl_api().easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    throw XmlRpcProtocolError(status, fmt::format("{}: HTTP status {}", what, status));
  }
  return parse_reply(what, reply.text);
}

}  // namespace varnit
