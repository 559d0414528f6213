// The POSIX platform's serial operations against a pseudo-terminal, in this process: bytes
// both ways, the buffer limits, clearing, the open's checks and refusals, the line settings
// and their return at the close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "tests/posix/line_probe.h"
#include "tests/posix/posix_test_support.h"
#include "tests/support/processes.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Opens a serial port on the slave side of a pseudo-terminal, while the tests play the radio on
// the master side. Each test gets a fresh terminal: SetUp installs the platform and names the
// slave in the environment, the test opens port 0 through open_port, and TearDown closes the
// ports. Outgoing bytes go from com_send into the platform's ring and leave for the kernel when
// another platform call moves them, so the helpers keep making such calls while they wait. Refused
// opens are judged by the text captured from standard error, and line settings by a probe of the
// master.
class PortTest : public ::testing::Test {
 protected:
  // The variable is read when the port is opened, not when the platform is installed, so a test
  // can set another value after this and before its open.
  void SetUp() override {
    install_posix_platform();
    setenv("RADPROG_COM1", pty_.slave_path().c_str(), 1);
  }
  // The ports are closed while pty_ still exists, because the fixture's members are destroyed
  // after TearDown. Both variables are removed even if a test failed halfway, so that no setting
  // reaches the next test.
  void TearDown() override {
    com_close_all();
    unsetenv("RADPROG_COM1");
    unsetenv("RADPROG_COM2");
  }

  static std::int16_t open_port(std::int32_t rate = 9600, std::int16_t receive_size = 8192,
                                std::int16_t transmit_size = 256) {
    // Port 0 takes its device from RADPROG_COM1. The last two arguments are the levels of DTR and
    // RTS, both on here.
    return com_open(0, 3, receive_size, transmit_size, rate, 0, 1, 8, 1, 1);
  }

  // What reached the master, the platform moving bytes meanwhile as the program's polling
  // loops make it.
  std::string sent_bytes(std::size_t count, int timeout_ms = 3000) {
    // com_send leaves its byte in the ring, so a plain read could wait for bytes that nothing
    // moves. The answer of com_tx_empty is not needed, just the moving it does.
    return pty_.read(count, timeout_ms, [] { com_tx_empty(0); });
  }

