/*
 * Builds a self-signed root and a server certificate signed by it, entirely in memory, with
 * OpenSSL. generate_certificates checks the names first, then makes the root, then the server
 * certificate, which takes its issuer name and key identifier from the finished root and is signed
 * with the root's key. Both certificates follow one sequence: new_certificate fills in the common
 * fields, add_extension adds the extensions, and X509_sign comes last because the signature covers
 * everything set before it.
 */
#include "certificate_authority.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace platform_sim {
namespace {

// unique_ptr calls these deleters for non-null pointers only, so the result of a failed allocation
// can be wrapped first and tested afterwards.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtensionDeleter {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct Asn1IntegerDeleter {
    void operator()(ASN1_INTEGER* number) const { ASN1_INTEGER_free(number); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, ExtensionDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Asn1IntegerDeleter>;

// Offsets in seconds from the current time, as X509_gmtime_adj takes them. The first is negated
// where it is used, so the whole validity spans 2,595,600 seconds.
constexpr long kOneHourSeconds = 3600;
constexpr long kThirtyDaysSeconds = 30L * 24 * 3600;

// Throws with the step that failed and OpenSSL's own reason, then clears OpenSSL's error queue
// so that a later, unrelated failure does not report this one.
[[noreturn]] void fail(std::string_view step) {
    std::string message = "certificate generation failed: ";
    message += step;
    // Takes the oldest queued error. A code of 0 means the queue is empty, and the message then
    // names the step alone.
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += " (";
        message += reason;
        message += ")";
    }
    ERR_clear_error();
    throw std::runtime_error(message);
}

// The test is for zero or less, not for anything other than 1, because X509_sign returns the
// signature's length on success.
void check(int result, std::string_view step) {
    if (result <= 0) {
        fail(step);
    }
}

PkeyPtr generate_p256_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("EC P-256 key generation");
    }
    return key;
}

// A positive, non-zero serial of 120 random bits (well within the 20 octets allowed).
void set_random_serial(X509* cert) {
    BignumPtr number(BN_new());
    if (!number) {
        fail("serial allocation");
    }
    // BN_RAND_TOP_ONE sets the highest bit, so the number is at least 2^119 and cannot be zero.
    check(BN_rand(number.get(), 120, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), "serial generation");
    Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
    if (!serial) {
        fail("serial conversion");
    }
    check(X509_set_serialNumber(cert, serial.get()), "serial");
}

// The first -1 lets OpenSSL measure the text, the second appends the entry, and 0 starts a new
// name component. OpenSSL limits a common name to 64 characters, so a longer one throws here.
void set_common_name(X509_NAME* name, const std::string& common_name) {
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                     -1, -1, 0),
          "subject name");
}

// A certificate with everything but the issuer-dependent parts: version 3, random serial,
// validity from one hour ago (tolerates small clock differences) for 30 days, subject and key.
X509Ptr new_certificate(const std::string& common_name, EVP_PKEY* public_key) {
    X509Ptr cert(X509_new());
    if (!cert) {
        fail("certificate allocation");
    }
    check(X509_set_version(cert.get(), X509_VERSION_3), "version");
    set_random_serial(cert.get());
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kOneHourSeconds) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kThirtyDaysSeconds) == nullptr) {
        fail("validity");
    }
    set_common_name(X509_get_subject_name(cert.get()), common_name);
    // The certificate takes its own reference, so the caller still owns its key. The key object
    // also holds the private half, but only the public half is written into the certificate.
    check(X509_set_pubkey(cert.get(), public_key), "public key");
    return cert;
}

// Builds an extension from text in OpenSSL's configuration syntax. The context supplies what the
// text refers to: "hash" digests the subject's public key and "keyid:always" copies the issuer's
// key identifier, so both must be in place before the call.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension) {
        fail(std::string("extension ") + OBJ_nid2sn(nid));
    }
    // X509_add_ext stores a duplicate, so the local extension is still freed here.
    check(X509_add_ext(cert, extension.get(), -1), "adding extension");
}

// The subjectAltName value, e.g. "DNS:localhost,IP:127.0.0.1". Names are checked so that none
// can smuggle a further entry into the comma-separated list.
std::string subject_alt_names(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) {
    std::string value;
    // Colons are accepted because IPv6 addresses need them: ::1 becomes IP:::1. A malformed
    // address is only noticed when OpenSSL parses the list in add_extension.
    auto append = [&value](std::string_view kind, const std::string& name) {
        if (name.empty() || name.find_first_of(", \t\r\n") != std::string::npos) {
            throw std::runtime_error(
                "certificate generation failed: invalid name in "
                "subjectAltName: \"" +
                name + "\"");
        }
        if (!value.empty()) {
            value += ',';
        }
        value += kind;
        value += ':';
        value += name;
    };
    for (const auto& name : dns_names) {
        append("DNS", name);
    }
    for (const auto& address : ip_addresses) {
        append("IP", address);
    }
    return value;
}

std::string certificate_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        fail("PEM buffer");
    }
    check(PEM_write_bio_X509(bio.get(), cert), "PEM certificate");
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied by length before bio is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string private_key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        fail("PEM buffer");
    }
    // The null cipher and passphrase arguments leave the PEM unencrypted, so it loads without a
    // passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "PEM private key");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// The root's private key is freed on return and is not in the bundle, so nothing more can be
// signed by this root. A client must be given the ca_pem from the same call as the server
// certificate.
CertificateBundle generate_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
    const std::string alt_names = subject_alt_names(dns_names, ip_addresses);
    if (alt_names.empty()) {
        throw std::runtime_error(
            "certificate generation failed: at least one DNS name or IP address is needed");
    }

    PkeyPtr ca_key = generate_p256_key();
    X509Ptr ca = new_certificate("Quarvix Platform Simulator CA", ca_key.get());
    check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())), "CA issuer");
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()), "CA signature");

    PkeyPtr server_key = generate_p256_key();
    // The check on alt_names guarantees that at least one list has an entry, so front() is valid.
    const std::string server_name = dns_names.empty() ? ip_addresses.front() : dns_names.front();
    X509Ptr server = new_certificate(server_name, server_key.get());
    check(X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())), "server issuer");
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_subject_alt_name, alt_names);
    add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    // This fails if the root has no subject key identifier, which is why the root gets one above.
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()), "server signature");

    return CertificateBundle{certificate_pem(ca.get()), certificate_pem(server.get()),
                             private_key_pem(server_key.get())};
}

}  // namespace platform_sim
