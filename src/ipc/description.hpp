// The typed description of the IPC surface: commands, their arguments and results, and a registry
// of the records and enumerations they exchange. The front end's TypeScript bindings are generated
// from these descriptions (typescript.hpp), so they are the one source of the wire shapes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quilta::ipc {

enum class PrimitiveKind {
    I8, I16, I32, I64, I128, Isize,
    U8, U16, U32, U64, U128, Usize,
    F32, F64, Bool, Char, String,
};

std::string_view primitive_name(PrimitiveKind kind);  // "i32", "String", ...

struct TypeIdentity {
    std::string_view name;
    std::uint64_t hash = 0;
    bool operator==(const TypeIdentity& o) const { return hash == o.hash && name == o.name; }
    bool operator<(const TypeIdentity& o) const { return hash != o.hash ? hash < o.hash : name < o.name; }
};

struct TypeDescription;
using TypeBox = std::shared_ptr<const TypeDescription>;

struct PrimitiveType { PrimitiveKind kind; };
struct OptionalType { TypeBox inner; };
struct ListType {
    TypeBox element;
    std::optional<std::size_t> length;  // never set by this program
    bool unique = false;                // never set by this program
};
struct TupleType { std::vector<TypeDescription> elements; };  // empty: the unit value
struct ReferenceType {
    TypeIdentity identity;
    std::vector<TypeDescription> generics;  // always empty here
};

struct TypeDescription {
    std::variant<PrimitiveType, OptionalType, ListType, TupleType, ReferenceType> kind;

    static TypeDescription primitive(PrimitiveKind k) { return {PrimitiveType{k}}; }
    static TypeDescription optional(TypeDescription inner);
    static TypeDescription list(TypeDescription element);
    static TypeDescription unit() { return {TupleType{}}; }
    static TypeDescription reference(TypeIdentity id) { return {ReferenceType{id, {}}}; }

    bool is_unit() const;
    const ReferenceType* as_reference() const { return std::get_if<ReferenceType>(&kind); }
};
bool operator==(const TypeDescription& a, const TypeDescription& b);

struct FieldDescription {
    std::string_view name;  // the JSON key
    TypeDescription type;
    bool optional = false;  // the key may be missing
    bool flatten = false;
    std::string_view docs;
    std::optional<std::string_view> deprecated;
};

struct UnitPayload {};
struct NamedPayload { std::vector<FieldDescription> fields; };
struct UnnamedPayload { std::vector<TypeDescription> elements; };

struct VariantDescription {
    std::string_view name;  // the wire name
    std::string_view docs;
    std::optional<std::string_view> deprecated;
    bool skip = false;
    std::variant<UnitPayload, NamedPayload, UnnamedPayload> payload;
};

struct EnumTagging {
    enum class Kind { Untagged, External, Internal, Adjacent } kind = Kind::External;
    std::string_view tag;      // internal and adjacent
    std::string_view content;  // adjacent
};

struct StructBody { std::vector<FieldDescription> fields; };
struct EnumBody {
    std::vector<VariantDescription> variants;
    EnumTagging tagging;
};

struct RecordDescription {
    std::string_view name;
    std::string_view docs;
    std::optional<std::string_view> deprecated;
    std::string location;  // "file:line:column"
    TypeIdentity identity;
    std::vector<std::string_view> generics;
    std::variant<StructBody, EnumBody> body;
};

// Identity -> record. An entry is a placeholder while its record is being described, so that a
// record reached again from inside its own body only yields a reference.
class TypeRegistry {
public:
    bool contains(const TypeIdentity& id) const { return entries_.count(id) != 0; }
    void reserve(const TypeIdentity& id);
    void complete(RecordDescription record);
    // Null for an unknown identity or a placeholder.
    const RecordDescription* find(const TypeIdentity& id) const;
    std::size_t size() const { return entries_.size(); }
    // Complete records ordered by name (stable output for the generator).
    std::vector<const RecordDescription*> by_name() const;
    // Identities in the order they were first reserved.
    const std::vector<TypeIdentity>& insertion_order() const { return order_; }

private:
    std::map<TypeIdentity, std::optional<RecordDescription>> entries_;
    std::vector<TypeIdentity> order_;
};

struct ArgumentDescription {
    std::string_view name;  // lower snake case, as declared
    TypeDescription type;
};

struct ResultDescription {
    enum class Kind { None, Value, Fallible } kind = Kind::None;
    TypeDescription ok;     // Value and Fallible
    TypeDescription error;  // Fallible
};

struct CommandDescription {
    std::string_view name;
    bool asynchronous = false;
    std::vector<ArgumentDescription> arguments;
    ResultDescription result;
    std::string_view docs;
    std::optional<std::string_view> deprecated;
};

// FNV-1a: the fixed per-type hash of a TypeIdentity.
constexpr std::uint64_t identity_hash(std::string_view text) {
    std::uint64_t h = 14695981039346656037ull;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// "job_id" -> "jobId"; "get_login_state" -> "getLoginState".
std::string lower_camel(std::string_view snake);

}  // namespace quilta::ipc