  // Everything that arrives through com_receive_timed until nothing comes for 2 ticks.
  static std::string received_bytes() {
    std::string bytes;
    // The result is wider than a byte, so 0xFF arrives as 255 and does not end the loop. A
    // negative result means that the wait ran out.
    for (std::int16_t byte; (byte = com_receive_timed(0, 2)) >= 0;) {
      bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
  }

  // Sends a pattern while the master reads nothing, until the kernel's queue and the
  // platform's ring are both full and stay full for a tick (a pseudo-terminal frees room a
  // little later as it moves bytes to the master's side); returns the bytes accepted.
  static std::string fill_until_full() {
    std::string accepted;
    // The limit keeps a device that goes on taking bytes from hanging the test. With one tick of
    // waiting in each round it gives up after about 100 ticks.
    for (int round = 0; round < 100; ++round) {
      bool refused_at_once = true;
      // The value follows from the byte's index: byte 36 is 36 * 7 % 251 = 1. The pattern repeats
      // after 251 bytes, not 256, so a lost or doubled block of the ring's size would show in the
      // comparison. The line below must use the same formula before the string grows.
      while (com_send(0, static_cast<std::uint8_t>(accepted.size() * 7 % 251)) == 0) {
        accepted.push_back(static_cast<char>(accepted.size() * 7 % 251));
        refused_at_once = false;
      }
      // A refusal in round 0 proves little, as no tick has passed in which the ring could empty
      // into the kernel. From round 1 on, a first send that is refused means that a whole tick
      // freed no room.
      if (refused_at_once && round > 0) return accepted;
      wait_ticks(1);
    }
    ADD_FAILURE() << "the transmit buffer never stayed full";
    return accepted;
  }

  // Made before SetUp and destroyed after TearDown, so the master is open for as long as a port
  // may be.
  PseudoTerminal pty_;
};

// The 256 values include those a terminal would normally act on: carriage return, newline, XON,
// XOFF and the interrupt character. All 256 sends must succeed with no moving call between them,
// so the ring of 256 has to hold a full 256 bytes.
TEST_F(PortTest, EveryByteValuePassesBothWaysUnchanged) {
  ASSERT_EQ(0, open_port());
  std::string all;
  for (int value = 0; value < 256; ++value) all.push_back(static_cast<char>(value));
  for (char byte : all) ASSERT_EQ(0, com_send(0, static_cast<std::uint8_t>(byte)));
  EXPECT_EQ(all, sent_bytes(all.size()));

  pty_.write(all);
  EXPECT_EQ(all, received_bytes());
  EXPECT_EQ(COM_NO_DATA, com_receive(0));
}

// The wait of 3 ticks gives a stale byte time to show up. The later "k" proves that the silence
// came from dropping the old bytes and not from a port that receives nothing.
TEST_F(PortTest, BytesThatCameBeforeTheOpenAreDropped) {
  pty_.write("stale");
  ASSERT_EQ(0, open_port());
  EXPECT_EQ(COM_NO_DATA, com_receive_timed(0, 3));
  pty_.write("k");
  EXPECT_EQ('k', com_receive_timed(0, 4));
}

TEST_F(PortTest, TheCloseLetsTheBytesStillQueuedLeave) {
  ASSERT_EQ(0, open_port());
  for (char c : std::string("G9")) ASSERT_EQ(0, com_send(0, static_cast<std::uint8_t>(c)));
  EXPECT_EQ(0, com_close(0));
  // This read makes no platform calls, so the bytes must have left during com_close itself.
  EXPECT_EQ("G9", pty_.read(2, 1000));
}

// The count must exceed the ring's 256 bytes because the kernel's queue fills as well. Once the
// master has read everything, the port must report empty and take bytes again.
TEST_F(PortTest, AFullTransmitBufferRefusesTheByteAndSendsTheRestInOrder) {
  ASSERT_EQ(0, open_port());
  std::string accepted = fill_until_full();
  EXPECT_GT(accepted.size(), 256u) << "the device should have taken bytes as the ring filled";
  EXPECT_EQ(0, com_tx_empty(0));
  // Exactly the accepted bytes arrive: none lost, the refused one not sent.
  EXPECT_EQ(accepted, sent_bytes(accepted.size()));
  // Asks for one byte more than was accepted and gets none within 150 ms, which would expose a
  // refused byte that was sent after all.
  EXPECT_EQ("", sent_bytes(1, 150));
  EXPECT_EQ(1, com_tx_empty(0));
  EXPECT_EQ(0, com_send(0, 'z'));
}

// The ring holds 64 bytes and 1000 are written, so at least 936 have to wait outside it. They move
// up as received_bytes takes bytes out of the ring.
TEST_F(PortTest, BytesBeyondTheReceiveBufferWaitInTheKernelAndNoneIsLost) {
  ASSERT_EQ(0, open_port(9600, 64));
  std::string pattern;
  for (int i = 0; i < 1000; ++i) pattern.push_back(static_cast<char>(i * 13 % 256));
  pty_.write(pattern);
  wait_ticks(2);  // the ring fills while the rest arrives
  EXPECT_EQ(pattern, received_bytes());
}

// Every call but com_send moves queued bytes to the device, waits included: no further
// platform call is made before the master reads.
struct MovingCall {
  // Used as the test's name, so it may hold just letters, digits and underscores.
  const char* name;
  // A plain function pointer: the lambdas in the list capture nothing and therefore convert to it.
  void (*call)();
};
class MovingCallTest : public PortTest, public ::testing::WithParamInterface<MovingCall> {};

TEST_P(MovingCallTest, QueuedBytesLeaveDuringTheCall) {
  ASSERT_EQ(0, open_port());
  for (char byte : std::string("abc")) ASSERT_EQ(0, com_send(0, static_cast<std::uint8_t>(byte)));
  GetParam().call();
  // Reads without the callback that sent_bytes passes, since that callback would move the bytes
  // itself and hide a call that does not.
  EXPECT_EQ("abc", pty_.read(3, 500));
}

// The console_write entry writes zero bytes: it prints nothing and must still move the queue.
INSTANTIATE_TEST_SUITE_P(
    Calls, MovingCallTest,
    ::testing::Values(MovingCall{"wait_ticks", [] { wait_ticks(1); }},
                      MovingCall{"com_break", [] { com_break(0, 1); }},
                      MovingCall{"com_receive_timed", [] { com_receive_timed(0, 1); }},
                      MovingCall{"com_receive", [] { com_receive(0); }},
                      MovingCall{"com_rx_empty", [] { com_rx_empty(0); }},
                      MovingCall{"com_tx_empty", [] { com_tx_empty(0); }},
                      MovingCall{"key_pressed", [] { key_pressed(); }},
                      MovingCall{"console_write", [] { console_write("", 0); }}),
    [](const ::testing::TestParamInfo<MovingCall>& info) { return std::string(info.param.name); });

// The selector passed to com_clear and what it must discard: 1 the receive side, 2 the transmit
// side, 3 both.
struct ClearCase {
  std::int16_t which;
  bool receive_discarded;
  bool transmit_discarded;
};
class ClearTest : public PortTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ClearTest, DiscardsTheChosenBuffersAndWhatTheKernelHoldsForThem) {
  // A receive ring of 4 splits the ten bytes between ring and kernel, so a clear that empties just
  // one of the two leaves part of them behind.
  ASSERT_EQ(0, open_port(9600, 4));
  pty_.write("ABCDEFGHIJ");
  wait_ticks(2);  // 4 bytes in the ring, 6 in the kernel
  // No moving call comes between these sends and the clear, so both bytes are still in the
  // platform's ring when com_clear runs.
  ASSERT_EQ(0, com_send(0, 'x'));
  ASSERT_EQ(0, com_send(0, 'y'));

