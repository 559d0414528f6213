// The TLS sessions of network ports, over OpenSSL: the settings, the bounded handshake and
// its reasons for failing, non-blocking sends and receives, and the record an exit at once
// can still send.
#include "platform/posix/tls_link.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/settings.h"
#include "platform/posix/tick_clock.h"
#include "platform/settings.h"

namespace posix_detail {
namespace {

constexpr int AT_ONCE_MILLISECONDS = 200;  // how long an exit at once waits for room

// OpenSSL allocates a few blocks in every record it writes. A signal handler may have
// interrupted the C library's malloc, so while an exit at once writes its record, OpenSSL's
// allocations come from this fixed arena instead and are never given back (the process
// ends right after).
constexpr std::size_t ARENA_SIZE = 64 * 1024;
alignas(std::max_align_t) unsigned char arena[ARENA_SIZE];
std::size_t arena_used = 0;
volatile sig_atomic_t from_arena = 0;  // set by tls_send_at_once
bool allocator_set = false;            // OpenSSL took the functions below

bool in_arena(const void* pointer) {
  const unsigned char* at = static_cast<const unsigned char*>(pointer);
  return at >= arena && at < arena + ARENA_SIZE;
}

// A block of the arena, its size stored in front of it; nullptr when the arena is full.
void* arena_block(std::size_t size) {
  constexpr std::size_t HEADER = alignof(std::max_align_t);
  const std::size_t whole = (HEADER + size + HEADER - 1) / HEADER * HEADER;
  if (whole > ARENA_SIZE - arena_used) return nullptr;
  unsigned char* block = arena + arena_used;
  arena_used += whole;
  std::memcpy(block, &size, sizeof size);
  return block + HEADER;
}

void* tls_allocate(std::size_t size, const char*, int) {
  return from_arena ? arena_block(size) : std::malloc(size);
}

void* tls_reallocate(void* pointer, std::size_t size, const char*, int) {
  if (!from_arena && !in_arena(pointer)) return std::realloc(pointer, size);
  void* block = from_arena ? arena_block(size) : std::malloc(size);
  if (block != nullptr && pointer != nullptr) {
    std::size_t old = 0;
    if (in_arena(pointer)) {
      std::memcpy(&old, static_cast<unsigned char*>(pointer) - alignof(std::max_align_t),
                  sizeof old);
    }
    std::memcpy(block, pointer, old < size ? old : size);
    if (!in_arena(pointer)) std::free(pointer);
  }
  return block;
}

void tls_free(void* pointer, const char*, int) {
  if (!in_arena(pointer)) std::free(pointer);
}

// OpenSSL takes an allocator only before its first allocation: it is given it as the
// process starts. Without it an exit at once leaves the lines to the guardian.
struct AllocatorSetter {
  AllocatorSetter() {
    allocator_set = CRYPTO_set_mem_functions(tls_allocate, tls_reallocate, tls_free) == 1;
  }
};
const AllocatorSetter allocator_setter;

struct Session {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  // Set around every OpenSSL call of the normal flow, read by a signal handler.
  volatile sig_atomic_t busy = 0;
  // A send that OpenSSL wants made again with the same bytes (it holds a record part-sent).
  volatile sig_atomic_t retry = 0;
  bool certificate_asked = false;  // the server's handshake asked for a client certificate
  char failure[200] = {};
  char refusal[PATH_MAX + 160] = {};
};

Session sessions[COM_PORT_COUNT];

// OpenSSL calls this in a client's handshake when the server asks for a certificate.
int note_certificate_asked(SSL* ssl, void*) {
  for (Session& session : sessions) {
    if (session.ssl == ssl) session.certificate_asked = true;
  }
  return 1;
}

// A key protected by a passphrase is refused, never asked for.
int no_passphrase(char*, int, int, void*) { return 0; }

// The reason OpenSSL's error queue gives last, or `otherwise`.
void keep_failure(Session& session, const char* otherwise) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::snprintf(session.failure, sizeof session.failure, "%s",
                reason != nullptr ? reason : otherwise);
  ERR_clear_error();
}

// The client certificate and its key, when set: both or neither. False after the report.
bool load_client_identity(SSL_CTX* context, const char* path, TlsReport report) {
  const char* certificate = setting_value("RADPROG_TLS_CERT");
  const char* key = setting_value("RADPROG_TLS_KEY");
  const bool has_certificate = certificate != nullptr && certificate[0] != '\0';
  const bool has_key = key != nullptr && key[0] != '\0';
  if (!has_certificate && !has_key) return true;
  if (has_certificate != has_key) {
    report("Can not open %s: RADPROG_TLS_CERT and RADPROG_TLS_KEY go together; %s is not set", path,
           has_certificate ? "RADPROG_TLS_KEY" : "RADPROG_TLS_CERT");
    errno = EINVAL;
    return false;
  }
  if (SSL_CTX_use_certificate_chain_file(context, certificate) != 1) {
    report("Can not open %s: the client certificate %s can not be used (%s)", path, certificate,
           ERR_reason_error_string(ERR_peek_last_error()));
    ERR_clear_error();
    errno = EINVAL;
    return false;
  }
  // The key is looked at through the descriptor it is read from: what was checked is what
  // is read.
  const int fd = open(key, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    report("Can not open %s: the client key %s: %s", path, key, std::strerror(errno));
    return false;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    report("Can not open %s: the client key %s is not a regular file", path, key);
    close(fd);
    errno = EINVAL;
    return false;
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    report(
        "Can not open %s: the client key %s is open to others (mode %03o); "
        "it must be the owner's alone: chmod 600 %s",
        path, key, static_cast<unsigned>(status.st_mode & 0777), key);
    close(fd);
    errno = EACCES;
    return false;
  }
  FILE* stream = fdopen(fd, "r");
  if (stream == nullptr) {
    report("Can not open %s: the client key %s: %s", path, key, std::strerror(errno));
    close(fd);
    return false;
  }
  EVP_PKEY* private_key = PEM_read_PrivateKey(stream, nullptr, no_passphrase, nullptr);
  std::fclose(stream);
  const bool usable = private_key != nullptr && SSL_CTX_use_PrivateKey(context, private_key) == 1 &&
                      SSL_CTX_check_private_key(context) == 1;
  EVP_PKEY_free(private_key);
  if (!usable) {
    // The reason only: OpenSSL's text names no part of the key.
    report(
        "Can not open %s: the client key %s can not be used with %s (%s; a key with a "
        "passphrase is not taken)",
        path, key, certificate, ERR_reason_error_string(ERR_peek_last_error()));
    ERR_clear_error();
    errno = EINVAL;
    return false;
  }
  return true;
}

SSL_CTX* new_context(const char* path, TlsReport report) {
  const char* authority = setting_value("RADPROG_TLS_CA");
  if (authority == nullptr || authority[0] == '\0') {
    report(
        "Can not open %s: RADPROG_TLS_CA is not set (the CA file that signed the server's "
        "certificate)",
        path);
    errno = EINVAL;
    return nullptr;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    report("Can not open %s: no TLS context (%s)", path,
           ERR_reason_error_string(ERR_peek_last_error()));
    ERR_clear_error();
    errno = ENOMEM;
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_passwd_cb(context, no_passphrase);
  SSL_CTX_set_cert_cb(context, note_certificate_asked, nullptr);
  if (SSL_CTX_load_verify_locations(context, authority, nullptr) != 1) {
    report("Can not open %s: the CA file %s can not be read (%s)", path, authority,
           ERR_reason_error_string(ERR_peek_last_error()));
    ERR_clear_error();
    SSL_CTX_free(context);
    errno = EINVAL;
    return nullptr;
  }
  if (!load_client_identity(context, path, report)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

int milliseconds_until(std::int64_t deadline) {
  std::int64_t left = deadline - clock_now();
  return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

void free_session(Session& session) {
  if (session.ssl != nullptr) SSL_free(session.ssl);
  if (session.context != nullptr) SSL_CTX_free(session.context);
  session.ssl = nullptr;
  session.context = nullptr;
  session.fd = -1;
  session.retry = 0;
}

}  // namespace

bool tls_start(int index, int fd, const char* host, const char* path, int timeout_seconds,
               TlsReport report) {

  const std::int64_t deadline = clock_now() + timeout_seconds * std::int64_t{1000000000};
  if (index < 0 || index >= COM_PORT_COUNT) return false;
  Session& session = sessions[index];
  free_session(session);
  session.failure[0] = '\0';
  session.certificate_asked = false;
  ERR_clear_error();
  session.context = new_context(path, report);
  if (session.context == nullptr) return false;
  session.ssl = SSL_new(session.context);
  if (session.ssl == nullptr || SSL_set_fd(session.ssl, fd) != 1) {
    report("Can not open %s: no TLS session (%s)", path,
           ERR_reason_error_string(ERR_peek_last_error()));
    ERR_clear_error();
    free_session(session);
    errno = ENOMEM;
    return false;
  }
  // Sends take what fits and come back with the queue's front, which may have moved.
  SSL_set_mode(session.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The certificate must name the host as the address gives it.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host);
  bool named;
  if (ip != nullptr) {
    ASN1_OCTET_STRING_free(ip);
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session.ssl), host) == 1;
  } else {
    named =
        SSL_set1_host(session.ssl, host) == 1 && SSL_set_tlsext_host_name(session.ssl, host) == 1;
  }
  if (!named) {
    report("Can not open %s: the host name %s can not be checked", path, host);
    free_session(session);
    errno = EINVAL;
    return false;
  }
  session.fd = fd;
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(session.ssl);
    if (result == 1) return true;
    const int why = SSL_get_error(session.ssl, result);
    short events = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      const long verified = SSL_get_verify_result(session.ssl);
      if (verified != X509_V_OK) {
        report("Can not open %s: the server's certificate does not verify: %s", path,
               X509_verify_cert_error_string(verified));
      } else if (why == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
        report("Can not open %s: the connection closed during the TLS handshake", path);
      } else {
        keep_failure(session, "no reason given");
        report("Can not open %s: the TLS handshake failed: %s", path, session.failure);
      }
      free_session(session);
      ERR_clear_error();
      errno = EPROTO;
      return false;
    }
    if (clock_now() >= deadline) {
      report("Can not open %s: no TLS handshake within %d s", path, timeout_seconds);
      free_session(session);
      errno = ETIMEDOUT;
      return false;
    }
    pollfd wait{fd, events, 0};
    int ready;
    do {
      ready = poll(&wait, 1, milliseconds_until(deadline));
    } while (ready < 0 && errno == EINTR);
  }
}

