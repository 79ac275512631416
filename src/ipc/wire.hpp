// Compile-time description of the wire types: each record, enumeration and tagged enumeration
// declares its fields or variants once (a traits specialisation); its TypeDescription, its JSON
// form and its decoding from caller arguments are all derived from that one declaration, so the
// generated bindings and the program's JSON cannot drift apart.
//
// Primitive mapping: int8..int64 / uint8..uint32 as themselves, `u64` (unsigned long long) for
// u64 and std::size_t for usize, double for f64, bool, std::string for String, `Unit` for the
// empty tuple (JSON null).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/description.hpp"
#include "runtime/error.hpp"

namespace quilta::ipc {

using Json = nlohmann::ordered_json;

using u64 = unsigned long long;
using usize = std::size_t;
// primitive_kind tells the two apart by type identity and tests u64 first; were they one type, no
// field could be described as Usize. The build stops where std::size_t is unsigned long long, as
// on 64-bit Windows. Where std::uint64_t is unsigned long, as on 64-bit Linux, a field declared
// with it counts as usize.
static_assert(!std::is_same_v<u64, usize>, "u64 and usize must stay distinct C++ types");

// The unit value: described as the empty tuple, written as JSON null.
struct Unit {
    bool operator==(const Unit&) const = default;
};

inline constexpr std::string_view kRecordsFile = "src/ipc/records.hpp";

// Ties a wire name to a pointer to member, so describe_fields, encode_fields and decode_fields all
// walk the same tuple. The aliases let generic code recover the member's type without an object at
// hand.
template <class C, class M>
struct FieldDef {
    using owner_type = C;
    using member_type = M;
    // Views, not copies: name and docs must point at text that outlives the definition, such as
    // string literals.
    std::string_view name;
    M C::*member;
    std::string_view docs;
    // Goes into the description only. Whether a missing key is accepted while decoding depends on
    // the member being a std::optional, not on this flag.
    bool may_be_missing;
};
template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view name, M C::*member, std::string_view docs = {},
                               bool may_be_missing = false) {
    return {name, member, docs, may_be_missing};
}

template <class E>
struct UnitVariant {
    E value;
    std::string_view name;
    std::string_view docs;
};

// Specialise one of these per wire type:
//   RecordTraits<T>:  name, module, docs, line, static constexpr auto fields() -> tuple of FieldDef
//   EnumTraits<E>:    name, module, docs, line, static constexpr auto variants() -> array of UnitVariant
//   TaggedTraits<T>:  name, module, docs, line; T holds `value`, a std::variant of alternatives,
//                     each with AltTraits<A>: name, docs, fields() (an empty tuple for a unit variant)
template <class T> struct RecordTraits;
template <class T> struct EnumTraits;
template <class T> struct TaggedTraits;
template <class A> struct AltTraits;

// The primary templates above are declared without a definition, so for a type with no
// specialisation the requires expression is simply false and the if constexpr chains below move on
// to their next branch.
template <class T> concept WireRecord = requires { RecordTraits<T>::fields(); };
template <class T> concept WireEnum = requires { EnumTraits<T>::variants(); };
template <class T> concept WireTagged = requires { TaggedTraits<T>::name; };

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
constexpr std::optional<PrimitiveKind> primitive_kind() {
    if constexpr (std::is_same_v<T, bool>) return PrimitiveKind::Bool;
    else if constexpr (std::is_same_v<T, std::int8_t>) return PrimitiveKind::I8;
    else if constexpr (std::is_same_v<T, std::int16_t>) return PrimitiveKind::I16;
    else if constexpr (std::is_same_v<T, std::int32_t>) return PrimitiveKind::I32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return PrimitiveKind::I64;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return PrimitiveKind::U8;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return PrimitiveKind::U16;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return PrimitiveKind::U32;
    else if constexpr (std::is_same_v<T, u64>) return PrimitiveKind::U64;
    else if constexpr (std::is_same_v<T, usize>) return PrimitiveKind::Usize;
    else if constexpr (std::is_same_v<T, double>) return PrimitiveKind::F64;
    else if constexpr (std::is_same_v<T, float>) return PrimitiveKind::F32;
    else if constexpr (std::is_same_v<T, std::string>) return PrimitiveKind::String;
    else return std::nullopt;
}

