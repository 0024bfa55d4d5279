// The owner's certificate and private key for the metrics listener's TLS, checked before the
// listener starts: both files readable, the first holding a PEM certificate (its chain may
// follow), the second a PEM private key, and the key the certificate's own. Any fault is a
// SettingsError naming the setting and the file, so start-up stops with the settings' usual
// message; the key's content never appears in it.
//
// Thread-safety: no shared state.
#pragma once

#include <string>

namespace server_config_web {

// Throws tunnel_client::SettingsError when the pair cannot serve TLS.
void check_metrics_tls_files(const std::string& certificate_file, const std::string& key_file);

}  // namespace server_config_web
