#pragma once

#include <optional>
#include <string>

namespace CampusSim {

struct CertificateFiles
{
    std::string caFile;   // the CA certificate (PEM), for the clients' bundle
    std::string certFile; // the login server's certificate (PEM)
    std::string keyFile;  // its private key (PEM)
    // Two more certificates of the login server, with the same key and CA, that a client must
    // refuse: one for another host name, one that expired long ago.
    std::string wrongHostCertFile;
    std::string expiredCertFile;
};

// Makes a CA and the login server's certificates signed by it in dir, unless all are there already.
// Valid from 2000 to 2099, so clients with a moved clock still accept them; the server
// certificate names login.zepa.example, login.localhost, localhost, 127.0.0.1 and 198.18.0.10.
// The wrong-host certificate names only other.zepa.example; the expired one names the login
// server's hosts but ended in 2000.
std::optional<CertificateFiles> ensureCertificates(const std::string &dir, std::string *error = nullptr);

} // namespace CampusSim
