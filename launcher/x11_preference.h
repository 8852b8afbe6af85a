// --x11: the variables that have the common toolkits open COMMAND's windows on the X
// server (XWayland under a Wayland compositor) instead of the Wayland display, where the
// library can place them and the compositor's X11 window manager reads _NET_WM_DESKTOP.
#pragma once

#include <cstddef>

struct ToolkitVariable {
    const char *name;
    const char *value;
};

/// The variables --x11 sets, each read by a toolkit to choose its display.
extern const ToolkitVariable x11_toolkit_variables[];
extern const size_t x11_toolkit_variable_count;

/// 1 when DISPLAY is set and not empty: there is an X server to send COMMAND to.
int x11_display_named();

/// Sets every variable of the table, overwriting what COMMAND would have inherited.
/// Returns 1, or 0 with errno from the failed setenv (the variables before it are set).
int prefer_x11_toolkits();
