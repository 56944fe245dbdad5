// WinHTTP's certificate checks against a real HTTPS server: nginx with a
// certificate for "localhost" from a test CA, started by scripts/windows-e2e,
// which passes its URLs and the CA in the environment and runs the steps
// below one by one. Unknown, the CA fails as a certificate error; added to the
// Root store, it passes; by IP address the name does not match and fails again.
#include <windows.h>
#include <wincrypt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "http/http.hpp"

namespace tervane::http {
namespace {

using ::testing::HasSubstr;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Result<std::string> read_all(BodyReader& reader) {
  std::string out;
  std::vector<std::byte> buffer(64 * 1024);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// The test CA as DER bytes, read from its PEM file.
std::vector<BYTE> ca_certificate(const std::string& pem_file) {
  std::ifstream in(pem_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                              nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

// The machine's Root store where this process may change it (Wine's chain
// engine reads that one, once per process), else the user's.
HCERTSTORE open_root_store() {
  for (DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
    if (HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"Root")) return store;
  }
  return nullptr;
}

struct Setup {
  std::string url;         // https://localhost:PORT/...
  std::string by_address;  // the same on https://127.0.0.1:PORT
  std::string ca;
  std::string content;
};
std::optional<Setup> setup() {
  Setup s{env("TERVANE_TLS_URL"), env("TERVANE_TLS_URL_BY_ADDRESS"), env("TERVANE_TLS_CA"), env("TERVANE_TLS_CONTENT")};
  if (s.url.empty() || s.ca.empty()) return std::nullopt;
  return s;
}

// The steps run as separate processes, in this order: the store is read
// once per process.
TEST(WinHttpTls, AnUnknownCaIsACertificateFailure) {
  const auto s = setup();
  if (!s) GTEST_SKIP() << "needs the HTTPS server of scripts/windows-e2e";
  auto client = make_client(default_settings());
  ASSERT_TRUE(client);
  auto body = http_get(**client, s->url, 0, CancelFlag());
  ASSERT_FALSE(body) << "an unknown CA was trusted";
  EXPECT_EQ(body.error().message(), "requesting " + s->url);
  EXPECT_THAT(body.error().chain(), HasSubstr("certificate"));
}

TEST(WinHttpTlsStore, AddTheTestCa) {
  const auto s = setup();
  if (!s) GTEST_SKIP() << "needs the HTTPS server of scripts/windows-e2e";
  const auto der = ca_certificate(s->ca);
  ASSERT_FALSE(der.empty()) << s->ca;
  HCERTSTORE store = open_root_store();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  ::CertCloseStore(store, 0);
}

TEST(WinHttpTls, ATrustedCaIsAcceptedAndTheNameIsChecked) {
  const auto s = setup();
  if (!s) GTEST_SKIP() << "needs the HTTPS server of scripts/windows-e2e";
  auto client = make_client(default_settings());
  ASSERT_TRUE(client);
  for (uint64_t offset : {uint64_t{0}, uint64_t{5}}) {
    auto body = http_get(**client, s->url, offset, CancelFlag());
    ASSERT_TRUE(body) << body.error().chain();
    EXPECT_EQ(body->partial, offset > 0);
    auto data = read_all(*body->reader);
    ASSERT_TRUE(data) << data.error().chain();
    EXPECT_EQ(*data, s->content.substr(offset));
  }
  if (!s->by_address.empty()) {
    auto body = http_get(**client, s->by_address, 0, CancelFlag());
    ASSERT_FALSE(body) << "a certificate for another name was accepted";
    EXPECT_EQ(body.error().message(), "requesting " + s->by_address);
    EXPECT_THAT(body.error().chain(), HasSubstr("certificate"));
  }
}

TEST(WinHttpTlsStore, RemoveTheTestCa) {
  const auto s = setup();
  if (!s) GTEST_SKIP() << "needs the HTTPS server of scripts/windows-e2e";
  auto der = ca_certificate(s->ca);
  ASSERT_FALSE(der.empty());
  PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(wanted, nullptr);
  HCERTSTORE store = open_root_store();
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
  if (found != nullptr) {
    EXPECT_TRUE(::CertDeleteCertificateFromStore(found));
  }
  ::CertFreeCertificateContext(wanted);
  ::CertCloseStore(store, 0);
}

}  // namespace
}  // namespace tervane::http
