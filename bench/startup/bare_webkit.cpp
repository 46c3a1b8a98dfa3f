// The yardstick of the start-up benchmark: a bare WebKitGTK program that shows the same
// start page the same way (a custom scheme, the start-up global set before the page's
// scripts) and nothing else.
//   murvane_bench_bare_webkit PAGE APP_URL [CERTIFICATE HOST]
// CERTIFICATE (PEM) is trusted for HOST, as the test build of the program trusts the
// stand-in service's certificate.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string page;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    g_printerr("usage: %s PAGE APP_URL [CERTIFICATE HOST]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  if (argc == 5) {
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[3], nullptr);
    if (!certificate) return 1;
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, argv[4]);
    g_object_unref(certificate);
  }
  const std::string script = std::string("window.__MURVANE_APP_URL__ = \"") + argv[2] + "\";";
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_main();
  return 0;
}
