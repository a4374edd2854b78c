#pragma once

// The desktop module of this build: its file name, looked for beside the program, and the SHA-256
// of its bytes (generated when the module is linked).

#include "base/sha256.h"

namespace shell_gtk {

extern const char* const kModuleFileName;
extern const base::Sha256Digest kModuleDigest;

}
