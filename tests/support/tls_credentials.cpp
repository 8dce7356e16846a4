/*
 * Runs openssl and mosquitto_passwd in a temporary directory to make the certificates, keys and
 * password file, and writes a broker listener section that points at them. The steps depend on
 * their order: the server certificate needs san.ext, the CA pair and the request, and the chmod
 * comes last to cover every file.
 */
#include "support/tls_credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// ASSERT_EQ needs a void function; a failing command ends run alone, not its caller.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

}  // namespace

TlsCredentials::TlsCredentials() {
    const std::string in = "cd '" + dir.path().string() + "' && ";
    const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -batch 2>/dev/null ";
    write_file(dir / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    run(in + key + "-x509 -days 2 -keyout ca.key -out ca.crt -subj /CN=orvanta-test-ca");
    run(in + key + "-x509 -days 2 -keyout other.key -out other-ca.crt -subj /CN=orvanta-other-ca");
    run(in + key + "-keyout server.key -out server.csr -subj /CN=127.0.0.1");
    run(in + "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
             "-extfile san.ext -out server.crt 2>/dev/null");
    run(in + "mosquitto_passwd -b -c passwords agent 's3cret pass' >/dev/null 2>&1");
    run(in + "chmod a+rx . && chmod a+r *");  // the broker may read them as another user
}

std::string TlsCredentials::listener(int port) const {
    return "listener " + std::to_string(port) + " 127.0.0.1\n"
           "cafile " + *this / "ca.crt" + "\n"
           "certfile " + *this / "server.crt" + "\n"
           "keyfile " + *this / "server.key" + "\n"
           "password_file " + *this / "passwords" + "\n"
           "allow_anonymous false\n";
}
