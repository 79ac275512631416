#include "ipc/typescript.hpp"

#include <fmt/format.h>

namespace quilta::ipc {
namespace {

void doc_comment(std::string& out, std::string_view docs, std::string_view indent) {
    if (docs.empty()) return;
    out += fmt::format("{}/**\n", indent);
    std::size_t start = 0;
    while (start <= docs.size()) {
        auto end = docs.find('\n', start);
        if (end == std::string_view::npos) end = docs.size();
        auto line = docs.substr(start, end - start);
        // "*/" inside a text would end the comment early.
        std::string safe(line);
        for (std::size_t p; (p = safe.find("*/")) != std::string::npos;) safe.replace(p, 2, "*\\/");
        out += fmt::format("{} *{}\n", indent, safe);
        start = end + 1;
    }
    out += fmt::format("{} */\n", indent);
}

std::string fields_object(const std::vector<FieldDescription>& fields, const TypeRegistry& registry,
                          std::string_view indent) {
    std::string out = "{\n";
    for (const auto& f : fields) {
        doc_comment(out, f.docs, fmt::format("{}  ", indent));
        out += fmt::format("{}  {}{}: {};\n", indent, f.name, f.optional ? "?" : "", typescript_type(f.type, registry));
    }
    out += fmt::format("{}}}", indent);
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void record(std::string& out, const RecordDescription& rec, const TypeRegistry& registry) {
    doc_comment(out, rec.docs, "");
    if (auto* s = std::get_if<StructBody>(&rec.body)) {
        out += fmt::format("export type {} = {};\n\n", rec.name, fields_object(s->fields, registry, ""));
        return;
    }
    const auto& e = std::get<EnumBody>(rec.body);
    out += fmt::format("export type {} =\n", rec.name);
    for (const auto& v : e.variants) {
        doc_comment(out, v.docs, "  ");
        if (auto* named = std::get_if<NamedPayload>(&v.payload)) {
            out += fmt::format("  | {{ {}: {} }}\n", v.name, fields_object(named->fields, registry, "  "));
        } else {
            out += fmt::format("  | {}\n", quoted(v.name));
        }
    }
    out.back() = ';';
    out += "\n\n";
}

void method(std::string& out, const CommandDescription& c, const TypeRegistry& registry) {
    doc_comment(out, c.docs, "  ");
    std::string params, keys;
    for (const auto& a : c.arguments) {
        auto camel = lower_camel(a.name);
        params += fmt::format("{}{}: {}", params.empty() ? "" : ", ", camel, typescript_type(a.type, registry));
        keys += fmt::format("{}{}", keys.empty() ? "" : ", ", camel);
    }
    auto call = c.arguments.empty() ? fmt::format("{}", quoted(c.name))
                                    : fmt::format("{}, {{ {} }}", quoted(c.name), keys);
    auto method_name = lower_camel(c.name);
    switch (c.result.kind) {
        case ResultDescription::Kind::None:
            out += fmt::format("  async {}({}): Promise<void> {{\n    await __invoke<null>({});\n  }},\n", method_name, params, call);
            break;
        case ResultDescription::Kind::Value: {
            auto t = typescript_type(c.result.ok, registry);
            out += fmt::format("  async {}({}): Promise<{}> {{\n    return await __invoke<{}>({});\n  }},\n", method_name,
                               params, t, t, call);
            break;
        }
        case ResultDescription::Kind::Fallible: {
            auto ok = typescript_type(c.result.ok, registry);
            auto err = typescript_type(c.result.error, registry);
            out += fmt::format(
                "  async {}({}): Promise<CommandResult<{}, {}>> {{\n    return __result<{}, {}>(__invoke<{}>({}));\n  }},\n",
                method_name, params, ok, err, ok, err, ok, call);
            break;
        }
    }
}

}  // namespace

std::string typescript_type(const TypeDescription& type, const TypeRegistry& registry) {
    return std::visit(
        [&](const auto& t) -> std::string {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, PrimitiveType>) {
                switch (t.kind) {
                    case PrimitiveKind::Bool: return "boolean";
                    case PrimitiveKind::String:
                    case PrimitiveKind::Char: return "string";
                    default: return "number";
                }
            } else if constexpr (std::is_same_v<T, OptionalType>) {
                return typescript_type(*t.inner, registry) + " | null";
            } else if constexpr (std::is_same_v<T, ListType>) {
                auto inner = typescript_type(*t.element, registry);
                return inner.find(' ') != std::string::npos ? "(" + inner + ")[]" : inner + "[]";
            } else if constexpr (std::is_same_v<T, TupleType>) {
                if (t.elements.empty()) return "null";
                std::string out = "[";
                for (std::size_t i = 0; i < t.elements.size(); ++i)
                    out += (i ? ", " : "") + typescript_type(t.elements[i], registry);
                return out + "]";
            } else {
                return std::string(t.identity.name);
            }
        },
        type.kind);
}

std::string generate_typescript(const std::vector<CommandDescription>& commands, const TypeRegistry& registry,
                                std::string_view bridge_import) {
    std::string out;
    out += "// Generated by quilta_ipc_bindgen from the program's command catalogue. Do not edit:\n";
    out += "// change the catalogue and rebuild.\n";
    out += "/* eslint-disable */\n\n";
    out += fmt::format("import {{ invoke as __invoke }} from {};\n\n", quoted(bridge_import));
    out += "/** What a wrapping method resolves to: the command's value, or its error value. */\n";
    out += "export type CommandResult<T, E> = { status: \"ok\"; data: T } | { status: \"error\"; error: E };\n\n";
    out += "// A rejection that is not a script error is the command's own error value; a script error\n";
    out += "// means the bridge itself failed and is rethrown.\n";
    out += "async function __result<T, E>(call: Promise<T>): Promise<CommandResult<T, E>> {\n";
    out += "  try {\n    return { status: \"ok\", data: await call };\n  } catch (e) {\n";
    out += "    if (e instanceof Error) throw e;\n    return { status: \"error\", error: e as E };\n  }\n}\n\n";
    out += "export const commands = {\n";
    for (const auto& c : commands) method(out, c, registry);
    out += "};\n\n";
    for (const auto* rec : registry.by_name()) record(out, *rec, registry);
    out.pop_back();
    return out;
}

}  // namespace quilta::ipc
