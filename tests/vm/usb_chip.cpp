// An emulated USB serial chip for the guest rig. QEMU's usb-redir device connects to it over
// a Unix socket (the usbredir protocol, through libusbredirparser); it presents the chip's
// descriptors, answers the requests its Linux driver makes, and carries the serial line to
// radiosim: the bytes over radiosim's pseudo-terminal, each RTS and DTR setting, each break
// and each rate as a datagram to radiosim --line-events ("<ns> lines <rts> <dtr>", "<ns>
// break", "<ns> rate <bit/s>", CLOCK_MONOTONIC), at the time the chip would act on it.
//   usb_chip --chip ft232r|ch340|cp2102|pl2303|cdc-acm --usbredir SOCKET --line PTY
//            --line-events SOCKET --log FILE [--loop]
// The guest's bytes leave at the rate and in the format the chip was set to, one byte after
// the other from a transmit queue of the chip's size; a full queue holds the driver's next
// bulk packet, as the chip's NAKs do. The radio's bytes reach the guest in the chip's
// framing. The input lines read CTS, DSR and DCD on (a radio that ties them on); with --loop
// a plug loops RTS to CTS, DTR to DSR and the data back (TX to RX, a break too). SIGUSR1
// pulls the adapter (the chip loses power: both lines off), SIGUSR2 plugs it back as a
// fresh device. The log has one line per thing the chip was told, with its time in
// seconds. The program ends when QEMU closes the socket.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <asm/termbits.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

long long now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

FILE* g_log = nullptr;

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
  if (g_log == nullptr) return;
  const long long t = now_ns();
  fprintf(g_log, "%lld.%06lld ", t / 1000000000LL, (t % 1000000000LL) / 1000);
  va_list arguments;
  va_start(arguments, format);
  vfprintf(g_log, format, arguments);
  va_end(arguments);
  fputc('\n', g_log);
}

// A control request's setup stage.
struct Setup {
  uint8_t type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint16_t length;
};

// An endpoint of the chip's one configuration.
struct Endpoint {
  uint8_t address;
  uint8_t type;  // usb_redir_type_*
  uint16_t max_packet;
  uint8_t interval;
  uint8_t interface;
};

struct Interface {
  uint8_t number, klass, subclass, protocol;
};

class Line;
class Device;

// What differs from chip to chip: its descriptors, its requests, its framing of the radio's
// bytes and how it tells the driver about the input lines.
class Chip {
 public:
  virtual ~Chip() = default;
  virtual const char* name() const = 0;
  virtual Bytes device_descriptor() const = 0;
  virtual Bytes configuration_descriptor() const = 0;
  virtual std::vector<Interface> interfaces() const = 0;
  virtual std::vector<Endpoint> endpoints() const = 0;
  virtual uint8_t bulk_in() const = 0;
  virtual uint8_t bulk_out() const = 0;
  virtual size_t transmit_queue() const = 0;
  // Answers a request of the chip's own (vendor or class); false stalls it.
  virtual bool request(Line* line, const Setup& setup, const Bytes& out, Bytes* in) = 0;
  // The next bulk-in packet, from the line's received bytes and state; false: nothing due
  // yet. `due` is set to when one will be (0: only when something changes).
  virtual bool bulk_in_packet(Line* line, long long now, size_t max, Bytes* packet,
                              long long* due) = 0;
  // The input lines or the line's error state changed.
  virtual void input_lines_changed(Line* line) { (void)line; }
  // Back to the state at power-up.
  virtual void reset() {}
};

// The serial side of the chip: its output lines, its rate and format, its queues.
class Line {
 public:
  Line(int pty, int events, const sockaddr_un& radio, bool looped)
      : pty_(pty), events_(events), radio_(radio), looped_(looped) {}

  void set_chip(Chip* chip) { chip_ = chip; }

  bool rts() const { return rts_; }
  bool dtr() const { return dtr_; }

  void set_lines(bool rts, bool dtr) {
    rts_ = rts;
    dtr_ = dtr;
    log_line("lines RTS %s, DTR %s", rts ? "on" : "off", dtr ? "on" : "off");
    send_event("lines %d %d", rts ? 1 : 0, dtr ? 1 : 0);
    if (looped_) chip_->input_lines_changed(this);
  }

  void set_break(bool on) {
    if (on == break_) return;
    break_ = on;
    log_line("break %s", on ? "on" : "off");
    if (on) send_event("break");
    if (!on) transmit_free_at_ = std::max(transmit_free_at_, now_ns());
    // Through a loop plug the break comes back: the chip reads it as a zero byte with its
    // break flag.
    if (!on && looped_ && powered_) {
      take_byte(0);
      break_received_ = true;
    }
  }

  // The rate the chip runs at, in bit/s (not always a whole number), and what it was told.
  void set_rate(double rate, const char* told) {
    rate_ = rate;
    log_line("rate %.0f bit/s (%.3f) from %s", std::round(rate), rate, told);
    const int whole = static_cast<int>(std::lround(rate));
    send_event("rate %d", whole);
    // radiosim paces the radio's replies at the rate of its terminal.
    termios2 settings;
    if (ioctl(pty_, TCGETS2, &settings) == 0) {
      settings.c_cflag &= ~CBAUD;
      settings.c_cflag |= BOTHER;
      settings.c_ispeed = settings.c_ospeed = static_cast<speed_t>(whole);
      ioctl(pty_, TCSETS2, &settings);
    }
  }

  void set_format(int data_bits, char parity, double stop_bits) {
    if (data_bits == data_bits_ && parity == parity_ && stop_bits == stop_bits_) return;
    data_bits_ = data_bits;
    parity_ = parity;
    stop_bits_ = stop_bits;
    log_line("format %d%c%g", data_bits, parity, stop_bits);
  }

  // Input lines as TIOCM_* bits.
  bool cts() const { return looped_ ? rts_ : powered_; }
  bool dsr() const { return looped_ ? dtr_ : powered_; }
  bool dcd() const { return looped_ ? false : powered_; }
  bool ri() const { return false; }

  // The transmit side.
  size_t queued() const { return transmit_.size(); }
  bool transmit_idle(long long now) const { return transmit_.empty() && now >= transmit_free_at_; }
  bool room_for(size_t n) const { return transmit_.size() + n <= chip_->transmit_queue(); }
  void queue(const uint8_t* bytes, size_t n) {
    const bool was_empty = transmit_.empty();
    transmit_.insert(transmit_.end(), bytes, bytes + n);
    if (was_empty) transmit_free_at_ = std::max(transmit_free_at_, now_ns());
  }
  void purge_transmit() {
    if (!transmit_.empty()) log_line("transmit queue purged, %zu bytes", transmit_.size());
    transmit_.clear();
  }

  // The receive side: bytes from the radio waiting for the driver.
  std::deque<uint8_t>& received() { return received_; }
  long long first_received_at() const { return first_received_at_; }
  void purge_receive() { received_.clear(); }
  bool take_overrun() {
    const bool was = overrun_;
    overrun_ = false;
    return was;
  }

