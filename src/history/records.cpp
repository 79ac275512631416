/*
 * Writes file history rows and converts their change data to and from JSON. A change is a variant
 * whose index drives everything: it picks the "kind" tag, gives the stored change type when raised
 * by one, and on reading selects the decoder for the payload. Recording serialises the change,
 * chooses the INSERT that matches the optional columns present and binds in that statement's
 * column order. Both directions walk the same field descriptions, so a payload's fields are not
 * listed here.
 */
#include "history/records.hpp"

#include <array>
#include <charconv>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "db/sql.hpp"
#include "json/parse.hpp"

namespace quilta::history {
namespace {

const log::Logger logger("quilta_desktop_lib::history");

// The order must match the alternatives of ChangeData, since a tag's position is used as the
// variant index both when writing and when reading.
constexpr std::array<std::string_view, 8> kKindTags = {"created", "deleted", "renamed", "moved", "renamed_and_moved",
                                                       "upload_completed", "download_completed", "conflict_resolved"};
// Ordered by ChangeType, whose values start at 1, so entry 0 names value 1.
constexpr std::array<std::string_view, 8> kChangeTypeNames = {"Created", "Deleted", "Renamed", "Moved", "RenamedAndMoved",
                                                              "UploadCompleted", "DownloadCompleted", "ConflictResolved"};

void append_text(std::string& out, std::string_view text) {
    if (base::is_valid_utf8(text)) json::append_json_string(out, text);
    else json::append_json_string(out, base::sanitize_utf8(text));
}

// Chooses the JSON form from the member's type at compile time and calls itself for the contents
// of optionals and vectors. An absent optional is written as null and its field is kept.
template <class M>
void append_value(std::string& out, const M& value) {
    if constexpr (std::is_same_v<M, std::string>) {
        append_text(out, value);
    } else if constexpr (json::detail::is_optional<M>::value) {
        if (value) append_value(out, *value);
        else out += "null";
    } else if constexpr (json::detail::is_vector<M>::value) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ',';
            append_value(out, value[i]);
        }
        out += ']';
    } else if constexpr (std::is_integral_v<M>) {
        // The longest 64-bit integer takes 20 characters with its sign, so the conversion always
        // fits and its error code needs no check.
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
        out.append(buf, end);
    } else {
        // The enumerations: always one of their listed texts.
        for (const auto& v : json::description<M>().variants) {
            if (v.value == value) {
                out += '"';
                out += v.name;
                out += '"';
                return;
            }
        }
        // A value outside the listed ones still has to leave something after the colon, or the
        // object would not be valid JSON.
        out += "null";
    }
}

// Every field starts with a comma, so the caller must already have written a member into the
// object; write_change_data does so with "kind".
template <class T>
void append_payload(std::string& out, const T& payload) {
    std::apply(
        [&](const auto&... f) {
            ((out += ",\"", out += f.name, out += "\":", append_value(out, payload.*(f.member))), ...);
        },
        json::description<T>().fields);
}

// The INSERT of every combination of present optional columns, indexed by a bit per column
// (server_id, workspace_id, share_id, current_path); each is a cached statement of the connection.
const std::string& insert_sql(unsigned present) {
    // Built once, on the first call; the initialisation of a local static is thread-safe, and the
    // texts are only read afterwards.
    static const auto texts = [] {
        std::array<std::string, 16> out;
        for (unsigned mask = 0; mask < 16; ++mask) {
            std::string columns = "node_kind, local_id";
            const auto add = [&](unsigned bit, const char* name) {
                if (mask & bit) columns += std::string(", ") + name;
            };
            add(1, "server_id");
            add(2, "workspace_id");
            add(4, "share_id");
            columns += ", change_type, origin, change_data";
            add(8, "current_path");
            columns += ", created";
            std::string values = "?";
            // One placeholder per comma plus the first keeps the counts equal: mask 0 has six
            // columns, five commas and six placeholders, and mask 9 has eight columns.
            for (std::size_t i = 0; i < columns.size(); ++i)
                if (columns[i] == ',') values += ", ?";
            out[mask] = "INSERT INTO file_history (" + columns + ") VALUES (" + values + ")";
        }
        return out;
    }();
    // `present` must be below 16, as the index is not checked.
    return texts[present];
}

}  // namespace

