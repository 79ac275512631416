// The service's answers: the body is parsed as the client parses it (last member wins, and in text
// order for the records read with repeated members refused), then read as each record the
// program takes from an answer. The first byte picks the record, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/parse.hpp"
#include "quilta/api/endpoints/account.hpp"
#include "quilta/api/endpoints/upload.hpp"
#include "quilta/api/response.hpp"
#include "quilta/records/content.hpp"
#include "quilta/records/listing.hpp"
#include "quilta/storage/operations.hpp"

namespace {

using namespace quilta;

template <class T>
void read_as(std::string_view text, const json::Json& value) {
    (void)json::decode<T>(value);
    (void)json::decode_text<T>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    (void)json::parse_strict(text);
    auto value = json::parse(text);
    if (!value) return 0;
    switch (data[0] % 10) {
        case 0: (void)records::decode_paged_nodes(*value); break;
        case 1: read_as<records::CreateUploadResponse>(text, *value); break;
        case 2: read_as<api::UploadStatusResponse>(text, *value); break;
        case 3: read_as<api::CreditUsageResponse>(text, *value); break;
        case 4: read_as<api::UserDetails>(text, *value); break;
        case 5: read_as<std::vector<api::Organization>>(text, *value); break;
        case 6: read_as<api::UploadLimitsData>(text, *value); break;
        case 7: read_as<storage::CreateFolderResponse>(text, *value); break;
        case 8: read_as<storage::AddFileResponseData>(text, *value); break;
        default:
            read_as<api::ApiErrorResponse>(text, *value);
            read_as<api::ApiResponseResult>(text, *value);
            break;
    }
    return 0;
}