  // Nanoseconds one character takes in the current format.
  long long character_time() const {
    const double bits = 1 + data_bits_ + (parity_ == 'N' ? 0 : 1) + stop_bits_;
    return static_cast<long long>(bits * 1e9 / rate_);
  }

  // Sends what is due; returns when next something is (0: nothing pending).
  long long run(long long now) {
    while (!break_ && !transmit_.empty()) {
      const long long done = transmit_free_at_ + character_time();
      if (done > now) return done;
      const uint8_t byte = transmit_.front();
      if (looped_) {
        take_byte(byte);
      } else if (write(pty_, &byte, 1) != 1) {
        if (errno == EAGAIN) return now + character_time();
      }
      transmit_.pop_front();
      transmit_free_at_ = done;
      ++sent_;
    }
    return 0;
  }

  // Takes what the radio sent.
  void take_from_radio() {
    uint8_t buffer[256];
    for (;;) {
      const ssize_t n = read(pty_, buffer, sizeof buffer);
      if (n <= 0) return;
      if (!powered_ || looped_) continue;
      for (ssize_t i = 0; i < n; ++i) take_byte(buffer[i]);
    }
  }

  // A received break not yet reported: the last byte received is its zero byte.
  bool break_received() const { return break_received_; }
  void break_reported() { break_received_ = false; }

  // The chip loses power, or gets it back.
  void set_power(bool on) {
    powered_ = on;
    transmit_.clear();
    received_.clear();
    break_ = false;
    break_received_ = false;
    if (!on) {
      rts_ = dtr_ = false;
      log_line("power off: lines RTS off, DTR off");
      send_event("lines 0 0");
    } else {
      log_line("power on");
    }
  }

  long long sent() const { return sent_; }

 private:
  // The radio's bytes wait here however late the guest asks for them: a real chip's host
  // controller asks every frame by itself, the guest's emulated one only when the guest's
  // processor gets to it, which on a busy machine can be later than a chip's own buffer
  // lasts. A real chip's overrun is therefore not modelled below this bound.
  static constexpr size_t kReceiveBound = 65536;

  void take_byte(uint8_t byte) {
    if (received_.size() >= kReceiveBound) {
      if (!overrun_) log_line("receive queue full: overrun");
      overrun_ = true;
      return;
    }
    if (received_.empty()) first_received_at_ = now_ns();
    received_.push_back(byte);
  }

  void send_event(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[96];
    int n = snprintf(text, sizeof text, "%lld ", now_ns());
    va_list arguments;
    va_start(arguments, format);
    n += vsnprintf(text + n, sizeof text - static_cast<size_t>(n), format, arguments);
    va_end(arguments);
    sendto(events_, text, static_cast<size_t>(n), MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&radio_), sizeof radio_);
  }

  Chip* chip_ = nullptr;
  int pty_;
  int events_;
  sockaddr_un radio_;
  bool looped_;
  bool powered_ = true;
  bool rts_ = false;
  bool dtr_ = false;
  bool break_ = false;
  double rate_ = 9600;
  int data_bits_ = 8;
  char parity_ = 'N';
  double stop_bits_ = 1;
  std::deque<uint8_t> transmit_;
  long long transmit_free_at_ = 0;  // when the character on the wire has left
  std::deque<uint8_t> received_;
  long long first_received_at_ = 0;
  bool overrun_ = false;
  bool break_received_ = false;
  long long sent_ = 0;
};

// ---- Descriptors ----

Bytes device_descriptor(uint8_t klass, uint16_t vendor, uint16_t product, uint16_t release,
                        uint8_t max_packet0) {
  return {18,
          1,
          0x00,
          0x02,
          klass,
          0,
          0,
          max_packet0,
          static_cast<uint8_t>(vendor),
          static_cast<uint8_t>(vendor >> 8),
          static_cast<uint8_t>(product),
          static_cast<uint8_t>(product >> 8),
          static_cast<uint8_t>(release),
          static_cast<uint8_t>(release >> 8),
          1,
          2,
          3,
          1};
}

void add_interface(Bytes* d, uint8_t number, uint8_t endpoints, uint8_t klass, uint8_t subclass,
                   uint8_t protocol) {
  d->insert(d->end(), {9, 4, number, 0, endpoints, klass, subclass, protocol, 0});
}

void add_endpoint(Bytes* d, const Endpoint& e) {
  d->insert(d->end(), {7, 5, e.address, e.type, static_cast<uint8_t>(e.max_packet),
                       static_cast<uint8_t>(e.max_packet >> 8), e.interval});
}

// A configuration descriptor around `body` (interfaces and endpoints).
Bytes configuration(uint8_t interfaces, const Bytes& body) {
  const size_t total = 9 + body.size();
  Bytes d(total);
  const uint8_t head[9] = {9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                           interfaces, 1, 0, 0x80, 50};
  std::copy(head, head + 9, d.begin());
  std::copy(body.begin(), body.end(), d.begin() + 9);
  return d;
}

// One vendor interface with the chip's endpoints.
Bytes vendor_configuration(const std::vector<Endpoint>& endpoints) {
  Bytes body;
  add_interface(&body, 0, static_cast<uint8_t>(endpoints.size()), 0xff, 0xff, 0xff);
  for (const Endpoint& e : endpoints) add_endpoint(&body, e);
  return configuration(1, body);
}

// ---- FT232R ----

// Status bytes as the chip sends them ahead of its data and answers GET_MODEM_STATUS.
class Ft232r : public Chip {
 public:
  const char* name() const override { return "FT232R"; }
  Bytes device_descriptor() const override {
    return ::device_descriptor(0, 0x0403, 0x6001, 0x0600, 8);
  }
  std::vector<Endpoint> endpoints() const override {
    return {{0x81, usb_redir_type_bulk, 64, 0, 0}, {0x02, usb_redir_type_bulk, 64, 0, 0}};
  }
  Bytes configuration_descriptor() const override { return vendor_configuration(endpoints()); }
  std::vector<Interface> interfaces() const override { return {{0, 0xff, 0xff, 0xff}}; }
  uint8_t bulk_in() const override { return 0x81; }
  uint8_t bulk_out() const override { return 0x02; }
  size_t transmit_queue() const override { return 128; }

  void reset() override {
    latency_ms_ = 16;
    last_status_ = -1;
    data_value_ = 0x0008;
  }

