// A GLFW program as games and demos are written: a window with an OpenGL
// context, a loop that draws and polls events for SECONDS seconds (default 1),
// then a clean exit with status 0. glfwCreateWindow maps the window and waits
// there until it is visible (VisibilityNotify), then asks the window manager to
// activate it.
//
//   glfw_window [SECONDS [MODE]]
//
// MODE is what the program does after glfwCreateWindow, before its loop:
//   create        nothing more (the default)
//   hide-show     hides the window (glfwHideWindow) and shows it again
//                 (glfwShowWindow, which waits until it is visible)
//   frame-extents asks for the window's frame (glfwGetWindowFrameSize, which
//                 asks the window manager for _NET_FRAME_EXTENTS and waits for
//                 them while the window is not viewable)
//
// Prints, once the calls have returned:
//
//   created window=0xW create_window_ms=A
//   reshown window=0xW show_ms=B                          (hide-show)
//   frame window=0xW left=L top=T right=R bottom=B ms=C   (frame-extents)
//   done
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void report_error(int code, const char *text) {
    fprintf(stderr, "GLFW error %d: %s\n", code, text);
}

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 1;
    const char *mode = argc > 2 ? argv[2] : "create";
    if (strcmp(mode, "create") && strcmp(mode, "hide-show") && strcmp(mode, "frame-extents")) {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    glfwSetErrorCallback(report_error);
    if (!glfwInit())
        return 1;
    double start = glfwGetTime();
    GLFWwindow *window = glfwCreateWindow(320, 240, "tavo-glfw", NULL, NULL);
    double created = glfwGetTime();
    if (!window) {
        glfwTerminate();
        return 1;
    }
    printf("created window=0x%lx create_window_ms=%.0f\n", (unsigned long)glfwGetX11Window(window),
           (created - start) * 1000);
    fflush(stdout);
    unsigned long x_window = (unsigned long)glfwGetX11Window(window);
    if (strcmp(mode, "hide-show") == 0) {
        glfwWaitEventsTimeout(0.3);
        glfwHideWindow(window);
        glfwWaitEventsTimeout(0.3);
        double show_start = glfwGetTime();
        glfwShowWindow(window);
        printf("reshown window=0x%lx show_ms=%.0f\n", x_window, (glfwGetTime() - show_start) * 1000);
    } else if (strcmp(mode, "frame-extents") == 0) {
        glfwWaitEventsTimeout(0.3);
        int left = 0, top = 0, right = 0, bottom = 0;
        double frame_start = glfwGetTime();
        glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
        printf("frame window=0x%lx left=%d top=%d right=%d bottom=%d ms=%.0f\n", x_window, left, top,
               right, bottom, (glfwGetTime() - frame_start) * 1000);
    }
    fflush(stdout);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    for (float shade = 0; !glfwWindowShouldClose(window) && glfwGetTime() < created + seconds;
         shade += 0.02f) {
        glClearColor(shade - (int)shade, 0.25f, 0.5f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glfwSwapBuffers(window);
        glfwWaitEventsTimeout(0.016);
    }
    glfwDestroyWindow(window);
    glfwTerminate();
    printf("done\n");
    return 0;
}