  EXPECT_EQ(0, com_clear(0, GetParam().which));
  EXPECT_EQ(GetParam().receive_discarded ? "" : "ABCDEFGHIJ", received_bytes());
  // Asks for 3 bytes though at most 2 can come, so the read uses its full 300 ms and would also
  // catch an unexpected extra byte.
  EXPECT_EQ(GetParam().transmit_discarded ? "" : "xy", sent_bytes(3, 300));

  // Bytes after the clear pass as usual.
  pty_.write("Z");
  EXPECT_EQ('Z', com_receive_timed(0, 4));
  ASSERT_EQ(0, com_send(0, 'Q'));
  EXPECT_EQ("Q", sent_bytes(1));
}

INSTANTIATE_TEST_SUITE_P(Which, ClearTest,
                         ::testing::Values(ClearCase{1, true, false}, ClearCase{2, false, true},
                                           ClearCase{3, true, true}),
                         [](const ::testing::TestParamInfo<ClearCase>& info) {
                           // The prefix makes the test's name readable, for example which_3.
                           return "which_" + std::to_string(info.param.which);
                         });

TEST_F(PortTest, TxEmptyStaysZeroWhileTheDeviceTakesNothingAndIdles) {
  ASSERT_EQ(0, open_port());
  EXPECT_EQ(1, com_tx_empty(0));
  std::string accepted = fill_until_full();

  // Starts the measurement just after a tick boundary. Five passes that each sleep to the next
  // boundary then take close to 5 ticks, and the bound of 4 leaves room for a late start.
  wait_ticks(1);
  auto start = std::chrono::steady_clock::now();
  double cpu_start = cpu_ms();
  for (int pass = 0; pass < 5; ++pass) EXPECT_EQ(0, com_tx_empty(0));
  double wall = elapsed_ms(start);
  EXPECT_GT(wall, 4 * TICK_MS) << "each pass should sleep until a tick boundary";
  // Sleeping costs almost no processor time, while a busy loop would use nearly all of the elapsed
  // time. The limit of a fifth separates the two.
  EXPECT_LT(cpu_ms() - cpu_start, 0.2 * wall);

  EXPECT_EQ(accepted, sent_bytes(accepted.size()));
  EXPECT_EQ(1, com_tx_empty(0));
}