  bool request(Line* line, const Setup& s, const Bytes& out, Bytes* in) override {
    (void)out;
    if ((s.type & 0x60) != 0x40) return false;
    switch (s.request) {
      case 0x00:  // reset: 0 the chip's serial engine, 1 purge RX, 2 purge TX
        log_line("reset %u", s.value);
        if (s.value == 0 || s.value == 1) line->purge_receive();
        if (s.value == 0 || s.value == 2) line->purge_transmit();
        return true;
      case 0x01: {  // modem control: the high byte says which of DTR (1) and RTS (2) to set
        bool dtr = line->dtr(), rts = line->rts();
        if (s.value & 0x0100) dtr = (s.value & 0x01) != 0;
        if (s.value & 0x0200) rts = (s.value & 0x02) != 0;
        line->set_lines(rts, dtr);
        return true;
      }
      case 0x02:
        log_line("flow control 0x%04x", s.index);
        return true;
      case 0x03: {
        const unsigned divisor = s.value | (static_cast<unsigned>(s.index) << 16);
        char told[64];
        snprintf(told, sizeof told, "divisor 0x%05x", divisor);
        line->set_rate(rate_of(divisor), told);
        return true;
      }
      case 0x04: {
        data_value_ = s.value & ~0x4000;
        static const char kParity[] = "NOEMS";
        const unsigned parity = (s.value >> 8) & 7;
        const unsigned stop = (s.value >> 11) & 3;
        line->set_format(s.value & 0xff, parity < 5 ? kParity[parity] : '?',
                         stop == 0 ? 1 : stop == 1 ? 1.5 : 2);
        line->set_break((s.value & 0x4000) != 0);
        return true;
      }
      case 0x05:
        *in = status(line, now_ns());
        return true;
      case 0x06:
      case 0x07:
      case 0x0b:
        return true;
      case 0x09:
        latency_ms_ = s.value & 0xff;
        log_line("latency timer %d ms", latency_ms_);
        return true;
      case 0x0a:
        *in = {static_cast<uint8_t>(latency_ms_)};
        return true;
      case 0x0c:
        *in = {0xff};
        return true;
      case 0x90:  // the EEPROM reads as blank
        *in = {0xff, 0xff};
        return true;
    }
    log_line("unknown request 0x%02x 0x%02x", s.type, s.request);
    return false;
  }

  // The chip sends what it has once 62 bytes have come or the latency timer ran out since
  // its last packet, and a status-only packet when the status changed. (The chip itself
  // sends one each latency period; the driver only looks at changes.)
  bool bulk_in_packet(Line* line, long long now, size_t max, Bytes* packet,
                      long long* due) override {
    Bytes head = status(line, now);
    const int status_value = head[0] | (head[1] << 8);
    auto& received = line->received();
    const long long latency = std::max(1, latency_ms_) * 1000000LL;
    const size_t room = max - 2;
    const bool full = received.size() >= room;
    const bool timed_out = !received.empty() && now >= std::max(line->first_received_at(),
                                                                last_sent_at_) + latency;
    if (!full && !timed_out && status_value == last_status_) {
      *due = received.empty() ? 0 : std::max(line->first_received_at(), last_sent_at_) + latency;
      return false;
    }
    *packet = head;
    const size_t n = std::min(room, received.size());
    if (line->break_received() && n == received.size()) {
      (*packet)[1] |= 0x10;  // BI, for the zero byte that ends this packet
      line->break_reported();
    }
    packet->insert(packet->end(), received.begin(), received.begin() + static_cast<long>(n));
    received.erase(received.begin(), received.begin() + static_cast<long>(n));
    last_status_ = status_value;
    last_sent_at_ = now;
    return true;
  }

  static double rate_of(unsigned divisor) {
    // 3 MHz over the divisor: 14 bits of whole part, three of eighths in a coded order.
    static const double kEighths[8] = {0, 0.5, 0.25, 0.125, 0.375, 0.625, 0.75, 0.875};
    const unsigned whole = divisor & 0x3fff;
    const unsigned code = ((divisor >> 14) & 3) | ((divisor >> 14) & 4);
    if (whole == 0 && code == 0) return 3000000;
    if (whole == 1 && code == 0) return 2000000;
    return 3000000 / (whole + kEighths[code]);
  }

 private:
  Bytes status(Line* line, long long now) {
    uint8_t b0 = 0x01;
    if (line->cts()) b0 |= 0x10;
    if (line->dsr()) b0 |= 0x20;
    if (line->ri()) b0 |= 0x40;
    if (line->dcd()) b0 |= 0x80;
    uint8_t b1 = 0;
    if (line->queued() == 0) b1 |= 0x20;
    if (line->transmit_idle(now)) b1 |= 0x40;
    if (line->take_overrun()) b1 |= 0x02;
    return {b0, b1};
  }

  int latency_ms_ = 16;
  int last_status_ = -1;
  long long last_sent_at_ = 0;
  unsigned data_value_ = 0x0008;
};

// ---- Chips that send the radio's bytes as they are ----

// The received bytes as one bulk packet, as soon as there are any.
bool raw_packet(Line* line, size_t max, Bytes* packet) {
  auto& received = line->received();
  if (received.empty()) return false;
  const size_t n = std::min(max, received.size());
  packet->assign(received.begin(), received.begin() + static_cast<long>(n));
  received.erase(received.begin(), received.begin() + static_cast<long>(n));
  if (line->break_received() && received.empty()) line->break_reported();
  return true;
}

// ---- CH340 ----

// Registers written and read in pairs; the input lines on the interrupt endpoint, inverted.
class Ch340 : public Chip {
 public:
  Ch340(Device** device) : device_(device) {}
  const char* name() const override { return "CH340"; }
  Bytes device_descriptor() const override {
    return ::device_descriptor(0xff, 0x1a86, 0x7523, 0x0254, 8);
  }
  std::vector<Endpoint> endpoints() const override {
    return {{0x82, usb_redir_type_bulk, 32, 0, 0},
            {0x02, usb_redir_type_bulk, 32, 0, 0},
            {0x81, usb_redir_type_interrupt, 8, 1, 0}};
  }
  Bytes configuration_descriptor() const override {
    Bytes body;
    add_interface(&body, 0, 3, 0xff, 0x01, 0x02);
    for (const Endpoint& e : endpoints()) add_endpoint(&body, e);
    return configuration(1, body);
  }
  std::vector<Interface> interfaces() const override { return {{0, 0xff, 0x01, 0x02}}; }
  uint8_t bulk_in() const override { return 0x82; }
  uint8_t bulk_out() const override { return 0x02; }
  size_t transmit_queue() const override { return 32; }

  void reset() override {
    registers_.fill(0);
    registers_[0x05] = 0x01;  // no break
    registers_[0x18] = 0xc3;  // 8N1, receiver and transmitter on
  }

  bool request(Line* line, const Setup& s, const Bytes& out, Bytes* in) override;

  bool bulk_in_packet(Line* line, long long, size_t max, Bytes* packet, long long* due) override {
    *due = 0;
    return raw_packet(line, max, packet);
  }

  void input_lines_changed(Line* line) override;

 private:
  uint8_t modem_status(Line* line) const {
    uint8_t bits = 0;
    if (line->cts()) bits |= 0x01;
    if (line->dsr()) bits |= 0x02;
    if (line->ri()) bits |= 0x04;
    if (line->dcd()) bits |= 0x08;
    return static_cast<uint8_t>(~bits);
  }

  void write_register(Line* line, uint8_t reg, uint8_t value) {
    registers_[reg] = value;
    if (reg == 0x13) {
      const unsigned prescaler = registers_[0x12];
      const unsigned ps = prescaler & 3;
      const unsigned fact = (prescaler >> 2) & 1;
      const unsigned div = 0x100 - value;
      const double rate = 48e6 / (static_cast<double>(1u << (12 - 3 * ps - fact)) * div);
      char told[64];
      snprintf(told, sizeof told, "prescaler 0x%02x divisor 0x%02x", prescaler, value);
      line->set_rate(rate, told);
    } else if (reg == 0x18) {
      static const char kParity[] = "OEMS";
      const char parity = (value & 0x08) ? kParity[(value >> 4) & 3] : 'N';
      line->set_format(5 + (value & 3), parity, (value & 0x04) ? 2 : 1);
      line->set_break(!(registers_[0x05] & 0x01) || !(value & 0x40));
    } else if (reg == 0x05) {
      line->set_break(!(value & 0x01) || !(registers_[0x18] & 0x40));
    }
  }

