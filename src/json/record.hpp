// Record decoding and encoding with the JSON reader's standard messages.
//
// A record declares its members once; decoding and encoding both follow that list:
//
//     struct Pagination {
//         bool has_more = false;
//         std::optional<std::string> next_cursor;   // absent or null gives none
//         std::int32_t page_size = 0;
//
//         static auto describe() {
//             using namespace quilta::json;
//             return record("Pagination",                       // "struct Pagination" in messages
//                           field("has_more", &Pagination::has_more),
//                           field("next_cursor", &Pagination::next_cursor),
//                           field("page_size", &Pagination::page_size).lenient());
//         }
//     };
//
//     quilta::json::Decoded<Pagination> p = quilta::json::decode<Pagination>(parsed);  // from a value
//     auto q = quilta::json::decode_text<Pagination>(R"({"has_more":true,"page_size":"5"})");  // parse.hpp
//     if (!p) log(p.error().message);      // e.g. "missing field `has_more`"
//     std::string text = quilta::json::to_text(*p);   // {"has_more":true,"next_cursor":null,"page_size":5}
//
// An enum (or a type one cannot edit) is declared by a free function next to it:
//     inline auto describe_json(quilta::json::type_tag<Kind>) {
//         return quilta::json::enumeration(variant("file", Kind::File), variant("folder", Kind::Folder));
//     }
//
// Enums with data and internally tagged enums read their tag with read_tag / read_external_tag
// and decode the rest as the variant's record; custom(decode, encode) plugs such a reading in.
//
// Decoding rules (those of the reader the service and the stored records were written for):
// - An object's members are visited in the order the value holds them (a parsed Json value holds
//   them in ascending byte order of the keys, a repeated key keeps its last value); keys the record
//   does not name are skipped unexamined; the first member that fails ends the decoding. Only after
//   the walk are absent members checked, in declaration order: the first required one gives
//   "missing field `x`". So a malformed member is reported before any missing one.
// - A text decoded with decode_text keeps the text's order and repeated keys; a known key given
//   twice fails with "duplicate field `x`", an unknown one is skipped.
// - A record may also arrive as a positional array of its members in declaration order: a short
//   array fails with "invalid length N, expected struct X with M elements" (a defaulted member at
//   the end takes its default instead), a long one with "invalid length L, expected fewer elements
//   in array". Any other value fails with "invalid type: ..., expected struct X".
// - std::optional members: absent or null give none (.required() makes absence an error).
//   .or_default() / .or_value(v): absent gives that value. .lenient(): integers and floats also
//   accept a string holding one. .with(fn): the member's value goes through fn(const Json&), which
//   returns Decoded<Member>. .skip_if_none(): encoding leaves out a none member.
// - Members of type bool, std::string, integers of every width (range-checked, named "i32", "u64",
//   ...), double, std::optional, std::vector ("a sequence"), std::map<std::string, T> ("a map"),
//   Json (any value, kept unchanged), nested records and enums declared with enumeration().
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "json/messages.hpp"

namespace quilta::json {

struct DecodeError {
    std::string message;
    bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = tl::expected<T, DecodeError>;

inline tl::unexpected<DecodeError> decode_failure(std::string message) {
    return tl::unexpected<DecodeError>(DecodeError{std::move(message)});
}

// ---------------------------------------------------------------------------------------------
// Integers and lenient readers

template <class I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

template <class I>
concept Integer = std::is_integral_v<I> && !std::is_same_v<I, bool>;

inline constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kTooSmall = "number too small to fit in target type";
inline constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
inline constexpr std::string_view kInvalidFloat = "invalid float literal";

// A decimal integer text: one optional sign ("-" only for signed types), then digits only.
template <Integer I>
Decoded<I> parse_integer(std::string_view text) {
    if (text.empty()) return decode_failure(std::string(kEmptyInteger));
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+' || (std::is_signed_v<I> && text[0] == '-')) {
        if (text.size() == 1) return decode_failure(std::string(kInvalidDigit));
        negative = text[0] == '-';
        i = 1;
    }
    I value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return decode_failure(std::string(kInvalidDigit));
        const int digit = c - '0';
        if (negative) {
            if (value < (std::numeric_limits<I>::min() + digit) / 10) return decode_failure(std::string(kTooSmall));
            value = static_cast<I>(value * 10 - digit);
        } else {
            if (value > (std::numeric_limits<I>::max() - digit) / 10) return decode_failure(std::string(kTooLarge));
            value = static_cast<I>(value * 10 + digit);
        }
    }
    return value;
}