// Both variables name the same slave, so ports 0 and 1 compete for one device. The refused open
// must not disturb port 0, and port 1 must open once port 0 is closed.
TEST_F(PortTest, ASecondOpenOfTheSameDeviceIsRefusedWithOneLine) {
  setenv("RADPROG_COM2", pty_.slave_path().c_str(), 1);
  ASSERT_EQ(0, open_port());

  OutputCapture capture(STDERR_FILENO);
  std::int16_t result = com_open(1, 3, 8192, 256, 9600, 0, 1, 8, 1, 1);
  std::string output = capture.finish();
  EXPECT_LT(result, 0);
  EXPECT_THAT(output, StartsWith("radprog: Can not open " + pty_.slave_path() + ": "));
  EXPECT_THAT(output, HasSubstr("in use by another program"));
  // One newline in the output, and that at its end, means exactly one complete line.
  EXPECT_EQ(1, std::count(output.begin(), output.end(), '\n'));
  EXPECT_EQ('\n', output.back());

  // The first port goes on as before; once it is closed the device is free.
  pty_.write("k");
  EXPECT_EQ('k', com_receive_timed(0, 4));
  EXPECT_EQ(0, com_close(0));
  EXPECT_EQ(0, com_open(1, 3, 8192, 256, 9600, 0, 1, 8, 1, 1));
}

// One setting of RADPROG_COM1 and the whole text its refusal prints, final newline included.
struct OpenFailure {
  const char* name;
  const char* setting;
  const char* line;
};
class OpenFailureTest : public PortTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, PrintsOneLineWithTheDeviceAndTheReason) {
  setenv("RADPROG_COM1", GetParam().setting, 1);
  OutputCapture capture(STDERR_FILENO);
  EXPECT_LT(open_port(), 0);
  EXPECT_EQ(GetParam().line, capture.finish());
}

// The message names the device path when the setting is usable as a path, and COM1 when it is
// empty or holds a control character. The escape sequence in the last case is thus not echoed to
// the user's terminal.
INSTANTIATE_TEST_SUITE_P(
    Settings, OpenFailureTest,
    ::testing::Values(
        OpenFailure{"missing", "/nonexistent/radprog-port",
                    "radprog: Can not open /nonexistent/radprog-port: No such file or "
                    "directory\n"},
        OpenFailure{"empty", "", "radprog: Can not open COM1: RADPROG_COM1 is empty\n"},
        OpenFailure{"not_a_terminal", "/dev/null",
                    "radprog: Can not open /dev/null: Inappropriate ioctl for device (not a "
                    "serial device)\n"},
        OpenFailure{"controlling_terminal", "/dev/tty",
                    "radprog: Can not open /dev/tty: it is radprog's own terminal (the "
                    "controlling terminal), not a line to a radio\n"},
        OpenFailure{"newline_inside", "/dev/ttyS0\n",
                    "radprog: Can not open COM1: RADPROG_COM1 holds a control character\n"},
        OpenFailure{"escape_inside", "/dev/tty\x1b[2JS0",
                    "radprog: Can not open COM1: RADPROG_COM1 holds a control character\n"}),
    [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

// The system's own terminals, told by their device numbers whatever the node's name: a node
// of each made in a scratch folder is refused before it is opened.
TEST_F(PortTest, TheSystemsOwnTerminalsAreNoLineToARadio) {
  struct Node {
    const char* name;
    unsigned major_number;
    unsigned minor_number;
    const char* what;
  };
  // Major 4 with minors 0 to 63 is Linux's range of virtual consoles, so tty0 and tty63 test both
  // ends of it. Serial ports share that major number from minor 64 on, so the major number alone
  // can not decide.
  const Node nodes[] = {{"console", 5, 1, "the system console"},
                        {"tty0", 4, 0, "a virtual console"},
                        {"tty63", 4, 63, "a virtual console"},
                        {"ptmx", 5, 2, "the pseudo-terminal multiplexer"}};
  for (const Node& node : nodes) {
    const std::string path = test_support::scratch_path(std::string("node-") + node.name);
    // A node left by an interrupted run would make mknod fail because the path exists.
    unlink(path.c_str());
    // Making device nodes needs privileges that a normal user lacks. The skip leaves the whole
    // test, not just this node.
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(node.major_number, node.minor_number)) != 0) {
      GTEST_SKIP() << "mknod: " << std::strerror(errno);
    }
    setenv("RADPROG_COM1", path.c_str(), 1);
    OutputCapture capture(STDERR_FILENO);
    EXPECT_LT(open_port(), 0) << node.name;
    EXPECT_EQ(
        "radprog: Can not open " + path + ": it is " + node.what + ", not a line to a radio\n",
        capture.finish());
    unlink(path.c_str());
  }
}

