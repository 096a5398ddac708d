#pragma once
// Random numbers and samples that every method may draw on: a generator of our
// own with a fully specified sequence, and Latin hypercubes over the box of the
// bounds. The same seed gives the same numbers on every machine and with every
// library (the standard library's distributions differ between
// implementations), so a seeded run can be repeated and resumed exactly.
#include <cstdint>
#include <vector>

namespace sampling {

// A small generator with a 64-bit state (splitmix64): fast, well mixed and
// fully specified, so that its numbers are the same everywhere.
class Generator {
  public:
    explicit Generator(std::uint64_t seed) : state(seed) {}
    std::uint64_t next();
    // A number in [0, 1) with 53 random bits.
    double unit();
    // A whole number in [0, bound), bound > 0.
    std::uint64_t below(std::uint64_t bound);
    // A standard normal number (Box-Muller; uses two draws of unit()).
    double normal();

  private:
    std::uint64_t state;
};

// `count` points (indexed from 0, one value per parameter) of a Latin
// hypercube over lower..upper drawn with `random`, each value held to its
// bounds as the model's values are: every dimension is cut into `count` equal
// cells and each cell holds exactly one point. Empty for a count below 1.
std::vector<std::vector<double>> latinHypercube(int count, const std::vector<double>& lower,
                                                const std::vector<double>& upper,
                                                Generator& random);

} // namespace sampling
