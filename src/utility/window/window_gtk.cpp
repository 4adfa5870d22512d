// The window on Linux: GTK 3 with a WebKitGTK web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "utility/window/quit_path.h"
#include "utility/window/window_shell.h"

extern "C" {
#include "utility/window/window_icon_resource.h"  // generated C: the icon bundle
}

namespace bm::utility::gui {
namespace {

// Must equal the path stored in the compiled icon bundle; when the lookup fails, the window simply
// gets no icon.
constexpr const char* kIconResource = "/com/vantorel/brindlemoors/end/utility/icon-256.png";

// Every navigation of the page, new windows included, passes here; only the quit path
// is stopped, and it ends the event loop.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // The cast below is valid only for these two decision types. FALSE leaves a decision to WebKit's
  // default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !is_quit_url(uri)) return FALSE;
  // TRUE tells WebKit that the decision was made here, so it is ignored explicitly and the quit
  // path is not loaded.
  webkit_policy_decision_ignore(decision);
  gtk_main_quit();
  return TRUE;
}

void set_icon(GtkWindow* window) {
  // The bundle must be registered before the lookup below can find the image in it.
  bm_window_icon_register_resource();
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResource, nullptr)) {
    gtk_window_set_icon(window, icon);
    // The window keeps its own reference to the icon, so the one obtained here is given up.
    g_object_unref(icon);
  }
}

}  // namespace

// Blocks in the GTK main loop until the user closes the window or the page goes to the quit path;
// both count as success. The one error comes from GTK failing to initialise.
Result<void> run_window(const WindowSettings& settings) {
  g_set_prgname("brindlemoors-end-utility");
  g_set_application_name(settings.title.c_str());
  // Unlike gtk_init, this reports a missing display to the caller instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display for the window");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  set_icon(GTK_WINDOW(window));
  // Without this the loop would run on after the window is gone, and the launcher would not
  // return.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  // Connected before the first load, so that navigation passes the handler as well.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // The container takes over the view's floating reference, so the view is destroyed with the
  // window and needs no release here.
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), settings.url.c_str());
  gtk_widget_show_all(window);

  gtk_main();
  return {};
}

}  // namespace bm::utility::gui
