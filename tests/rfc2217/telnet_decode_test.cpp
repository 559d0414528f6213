// The RFC 2217 client's decoding of what a server sends: data bytes come out unchanged
// wherever the stream is split between reads, commands and subnegotiations (also cut short
// or unknown) never turn into data, and negotiations get exactly the polite answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/posix/rfc2217_port.h"
#include "platform/posix/telnet_codes.h"

namespace {

using posix_detail::telnet_decode;
using posix_detail::TelnetReceiver;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kIac = telnet::IAC;
constexpr std::uint8_t kSb = telnet::SB;
constexpr std::uint8_t kSe = telnet::SE;
constexpr std::uint8_t kWill = telnet::WILL;
constexpr std::uint8_t kWont = telnet::WONT;
constexpr std::uint8_t kDo = telnet::DO;
constexpr std::uint8_t kDont = telnet::DONT;
constexpr std::uint8_t kNop = telnet::NOP;
constexpr std::uint8_t kComPort = telnet::OPTION_COM_PORT;
constexpr std::uint8_t kBinary = telnet::OPTION_BINARY;
constexpr std::uint8_t kSga = telnet::OPTION_SGA;
// What a server sends back: a command's code + 100.
constexpr std::uint8_t kModemState = telnet::NOTIFY_MODEMSTATE + telnet::SERVER_REPLY_OFFSET;
constexpr std::uint8_t kLineState = telnet::NOTIFY_LINESTATE + telnet::SERVER_REPLY_OFFSET;
constexpr std::uint8_t kBaudrateReply = telnet::SET_BAUDRATE + telnet::SERVER_REPLY_OFFSET;

struct Decoded {
  Bytes data;
  Bytes answers;
};

// Decodes `stream` in pieces of the sizes `cuts` gives (the last piece repeats).
Decoded decode(const Bytes& stream, const std::vector<int>& cuts) {
  TelnetReceiver receiver;
  Decoded out;
  std::size_t at = 0;
  for (std::size_t piece = 0; at < stream.size(); ++piece) {
    int size = cuts[piece < cuts.size() ? piece : cuts.size() - 1];
    if (at + size > stream.size()) size = static_cast<int>(stream.size() - at);
    std::uint8_t data[4096];
    const int count = telnet_decode(&receiver, stream.data() + at, size, data);
    out.data.insert(out.data.end(), data, data + count);
    out.answers.insert(out.answers.end(), receiver.answers,
                       receiver.answers + receiver.answer_count);
    receiver.answer_count = 0;
    at += static_cast<std::size_t>(size);
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(TelnetDecode, DataSurvivesEverySplitAndEveryKindOfGarbage) {
  // Data bytes with 0xFF among them, and between them: a notification, a subnegotiation cut
  // short by a negotiation (answered), a NOP, an unknown option's subnegotiation with a doubled
  // 0xFF inside, a stray SE, and a reply to SET-BAUDRATE whose value holds 0xFF.
  const Bytes expected = {'>', 0x00, 0xFF, 0x01, 'O', 'K', 0xFF, 0xFF, 0x0D, 0x0A};
  const Bytes stream = concat({
      {'>', 0x00, kIac, kIac},
      {kIac, kSb, kComPort, kModemState, 0x30, kIac, kSe},  // NOTIFY-MODEMSTATE
      {0x01},
      {kIac, kSb, kComPort, kLineState},  // NOTIFY-LINESTATE cut short...
      {kIac, kDo, 24},                    // ...by the next command, which still counts
      {'O', 'K', kIac, kNop},
      {kIac, kSb, 99, 1, kIac, kIac, 2, kIac, kSe},
      {kIac, kIac, kIac, kSe, kIac, kIac},
      {kIac, kSb, kComPort, kBaudrateReply, 0, 0, 0, kIac, kIac, kIac, kSe},
      {0x0D, 0x0A},
  });
  for (int first = 1; first <= static_cast<int>(stream.size()); ++first) {
    const Decoded whole = decode(stream, {first, 1});
    EXPECT_EQ(whole.data, expected) << "split after " << first << " bytes, then byte by byte";
    EXPECT_EQ(whole.answers, (Bytes{kIac, kWont, 24})) << "split after " << first;
  }
  EXPECT_EQ(decode(stream, {static_cast<int>(stream.size())}).data, expected);
}

TEST(TelnetDecode, NegotiationsGetPoliteAnswersOnce) {
  struct Case {
    const char* name;
    Bytes stream;
    Bytes answers;
  };
  const Case cases[] = {
      // Options the client takes are agreed once; asking again changes nothing.
      {"DO COM-PORT-OPTION twice",
       {kIac, kDo, kComPort, kIac, kDo, kComPort},
       {kIac, kWill, kComPort}},
      {"WILL BINARY, WILL SGA",
       {kIac, kWill, kBinary, kIac, kWill, kSga},
       {kIac, kDo, kBinary, kIac, kDo, kSga}},
      // Everything else is refused, every time it is asked.
      {"DO TERMINAL-TYPE", {kIac, kDo, 24}, {kIac, kWont, 24}},
      {"WILL ECHO", {kIac, kWill, 1}, {kIac, kDont, 1}},
      {"WILL COM-PORT-OPTION (a client's offer)", {kIac, kWill, kComPort}, {kIac, kDont, kComPort}},
      // Refusing what was never on needs no answer; switching off what was on is confirmed.
      {"WONT ECHO", {kIac, kWont, 1}, {}},
      {"WILL then WONT BINARY",
       {kIac, kWill, kBinary, kIac, kWont, kBinary},
       {kIac, kDo, kBinary, kIac, kDont, kBinary}},
      {"DO then DONT SGA",
       {kIac, kDo, kSga, kIac, kDont, kSga},
       {kIac, kWill, kSga, kIac, kWont, kSga}},
  };
  for (const Case& c : cases) {
    const Decoded bytewise = decode(c.stream, {1});
    EXPECT_EQ(bytewise.answers, c.answers) << c.name;
    EXPECT_TRUE(bytewise.data.empty()) << c.name;
  }
}

TEST(TelnetDecode, TheServersNoticesOfTheInputLinesAndOfBreaksAreKept) {
  constexpr std::uint8_t kLineMaskReply = telnet::SET_LINESTATE_MASK + telnet::SERVER_REPLY_OFFSET;
  constexpr std::uint8_t kBreak = telnet::LINESTATE_BREAK;
  struct Case {
    const char* name;
    Bytes stream;
    int modem_state;  // -1: none kept
    bool line_notices;
    int breaks;
  };
  const Case cases[] = {
      {"nothing yet", {'a', kIac, kNop}, -1, false, 0},
      {"the last of two modem-state notices, data between",
       {kIac, kSb, kComPort, kModemState, 0x31, kIac, kSe, 'x', kIac, kSb, kComPort, kModemState,
        0x22, kIac, kSe},
       0x22,
       false,
       0},
      {"a value of 0xFF, doubled",
       {kIac, kSb, kComPort, kModemState, kIac, kIac, kIac, kSe},
       0xFF,
       false,
       0},
      {"a notice cut short by a command counts for nothing",
       {kIac, kSb, kComPort, kModemState, 0x30, kIac, kNop},
       -1,
       false,
       0},
      {"another option's subnegotiation of the same bytes",
       {kIac, kSb, 99, kModemState, 0x30, kIac, kSe},
       -1,
       false,
       0},
      {"the line-state mask taken",
       {kIac, kSb, kComPort, kLineMaskReply, kBreak, kIac, kSe},
       -1,
       true,
       0},
      {"two breaks and a line-state notice without one",
       {kIac, kSb, kComPort, kLineState, kBreak,        kIac, kSe,
        kIac, kSb, kComPort, kLineState, 0x40,          kIac, kSe,
        kIac, kSb, kComPort, kLineState, kBreak | 0x01, kIac, kSe},
       -1,
       true,
       2},
  };
  for (const Case& c : cases) {
    for (int piece : {1, 64}) {
      TelnetReceiver receiver;
      std::uint8_t data[64];
      for (std::size_t at = 0; at < c.stream.size(); at += static_cast<std::size_t>(piece)) {
        const int size = static_cast<int>(std::min<std::size_t>(piece, c.stream.size() - at));
        telnet_decode(&receiver, c.stream.data() + at, size, data);
      }
      EXPECT_EQ(receiver.modem_state, c.modem_state) << c.name << ", pieces of " << piece;
      EXPECT_EQ(receiver.line_notices, c.line_notices) << c.name << ", pieces of " << piece;
      EXPECT_EQ(receiver.breaks, c.breaks) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(TelnetDecode, AnswersToARequestWeMadeAreNotRepeated) {
  // The client asked (WANT); the server's consent completes it without another answer, and
  // a refusal is remembered as such.
  TelnetReceiver receiver;
  receiver.us[0] = 2;   // WILL COM-PORT-OPTION sent
  receiver.him[1] = 2;  // DO BINARY sent
  const Bytes stream = {kIac, kDo, kComPort, kIac, kWont, kBinary};
  std::uint8_t data[16];
  EXPECT_EQ(telnet_decode(&receiver, stream.data(), static_cast<int>(stream.size()), data), 0);
  EXPECT_EQ(receiver.answer_count, 0);
  EXPECT_EQ(receiver.us[0], 1);   // YES
  EXPECT_EQ(receiver.him[1], 3);  // REFUSED
}

}  // namespace
