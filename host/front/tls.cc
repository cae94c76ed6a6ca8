/*
 * Turns PEM text into GnuTLS certificate and key objects, proves that the two belong together, and
 * gives them to handshakes through one atomic pointer. LoadIdentity is the common path:
 * CheckTlsPem runs it and discards the result, while UseTlsIdentity publishes the result in
 * g_identity, where RetrieveTlsIdentity picks it up. UseTlsIdentity must therefore have succeeded
 * once before a handshake gets a certificate. MakeSelfSigned produces the same pair of PEM strings
 * that ReadTlsPem takes from disk, so either can feed that path.
 */
#include "host/front/tls.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace quarn_front {
namespace {

// A chain longer than this is not a server's.
constexpr unsigned kMaxChain = 8;
constexpr size_t kMaxPemFile = 256 * 1024;

// `count` says how many entries of `certs` are filled; FreeIdentity releases just those, so it
// must be set as soon as the import succeeds.
struct Identity {
  gnutls_pcert_st certs[kMaxChain];
  unsigned count = 0;
  gnutls_privkey_t key = nullptr;
};

// The handshakes' identity. A replaced one is never freed: a handshake on
// another connection may hold it still, and reloads are rare.
std::atomic<Identity*> g_identity{nullptr};

// Borrows the string's bytes without copying, so `text` must outlive the datum and stay unchanged.
// The cast only satisfies the struct's non-const pointer.
gnutls_datum_t Datum(const std::string& text) {
  gnutls_datum_t datum;
  datum.data = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
  datum.size = static_cast<unsigned>(text.size());
  return datum;
}

std::string GnutlsError(const char* what, int code) {
  return std::string(what) + ": " + gnutls_strerror(code);
}

bool ReadSmallFile(const std::string& path, std::string* text,
                   std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  // Exactly 262144 bytes still passes. An empty file passes too, with empty text, and is turned
  // down later when LoadIdentity finds no certificate or key in it.
  if (text->size() > kMaxPemFile) {
    *error = path + " is larger than a PEM file should be";
    return false;
  }
  return true;
}

// Only for an identity that was never stored in g_identity, since a handshake may be using a
// stored one.
void FreeIdentity(Identity* identity) {
  for (unsigned i = 0; i < identity->count; ++i) {
    gnutls_pcert_deinit(&identity->certs[i]);
  }
  if (identity->key != nullptr) gnutls_privkey_deinit(identity->key);
  delete identity;
}

// The caller owns the result. Null means that *error is set and nothing is left to free.
Identity* LoadIdentity(const TlsPem& pem, std::string* error) {
  auto* identity = new Identity;
  gnutls_datum_t cert = Datum(pem.cert);
  gnutls_datum_t key = Datum(pem.key);
  // Goes in as the array's capacity and comes back as the number of certificates imported.
  unsigned count = kMaxChain;
  int status = gnutls_pcert_list_import_x509_raw(identity->certs, &count, &cert,
                                                 GNUTLS_X509_FMT_PEM, 0);
  if (status < 0) {
    *error = GnutlsError("the certificate does not load", status);
    delete identity;
    return nullptr;
  }
  identity->count = count;
  if ((status = gnutls_privkey_init(&identity->key)) < 0 ||
      (status = gnutls_privkey_import_x509_raw(
           identity->key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0)) < 0) {
    *error = GnutlsError("the private key does not load", status);
    FreeIdentity(identity);
    return nullptr;
  }
  // The key must be the certificate's: sign something and check it.
  static const char kProbe[] = "webapi-host key check";
  // The size leaves out the literal's closing NUL.
  gnutls_datum_t probe = {
      reinterpret_cast<unsigned char*>(const_cast<char*>(kProbe)),
      sizeof(kProbe) - 1};
  gnutls_datum_t signature = {nullptr, 0};
  // Borrowed from the first certificate, which must be the server's own; FreeIdentity releases it
  // along with that certificate.
  gnutls_pubkey_t pub = identity->certs[0].pubkey;
  const gnutls_sign_algorithm_t algorithm =
      gnutls_pk_to_sign(static_cast<gnutls_pk_algorithm_t>(
                            gnutls_pubkey_get_pk_algorithm(pub, nullptr)),
                        GNUTLS_DIG_SHA256);
  // Signs with the private key and verifies with the certificate's public key, which works out
  // only if they are a pair. A failure of either step leaves `status` negative and ends in the
  // same message. The signature is allocated by the signing call, so it is freed only when that
  // succeeded.
  status = gnutls_privkey_sign_data2(identity->key, algorithm, 0, &probe,
                                     &signature);
  if (status >= 0) {
    status = gnutls_pubkey_verify_data2(pub, algorithm, 0, &probe, &signature);
    gnutls_free(signature.data);
  }
  if (status < 0) {
    *error = GnutlsError("the private key is not the certificate's", status);
    FreeIdentity(identity);
    return nullptr;
  }
  return identity;
}

}  // namespace