bool tls_active(int index) {
  return index >= 0 && index < COM_PORT_COUNT && sessions[index].ssl != nullptr;
}

long tls_send(int index, const std::uint8_t* bytes, std::size_t length) {
  Session& session = sessions[index];
  if (length == 0) return 0;
  session.busy = 1;
  ERR_clear_error();
  std::size_t written = 0;
  const int result = SSL_write_ex(session.ssl, bytes, length, &written);
  const int why = result == 1 ? SSL_ERROR_NONE : SSL_get_error(session.ssl, result);
  session.retry = why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ ? 1 : 0;
  session.busy = 0;
  if (result == 1) return static_cast<long>(written);
  if (session.retry) return 0;
  if (why == SSL_ERROR_SSL) {
    keep_failure(session, "TLS failure");
    errno = EPROTO;
  } else if (errno == 0 || why == SSL_ERROR_ZERO_RETURN) {
    errno = ECONNRESET;
  }
  return -1;
}

long tls_receive(int index, std::uint8_t* bytes, std::size_t room) {
  Session& session = sessions[index];
  if (room == 0) return 0;
  session.busy = 1;
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  const int result = SSL_read_ex(session.ssl, bytes, room, &got);
  const int why = result == 1 ? SSL_ERROR_NONE : SSL_get_error(session.ssl, result);
  session.busy = 0;
  if (result == 1) return static_cast<long>(got);
  if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return 0;
  if (why == SSL_ERROR_SSL) {
    // An alert from the server: a refused client certificate shows here under TLS 1.3.
    keep_failure(session, "TLS failure");
    errno = EPROTO;
  } else if (why == SSL_ERROR_ZERO_RETURN || errno == 0) {
    errno = ECONNRESET;
  }
  return -1;
}