  Device** device_;
  std::array<uint8_t, 256> registers_{};
};

// ---- A CDC-ACM device ----

// The class's line coding and control-line requests; the input lines in SERIAL_STATE
// notifications on the interrupt endpoint.
class CdcAcm : public Chip {
 public:
  explicit CdcAcm(Device** device) : device_(device) {}
  const char* name() const override { return "CDC-ACM"; }
  Bytes device_descriptor() const override {
    return ::device_descriptor(0x02, 0x1209, 0x0001, 0x0100, 64);
  }
  std::vector<Endpoint> endpoints() const override {
    return {{0x83, usb_redir_type_interrupt, 16, 10, 0},
            {0x81, usb_redir_type_bulk, 64, 0, 1},
            {0x02, usb_redir_type_bulk, 64, 0, 1}};
  }
  Bytes configuration_descriptor() const override {
    const std::vector<Endpoint> e = endpoints();
    Bytes body;
    add_interface(&body, 0, 1, 0x02, 0x02, 0x01);
    // Header, call management, ACM (line coding and break), union of interfaces 0 and 1.
    body.insert(body.end(), {5, 0x24, 0x00, 0x10, 0x01, 5, 0x24, 0x01, 0x00, 0x01, 4, 0x24, 0x02,
                             0x06, 5, 0x24, 0x06, 0x00, 0x01});
    add_endpoint(&body, e[0]);
    add_interface(&body, 1, 2, 0x0a, 0x00, 0x00);
    add_endpoint(&body, e[1]);
    add_endpoint(&body, e[2]);
    return configuration(2, body);
  }
  std::vector<Interface> interfaces() const override {
    return {{0, 0x02, 0x02, 0x01}, {1, 0x0a, 0x00, 0x00}};
  }
  uint8_t bulk_in() const override { return 0x81; }
  uint8_t bulk_out() const override { return 0x02; }
  size_t transmit_queue() const override { return 128; }

  void reset() override {
    coding_ = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};  // 9600 8N1
    last_state_ = -1;
  }

  bool request(Line* line, const Setup& s, const Bytes& out, Bytes* in) override {
    if ((s.type & 0x60) != 0x20) return false;
    switch (s.request) {
      case 0x20: {  // SET_LINE_CODING
        if (out.size() < 7) return false;
        coding_.assign(out.begin(), out.begin() + 7);
        const unsigned rate = out[0] | (out[1] << 8) | (out[2] << 16) |
                              (static_cast<unsigned>(out[3]) << 24);
        static const char kParity[] = "NOEMS";
        line->set_format(out[6], out[5] < 5 ? kParity[out[5]] : '?',
                         out[4] == 0 ? 1 : out[4] == 1 ? 1.5 : 2);
        char told[48];
        snprintf(told, sizeof told, "line coding %u", rate);
        line->set_rate(rate, told);
        return true;
      }
      case 0x21:
        *in = coding_;
        return true;
      case 0x22:  // SET_CONTROL_LINE_STATE: DTR bit 0, RTS bit 1
        line->set_lines((s.value & 0x02) != 0, (s.value & 0x01) != 0);
        return true;
      case 0x23:  // SEND_BREAK: 0xffff until told 0
        line->set_break(s.value != 0);
        return true;
    }
    log_line("unknown request 0x%02x 0x%02x", s.type, s.request);
    return false;
  }

  bool bulk_in_packet(Line* line, long long, size_t max, Bytes* packet, long long* due) override {
    *due = 0;
    if (line->break_received() && line->received().size() == 1) {
      // The break's zero byte is not data here: the class reports it in SERIAL_STATE.
      line->received().clear();
      line->break_reported();
      notify(line, 0x04);
      notify(line, 0);
      return false;
    }
    return raw_packet(line, max, packet);
  }

  void input_lines_changed(Line* line) override { notify(line, 0); }

 private:
  void notify(Line* line, int events);

  Device** device_;
  Bytes coding_;
  int last_state_ = -1;
};

// ---- CP2102 ----

// Interface requests; the rate as a 32-bit number that the chip makes from 24 MHz over a
// whole divisor; the input lines only when asked (GET_MDMSTS); a received break only in
// its event mode, as an escape sequence in the data.
class Cp2102 : public Chip {
 public:
  const char* name() const override { return "CP2102"; }
  Bytes device_descriptor() const override {
    return ::device_descriptor(0, 0x10c4, 0xea60, 0x0100, 64);
  }
  std::vector<Endpoint> endpoints() const override {
    return {{0x81, usb_redir_type_bulk, 64, 0, 0}, {0x01, usb_redir_type_bulk, 64, 0, 0}};
  }
  Bytes configuration_descriptor() const override {
    Bytes body;
    add_interface(&body, 0, 2, 0xff, 0x00, 0x00);
    for (const Endpoint& e : endpoints()) add_endpoint(&body, e);
    return configuration(1, body);
  }
  std::vector<Interface> interfaces() const override { return {{0, 0xff, 0x00, 0x00}}; }
  uint8_t bulk_in() const override { return 0x81; }
  uint8_t bulk_out() const override { return 0x01; }
  size_t transmit_queue() const override { return 640; }

  void reset() override {
    escape_ = 0;
    rate_ = 9600;
    line_control_ = 0x0800;
    flow_.assign(16, 0);
    flow_[0] = 0x01;  // DTR on while the interface is enabled
    flow_[4] = 0x40;  // RTS likewise
  }

