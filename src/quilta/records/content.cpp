/*
 * Decides whether the content a local edit started from is still what the service holds.
 * compare_content_state first rules out the cases with nothing to compare, then matches
 * algorithms, then hashes.
 */
#include "quilta/records/content.hpp"

namespace quilta::records {

namespace {
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, independent of the locale.
bool equal_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}
}  // namespace

std::string_view to_string(ContentComparison c) {
    switch (c) {
        case ContentComparison::Same: return "Same";
        case ContentComparison::Differs: return "Differs";
        case ContentComparison::NoBase: return "NoBase";
        case ContentComparison::NoRemoteHash: return "NoRemoteHash";
        case ContentComparison::Incomparable: return "Incomparable";
    }
    return "Incomparable";
}

// The order of checks sets the answer: an empty base hash gives NoBase even if the remote hash is
// missing too. Base "AB12" with "SHA256" against "ab12" with "sha256" is Same; with "md5" on one
// side it is Incomparable, whatever the hashes are.
ContentComparison compare_content_state(std::string_view base_hash, std::string_view base_hash_algo,
                                        const RemoteContentState& remote) {
    if (base_hash.empty()) return ContentComparison::NoBase;
    if (!remote.hash) return ContentComparison::NoRemoteHash;
    if (base_hash_algo.empty() || remote.hash_algo.empty() || !equal_folded(base_hash_algo, remote.hash_algo))
        return ContentComparison::Incomparable;
    if (!equal_folded(*remote.hash, base_hash)) return ContentComparison::Differs;
    return ContentComparison::Same;
}

}  // namespace quilta::records
