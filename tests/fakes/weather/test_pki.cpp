/*
 * Generates a self-signed P-256 certificate authority and server certificates it signs, using
 * OpenSSL, and exports them as PEM text. Keys and certificates live in unique_ptrs with OpenSSL
 * free functions as deleters; TestCa keeps its own key and certificate in Keys so issue can sign
 * with them later. Steps whose results are passed to check throw std::runtime_error on failure.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quillaby::testing::weather {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

// EVP_EC_gen makes a key on the P-256 curve, used for the CA and for each issued certificate.
Pkey newKey() {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// Adds one X509v3 extension from its OpenSSL configuration text, such as "critical,CA:TRUE".
// Issuer and subject are set on the context so identifier extensions, subjectKeyIdentifier "hash"
// and authorityKeyIdentifier "keyid", can be computed.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Version value 2 means X.509 v3, which extensions need. The certificate is valid from one hour
// before now to seven days after; issuer, extensions and signature are left to the caller.
Cert newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return cert;
}

// Runs write against a memory BIO and returns the bytes it wrote as a string.
template <typename Write>
std::string pem(Write write) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()), "PEM output");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCa::Keys {
    Pkey key;
    Cert cert;
};

// The certificate is made after the key because it embeds the public key; setting its issuer to
// its own subject and signing with its own key makes it self-signed, and CA:TRUE with keyCertSign
// lets it sign server certificates.
TestCa::TestCa(const std::string& commonName) : _keys(new Keys{newKey(), nullptr}) {
    _keys->cert = newCertificate(_keys->key.get(), commonName, 1);
    X509* cert = _keys->cert.get();
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    check(X509_sign(cert, _keys->key.get(), EVP_sha256()) > 0, "CA signature");
    _certificatePem = pem([cert](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; });
}

TestCa::~TestCa() {
    delete _keys;
}

TlsIdentity TestCa::issue(const std::vector<std::string>& altNames) const {
    // Function-local static shared by all TestCa objects: serials start at 101 and grow with each
    // issue.
    static long serial = 100;
    Pkey key = newKey();
    Cert cert = newCertificate(key.get(), "quillaby test server", ++serial);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(_keys->cert.get()));
    std::string sans;
    for (const std::string& name : altNames) sans += (sans.empty() ? "" : ",") + name;
    addExtension(cert.get(), _keys->cert.get(), NID_subject_alt_name, sans);
    addExtension(cert.get(), _keys->cert.get(), NID_basic_constraints, "CA:FALSE");
    addExtension(cert.get(), _keys->cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), _keys->cert.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(cert.get(), _keys->key.get(), EVP_sha256()) > 0, "certificate signature");
    X509* c = cert.get();
    EVP_PKEY* k = key.get();
    // The private key is written as unencrypted PEM, which the server's ssl context loads with no
    // password.
    return TlsIdentity{pem([c](BIO* b) { return PEM_write_bio_X509(b, c) == 1; }), pem([k](BIO* b) {
                           return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr,
                                                           nullptr) == 1;
                       })};
}

}  // namespace quillaby::testing::weather
