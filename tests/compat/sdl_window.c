// An SDL2 program as games and players are written: a window with a renderer,
// a loop that draws and handles events for SECONDS seconds (default 1), then a
// clean exit with status 0. SDL maps the window in SDL_CreateWindow and waits
// there for the MapNotify; creating an OpenGL renderer for a window made
// without SDL_WINDOW_OPENGL destroys and maps it once more. Prints, once both
// calls have returned:
//
//   created window=0xW renderer=NAME create_window_ms=A create_renderer_ms=B
//   done
#include <SDL.h>
#include <SDL_syswm.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    Uint64 seconds = argc > 1 ? strtoull(argv[1], NULL, 10) : 1;
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    Uint64 start = SDL_GetTicks64();
    SDL_Window *window = SDL_CreateWindow("tavo-sdl2", SDL_WINDOWPOS_UNDEFINED,
                                          SDL_WINDOWPOS_UNDEFINED, 320, 240, 0);
    Uint64 window_done = SDL_GetTicks64();
    SDL_Renderer *renderer = window ? SDL_CreateRenderer(window, -1, 0) : NULL;
    Uint64 renderer_done = SDL_GetTicks64();
    if (!renderer) {
        fprintf(stderr, "SDL_CreateWindow/SDL_CreateRenderer: %s\n", SDL_GetError());
        return 1;
    }
    SDL_RendererInfo info;
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (SDL_GetRendererInfo(renderer, &info) != 0 || !SDL_GetWindowWMInfo(window, &wm)) {
        fprintf(stderr, "SDL_GetRendererInfo/SDL_GetWindowWMInfo: %s\n", SDL_GetError());
        return 1;
    }
    printf("created window=0x%lx renderer=%s create_window_ms=%llu create_renderer_ms=%llu\n",
           (unsigned long)wm.info.x11.window, info.name, (unsigned long long)(window_done - start),
           (unsigned long long)(renderer_done - window_done));
    fflush(stdout);
    Uint64 end = SDL_GetTicks64() + seconds * 1000;
    int running = 1;
    for (Uint8 shade = 0; running && SDL_GetTicks64() < end; shade += 4) {
        SDL_Event event;
        while (SDL_PollEvent(&event))
            if (event.type == SDL_QUIT)
                running = 0;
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