  bool request(Line* line, const Setup& s, const Bytes& out, Bytes* in) override {
    if ((s.type & 0x60) != 0x40) return false;
    switch (s.request) {
      case 0x00:
        log_line("interface %s", s.value ? "enabled" : "disabled");
        return true;
      case 0x03: {  // SET_LINE_CTL: stop bits, parity, data bits
        line_control_ = s.value;
        static const char kParity[] = "NOEMS";
        const unsigned parity = (s.value >> 4) & 0xf;
        const unsigned stop = s.value & 0xf;
        line->set_format(s.value >> 8, parity < 5 ? kParity[parity] : '?',
                         stop == 0 ? 1 : stop == 1 ? 1.5 : 2);
        return true;
      }
      case 0x04:
        *in = {static_cast<uint8_t>(line_control_), static_cast<uint8_t>(line_control_ >> 8)};
        return true;
      case 0x05:
        line->set_break(s.value != 0);
        return true;
      case 0x07: {  // SET_MHS: DTR bit 0, RTS bit 1, each written where bit 8 or 9 says
        bool dtr = line->dtr(), rts = line->rts();
        if (s.value & 0x0100) dtr = (s.value & 0x01) != 0;
        if (s.value & 0x0200) rts = (s.value & 0x02) != 0;
        line->set_lines(rts, dtr);
        return true;
      }
      case 0x08: {  // GET_MDMSTS
        uint8_t bits = (line->dtr() ? 0x01 : 0) | (line->rts() ? 0x02 : 0);
        if (line->cts()) bits |= 0x10;
        if (line->dsr()) bits |= 0x20;
        if (line->ri()) bits |= 0x40;
        if (line->dcd()) bits |= 0x80;
        *in = {bits};
        return true;
      }
      case 0x10: {  // GET_COMM_STATUS: the queues' fill
        *in = Bytes(19, 0);
        const uint32_t inq = static_cast<uint32_t>(line->received().size());
        const uint32_t outq = static_cast<uint32_t>(line->queued());
        for (int i = 0; i < 4; ++i) {
          (*in)[8 + i] = static_cast<uint8_t>(inq >> (8 * i));
          (*in)[12 + i] = static_cast<uint8_t>(outq >> (8 * i));
        }
        return true;
      }
      case 0x11:
      case 0x12:
        if (s.request == 0x12 && (s.value & 0x05)) line->purge_transmit();
        if (s.request == 0x12 && (s.value & 0x0a)) line->purge_receive();
        return true;
      case 0x13:
        if (out.size() == 16) flow_ = out;
        return true;
      case 0x14:
        *in = flow_;
        return true;
      case 0x15:  // EMBED_EVENTS: the escape character, 0 for none
        escape_ = static_cast<uint8_t>(s.value);
        log_line("event mode %s", escape_ ? "on" : "off");
        return true;
      case 0x19:
      case 0x0b:
      case 0x09:
      case 0x0a:
        return true;
      case 0x1d:
        *in = {static_cast<uint8_t>(rate_), static_cast<uint8_t>(rate_ >> 8),
               static_cast<uint8_t>(rate_ >> 16), static_cast<uint8_t>(rate_ >> 24)};
        return true;
      case 0x1e: {
        if (out.size() < 4) return false;
        rate_ = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<uint32_t>(out[3]) << 24);
        const unsigned prescale = rate_ <= 365 ? 4 : 1;
        const unsigned divisor = static_cast<unsigned>(
            std::lround(24e6 / (prescale * static_cast<double>(rate_ == 0 ? 1 : rate_))));
        char told[48];
        snprintf(told, sizeof told, "rate %u", rate_);
        line->set_rate(24e6 / (prescale * divisor), told);
        return true;
      }
      case 0xff:  // vendor: the part number (CP2102), two bytes asked of a real one
        if (s.value == 0x370b) {
          *in = {0x02, 0x00};
          return true;
        }
        return false;
    }
    log_line("unknown request 0x%02x 0x%02x", s.type, s.request);
    return false;
  }

  bool bulk_in_packet(Line* line, long long, size_t max, Bytes* packet, long long* due) override {
    *due = 0;
    if (escape_ == 0) return raw_packet(line, max, packet);
    // Event mode: the escape character doubled as escape 00, a break as escape 01 LSR 00.
    auto& received = line->received();
    if (received.empty()) return false;
    packet->clear();
    while (!received.empty() && packet->size() + 4 <= max) {
      const uint8_t byte = received.front();
      received.pop_front();
      if (received.empty() && line->break_received()) {
        line->break_reported();
        packet->insert(packet->end(), {escape_, 0x01, 0x10, 0x00});
      } else if (byte == escape_) {
        packet->insert(packet->end(), {escape_, 0x00});
      } else {
        packet->push_back(byte);
      }
    }
    return true;
  }

 private:
  uint8_t escape_ = 0;
  uint32_t rate_ = 9600;
  uint16_t line_control_ = 0x0800;
  Bytes flow_;
};

// ---- PL2303HX ----

// CDC-like class requests for the line coding, the lines and the break; vendor reads and
// writes of its registers; the input lines (and a received break) in the status byte of
// its interrupt packets.
class Pl2303 : public Chip {
 public:
  explicit Pl2303(Device** device) : device_(device) {}
  const char* name() const override { return "PL2303"; }
  Bytes device_descriptor() const override {
    Bytes d = ::device_descriptor(0, 0x067b, 0x2303, 0x0300, 64);
    d[2] = 0x10;  // USB 1.1, as the HX reports
    d[3] = 0x01;
    return d;
  }
  std::vector<Endpoint> endpoints() const override {
    return {{0x81, usb_redir_type_interrupt, 10, 1, 0},
            {0x02, usb_redir_type_bulk, 64, 0, 0},
            {0x83, usb_redir_type_bulk, 64, 0, 0}};
  }
  Bytes configuration_descriptor() const override { return vendor_configuration(endpoints()); }
  std::vector<Interface> interfaces() const override { return {{0, 0xff, 0x00, 0x00}}; }
  uint8_t bulk_in() const override { return 0x83; }
  uint8_t bulk_out() const override { return 0x02; }
  size_t transmit_queue() const override { return 256; }

  void reset() override {
    coding_ = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};
    last_status_ = -1;
  }

  bool request(Line* line, const Setup& s, const Bytes& out, Bytes* in) override {
    if ((s.type & 0x60) == 0x40) {
      if (s.request == 0x01 && (s.type & 0x80)) {  // vendor read: one byte
        *in = {0x00};
        return true;
      }
      if (s.request == 0x01) return true;  // vendor write
      log_line("unknown request 0x%02x 0x%02x", s.type, s.request);
      return false;
    }
    if ((s.type & 0x60) != 0x20) return false;
    switch (s.request) {
      case 0x20: {  // SET_LINE_REQUEST: rate, stop bits, parity, data bits
        if (out.size() < 7) return false;
        coding_.assign(out.begin(), out.begin() + 7);
        static const char kParity[] = "NOEMS";
        line->set_format(out[6], out[5] < 5 ? kParity[out[5]] : '?',
                         out[4] == 0 ? 1 : out[4] == 1 ? 1.5 : 2);
        char told[64];
        double rate;
        if (out[3] & 0x80) {
          // A divisor: 384 MHz over a 9-bit mantissa and a power of 4.
          const unsigned mantissa = out[0] | ((out[1] & 1) << 8);
          const unsigned exponent = (out[1] >> 1) & 7;
          rate = 384e6 / (mantissa == 0 ? 1 : mantissa) / (1 << (2 * exponent));
          snprintf(told, sizeof told, "divisor %02x %02x %02x %02x", out[0], out[1], out[2],
                   out[3]);
        } else {
          rate = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<unsigned>(out[3]) << 24);
          snprintf(told, sizeof told, "rate %.0f", rate);
        }
        line->set_rate(rate, told);
        return true;
      }
      case 0x21:
        *in = coding_;
        return true;
      case 0x22:  // SET_CONTROL_REQUEST: DTR bit 0, RTS bit 1
        line->set_lines((s.value & 0x02) != 0, (s.value & 0x01) != 0);
        return true;
      case 0x23:  // BREAK_REQUEST: 0xffff on, 0 off
        line->set_break(s.value != 0);
        return true;
    }
    log_line("unknown request 0x%02x 0x%02x", s.type, s.request);
    return false;
  }

  bool bulk_in_packet(Line* line, long long, size_t max, Bytes* packet, long long* due) override {
    *due = 0;
    if (line->break_received() && line->received().size() == 1) {
      // The break's status goes first, so the driver flags the zero byte that follows.
      notify(line, 0x04);
    }
    const bool sent = raw_packet(line, max, packet);
    if (sent && last_status_ >= 0 && (last_status_ & 0x04)) notify(line, 0);
    return sent;
  }

  void input_lines_changed(Line* line) override { notify(line, 0); }

 private:
  void notify(Line* line, int events);

  Device** device_;
  Bytes coding_;
  int last_status_ = -1;
};

