/* A bare GTK 3 + WebKitGTK window that loads the address given on its command line: the
 * baseline the benchmarks compare Vonel with. Nothing is configured beyond what a minimal
 * program must do, so WebKit's own environment variables (WEBKIT_DISABLE_COMPOSITING_MODE, ...)
 * apply as they would to any program.
 *
 * With BARE_WEBKIT_MARKS set it prints "mark EPOCH-SECONDS NAME" lines on stderr at its own
 * milestones (GTK ready, window shown, load events), for bench/timeline.py. With
 * BARE_WEBKIT_SETTINGS="policy=never|always|on-demand,canvas=0|1" it applies those WebKit
 * settings, so bench/chart.py can try candidates without rebuilding Vonel. With
 * BARE_WEBKIT_MEMORY_LIMIT_MB set, the web process gets that memory limit (WebKit's memory
 * pressure handler then frees caches and collects garbage above a third of it), for soaks that
 * ask whether a growth is memory WebKit would give back. With BARE_WEBKIT_SANDBOX set, the web
 * process runs in WebKit's bubblewrap sandbox, as Vonel's does, so the sandbox's own cost can be
 * told from the shell's.
 *
 * Build: cc -O2 bare_webkit.c -o bare_webkit $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
 * Run:   bare_webkit URL [WIDTH HEIGHT]
 */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Vonel's window on a 1920x1080 screen, so both paint the same area. */
enum { DEFAULT_WIDTH = 1480, DEFAULT_HEIGHT = 920 };

static void mark(const char *name) {
  if (g_getenv("BARE_WEBKIT_MARKS"))
    g_printerr("mark %.6f %s\n", g_get_real_time() / 1e6, name);
}

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  static const char *const names[] = {"load-started", "load-redirected", "load-committed",
                                      "load-finished"};
  mark(names[event]);
}

static void apply_settings(WebKitWebView *view) {
  const char *wanted = g_getenv("BARE_WEBKIT_SETTINGS");
  if (!wanted) return;
  WebKitSettings *settings = webkit_web_view_get_settings(view);
  gchar **items = g_strsplit(wanted, ",", -1);
  for (gchar **item = items; *item; item++) {
    if (strcmp(*item, "policy=never") == 0)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    else if (strcmp(*item, "policy=always") == 0)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    else if (strcmp(*item, "policy=on-demand") == 0)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    else if (strcmp(*item, "canvas=1") == 0)
      webkit_settings_set_enable_2d_canvas_acceleration(settings, TRUE);
    else if (strcmp(*item, "canvas=0") == 0)
      webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    else if (**item)
      g_printerr("bare_webkit: unknown setting %s\n", *item);
  }
  g_strfreev(items);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  mark("gtk-ready");
  if (argc != 2 && argc != 4) {
    g_printerr("usage: %s URL [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  const int width = argc == 4 ? atoi(argv[2]) : DEFAULT_WIDTH;
  const int height = argc == 4 ? atoi(argv[3]) : DEFAULT_HEIGHT;

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  if (g_getenv("BARE_WEBKIT_SANDBOX")) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget *view = NULL;
  const char *limit = g_getenv("BARE_WEBKIT_MEMORY_LIMIT_MB");
  if (limit) {
    WebKitMemoryPressureSettings *pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, (guint)atoi(limit));
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5.0);
    WebKitWebContext *context = g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, NULL);
    webkit_memory_pressure_settings_free(pressure);
    view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
  } else {
    view = webkit_web_view_new();
  }
  apply_settings(WEBKIT_WEB_VIEW(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  mark("window-shown");

  gtk_main();
  return 0;
}
