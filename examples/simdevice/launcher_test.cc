// The simdevice program run through the launcher: start, stop, the command port, parent death.
#include "launcher.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "device_client.h"
#include "device_link.h"
#include "device_test_support.h"
#include "sha256.h"
#include "varnit/host/temp_directory.h"
#include "varnit/process/pidfd.h"
#include "varnit/process/signals.h"
#include "varnit/testing/log_test_support.h"
#include "varnit/testing/process_test_util.h"

namespace simdevice {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using varnit::test_support::read_file;

using simdevice::test_support::refuses_connections;
using varnit::testing::eventually;

// Opens a bare loopback connection for a test that must send an incomplete request. A failed
// connect is only recorded, because the fatal ASSERT macros cannot be used in a function that
// returns a value; the descriptor is returned either way.
varnit::UniqueFd connect_raw(int port) {
  varnit::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Gives each test a temporary directory of its own. Devices are locals of the test bodies, so
// their handles stop them before tmp_ goes away with the fixture.
class LauncherTest : public varnit::testing::ProcessTest {
 protected:
  // For "R1" the state goes to root()/R1 and the log to root()/R1.log, beside the state directory
  // and not in it. Fields not named here keep their defaults, so the program is default_program().
  LaunchOptions options(const std::string& name) const {
    return {.name = name, .state_dir = root() / name, .log_file = root() / (name + ".log")};
  }
  fs::path root() const { return tmp_.name(); }

  varnit::TemporaryDirectory tmp_{"simdevice_launch"};
};

TEST_F(LauncherTest, StartsADeviceInItsOwnSessionAndStopsIt) {
  LaunchedDevice device = launch_device(options("R1"));
  EXPECT_GT(device.pid(), 0);
  EXPECT_GT(device.port(), 0);
  EXPECT_FALSE(device.network_isolated());
  // A session leader's session id equals its own pid, so equality shows that the device does not
  // share the test's session.
  EXPECT_EQ(::getsid(device.pid()), device.pid());
  EXPECT_TRUE(fs::is_directory(root() / "R1" / "flash"));
  {
    DeviceConnection connection("127.0.0.1", device.port());
    EXPECT_EQ(connection.command("show version"),
              std::vector<std::string>{"simdevice R1 version 1.0"});
  }
  int port = device.port();
  pid_t pid = device.pid();
  StopOutcome outcome = device.stop();
  EXPECT_TRUE(outcome.was_running);
  EXPECT_FALSE(outcome.killed);
  // The exit code is an optional: a device ended by a signal would leave it empty and fail this
  // comparison too.
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(device.running());
  // Signal 0 sends nothing and only looks the pid up. A zombie would still be found, so the
  // failure shows that stop() reaped the device as well as ending it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(refuses_connections(port));
  EXPECT_FALSE(device.stop().was_running);  // a second stop does nothing
  // The ready line goes to the descriptor given with --ready-fd, not to standard output, so a run
  // without trouble leaves the log empty.
  EXPECT_EQ(read_file(root() / "R1.log"), "");
}

TEST_F(LauncherTest, LoadsAndVerifiesImagesOverTheCommandPort) {
  LaunchedDevice device = launch_device(options("R1"));
  fs::path image = root() / "simos-2.1.bin";
  // The file has 200,000 + 3 = 200,003 bytes, more than three of the 65,536-byte blocks that
  // sha256_of_file() reads, so the digest spans several updates. The different tail makes a copy
  // that lost its end stand out.
  std::ofstream(image, std::ios::binary) << std::string(200'000, 'x') << "end";
  DeviceConnection connection("127.0.0.1", device.port());
  EXPECT_EQ(connection.load_image("simos-2.1.bin", image),
            std::vector<std::string>{"simos-2.1.bin 200003"});
  std::string digest = sha256_of_file(image);
  EXPECT_EQ(connection.command("verify image simos-2.1.bin " + digest),
            std::vector<std::string>{"verified simos-2.1.bin sha256 " + digest});
  EXPECT_EQ(read_file(root() / "R1" / "flash" / "simos-2.1.bin"), read_file(image));

  // Refusals come back as errors naming the device's reason; the connection stays usable.
  EXPECT_THROW(
      {
        try {
          // The "0" has no digest form either, so the expected text also fixes that the bad name
          // is the reason reported.
          connection.command("verify image ../R1.log 0");
        } catch (const DeviceCommandError& e) {
          EXPECT_STREQ(e.what(), ("simulated device at 127.0.0.1:" + std::to_string(device.port()) +
                                  " refused 'verify image ../R1.log 0': an image name cannot "
                                  "start with '.'")
                                     .c_str());
          // The inner handler checks the text; passing the exception on lets EXPECT_THROW check
          // the type and fail when nothing was thrown.
          throw;
        }
      },
      DeviceCommandError);
  // The client refuses such names itself, before sending anything.
  EXPECT_THROW(connection.load_image("../escape", image), varnit::InvalidValueError);
  EXPECT_EQ(connection.command("show flash"), std::vector<std::string>{"simos-2.1.bin 200003"});
  EXPECT_FALSE(fs::exists(root() / "escape"));
}

TEST_F(LauncherTest, SigtermEndsADeviceCleanlyInTheMiddleOfALoad) {
  LaunchedDevice device = launch_device(options("R1"));
  // A load that never completes: the device waits for the rest of the image.
  varnit::UniqueFd client = connect_raw(device.port());
  // The header announces 100 bytes but only 10 follow, so the device is left waiting for 90 more.
  std::string start = "load image a.bin 100\n0123456789";
  ASSERT_EQ(::send(client.get(), start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
  fs::path partial = root() / "R1" / "flash" / ".a.bin.loading";
  // Waiting until the partial file holds exactly those 10 bytes puts the stop in the middle of the
  // load. Without it SIGTERM could arrive before the load began, and the empty flash below would
  // prove nothing.
  ASSERT_TRUE(eventually([&] { return fs::exists(partial) && fs::file_size(partial) == 10; },
                         milliseconds(10'000)));

  StopOutcome outcome = device.stop();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(outcome.killed);
  EXPECT_TRUE(fs::is_empty(root() / "R1" / "flash"));
}

TEST_F(LauncherTest, ADeviceThatDoesNotEndInTimeIsKilled) {
  LaunchedDevice device = launch_device(options("R1"));
  ASSERT_EQ(::kill(device.pid(), SIGSTOP), 0);  // a stopped process holds SIGTERM pending
  // The short grace replaces the 5 s default to keep the test quick. SIGKILL, unlike SIGTERM,
  // takes effect on a stopped process.
  StopOutcome outcome = device.stop(milliseconds(100));
  EXPECT_TRUE(outcome.was_running);
  EXPECT_TRUE(outcome.killed);
  EXPECT_EQ(outcome.term_signal, SIGKILL);
}

TEST_F(LauncherTest, StopsADeviceKnownOnlyByItsPid) {
  LaunchedDevice device = launch_device(options("R1"));
  // This reaps the child without going through its handle, so the handle must find out by itself
  // that its process is gone.
  StopOutcome outcome = stop_device(device.pid());
  EXPECT_TRUE(outcome.was_running);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(refuses_connections(device.port()));
  // Neither the handle nor a second stop by pid signals anything any more.
  EXPECT_FALSE(device.stop().was_running);
  EXPECT_FALSE(stop_device(device.pid()).was_running);
}

TEST_F(LauncherTest, FailuresToStartNameTheDeviceAndTheReason) {
  // A new file gets no execute permission, so exec finds it but refuses it, unlike the missing
  // program in the other case.
  fs::path not_executable = root() / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    fs::path program;
    std::string message;
  } cases[] = {
      {root() / "missing", "cannot start simulated device R1: exec of '" +
                               (root() / "missing").string() + "': No such file or directory"},
      {not_executable, "cannot start simulated device R1: exec of '" + not_executable.string() +
                           "': Permission denied"},
  };
  for (const auto& c : cases) {
    LaunchOptions launch = options("R1");
    launch.program = c.program;
    try {
      launch_device(launch);
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
      ADD_FAILURE() << "started " << c.program;
    } catch (const varnit::OsError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }

  // A device that cannot make its state directory ends before it reports a port.
  std::ofstream(root() / "occupied") << "a file";
  LaunchOptions launch = options("R1");
  // No directory can be made below a regular file. Here exec succeeds and the device itself fails,
  // which it turns into exit code 1.
  launch.state_dir = root() / "occupied" / "R1";
  try {
    launch_device(launch);
    ADD_FAILURE() << "started on a file";
  } catch (const varnit::OsError& e) {
    EXPECT_EQ(e.message(), "simulated device R1 ended before it reported its port (exit code 1)");
  }
  // The launcher's error carries only the exit code; the cause, which the device prints on
  // standard error, has to be looked up in the log.
  EXPECT_NE(read_file(root() / "R1.log").find("occupied"), std::string::npos)
      << read_file(root() / "R1.log");

  EXPECT_THROW(launch_device({.name = "", .state_dir = root()}), varnit::InvalidValueError);
  EXPECT_THROW(launch_device({.name = "R1", .state_dir = ""}), varnit::InvalidValueError);
}

TEST_F(LauncherTest, AProgramThatDoesNotReportItsPortIsStopped) {
  // Stand-ins for a broken device; the launcher passes "--ready-fd N" first.
  auto script = [&](const std::string& name, const std::string& body) {
    fs::path path = root() / name;
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete and no longer open for writing here when it is executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  // In the scripts `exec` lets sleep take over the shell's pid, so stopping that pid leaves no
  // grandchild behind. As "--ready-fd N" comes first, $2 is N, and the garbled line arrives where
  // the port is expected.
  struct Case {
    fs::path program;
    std::string message;
  } cases[] = {
      {script("silent", "exec sleep 30"),
       "simulated device R1 did not report its port within 200 ms"},
      {script("garbled", "echo 'hello there' >&$2; exec sleep 30"),
       "simulated device R1 reported 'hello there' instead of its port"},
  };
  for (const auto& c : cases) {
    LaunchOptions launch = options("R1");
    launch.program = c.program;
    launch.ready_timeout = milliseconds(200);
    try {
      launch_device(launch);
      ADD_FAILURE() << "started " << c.program;
    } catch (const varnit::OsError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // The fixture checks that each was reaped.
}

TEST_F(LauncherTest, AnInterruptWhileWaitingForThePortStopsTheDevice) {
  // The recorder must be in place before the raise, since SIGINT would otherwise end the test
  // program. Raising it before the launch makes the interrupt already pending when the wait
  // begins, so the test depends on no timing.
  varnit::install_signal_recorder(SIGINT);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_THROW(launch_device(options("R1")), varnit::KeyboardInterrupt);
  // The fixture checks that the half-started device was reaped.
}

TEST_F(LauncherTest, ADeviceDiesWithTheProcessThatLaunchedIt) {
  // Orphans come to this process, which reaps the device and sees how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The subreaper setting belongs to the whole process and would carry over into later tests. A
  // destructor resets it even when a failed ASSERT returns early.
  struct SubreaperOff {
    ~SubreaperOff() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper_off;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  varnit::UniqueFd report_read(ends[0]), report_write(ends[1]);
  LaunchOptions launch = options("R1");
  // Three generations are involved: this process forks a launcher, which starts the device. The
  // device's pid and port come back through the pipe as one line, such as "1234 40001".
  varnit::ChildProcess launcher = varnit::fork_child([&] {
    LaunchedDevice device = launch_device(launch);
    std::string ids = std::to_string(device.pid()) + " " + std::to_string(device.port()) + "\n";
    if (::write(report_write.get(), ids.data(), ids.size()) < 0) return 1;
    // The launcher never leaves this loop, and SIGKILL runs no destructors, so the handle cannot
    // stop the device. Only the parent-death signal is left to end it.
    for (;;) ::pause();  // until killed
  });
  // With this copy of the write end still open, the read below could never see end of file and
  // would hang if the launcher failed before reporting.
  report_write.reset();
  char buffer[64] = {};
  ASSERT_GT(::read(report_read.get(), buffer, sizeof buffer - 1), 0);
  pid_t pid = 0;
  int port = 0;
  ASSERT_EQ(std::sscanf(buffer, "%d %d", &pid, &port), 2);

  // Opened while the launcher still lives and holds the device unreaped, so the descriptor refers
  // to the device itself and not to a later process with the same pid. It becomes readable when
  // the device ends.
  varnit::UniqueFd device = varnit::open_pidfd(pid);
  ASSERT_TRUE(device.valid());
  launcher.kill();
  launcher.wait();
  // The device is this process's child now: reaping it shows how it ended.
  pollfd ended{device.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 10'000), 1) << "the device outlived its launcher";
  // After a timeout the device still runs, and reaping it would block; killing it first lets the
  // test finish with its failure recorded.
  if (ended.revents == 0) ::kill(pid, SIGKILL);
  int status = varnit::testing::reap(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(refuses_connections(port));
}

// Isolated devices, or a skip where this machine cannot make network namespaces.
class IsolatedDeviceTest : public LauncherTest {
 protected:
  // Also returns a device when no namespace could be made, so callers check network_isolated() and
  // skip before relying on isolation.
  LaunchedDevice launch_isolated(const std::string& name) {
    LaunchOptions launch = options(name);
    launch.isolate_network = true;
    return launch_device(launch);
  }
  std::vector<std::string> interfaces(const LaunchedDevice& device) {
    return DeviceConnection("127.0.0.1", device.port()).command("show interfaces");
  }
};

TEST_F(IsolatedDeviceTest, SeesOnlyItsOwnLoopbackAndIsStillReached) {
  LaunchedDevice device = launch_isolated("R1");
  if (!device.network_isolated()) GTEST_SKIP() << "no network namespace can be made here";
  // A new network namespace starts with nothing but its loopback, which is down, so this one line
  // tells it apart from the machine's network.
  EXPECT_EQ(interfaces(device), std::vector<std::string>{"lo down"});
}

TEST_F(IsolatedDeviceTest, ALinkJoinsTwoDevicesAndGoesWithThem) {
  LaunchedDevice r1 = launch_isolated("R1");
  LaunchedDevice r2 = launch_isolated("R2");
  if (!r1.network_isolated()) GTEST_SKIP() << "no network namespace can be made here";
  link_devices(r1, "simlink-a", r2, "simlink-b");
  EXPECT_EQ(interfaces(r1), (std::vector<std::string>{"lo down", "simlink-a up"}));
  EXPECT_EQ(interfaces(r2), (std::vector<std::string>{"lo down", "simlink-b up"}));
  EXPECT_EQ(::if_nametoindex("simlink-a"), 0u);  // nothing of it in this process's network
  EXPECT_EQ(::if_nametoindex("simlink-b"), 0u);

  // A name taken on either side: the link is refused and nothing of it is left anywhere.
  for (auto [a_interface, b_interface] :
       {std::pair{"simlink-a", "simlink-c"}, std::pair{"simlink-c", "simlink-b"}}) {
    // The first round collides in R1, where simlink-a exists, and the second in R2, where
    // simlink-b does. Each leaves the free name simlink-c on the other side, where a half-made
    // link would show.
    try {
      link_devices(r1, a_interface, r2, b_interface);
      ADD_FAILURE() << "made " << a_interface << " -- " << b_interface;
    } catch (const varnit::OsError& e) {
      EXPECT_EQ(e.message(), fmt::format("cannot make the link R1:{} -- R2:{}: File exists "
                                         "(errno 17)",
                                         a_interface, b_interface));
    }
  }
  EXPECT_EQ(interfaces(r1), (std::vector<std::string>{"lo down", "simlink-a up"}));
  EXPECT_EQ(interfaces(r2), (std::vector<std::string>{"lo down", "simlink-b up"}));
  struct if_nameindex* here = ::if_nameindex();
  ASSERT_NE(here, nullptr);
  // The array ends with an entry whose index is 0. Matching the prefix catches a leftover end
  // under any of the names tried above.
  for (struct if_nameindex* entry = here; entry->if_index != 0; ++entry) {
    EXPECT_FALSE(std::string_view(entry->if_name).starts_with("simlink")) << entry->if_name;
  }
  ::if_freenameindex(here);

  r1.stop();
  // The pair goes with R1's namespace; the kernel removes it in the background.
  EXPECT_TRUE(eventually([&] { return interfaces(r2) == std::vector<std::string>{"lo down"}; },
                         milliseconds(10'000)));
}

TEST_F(IsolatedDeviceTest, LinksNeedIsolatedDevicesAndInterfaceNames) {
  LaunchedDevice shared = launch_device(options("SW1"));
  LaunchedDevice r1 = launch_isolated("R1");
  // The device is held by reference because a LaunchedDevice cannot be copied. The two cases with
  // a bad name use R1 for both ends, so isolation is not what fails; "much-too-long-name" has 18
  // bytes against a limit of 15.
  struct Case {
    const LaunchedDevice& b;
    std::string b_interface, message;
  } cases[] = {
      {shared, "eth0",
       "cannot make the link R1:eth0 -- SW1:eth0: device SW1 does not run with an isolated "
       "network"},
      {r1, "a/b",
       "cannot make the link R1:eth0 -- R1:a/b: an interface name cannot contain "
       "blanks, control characters, '/' or ':'"},
      {r1, "much-too-long-name",
       "cannot make the link R1:eth0 -- R1:much-too-long-name: an "
       "interface name has 1 to 15 bytes"},
  };
  if (!r1.network_isolated()) GTEST_SKIP() << "no network namespace can be made here";
  for (const auto& c : cases) {
    try {
      link_devices(r1, "eth0", c.b, c.b_interface);
      ADD_FAILURE() << c.message;
    } catch (const varnit::InvalidValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A refused link must leave no trace: R1 still has only its loopback, without an eth0.
  EXPECT_EQ(interfaces(r1), std::vector<std::string>{"lo down"});
}

}  // namespace
}  // namespace simdevice
