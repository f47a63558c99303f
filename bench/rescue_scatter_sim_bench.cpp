// Which code lets a recovery record of a given share survive sectors lost
// at random, worked out on erasure patterns alone (no files, no data): for
// archives of 4 MiB, 64 MiB and 1 GiB in 4096-byte sectors at 7%, each
// design gets the record's frames of today's layout (record_format.h) as
// its budget and is asked, for seeded random patterns, whether its decoder
// can fill in every lost sector. Prints, per design, the largest loss
// (scattered sectors, or one stretch) that every trial survives, and the
// expected number of codewords bit errors defeat.
//
// Designs:
//   rows      today's layout: RS(255) rows over GF(2^8), m parity per row
//   product   rows with half the parity, plus column codes over each layer
//             with the rest, decoded in turns (as optical media do)
//   long      one erasure code over GF(2^16) (rs16_erasures.h) over every
//             sector, cut into the fewest interleaved stripes that fit
//   long+err  the same, were it decoded for errors and erasures
//   split     rows with parity m_r for bit errors, then the long code with
//             what remains for the sectors whose rows failed
//
//   rescue_scatter_sim_bench [trials]   (default 8)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rescue/record/record_format.h"
#include "rs/rs16_erasures.h"

namespace {

constexpr uint32_t SECTOR = 4096;
constexpr int PERCENT = 7;

using Pattern = std::vector<uint8_t>;  // per data sector: lost

Pattern scattered(uint64_t sectors, uint64_t lost, std::mt19937_64& rng)
{
    Pattern p(sectors, 0);
    std::vector<uint32_t> order(sectors);
    for (uint64_t i = 0; i < sectors; ++i)
        order[i] = static_cast<uint32_t>(i);
    for (uint64_t i = 0; i < lost; ++i) {
        const uint64_t j = i + rng() % (sectors - i);
        std::swap(order[i], order[j]);
        p[order[i]] = 1;
    }
    return p;
}

Pattern stretch(uint64_t sectors, uint64_t lost, std::mt19937_64& rng)
{
    Pattern p(sectors, 0);
    const uint64_t start = lost >= sectors ? 0 : rng() % (sectors - lost + 1);
    for (uint64_t i = start; i < start + lost && i < sectors; ++i)
        p[i] = 1;
    return p;
}

struct Rows {
    uint64_t rows;
    int data_layers;
    // Lost sectors per row of a pattern (data sector d is layer d / R, row d % R).
    std::vector<uint32_t> count(const Pattern& p) const
    {
        std::vector<uint32_t> c(rows, 0);
        for (uint64_t d = 0; d < p.size(); ++d)
            c[d % rows] += p[d];
        return c;
    }
};

// Stripes of the long code: sector d in stripe d % stripes.
struct Long {
    uint32_t stripes = 0;
    std::vector<uint32_t> parity;  // per stripe
    bool valid = false;

