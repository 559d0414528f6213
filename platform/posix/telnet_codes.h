// The Telnet (RFC 854) and Com Port Control (RFC 2217) codes of a network serial port, in
// one place: radprog's client, radiosim's server and the tests all speak them from here.
#ifndef RADPROG_PLATFORM_POSIX_TELNET_CODES_H
#define RADPROG_PLATFORM_POSIX_TELNET_CODES_H

#include <cstdint>

namespace telnet {

// IAC introduces a command; a data byte 0xFF travels as IAC IAC.
constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;  // IAC SB option bytes... IAC SE
constexpr std::uint8_t NOP = 241;
constexpr std::uint8_t SE = 240;

// The options a network serial port uses.
constexpr std::uint8_t OPTION_BINARY = 0;
constexpr std::uint8_t OPTION_SGA = 3;  // suppress go-ahead
constexpr std::uint8_t OPTION_COM_PORT = 44;

// COM-PORT-OPTION commands, client to server: IAC SB 44 <command> <value> IAC SE. The
// server answers each with its code + SERVER_REPLY_OFFSET, and notifies the same way.
constexpr std::uint8_t SET_BAUDRATE = 1;  // 4 bytes, most significant first
constexpr std::uint8_t SET_DATASIZE = 2;
constexpr std::uint8_t SET_PARITY = 3;
constexpr std::uint8_t SET_STOPSIZE = 4;
constexpr std::uint8_t SET_CONTROL = 5;
constexpr std::uint8_t NOTIFY_LINESTATE = 6;
constexpr std::uint8_t NOTIFY_MODEMSTATE = 7;
constexpr std::uint8_t SET_LINESTATE_MASK = 10;
constexpr std::uint8_t SET_MODEMSTATE_MASK = 11;
constexpr std::uint8_t PURGE_DATA = 12;
constexpr std::uint8_t SERVER_REPLY_OFFSET = 100;

// Values of SET-PARITY, SET-CONTROL and PURGE-DATA.
constexpr std::uint8_t PARITY_NONE = 1;
constexpr std::uint8_t CONTROL_NO_FLOW_CONTROL = 1;
constexpr std::uint8_t CONTROL_BREAK_ON = 5;
constexpr std::uint8_t CONTROL_BREAK_OFF = 6;
constexpr std::uint8_t CONTROL_DTR_ON = 8;
constexpr std::uint8_t CONTROL_DTR_OFF = 9;
constexpr std::uint8_t CONTROL_RTS_ON = 11;
constexpr std::uint8_t CONTROL_RTS_OFF = 12;
constexpr std::uint8_t PURGE_RECEIVE = 1;  // the server's buffer of bytes from the device
constexpr std::uint8_t PURGE_TRANSMIT = 2;
constexpr std::uint8_t PURGE_BOTH = 3;

// Bits of NOTIFY-MODEMSTATE and SET-MODEMSTATE-MASK (the lines' states; the lower four are
// their changes since the last notice), and the break bit of NOTIFY-LINESTATE and
// SET-LINESTATE-MASK.
constexpr std::uint8_t MODEMSTATE_DELTA_CTS = 0x01;
constexpr std::uint8_t MODEMSTATE_DELTA_DSR = 0x02;
constexpr std::uint8_t MODEMSTATE_RI_ENDED = 0x04;
constexpr std::uint8_t MODEMSTATE_DELTA_DCD = 0x08;
constexpr std::uint8_t MODEMSTATE_CTS = 0x10;
constexpr std::uint8_t MODEMSTATE_DSR = 0x20;
constexpr std::uint8_t MODEMSTATE_RI = 0x40;
constexpr std::uint8_t MODEMSTATE_DCD = 0x80;
constexpr std::uint8_t MODEMSTATE_LINES =
    MODEMSTATE_CTS | MODEMSTATE_DSR | MODEMSTATE_RI | MODEMSTATE_DCD;
constexpr std::uint8_t LINESTATE_BREAK = 0x10;

}  // namespace telnet

#endif
