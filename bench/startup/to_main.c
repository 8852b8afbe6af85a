/* Time from the launch to the start of the program's main, for several ways of
 * starting the same program, in alternating order (one order, then the reverse),
 * each launch SPACING_MS after the last one ended.
 *
 *   to_main ROUNDS SPACING_MS :: [NAME=VALUE...] COMMAND... [:: [NAME=VALUE...] COMMAND...]...
 *
 * Leading NAME=VALUE words set variables for that command only. COMMAND's standard
 * output must be a main_probe's (one line: CLOCK_MONOTONIC in nanoseconds at main).
 * Prints a line per command, in the order given: its index from 0, then the median,
 * first and third quartile in microseconds. */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { max_commands = 8 };

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    if (argc < 5 || strcmp(argv[3], "::") != 0) {
        fprintf(stderr,
                "usage: to_main ROUNDS SPACING_MS :: [NAME=VALUE...] COMMAND... [:: ...]\n");
        return 2;
    }
    int rounds = atoi(argv[1]);
    double spacing_ms = atof(argv[2]);
    char **commands[max_commands], **environments[max_commands];
    int count = 0;
    for (int i = 3; i < argc; i++)
        if (strcmp(argv[i], "::") == 0 && count < max_commands) {
            argv[i] = NULL;
            commands[count++] = &argv[i + 1];
        }
    int inherited = 0;
    while (environ[inherited])
        inherited++;
    for (int c = 0; c < count; c++) {
        char **env = calloc(inherited + 16, sizeof *env), **word = commands[c];
        int n = 0;
        for (; *word && strchr(*word, '=') && **word != '/' && n < 16; word++)
            env[n++] = *word;
        int own = n;
        for (int j = 0; j < inherited; j++) {
            int replaced = 0;
            for (int k = 0; k < own; k++) {
                size_t length = strchr(env[k], '=') - env[k] + 1;
                replaced |= strncmp(env[k], environ[j], length) == 0;
            }
            if (!replaced)
                env[n++] = environ[j];
        }
        environments[c] = env;
        commands[c] = word;
    }
    double *us = calloc((size_t)rounds * count, sizeof *us);
    for (int r = 0; r < rounds; r++)
        for (int k = 0; k < count; k++) {
            int c = r % 2 ? count - 1 - k : k;
            usleep((useconds_t)(spacing_ms * 1000));
            int out[2];
            if (pipe(out) != 0)
                return 1;
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_addclose(&actions, out[0]);
            struct timespec start;
            pid_t pid;
            clock_gettime(CLOCK_MONOTONIC, &start);
            if (posix_spawnp(&pid, commands[c][0], &actions, NULL, commands[c], environments[c])) {
                perror(commands[c][0]);
                return 1;
            }
            posix_spawn_file_actions_destroy(&actions);
            close(out[1]);
            char line[64] = {0};
            ssize_t got = read(out[0], line, sizeof line - 1);
            close(out[0]);
            waitpid(pid, NULL, 0);
            double at = got > 0 ? atof(line) : 0;
            us[c * rounds + r] = (at - (start.tv_sec * 1e9 + start.tv_nsec)) / 1e3;
        }
    for (int c = 0; c < count; c++) {
        double *v = us + c * rounds;
        qsort(v, rounds, sizeof *v, by_value);
        printf("%d %.0f %.0f %.0f\n", c, v[rounds / 2], v[rounds / 4], v[3 * rounds / 4]);
    }
    return 0;
}
