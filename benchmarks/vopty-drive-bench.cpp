// SPDX-License-Identifier: LGPL-2.1-or-later

// vopty-drive against what it replaces, in the same rounds:
//
//   true   vopty-drive -- true  against  vopty-run -- true (the start and
//          end of a program on a terminal, with and without the screen)
//   bash   a bash session of 10 steps (wait for the prompt, type, Enter,
//          wait for the output, twice, print the screen, exit) with
//          vopty-drive against the same with tmux send-keys/capture-pane
//          polling (benchmarks/vopty-drive-tmux.sh)
//
//   vopty-drive-bench --drive PATH --run PATH --tmux-script PATH
//                     [--rounds N] [--markdown FILE] [--smoke]
//
// Each cell is a run of the command (20 of them for "true"), whose order
// rotates from round to round; wall time and the CPU time of the command and
// its waited-for children are summed per cell and the medians reported,
// with the ratio of the medians. tmux's server is no child of the script,
// so its CPU time is not in the tmux row: the wall time is the figure that
// compares. --smoke runs every command once and checks it succeeds.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Run
{
    bool ok = false;
    double wall = 0, cpu = 0;
};

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double seconds(const struct timeval &tv)
{
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

// Runs `args` with no input and its output thrown away.
Run runOnce(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Run r;
    const double start = now();
    const pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // A run that hangs ends as a failure (SIGALRM survives exec).
        alarm(60);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    if (wait4(pid, &status, 0, &usage) != pid)
        return r;
    r.wall = now() - start;
    r.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!r.ok)
        fprintf(stderr, "  %s: status %d\n", args.front().c_str(), status);
    return r;
}

struct Row
{
    std::string workload, tool;
    std::vector<std::string> args;
    int repeat;
    std::vector<double> wall, cpu;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    std::string drive, run, tmuxScript, markdown;
    int rounds = 5;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--drive" && i + 1 < argc)
            drive = argv[++i];
        else if (a == "--run" && i + 1 < argc)
            run = argv[++i];
        else if (a == "--tmux-script" && i + 1 < argc)
            tmuxScript = argv[++i];
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (a == "--markdown" && i + 1 < argc)
            markdown = argv[++i];
        else if (a == "--smoke")
            smoke = true;
        else {
            fprintf(stderr, "usage: %s --drive PATH --run PATH --tmux-script PATH [--rounds N] [--markdown FILE] [--smoke]\n",
                    argv[0]);
            return 2;
        }
    }
    if (drive.empty() || run.empty() || tmuxScript.empty()) {
        fprintf(stderr, "%s: --drive, --run and --tmux-script are needed\n", argv[0]);
        return 2;
    }
    const bool haveTmux = system("command -v tmux >/dev/null 2>&1") == 0;
    const int trues = smoke ? 1 : 20;
    if (smoke)
        rounds = 1;

    const std::vector<std::string> bashScenario = {
        drive,
        "--wait-text", "^\\$$",
        "--type", "echo one",
        "--keys", "Enter",
        "--wait-text", "^one$",
        "--type", "echo two",
        "--keys", "Enter",
        "--wait-text", "^two$",
        "--print",
        "--type", "exit",
        "--keys", "Enter",
        "--", "env", "PS1=$ ", "INPUTRC=/dev/null", "HISTFILE=", "bash", "--norc", "--noprofile"};

    std::vector<Row> rows = {
        {"true", "vopty-drive", {drive, "--", "true"}, trues, {}, {}},
        {"true", "vopty-run", {run, "--", "true"}, trues, {}, {}},
        {"bash", "vopty-drive", bashScenario, 1, {}, {}},
    };
    if (haveTmux)
        rows.push_back({"bash", "tmux", {"sh", tmuxScript}, 1, {}, {}});
    else
        fprintf(stderr, "tmux rows skipped: no tmux\n");

    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        fprintf(stderr, "round %d/%d\n", round + 1, rounds);
        // Pairs of one workload; which goes first rotates.
        for (size_t k = 0; k < rows.size(); ++k) {
            const size_t group = k / 2 * 2;
            const size_t size = std::min<size_t>(2, rows.size() - group);
            Row &row = rows[group + (k - group + size_t(round)) % size];
            double wall = 0, cpu = 0;
            bool ok = true;
            for (int i = 0; i < row.repeat; ++i) {
                const Run r = runOnce(row.args);
                ok = ok && r.ok;
                wall += r.wall;
                cpu += r.cpu;
            }
            if (!ok) {
                fprintf(stderr, "  %s %s: failed\n", row.workload.c_str(), row.tool.c_str());
                ++failures;
                continue;
            }
            row.wall.push_back(wall);
            row.cpu.push_back(cpu);
        }
    }
    if (smoke) {
        printf("%s\n", failures ? "smoke: FAILED" : "smoke: ok");
        return failures ? 1 : 0;
    }

    std::string table = "| workload | tool | wall ms | CPU ms | wall ratio | target |\n|---|---|---:|---:|---:|---:|\n";
    for (size_t k = 0; k < rows.size(); ++k) {
        const Row &row = rows[k];
        const Row &base = rows[k / 2 * 2 + 1 < rows.size() ? k / 2 * 2 + 1 : k];
        const double w = median(row.wall) * 1e3, c = median(row.cpu) * 1e3;
        char line[512];
        std::string ratio = "", target = "";
        if (&row != &base && median(base.wall) > 0) {
            char buf[32];
            snprintf(buf, sizeof buf, "%.2f", median(row.wall) / median(base.wall));
            ratio = buf;
            target = row.workload == "true" ? "<= 1.2" : "<= 0.5";
        }
        const std::string what = row.workload == "true" ? "`" + row.tool + " -- true` x" + std::to_string(row.repeat)
                                                        : "bash, 10 steps";
        snprintf(line, sizeof line, "| %s | %s | %.1f | %.1f%s | %s | %s |\n", what.c_str(), row.tool.c_str(), w, c,
                 row.tool == "tmux" ? " (client side)" : "", ratio.c_str(), target.c_str());
        table += line;
    }
    char head[256];
    snprintf(head, sizeof head, "Medians of %d rounds; wall and CPU summed over the runs of a cell.\n\n", rounds);
    fputs(head, stdout);
    fputs(table.c_str(), stdout);
    if (!markdown.empty()) {
        FILE *f = fopen(markdown.c_str(), "w");
        if (f) {
            fputs("# vopty-drive against vopty-run and tmux\n\n", f);
            fputs(head, f);
            fputs(table.c_str(), f);
            fclose(f);
        }
    }
    return failures ? 1 : 0;
}
