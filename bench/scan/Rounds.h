#pragma once

// The shape both plug-in timing programs share: each round starts one fresh process per
// file (so nothing a file loaded stays for the next), the files measured in turn round
// after round so that a machine's drift falls on each alike, and each figure reported as
// the median of its rounds.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::bench {

/// The files named after an optional round count, each with its rounds' records.
template <class Round>
struct Rounds {
    std::vector<char const*> files;
    std::vector<std::vector<Round>> results;  ///< per file, in file order

    /// The median over a file's rounds of one field (a member, or a function of a round).
    template <class Field>
    double median(std::size_t file, Field const& field) const {
        std::vector<double> values;
        for (Round const& round : results[file]) values.push_back(std::invoke(field, round));
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    }
};

/// What `self --child <arguments>` prints on its standard output (up to 255 bytes) when
/// it exits with 0; nothing otherwise. `prepareChild` runs in the child before the program
/// starts (to set its environment); it must only call async-signal-safe functions and setenv.
template <class PrepareChild>
std::optional<std::string> childOutput(char const* self, std::vector<char const*> arguments,
                                       PrepareChild prepareChild) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return std::nullopt;
    std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--child")};
    for (char const* argument : arguments) argv.push_back(const_cast<char*>(argument));
    argv.push_back(nullptr);
    pid_t const child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        prepareChild();
        execv(self, argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    char buffer[256] = {};
    ssize_t const got = read(pipeEnds[0], buffer, sizeof buffer - 1);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
}

/// Reads "[rounds] file [file ...]" and runs `runRound(self, file, record)` for each file,
/// round after round; nothing (after a message on stderr) on a usage error or a failed round.
template <class Round, class RunRound>
std::optional<Rounds<Round>> runRounds(int argc, char** argv, int defaultRounds, RunRound runRound) {
    int first = 1;
    int rounds = defaultRounds;
    if (argc > 2 && std::atoi(argv[1]) > 0) rounds = std::atoi(argv[first++]);
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [rounds] file.clap [file.clap ...]\n", argv[0]);
        return std::nullopt;
    }
    Rounds<Round> measured;
    measured.files.assign(argv + first, argv + argc);
    measured.results.resize(measured.files.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t file = 0; file < measured.files.size(); ++file) {
            Round record;
            if (!runRound(argv[0], measured.files[file], record)) {
                std::fprintf(stderr, "%s: the round failed\n", measured.files[file]);
                return std::nullopt;
            }
            measured.results[file].push_back(record);
        }
    return measured;
}

}  // namespace kv::bench
