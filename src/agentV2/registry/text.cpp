/*
 * Turns instrument replies, errors and names into records and log text. Identity replies are split
 * at commas and the pieces moved into a record, while outside text bound for a message goes
 * through the json helpers first.
 */
#include "agentV2/registry/text.h"

#include "json/json.h"

namespace registry_text {

std::string describe_error(const std::exception& error) {
    const std::string message = json::log_safe(error.what());
    // The specific types are tested before the fallback; a plain std::runtime_error, for one,
    // reads "Error: ...".
    if (dynamic_cast<const visa::Error*>(&error)) return "VisaIOError: " + message;
    if (dynamic_cast<const visa::EncodingError*>(&error)) return "EncodingError: " + message;
    if (const auto* own = dynamic_cast<const RegistryError*>(&error)) return std::string(own->kind()) + ": " + message;
    return "Error: " + message;
}

std::string shown(const std::string& text) { return json::log_safe(text); }
std::string shown(const Text& text) { return text ? shown(*text) : "None"; }

std::string render_names(const std::vector<std::string>& names) {
    return json::repr(json::Value::Array(names.begin(), names.end()));
}

std::vector<std::string> split_fields(std::string_view reply) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t comma; (comma = reply.find(',', start)) != std::string_view::npos; start = comma + 1)
        fields.emplace_back(reply.substr(start, comma - start));
    // The rest after the last comma is kept even if empty: "A,B," gives three fields, and an empty
    // reply gives one.
    fields.emplace_back(reply.substr(start));
    return fields;
}

ResourceInfo parse_identity(std::string_view reply) {
    std::vector<std::string> fields = split_fields(reply);
    if (fields.size() < 3)
        throw RegistryError("ValueError", "identity reply has fewer than three fields: " + json::repr(reply));
    // Fields past the third are dropped.
    return ResourceInfo{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

// Returns a reference into `command`, so the result must not outlive it.
const std::string& command_text(const Text& command) {
    if (!command) throw RegistryError("ValueError", "command is absent");
    return *command;
}

}  // namespace registry_text

std::string render_resource_list(const std::vector<ResourceInfo>& list) {
    json::Value::Array records;
    for (const ResourceInfo& info : list) {
        records.emplace_back(json::Value::Object{
            {"maker", info.maker}, {"model", info.model}, {"serialNumber", info.serialNumber}});
    }
    return json::repr(records);
}
