/*
 * Proves at start-up that a certificate file and a key file can serve TLS together, using
 * OpenSSL's PEM readers. The certificate is opened and parsed first, then the key, then the two
 * are compared, so the first fault found is the one reported. Each failure empties OpenSSL's error
 * queue and throws a SettingsError built by one shared helper. Nothing is kept: the parsed objects
 * are freed on return.
 */
#include "server_config_web/metrics_tls_files.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "node_state/settings.hpp"

namespace server_config_web {

namespace {

using tunnel_client::SettingsError;

// These deleters let unique_ptr release OpenSSL objects on each path, including when a later check
// throws.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Returns the error instead of throwing it, so the `throw` stays visible at each call.
SettingsError invalid(const char* setting, const std::string& why) {
    return SettingsError(std::string("Valeur invalide pour ") + setting + ": " + why);
}

std::unique_ptr<BIO, BioFree> open_file(const char* setting, const std::string& path) {
    // Cleared first so that an old errno from an unrelated call is not reported as the reason.
    errno = 0;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        // Saved at once, because later calls may change errno.
        const int error_number = errno;
        ERR_clear_error();
        throw invalid(setting,
                      "le fichier " + path + " ne peut pas être lu" +
                          (error_number != 0 ? std::string(" (") + std::strerror(error_number) + ")"
                                             : std::string()) +
                          ".");
    }
    return bio;
}

}  // namespace

void check_metrics_tls_files(const std::string& certificate_file, const std::string& key_file) {
    auto certificate_bio = open_file("QUARVIX_METRICS_TLS_CERT", certificate_file);
    std::unique_ptr<X509, X509Free> certificate(
        PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr));
    // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for the
    // failure of a later call.
    if (!certificate) {
        ERR_clear_error();
        throw invalid("QUARVIX_METRICS_TLS_CERT",
                      "le fichier " + certificate_file + " ne contient aucun certificat PEM.");
    }
    auto key_bio = open_file("QUARVIX_METRICS_TLS_KEY", key_file);
    // No pass phrase: the node starts unattended, so the key file must be unencrypted.
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(
        key_bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    // The callback supplies a zero-length pass phrase, so an encrypted key fails here instead of
    // OpenSSL prompting on the terminal.
    if (!key) {
        ERR_clear_error();
        throw invalid("QUARVIX_METRICS_TLS_KEY",
                      "le fichier " + key_file +
                          " ne contient aucune clé privée PEM lisible sans phrase secrète.");
    }
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        throw invalid("QUARVIX_METRICS_TLS_KEY", "la clé de " + key_file +
                                                     " n'est pas celle du certificat de " +
                                                     certificate_file + ".");
    }
}

}  // namespace server_config_web