// The identity rests on module and name alone: module "a" and name "B" give the key "a::B". Two
// types that share both would share an identity, and describe would register only the first.
template <class Traits>
TypeIdentity identity_of() {
    static const std::string key = fmt::format("{}::{}", Traits::module, Traits::name);
    return TypeIdentity{Traits::name, identity_hash(key)};
}

template <class Traits>
std::string location_of() {
    return fmt::format("{}:{}:1", kRecordsFile, Traits::line);
}

// ---- description ---------------------------------------------------------------------------

template <class T> TypeDescription describe(TypeRegistry& registry);

// Calls describe for each member's type, while describe calls this for records and payloads; hence
// describe is declared ahead. The comma fold runs strictly left to right, which keeps the tuple's
// order.
template <class Tuple>
std::vector<FieldDescription> describe_fields(TypeRegistry& registry, const Tuple& fields) {
    std::vector<FieldDescription> out;
    // Fields in declaration order: describing a field's type registers its records in that order.
    std::apply(
        [&](const auto&... f) {
            (out.push_back(FieldDescription{
                 f.name, describe<typename std::remove_cvref_t<decltype(f)>::member_type>(registry),
                 f.may_be_missing, false, f.docs, std::nullopt}),
             ...);
        },
        fields);
    return out;
}

// Chooses a branch at compile time. Primitives, the unit value, optionals and lists are described
// in place, so a vector of optional strings becomes list(optional(String)); records and both kinds
// of enumeration are registered once and returned as a reference by id.
template <class T>
TypeDescription describe(TypeRegistry& registry) {
    if constexpr (primitive_kind<T>().has_value()) {
        return TypeDescription::primitive(*primitive_kind<T>());
    } else if constexpr (std::is_same_v<T, Unit>) {
        return TypeDescription::unit();
    } else if constexpr (is_optional<T>::value) {
        return TypeDescription::optional(describe<typename T::value_type>(registry));
    } else if constexpr (is_vector<T>::value) {
        return TypeDescription::list(describe<typename T::value_type>(registry));
    } else if constexpr (WireRecord<T>) {
        using Tr = RecordTraits<T>;
        auto id = identity_of<Tr>();
        if (!registry.contains(id)) {
            // The id is reserved before the fields are described. A record that holds itself, say
            // through a vector, then meets its own id in the contains check and ends in a
            // reference instead of recursing without end.
            registry.reserve(id);
            RecordDescription rec{Tr::name, Tr::docs, std::nullopt, location_of<Tr>(), id, {},
                                  StructBody{describe_fields(registry, Tr::fields())}};
            registry.complete(std::move(rec));
        }
        return TypeDescription::reference(id);
    } else if constexpr (WireEnum<T>) {
        using Tr = EnumTraits<T>;
        auto id = identity_of<Tr>();
        if (!registry.contains(id)) {
            registry.reserve(id);
            EnumBody body;
            for (const auto& v : Tr::variants())
                body.variants.push_back(VariantDescription{v.name, v.docs, std::nullopt, false, UnitPayload{}});
            registry.complete(RecordDescription{Tr::name, Tr::docs, std::nullopt, location_of<Tr>(), id, {}, std::move(body)});
        }
        return TypeDescription::reference(id);
    } else if constexpr (WireTagged<T>) {
        using Tr = TaggedTraits<T>;
        auto id = identity_of<Tr>();
        if (!registry.contains(id)) {
            registry.reserve(id);
            EnumBody body;
            // The empty std::type_identity tag carries the variant's type into the lambda, which
            // deduces the alternatives A... from it; no object of T or of the variant is created.
            // The fold visits them in the order in which the variant lists them.
            [&]<class... A>(std::type_identity<std::variant<A...>>) {
                (
                    [&] {
                        using AT = AltTraits<A>;
                        VariantDescription v{AT::name, AT::docs, std::nullopt, false, UnitPayload{}};
                        if constexpr (std::tuple_size_v<decltype(AT::fields())> > 0)
                            v.payload = NamedPayload{describe_fields(registry, AT::fields())};
                        body.variants.push_back(std::move(v));
                    }(),
                    ...);
            }(std::type_identity<decltype(T::value)>{});
            registry.complete(RecordDescription{Tr::name, Tr::docs, std::nullopt, location_of<Tr>(), id, {}, std::move(body)});
        }
        return TypeDescription::reference(id);
    } else {
        // The condition depends on T, so it fires only when this branch is instantiated; a plain
        // false could be rejected while the template is merely parsed.
        static_assert(sizeof(T) == 0, "type has no wire description");
    }
}

