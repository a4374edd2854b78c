#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The application's asset resolver: one look-up over a source of front-end files, shared by the
// desktop windows and the phone companion service.
namespace assets {

using Bytes = std::vector<unsigned char>;

// A source answers one exact key ("/index.html") with the file's bytes, or nothing.
class Source {
public:
    virtual ~Source() = default;
    virtual std::optional<Bytes> get(std::string_view key) const = 0;
};

// An in-memory source, for the compiled-in page and for tests.
class MemorySource final : public Source {
public:
    explicit MemorySource(std::map<std::string, Bytes, std::less<>> files);
    std::optional<Bytes> get(std::string_view key) const override;

private:
    std::map<std::string, Bytes, std::less<>> files_;
};

struct Asset {
    Bytes bytes;
    std::string media_type;
};

// The key for a request path: the path with exactly the leading "/" it may lack.
std::string key_for(std::string_view path);

// Tries the path, the path + ".html", the path + "/index.html" and last "index.html", each as a
// key with a leading "/"; the media type comes from the requested path and the found bytes.
std::optional<Asset> resolve(const Source& source, std::string_view path);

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
