// The record decoder against plain nlohmann parsing on a 1,000-node listing page. The decoder's
// cost is reported as a ratio to parsing the same text ("ratio" lines after the table).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "json/parse.hpp"
#include "json/record.hpp"

namespace {

using namespace quilta::json;

// Builds one page of listing JSON in memory and times four ways of handling it: parsing alone,
// parsing then decoding, decoding an already parsed value, and decoding straight from the text.
// The structs mirror the page from PagedNodesResponse down to File and Folder, and each describe()
// tells the decoder how to fill its type. The benchmarks all take their input from listing_page(),
// so their times can be compared. RatioReporter stores the times as the library reports them, and
// main divides them by the BM_NlohmannParse time once the runs are over.
struct File {
    std::string id, name, parent, version, created, modified;
    bool restricted = false, dmca = false, locked = false;
    std::optional<Json> lock_info;
    std::int64_t size = 0;
    std::string hash, hash_algo, mimetype, mimecategory;
    std::optional<Json> metadata;

    static auto describe() {
        return record("File", field("id", &File::id), field("name", &File::name), field("parent", &File::parent),
                      field("version", &File::version), field("created", &File::created),
                      field("modified", &File::modified), field("restricted", &File::restricted),
                      field("dmca", &File::dmca), field("locked", &File::locked), field("lock_info", &File::lock_info),
                      field("size", &File::size).lenient(), field("hash", &File::hash),
                      field("hash_algo", &File::hash_algo), field("mimetype", &File::mimetype),
                      field("mimecategory", &File::mimecategory), field("metadata", &File::metadata));
    }
};

struct Folder {
    std::string id, name, parent, version, created, modified;
    bool restricted = false, dmca = false, locked = false;
    std::optional<Json> lock_info;
    // Null in each folder of the page, while share_id holds text such as share-9, so the page
    // exercises an optional both ways.
    std::optional<bool> is_share_root;
    std::optional<std::string> share_id;

    static auto describe() {
        return record("Folder", field("id", &Folder::id), field("name", &Folder::name),
                      field("parent", &Folder::parent), field("version", &Folder::version),
                      field("created", &Folder::created), field("modified", &Folder::modified),
                      field("restricted", &Folder::restricted), field("dmca", &Folder::dmca),
                      field("locked", &Folder::locked), field("lock_info", &Folder::lock_info),
                      field("is_share_root", &Folder::is_share_root), field("share_id", &Folder::share_id));
    }
};

struct Node {
    std::variant<File, Folder> value;
    bool note = false;

