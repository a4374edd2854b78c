#pragma once

// Shared by the transfer steps of this module only.

#include "update_download/update_download.h"

#include <string>
#include <vector>

namespace update_download {

// The request's own headers as "Name: value" lines, then Accept-Encoding "identity": update files
// are compared byte for byte, so nothing may re-encode them on the way.
inline std::vector<std::string> request_headers(const Request& request)
{
    std::vector<std::string> lines;
    for (auto const& header : request.headers)
        lines.push_back(header.name + ": " + header.value);
    lines.push_back("Accept-Encoding: identity");
    return lines;
}

}
