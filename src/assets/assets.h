#pragma once

#include "shell/context.h"

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The application's asset resolver: how a request path finds a front-end file among exact keys,
// shared by every source of front-end files (the verified packs, an in-memory table) that the
// desktop windows and the phone companion service serve through `shell::AssetSource`.
namespace assets {

using Bytes = std::vector<unsigned char>;

// Answers one exact key ("/index.html") with the file's bytes, or nothing.
using KeyLookup = std::function<std::optional<Bytes>(std::string_view key)>;

// Tries the path, the path + ".html", the path + "/index.html" and last "index.html", each as a
// key with a leading "/"; the media type comes from the requested path and the found bytes.
std::optional<shell::Asset> resolve(std::string_view path, const KeyLookup& lookup);

// An in-memory source, for tests and small built-in tables; requests are resolved as above.
class MemorySource final : public shell::AssetSource {
public:
    explicit MemorySource(std::map<std::string, Bytes, std::less<>> files);
    std::optional<shell::Asset> get(std::string_view path) const override;
    // The file under exactly `key`, or nothing.
    std::optional<Bytes> read(std::string_view key) const override;

private:
    std::map<std::string, Bytes, std::less<>> m_files;
};

// The key for a request path: the path with exactly the leading "/" it may lack.
std::string key_for(std::string_view path);

// Recognised content signature (never "text/plain") unless the path ends with ".svg", else the
// extension's type, else "text/html".
std::string media_type(std::string_view path, std::span<const unsigned char> bytes);

// The type by content signature (never "text/plain"), unless the path ends with ".svg"; else nothing.
std::optional<std::string> signature_type(std::string_view path, std::span<const unsigned char> bytes);

// The type of a known extension (the text after the last "."), or nothing.
std::optional<std::string> extension_type(std::string_view path);

// The type by content signature alone, or nothing.
std::optional<std::string> sniff(std::span<const unsigned char> bytes);

}