class BadRateTest : public PortTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(BadRateTest, IsRefusedWithOneLineAndThePortUntouched) {
  // On Linux, terminal settings asked of the master are those of the slave, so the line can be
  // examined without opening the slave a second time.
  LineProbe before = probe_line(pty_.master());
  OutputCapture capture(STDERR_FILENO);
  EXPECT_LT(open_port(GetParam()), 0);
  EXPECT_EQ(
      "radprog: Unsupported line speed " + std::to_string(GetParam()) + " bit/s (10 to 115200)\n",
      capture.finish());
  EXPECT_EQ(before, probe_line(pty_.master()));
  // A good rate must work straight after the refusal, so the failed open may not leave the port
  // marked as open or the device held.
  EXPECT_EQ(0, open_port()) << "the port was left closed";
}

// 9 and 115201 lie just outside the accepted range. 0 can not be used as a divisor, and anything
// above 115200 would give a divisor of 0 in whole numbers.
INSTANTIATE_TEST_SUITE_P(Rates, BadRateTest, ::testing::Values(9, 5, 0, -9600, 115201, 1000000),
                         [](const ::testing::TestParamInfo<std::int32_t>& info) {
                           // A test name can not contain a minus sign, so -9600 becomes
                           // minus_9600.
                           return (info.param < 0 ? "minus_" : "") +
                                  std::to_string(info.param < 0 ? -info.param : info.param);
                         });

struct RateCase {
  std::int32_t asked;
  // Both divisions drop the remainder. Asked for 1000, the divisor is 115 and the line runs at
  // 1001; asked for 31250, it is 3 and the line runs at 38400.
  std::uint32_t line;  // 115200 / (115200 / asked)
};
class LineSettingsTest : public PortTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(LineSettingsTest, RunRawAtTheDivisorRateAndComeBackAtTheClose) {
  // The slave as a terminal program would leave it, with HUPCL and hardware flow control.
  termios leftover;
  ASSERT_EQ(0, tcgetattr(pty_.master(), &leftover));
  // A rate that none of the cases asks for, so that a rate not set at the open or not restored at
  // the close shows up.
  cfsetspeed(&leftover, B1200);
  leftover.c_cflag |= HUPCL | CRTSCTS;
  ASSERT_EQ(0, tcsetattr(pty_.master(), TCSANOW, &leftover));
  LineProbe before = probe_line(pty_.master());

