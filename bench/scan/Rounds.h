#pragma once

// The shape both plug-in timing programs share: each round starts one fresh process per
// file (so nothing a file loaded stays for the next), the files measured in turn round
// after round so that a machine's drift falls on each alike, and each figure reported as
// the median of its rounds.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace kv::bench {

/// The files named after an optional round count, each with its rounds' records.
template <class Round>
struct Rounds {
    std::vector<char const*> files;
    std::vector<std::vector<Round>> results;  ///< per file, in file order

    /// The median over a file's rounds of one field.
    double median(std::size_t file, double Round::* field) const {
        std::vector<double> values;
        for (Round const& round : results[file]) values.push_back(round.*field);
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    }
};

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
