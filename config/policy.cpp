/*
 * Builds the start page's content security policy: network connections go only over HTTPS to the
 * service host and its www subdomain.
 */
#include "config/policy.h"

#include <murvane/settings.h>

namespace murvane_desktop::config {

std::string content_security_policy() {
  std::string host(settings::service_host);
  return "default-src 'none'; connect-src https://" + host + " https://www." + host +
         "; img-src 'self' data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'"
         "; form-action 'none'; base-uri 'none'";
}

}  // namespace murvane_desktop::config
