// The server's TLS identity (a certificate chain and its private key, PEM)
// as the front's HTTP library takes it, replaceable while connections are
// open; and a self-signed one for a host that has none. GnuTLS, as the
// HTTP library is built with it.
#ifndef QUARN_HOST_FRONT_TLS_H_
#define QUARN_HOST_FRONT_TLS_H_

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <string>
#include <vector>

namespace quarn_front {

struct TlsPem {
  std::string cert;  // the chain, the server's certificate first
  std::string key;
  bool empty() const { return cert.empty(); }
};

// What the handshakes may agree on (a GnuTLS priority string) unless
// --tls-priorities says otherwise: TLS 1.3 and 1.2 only, with the library's
// usual ciphers for those.
constexpr char kDefaultTlsPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// False, with `*error` naming where it stops being read, for a priority
// string that GnuTLS does not take.
bool CheckTlsPriorities(const std::string& priorities, std::string* error);

// Reads both files; false with `*error` (one line) when one cannot be
// read or they do not make an identity (a key of another certificate).
bool ReadTlsPem(const std::string& cert_path, const std::string& key_path,
                TlsPem* pem, std::string* error);

// Checks that `pem` loads, as the front will load it.
bool CheckTlsPem(const TlsPem& pem, std::string* error);

// The certificate's SHA-256 fingerprint, as colon-separated hex.
std::string TlsFingerprint(const std::string& cert_pem);

// A new key (ECDSA P-256) and a certificate for `names` (DNS names or
// addresses), self-signed, valid for ten years.
bool MakeSelfSigned(const std::vector<std::string>& names, TlsPem* pem,
                    std::string* error);

// The identity the front's TLS handshakes use from now on. Handshakes
// under way keep the one they started with: a replaced identity stays
// loaded (a few KiB) for the life of the process.
bool UseTlsIdentity(const TlsPem& pem, std::string* error);

// For MHD_OPTION_HTTPS_CERT_CALLBACK: hands out the identity
// UseTlsIdentity set last.
int RetrieveTlsIdentity(gnutls_session_t session, const gnutls_datum_t* ca,
                        int ca_count, const gnutls_pk_algorithm_t* algorithms,
                        int algorithm_count, gnutls_pcert_st** certs,
                        unsigned int* cert_count, gnutls_privkey_t* key);

}  // namespace quarn_front

#endif  // QUARN_HOST_FRONT_TLS_H_
