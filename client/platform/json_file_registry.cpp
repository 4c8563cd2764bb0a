/*
 * Keeps registry values in JSON files and works from the file on every call, with no copy held
 * between calls. Reading loads the hive and looks up key and value; writing and removing change
 * the loaded hive in memory and hand it whole to saveHive. The lookups rely on loadHive having
 * checked that every key holds an object. Load failures and failed file writes are thrown as
 * RegistryError.
 */
#include "client/platform/json_file_registry.h"

#include "client/shared/json_nesting.h"
#include "client/shared/private_folder.h"
#include "client/shared/whole_file/whole_file.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vesk::platform {

namespace {

using HiveJson = nlohmann::ordered_json;

// The deepest hive that write() makes has four levels: hive, key, value and the byte array of a
// REG_BINARY.
constexpr int kHiveNesting = 16;

// Folds byte by byte under the C locale in force. The unsigned char parameter matters:
// std::tolower is undefined for the negative values a plain char can hold.
std::string lowered(const std::string &text)
{
    std::string out = text;
    std::transform(
        out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The entry of `object` whose name equals `name` without regard to case, or end().
HiveJson::iterator findNamed(HiveJson &object, const std::string &name)
{
    const std::string wanted = lowered(name);
    // A linear scan in file order: if two names differ only in case, the first one wins.
    // "ProxyEnable" is found by "proxyenable".
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (lowered(it.key()) == wanted) {
            return it;
        }
    }
    return object.end();
}

HiveJson loadHive(const std::filesystem::path &file)
{
    std::error_code error;
    // A hive without a file is an empty one: reads find nothing, and the first write creates the
    // file.
    if (!std::filesystem::exists(file, error)) {
        return HiveJson::object();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw RegistryError("Cannot open registry file " + file.string(), 0);
    }
    std::stringstream text;
    text << in.rdbuf();
    HiveJson hive;
    const std::string content = text.str();
    // Hives nest three levels; a file nested without end would overflow the stack when copied.
    if (jsonNestsDeeperThan(content, kHiveNesting)) {
        throw RegistryError("Registry file " + file.string() + " is damaged: nested too deeply", 0);
    }
    try {
        hive = HiveJson::parse(content);
    } catch (const HiveJson::exception &parseError) {
        throw RegistryError("Registry file " + file.string() + " is damaged: " + parseError.what(), 0);
    }
    if (!hive.is_object()) {
        throw RegistryError("Registry file " + file.string() + " is damaged: not a JSON object", 0);
    }
    // Callers search inside a key without testing its type, so a file such as {"Key": 5} is
    // refused here. The single values are not checked; read() does that for the one it returns.
    for (const auto &[key, values] : hive.items()) {
        if (!values.is_object()) {
            throw RegistryError("Registry file " + file.string() + " is damaged at key " + key, 0);
        }
    }
    return hive;
}

void saveHive(const std::filesystem::path &file, const HiveJson &hive)
{
    // The stand-in registry holds the user's proxy settings: its folder is the user's alone.
    errno = 0;
    if (!makePrivateFolder(QFile::decodeName(file.parent_path().c_str()))) {
        // errno was cleared before the call, so a code left by earlier work is not reported. A
        // failure that sets none is given EACCES, which keeps the error's code non-zero.
        const int code = errno != 0 ? errno : EACCES;
        throw RegistryError(
            "Cannot create registry folder " + file.parent_path().string() + ": " + std::strerror(code), code);
    }
    // The hive holds the proxy settings and the app's session record: the user's alone, and whole or not
    // replaced at all (a hive cut short would read as damaged and lose every value).
    // A temporary an older version left after a crash may be readable by others.
    std::error_code ignored;
    std::filesystem::remove(file.string() + ".tmp", ignored);
    try {
        writeWholeFile(file, hive.dump(2), FileAccess::ownerOnly);
    } catch (const WholeFileError &failure) {
        throw RegistryError("Cannot write registry file " + file.string() + ": " + failure.reason(), failure.code());
    }
}

} // namespace

// Only stores the path; the folder is made by the first save.
JsonFileRegistry::JsonFileRegistry(std::filesystem::path folder)
    : m_folder(std::move(folder))
{ }

std::filesystem::path JsonFileRegistry::hiveFile(RegistryHive hive) const
{
    return m_folder / (hive == RegistryHive::currentUser ? "HKEY_CURRENT_USER.json" : "HKEY_LOCAL_MACHINE.json");
}

// A missing key or value, or a value of the wrong shape, reads as none; a damaged hive file throws
// instead.
std::optional<RegistryValue> JsonFileRegistry::read(RegistryHive hive, const std::string &key, const std::string &name)
{
    HiveJson values = loadHive(hiveFile(hive));
    const auto keyEntry = findNamed(values, key);
    if (keyEntry == values.end()) {
        return std::nullopt;
    }
    const auto valueEntry = findNamed(*keyEntry, name);
    if (valueEntry == keyEntry->end() || !valueEntry->is_object()) {
        return std::nullopt;
    }
    const HiveJson &type = (*valueEntry)["type"];
    const HiveJson &data = (*valueEntry)["data"];
    // Negative numbers and fractions are not unsigned in the parsed JSON and fail here. 4294967295
    // is the largest number accepted; 4294967296 would lose its high bits in the cast, so it reads
    // as none.
    if (type == "REG_DWORD" && data.is_number_unsigned() && data.get<std::uint64_t>() <= 0xFFFFFFFFull) {
        return RegistryValue(static_cast<std::uint32_t>(data.get<std::uint64_t>()));
    }
    if (type == "REG_SZ" && data.is_string()) {
        return RegistryValue(data.get<std::string>());
    }
    if (type == "REG_BINARY" && data.is_array()) {
        RegistryBytes bytes;
        for (const HiveJson &item : data) {
            // One bad element rejects the whole value: in [1, 256] the cast would turn 256 into 0,
            // so the result is none rather than altered bytes.
            if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 0xFF) {
                return std::nullopt;
            }
            bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
        }
        return RegistryValue(std::move(bytes));
    }
    return std::nullopt;
}

