// A throw-away certificate authority for the platform simulator: one fresh CA and one server
// certificate signed by it, so that the node can talk to the simulator over real, verified TLS.
//
// Keys are EC P-256. The CA certificate is a self-signed root (basicConstraints CA:TRUE,
// keyUsage keyCertSign and cRLSign); the server certificate names every given DNS name and IP
// address in its subjectAltName, allows serverAuth only, and is valid from one hour ago for 30
// days. Serial numbers are random. Everything is returned as PEM text; nothing is written to disk.
//
// Errors throw std::runtime_error. Thread-safe: each call works on its own objects only.
#pragma once

#include <string>
#include <vector>

namespace platform_sim {

struct CertificateBundle {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};

// A fresh CA and a server certificate signed by it, valid for the given DNS names and IP addresses.
CertificateBundle generate_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses);

}  // namespace platform_sim
