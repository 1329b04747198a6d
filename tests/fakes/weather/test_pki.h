#pragma once
// Certificates made at test time: a throw-away CA and server certificates it signs, as PEM
// texts, for the HTTPS stand-ins and for the client's trust store (SSL_CERT_FILE).
#include <string>
#include <vector>

namespace quillaby::testing::weather {

struct TlsIdentity {
    std::string certificatePem;  // the server's certificate
    std::string privateKeyPem;
};

class TestCa {
  public:
    explicit TestCa(const std::string& commonName);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& certificatePem() const { return _certificatePem; }
    // A server certificate for the subject alternative names, e.g. {"IP:127.0.0.1",
    // "DNS:localhost"}.
    TlsIdentity issue(const std::vector<std::string>& altNames) const;

  private:
    struct Keys;
    Keys* _keys;
    std::string _certificatePem;
};

}  // namespace quillaby::testing::weather