// A decimal float text as the standard float parser reads it: sign, digits with an optional
// fraction and exponent, or inf / infinity / nan in any case. No surrounding blanks.
Decoded<double> parse_float(std::string_view text);

// A JSON integer within the range of I.
template <Integer I, JsonValue J>
Decoded<I> read_integer(const J& v) {
    constexpr auto name = integer_name<I>();
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        if (std::in_range<I>(u)) return static_cast<I>(u);
        return decode_failure(invalid_value(describe_integer(u), name));
    }
    if (v.is_number_integer()) {
        const auto s = v.template get<std::int64_t>();
        if (std::in_range<I>(s)) return static_cast<I>(s);
        return decode_failure(invalid_value(describe_integer(s), name));
    }
    return decode_failure(invalid_type(v, name));
}

// A JSON number, or a string holding a decimal integer.
template <Integer I, JsonValue J>
Decoded<I> lenient_integer(const J& v) {
    if (v.is_number()) return read_integer<I>(v);
    if (v.is_string()) return parse_integer<I>(v.template get_ref<const std::string&>());
    return decode_failure(fmt::format("expected number or string, got: {}", compact_text(v)));
}

// The same, where null (and an absent member) gives none.
template <Integer I, JsonValue J>
Decoded<std::optional<I>> lenient_optional_integer(const J& v) {
    if (v.is_null()) return std::optional<I>();
    if (!v.is_number() && !v.is_string())
        return decode_failure(fmt::format("expected number, string, or null, got: {}", compact_text(v)));
    return lenient_integer<I>(v).map([](I x) { return std::optional<I>(x); });
}

// A JSON number (an integer is converted), or a string holding a float.
template <JsonValue J>
Decoded<double> lenient_float(const J& v) {
    if (v.is_number()) return v.template get<double>();
    if (v.is_string()) return parse_float(v.template get_ref<const std::string&>());
    return decode_failure(fmt::format("expected number or string, got: {}", compact_text(v)));
}

// A colour as the service sends it in several forms; never fails: null gives none, a string
// itself, an object its string member "color", any other value its compact JSON text.
Decoded<std::optional<std::string>> lenient_color(const Json& v);

// ---------------------------------------------------------------------------------------------
// Declarations

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A> struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
struct NoReader {};
struct LenientReader {};
enum FieldFlags : unsigned { kDefaulted = 1, kRequired = 2, kSkipIfNone = 4 };
}  // namespace detail

template <class T, class M, class Reader = detail::NoReader>
struct Field {
    using Record = T;
    using Member = M;

    std::string_view name;
    M T::*member;
    unsigned flags = 0;
    std::optional<M> default_value{};
    Reader reader{};

    // Absent gives M{} (or the given value), also at the end of a positional array.
    Field or_default() const { return with_flag(detail::kDefaulted); }
    Field or_value(M value) const {
        Field f = with_flag(detail::kDefaulted);
        f.default_value = std::move(value);
        return f;
    }
    // An absent optional member fails with "missing field"; null still gives none.
    Field required() const { return with_flag(detail::kRequired); }
    Field skip_if_none() const { return with_flag(detail::kSkipIfNone); }
    Field<T, M, detail::LenientReader> lenient() const { return with(detail::LenientReader{}); }
    // fn(const Json&) -> Decoded<M>
    template <class F>
    Field<T, M, F> with(F fn) const {
        return Field<T, M, F>{name, member, flags, default_value, std::move(fn)};
    }

private:
    Field with_flag(unsigned flag) const {
        Field f = *this;
        f.flags |= flag;
        return f;
    }
};

