/*
 * Creates, when any of them is missing, a certificate authority and three server certificates
 * signed by it, and writes them with the server's private key as PEM files into one folder.
 * ensureCertificates returns at once if all five files exist. Otherwise it generates two P-256
 * keys and has makeCert build the self-signed CA, then each server certificate with the CA as
 * issuer, and stores every result through writePem. The three server certificates share one key
 * and differ only in their names and validity, so a client can be tested against a good, a
 * wrong-host and an expired certificate.
 */
#include "Certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <system_error>

namespace CampusSim {
namespace {

namespace fs = std::filesystem;

// Deleters let unique_ptr release the OpenSSL key and certificate on every early return in
// makeCert and ensureCertificates.
struct KeyFree
{
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree
{
    void operator()(X509 *c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Builds one X.509v3 extension from its text form, such as "critical,CA:TRUE", and appends it at
// the end of cert's extension list. The context names issuer and subject, so values like "hash"
// and "keyid:always" can read the subject's public key and the issuer's key identifier; the public
// key must therefore be set before this is called. Returns false if the text does not parse or the
// extension cannot be added. X509_add_ext stores its own copy, so the built extension is freed on
// both paths.
bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    // Without a config database the value strings must be complete in themselves, with no section
    // references.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Default subjectAltName list, used by the good and the expired certificate; clients match the
// host they connect to against these entries.
constexpr const char *LoginNames = "DNS:login.zepa.example,DNS:login.localhost,DNS:localhost,"
                                   "IP:127.0.0.1,IP:198.18.0.10";

// ASN.1 GeneralizedTime strings in the form YYYYMMDDHHMMSSZ. The defaults span wide enough that a
// moved test clock still falls inside.
struct Validity
{
    const char *notBefore = "20000101000000Z";
    const char *notAfter = "20991231235959Z";
};

// Returns a signed v3 certificate for key, or null on any OpenSSL failure. With issuer null the
// certificate is self-signed: its issuer name is its own subject and key signs it. Otherwise
// issuer supplies the issuer name and key identifier, and issuerKey signs. isCa chooses between
// the CA extensions (certificate and CRL signing) and the server extensions (digital signature,
// serverAuth and altNames).
Cert makeCert(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, bool isCa,
              const char *altNames = LoginNames, Validity validity = {})
{
    Cert cert(X509_new());
    // Version value 2 stands for X.509 v3, which the extensions added below require.
    if (!cert || X509_set_version(cert.get(), 2) != 1)
        return nullptr;

    // Random serials: browsers and libcurl cache nothing by serial, but two runs' certificates
    // must never look alike.
    BIGNUM *serial = BN_new();
    // 64 random bits with no demand on the top bit, so a serial may come out shorter; the BIGNUM
    // is freed on both the failure and the success path.
    if (!serial || BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()))) {
        BN_free(serial);
        return nullptr;
    }
    BN_free(serial);

    // Tests move the program's clock anywhere in this century.
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), validity.notBefore) != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), validity.notAfter) != 1)
        return nullptr;

    // The subject holds an organisation and a common name; length -1 makes OpenSSL take each
    // string up to its terminating NUL.
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("ZEPA Campus (simulated)"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName),
                               -1, -1, 0);
    // A self-signed CA is its own signer, so its issuer name and the extension context both point
    // at the certificate itself.
    X509 *signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;

    // Every certificate gets a subject key identifier hashed from its public key, which is why
    // X509_set_pubkey must come first. A server certificate's authority key id ("keyid:always")
    // then copies the CA's identifier and fails if the CA has none.
    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (isCa) {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        ok = ok && addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        ok = ok && addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    // SHA-256 signature by issuerKey, or by the certificate's own key when self-signed. X509_sign
    // returns the signature's size, so only 0 means failure.
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

// Calls write with a FILE* opened on path plus ".tmp" and renames that file over path only if
// write and fclose both succeed. On failure path stays untouched and the temporary file may
// remain.
template <class Write> bool writePem(const fs::path &path, Write write)
{
    // Written beside and renamed, so a reader never sees half a file.
    const fs::path tmp = path.string() + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    const bool ok = write(f);
    if (std::fclose(f) != 0 || !ok)
        return false;
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// Stores text only when the caller passed a place for it; returns false on every path.
bool fail(std::string *error, std::string text)
{
    if (error)
        *error = std::move(text);
    return false;
}

} // namespace

std::optional<CertificateFiles> ensureCertificates(const std::string &dir, std::string *error)
{
    const fs::path base(dir);
    CertificateFiles files{(base / "ca.pem").string(), (base / "login.pem").string(),
                           (base / "login.key").string(), (base / "login-wrong-host.pem").string(),
                           (base / "login-expired.pem").string()};
    // Existing files are reused only as a complete set of five. If any one is missing, every key
    // and certificate is made anew and all five files are rewritten.
    if (fs::exists(files.caFile) && fs::exists(files.certFile) && fs::exists(files.keyFile) &&
        fs::exists(files.wrongHostCertFile) && fs::exists(files.expiredCertFile))
        return files;

    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) {
        fail(error, "cannot create " + dir + ": " + ec.message());
        return std::nullopt;
    }

    // EC keys: generating them costs microseconds, where RSA costs a noticeable part of each test.
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) {
        fail(error, "key generation failed");
        return std::nullopt;
    }
    // The server certificates need the CA's certificate and key, so each is made only if the CA
    // was.
    Cert ca = makeCert(caKey.get(), "ZEPA Campus Sim CA", nullptr, nullptr, true);
    Cert server =
        ca ? makeCert(serverKey.get(), "login.zepa.example", ca.get(), caKey.get(), false) : nullptr;
    // Same key and CA, but the altNames hold only another host, so the name check fails while the
    // chain still verifies.
    Cert wrongHost = ca ? makeCert(serverKey.get(), "other.zepa.example", ca.get(), caKey.get(), false,
                                   "DNS:other.zepa.example")
                        : nullptr;
    // Same names as the good certificate, with a validity that ended long ago.
    Cert expired = ca ? makeCert(serverKey.get(), "login.zepa.example", ca.get(), caKey.get(), false,
                                 LoginNames, {"20000101000000Z", "20001231235959Z"})
                      : nullptr;
    if (!ca || !server || !wrongHost || !expired) {
        fail(error, "certificate signing failed");
        return std::nullopt;
    }

    // The key is written first and the CA last; && stops at the first file that fails and skips
    // the rest.
    const bool ok =
        writePem(files.keyFile,
                 [&](FILE *f) {
                     return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
                            1;
                 }) &&
        writePem(files.certFile, [&](FILE *f) { return PEM_write_X509(f, server.get()) == 1; }) &&
        writePem(files.wrongHostCertFile, [&](FILE *f) { return PEM_write_X509(f, wrongHost.get()) == 1; }) &&
        writePem(files.expiredCertFile, [&](FILE *f) { return PEM_write_X509(f, expired.get()) == 1; }) &&
        writePem(files.caFile, [&](FILE *f) { return PEM_write_X509(f, ca.get()) == 1; });
    if (!ok) {
        fail(error, "cannot write the certificates to " + dir);
        return std::nullopt;
    }
    return files;
}

} // namespace CampusSim