  ASSERT_EQ(0, open_port(GetParam().asked));
  LineProbe during = probe_line(pty_.master());
  EXPECT_EQ(GetParam().line, during.output_rate);
  EXPECT_EQ(GetParam().line, during.input_rate);
  // The mask also names flags that must be off: parity, a second stop bit, hardware flow control
  // and HUPCL. The last two were switched on above, so the open has to clear them.
  EXPECT_EQ(static_cast<std::uint32_t>(CS8 | CREAD | CLOCAL),
            during.cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL | CRTSCTS | HUPCL));
  // With these off, input is not gathered into lines, echoed or turned into signals. The input and
  // output flags below would swallow, translate or mark bytes.
  EXPECT_EQ(0u, during.lflag & (ICANON | ECHO | ISIG | IEXTEN));
  EXPECT_EQ(0u, during.iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK));
  EXPECT_EQ(0u, during.oflag & OPOST);
  // With both VMIN and VTIME at zero a read returns at once with whatever is there, even nothing.
  EXPECT_EQ(0, during.vmin);
  EXPECT_EQ(0, during.vtime);

  EXPECT_EQ(0, com_close(0));
  LineProbe expected = before;
  // The one setting that does not come back. HUPCL would make the kernel drop the modem lines at
  // the last close, so it stays off, while the old rate and CRTSCTS return.
  expected.cflag &= ~static_cast<std::uint32_t>(HUPCL);
  EXPECT_EQ(expected, probe_line(pty_.master()));
}

// 10 and 115200 are the ends of the range. 1000, 31250 and 100000 do not divide 115200 evenly, so
// the line's rate differs from the one asked for.
INSTANTIATE_TEST_SUITE_P(Rates, LineSettingsTest,
                         ::testing::Values(RateCase{9600, 9600}, RateCase{115200, 115200},
                                           RateCase{300, 300}, RateCase{10, 10},
                                           RateCase{1000, 1001}, RateCase{14400, 14400},
                                           RateCase{31250, 38400}, RateCase{100000, 115200}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return std::to_string(info.param.asked);
                         });

TEST_F(PortTest, ARateWithoutATermiosConstantComesBackAtTheClose) {
  // 250000 has no B constant, so saving and restoring the rate by such constants would lose it.
  // The probe compares it as a number.
  set_probe_rate(pty_.master(), 250000);
  LineProbe before = probe_line(pty_.master());
  ASSERT_EQ(0, open_port(9600));
  EXPECT_EQ(9600u, probe_line(pty_.master()).output_rate);
  EXPECT_EQ(0, com_close(0));
  EXPECT_EQ(before, probe_line(pty_.master()));
}

// A pseudo-terminal has no RTS or DTR to read back, so the answers must come from levels the
// platform remembers, beginning with those given to com_open. RTS starts at 0 and is set to 1, 0
// and 0, which answers 0, 1 and 0.
TEST_F(PortTest, RtsAndDtrAnswerTheirPreviousLevelEvenWithoutModemLines) {
  ASSERT_EQ(0, com_open(0, 3, 8192, 256, 9600, 0, 1, 8, /*dtr=*/1, /*rts=*/0));
  EXPECT_EQ(0, com_set_rts(0, 1));
  EXPECT_EQ(1, com_set_rts(0, 0));
  EXPECT_EQ(0, com_set_rts(0, 0));
  EXPECT_EQ(1, com_set_dtr(0, 0));
  EXPECT_EQ(0, com_set_dtr(0, 1));
}

// No open comes first here. The empty answers let a loop that polls for an empty buffer end, a
// send is refused as if the buffer were full, and closing is no error.
TEST_F(PortTest, AClosedPortHasNothingAndTakesNothing) {
  EXPECT_EQ(COM_NO_DATA, com_receive(0));
  EXPECT_EQ(1, com_rx_empty(0));
  EXPECT_EQ(1, com_tx_empty(0));
  EXPECT_EQ(COM_TX_FULL, com_send(0, 'a'));
  EXPECT_EQ(0, com_close(0));
}

}  // namespace