// ---- encoding ------------------------------------------------------------------------------

template <class T> Json encode(const T& value);

// Json is the ordered variant here, so the keys come out in declaration order. Every member is
// written: an empty optional appears as null rather than being left out.
template <class C, class Tuple>
Json encode_fields(const C& value, const Tuple& fields) {
    Json obj = Json::object();
    std::apply([&](const auto&... f) { ((obj[std::string(f.name)] = encode(value.*(f.member))), ...); }, fields);
    return obj;
}

template <class T>
Json encode(const T& value) {
    if constexpr (primitive_kind<T>().has_value()) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, Unit>) {
        return Json(nullptr);
    } else if constexpr (is_optional<T>::value) {
        // The optional leaves no wrapper around its content, so an empty optional and one that
        // holds an empty optional both become null.
        return value ? encode(*value) : Json(nullptr);
    } else if constexpr (is_vector<T>::value) {
        Json arr = Json::array();
        for (const auto& v : value) arr.push_back(encode(v));
        return arr;
    } else if constexpr (WireRecord<T>) {
        return encode_fields(value, RecordTraits<T>::fields());
    } else if constexpr (WireEnum<T>) {
        // A linear search by value; a value that the table does not list, such as one cast from an
        // integer, falls through to null.
        for (const auto& v : EnumTraits<T>::variants())
            if (v.value == value) return Json(std::string(v.name));
        return Json(nullptr);
    } else if constexpr (WireTagged<T>) {
        // A unit alternative named "Off" is written as the string "Off"; one named "Set" with a
        // field level of 3 becomes {"Set":{"level":3}}.
        return std::visit(
            [](const auto& alt) -> Json {
                using AT = AltTraits<std::remove_cvref_t<decltype(alt)>>;
                if constexpr (std::tuple_size_v<decltype(AT::fields())> == 0) {
                    return Json(std::string(AT::name));
                } else {
                    Json obj = Json::object();
                    obj[std::string(AT::name)] = encode_fields(alt, AT::fields());
                    return obj;
                }
            },
            value.value);
    } else {
        static_assert(sizeof(T) == 0, "type has no wire encoding");
    }
}

// ---- decoding (caller arguments) -------------------------------------------------------------
// Errors carry the JSON reader's standard texts ("missing field `x`", "invalid type: string
// \"a\", expected u32", "unknown variant `x`, expected one of `a`, `b`").

// How the reader names an unexpected JSON value: "string \"a\"", "integer `-1`", "map", ...
std::string unexpected_text(const nlohmann::json& value);

// Supplies the words after "expected" in a message. std::optional also ends in the last branch,
// but decode hands an optional's content to the inner type, so a wrong value for an optional
// string is reported as "expected a string".
template <class T> std::string expected_text() {
    if constexpr (primitive_kind<T>().has_value()) {
        if constexpr (std::is_same_v<T, std::string>) return "a string";
        else if constexpr (std::is_same_v<T, bool>) return "a boolean";
        else return std::string(primitive_name(*primitive_kind<T>()));
    } else if constexpr (WireRecord<T>) {
        return fmt::format("struct {}", RecordTraits<T>::name);
    } else if constexpr (WireEnum<T>) {
        return fmt::format("enum {}", EnumTraits<T>::name);
    } else if constexpr (WireTagged<T>) {
        return fmt::format("enum {}", TaggedTraits<T>::name);
    } else if constexpr (is_vector<T>::value) {
        return "a sequence";
    } else {
        return "unit";
    }
}

template <class T> Result<T> decode(const nlohmann::json& value);

// A wrong JSON kind gives "invalid type", an integer outside T's range "invalid value"; nothing is
// wrapped or clamped. For std::uint8_t, 255 is accepted while 256 and -1 are invalid values.
template <class T>
Result<T> decode_integer(const nlohmann::json& v) {
    auto invalid_type = [&] { return fail(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected_text<T>())); };
    auto invalid_value = [&] { return fail(fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected_text<T>())); };
    // This test must come first: is_number_integer is true for unsigned numbers as well, and
    // reading 18446744073709551615 as std::int64_t would yield -1.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value();
        return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // Has to precede the cast in the next check, where -1 would turn into the largest
            // 64-bit value and pass for a 64-bit T.
            if (n < 0) return invalid_value();
            if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value();
        } else {
            if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return invalid_value();
        }
        return static_cast<T>(n);
    }
    return invalid_type();  // floats (even 2.0), strings, booleans, null, containers
}