template <class T, class M>
Field<T, M> field(std::string_view name, M T::*member) {
    return Field<T, M>{name, member};
}

template <class T, class... Fs>
struct RecordDesc {
    static constexpr std::size_t size = sizeof...(Fs);
    std::tuple<Fs...> fields;
    std::array<std::string_view, size> names;
    std::string expecting;         // "struct Name"
    std::string expecting_length;  // "struct Name with N elements"

    // Messages name the record with another text, e.g. "struct variant State::Retrying".
    RecordDesc named(std::string_view text) const {
        RecordDesc d = *this;
        d.expecting = std::string(text);
        d.expecting_length = fmt::format("{} with {} elements", text, size);
        return d;
    }
};

// record("Name", field(...), ...): the record type comes from the member pointers.
template <class F0, class... Fs>
RecordDesc<typename F0::Record, F0, Fs...> record(std::string_view name, F0 f0, Fs... fs) {
    using T = typename F0::Record;
    static_assert((std::is_same_v<T, typename Fs::Record> && ...), "fields of one record");
    RecordDesc<T, F0, Fs...> d{{f0, fs...}, {f0.name, fs.name...}, {}, {}};
    return d.named(fmt::format("struct {}", name));
}

template <class E>
struct Variant {
    std::string_view name;
    E value;
};

template <class E>
Variant<E> variant(std::string_view name, E value) {
    return {name, value};
}

// An enum written as the text of its variant (externally tagged, variants without data).
template <class E, std::size_t N>
struct EnumDesc {
    std::array<Variant<E>, N> variants;
    std::array<std::string_view, N> names;
};

template <class E, class... Vs>
EnumDesc<E, 1 + sizeof...(Vs)> enumeration(Variant<E> v0, Vs... vs) {
    return {{v0, vs...}, {v0.name, vs.name...}};
}

// A type with a hand-written reading (an internally tagged enum, a variant with data): decode is
// callable with a parsed value (write it as a generic lambda, `const auto& v`, or take const Json&)
// and returns Decoded<T>; encode takes the value and returns OrderedJson.
template <class T, class Dec, class Enc>
struct CustomDesc {
    Dec decode;
    Enc encode;
};

template <class T, class Dec, class Enc>
CustomDesc<T, Dec, Enc> custom(Dec decode, Enc encode) {
    return {std::move(decode), std::move(encode)};
}

// Where a type's declaration lives: a static member describe(), or a free function
// describe_json(type_tag<T>) found next to the type (the form enums need).
template <class T>
struct type_tag {};

template <class T>
concept HasMemberDescribe = requires { T::describe(); };
template <class T>
concept HasFreeDescribe = requires { describe_json(type_tag<T>{}); };
template <class T>
concept Described = HasMemberDescribe<T> || HasFreeDescribe<T>;

