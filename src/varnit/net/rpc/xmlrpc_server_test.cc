/*
 * Drives a served XmlRpcServer from the client side, with handwritten HTTP bytes where the status
 * or the timing matters and with XmlRpcClient where the reply does. Many tests share
 * counting_server(), whose methods keep one call counter; reading it afterwards through
 * "dispatched" shows whether a refused or stalled request ever got as far as a method. The helpers
 * turn faults and method lists into plain strings, so that expectations can compare them whole.
 */
#include "varnit/net/rpc/xmlrpc_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varnit/log/log_handlers.h"
#include "varnit/net/rpc/xmlrpc_client.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/rpc_test_support.h"

namespace varnit {
namespace {

using XmlRpcServerTest = varnit::testing::ProcessTest;

using testing::call_xml;
using testing::connect_to;
using testing::exchange;
using testing::post_request;
using testing::read_until_closed;
using testing::ServedChild;
using testing::status_of;

// A server whose "dispatched" method reports how many calls reached a served method before it.
ServedChild counting_server(
    std::chrono::milliseconds first_byte_deadline = std::chrono::milliseconds(200)) {
  XmlRpcServerOptions options;
  options.first_byte_deadline = first_byte_deadline;
  // An echo call fits well under this cap, while the 5000-byte body of the refusal cases is over
  // it.
  options.max_request_size = 4096;
  return ServedChild(
      [](XmlRpcServer& server) {
        // The three closures below share this one counter and outlive the lambda that installs
        // them, hence the shared pointer.
        auto count = std::make_shared<int64_t>(0);
        // Reading the count leaves it unchanged, so a test may ask more than once and still expect
        // exact numbers.
        server.add_method("dispatched", [count](const List&) { return Value(*count); });
        server.add_method(
            "echo",
            [count](const List& params) {
              ++*count;
              return params.empty() ? Value() : params[0];
            },
            "Answers its first parameter.");
        // Unregistered names count as well: a request that should have been refused shows up
        // whichever name it carries. The reply repeats the name, so a test can tell that the
        // fallback got it.
        server.set_fallback([count](const std::string& name, const List&) -> Value {
          ++*count;
          return Value("fallback " + name);
        });
      },
      options);
}

// The counter lives inside the setup closure, so it is read by a call with the right secret; that
// call also shows that the server still answers.
int64_t dispatched(const ServedChild& child) {
  return XmlRpcClient({.port = child.port(), .secret = child.secret()}).call("dispatched").as_int();
}

TEST_F(XmlRpcServerTest, AnswersOnlyRequestsThatCarryTheSecretAtItsPath) {
  ServedChild child = counting_server();
  const std::string good = basic_authorization(child.secret());
  const std::string echo = call_xml("echo", "<param><value><int>7</int></value></param>");
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // The cases pin the order of the checks as well as the statuses. A GET or an unknown path gets
  // 401 without credentials, and 405 or 404 only once the secret is right. The later cases carry
  // the good secret, so that nothing but the body length, the head size, the method or the path
  // can be what is refused.
  const std::vector<Case> cases = {
      {"no credentials", post_request("/RPC2", "", echo), 401},
      {"wrong secret", post_request("/RPC2", basic_authorization(std::string(64, 'a')), echo), 401},
      {"secret without scheme", post_request("/RPC2", child.secret(), echo), 401},
      {"introspection without credentials",
       post_request("/RPC2", "", call_xml("system.listMethods")), 401},
      {"unknown path without credentials", post_request("/other", "", echo), 401},
      {"GET without credentials", "GET /RPC2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       401},
      {"body over the cap", post_request("/RPC2", good, std::string(5000, ' ')), 413},
      {"unreadable body length",
       "POST /RPC2 HTTP/1.1\r\nHost: x\r\nAuthorization: " + good +
           "\r\nContent-Type: text/xml\r\nContent-Length: 12x\r\n\r\n",
       400},
      // Without a length the cap cannot be checked before the body is read.
      {"chunked body",
       "POST /RPC2 HTTP/1.1\r\nHost: x\r\nAuthorization: " + good +
           "\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           fmt::format("{:x}\r\n", echo.size()) + echo + "\r\n0\r\n\r\n",
       411},
      {"head longer than the HTTP server takes in",
       "POST /RPC2 HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(40000, 'p') +
           "\r\nAuthorization: " + good + "\r\nContent-Length: 0\r\n\r\n",
       431},
      {"GET with the secret",
       "GET /RPC2 HTTP/1.1\r\nHost: x\r\nAuthorization: " + good + "\r\nConnection: close\r\n\r\n",
       405},
      {"root path", post_request("/", good, echo), 404},
      {"other path", post_request("/RPC3", good, echo), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = exchange(child.port(), c.request);
    EXPECT_EQ(status_of(reply), c.status) << reply;
    // A 401 has to name the Basic scheme, or a client could not tell how to authenticate.
    if (c.status == 401) {
      EXPECT_NE(reply.find("WWW-Authenticate: Basic"), std::string::npos);
    }
  }
  // Read after the whole table: a single refused request that reached echo or the fallback would
  // make this nonzero.
  EXPECT_EQ(dispatched(child), 0);

  // The counterpart of the refusals: the same echo body with the same credentials succeeds at the
  // right path. The 7 comes back as i4 because it fits in 32 bits.
  std::string reply = exchange(child.port(), post_request("/RPC2", good, echo));
  EXPECT_EQ(status_of(reply), 200) << reply;
  EXPECT_NE(reply.find("<i4>7</i4>"), std::string::npos) << reply;
  EXPECT_EQ(dispatched(child), 1);
}

// Announces 100000000 bytes against a cap of 4096 and sends none of them, so a server that waited
// for the body could not give the 413 expected here.
TEST_F(XmlRpcServerTest, RefusesAnOversizedBodyBeforeItArrives) {
  ServedChild child = counting_server();
  // Only the headers are sent: the refusal must not wait for the announced body.
  std::string request =
      "POST /RPC2 HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic_authorization(child.secret()) +
      "\r\nContent-Type: text/xml\r\nContent-Length: 100000000\r\n\r\n";
  UniqueFd fd = connect_to(child.port());
  // MSG_NOSIGNAL turns a connection already closed by the server into a failed send, where SIGPIPE
  // would end the test process.
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(status_of(read_until_closed(fd.get())), 413);
  EXPECT_EQ(dispatched(child), 0);
}

// Whether the server closes `fd` before `limit` passes, sending nothing; with `drip`, one more
// byte goes to the server every 50 ms meanwhile.
bool closed_without_answer(int fd, std::chrono::milliseconds limit, bool drip) {
  const Deadline deadline(limit);
  while (!deadline.passed()) {
    // The result is ignored on purpose: once the server has closed, the send may fail, and the
    // poll below is what notices the close.
    if (drip) ::send(fd, "X", 1, MSG_NOSIGNAL);
    pollfd entry{fd, POLLIN, 0};
    // The poll also paces the loop, and with it the drip, at about 50 ms a turn. A time-out and a
    // failed poll both lead to another turn, until the deadline ends the loop.
    if (::poll(&entry, 1, 50) <= 0) continue;
    char byte;
    // Readable means an answer or a close. One byte read is an answer, so the result is false; 0
    // is an orderly close and -1 a reset, which can follow when dripped bytes were left unread,
    // and both count as closed.
    return ::read(fd, &byte, 1) <= 0;
  }
  return false;
}

// A reply longer than the cap on replies is not sent: the caller gets a fault that names the cap,
// and the server's log says the same at error level. A reply up to the cap goes out whole.
TEST_F(XmlRpcServerTest, AReplyPastTheCapIsAFaultThatNamesIt) {
  // Declared ahead of the child, so the directory and the path that the setup lambda refers to are
  // destroyed after it.
  const test_support::TempDir dir;
  const std::filesystem::path log = dir.path() / "server.log";
  XmlRpcServerOptions options;
  options.max_reply_size = 4096;
  ServedChild child(
      [&log](XmlRpcServer& server) {
        auto errors = std::make_shared<FileHandler>(log.string());
        errors->set_level(kError);  // what it holds was logged at error level
        get_logger("varnit.rpc").add_handler(errors);
        // Answers with as many characters as the parameter says, which lets the test choose the
        // reply's size from outside.
        server.add_method("sized", [](const List& params) {
          return Value(std::string(static_cast<size_t>(params.at(0).as_int()), 'x'));
        });
      },
      options);
  XmlRpcClient client({.port = child.port(), .secret = child.secret()});
  // 3000 characters leave about 1000 bytes for the XML around them, so the whole reply stays under
  // 4096.
  EXPECT_EQ(client.call("sized", {Value(3000)}).as_text().size(), 3000u);
  const std::string named = "longer than the 4096 bytes an XML-RPC reply may take";
  // At 4096 the text alone equals the cap and the XML around it pushes the reply over, which shows
  // that the whole reply is measured; 1 << 20 is far past it.
  for (int64_t size : {4096, 1 << 20}) {
    SCOPED_TRACE(size);
    try {
      client.call("sized", {Value(size)});
      ADD_FAILURE() << "no fault";
    } catch (const XmlRpcFault& fault) {
      EXPECT_TRUE(fault.fault_string().starts_with("The reply to 'sized' takes ")) << fault.what();
      EXPECT_NE(fault.fault_string().find(named), std::string::npos) << fault.what();
    }
  }
  // One line for each.
  const std::string logged = test_support::read_file(log);
  std::vector<std::string> lines;
  // Splits the log without producing an empty last line: for "a\nb\n" the position goes 0, 2, 4,
  // and 4 is the size, so the loop ends with two lines. A last line without a newline is kept too.
  for (size_t at = 0; at < logged.size();) {
    const size_t end = logged.find('\n', at);
    lines.push_back(logged.substr(at, end - at));
    at = end == std::string::npos ? logged.size() : end + 1;
  }
  // Two oversized calls, two lines: the 3000-character reply must have logged nothing at error
  // level.
  ASSERT_EQ(lines.size(), 2u) << logged;
  for (const std::string& line : lines) EXPECT_NE(line.find(named), std::string::npos) << line;
}

TEST_F(XmlRpcServerTest, DropsAConnectionThatStallsBeforeItsHeadIsWholeAndServesTheNextOne) {
  ServedChild child = counting_server();
  const std::string head = "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string sent;
    bool drip;
  };
  // None of these contains a request line followed by the blank line that ends a head, so the
  // server never has a whole request. The dripping case keeps the connection active, which shows
  // that the deadline runs from the accept and is not renewed by each byte.
  const std::vector<Case> cases = {
      {"nothing", "", false},
      {"one byte", "P", false},
      {"a head without its end", head, false},
      {"blank lines before the head", "\r\n\r\n\r\n", false},
      {"a head sent a byte at a time", "POST ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd staller = connect_to(child.port());
    // For the "nothing" case this is a send of length 0, which returns 0 and puts no bytes on the
    // stream.
    ASSERT_EQ(::send(staller.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.sent.size()));
    // The first-byte deadline (0.2 s) bounds the whole head, far below the read time-out.
    EXPECT_TRUE(closed_without_answer(staller.get(), std::chrono::seconds(10), c.drip));
  }
  // The server is free for the next caller, and nothing was dispatched.
  XmlRpcClient client({.port = child.port(), .secret = child.secret()});
  EXPECT_EQ(client.call("echo", {Value("after")}), Value("after"));
  // Only the echo just made counts; a staller taken for a request would have raised this.
  EXPECT_EQ(dispatched(child), 1);
}

// Connections that stall, opened before and between calls, hold up no call: every call is answered
// while all of them are still open and unanswered.
TEST_F(XmlRpcServerTest, ServesCallsWhileOtherConnectionsStall) {
  // Far longer than the default 200 ms, so that the stallers are still open when the last call is
  // answered; a short deadline would close them and hide a server that blocks on them.
  ServedChild child = counting_server(std::chrono::seconds(5));
  testing::Stallers stallers;
  stallers.open(child.port(), 10, 10);
  XmlRpcClient client({.port = child.port(), .secret = child.secret()});
  for (int call = 0; call < 5; ++call) {
    SCOPED_TRACE(call);
    stallers.open(child.port(), 1, 1);
    stallers.drip();
    EXPECT_EQ(client.call("echo", {Value(call)}), Value(call));
    // Checked after each call: had the server dropped a staller to get to the call, the call would
    // succeed but this would not be 0.
    EXPECT_EQ(stallers.answered_or_closed(), 0);
  }
  EXPECT_EQ(dispatched(child), 5);
  EXPECT_EQ(stallers.answered_or_closed(), 0);
  // 10 + 10 opened at first and 1 + 1 in each of 5 rounds make 30.
  EXPECT_EQ(stallers.size(), 30u);
}

// Keeps the order in which the server lists the names, since callers compare the whole vector.
std::vector<std::string> listed_methods(const XmlRpcClient& client) {
  std::vector<std::string> names;
  const Value listed = client.call("system.listMethods");
  for (const Value& name : listed.as_list()) {
    names.push_back(name.as_text());
  }
  return names;
}

// Joins code and text, so one comparison covers both. A call that succeeds gives "(no fault)", and
// an exception other than XmlRpcFault passes through and fails the test.
std::string fault_of(const XmlRpcClient& client, const std::string& name, const List& params) {
  try {
    client.call(name, params);
  } catch (const XmlRpcFault& fault) {
    return fmt::format("{} {}", fault.code(), fault.fault_string());
  }
  return "(no fault)";
}

// xmlrpc-c's system methods other than introspection, with parameters they would accept.
std::vector<std::pair<std::string, List>> other_system_calls() {
  // An echo call in the form system.multicall takes, used twice below: a multicall that ran would
  // leave a trace in the counter.
  Value echo_call =
      Value::map({{"methodName", "echo"}, {"params", Value::list({Value(int64_t{1})})}});
  return {{"system.multicall", {Value::list({echo_call, echo_call})}},
          {"system.shutdown", {Value("bye")}},
          {"system.capabilities", {}},
          {"system.getCapabilities", {}},
          {"system.methodExist", {Value("echo")}}};
}

TEST_F(XmlRpcServerTest, ServesIntrospectionAndNoOtherSystemMethod) {
  ServedChild child = counting_server();
  XmlRpcClient client({.port = child.port(), .secret = child.secret()});
  EXPECT_EQ(listed_methods(client),
            (std::vector<std::string>{"system.listMethods", "system.methodSignature",
                                      "system.methodHelp", "dispatched", "echo"}));
  EXPECT_EQ(client.call("system.methodHelp", {Value("echo")}),
            Value("Answers its first parameter."));
  // Each is an unregistered name: it reaches the fallback, and a multicall runs nothing.
  for (const auto& [name, params] : other_system_calls()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client.call(name, params), Value("fallback " + name));
  }
  // Five names, each counted once by the fallback. A multicall that ran its two echoes would give
  // 4 + 2 = 6 instead; the introspection calls add nothing.
  EXPECT_EQ(dispatched(child), 5);
  // Still serving after the refused shutdown.
  EXPECT_EQ(client.call("some.name"), Value("fallback some.name"));
}

TEST_F(XmlRpcServerTest, WithoutAFallbackOtherSystemMethodsFailAsUnknownNames) {
  ServedChild child([](XmlRpcServer& server) {
    server.add_method("echo", [](const List& params) { return params.at(0); });
  });
  XmlRpcClient client({.port = child.port(), .secret = child.secret()});
  // The fault for a plainly unknown name serves as the pattern, so the test does not depend on its
  // exact wording.
  const std::string unknown = fault_of(client, "no.such.method", {});
  ASSERT_NE(unknown, "(no fault)");
  for (const auto& [name, params] : other_system_calls()) {
    SCOPED_TRACE(name);
    std::string expected = unknown;
    // Puts the system method's name where the unknown one stood. If the fault did not contain the
    // name, find() would give npos and replace() would throw, failing the test.
    expected.replace(expected.find("no.such.method"), std::strlen("no.such.method"), name);
    EXPECT_EQ(fault_of(client, name, params), expected);
  }
  EXPECT_EQ(listed_methods(client),
            (std::vector<std::string>{"system.listMethods", "system.methodSignature",
                                      "system.methodHelp", "echo"}));
  // Introspection describes none of them either: each is asked about as an unknown name is.
  for (const char* introspection : {"system.methodHelp", "system.methodSignature"}) {
    const std::string unknown_help = fault_of(client, introspection, {Value("no.such.method")});
    ASSERT_NE(unknown_help, "(no fault)");
    for (const auto& [name, params] : other_system_calls()) {
      SCOPED_TRACE(std::string(introspection) + " " + name);
      std::string expected = unknown_help;
      expected.replace(expected.find("no.such.method"), std::strlen("no.such.method"), name);
      EXPECT_EQ(fault_of(client, introspection, {Value(name)}), expected);
    }
  }
}

TEST_F(XmlRpcServerTest, RefusesBadOptionsAndReservedNames) {
  EXPECT_THROW(XmlRpcServer({.secret = "short"}), InvalidValueError);
  // The secret is valid here, so the host is what gets refused: a host name is not looked up.
  EXPECT_THROW(XmlRpcServer({.host = "localhost", .secret = make_rpc_secret()}), InvalidValueError);
  XmlRpcServer server({.secret = make_rpc_secret()});
  // Port 0 was asked for, so a nonzero value shows that the kernel's choice was read back.
  EXPECT_GT(server.port(), 0);
  EXPECT_NE(::fcntl(server.listening_fd(), F_GETFD) & FD_CLOEXEC, 0);  // not inherited by exec
  EXPECT_THROW(server.add_method("system.listMethods", [](const List&) { return Value(); }),
               InvalidValueError);
  EXPECT_THROW(server.add_method("", [](const List&) { return Value(); }), InvalidValueError);
}

}  // namespace
}  // namespace varnit
