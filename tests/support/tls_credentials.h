#pragma once
// A TLS certificate set made by openssl for one test: a CA, a server certificate it signed for
// 127.0.0.1, a CA that signed nothing here, and a mosquitto password file with the user "agent"
// and the password "s3cret pass".

#include "support/temp_dir.h"

#include <string>

class TlsCredentials {
public:
    TlsCredentials();

    // ca.crt, server.crt, server.key, other-ca.crt, passwords.
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
    // A broker listener on 127.0.0.1:`port` that asks for TLS with this set and a password.
    std::string listener(int port) const;

private:
    TempDir dir;
};