std::unique_ptr<Chip> make_chip(const std::string& name, Device** device) {
  if (name == "pl2303") return std::make_unique<Pl2303>(device);
  if (name == "cp2102") return std::make_unique<Cp2102>();
  if (name == "cdc-acm") return std::make_unique<CdcAcm>(device);
  if (name == "ft232r") return std::make_unique<Ft232r>();
  if (name == "ch340") return std::make_unique<Ch340>(device);
  return nullptr;
}

// ---- The usbredir side ----

struct PendingIn {
  uint64_t id;
  uint8_t endpoint;
  size_t length;
};

struct PendingOut {
  uint64_t id;
  uint8_t endpoint;
  Bytes data;
  size_t taken;  // bytes already in the transmit queue
};

class Device {
 public:
  Device(Chip* chip, Line* line, int fd) : chip_(chip), line_(line), fd_(fd) {
    parser_ = usbredirparser_create();
    parser_->priv = this;
    parser_->log_func = [](void*, int level, const char* message) {
      if (level <= usbredirparser_warning) log_line("usbredir: %s", message);
    };
    parser_->read_func = [](void* priv, uint8_t* data, int count) {
      const ssize_t n = ::read(static_cast<Device*>(priv)->fd_, data, static_cast<size_t>(count));
      if (n < 0 && errno == EAGAIN) return 0;
      if (n == 0) {
        static_cast<Device*>(priv)->closed_ = true;
        return -1;
      }
      return static_cast<int>(n);
    };
    parser_->write_func = [](void* priv, uint8_t* data, int count) {
      const ssize_t n = ::write(static_cast<Device*>(priv)->fd_, data, static_cast<size_t>(count));
      if (n < 0 && errno == EAGAIN) return 0;
      return static_cast<int>(n);
    };
    parser_->hello_func = [](void* priv, usb_redir_hello_header*) {
      static_cast<Device*>(priv)->connect();
    };
    parser_->reset_func = [](void* priv) {
      log_line("bus reset");
      static_cast<Device*>(priv)->chip_->reset();
    };
    parser_->set_configuration_func = [](void* priv, uint64_t id,
                                         usb_redir_set_configuration_header* h) {
      Device* d = static_cast<Device*>(priv);
      d->configuration_ = h->configuration;
      usb_redir_configuration_status_header status = {usb_redir_success, h->configuration};
      usbredirparser_send_configuration_status(d->parser_, id, &status);
    };
    parser_->get_configuration_func = [](void* priv, uint64_t id) {
      Device* d = static_cast<Device*>(priv);
      usb_redir_configuration_status_header status = {usb_redir_success, d->configuration_};
      usbredirparser_send_configuration_status(d->parser_, id, &status);
    };
    parser_->set_alt_setting_func = [](void* priv, uint64_t id,
                                       usb_redir_set_alt_setting_header* h) {
      Device* d = static_cast<Device*>(priv);
      usb_redir_alt_setting_status_header status = {
          static_cast<uint8_t>(h->alt == 0 ? usb_redir_success : usb_redir_inval), h->interface,
          0};
      usbredirparser_send_alt_setting_status(d->parser_, id, &status);
    };
    parser_->get_alt_setting_func = [](void* priv, uint64_t id,
                                       usb_redir_get_alt_setting_header* h) {
      Device* d = static_cast<Device*>(priv);
      usb_redir_alt_setting_status_header status = {usb_redir_success, h->interface, 0};
      usbredirparser_send_alt_setting_status(d->parser_, id, &status);
    };
    parser_->start_interrupt_receiving_func =
        [](void* priv, uint64_t id, usb_redir_start_interrupt_receiving_header* h) {
          Device* d = static_cast<Device*>(priv);
          d->interrupt_receiving_ = true;
          usb_redir_interrupt_receiving_status_header status = {usb_redir_success, h->endpoint};
          usbredirparser_send_interrupt_receiving_status(d->parser_, id, &status);
          d->chip_->input_lines_changed(d->line_);
        };
    parser_->stop_interrupt_receiving_func =
        [](void* priv, uint64_t id, usb_redir_stop_interrupt_receiving_header* h) {
          Device* d = static_cast<Device*>(priv);
          d->interrupt_receiving_ = false;
          usb_redir_interrupt_receiving_status_header status = {usb_redir_success, h->endpoint};
          usbredirparser_send_interrupt_receiving_status(d->parser_, id, &status);
        };
    // The parser calls every callback without looking: those of packets a host never gets,
    // or that need no answer here, do nothing.
    parser_->device_disconnect_ack_func = [](void*) {};
    parser_->filter_reject_func = [](void*) {};
    parser_->filter_filter_func = [](void*, usbredirfilter_rule* rules, int) { free(rules); };
    parser_->device_connect_func = [](void*, usb_redir_device_connect_header*) {};
    parser_->device_disconnect_func = [](void*) {};
    parser_->interface_info_func = [](void*, usb_redir_interface_info_header*) {};
    parser_->ep_info_func = [](void*, usb_redir_ep_info_header*) {};
    parser_->configuration_status_func = [](void*, uint64_t,
                                            usb_redir_configuration_status_header*) {};
    parser_->alt_setting_status_func = [](void*, uint64_t, usb_redir_alt_setting_status_header*) {
    };
    parser_->cancel_data_packet_func = [](void* priv, uint64_t id) {
      static_cast<Device*>(priv)->cancel(id);
    };
    parser_->control_packet_func = [](void* priv, uint64_t id, usb_redir_control_packet_header* h,
                                      uint8_t* data, int length) {
      Device* d = static_cast<Device*>(priv);
      d->control(id, *h, Bytes(data, data + length));
      usbredirparser_free_packet_data(d->parser_, data);
    };
    parser_->bulk_packet_func = [](void* priv, uint64_t id, usb_redir_bulk_packet_header* h,
                                   uint8_t* data, int length) {
      Device* d = static_cast<Device*>(priv);
      const size_t asked = h->length | (static_cast<size_t>(h->length_high) << 16);
      if (h->endpoint & 0x80) {
        d->in_.push_back({id, h->endpoint, asked});
      } else {
        d->out_.push_back({id, h->endpoint, Bytes(data, data + length), 0});
      }
      usbredirparser_free_packet_data(d->parser_, data);
    };
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {0};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    usbredirparser_init(parser_, "radprog usb_chip", caps, USB_REDIR_CAPS_SIZE,
                        usbredirparser_fl_usb_host);
  }

  ~Device() { usbredirparser_destroy(parser_); }

