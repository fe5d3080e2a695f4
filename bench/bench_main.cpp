// The main of every benchmark program: Google Benchmark's own, except that the process ends 1
// when a benchmark reported an error or none matched the filter, so that a bench that cannot run
// fails whatever runs it instead of printing an error line and ending 0.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

// Hands everything to the display reporter the command line asks for, and notes the errors.
class ErrorNotingReporter : public benchmark::BenchmarkReporter {
public:
    ErrorNotingReporter() : display_(benchmark::CreateDefaultDisplayReporter()) {}

    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.error_occurred) failed_ = true;
        display_->ReportRuns(runs);
    }

    void Finalize() override { display_->Finalize(); }

    bool failed() const { return failed_; }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> display_;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ErrorNotingReporter reporter;
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return ran == 0 || reporter.failed() ? 1 : 0;
}
