#include "fake_client_control/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

namespace fake_client_control {

namespace {

    template <auto Free> struct Deleter {
        template <typename T> void operator()(T* value) const { Free(value); }
    };
    using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
    using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
    using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

    Key make_key() { return Key(EVP_EC_gen("P-256")); }

    bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value)
    {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
        auto* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (!extension)
            return false;
        bool added = X509_add_ext(cert, extension, -1) == 1;
        X509_EXTENSION_free(extension);
        return added;
    }

    Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, long serial)
    {
        Cert cert(X509_new());
        if (!cert)
            return nullptr;
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
        X509_set_pubkey(cert.get(), key);
        auto* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
        if (!add_extension(cert.get(), issuer ? issuer : cert.get(), NID_subject_key_identifier, "hash"))
            return nullptr;
        return cert;
    }

    std::string to_pem(X509* cert)
    {
        Bio bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), cert);
        char* data = nullptr;
        auto size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    std::string to_pem(EVP_PKEY* key)
    {
        Bio bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        auto size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

}

std::expected<Certificates, std::string> make_test_ca(
    const std::filesystem::path& ca_file, const CertificateNames& names)
{
    auto ca_key = make_key();
    auto server_key = make_key();
    if (!ca_key || !server_key)
        return std::unexpected("key generation failed");

    auto ca = make_certificate(ca_key.get(), "Tollenbrook test authority", nullptr, 1);
    if (!ca || !add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE")
        || !add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !add_extension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always")
        || X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
        return std::unexpected("authority certificate failed");

    std::string alt_names;
    for (const auto& ip : names.ip_addresses)
        alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
    for (const auto& dns : names.dns_names)
        alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;

    auto server = make_certificate(server_key.get(), "fake client control", ca.get(), 2);
    if (!server || !add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE")
        || !add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature")
        || !add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth")
        || !add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always")
        || (!alt_names.empty() && !add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names))
        || X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0)
        return std::unexpected("server certificate failed");

    Certificates result;
    result.ca_file = ca_file;
    result.ca_pem = to_pem(ca.get());
    result.server_cert_pem = to_pem(server.get());
    result.server_key_pem = to_pem(server_key.get());
    std::ofstream out(ca_file, std::ios::binary | std::ios::trunc);
    out << result.ca_pem;
    if (!out.flush())
        return std::unexpected("cannot write " + ca_file.string());
    return result;
}

}
