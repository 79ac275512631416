/*
 * Names, builds and compares type descriptions, and keeps the registry of the records they refer
 * to. A record is normally reserved first, which fixes its place in the insertion order, and
 * completed later under the same identity. Lookups and the sorted listing skip entries that are
 * still waiting for their record. A reference holds an identity instead of the record's body, so a
 * type that contains itself stays finite here.
 */
#include "ipc/description.hpp"

#include <algorithm>
#include <cctype>

namespace quilta::ipc {

std::string_view primitive_name(PrimitiveKind kind) {
    switch (kind) {
        case PrimitiveKind::I8: return "i8";
        case PrimitiveKind::I16: return "i16";
        case PrimitiveKind::I32: return "i32";
        case PrimitiveKind::I64: return "i64";
        case PrimitiveKind::I128: return "i128";
        case PrimitiveKind::Isize: return "isize";
        case PrimitiveKind::U8: return "u8";
        case PrimitiveKind::U16: return "u16";
        case PrimitiveKind::U32: return "u32";
        case PrimitiveKind::U64: return "u64";
        case PrimitiveKind::U128: return "u128";
        case PrimitiveKind::Usize: return "usize";
        case PrimitiveKind::F32: return "f32";
        case PrimitiveKind::F64: return "f64";
        case PrimitiveKind::Bool: return "bool";
        case PrimitiveKind::Char: return "char";
        case PrimitiveKind::String: return "String";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast; the declared
    // kinds all return above.
    return "?";
}

TypeDescription TypeDescription::optional(TypeDescription inner) {
    return {OptionalType{std::make_shared<const TypeDescription>(std::move(inner))}};
}

TypeDescription TypeDescription::list(TypeDescription element) {
    return {ListType{std::make_shared<const TypeDescription>(std::move(element)), std::nullopt, false}};
}

bool TypeDescription::is_unit() const {
    auto* t = std::get_if<TupleType>(&kind);
    return t && t->elements.empty();
}

bool operator==(const TypeDescription& a, const TypeDescription& b) {
    // Must come before the visit: std::get on b would throw if it held another alternative.
    if (a.kind.index() != b.kind.index()) return false;
    // Boxed types are compared by what they point to, so two separately built lists of i32 are
    // equal. References compare identities, which ends the recursion at a record.
    return std::visit(
        [&](const auto& x) -> bool {
            using X = std::decay_t<decltype(x)>;
            const auto& y = std::get<X>(b.kind);
            if constexpr (std::is_same_v<X, PrimitiveType>) return x.kind == y.kind;
            else if constexpr (std::is_same_v<X, OptionalType>) return *x.inner == *y.inner;
            else if constexpr (std::is_same_v<X, ListType>)
                return *x.element == *y.element && x.length == y.length && x.unique == y.unique;
            else if constexpr (std::is_same_v<X, TupleType>) return x.elements == y.elements;
            else return x.identity == y.identity && x.generics == y.generics;
        },
        a.kind);
}

void TypeRegistry::reserve(const TypeIdentity& id) {
    // emplace leaves an existing entry alone, so reserving twice neither wipes a finished record
    // nor repeats it in the order.
    if (entries_.emplace(id, std::nullopt).second) order_.push_back(id);
}

void TypeRegistry::complete(RecordDescription record) {
    auto id = record.identity;
    // Tested before operator[] creates the entry; afterwards an unreserved record would look known
    // and miss its place in the order.
    if (!contains(id)) order_.push_back(id);
    entries_[id] = std::move(record);
}

const RecordDescription* TypeRegistry::find(const TypeIdentity& id) const {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second) return nullptr;
    return &*it->second;
}

std::vector<const RecordDescription*> TypeRegistry::by_name() const {
    std::vector<const RecordDescription*> out;
    for (const auto& [id, rec] : entries_)
        if (rec) out.push_back(&*rec);
    // The map is ordered by hash first, so its own order says nothing about names.
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name < b->name; });
    return out;
}

std::string lower_camel(std::string_view snake) {
    std::string out;
    bool upper = false;
    for (char c : snake) {
        if (c == '_') {
            // Leading underscores raise no capital and runs count once: "_a__b" becomes "aB".
            upper = !out.empty();
            continue;
        }
        // toupper is undefined for negative values, hence the unsigned char cast.
        out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        upper = false;
    }
    return out;
}

}  // namespace quilta::ipc
