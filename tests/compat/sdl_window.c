// An SDL2 program as games and players are written: a window with a renderer,
// a loop that draws and handles events for SECONDS seconds (default 1), then a
// clean exit with status 0. SDL maps the window in SDL_CreateWindow and waits
// there for the MapNotify; creating an OpenGL renderer for a window made
// without SDL_WINDOW_OPENGL destroys and maps it once more.
//
//   sdl_window [SECONDS [MODE]]
//
// MODE is what the program does between SDL_CreateWindow and its loop:
//   create     creates the renderer at once (the default)
//   recreate   handles its pending events once first, as a program that sets
//              up more before its renderer does, then creates an OpenGL
//              renderer for its window made without SDL_WINDOW_OPENGL: SDL
//              re-creates the X window in SDL_CreateRenderer, and maps the new
//              one only if it believes the old one shown; the loop also asks
//              for the window's surface each time, as the new window's
//   hide-show  creates the renderer, hides the window (SDL_HideWindow) and
//              shows it again (SDL_ShowWindow), which waits for the MapNotify
//
// Prints, once the calls have returned (window: the X window in the end):
//
//   created window=0xW renderer=NAME create_window_ms=A create_renderer_ms=B
//   reshown window=0xW hide_ms=C show_ms=D          (hide-show only)
//   done
#include <SDL.h>
#include <SDL_syswm.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long x_window_of(SDL_Window *window) {
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    return SDL_GetWindowWMInfo(window, &wm) ? (unsigned long)wm.info.x11.window : 0;
}

static void handle_events_for(Uint64 ms) {
    Uint64 end = SDL_GetTicks64() + ms;
    SDL_Event event;
    do {
        while (SDL_PollEvent(&event))
            ;
        SDL_Delay(5);
    } while (SDL_GetTicks64() < end);
}

int main(int argc, char **argv) {
    Uint64 seconds = argc > 1 ? strtoull(argv[1], NULL, 10) : 1;
    const char *mode = argc > 2 ? argv[2] : "create";
    if (strcmp(mode, "create") && strcmp(mode, "recreate") && strcmp(mode, "hide-show")) {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    Uint64 start = SDL_GetTicks64();
    SDL_Window *window = SDL_CreateWindow("tavo-sdl2", SDL_WINDOWPOS_UNDEFINED,
                                          SDL_WINDOWPOS_UNDEFINED, 320, 240, 0);
    Uint64 window_done = SDL_GetTicks64();
    int recreate = window && strcmp(mode, "recreate") == 0;
    if (recreate) {
        SDL_PumpEvents();
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    }
    Uint64 renderer_start = SDL_GetTicks64();
    SDL_Renderer *renderer = window ? SDL_CreateRenderer(window, -1, 0) : NULL;
    Uint64 renderer_done = SDL_GetTicks64();
    if (!renderer) {
        fprintf(stderr, "SDL_CreateWindow/SDL_CreateRenderer: %s\n", SDL_GetError());
        return 1;
    }
    SDL_RendererInfo info;
    unsigned long x_window = x_window_of(window);
    if (SDL_GetRendererInfo(renderer, &info) != 0 || !x_window) {
        fprintf(stderr, "SDL_GetRendererInfo/SDL_GetWindowWMInfo: %s\n", SDL_GetError());
        return 1;
    }
    printf("created window=0x%lx renderer=%s create_window_ms=%llu create_renderer_ms=%llu\n",
           x_window, info.name, (unsigned long long)(window_done - start),
           (unsigned long long)(renderer_done - renderer_start));
    fflush(stdout);
    if (strcmp(mode, "hide-show") == 0) {
        handle_events_for(300);
        Uint64 hide_start = SDL_GetTicks64();
        SDL_HideWindow(window);
        Uint64 hidden = SDL_GetTicks64();
        handle_events_for(300);
        Uint64 show_start = SDL_GetTicks64();
        SDL_ShowWindow(window);
        Uint64 shown = SDL_GetTicks64();
        printf("reshown window=0x%lx hide_ms=%llu show_ms=%llu\n", x_window_of(window),
               (unsigned long long)(hidden - hide_start), (unsigned long long)(shown - show_start));
        fflush(stdout);
    }
    Uint64 end = SDL_GetTicks64() + seconds * 1000;
    int running = 1;
    for (Uint8 shade = 0; running && SDL_GetTicks64() < end; shade += 4) {
        SDL_Event event;
        while (SDL_PollEvent(&event))
            if (event.type == SDL_QUIT)
                running = 0;
        if (recreate && !SDL_GetWindowSurface(window)) {
            fprintf(stderr, "SDL_GetWindowSurface: %s\n", SDL_GetError());
            return 1;
        }
        SDL_SetRenderDrawColor(renderer, shade, 64, 128, 255);
        SDL_RenderClear(renderer);
        SDL_RenderPresent(renderer);
        SDL_Delay(16);
    }
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    printf("done\n");
    return 0;
}