template <Described T>
const auto& description() {
    if constexpr (HasMemberDescribe<T>) {
        static const auto d = T::describe();
        return d;
    } else {
        static const auto d = describe_json(type_tag<T>{});
        return d;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

// An externally tagged enum value: the bare text of a variant, or an object with one key, the
// variant, whose value is the variant's content. content is null for the bare text.
template <JsonValue J>
struct ExternalTag {
    std::string_view variant;
    const J* content = nullptr;
};

template <JsonValue J>
Decoded<ExternalTag<J>> read_external_tag(const J& value) {
    if (value.is_string()) return ExternalTag<J>{value.template get_ref<const std::string&>(), nullptr};
    if (value.is_object()) {
        if (value.size() != 1) return decode_failure(invalid_value("map", "map with a single key"));
        return ExternalTag<J>{value.begin().key(), &value.begin().value()};
    }
    return decode_failure(invalid_type(value, "string or map"));
}

namespace detail {

template <class T> struct is_record_desc : std::false_type {};
template <class T, class... Fs> struct is_record_desc<RecordDesc<T, Fs...>> : std::true_type {};
template <class T> struct is_custom_desc : std::false_type {};
template <class T, class D, class E> struct is_custom_desc<CustomDesc<T, D, E>> : std::true_type {};

template <class M, JsonValue J>
bool read(const J& v, M& out, std::string& err);

template <class M, JsonValue J>
bool take(Decoded<M>&& r, M& out, std::string& err) {
    if (!r) {
        err = std::move(r.error().message);
        return false;
    }
    out = std::move(*r);
    return true;
}

template <class M, JsonValue J>
bool read_lenient(const J& v, M& out, std::string& err) {
    if constexpr (is_optional<M>::value) {
        using I = typename M::value_type;
        if constexpr (Integer<I>) {
            return take<M, J>(lenient_optional_integer<I>(v), out, err);
        } else {
            static_assert(std::is_floating_point_v<I>, ".lenient() takes integer and float members");
            if (v.is_null()) {
                out.reset();
                return true;
            }
            return take<M, J>(lenient_float(v).map([](double d) { return M(static_cast<I>(d)); }), out, err);
        }
    } else if constexpr (Integer<M>) {
        return take<M, J>(lenient_integer<M>(v), out, err);
    } else {
        static_assert(std::is_floating_point_v<M>, ".lenient() takes integer and float members");
        return take<M, J>(lenient_float(v).map([](double d) { return static_cast<M>(d); }), out, err);
    }
}

// Whether a reader's parameter is a plain Json value (a function, or a lambda that is not generic).
template <class F> struct takes_json : std::false_type {};
template <class R> struct takes_json<R (*)(const Json&)> : std::true_type {};
template <class R> struct takes_json<R (*)(Json)> : std::true_type {};
template <class C, class R> struct takes_json<R (C::*)(const Json&) const> : std::true_type {};
template <class F>
    requires requires { &F::operator(); }
struct takes_json<F> : takes_json<decltype(&F::operator())> {};

template <class F, class M, class J>
bool read_with(const F& fn, const J& v, M& out, std::string& err) {
    // nlohmann would convert an OrderedJson implicitly, keeping the first of a repeated key;
    // to_sorted keeps the last, as a parsed value does.
    if constexpr (!std::is_same_v<J, Json> && takes_json<F>::value) {
        return take<M, J>(fn(to_sorted(v)), out, err);
    } else {
        return take<M, J>(fn(v), out, err);
    }
}

template <class T, class M, class R, JsonValue J>
bool read_field(const Field<T, M, R>& f, const J& v, T& out, std::string& err) {
    M& m = out.*(f.member);
    if constexpr (std::is_same_v<R, LenientReader>) {
        return read_lenient(v, m, err);
    } else if constexpr (std::is_same_v<R, NoReader>) {
        return read(v, m, err);
    } else {
        return read_with(f.reader, v, m, err);
    }
}

// The member was not given (absent key, or past the end of a positional array).
template <class T, class M, class R>
bool fill_absent(const Field<T, M, R>& f, T& out, bool positional) {
    M& m = out.*(f.member);
    if (f.flags & kDefaulted) {
        m = f.default_value ? *f.default_value : M{};
        return true;
    }
    if constexpr (is_optional<M>::value) {
        if (!positional && !(f.flags & kRequired)) {
            m.reset();
            return true;
        }
    }
    return false;
}

template <class T, class... Fs, JsonValue J>
bool read_record(const RecordDesc<T, Fs...>& d, const J& v, T& out, std::string& err) {
    constexpr std::size_t n = sizeof...(Fs);
    if (v.is_object()) {
        std::bitset<n> seen;
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& key = it.key();
            std::size_t idx = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (d.names[i] == key) {
                    idx = i;
                    break;
                }
            }
            if (idx == n) continue;
            if (seen[idx]) {
                err = duplicate_field(key);
                return false;
            }
            seen.set(idx);
            bool ok = true;
            std::size_t i = 0;
            std::apply([&](const auto&... f) { ((i++ == idx ? (ok = read_field(f, *it, out, err), false) : true) && ...); },
                       d.fields);
            if (!ok) return false;
        }
        const auto check_absent = [&](const auto& f, std::size_t i) {
            if (seen[i] || fill_absent(f, out, false)) return true;
            err = missing_field(f.name);
            return false;
        };
        std::size_t i = 0;
        return std::apply([&](const auto&... f) { return (check_absent(f, i++) && ...); }, d.fields);
    }
    if (v.is_array()) {
        const auto read_at = [&](const auto& f, std::size_t i) {
            if (i < v.size()) return read_field(f, v[i], out, err);
            if (fill_absent(f, out, true)) return true;
            err = invalid_length(i, d.expecting_length);
            return false;
        };
        std::size_t i = 0;
        if (!std::apply([&](const auto&... f) { return (read_at(f, i++) && ...); }, d.fields)) return false;
        if (v.size() > n) {
            err = invalid_length(v.size(), "fewer elements in array");
            return false;
        }
        return true;
    }
    err = invalid_type(v, d.expecting);
    return false;
}

template <class E, std::size_t N>
bool lookup_variant(const EnumDesc<E, N>& d, std::string_view name, E& out, std::string& err) {
    for (const auto& var : d.variants) {
        if (var.name == name) {
            out = var.value;
            return true;
        }
    }
    err = unknown_variant(name, std::span<const std::string_view>(d.names));
    return false;
}

template <class E, std::size_t N, JsonValue J>
bool read_enum(const EnumDesc<E, N>& d, const J& v, E& out, std::string& err) {
    auto tag = read_external_tag(v);
    if (!tag) {
        err = std::move(tag.error().message);
        return false;
    }
    if (!lookup_variant(d, tag->variant, out, err)) return false;
    // {"Variant": null} also names a variant without data.
    if (tag->content && !tag->content->is_null()) {
        err = invalid_type(*tag->content, "unit");
        return false;
    }
    return true;
}

template <class M, JsonValue J>
bool read(const J& v, M& out, std::string& err) {
    if constexpr (std::is_same_v<M, bool>) {
        if (!v.is_boolean()) {
            err = invalid_type(v, "a boolean");
            return false;
        }
        out = v.template get<bool>();
        return true;
    } else if constexpr (Integer<M>) {
        return take<M, J>(read_integer<M>(v), out, err);
    } else if constexpr (std::is_floating_point_v<M>) {
        if (!v.is_number()) {
            err = invalid_type(v, sizeof(M) == 4 ? "f32" : "f64");
            return false;
        }
        out = v.template get<M>();
        return true;
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (!v.is_string()) {
            err = invalid_type(v, "a string");
            return false;
        }
        out = v.template get_ref<const std::string&>();
        return true;
    } else if constexpr (std::is_same_v<M, Json> || std::is_same_v<M, OrderedJson>) {
        if constexpr (std::is_same_v<M, J>) out = v;
        else if constexpr (std::is_same_v<M, Json>) out = to_sorted(v);
        else out = to_ordered(v);
        return true;
    } else if constexpr (is_optional<M>::value) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        if (!out) out.emplace();
        return read(v, *out, err);
    } else if constexpr (is_vector<M>::value) {
        if (!v.is_array()) {
            err = invalid_type(v, "a sequence");
            return false;
        }
        out.clear();
        out.reserve(v.size());
        for (const auto& e : v) {
            if (!read(e, out.emplace_back(), err)) return false;
        }
        return true;
    } else if constexpr (is_string_map<M>::value) {
        if (!v.is_object()) {
            err = invalid_type(v, "a map");
            return false;
        }
        out.clear();
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!read(*it, out[it.key()], err)) return false;
        }
        return true;
    } else {
        static_assert(Described<M>, "member type has no JSON reading: give it describe() or use .with(fn)");
        const auto& d = description<M>();
        using D = std::decay_t<decltype(d)>;
        if constexpr (is_record_desc<D>::value) return read_record(d, v, out, err);
        else if constexpr (is_custom_desc<D>::value) return read_with(d.decode, v, out, err);
        else return read_enum(d, v, out, err);
    }
}

}  // namespace detail

