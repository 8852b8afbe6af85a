#include "x11_preference.h"

#include <cstdlib>

// Each variable is the one its toolkit documents for choosing a display, read at start-up.
// Programs that only speak X11 (GTK 2, Tk, Xt, Motif, Java's AWT, SDL 1.2) need none of them.
const ToolkitVariable x11_toolkit_variables[] = {
    // GTK 3 and 4: the backends GDK may open, in order.
    {"GDK_BACKEND", "x11"},
    // Qt 5 and 6: the platform plugin; it wins over Qt's own look at XDG_SESSION_TYPE.
    {"QT_QPA_PLATFORM", "xcb"},
    // SDL 2's video driver; SDL 3 reads it when SDL_VIDEO_DRIVER is unset.
    {"SDL_VIDEODRIVER", "x11"},
    // SDL 3's video driver.
    {"SDL_VIDEO_DRIVER", "x11"},
    // Clutter 1.x programs.
    {"CLUTTER_BACKEND", "x11"},
    // EFL (Elementary): the engine of new windows.
    {"ELM_DISPLAY", "x11"},
    // Firefox and Thunderbird: their own switch, read before GDK_BACKEND; "0" keeps X11.
    {"MOZ_ENABLE_WAYLAND", "0"},
    // Electron 28 to 37 take the Ozone platform from this variable.
    {"ELECTRON_OZONE_PLATFORM_HINT", "x11"},
    // winit up to 0.28 (0.29 dropped the variable and uses Wayland whenever
    // WAYLAND_DISPLAY is set).
    {"WINIT_UNIX_BACKEND", "x11"},
    // Chromium 140 and later, and Electron 38 and later, have no variable of their own: they
    // run on Wayland exactly when XDG_SESSION_TYPE is "wayland".
    {"XDG_SESSION_TYPE", "x11"},
};

const size_t x11_toolkit_variable_count =
    sizeof x11_toolkit_variables / sizeof x11_toolkit_variables[0];

int x11_display_named() {
    const char *display = std::getenv("DISPLAY");
    return display && *display;
}

int prefer_x11_toolkits() {
    for (const ToolkitVariable &variable : x11_toolkit_variables)
        if (setenv(variable.name, variable.value, 1) != 0)
            return 0;
    return 1;
}