// A record also arrives as a positional array of its members in declaration order, with the
// reader's length messages.
template <class Tuple, class C>
VoidResult decode_fields(const nlohmann::json& v, C& out, const Tuple& fields) {
    // Holds the first failure in declaration order. out may be partly filled by then, so a caller
    // must drop it on failure, as decode does.
    VoidResult status;
    constexpr std::size_t count = std::tuple_size_v<Tuple>;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    const std::size_t at = index++;
                    // A fold expression cannot be left early, so after a failure the remaining
                    // members pass through here without doing anything.
                    if (!status) return;
                    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                    if (v.is_array()) {
                        if (at >= v.size()) {
                            // An array of 1 element for a record of 3 fails at position 1 with
                            // "invalid length 1, expected struct X with 3 elements". In the
                            // positional form even an optional member needs its place.
                            status = fail(fmt::format("invalid length {}, expected {} with {} elements", at, expected_text<C>(), count));
                            return;
                        }
                        auto r = decode<M>(v[at]);
                        if (!r) status = tl::unexpected(r.error());
                        else out.*(f.member) = std::move(*r);
                        return;
                    }
                    // v is an object here, since decode lets only objects and arrays through. Keys
                    // that match no field are never looked at, so extra ones are ignored.
                    auto it = v.find(std::string(f.name));
                    if (it == v.end()) {
                        if constexpr (is_optional<M>::value) {
                            out.*(f.member) = std::nullopt;
                        } else {
                            status = fail(fmt::format("missing field `{}`", f.name));
                        }
                        return;
                    }
                    auto r = decode<M>(*it);
                    if (!r) status = tl::unexpected(r.error());
                    else out.*(f.member) = std::move(*r);
                }(),
                ...);
        },
        fields);
    // Checked last, so a fault in one of the known elements is reported first. Five elements for
    // two members give "invalid length 5, expected fewer elements in array".
    if (status && v.is_array() && v.size() > count)
        status = fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return status;
}

template <class T>
Result<T> decode(const nlohmann::json& v) {
    auto invalid_type = [&]() -> Result<T> {
        return fail(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected_text<T>()));
    };
    // bool is itself an integral type, so it has to be caught before the integral branch, where
    // true would be refused as not being an integer.
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return invalid_type();
        return v.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return invalid_type();
        return v.get<std::string>();
    } else if constexpr (std::is_floating_point_v<T>) {
        // Integers are accepted too: 3 decodes to 3.0, though integer types refuse 2.0.
        if (!v.is_number()) return invalid_type();
        return v.get<T>();
    } else if constexpr (std::is_integral_v<T>) {
        return decode_integer<T>(v);
    } else if constexpr (std::is_same_v<T, Unit>) {
        if (!v.is_null()) return invalid_type();
        return Unit{};
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) return T{};
        auto r = decode<typename T::value_type>(v);
        if (!r) return tl::unexpected(r.error());
        return T{std::move(*r)};
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return invalid_type();
        T out;
        for (const auto& e : v) {
            auto r = decode<typename T::value_type>(e);
            if (!r) return tl::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    } else if constexpr (WireRecord<T>) {
        if (!v.is_object() && !v.is_array()) return invalid_type();
        T out{};
        if (auto st = decode_fields(v, out, RecordTraits<T>::fields()); !st) return tl::unexpected(st.error());
        return out;
    } else if constexpr (WireEnum<T>) {
        if (!v.is_string()) return invalid_type();
        const auto text = v.get<std::string>();
        // Gathered in passing and complete only when no variant has matched. With variants a and
        // b, the text "x" gives "unknown variant `x`, expected one of `a`, `b`". The comparison is
        // exact, including case.
        std::string names;
        for (const auto& var : EnumTraits<T>::variants()) {
            if (var.name == text) return var.value;
            names += fmt::format("{}`{}`", names.empty() ? "" : ", ", var.name);
        }
        return fail(fmt::format("unknown variant `{}`, expected one of {}", text, names));
    } else {
        // A tagged enumeration reaches this branch too: it can be described and encoded, but
        // asking to decode one, even inside a record, stops the build.
        static_assert(sizeof(T) == 0, "type cannot be decoded from caller arguments");
    }
}

}  // namespace quilta::ipc
