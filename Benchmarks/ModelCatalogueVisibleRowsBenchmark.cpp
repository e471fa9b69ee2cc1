// The catalogue table's search, filter and sort over 10,000 generated rows (a tenth of the names
// with a diacritic), each case against copying the rows and a std::stable_sort by name bytes in
// the same run. Prints the best of several rounds and the ratio; the ratio should stay at or
// below 2.5 (folding inside the comparison instead of once per row gives about 4).
// Usage: ModelCatalogueVisibleRowsBenchmark [rounds, default 15]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCataloguePresentation.h"

namespace {

using korvel::ModelCatalogueFilter;
using korvel::ModelCatalogueRow;
using korvel::ModelCatalogueSort;

std::vector<ModelCatalogueRow> generatedRows(std::size_t count) {
    static const char* const families[] = {"Gemma", "Qwen", "Llama", "Mistral", "Phi", "Nemotron", "Granite", "Olmo"};
    std::vector<ModelCatalogueRow> rows;
    rows.reserve(count);
    // The fixed seed gives the same rows in every run, so figures from separate runs can be
    // compared. The step in the loop relies on unsigned 32-bit wraparound.
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        ModelCatalogueRow row;
        row.id = "CM-GEN-" + std::to_string(i);
        row.catalogueIndex = static_cast<std::int64_t>(i);
        // The low three bits of this generator repeat every eight steps and take each value once,
        // so eight consecutive rows draw eight different families.
        std::string family = families[seed % 8];
        // Rows 0, 10, 20 and so on replace the drawn family, which gives 1,000 accented names
        // among 10,000.
        if (i % 10 == 0) family = "G\u00e9mma";
        // The row number at the end makes each name distinct, so the byte sort in main never meets
        // a tie.
        row.name = family + " " + std::to_string((seed >> 8) % 100) + "B Instruct " + std::to_string(i);
        row.publisher = "Korvel Labs";
        row.repository = "korvel-test/" + row.id;
        row.supportedInputLabel = (seed >> 4) % 3 == 0 ? "Text, Images" : "Text";
        // About a fifth of the rows leave the budget unset and about a seventh the context window.
        // Windows run from 4096 << 0 = 4,096 to 4096 << 5 = 131,072 tokens.
        if ((seed >> 12) % 5 != 0) row.minimumInstallBudgetGiB = static_cast<std::int64_t>((seed >> 16) % 64);
        if ((seed >> 20) % 7 != 0) row.contextWindowTokens = static_cast<std::int64_t>(4096) << ((seed >> 24) % 6);
        row.canInstall = (seed >> 6) % 2 == 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

double seconds(const std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const std::vector<ModelCatalogueRow> rows = generatedRows(10000);
    struct Case {
        const char* query;
        ModelCatalogueFilter filter;
        ModelCatalogueSort sort;
    };
    const Case cases[] = {
        {"", ModelCatalogueFilter::all, ModelCatalogueSort::name},
        {"gemma image", ModelCatalogueFilter::canInstall, ModelCatalogueSort::localBudget},
        {"g\u00e9mma", ModelCatalogueFilter::all, ModelCatalogueSort::context},
    };
    bool withinBound = true;
    for (const Case& c : cases) {
        // Both start far above a real time, so the first round replaces them. The minimum is kept
        // because other work on the machine can only lengthen a round.
        double best = 1e9;
        double baseline = 1e9;
        std::size_t kept = 0;
        for (int round = 0; round < rounds; ++round) {
            auto start = std::chrono::steady_clock::now();
            const auto visible = korvel::ModelCataloguePresentation::visibleRows(rows, c.query, c.filter, c.sort);
            best = std::min(best, seconds(start));
            kept = visible.size();

            start = std::chrono::steady_clock::now();
            // The copy is part of the measured time: the sort works in place, and the source rows
            // must keep their order for later rounds and cases.
            std::vector<ModelCatalogueRow> copy = rows;
            std::stable_sort(copy.begin(), copy.end(), [](const ModelCatalogueRow& a, const ModelCatalogueRow& b) { return a.name < b.name; });
            baseline = std::min(baseline, seconds(start));
        }
        const double ratio = best / baseline;
        // One case above the bound keeps this false for the rest of the run. 5 ms against 2 ms
        // gives 2.5 and still passes. The outcome is only printed; the exit status is 0 either
        // way.
        withinBound = withinBound && ratio <= 2.5;
        std::printf("(\"%s\", %s, %s): %zu rows, %.2f ms; copy and byte sort %.2f ms; ratio %.2f\n", c.query,
                    std::string(korvel::rawValue(c.filter)).c_str(), std::string(korvel::rawValue(c.sort)).c_str(), kept, best * 1e3,
                    baseline * 1e3, ratio);
    }
    std::printf(withinBound ? "every ratio at or below 2.5\n" : "a ratio is above 2.5\n");
    return 0;
}
