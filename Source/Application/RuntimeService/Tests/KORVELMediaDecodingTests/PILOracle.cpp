/*
 * Runs the Python reference over a batch of pictures and collects its results. Each public
 * function writes its inputs to a temporary folder, describes them as JSON tasks and hands both to
 * run, which starts the script once for the whole batch. Pixels come back through files, sizes and
 * errors through the script's JSON output.
 */
#include "PILOracle.h"

#include <nlohmann/json.hpp>

#include "KORVELBuildPaths.h"
#include "KORVELTestSupport/Command.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::media::test {

namespace {

// Built from a range, so zero bytes in the data are kept.
std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<OraclePicture> run(const nlohmann::json& tasks, const korvel::test::TemporaryFolder& folder) {
    const std::string script = std::string(KORVEL_MEDIA_TESTS_DIR) + "/Oracles/pil-oracle.py";
    // The distribution's interpreter, whose imaging library comes from its package.
    const auto results = nlohmann::json::parse(
        korvel::test::runCommand("/usr/bin/python3 " + korvel::test::shellQuoted(script), nlohmann::json{{"tasks", tasks}}.dump()));
    std::vector<OraclePicture> pictures;
    // Results are matched to tasks by position: result i belongs to the file out-i, so callers
    // must name their outputs by the same index.
    for (std::size_t i = 0; i < results.size(); ++i) {
        OraclePicture picture;
        if (results[i].contains("error")) {
            // A failed task keeps zero sizes and no pixels, and its output file isn't read. The
            // other pictures still count.
            picture.error = results[i]["error"].get<std::string>();
        } else {
            picture.width = results[i]["width"].get<int>();
            picture.height = results[i]["height"].get<int>();
            const std::string bytes = korvel::test::readFile(folder / ("out-" + std::to_string(i)));
            picture.pixels.assign(bytes.begin(), bytes.end());
        }
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

}  // namespace

std::vector<OraclePicture> referenceDecode(const std::vector<Bytes>& files, bool transpose) {
    // The folder must stay in scope until run has read the output files.
    korvel::test::TemporaryFolder folder;
    nlohmann::json tasks = nlohmann::json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto input = folder / ("in-" + std::to_string(i));
        korvel::test::writeFile(input, text(files[i]));
        tasks.push_back({{"op", "decode"}, {"input", input.string()}, {"output", (folder / ("out-" + std::to_string(i))).string()},
                         {"transpose", transpose}});
    }
    return run(tasks, folder);
}

std::vector<OraclePicture> referenceResize(const std::vector<ResizeCase>& cases) {
    korvel::test::TemporaryFolder folder;
    nlohmann::json tasks = nlohmann::json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto input = folder / ("in-" + std::to_string(i));
        korvel::test::writeFile(input, text(cases[i].rgb));
        // The input is bare RGB without a header, so the script has to be told its size, width
        // first.
        tasks.push_back({{"op", "resize"},
                         {"input", input.string()},
                         {"size", {cases[i].width, cases[i].height}},
                         {"to", {cases[i].toWidth, cases[i].toHeight}},
                         {"output", (folder / ("out-" + std::to_string(i))).string()}});
    }
    return run(tasks, folder);
}

}  // namespace korvel::media::test