    static auto describe() {
        return custom<Node>(
            [](const auto& v) -> Decoded<Node> {
                // The tag is used as an index into this list: 0 for file, 1 for folder, 2 for
                // note. The order of the names must stay in step with the comparisons below. A tag
                // error becomes the node's error.
                auto tag = read_tag(v, "type", {"file", "folder", "note"}, "internally tagged enum Node");
                if (!tag) return tl::unexpected(tag.error());
                // The whole object is decoded again as the chosen record, with its type key still
                // in it. Neither File nor Folder lists that key, so the page decodes only as long
                // as unlisted keys are accepted.
                if (*tag == 1) return decode<Folder>(v).map([](Folder f) { return Node{std::move(f), false}; });
                // A note has the shape of a file: index 2 decodes as File and sets the flag, index
                // 0 leaves it false.
                return decode<File>(v).map([&](File f) { return Node{std::move(f), *tag == 2}; });
            },
            [](const Node&) { return OrderedJson(); });
    }
};

struct NodesContainer {
    std::vector<Node> items;
    static auto describe() { return record("NodesContainer", field("items", &NodesContainer::items)); }
};

struct Pagination {
    bool has_more = false;
    std::optional<std::string> next_cursor;
    std::int32_t page_size = 0;
    static auto describe() {
        return record("Pagination", field("has_more", &Pagination::has_more),
                      field("next_cursor", &Pagination::next_cursor),
                      field("page_size", &Pagination::page_size).lenient());
    }
};

struct PagedNodesResponse {
    NodesContainer nodes;
    Pagination pagination;
    static auto describe() {
        return record("PagedNodesResponse", field("nodes", &PagedNodesResponse::nodes),
                      field("pagination", &PagedNodesResponse::pagination));
    }
};

// The text is built on the first call and kept until the process ends, so the returned reference
// stays valid. The benchmarks call this before their timed loops, which keeps the building out of
// the results.
const std::string& listing_page() {
    static const std::string text = [] {
        std::string items;
        for (int i = 0; i < 1000; ++i) {
            if (!items.empty()) items += ',';
            const auto common = fmt::format(
                R"("id":"node-{0:06}","name":"Quarterly report {0}.pdf","parent":"folder-000042","version":"v{0}",)"
                R"("created":"2024-03-05T06:07:08.123456Z","modified":"2024-03-06T10:11:12.654321Z",)"
                R"("restricted":false,"dmca":false,"locked":{1},"lock_info":null)",
                i, i % 50 == 0 ? "true" : "false");
            // The last digit of i picks the kind: 9 is a folder, 8 a note, anything else a file.
            // The page therefore holds 100 folders, 100 notes and 800 files.
            if (i % 10 == 9) {
                items += fmt::format(R"({{"type":"folder",{},"is_share_root":null,"share_id":"share-{}"}})", common, i);
            } else {
                // Doubled braces are fmt's escape for literal ones. The size is quoted when i is a
                // multiple of 3 and a bare number otherwise: i = 3 gives "3072", i = 4 gives 4096.
                // File's lenient size field has to take both.
                items += fmt::format(
                    R"({{"type":"{}",{},"size":{},"hash":"{:064x}","hash_algo":"sha256",)"
                    R"("mimetype":"application/pdf","mimecategory":"document","metadata":{{"pages":{}}}}})",
                    i % 10 == 8 ? "note" : "file", common, i % 3 == 0 ? fmt::format("\"{}\"", i * 1024) : std::to_string(i * 1024),
                    i * 7919, i % 40);
            }
        }
        return fmt::format(R"({{"result":true,"nodes":{{"items":[{}]}},)"
                           R"("pagination":{{"has_more":true,"page_size":1000,"next_cursor":"cursor-0001000"}}}})",
                           items);
    }();
    return text;
}

void BM_NlohmannParse(benchmark::State& state) {
    const auto& text = listing_page();
    // The parsed value is a temporary, so freeing its tree is timed along with building it.
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);

// The service path: the client parses the body, then the page is decoded from the value.
void BM_ParseAndDecode(benchmark::State& state) {
    const auto& text = listing_page();
    for (auto _ : state) {
        auto page = decode<PagedNodesResponse>(Json::parse(text));
        // A page that fails to decode, or that holds other than 1,000 nodes, marks the run as an
        // error, and RatioReporter then leaves it out.
        if (!page || page->nodes.items.size() != 1000) state.SkipWithError("page did not decode");
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndDecode)->Unit(benchmark::kMicrosecond);

void BM_DecodeParsedValue(benchmark::State& state) {
    // Parsed once before the loop, so only the decoding is timed. The value is const and serves
    // each iteration unchanged.
    const Json value = Json::parse(listing_page());
    for (auto _ : state) benchmark::DoNotOptimize(decode<PagedNodesResponse>(value));
}
BENCHMARK(BM_DecodeParsedValue)->Unit(benchmark::kMicrosecond);

// Stored-record path: our parser in text order (repeated keys kept), then decode.
void BM_DecodeText(benchmark::State& state) {
    const auto& text = listing_page();
    for (auto _ : state) benchmark::DoNotOptimize(decode_text<PagedNodesResponse>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeText)->Unit(benchmark::kMicrosecond);

// Collects each run's time per iteration so main can print the ratios to the reference.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by benchmark name. The values are in the unit each benchmark asks for, here
    // microseconds for all of them; giving one a different unit would distort its ratio.
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Aggregates such as mean and median are skipped, as are failed runs. With
            // repetitions, a later run overwrites an earlier one of the same name.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so anything left over ends the program
    // before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto reference = reporter.seconds.find("BM_NlohmannParse");
    // The reference has no entry when a filter excluded it or its run failed. The ratios are then
    // skipped with exit status 0, and the second test prevents a division by zero.
    if (reference == reporter.seconds.end() || reference->second <= 0) return 0;
    for (const auto& [name, time] : reporter.seconds) {
        if (name != reference->first)
            std::printf("ratio %s / BM_NlohmannParse: %.2f\n", name.c_str(), time / reference->second);
    }
    return 0;
}
