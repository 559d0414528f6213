// The record turnaround over TLS: ser2net in front of radiosim's pseudo-terminal with a TLS
// accepter that asks for a client certificate (docs/rfc2217.md), against the same ser2net
// with a plain accepter, one run of each in every trial (the order turned each trial), so
// that both meet the same load.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_parts.h"
#include "bench/bench_support.h"

namespace bench {

namespace {

// The bench's CA, the server's certificate for localhost and radprog's, made with openssl
// as docs/rfc2217.md shows; ser2net takes any certificate of the CA for user "radprog".
const char kMakeCertificates[] = R"(set -e
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; chmod 600 "$1.key"; }
key bench-ca
openssl req -x509 -new -key bench-ca.key -out bench-ca.crt -days 2 -subj "/CN=bench CA" 2>/dev/null
for name in server radprog; do
  key $name
  cn=$name; [ $name = server ] && cn=localhost
  openssl req -new -key $name.key -out $name.csr -subj "/CN=$cn" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\n' > $name.ext
  openssl x509 -req -in $name.csr -CA bench-ca.crt -CAkey bench-ca.key -CAcreateserial \
    -out $name.crt -days 2 -extfile $name.ext 2>/dev/null
done
mkdir -p auth/radprog/allowed_certs
cp bench-ca.crt auth/radprog/allowed_certs/
openssl rehash auth/radprog/allowed_certs
)";

// ser2net in front of `line`, plain or with the TLS accepter; the COM1 for radprog, "" when
// it did not listen.
std::string start_ser2net(const Settings& settings, const std::string& name,
                          const std::string& line, const std::string& certificates, bool tls,
                          test_support::Child* server) {
  const int port = free_tcp_port();
  const std::string& c = certificates;
  std::ostringstream config;
  config << "connection: &radio\n"
         << "  accepter: telnet(rfc2217),"
         << (tls ? "ssl(key=" + c + "/server.key,cert=" + c + "/server.crt,clientauth)," : "")
         << "tcp,127.0.0.1," << port << "\n"
         << "  connector: serialdev," << line << ",115200n81,local\n"
         << "  options:\n"
         << "    kickolduser: false\n"
         << "    chardelay: false\n"
         << "    authdir: " << c << "/auth\n";
  if (!run_ser2net(settings, name, config.str(), port, server)) return "";
  return (tls ? "rfc2217s://localhost:" : "rfc2217://127.0.0.1:") + std::to_string(port);
}

}  // namespace

void measure_tls(const Settings& settings, const std::string& hex,
                 const std::vector<std::uint8_t>& image) {
  const std::string part = "tls";
  if (find_ser2net().empty()) {
    notes.push_back(part + ": ser2net is not installed (Debian package ser2net)");
    return;
  }
  const std::string certificates = settings.work + "/tls-certificates";
  { std::ofstream(certificates + ".sh") << kMakeCertificates; }
  const std::string make = "mkdir -p '" + certificates + "' && cd '" + certificates + "' && sh '" +
                           certificates + ".sh'";
  if (std::system(make.c_str()) != 0) {
    notes.push_back(part + ": openssl could not make the certificates (Debian package openssl)");
    return;
  }
  // radprog inherits these; a plain port ignores them.
  setenv("RADPROG_TLS_CA", (certificates + "/bench-ca.crt").c_str(), 1);
  setenv("RADPROG_TLS_CERT", (certificates + "/radprog.crt").c_str(), 1);
  setenv("RADPROG_TLS_KEY", (certificates + "/radprog.key").c_str(), 1);
  std::vector<double> ratios, turnarounds[2];  // [tls]
  MachineWatch machine;
  for (int t = 1; t <= settings.trials; ++t) {
    double medians[2] = {0, 0};
    for (int run = 0; run < 2; ++run) {
      const int tls = (run + t) % 2;
      const std::string name = format("%s%s-%d", part.c_str(), tls ? "" : "-plain", t);
      Session session;
      test_support::Child server;
      machine.begin();
      start_session(settings, name, {"--unpaced", "--slow-erase", "0"}, {hex, "/115200"}, &session,
                    nullptr, [&](const std::string& line) {
                      return start_ser2net(settings, name, line, certificates, tls != 0, &server);
                    });
      if (!session.started) continue;
      const bool ended = end_session(name, 300, true, &session);
      server.stop();
      machine.end();
      if (!ended) continue;
      const RadioFacts facts = session_facts(settings, name, session, image);
      if (!facts.complete) continue;
      medians[tls] = spread_of(record_turnarounds(facts)).median;
      turnarounds[tls].push_back(medians[tls] * 1e6);
    }
    if (medians[0] > 0 && medians[1] > 0) ratios.push_back(medians[1] / medians[0]);
  }
  unsetenv("RADPROG_TLS_CA");
  unsetenv("RADPROG_TLS_CERT");
  unsetenv("RADPROG_TLS_KEY");
  if (ratios.empty()) return;
  add_machine_row(part, machine);
  add_row(
      "record turnaround through ser2net over TLS with a client certificate, over plain "
      "RFC 2217 through the same ser2net, medians",
      median_range(ratios, "%.2fx"), format("<= %.1fx", kTlsTurnaroundTarget),
      median_of(ratios) / kTlsTurnaroundTarget, rerun(part));
  add_info("record turnaround through ser2net over TLS; plain",
           median_range(turnarounds[1], "%.1f us") + "; " + median_range(turnarounds[0], "%.1f us"),
           rerun(part));
}

}  // namespace bench