bool ReadTlsPem(const std::string& cert_path, const std::string& key_path,
                TlsPem* pem, std::string* error) {
  // Stops at the first failure, so *error describes that one. *pem may already be filled when this
  // returns false.
  return ReadSmallFile(cert_path, &pem->cert, error) &&
         ReadSmallFile(key_path, &pem->key, error) && CheckTlsPem(*pem, error);
}

bool CheckTlsPriorities(const std::string& priorities, std::string* error) {
  gnutls_priority_t cache = nullptr;
  const char* stop = nullptr;
  // A trial parse: the resulting cache is dropped, and nothing that handshakes use changes.
  int status = gnutls_priority_init(&cache, priorities.c_str(), &stop);
  if (status < 0) {
    *error = std::string(gnutls_strerror(status));
    // `stop` points into the caller's string where parsing gave up. It is quoted only if it lies
    // inside the text; at the very end there would be nothing to show.
    if (stop != nullptr && stop >= priorities.c_str() &&
        stop < priorities.c_str() + priorities.size()) {
      *error += " at \"" + std::string(stop) + "\"";
    }
    return false;
  }
  gnutls_priority_deinit(cache);
  return true;
}

bool CheckTlsPem(const TlsPem& pem, std::string* error) {
  Identity* identity = LoadIdentity(pem, error);
  if (identity == nullptr) return false;
  FreeIdentity(identity);
  return true;
}