void JsonFileRegistry::write(
    RegistryHive hive, const std::string &key, const std::string &name, const RegistryValue &value)
{
    const std::filesystem::path file = hiveFile(hive);
    HiveJson values = loadHive(file);
    auto keyEntry = findNamed(values, key);
    if (keyEntry == values.end()) {
        values[key] = HiveJson::object();
        // Looked up again because the earlier iterator was end() and does not point at the new
        // entry.
        keyEntry = findNamed(values, key);
    }
    HiveJson stored;
    if (const auto *number = std::get_if<std::uint32_t>(&value)) {
        stored = HiveJson { { "type", "REG_DWORD" }, { "data", *number } };
    } else if (const auto *text = std::get_if<std::string>(&value)) {
        stored = HiveJson { { "type", "REG_SZ" }, { "data", *text } };
    } else {
        // The bytes become an array of numbers, for example 01 FF as [1, 255], the form read()
        // turns back into bytes.
        stored = HiveJson { { "type", "REG_BINARY" }, { "data", std::get<RegistryBytes>(value) } };
    }
    // An existing entry is replaced under the spelling it was first stored with, so writing
    // "proxyenable" over "ProxyEnable" leaves one entry, not two.
    if (auto valueEntry = findNamed(*keyEntry, name); valueEntry != keyEntry->end()) {
        *valueEntry = std::move(stored);
    } else {
        (*keyEntry)[name] = std::move(stored);
    }
    saveHive(file, values);
}

void JsonFileRegistry::remove(RegistryHive hive, const std::string &key, const std::string &name)
{
    const std::filesystem::path file = hiveFile(hive);
    HiveJson values = loadHive(file);
    const auto keyEntry = findNamed(values, key);
    // With nothing to remove the method returns before saveHive, so no file is created or
    // rewritten.
    if (keyEntry == values.end()) {
        return;
    }
    const auto valueEntry = findNamed(*keyEntry, name);
    if (valueEntry == keyEntry->end()) {
        return;
    }
    const std::string storedName = valueEntry.key(); // erase shifts the entries under a live reference
    // The key stays in the hive even when this was its last value.
    keyEntry->erase(storedName);
    saveHive(file, values);
}

} // namespace vesk::platform
