// Making signatures and the certificates behind them: the signing command used by the build
// and the throwaway anchors and team certificates of the tests. Not part of the helper.
#pragma once

#include <string>

namespace tkrtc_platform::signing {

// Writes "<file>.sig": a detached CMS SignedData (DER) over the file's bytes, signed with the
// key, carrying the signer certificate and any chain certificates (PEM, may be empty).
bool sign_file(const std::string& file, const std::string& cert_pem_path, const std::string& key_pem_path,
               const std::string& chain_pem_path, std::string* error);

// A self-signed P-256 CA certificate and its key, both written as PEM.
bool make_anchor(const std::string& common_name, const std::string& cert_path, const std::string& key_path,
                 std::string* error);

// A P-256 code-signing certificate (subject O, OU = team, CN) issued by the CA, and its key.
// An empty team leaves the OU out.
bool make_team_certificate(const std::string& ca_cert_path, const std::string& ca_key_path, const std::string& team,
                           const std::string& common_name, const std::string& cert_path, const std::string& key_path,
                           std::string* error);

}  // namespace tkrtc_platform::signing
