/*
 * Runs the application on a GTK desktop built from the command-line arguments.
 */
#include "platform/gtk/desktop.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  plumora::gtk::GtkDesktop desktop(argc, argv);
  return plumora::run_application(desktop);
}
