/* The tiny program that tavo starts, over and over, in the launch soak. It
 * checks what one launch must have prepared and exits 0, or prints one line
 * per fault on standard error and exits 1:
 *
 *   soak_probe LIBRARY DESKTOP
 *
 *   - LD_PRELOAD begins with LIBRARY, followed by its end or ":";
 *   - ORVEL_DESKTOP is DESKTOP;
 *   - LIBRARY is mapped into this process (the loader really preloaded it;
 *     the file may since have been replaced by another launcher's copy);
 *   - no descriptor but 0, 1 and 2 is open (tavo's own descriptors are all
 *     close-on-exec, and it was started with only these three).
 *
 * Built with gcc and with musl-gcc. */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int faults;

static void fault(const char *what, const char *detail) {
    fprintf(stderr, "soak_probe: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    faults++;
}

static void check_preload(const char *library) {
    const char *preload = getenv("LD_PRELOAD");
    size_t n = strlen(library);
    if (!preload)
        fault("LD_PRELOAD is not set", NULL);
    else if (strncmp(preload, library, n) != 0 || (preload[n] != '\0' && preload[n] != ':'))
        fault("LD_PRELOAD does not begin with the library", preload);
}

static void check_desktop(const char *desktop) {
    const char *value = getenv("ORVEL_DESKTOP");
    if (!value || strcmp(value, desktop) != 0)
        fault("ORVEL_DESKTOP differs", value ? value : "(unset)");
}

/* Whether a line of /proc/self/maps maps the file at path: the path ends the
 * line, or is followed by " (deleted)" when another launcher renamed its own
 * identical copy over the file after the loader had opened it. */
static int maps_file(const char *line, const char *path) {
    const char *start = strchr(line, '/');
    if (!start || strncmp(start, path, strlen(path)) != 0)
        return 0;
    const char *rest = start + strlen(path);
    return rest[0] == '\0' || strcmp(rest, " (deleted)") == 0;
}

static void check_mapped(const char *library) {
    FILE *maps = fopen("/proc/self/maps", "r");
    if (!maps) {
        fault("cannot read /proc/self/maps", NULL);
        return;
    }
    char line[4096];
    int found = 0;
    while (!found && fgets(line, sizeof line, maps)) {
        line[strcspn(line, "\n")] = '\0';
        found = maps_file(line, library);
    }
    fclose(maps);
    if (!found)
        fault("the library is not mapped", library);
}

static void check_descriptors(void) {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) {
        fault("cannot list /proc/self/fd", NULL);
        return;
    }
    int own = dirfd(dir);
    struct dirent *entry;
    while ((entry = readdir(dir))) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        if (fd > 2 && fd != own)
            fault("a descriptor was left open", entry->d_name);
    }
    closedir(dir);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: soak_probe LIBRARY DESKTOP\n");
        return 2;
    }
    check_preload(argv[1]);
    check_desktop(argv[2]);
    check_mapped(argv[1]);
    check_descriptors();
    return faults ? 1 : 0;
}
