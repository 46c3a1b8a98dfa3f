/* The start-up benchmark's eye: watches the top-level window titled TITLE on DISPLAY from the
 * moment it is mapped, looking at its pixels as often as the X server hands them over, and
 * prints one line for each of three moments, as seconds since the epoch (the clock the
 * stand-in service records with):
 *   mapped <t>    the window is on screen
 *   page <t>      the first frame that shows the start page (its mark and texts light up a
 *                 few hundred pixels of a dark window)
 *   service <t>   the first frame after those that shows the stand-in's web application (a
 *                 light page; a window that is white before its first frame is not it)
 * It ends after the last, or with exit code 1 after LIMIT seconds.
 *   murvane_bench_frame_watch DISPLAY TITLE LIMIT */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

static double epoch_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static int ignore_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;
}

static Window find_mapped(Display* display, const char* title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = NULL, found = 0;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = NULL;
    XWindowAttributes attributes;
    if (XFetchName(display, children[i], &name) && name) {
      if (strcmp(name, title) == 0 && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DISPLAY TITLE LIMIT\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(argv[1]);
  if (!display) {
    fprintf(stderr, "cannot open display %s\n", argv[1]);
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const double give_up = epoch_seconds() + atof(argv[3]);
  Window window = 0;
  XImage* image = NULL;
  XShmSegmentInfo segment;
  memset(&segment, 0, sizeof segment);
  int page_seen = 0;
  while (epoch_seconds() < give_up) {
    if (!window) {
      window = find_mapped(display, argv[2]);
      if (window) {
        printf("mapped %.6f\n", epoch_seconds());
        fflush(stdout);
      } else {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
      }
      continue;
    }
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) continue;
    if (image && (image->width != attributes.width || image->height != attributes.height)) {
      XShmDetach(display, &segment);
      XSync(display, False);
      shmdt(segment.shmaddr);
      image->data = NULL;
      XDestroyImage(image);
      image = NULL;
    }
    if (!image) {
      image = XShmCreateImage(display, attributes.visual, (unsigned)attributes.depth, ZPixmap, NULL, &segment,
                              (unsigned)attributes.width, (unsigned)attributes.height);
      if (!image) return 2;
      segment.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * (size_t)image->height, IPC_CREAT | 0600);
      segment.shmaddr = image->data = shmat(segment.shmid, NULL, 0);
      segment.readOnly = False;
      shmctl(segment.shmid, IPC_RMID, NULL);
      if (segment.shmaddr == (char*)-1 || !XShmAttach(display, &segment)) return 2;
      XSync(display, False);
    }
    if (!XShmGetImage(display, window, image, 0, 0, AllPlanes)) continue;
    const double taken = epoch_seconds();
    size_t pixels = (size_t)image->width * (size_t)image->height, light = 0, lit = 0;
    const int direct = image->bits_per_pixel == 32;
    for (int y = 0; y < image->height; ++y) {
      const uint32_t* row = (const uint32_t*)(image->data + (ptrdiff_t)y * image->bytes_per_line);
      for (int x = 0; x < image->width; ++x) {
        const unsigned long pixel = direct ? row[x] : XGetPixel(image, x, y);
        const unsigned r = (unsigned)((pixel >> 16) & 0xff), g = (unsigned)((pixel >> 8) & 0xff),
                       b = (unsigned)(pixel & 0xff);
        if (r >= 0xC0 && g >= 0xC0 && b >= 0xC0) ++light;
        if (r >= 0x50 || g >= 0x50 || b >= 0x50) ++lit;
      }
    }
    if (!page_seen && lit >= 200 && light * 20 < pixels) {
      page_seen = 1;
      printf("page %.6f\n", taken);
      fflush(stdout);
    }
    if (page_seen && light * 2 >= pixels) {
      printf("service %.6f\n", taken);
      fflush(stdout);
      return 0;
    }
  }
  return 1;
}
