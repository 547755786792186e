// `tarn attention|mlp|layernorm|block --emulate` as users run it: the plan's summary, then how
// far the emulated output lies from the FP32 reference.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs the tarn program with `arguments`; returns its exit status and its interleaved
// standard output and error.
std::pair<int, std::string> run_tarn(const std::vector<std::string>& arguments) {
    std::string command = TARN_COMMAND;
    for (const std::string& argument : arguments) {
        command += " " + argument;
    }
    command += " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, output};
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, read);
    }
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Returns the number after `label` in `output`, or a negative value when it is missing.
double figure_after(const std::string& output, const std::string& label) {
    const std::size_t at = output.find(label);
    if (at == std::string::npos) {
        return -1.0;
    }
    return std::stod(output.substr(at + label.size()));
}

TEST(PlannerEmulateCommand, PrintsTheErrorAgainstTheReference) {
    if (std::string_view(TARN_COMMAND).empty()) {
        GTEST_SKIP() << "the tarn program is not built (TARN_BUILD_TOOLS=OFF)";
    }
    struct Case {
        std::vector<std::string> arguments;
        const char* exchange;
        // Above the binary16 roundings of the result, far below a wrong block's error.
        double largest_absolute_error;
    };
    const Case cases[] = {
        {{"attention", "--emulate", "--sequence-length", "40", "--hidden-size", "144",
          "--attention-heads", "2", "--key-block-rows", "16", "--tile-count", "16"},
         "transfer",
         2e-3},
        {{"mlp", "--emulate", "--layers", "2", "--width", "128", "--batch", "48", "--tile-count",
          "16"},
         "transfer",
         1e-2},
        {{"mlp", "--emulate", "--layers", "1", "--width", "128", "--batch", "48", "--tile-count",
          "4", "--data-type", "f32"},
         "transfer",
         0.0},
        {{"layernorm", "--emulate", "--rows", "40", "--columns", "64", "--row-block-dimension", "8",
          "--tile-count", "5"},
         "transfer",
         1e-2},
        // The block's attention scores reach about 130, which puts its tolerance near 5 (see
        // the format document); a mixed-up parameter gives errors near 70.
        {{"block", "--emulate", "--sequence", "32", "--hidden", "64", "--heads", "4",
          "--feed-forward", "256", "--tile-count", "64", "--layers", "2"},
         "transfer",
         5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const auto [status, output] = run_tarn(c.arguments);
        ASSERT_EQ(status, 0) << output;
        EXPECT_NE(output.find("verification:     clean"), std::string::npos) << output;
        EXPECT_NE(output.find(fmt::format("emulation:        {} exchange", c.exchange)),
                  std::string::npos)
            << output;
        const double error = figure_after(output, "largest absolute error ");
        EXPECT_GE(error, 0.0) << output;
        EXPECT_LE(error, c.largest_absolute_error) << output;
        EXPECT_NE(output.find("elements differ from the reference"), std::string::npos) << output;
    }
}

}  // namespace
