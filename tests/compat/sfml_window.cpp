// An SFML program as games are written: a window with an OpenGL context, a
// loop that handles events and shows its frame for SECONDS seconds (default
// 1), then a clean exit with status 0. The window's constructor maps it and
// waits, polling, until it is visible (VisibilityNotify).
//
//   sfml_window [SECONDS [MODE]]
//
// MODE is what the program does after creating its window, before its loop:
//   create     nothing more (the default)
//   hide-show  hides the window (setVisible(false), which polls until the
//              UnmapNotify) and shows it again (setVisible(true), which polls
//              until it is visible)
//
// Prints, once the calls have returned:
//
//   created window=0xW create_window_ms=A
//   reshown window=0xW hide_ms=B show_ms=C        (hide-show)
//   done
#include <SFML/Window.hpp>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void handle_events_for(sf::Window &window, sf::Int32 ms) {
    sf::Clock clock;
    sf::Event event;
    while (clock.getElapsedTime().asMilliseconds() < ms) {
        while (window.pollEvent(event))
            ;
        sf::sleep(sf::milliseconds(5));
    }
}

int main(int argc, char **argv) {
    long seconds = argc > 1 ? strtol(argv[1], nullptr, 10) : 1;
    const char *mode = argc > 2 ? argv[2] : "create";
    if (strcmp(mode, "create") && strcmp(mode, "hide-show")) {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    sf::Clock clock;
    sf::Window window(sf::VideoMode(320, 240), "tavo-sfml");
    sf::Int32 created = clock.getElapsedTime().asMilliseconds();
    unsigned long x_window = static_cast<unsigned long>(window.getSystemHandle());
    printf("created window=0x%lx create_window_ms=%d\n", x_window, static_cast<int>(created));
    fflush(stdout);
    if (strcmp(mode, "hide-show") == 0) {
        handle_events_for(window, 300);
        sf::Int32 hide_start = clock.getElapsedTime().asMilliseconds();
        window.setVisible(false);
        sf::Int32 hidden = clock.getElapsedTime().asMilliseconds();
        handle_events_for(window, 300);
        sf::Int32 show_start = clock.getElapsedTime().asMilliseconds();
        window.setVisible(true);
        sf::Int32 shown = clock.getElapsedTime().asMilliseconds();
        printf("reshown window=0x%lx hide_ms=%d show_ms=%d\n", x_window,
               static_cast<int>(hidden - hide_start), static_cast<int>(shown - show_start));
        fflush(stdout);
    }
    window.setFramerateLimit(60);
    sf::Int32 end =
        clock.getElapsedTime().asMilliseconds() + static_cast<sf::Int32>(seconds) * 1000;
    while (window.isOpen() && clock.getElapsedTime().asMilliseconds() < end) {
        sf::Event event;
        while (window.pollEvent(event))
            if (event.type == sf::Event::Closed)
                window.close();
        window.display();
    }
    window.close();
    printf("done\n");
    return 0;
}