// Decodes a parsed value as T (a described record or enum, or any member type listed above).
template <class T, JsonValue J>
Decoded<T> decode(const J& value) {
    T out{};
    std::string err;
    if (!detail::read(value, out, err)) return decode_failure(std::move(err));
    return out;
}

// For hand-written decoders: reads one value into out; on failure returns false and sets error.
template <class M, JsonValue J>
bool decode_into(const J& value, M& out, std::string& error) {
    return detail::read(value, out, error);
}

// The tag member of an internally tagged enum ({"type":"file", ...the variant's members...}):
// returns the index of the tag's variant. Other members stay for the variant's record, which
// skips the tag as an unknown key.
template <JsonValue J>
Decoded<std::size_t> read_tag(const J& value, std::string_view tag, std::span<const std::string_view> variants,
                              std::string_view expecting) {
    if (!value.is_object()) return decode_failure(invalid_type(value, expecting));
    std::optional<std::size_t> found;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() != tag) continue;
        if (found) return decode_failure(duplicate_field(tag));
        if (!it->is_string()) return decode_failure(invalid_type(*it, "variant identifier"));
        const auto& name = it->template get_ref<const std::string&>();
        std::size_t i = 0;
        while (i < variants.size() && variants[i] != name) ++i;
        if (i == variants.size()) return decode_failure(unknown_variant(name, variants));
        found = i;
    }
    if (!found) return decode_failure(missing_field(tag));
    return *found;
}

