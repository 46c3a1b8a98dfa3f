/*
 * In a test build, reads the CA bundle named in the settings and tells the WebKit context to
 * accept each certificate in it that the bundle itself verifies for the service host or for a
 * fixed foreign test host. A shipped build compiles only a stub that succeeds. The function needs
 * at least one accepted certificate for the service host.
 */
#include "platform/gtk/test_authority.h"

#include <murvane/settings.h>

#include <string>

#include "url/url.h"

#ifndef MURVANE_TEST_BUILD
// An unset macro counts as a shipped build, so the stub further down is compiled.
#define MURVANE_TEST_BUILD 0
#endif

namespace murvane_desktop::gtk {

#if MURVANE_TEST_BUILD
namespace {
constexpr const char* kTestForeignHost = "foreign.localhost";
}  // namespace


Status trust_test_authority(WebKitWebContext* context) {
  const std::string bundle(settings::test_ca_file);
  // An empty bundle name means no test authority is configured, and the call succeeds without
  // changing anything.
  if (bundle.empty()) return {};
  auto origin = url::parse("https://" + std::string(settings::service_host));
  if (!origin || origin->hostname().empty()) return fail("the service host does not parse");
  std::string host = origin->hostname();
  // An IPv6 literal such as "[::1]" becomes "::1", the form g_network_address_new and the host
  // match expect.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  GError* error = nullptr;
  GTlsDatabase* authority = g_tls_file_database_new(bundle.c_str(), &error);
  if (!authority) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("the test certificate authority could not be read: " + message);
  }
  GList* certificates = g_tls_certificate_list_new_from_file(bundle.c_str(), &error);
  // An unreadable certificate list is not an error here. The list is just empty, and the check on
  // allowed then fails.
  g_clear_error(&error);
  int allowed = 0;
  // The service's host, and one host outside the service on which tests serve foreign pages.
  for (const std::string& name : {host, std::string(kTestForeignHost)}) {
    GSocketConnectable* identity = g_network_address_new(name.c_str(), 443);
    for (GList* node = certificates; node; node = node->next) {
      auto* certificate = G_TLS_CERTIFICATE(node->data);
      const GTlsCertificateFlags flags = g_tls_database_verify_chain(
          authority, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
          G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
      // Zero flags mean the chain verified against the bundle and the certificate names this host.
      if (flags == 0) {
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, name.c_str());
        // Only service-host matches are counted, so certificates for the foreign host alone still
        // fail the call.
        allowed += name == host ? 1 : 0;
      }
    }
    g_object_unref(identity);
  }
  g_list_free_full(certificates, g_object_unref);
  g_object_unref(authority);
  if (allowed == 0) return fail("the test certificate bundle holds no certificate for " + host);
  return {};
}

#else

Status trust_test_authority(WebKitWebContext* /*context*/) { return {}; }

#endif

}  // namespace murvane_desktop::gtk
