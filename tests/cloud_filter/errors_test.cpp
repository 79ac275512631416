/*
 * Pins the path a provider error takes to the operating system: first its text, then the callback
 * failure it maps to, then the NT status of that failure. The expected values are literals, so a
 * changed wording or code fails the row that names it. Outcome bytes are also read back into
 * failures, and the last test covers what is written when the answer itself is turned down. The
 * tests share no state.
 */
#include "skyvane/errors.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <vector>

namespace quilta::skyvane {
namespace {

using F = CallbackFailure;

TEST(ProviderError, DisplaysAndMapsEachVariant) {
    struct Case {
        ProviderError error;
        std::string message;
        CallbackFailure failure;
        cf::NtStatus status;
    };
    // Different errors may end in one status: not_found, remote_gone and invalid_name all become
    // InvalidRequest, 0xC000CF0B. Blob bytes print in decimal, so {119, 115, 255} reads [119, 115,
    // 255]. The second invalid_name row checks escaping, where a quote, a backslash and a newline
    // each print as two characters.
    const std::vector<Case> cases = {
        {ProviderError::identity_parse({119, 115, 255}), "identity parse failed for blob: [119, 115, 255]",
         F::MetadataCorrupt, 0xC000CF02},
        {ProviderError::identity_parse({}), "identity parse failed for blob: []", F::MetadataCorrupt, 0xC000CF02},
        {ProviderError::db_unavailable(), "DB connection unavailable", F::ProviderNotRunning, 0xC000CF01},
        {ProviderError::db_query(Error("disk I/O error")), "DB query failed: disk I/O error", F::Unsuccessful,
         0xC000CF12},
        {ProviderError::not_found("wsf:9"), "identifier not found: wsf:9", F::InvalidRequest, 0xC000CF0B},
        {ProviderError::download_failed("timed out"), "download failed: timed out", F::NetworkUnavailable,
         0xC000CF11},
        {ProviderError::remote_gone("n1"), "remote node gone: n1", F::InvalidRequest, 0xC000CF0B},
        {ProviderError::cancelled(), "cancelled", F::RequestCanceled, 0xC000CF1B},
        {ProviderError::mutation_failed("conflict"), "mutation failed: conflict", F::Unsuccessful, 0xC000CF12},
        {ProviderError::not_permitted(), "operation not permitted", F::AccessDenied, 0xC000CF18},
        {ProviderError::identity_unreadable("no blob"), "placeholder identity unreadable: no blob", F::Unsuccessful,
         0xC000CF12},
        {ProviderError::invalid_name("a:b", "reserved"), "name \"a:b\" cannot be a path component: reserved",
         F::InvalidRequest, 0xC000CF0B},
        {ProviderError::invalid_name("q\"\\\n", "r"), "name \"q\\\"\\\\\\n\" cannot be a path component: r",
         F::InvalidRequest, 0xC000CF0B},
        {ProviderError::initial_sync_incomplete(), "initial sync not complete", F::Unsuccessful, 0xC000CF12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.error.message(), c.message);
        CallbackFailure failure = provider_error_to_failure(c.error);
        EXPECT_EQ(failure, c.failure);
        // Takes the failure the mapping just returned, not the row's own, so the whole chain from
        // error to status is run.
        EXPECT_EQ(callback_failure_status(failure), c.status);
    }
}

TEST(CallbackFailure, OutcomeBytesAndStatuses) {
    // Every ordinal reads back as its failure with a status of its own.
    std::set<cf::NtStatus> statuses;
    // The set drops duplicates, so two failures sharing a status would leave it smaller than
    // kCallbackFailureCount.
    for (unsigned o = 0; o < kCallbackFailureCount; ++o) {
        auto failure = callback_failure_from_outcome(static_cast<std::uint8_t>(o));
        ASSERT_TRUE(failure.has_value()) << o;
        EXPECT_EQ(static_cast<unsigned>(*failure), o);
        statuses.insert(callback_failure_status(*failure));
    }
    EXPECT_EQ(statuses.size(), kCallbackFailureCount);
    // A byte that is no failure's ordinal gives nullopt, and so does the success byte, which must
    // not read back as a failure.
    EXPECT_EQ(callback_failure_from_outcome(31), std::nullopt);
    EXPECT_EQ(callback_failure_from_outcome(kOutcomeSuccess), std::nullopt);

    struct Case {
        CallbackFailure failure;
        std::string_view name;
        cf::NtStatus status;
    };
    // The high half of a status matters: PropertyBlobChecksumMismatch is 0x8000CF00 and
    // SyncRootMetadataCorrupt is 0xC000CF00, equal in their low 16 bits.
    const std::vector<Case> cases = {
        {F::AccessDenied, "AccessDenied", 0xC000CF18},
        {F::AuthenticationFailed, "AuthenticationFailed", 0xC000CF0F},
        {F::NotSupported, "NotSupported", 0xC000CF0A},
        {F::PropertyBlobChecksumMismatch, "PropertyBlobChecksumMismatch", 0x8000CF00},
        {F::PropertyBlobTooLarge, "PropertyBlobTooLarge", 0x8000CF04},
        {F::TooManyPropertyBlobs, "TooManyPropertyBlobs", 0x8000CF05},
        {F::SyncRootMetadataCorrupt, "SyncRootMetadataCorrupt", 0xC000CF00},
        {F::ValidationFailed, "ValidationFailed", 0xC000CF0E},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(callback_failure_name(c.failure), c.name);
        EXPECT_EQ(callback_failure_status(c.failure), c.status);
    }
}

TEST(ReportRejectedFailure, WritesOneLineOnlyWhenTheAnswerWasRefused) {
    std::ostringstream out;
    report_rejected_failure("fetch_data", cf::CfVoid{}, out);
    EXPECT_EQ(out.str(), "");

    cf::CfVoid refused = cf::cf_fail(cf::hr::kInvalidArg, "The parameter is incorrect.");
    report_rejected_failure("notify_delete", refused, out);
    // The stream still holds whatever the first call wrote, so comparing the whole text also
    // proves that the accepted answer added nothing.
    EXPECT_EQ(out.str(),
              "skyvane: the failure report for `notify_delete` was itself rejected (" + refused.error().text() +
                  "); the operation had already failed, and the OS will re-issue the callback\n");
    // The line expected above is built from the same text(), so it would match even if the message
    // were lost there. This check ties it to the literal.
    EXPECT_NE(refused.error().text().find("The parameter is incorrect."), std::string::npos);
}

}  // namespace
}  // namespace quilta::skyvane
