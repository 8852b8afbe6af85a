// A GLFW program as games and demos are written: a window with an OpenGL
// context, a loop that draws and polls events for SECONDS seconds (default 1),
// then a clean exit with status 0. glfwCreateWindow maps the window and waits
// there until it is visible (VisibilityNotify), then asks the window manager to
// activate it. Prints, once glfwCreateWindow has returned:
//
//   created window=0xW create_window_ms=A
//   done
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <stdio.h>
#include <stdlib.h>

static void report_error(int code, const char *text) {
    fprintf(stderr, "GLFW error %d: %s\n", code, text);
}

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 1;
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