template <JsonValue J>
Decoded<std::size_t> read_tag(const J& value, std::string_view tag, std::initializer_list<std::string_view> variants,
                              std::string_view expecting) {
    return read_tag(value, tag, std::span<const std::string_view>(variants.begin(), variants.size()), expecting);
}


// ---------------------------------------------------------------------------------------------
// Writing: records in declaration order, enums as their variant's text, none as null.

template <class M>
OrderedJson encode(const M& value);

namespace detail {

template <class T, class... Fs>
OrderedJson write_record(const RecordDesc<T, Fs...>& d, const T& value) {
    OrderedJson out = OrderedJson::object();
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const auto& m = value.*(f.member);
                    if constexpr (is_optional<std::decay_t<decltype(m)>>::value) {
                        if (!m && (f.flags & kSkipIfNone)) return;
                    }
                    out.emplace(std::string(f.name), encode(m));
                }(),
                ...);
        },
        d.fields);
    return out;
}

}  // namespace detail

template <class M>
OrderedJson encode(const M& value) {
    if constexpr (std::is_same_v<M, Json>) {
        return to_ordered(value);
    } else if constexpr (std::is_same_v<M, OrderedJson>) {
        return value;
    } else if constexpr (detail::is_optional<M>::value) {
        return value ? encode(*value) : OrderedJson(nullptr);
    } else if constexpr (detail::is_vector<M>::value) {
        OrderedJson out = OrderedJson::array();
        for (const auto& e : value) out.push_back(encode(e));
        return out;
    } else if constexpr (detail::is_string_map<M>::value) {
        OrderedJson out = OrderedJson::object();
        for (const auto& [k, e] : value) out.emplace(k, encode(e));
        return out;
    } else if constexpr (Described<M>) {
        const auto& d = description<M>();
        using D = std::decay_t<decltype(d)>;
        if constexpr (detail::is_record_desc<D>::value) {
            return detail::write_record(d, value);
        } else if constexpr (detail::is_custom_desc<D>::value) {
            return d.encode(value);
        } else {
            for (const auto& var : d.variants) {
                if (var.value == value) return OrderedJson(std::string(var.name));
            }
            return OrderedJson(nullptr);
        }
    } else {
        return OrderedJson(value);
    }
}

// Compact JSON text (no blanks) of a value written by encode().
template <class M>
std::string to_text(const M& value) {
    return write_compact(encode(value));
}

}  // namespace quilta::json
