/* A bare GTK 3 + WebKitGTK window that loads the address given on its command line: the
 * baseline the benchmarks compare Vonel with. Nothing is configured beyond what a minimal
 * program must do, so WebKit's own environment variables (WEBKIT_DISABLE_COMPOSITING_MODE, ...)
 * apply as they would to any program.
 *
 * Build: cc -O2 bare_webkit.c -o bare_webkit $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
 * Run:   bare_webkit URL [WIDTH HEIGHT]
 */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

/* Vonel's window on a 1920x1080 screen, so both paint the same area. */
enum { DEFAULT_WIDTH = 1480, DEFAULT_HEIGHT = 920 };

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (argc != 2 && argc != 4) {
    g_printerr("usage: %s URL [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  const int width = argc == 4 ? atoi(argv[2]) : DEFAULT_WIDTH;
  const int height = argc == 4 ? atoi(argv[3]) : DEFAULT_HEIGHT;

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}
