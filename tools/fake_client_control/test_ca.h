#pragma once

// A certificate authority made for one test run, and a server certificate it signed.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace fake_client_control {

struct Certificates {
    std::filesystem::path ca_file; // PEM of the authority, for the client's trust store
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};

struct CertificateNames {
    std::vector<std::string> ip_addresses { "127.0.0.1" };
    std::vector<std::string> dns_names;
};

// Makes a fresh authority and a server certificate for `names`, and writes the authority's PEM to
// `ca_file`.
std::expected<Certificates, std::string> make_test_ca(
    const std::filesystem::path& ca_file, const CertificateNames& names = {});

}