std::string_view change_type_name(ChangeType type) {
    // A value of 0 wraps round to the largest size_t, so the one bounds check rejects it along
    // with values that are too high.
    const auto i = static_cast<std::size_t>(type) - 1;
    return i < kChangeTypeNames.size() ? kChangeTypeNames[i] : std::string_view("Unknown");
}

// Relies on ChangeType listing the changes in the variant's order from 1: a rename is alternative
// 2 and becomes 3.
ChangeType change_type_of(const ChangeData& change) { return static_cast<ChangeType>(change.index() + 1); }

std::string write_change_data(const ChangeData& change) {
    std::string out = "{\"kind\":\"";
    out += kKindTags[change.index()];
    out += '"';
    std::visit([&](const auto& payload) { append_payload(out, payload); }, change);
    out += '}';
    return out;
}

// A failure is logged and not returned, so the caller carries on without the history row.
void record_file_history(db::DbConnection& conn, const HistoryTarget& target, Origin origin, const ChangeData& change,
                         db::WallTime now) {
    // Taken outside the guarded block because the warning below needs it too.
    const auto type = change_type_of(change);
    auto written = db::db_try([&] {
        const auto data = write_change_data(change);
        const auto created = db::micros_z(now);
        // The bits must be those insert_sql tests: server_id with share_id gives 1 | 4 = 5.
        const unsigned present = (target.server_id ? 1u : 0u) | (target.workspace_id ? 2u : 0u) |
                                 (target.share_id ? 4u : 0u) | (target.current_path ? 8u : 0u);
        auto s = conn.prepare(insert_sql(present));
        // `i` advances only for values that are bound, so absent columns leave no gap. The order
        // has to follow insert_sql, where current_path comes after change_data and not beside the
        // other optional columns.
        int i = 1;
        s->bind(i++, target.is_folder ? "folder" : "file");
        s->bind(i++, target.local_id);
        for (const auto* v : {&target.server_id, &target.workspace_id, &target.share_id})
            if (*v) s->bind(i++, **v);
        s->bind(i++, static_cast<int>(type));
        s->bind(i++, static_cast<int>(origin));
        s->bind(i++, data);
        if (target.current_path) {
            if (base::is_valid_utf8(*target.current_path)) s->bind(i++, *target.current_path);
            else s->bind(i++, base::sanitize_utf8(*target.current_path));
        }
        s->bind(i++, created);
        s->exec();
    });
    if (!written)
        logger.warn("Failed to record file history", {{"error", written.error().message},
                                                      {"local_id", target.local_id},
                                                      {"change_type", std::string(change_type_name(type))}});
}

tl::expected<ChangeData, std::string> parse_change_data(std::string_view text) {
    auto value = json::parse_in_text_order(text);
    if (!value) return tl::unexpected(std::move(value.error().message));
    // Yields the tag's position in kKindTags, or an error if it cannot be read as one of them.
    auto kind = json::read_tag(*value, "kind", std::span<const std::string_view>(kKindTags), "internally tagged enum ChangeData");
    if (!kind) return tl::unexpected(std::move(kind.error().message));
    // Builds the alternative at the tag's index from the same object; the payload skips "kind".
    using Reader = tl::expected<ChangeData, std::string> (*)(const json::OrderedJson&);
    // The unary plus turns each captureless lambda into a plain function pointer, so that decoders
    // for different payload types fit one array. For "moved" the index is 3, and entry 3 decodes
    // alternative 3.
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, sizeof...(I)>{+[](const json::OrderedJson& v) -> tl::expected<ChangeData, std::string> {
            auto payload = json::decode<std::variant_alternative_t<I, ChangeData>>(v);
            if (!payload) return tl::unexpected(std::move(payload.error().message));
            return ChangeData(std::in_place_index<I>, std::move(*payload));
        }...};
    }(std::make_index_sequence<std::variant_size_v<ChangeData>>{});
    return readers[*kind](*value);
}

// Counts code points, not bytes, and returns a view into the caller's text, which must outlive it.
// Thirteen two-byte characters are cut at byte 24; a text of twelve or fewer comes back whole.
std::string_view truncate_to_12_chars(std::string_view text) {
    std::size_t chars = 0;
    // The count goes up only at a byte that starts a character, so the cut falls where the
    // thirteenth begins and never inside one.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == 12) return text.substr(0, i);
    }
    return text;
}

}  // namespace quilta::history
