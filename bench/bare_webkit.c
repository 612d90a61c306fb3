/* The baseline for bench/compare.py: the least a GTK 3 + WebKitGTK program does to show a page.
 * One window of Vonel's size holding one web view with WebKit's defaults, nothing else.
 *
 *   cc -O2 bare_webkit.c $(pkg-config --cflags --libs webkit2gtk-4.1) -o bare_webkit
 *   ./bare_webkit http://127.0.0.1:18765
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

enum { WINDOW_WIDTH = 1480, WINDOW_HEIGHT = 920 };

static void quit_on_destroy(GtkWidget *window, gpointer data) {
  (void)window;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
  g_signal_connect(window, "destroy", G_CALLBACK(quit_on_destroy), NULL);

  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}