bool tls_input_buffered(int index) {
  return tls_active(index) && SSL_pending(sessions[index].ssl) > 0;
}

const char* tls_refusal(int index) {
  if (!tls_active(index) || !sessions[index].certificate_asked) return nullptr;
  Session& session = sessions[index];
  const char* certificate = setting_value("RADPROG_TLS_CERT");
  if (certificate == nullptr || certificate[0] == '\0') {
    std::snprintf(session.refusal, sizeof session.refusal,
                  "the server asked for a client certificate and closed the connection "
                  "(RADPROG_TLS_CERT and RADPROG_TLS_KEY are not set)");
  } else {
    std::snprintf(session.refusal, sizeof session.refusal,
                  "the server closed the connection after the TLS handshake: it does not "
                  "accept the client certificate %s",
                  certificate);
  }
  return session.refusal;
}

const char* tls_failure(int index) {
  if (index < 0 || index >= COM_PORT_COUNT || sessions[index].failure[0] == '\0') {
    return "TLS failure";
  }
  return sessions[index].failure;
}

void tls_end(int index) {
  if (!tls_active(index)) return;
  Session& session = sessions[index];
  session.busy = 1;
  ERR_clear_error();
  if (!session.retry) SSL_shutdown(session.ssl);  // close_notify, if the socket takes it now
  ERR_clear_error();
  free_session(session);
  session.busy = 0;
}

bool tls_send_at_once(int index, const std::uint8_t* bytes, std::size_t length) {
  if (!tls_active(index)) return false;
  Session& session = sessions[index];
  if (session.busy || session.retry || !allocator_set) return false;
  session.busy = 1;
  from_arena = 1;
  bool sent = false;
  for (int waited = 0;;) {
    std::size_t written = 0;
    const int result = SSL_write_ex(session.ssl, bytes, length, &written);
    if (result == 1) {
      sent = written == length;
      break;
    }
    const int why = SSL_get_error(session.ssl, result);
    if (why != SSL_ERROR_WANT_WRITE || waited >= AT_ONCE_MILLISECONDS) break;
    pollfd room{session.fd, POLLOUT, 0};
    poll(&room, 1, 10);
    waited += 10;
  }
  from_arena = 0;
  session.busy = 0;
  return sent;
}

}  // namespace posix_detail