  bool closed() const { return closed_; }
  bool read() {
    if (usbredirparser_do_read(parser_) == usbredirparser_read_io_error) return !closed_;
    return true;
  }
  bool wants_write() { return usbredirparser_has_data_to_write(parser_) != 0; }
  void write() { usbredirparser_do_write(parser_); }

  // Does what is due and returns when next something is (0: when something happens).
  long long run(long long now) {
    long long due = line_->run(now);
    if (!connected_) return due;
    // The driver's bulk transfers, taken a USB packet at a time as the transmit queue has
    // room for it (the chip NAKs the others); a transfer is done when all of it is taken.
    while (!out_.empty()) {
      PendingOut& transfer = out_.front();
      const size_t packet = std::min<size_t>(64, transfer.data.size() - transfer.taken);
      if (packet > 0 && !line_->room_for(packet)) break;
      line_->queue(transfer.data.data() + transfer.taken, packet);
      transfer.taken += packet;
      if (transfer.taken < transfer.data.size()) continue;
      answer_bulk(transfer.id, transfer.endpoint, usb_redir_success, nullptr, transfer.data.size());
      out_.pop_front();
      due = earliest(due, line_->run(now));
    }
    if (!in_.empty()) {
      Bytes packet;
      long long in_due = 0;
      const size_t max = std::min<size_t>(in_.front().length, 64);
      if (chip_->bulk_in_packet(line_, now, max, &packet, &in_due)) {
        answer_bulk(in_.front().id, in_.front().endpoint, usb_redir_success, packet.data(),
                    packet.size());
        in_.pop_front();
        return now;
      }
      due = earliest(due, in_due);
    }
    // The transmitter's state shows in some chips' status: look again when it empties.
    if (line_->queued() > 0 || !line_->transmit_idle(now)) due = earliest(due, now + 1000000);
    return due;
  }

  // Sends an interrupt packet; false when the driver is not listening.
  bool notify(uint8_t endpoint, const Bytes& data) {
    if (!connected_ || !interrupt_receiving_) return false;
    usb_redir_interrupt_packet_header h = {endpoint, usb_redir_success,
                                           static_cast<uint16_t>(data.size())};
    usbredirparser_send_interrupt_packet(parser_, 0, &h, const_cast<uint8_t*>(data.data()),
                                         static_cast<int>(data.size()));
    return true;
  }

  void unplug() {
    if (!connected_) return;
    connected_ = false;
    usbredirparser_send_device_disconnect(parser_);
    in_.clear();
    out_.clear();
    line_->set_power(false);
    log_line("unplugged");
  }

  void plug() {
    if (connected_) return;
    line_->set_power(true);
    connect();
  }

 private:
  static long long earliest(long long a, long long b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
  }

  void connect() {
    chip_->reset();
    interrupt_receiving_ = false;
    usb_redir_interface_info_header interfaces = {};
    const std::vector<Interface> list = chip_->interfaces();
    interfaces.interface_count = static_cast<uint32_t>(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      interfaces.interface[i] = list[i].number;
      interfaces.interface_class[i] = list[i].klass;
      interfaces.interface_subclass[i] = list[i].subclass;
      interfaces.interface_protocol[i] = list[i].protocol;
    }
    usbredirparser_send_interface_info(parser_, &interfaces);
    usb_redir_ep_info_header endpoints = {};
    for (int i = 0; i < 32; ++i) endpoints.type[i] = usb_redir_type_invalid;
    endpoints.type[0] = endpoints.type[16] = usb_redir_type_control;
    endpoints.max_packet_size[0] = endpoints.max_packet_size[16] = 8;
    for (const Endpoint& e : chip_->endpoints()) {
      const int i = ((e.address & 0x80) >> 3) | (e.address & 0x0f);
      endpoints.type[i] = e.type;
      endpoints.interval[i] = e.interval;
      endpoints.interface[i] = e.interface;
      endpoints.max_packet_size[i] = e.max_packet;
    }
    usbredirparser_send_ep_info(parser_, &endpoints);
    const Bytes device = chip_->device_descriptor();
    usb_redir_device_connect_header connect = {
        usb_redir_speed_full,
        device[4],
        device[5],
        device[6],
        static_cast<uint16_t>(device[8] | (device[9] << 8)),
        static_cast<uint16_t>(device[10] | (device[11] << 8)),
        static_cast<uint16_t>(device[12] | (device[13] << 8))};
    usbredirparser_send_device_connect(parser_, &connect);
    connected_ = true;
    log_line("connected as %s %04x:%04x", chip_->name(), connect.vendor_id, connect.product_id);
  }

  void cancel(uint64_t id) {
    for (auto i = in_.begin(); i != in_.end(); ++i) {
      if (i->id != id) continue;
      answer_bulk(id, i->endpoint, usb_redir_cancelled, nullptr, 0);
      in_.erase(i);
      return;
    }
    for (auto i = out_.begin(); i != out_.end(); ++i) {
      if (i->id != id) continue;
      answer_bulk(id, i->endpoint, usb_redir_cancelled, nullptr, 0);
      out_.erase(i);
      return;
    }
  }

  void answer_bulk(uint64_t id, uint8_t endpoint, uint8_t status, const uint8_t* data,
                   size_t length) {
    usb_redir_bulk_packet_header h = {};
    h.endpoint = endpoint;
    h.status = status;
    h.length = static_cast<uint16_t>(length);
    h.length_high = static_cast<uint16_t>(length >> 16);
    const bool in = (endpoint & 0x80) != 0;
    usbredirparser_send_bulk_packet(parser_, id, &h, in ? const_cast<uint8_t*>(data) : nullptr,
                                    in ? static_cast<int>(length) : 0);
  }

  void control(uint64_t id, usb_redir_control_packet_header h, const Bytes& out) {
    const Setup setup = {h.requesttype, h.request, h.value, h.index, h.length};
    Bytes in;
    bool ok;
    if ((h.requesttype & 0x60) == 0) {
      ok = standard(setup, &in);
    } else {
      ok = chip_->request(line_, setup, out, &in);
    }
    if (in.size() > h.length) in.resize(h.length);
    h.status = ok ? usb_redir_success : usb_redir_stall;
    const bool device_to_host = (h.requesttype & 0x80) != 0;
    h.length = static_cast<uint16_t>(device_to_host ? (ok ? in.size() : 0) : out.size());
    usbredirparser_send_control_packet(parser_, id, &h, device_to_host ? in.data() : nullptr,
                                       device_to_host ? static_cast<int>(in.size()) : 0);
  }

  bool standard(const Setup& s, Bytes* in) {
    switch (s.request) {
      case 0x00:  // GET_STATUS
        *in = {0, 0};
        return true;
      case 0x01:  // CLEAR_FEATURE
      case 0x03:  // SET_FEATURE
        return true;
      case 0x06: {  // GET_DESCRIPTOR
        const int type = s.value >> 8;
        const int index = s.value & 0xff;
        if (type == 1) *in = chip_->device_descriptor();
        if (type == 2) *in = chip_->configuration_descriptor();
        if (type == 3) *in = string_descriptor(index);
        return !in->empty();
      }
    }
    log_line("unknown standard request 0x%02x 0x%02x", s.type, s.request);
    return false;
  }