    Long(uint64_t sectors, uint64_t parity_total)
    {
        for (uint32_t x = 1; x <= 64 && parity_total >= x; ++x) {
            Rs16Code code;
            const uint64_t k = (sectors + x - 1) / x;
            if (k > 65536 || !rs16_code(static_cast<uint32_t>(k), static_cast<uint32_t>((parity_total + x - 1) / x), &code))
                continue;
            stripes = x;
            for (uint32_t s = 0; s < x; ++s)
                parity.push_back(static_cast<uint32_t>(parity_total / x + (s < parity_total % x ? 1 : 0)));
            valid = true;
            return;
        }
    }
    bool repairs(const Pattern& p) const
    {
        std::vector<uint32_t> lost(stripes, 0);
        for (uint64_t d = 0; d < p.size(); ++d)
            lost[d % stripes] += p[d];
        for (uint32_t s = 0; s < stripes; ++s)
            if (lost[s] > parity[s])
                return false;
        return true;
    }
};

struct Archive {
    const char* name;
    uint64_t length;
    RecordGeometry g;
    uint64_t sectors = 0;
    uint64_t budget = 0;      // frames of today's record, checksums included
    uint64_t crc_frames = 0;  // frames a flat list of sector CRCs takes
};

struct Design {
    std::string name;
    std::string detail;
    // Whether a pattern of lost data sectors is repaired.
    std::function<bool(const Pattern&)> repairs;
    // Expected codewords defeated by bit errors at rate b (negative: every
    // sector fails its checksum and the code has no way to correct errors).
    std::function<double(double)> bit_failures;
};

double binomial_tail(int n, double q, int t)  // P(X > t), X ~ Bin(n, q)
{
    // Summed upwards from t + 1 in logarithms: (1 - q)^n underflows for the
    // long code's codewords.
    double tail = 0;
    for (int i = t + 1; i <= n; ++i) {
        const double log_p = std::lgamma(n + 1.0) - std::lgamma(i + 1.0) - std::lgamma(n - i + 1.0) +
                             i * std::log(q) + (n - i) * std::log1p(-q);
        const double p = std::exp(log_p);
        tail += p;
        if (i > n * q && p < tail * 1e-17)
            break;
    }
    return tail;
}

double row_bit_failures(const Archive& a, int n, int parity, double b)
{
    const double q = 1 - std::pow(1 - b, 8);
    return binomial_tail(n, q, parity / 2) * static_cast<double>(a.g.rows) * SECTOR;
}

std::vector<Design> designs(const Archive& a)
{
    std::vector<Design> out;
    const RecordGeometry& g = a.g;
    const Rows rows{g.rows, g.data_layers};
    const int m = g.parity_layers;
    const int n = g.codeword_length();

    out.push_back({"rows", "k " + std::to_string(g.data_layers) + ", m " + std::to_string(m) + ", R " +
                               std::to_string(g.rows),
                   [rows, m](const Pattern& p) {
                       for (uint32_t c : rows.count(p))
                           if (c > static_cast<uint32_t>(m))
                               return false;
                       return true;
                   },
                   [a, n, m](double b) { return row_bit_failures(a, n, m, b); }});

    {
        // Columns over each data layer's R sectors with m2 parity each; the
        // rows keep m1 = m / 2.
        const int m1 = m / 2;
        const uint64_t left = a.budget - static_cast<uint64_t>(g.check_layers + m1) * g.rows;
        const uint64_t m2 = left / static_cast<uint64_t>(g.data_layers);
        const uint64_t rcount = g.rows;
        const int k = g.data_layers;
        out.push_back({"product", "rows m " + std::to_string(m1) + ", columns of " + std::to_string(rcount) + " + " +
                                      std::to_string(m2),
                       [rcount, k, m1, m2](const Pattern& p) {
                           std::vector<uint8_t> lost(rcount * k, 0);  // (row, layer)
                           for (uint64_t d = 0; d < p.size(); ++d)
                               lost[(d % rcount) * k + d / rcount] = p[d];
                           bool progress = true;
                           while (progress) {
                               progress = false;
                               for (uint64_t r = 0; r < rcount; ++r) {
                                   int c = 0;
                                   for (int l = 0; l < k; ++l)
                                       c += lost[r * k + l];
                                   if (c > 0 && c <= m1) {
                                       for (int l = 0; l < k; ++l)
                                           lost[r * k + l] = 0;
                                       progress = true;
                                   }
                               }
                               for (int l = 0; l < k; ++l) {
                                   uint64_t c = 0;
                                   for (uint64_t r = 0; r < rcount; ++r)
                                       c += lost[r * k + l];
                                   if (c > 0 && c <= m2) {
                                       for (uint64_t r = 0; r < rcount; ++r)
                                           lost[r * k + l] = 0;
                                       progress = true;
                                   }
                               }
                           }
                           return std::count(lost.begin(), lost.end(), 1) == 0;
                       },
                       [a, n, m, m1](double b) { return row_bit_failures(a, n - m + m1, m1, b); }});
    }

    const uint64_t long_parity = a.budget - a.crc_frames;
    const Long whole(a.sectors, long_parity);
    out.push_back({"long", std::to_string(long_parity) + " parity in " + std::to_string(whole.stripes) + " stripe(s)",
                   [whole](const Pattern& p) { return whole.repairs(p); }, [](double) { return -1.0; }});
    // The same code given an errors-and-erasures decoder (not built): each
    // of a stripe's S / 2 symbol columns corrects half its parity in errors.
    out.push_back({"long+err", "as long, decoded for errors too",
                   [whole](const Pattern& p) { return whole.repairs(p); },
                   [whole, a](double b) {
                       const double q = 1 - std::pow(1 - b, 16);
                       double f = 0;
                       for (uint32_t s = 0; s < whole.stripes; ++s) {
                           const int n = static_cast<int>(a.sectors / whole.stripes + whole.parity[s]);
                           f += binomial_tail(n, q, static_cast<int>(whole.parity[s] / 2)) * (SECTOR / 2);
                       }
                       return f;
                   }});

    for (int m_r : {m / 2, 3 * m / 4}) {
        const uint64_t used = static_cast<uint64_t>(g.check_layers + m_r) * g.rows;
        const uint64_t rest = a.budget > used ? a.budget - used : 0;
        const Long tail(a.sectors, rest);
        out.push_back({"split", "rows m " + std::to_string(m_r) + ", long " + std::to_string(rest) + " in " +
                                    std::to_string(tail.stripes),
                       [rows, m_r, tail](const Pattern& p) {
                           const std::vector<uint32_t> c = rows.count(p);
                           Pattern left(p.size(), 0);
                           for (uint64_t d = 0; d < p.size(); ++d)
                               left[d] = p[d] && c[d % rows.rows] > static_cast<uint32_t>(m_r);
                           return tail.valid && tail.repairs(left);
                       },
                       [a, n, m, m_r](double b) { return row_bit_failures(a, n - m + m_r, m_r, b); }});
    }
    return out;
}

// The largest loss, in steps of 1/8 %, that every trial survives.
double largest(const Archive& a, const Design& d, bool is_stretch, int trials)
{
    double best = 0;
    for (int step = 1; step <= 120; ++step) {
        const double f = step / 800.0;
        const uint64_t lost = static_cast<uint64_t>(std::llround(f * static_cast<double>(a.sectors)));
        bool all = true;
        for (int t = 0; t < trials && all; ++t) {
            std::mt19937_64 rng(1000 * step + t);
            all = d.repairs(is_stretch ? stretch(a.sectors, lost, rng) : scattered(a.sectors, lost, rng));
        }
        if (!all)
            break;
        best = f;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    const int trials = argc > 1 ? std::atoi(argv[1]) : 8;
    std::printf("record share %d%%, sectors of %u bytes, %d seeded trials per step; loss in %% of the archive's sectors\n\n",
                PERCENT, SECTOR, trials);
    std::printf("%-8s %-8s %-40s %10s %10s %14s %14s\n", "archive", "design", "layout", "scattered", "stretch",
                "bits 5e-4", "bits 1e-3");
    for (auto [name, length] : {std::pair<const char*, uint64_t>{"4 MiB", 4ull << 20}, {"64 MiB", 64ull << 20},
                                {"1 GiB", 1ull << 30}}) {
        Archive a{name, length, choose_geometry(length, SECTOR, PERCENT)};
        a.sectors = a.g.data_sectors();
        a.budget = a.g.frames();
        a.crc_frames = (4 * a.sectors + SECTOR - 1) / SECTOR;
        for (const Design& d : designs(a)) {
            const double s = largest(a, d, false, trials);
            const double r = largest(a, d, true, trials);
            char bits[2][32];
            const double rates[2] = {5e-4, 1e-3};
            for (int i = 0; i < 2; ++i) {
                const double f = d.bit_failures(rates[i]);
                if (f < 0)
                    std::snprintf(bits[i], sizeof bits[i], "all sectors");
                else
                    std::snprintf(bits[i], sizeof bits[i], "%.3g", f);
            }
            std::printf("%-8s %-8s %-40s %9.2f%% %9.2f%% %14s %14s\n", name, d.name.c_str(), d.detail.c_str(),
                        100 * s, 100 * r, bits[0], bits[1]);
        }
        std::printf("\n");
    }
    std::printf("bits: expected codewords that bit errors at that rate (archive only) leave wrong;\n"
                "\"all sectors\": an erasure-only code, which every sector's failed checksum defeats.\n");
    return 0;
}