// Returns "" when the text does not parse. A SHA-256 digest gives 95 characters: 32 pairs of hex
// digits and 31 colons.
std::string TlsFingerprint(const std::string& cert_pem) {
  gnutls_x509_crt_t crt;
  if (gnutls_x509_crt_init(&crt) < 0) return "";
  gnutls_datum_t datum = Datum(cert_pem);
  unsigned char digest[32];
  size_t size = sizeof(digest);
  std::string out;
  if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM) >= 0 &&
      gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest, &size) >=
          0) {
    char hex[4];
    for (size_t i = 0; i < size; ++i) {
      snprintf(hex, sizeof(hex), i == 0 ? "%02X" : ":%02X", digest[i]);
      out += hex;
    }
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

bool MakeSelfSigned(const std::vector<std::string>& names, TlsPem* pem,
                    std::string* error) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  int status;
  // Reads `status` by reference, so it must hold the failing code before the call. Both handles
  // start null, so only those already made are released.
  auto fail = [&](const char* what) {
    *error = GnutlsError(what, status);
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
    return false;
  };
  if ((status = gnutls_x509_privkey_init(&key)) < 0 ||
      (status = gnutls_x509_privkey_generate(
           key, GNUTLS_PK_ECDSA,
           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0)) < 0) {
    return fail("cannot make a key");
  }
  unsigned char serial[16];
  if (getrandom(serial, sizeof(serial), 0) != sizeof(serial)) {
    // getrandom does not report a GnuTLS code; without this line `fail` would describe the success
    // left by the key's creation.
    status = GNUTLS_E_RANDOM_FAILED;
    return fail("cannot make a serial number");
  }
  // The serial is encoded as a signed integer, so a set top bit would make it negative: 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;  // a positive number
  const time_t now = time(nullptr);
  const std::string common_name = names.empty() ? "localhost" : names[0];
  // Version 3 is what allows the extensions set further down. The start lies an hour back, so a
  // client whose clock is slightly slow still accepts the certificate. The end is 3650 days ahead,
  // leap days not counted. The constraints mark it as no authority, and the usages limit it to
  // signing as a web server.
  if ((status = gnutls_x509_crt_init(&crt)) < 0 ||
      (status = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (status = gnutls_x509_crt_set_serial(crt, serial, sizeof(serial))) < 0 ||
      (status = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (status = gnutls_x509_crt_set_expiration_time(
           crt, now + 10LL * 365 * 24 * 3600)) < 0 ||
      (status = gnutls_x509_crt_set_dn_by_oid(
           crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
           static_cast<unsigned>(common_name.size()))) < 0 ||
      (status = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (status = gnutls_x509_crt_set_basic_constraints(crt, 0, -1)) < 0 ||
      (status = gnutls_x509_crt_set_key_usage(
           crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (status = gnutls_x509_crt_set_key_purpose_oid(
           crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0) {
    return fail("cannot make the certificate");
  }
  for (const std::string& name : names) {
    unsigned char address[16];
    if (inet_pton(AF_INET, name.c_str(), address) == 1) {
      status = gnutls_x509_crt_set_subject_alt_name(
          crt, GNUTLS_SAN_IPADDRESS, address, 4, GNUTLS_FSAN_APPEND);
    } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
      status = gnutls_x509_crt_set_subject_alt_name(
          crt, GNUTLS_SAN_IPADDRESS, address, 16, GNUTLS_FSAN_APPEND);
    } else {
      status = gnutls_x509_crt_set_subject_alt_name(
          crt, GNUTLS_SAN_DNSNAME, name.data(),
          static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
    }
    if (status < 0) return fail("cannot name the certificate");
  }
  gnutls_datum_t cert_out = {nullptr, 0}, key_out = {nullptr, 0};
  // Signing comes after all fields are set, because the signature covers them. Passing `crt` as
  // its own issuer makes it self-signed.
  if ((status = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) <
          0 ||
      (status = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_out)) <
          0 ||
      (status = gnutls_x509_privkey_export2_pkcs8(
           key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &key_out)) <
          0) {
    // Still null if signing or the export failed, which gnutls_free accepts. The key export is the
    // last step, so there is no key text to release here.
    gnutls_free(cert_out.data);
    return fail("cannot sign the certificate");
  }
  // *pem is written only once everything has succeeded, so a failure leaves the caller's value
  // alone.
  pem->cert.assign(reinterpret_cast<char*>(cert_out.data), cert_out.size);
  pem->key.assign(reinterpret_cast<char*>(key_out.data), key_out.size);
  gnutls_free(cert_out.data);
  // Wipes the exported key before its memory is released; gnutls_memset is used because a plain
  // memset just before a free may be optimized away. The copy in pem->key remains the caller's.
  gnutls_memset(key_out.data, 0, key_out.size);
  gnutls_free(key_out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return true;
}

// Loads fully before storing, so a bad `pem` leaves the current identity in service.
bool UseTlsIdentity(const TlsPem& pem, std::string* error) {
  Identity* identity = LoadIdentity(pem, error);
  if (identity == nullptr) return false;
  g_identity.store(identity);
  return true;
}

int RetrieveTlsIdentity(gnutls_session_t, const gnutls_datum_t*, int,
                        const gnutls_pk_algorithm_t*, int,
                        gnutls_pcert_st** certs, unsigned int* cert_count,
                        gnutls_privkey_t* key) {
  // Loaded once, so chain, count and key come from the same identity even if a reload happens
  // meanwhile. The pointers handed out stay owned by that identity. Before the first
  // UseTlsIdentity there is none, and -1 makes the handshake fail.
  Identity* identity = g_identity.load();
  if (identity == nullptr) return -1;
  *certs = identity->certs;
  *cert_count = identity->count;
  *key = identity->key;
  return 0;
}

}  // namespace quarn_front