  Bytes string_descriptor(int index) const {
    if (index == 0) return {4, 3, 0x09, 0x04};
    const char* text = index == 1 ? "radprog test rig" : index == 2 ? chip_->name() : "RPV0001";
    Bytes d = {0, 3};
    for (const char* c = text; *c; ++c) d.insert(d.end(), {static_cast<uint8_t>(*c), 0});
    d[0] = static_cast<uint8_t>(d.size());
    return d;
  }

  Chip* chip_;
  Line* line_;
  int fd_;
  usbredirparser* parser_;
  bool closed_ = false;
  bool connected_ = false;
  bool interrupt_receiving_ = false;
  uint8_t configuration_ = 0;
  std::deque<PendingIn> in_;
  std::deque<PendingOut> out_;
};

bool Ch340::request(Line* line, const Setup& s, const Bytes& out, Bytes* in) {
  (void)out;
  if ((s.type & 0x60) != 0x40) return false;
  switch (s.request) {
    case 0x5f:  // the chip's version
      *in = {0x31, 0x00};
      return true;
    case 0xa1:  // serial init
      return true;
    case 0x9a:  // write two registers: value names them, index holds their values
      write_register(line, static_cast<uint8_t>(s.value), static_cast<uint8_t>(s.index));
      write_register(line, static_cast<uint8_t>(s.value >> 8), static_cast<uint8_t>(s.index >> 8));
      return true;
    case 0x95: {  // read two registers
      const uint8_t first = static_cast<uint8_t>(s.value);
      const uint8_t second = static_cast<uint8_t>(s.value >> 8);
      if (first == 0x06 || first == 0x07) {
        *in = {modem_status(line), 0x00};
      } else {
        *in = {registers_[first], registers_[second]};
      }
      return true;
    }
    case 0xa4: {  // modem control, inverted: a clear bit turns its line on
      const bool rts = !(s.value & 0x40);
      const bool dtr = !(s.value & 0x20);
      line->set_lines(rts, dtr);
      return true;
    }
  }
  log_line("unknown request 0x%02x 0x%02x", s.type, s.request);
  return false;
}

void Ch340::input_lines_changed(Line* line) {
  if (*device_ != nullptr) (*device_)->notify(0x81, {0x00, 0x00, modem_status(line), 0x00});
}

void CdcAcm::notify(Line* line, int events) {
  const int state = (line->dcd() ? 0x01 : 0) | (line->dsr() ? 0x02 : 0) | (line->ri() ? 0x08 : 0) |
                    events;
  if (state == last_state_ || *device_ == nullptr) return;
  if ((*device_)->notify(0x83, {0xa1, 0x20, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
                                static_cast<uint8_t>(state), 0x00})) {
    last_state_ = state;
  }
}

void Pl2303::notify(Line* line, int events) {
  const int status = (line->dcd() ? 0x01 : 0) | (line->dsr() ? 0x02 : 0) |
                     (line->ri() ? 0x08 : 0) | (line->cts() ? 0x80 : 0) | events;
  if (status == last_status_ || *device_ == nullptr) return;
  if ((*device_)->notify(0x81, {0xa1, 0x20, 0, 0, 0, 0, 0x02, 0, static_cast<uint8_t>(status), 0})) {
    last_status_ = status;
  }
}

int g_signal_pipe[2];

void on_signal(int number) {
  const char c = static_cast<char>(number);
  const ssize_t ignored = write(g_signal_pipe[1], &c, 1);
  (void)ignored;
}

int usage() {
  fprintf(stderr,
          "usage: usb_chip --chip ft232r|ch340|cp2102|pl2303|cdc-acm --usbredir SOCKET --line PTY --line-events SOCKET "
          "--log FILE [--loop]\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string chip_name, redir_path, pty_path, events_path, log_path;
  bool looped = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--chip") ok = value(&chip_name);
    else if (arg == "--usbredir") ok = value(&redir_path);
    else if (arg == "--line") ok = value(&pty_path);
    else if (arg == "--line-events") ok = value(&events_path);
    else if (arg == "--log") ok = value(&log_path);
    else if (arg == "--loop") looped = true;
    else ok = false;
    if (!ok) return usage();
  }
  Device* device_pointer = nullptr;
  std::unique_ptr<Chip> chip = make_chip(chip_name, &device_pointer);
  if (chip == nullptr || redir_path.empty() || pty_path.empty() || events_path.empty()) {
    return usage();
  }
  if (!log_path.empty()) {
    g_log = fopen(log_path.c_str(), "w");
    if (g_log == nullptr) {
      perror("usb_chip: the log");
      return 1;
    }
    setvbuf(g_log, nullptr, _IOLBF, 0);
  }

  const int pty = open(pty_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pty < 0) {
    perror("usb_chip: the line");
    return 1;
  }
  termios2 raw;
  if (ioctl(pty, TCGETS2, &raw) == 0) {
    raw.c_iflag = 0;
    raw.c_oflag = 0;
    raw.c_lflag = 0;
    raw.c_cflag = (raw.c_cflag & ~(CSIZE | PARENB)) | CS8 | CREAD | CLOCAL;
    ioctl(pty, TCSETS2, &raw);
  }
  sockaddr_un radio = {};
  radio.sun_family = AF_UNIX;
  snprintf(radio.sun_path, sizeof radio.sun_path, "%s", events_path.c_str());
  const int events = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", redir_path.c_str());
  unlink(address.sun_path);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    perror("usb_chip: the usbredir socket");
    return 1;
  }
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGUSR2, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  printf("%s\n", redir_path.c_str());
  fflush(stdout);

  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    perror("usb_chip: accept");
    return 1;
  }
  close(listener);
  unlink(address.sun_path);

  Line line(pty, events, radio, looped);
  line.set_chip(chip.get());
  chip->reset();
  Device device(chip.get(), &line, fd);
  device_pointer = &device;
  log_line("QEMU connected");
  for (;;) {
    const long long now = now_ns();
    const long long due = device.run(now);
    pollfd fds[3] = {{fd, static_cast<short>(POLLIN | (device.wants_write() ? POLLOUT : 0)), 0},
                     {pty, POLLIN, 0},
                     {g_signal_pipe[0], POLLIN, 0}};
    long long wait = due == 0 ? 1000000000LL : due - now_ns();
    if (wait < 0) wait = 0;
    const timespec timeout = {static_cast<time_t>(wait / 1000000000LL),
                              static_cast<long>(wait % 1000000000LL)};
    if (ppoll(fds, 3, &timeout, nullptr) < 0 && errno != EINTR) break;
    if (fds[2].revents & POLLIN) {
      char c;
      bool stop = false;
      while (read(g_signal_pipe[0], &c, 1) == 1) {
        if (c == SIGUSR1) device.unplug();
        else if (c == SIGUSR2) device.plug();
        else stop = true;
      }
      if (stop) break;
    }
    if (fds[1].revents & POLLIN) line.take_from_radio();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!device.read()) break;
    }
    if (device.wants_write()) device.write();
  }
  log_line("QEMU gone; %lld bytes sent to the radio", line.sent());
  close(fd);
  close(pty);
  return 0;
}
