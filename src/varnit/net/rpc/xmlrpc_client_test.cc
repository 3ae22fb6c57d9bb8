/*
 * Tests the client against real peers in child processes: an XmlRpcServer with a few small
 * methods, and a bare socket that drops its connection after reading a request. The calls travel
 * over loopback, so the tests cover serialization, authentication and the server's fault texts
 * together with the client. Since the server is a child of the test process, one of its methods
 * can signal the caller in the middle of a call.
 */
#include "varnit/net/rpc/xmlrpc_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "varnit/net/loopback_port.h"
#include "varnit/net/rpc/xmlrpc_value.h"
#include "varnit/process/signals.h"
#include "varnit/testing/process_test_util.h"
#include "varnit/testing/rpc_test_support.h"
#include "varnit/testing/test_helpers.h"

namespace varnit {
namespace {

using XmlRpcClientTest = varnit::testing::ProcessTest;

using testing::ServedChild;

// Serves the methods the tests call. "echo" returns its parameter list, so a call with 5 gets the
// list [5] back. "fail" throws on purpose, and "latin1" returns a byte that is not valid UTF-8, so
// its reply fails on the server while being converted.
ServedChild echo_server() {
  return ServedChild([](XmlRpcServer& server) {
    server.add_method("echo", [](const List& params) { return Value(List(params)); });
    server.add_method("big", [](const List&) { return Value(std::string(1 << 20, 'x')); });
    server.add_method("fail", [](const List&) -> Value { throw MissingKeyError("no 'x' here"); });
    server.add_method("latin1", [](const List&) { return Value("caf\xe9"); });
    server.add_method("slow", [](const List&) {
      interruptible_sleep(std::chrono::milliseconds(2500));
      return Value("done");
    });
    // The signal is sent from inside the call, so the caller is certain to be waiting for a reply
    // when it arrives.
    server.add_method("interrupt_caller", [](const List&) -> Value {
      ::kill(::getppid(), SIGINT);
      interruptible_sleep(std::chrono::seconds(60));  // ended by the test's SIGTERM
      return Value();
    });
  });
}

// Host and path keep their defaults. Each use makes a new client, and so a new transfer handle.
XmlRpcClient client_of(const ServedChild& child) {
  return XmlRpcClient({.port = child.port(), .secret = child.secret()});
}

TEST_F(XmlRpcClientTest, ValuesCrossTheWireUnchanged) {
  ServedChild child = echo_server();
  Value nested = Value::map({{"zeta", 1}, {"alpha", Value::list({Value(), true, 2.5})}});
  // The integers include both 64-bit limits and 2^31, which is one more than a signed 32-bit
  // integer can hold.
  Value sent = Value::list({
      Value(),
      true,
      false,
      Value(std::numeric_limits<int64_t>::max()),
      Value(std::numeric_limits<int64_t>::min()),
      Value(int64_t{1} << 31),
      -7,
      0.125,
      "line\nbreaks & <markup> \xc3\xa9",
      "",
      Value::list({}),
      Value::map({}),
      Value::map({{"b", 1}, {"a", nested}, {"c", Value()}}),
  });
  Value received = client_of(child).call("echo", sent.as_list());
  EXPECT_EQ(received, sent);
  // Keys keep the order they were set in, at every depth.
  const Map& outer = received[12].as_map();
  // Order is checked on its own, so the test does not depend on whether comparing two maps looks
  // at it. Index 12 is the last value sent.
  EXPECT_EQ(outer.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(outer.at("a").as_map().keys(), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_TRUE(received[3].is_int());
  EXPECT_TRUE(received[0].is_none());
}

TEST_F(XmlRpcClientTest, ReadsAReplyLongerThanTheLibraryDefault) {
  ServedChild child = echo_server();
  Value reply = client_of(child).call("big");
  EXPECT_EQ(reply.as_text().size(), size_t{1} << 20);
}

TEST_F(XmlRpcClientTest, TellsAFaultFromAProtocolError) {
  ServedChild child = echo_server();
  try {
    client_of(child).call("fail");
    ADD_FAILURE() << "no fault";
  } catch (const XmlRpcFault& fault) {
    EXPECT_EQ(fault.fault_string(), "MissingKeyError: no 'x' here");
  }
  try {
    // A fresh secret cannot match the server's, so the request is refused with 401 before any
    // method is looked up.
    XmlRpcClient({.port = child.port(), .secret = make_rpc_secret()}).call("echo");
    ADD_FAILURE() << "no protocol error";
  } catch (const XmlRpcProtocolError& error) {
    EXPECT_EQ(error.status(), 401);
  }
  // What cannot cross the wire fails the one call, on either side.
  for (const Value& unsendable :
       {Value(std::numeric_limits<double>::infinity()), Value("caf\xe9")}) {
    // InvalidValueError rather than XmlRpcFault shows that the client refused the value itself and
    // the server never saw it.
    EXPECT_THROW(client_of(child).call("echo", {unsendable}), InvalidValueError);
  }
  try {
    client_of(child).call("latin1");
    ADD_FAILURE() << "no fault";
  } catch (const XmlRpcFault& fault) {
    EXPECT_TRUE(fault.fault_string().starts_with("InvalidValueError: text")) << fault.what();
  }
  // After all these failures the same server still answers.
  EXPECT_EQ(client_of(child).call("echo", {Value(1)}), Value::list({1}));
}

// A peer that takes one connection, reads the request and ends it in its own way.
ChildProcess broken_peer(uint16_t* port, bool reset) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  *port = static_cast<uint16_t>(bind_loopback_port(listener.get(), 1));
  // The port is stored before the fork, so the caller has it as soon as this function returns.
  return fork_child([&] {
    UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
    char buffer[4096];
    // This one read has to take in the whole request, which is small: Linux sends a reset when a
    // socket is closed with unread bytes, and the plain close would then look like the reset case.
    // Exit code 1 tells the test that no request came.
    if (::read(connection.get(), buffer, sizeof buffer) <= 0) return 1;
    if (reset) {
      linger abort_on_close{1, 0};  // closing sends a reset
      ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    return 0;
  });
}

TEST_F(XmlRpcClientTest, TellsHowTheConnectionFailed) {
  uint16_t unused_port = 0;
  {
    // Takes a port and gives it up at the end of the scope, leaving a number that nothing listens
    // on.
    XmlRpcServer gone({.secret = make_rpc_secret()});
    unused_port = gone.port();
  }
  EXPECT_THROW(XmlRpcClient({.port = unused_port, .secret = "s"}).call("x"),
               ConnectionRefusedError);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    uint16_t port = 0;
    ChildProcess peer = broken_peer(&port, reset);
    XmlRpcClient client({.port = port, .secret = "s"});
    if (reset) {
      EXPECT_THROW(client.call("x"), ConnectionResetError);
    } else {
      EXPECT_THROW(client.call("x"), ConnectionClosedError);
    }
    peer.wait();
    EXPECT_EQ(peer.exit_code(), 0);
  }
}

TEST_F(XmlRpcClientTest, TalksToTheServerDirectlyWhateverProxyTheEnvironmentNames) {
  // A proxy would see the secret in the Authorization header.
  ServedChild child = echo_server();
  uint16_t proxy_port = 0;
  // Stands in for a proxy. If the client connected to it, it would exit by itself; left alone, it
  // blocks in accept() until it is terminated.
  ChildProcess proxy = broken_peer(&proxy_port, /*reset=*/false);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  wispen_test::ScopedEnv http_proxy("http_proxy", proxy_url);
  wispen_test::ScopedEnv all_proxy("ALL_PROXY", proxy_url);
  // An inherited no_proxy could exempt the loopback address, and the test would then pass without
  // the client's own proxy setting.
  wispen_test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  EXPECT_EQ(client_of(child).call("echo", {Value(5)}), Value::list({5}));
  proxy.terminate();
  proxy.wait();
  EXPECT_EQ(proxy.term_signal(), SIGTERM);  // it never got a connection
}

TEST_F(XmlRpcClientTest, AWaitingCallIsToldOfEachIntervalWithoutTheReply) {
  ServedChild child = echo_server();
  std::vector<int> told;
  // Throws after recording, so the test also shows that a failing notice is dropped and later ones
  // still come.
  auto note = [&told](int n) {
    told.push_back(n);
    throw InvalidValueError("a notice's failure does not end the call");
  };
  XmlRpcClient client = client_of(child);
  // The method takes 2500 ms. Notices come at most about once a second however short the interval,
  // hence the modest lower bound of two below.
  EXPECT_EQ(
      client.call("slow", {}, {.every = std::chrono::milliseconds(200), .still_waiting = note}),
      Value("done"));
  // Counted from 1, one by one; the reply came after at least two of them.
  ASSERT_GE(told.size(), 2u);
  for (size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i], static_cast<int>(i) + 1);
  // The notice belongs to that call alone.
  told.clear();
  // The same client, and so the same handle, is used again: a notice left over from the first call
  // would be recorded here.
  EXPECT_EQ(client.call("slow"), Value("done"));
  EXPECT_TRUE(told.empty());
}

TEST_F(XmlRpcClientTest, ControlCEndsAWaitingCall) {
  ServedChild child = echo_server();
  // With the default action SIGINT would end the test process; recorded, it can end the call
  // instead.
  install_signal_recorder(SIGINT);
  // Puts the default action back on every way out of the test, a thrown exception included.
  struct Restore {
    ~Restore() { restore_default(SIGINT); }
  } restore;
  EXPECT_THROW(client_of(child).call("interrupt_caller"), KeyboardInterrupt);
  // The interrupt was used up by the exception and is not left for later code to find.
  EXPECT_FALSE(signals_pending());
}

}  // namespace
}  // namespace varnit
