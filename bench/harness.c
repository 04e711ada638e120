/* Runs commands in turn, many times, and prints for each the median CPU time
 * (user + system), the median wall time, the peak resident set and the
 * median count of minor page faults.
 *
 *   harness [-n RUNS] [-w WARMUP] [-p LABEL=TEMPLATE]... -- LABEL PROGRAM [ARG...] [-- LABEL ...]
 *
 * Commands alternate within each round so that drifts in machine load hit
 * them alike. With -p, TEMPLATE is copied to ./netstat.old (in the kernel,
 * untimed) before every run of the command labelled LABEL. Output: one line
 * per command, "LABEL CPU_US WALL_US PEAK_RSS_KB MINOR_FAULTS".
 *
 * Kept small and static: a child's peak RSS as the kernel reports it can
 * never be below what it had when it was forked from here. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { MAX_COMMANDS = 8 };

struct command {
    const char *label;
    const char *template; /* copied to ./netstat.old before each run, or NULL */
    char **argv;
    double *cpu, *wall, *faults;
    long peak_kb;
};

static void die(const char *what)
{
    fprintf(stderr, "harness: %s: %s\n", what, strerror(errno));
    exit(2);
}

static double now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static void copy_template(const char *template)
{
    int in = open(template, O_RDONLY);
    int out = open("netstat.old", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat st;
    if (in < 0 || out < 0 || fstat(in, &st) != 0)
        die("copy template");
    for (off_t left = st.st_size; left > 0;) {
        ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
        if (n <= 0)
            die("copy_file_range");
        left -= n;
    }
    close(in);
    close(out);
}

static void run_once(struct command *c, int record, int slot)
{
    int devnull = open("/dev/null", O_RDWR);
    double start = now_us();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(c->argv[0], c->argv);
        _exit(127);
    }
    int status;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        die("run");
    double wall = now_us() - start;
    close(devnull);
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1) ||
        WEXITSTATUS(status) == 127) {
        fprintf(stderr, "harness: %s ended with status %d\n", c->label, status);
        exit(2);
    }
    if (!record)
        return;
    c->cpu[slot] = ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1e6 +
                   ru.ru_stime.tv_usec;
    c->wall[slot] = wall;
    c->faults[slot] = (double)ru.ru_minflt;
    if (ru.ru_maxrss > c->peak_kb)
        c->peak_kb = ru.ru_maxrss;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *v, int n)
{
    qsort(v, (size_t)n, sizeof *v, by_value);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char **argv)
{
    int runs = 300, warmup = 20, i = 1, templates = 0;
    char *template_of[MAX_COMMANDS]; /* "LABEL=TEMPLATE" */
    for (; i + 1 < argc && strcmp(argv[i], "--") != 0; i += 2) {
        if (strcmp(argv[i], "-n") == 0)
            runs = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "-w") == 0)
            warmup = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "-p") == 0 && templates < MAX_COMMANDS &&
                 strchr(argv[i + 1], '=') != NULL)
            template_of[templates++] = argv[i + 1];
        else
            break;
    }

    struct command commands[MAX_COMMANDS];
    int count = 0;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--") != 0)
            continue;
        argv[i] = NULL; /* ends the previous command's argv */
        if (i + 2 >= argc || strcmp(argv[i + 1], "--") == 0 || count == MAX_COMMANDS)
            break;
        struct command *c = &commands[count++];
        c->label = argv[i + 1];
        c->template = NULL;
        for (int t = 0; t < templates; ++t) {
            size_t length = (size_t)(strchr(template_of[t], '=') - template_of[t]);
            if (strlen(c->label) == length && strncmp(template_of[t], c->label, length) == 0)
                c->template = template_of[t] + length + 1;
        }
        c->argv = &argv[i + 2];
        c->cpu = calloc((size_t)runs, sizeof *c->cpu);
        c->wall = calloc((size_t)runs, sizeof *c->wall);
        c->faults = calloc((size_t)runs, sizeof *c->faults);
        c->peak_kb = 0;
        if (!c->cpu || !c->wall || !c->faults)
            die("calloc");
    }
    if (runs < 1 || warmup < 0 || count == 0 || i < argc) {
        fprintf(stderr, "usage: harness [-n RUNS] [-w WARMUP] [-p LABEL=TEMPLATE]... -- LABEL "
                        "PROGRAM [ARG...] [-- LABEL PROGRAM [ARG...]]...\n");
        return 2;
    }

    for (int round = 0; round < warmup + runs; ++round)
        for (int j = 0; j < count; ++j) {
            /* Each round starts one command later, so that none always
             * follows the same other. */
            struct command *c = &commands[(round + j) % count];
            if (c->template)
                copy_template(c->template);
            run_once(c, round >= warmup, round - warmup);
        }

    for (int k = 0; k < count; ++k)
        printf("%s %.1f %.1f %ld %.1f\n", commands[k].label, median(commands[k].cpu, runs),
               median(commands[k].wall, runs), commands[k].peak_kb,
               median(commands[k].faults, runs));
    return 0;
}
