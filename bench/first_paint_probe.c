// Runs a program and prints the milliseconds from its exec to the first time its window (found by
// title) shows a drawn page: at least MIN_COLOURS distinct colours in the window's pixels. Then it
// ends the program with SIGTERM. Exit status 0 when a paint was seen, 1 otherwise.
//
// usage: first_paint_probe TITLE MIN_COLOURS TIMEOUT_MS PROGRAM [ARG...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A window that is not mapped yet (or has gone) fails XGetImage: that only means "not yet".
static int ignore_x_error(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;
}

static Window find_window(Display* display, Window parent, const char* title) {
  char* name = NULL;
  if (XFetchName(display, parent, &name) && name != NULL) {
    int same = strcmp(name, title) == 0;
    XFree(name);
    if (same) return parent;
  }
  Window root, up, *children = NULL;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count)) {
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      found = find_window(display, children[i], title);
    }
    if (children != NULL) XFree(children);
  }
  return found;
}

// Distinct colours in the window, counted up to limit (an open-addressed set of pixel values).
static int colours_in(Display* display, Window window, int limit) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) ||
      attributes.map_state != IsViewable || attributes.width < 2 || attributes.height < 2) {
    return 0;
  }
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes,
                            ZPixmap);
  if (image == NULL) return 0;
  enum { SLOTS = 4096 };
  unsigned long seen[SLOTS];
  char used[SLOTS] = {0};
  int distinct = 0;
  for (int y = 0; y < image->height && distinct < limit; y += 2) {
    for (int x = 0; x < image->width && distinct < limit; x += 2) {
      unsigned long pixel = XGetPixel(image, x, y);
      unsigned int slot = (unsigned int)((pixel * 2654435761u) >> 4) % SLOTS;
      while (used[slot] && seen[slot] != pixel) slot = (slot + 1) % SLOTS;
      if (!used[slot]) {
        used[slot] = 1;
        seen[slot] = pixel;
        ++distinct;
      }
    }
  }
  XDestroyImage(image);
  return distinct;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s TITLE MIN_COLOURS TIMEOUT_MS PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const char* title = argv[1];
  int min_colours = atoi(argv[2]);
  double timeout_ms = atof(argv[3]);
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "first_paint_probe: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_error);

  double started = now_ms();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[4], argv + 4);
    perror(argv[4]);
    _exit(127);
  }
  int painted = 0;
  Window window = 0;
  while (now_ms() - started < timeout_ms) {
    if (waitpid(child, NULL, WNOHANG) == child) {
      fprintf(stderr, "first_paint_probe: %s ended before its first paint\n", argv[4]);
      return 1;
    }
    if (window == 0) window = find_window(display, DefaultRootWindow(display), title);
    if (window != 0 && colours_in(display, window, min_colours) >= min_colours) {
      painted = 1;
      break;
    }
    usleep(5000);
  }
  double elapsed = now_ms() - started;
  kill(child, SIGTERM);
  waitpid(child, NULL, 0);
  XCloseDisplay(display);
  if (!painted) {
    fprintf(stderr, "first_paint_probe: no paint of '%s' within %.0f ms\n", title, timeout_ms);
    return 1;
  }
  printf("%.1f\n", elapsed);
  return 0;
}
